#include "GPU/GLES/DrawEngineGLES.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "Core/HLE/CompatReport.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

using platform::gl;

namespace {

constexpr uint64_t kSeedVertices = 0x1DE8CAC4;
constexpr uint64_t kSeedIndexedVertices = 0x029F3EE1;
constexpr uint64_t kSeedIndices = 0x955FD1CA;
constexpr uint32_t kSeedSample = 0x3A44B9C4;

constexpr GLenum kGlPrim[7] = {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES,
                               GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN, GL_TRIANGLES};

uint32_t Rotl13(uint32_t v) { return (v << 13) | (v >> 19); }

int IndexSize(int indexFormat) {
    return indexFormat == 2 ? 2 : indexFormat == 3 ? 4 : 1;
}

bool TypeHasWeights(uint32_t vertexType) { return (vertexType & GeVtype::WeightMask) != 0; }

// The host range lies in one guest memory mapping.
bool InGuestMemory(const void *data, uint64_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!GuestMemoryBase || !p || p < GuestMemoryBase)
        return false;
    const uint64_t offset = uint64_t(p - GuestMemoryBase);
    if (offset > 0xFFFFFFFFull || bytes > 0xFFFFFFFFull)
        return false;
    return IsValidGuestRange(uint32_t(offset), uint32_t(bytes));
}

// Only one kind of primitive that GL draws from sequential vertices was added.
bool PureOnly(uint32_t seen) {
    return seen == (1u << GePrim::Points) || seen == (1u << GePrim::Lines) ||
           seen == (1u << GePrim::Triangles) || seen == 0x10;
}

struct GlAttribFormat {
    GLenum type;
    GLint count;
    GLboolean normalized;
};

GlAttribFormat AttribFormat(int format) {
    switch (format) {
    case DecFmtFloat1: case DecFmtFloat2: case DecFmtFloat3: case DecFmtFloat4:
        return {GL_FLOAT, format - DecFmtFloat1 + 1, GL_FALSE};
    case DecFmtS8x3: return {GL_BYTE, 4, GL_TRUE};
    case DecFmtS16x3: return {GL_SHORT, 4, GL_TRUE};
    case DecFmtU8x1: case DecFmtU8x2: case DecFmtU8x3: case DecFmtU8x4:
        return {GL_UNSIGNED_BYTE, format - DecFmtU8x1 + 1, GL_TRUE};
    case DecFmtU16x1: case DecFmtU16x2: case DecFmtU16x3: case DecFmtU16x4:
        return {GL_UNSIGNED_SHORT, format - DecFmtU16x1 + 1, GL_TRUE};
    case DecFmtU8x2Raw: return {GL_UNSIGNED_BYTE, 2, GL_FALSE};
    case DecFmtU16x2Raw: return {GL_UNSIGNED_SHORT, 2, GL_FALSE};
    default: return {0, 0, GL_FALSE};
    }
}

const void *Offset(const uint8_t *base, size_t offset) { return base + offset; }

}  // namespace

DrawEngineGLES::DrawEngineGLES()
    : decoded_(size_t(kMaxVertices) * kMaxDecodedStride),
      patchVertices_(kMaxVertices),
      patchIndices_(kMaxIndices),
      decodedIndices_(kMaxIndices),
      transformed_(kMaxVertices),
      transformedExpanded_(size_t(kMaxVertices) * 2) {
    decodedBuffer = decoded_.data();
    patchVertexBuffer = patchVertices_.data();
    patchIndexBuffer = patchIndices_.data();
    patchVertexCapacity = int(patchVertices_.size());
    patchIndexCapacity = int(patchIndices_.size());
    indexBuilder_.Setup(decodedIndices_.data());
    geDerived.vertexFullAlpha = 1;
}

DrawEngineGLES::~DrawEngineGLES() = default;

bool DrawEngineGLES::Readable(const void *data, uint64_t bytes) const {
    auto within = [&](const auto &buffer) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(buffer.data());
        const uint64_t size = buffer.size() * sizeof(buffer[0]);
        return p >= begin && uint64_t(p - begin) <= size && bytes <= size - uint64_t(p - begin);
    };
    return InGuestMemory(data, bytes) || within(patchVertices_) || within(patchIndices_);
}

void DrawEngineGLES::SelectVertexDecoder(uint32_t vertexType) {
    const uint32_t key = (vertexType & 0xFFFFFF) | ((geRegisters.cmd[0xC0] & 3) << 24);
    if (key != decoderKey_ || !decoder_) {
        decoder_ = DecoderForVertexType(key);
        decoderKey_ = key;
    }
}

void DrawEngineGLES::SubmitPrimitive(const void *vertices, const void *indices, int prim,
                                     int vertexCount, uint32_t vertexType, int *bytesRead) {
    const int indexFormat = (vertexType & GeVtype::IdxMask) >> GeVtype::IdxShift;
    const void *inds = indexFormat ? indices : nullptr;
    const int effectivePrim = prim == GePrim::KeepPrevious ? (prevPrim_ < 0 ? 0 : prevPrim_) : prim;
    const int count = std::max(vertexCount, 0);

    if (numQueued_ > 0 && (!PrimitivesCanMerge(prevPrim_, prim) || numQueued_ >= kMaxQueued ||
                           queuedVertexSum_ + count > kMaxVertices))
        Flush();

    SelectVertexDecoder(vertexType);
    const uint32_t vertexSize = decoder_->VertexSize();
    if (bytesRead)
        *bytesRead = int(uint32_t(count) * vertexSize);

    if ((count < 2 && effectivePrim != GePrim::Points) ||
        (count < 3 && effectivePrim >= GePrim::Triangles && effectivePrim <= GePrim::TriangleFan))
        return;
    if (effectivePrim > GePrim::Rectangles)
        return;

    // Whole ranges first: the indices, then every vertex they can name.
    uint16_t lower = 0, upper = uint16_t(count > 0 ? std::min(count, kMaxVertices) - 1 : 0);
    if (inds) {
        if (!Readable(inds, uint64_t(count) * IndexSize(indexFormat))) {
            ERROR_LOG(G3D, "Draw refused: %d indices of width %d outside memory", count, IndexSize(indexFormat));
            stats.refusedDraws++;
            return;
        }
        GetIndexBounds(inds, count, vertexType, &lower, &upper);
    } else if (count > kMaxVertices) {
        ERROR_LOG(G3D, "Draw refused: %d vertices without indices", count);
        stats.refusedDraws++;
        return;
    }
    if (count > 0 && !Readable(vertices, uint64_t(upper + 1) * vertexSize)) {
        ERROR_LOG(G3D, "Draw refused: %d vertices of %u bytes outside memory", upper + 1, vertexSize);
        stats.refusedDraws++;
        return;
    }

    // Indexed draws on one vertex pointer share a decoded range; a draw whose vertices would
    // not fit the batch flushes the queue first.
    // Draws decoded as they arrive do not share a range with the draw before them.
    const bool decodesAtOnce = g_Config.bSoftwareSkinning && TypeHasWeights(vertexType);
    auto planned = [&](int *before, int *runLower, int *runUpper) {
        *before = plannedBeforeRun_;
        *runLower = lower;
        *runUpper = upper;
        if (inds && plannedRunVertices_ == vertices && !decodesAtOnce) {
            *runLower = std::min<int>(plannedRunLower_, lower);
            *runUpper = std::max<int>(plannedRunUpper_, upper);
        } else {
            *before += plannedRunUpper_ - plannedRunLower_ + 1;
        }
    };
    int before, runLower, runUpper;
    planned(&before, &runLower, &runUpper);
    if (numQueued_ > 0 && before + (runUpper - runLower + 1) > kMaxVertices) {
        Flush();
        planned(&before, &runLower, &runUpper);
    }
    plannedBeforeRun_ = before;
    plannedRunLower_ = runLower;
    plannedRunUpper_ = runUpper;
    plannedRunVertices_ = inds ? vertices : nullptr;

    if (prim != GePrim::KeepPrevious)
        prevPrim_ = prim;
    else if (prevPrim_ < 0)
        prevPrim_ = GePrim::Points;

    QueuedDraw &dc = queue_[numQueued_];
    dc.vertices = vertices;
    dc.indices = inds;
    dc.vertexType = vertexType;
    dc.indexFormat = uint8_t(indexFormat);
    dc.prim = uint8_t(effectivePrim);
    dc.vertexCount = count;
    dc.lowerBound = lower;
    dc.upperBound = upper;

    uint32_t id = queueId_;
    id = Rotl13(id ^ uint32_t(reinterpret_cast<uintptr_t>(vertices)));
    id = Rotl13(id ^ uint32_t(reinterpret_cast<uintptr_t>(inds)));
    id = Rotl13(id ^ vertexType);
    id = Rotl13(id ^ uint32_t(count));
    queueId_ = id ^ uint32_t(effectivePrim);

    numQueued_++;
    queuedVertexSum_ += count;

    if (decodesAtOnce) {
        DecodeQueuedRun();
        decodeCursor_++;
    }

    if (effectivePrim == GePrim::Rectangles) {
        const uint32_t textureAddr = ((geRegisters.cmd[0xA8] & 0xF0000) << 8) | (geRegisters.cmd[0xA0] & 0xFFFFF0);
        const uint32_t targetAddr = (geRegisters.cmd[0x9C] & 0xFFFFFF) | 0x04000000;
        if (textureAddr == targetAddr && !g_Config.bDisableSlowFramebufEffects) {
            geDerived.textureChanged |= TextureChangeParamsOnly;
            Flush();
        }
    }
}

int DrawEngineGLES::RunEnd(int first, int *lower, int *upper) const {
    int last = first;
    *lower = queue_[first].lowerBound;
    *upper = queue_[first].upperBound;
    while (last + 1 < numQueued_ && queue_[last + 1].indices &&
           queue_[last + 1].vertices == queue_[first].vertices) {
        last++;
        *lower = std::min<int>(*lower, queue_[last].lowerBound);
        *upper = std::max<int>(*upper, queue_[last].upperBound);
    }
    return last;
}

void DrawEngineGLES::DecodeQueuedRun() {
    const QueuedDraw &dc = queue_[decodeCursor_];
    uint8_t *dest = decoded_.data() + size_t(decodedVerts_) * decoder_->GetLayout().stride;
    indexBuilder_.nextIndex = decodedVerts_;
    if (!dc.indices) {
        const int n = dc.upperBound - dc.lowerBound + 1;
        if (dc.vertexCount == 0) {
            indexBuilder_.AddPrimitive(dc.prim, 0);
            return;
        }
        if (decodedVerts_ + n > kMaxVertices) {
            ERROR_LOG(G3D, "Batch full: %d vertices not decoded", n);
            return;
        }
        decoder_->DecodeVertexRange(dest, static_cast<const uint8_t *>(dc.vertices), dc.lowerBound, dc.upperBound);
        decodedVerts_ += n;
        indexBuilder_.AddPrimitive(dc.prim, dc.vertexCount);
        return;
    }
    int lower, upper;
    const int last = RunEnd(decodeCursor_, &lower, &upper);
    const int n = upper - lower + 1;
    // Indices are only added for vertices that are decoded.
    if (decodedVerts_ + n > kMaxVertices) {
        ERROR_LOG(G3D, "Batch full: %d vertices not decoded", n);
        decodeCursor_ = last;
        return;
    }
    for (int i = decodeCursor_; i <= last; i++) {
        const QueuedDraw &d = queue_[i];
        switch (d.indexFormat) {
        case 1: indexBuilder_.AddIndexed8(d.prim, d.vertexCount, static_cast<const uint8_t *>(d.indices), lower); break;
        case 2: indexBuilder_.AddIndexed16(d.prim, d.vertexCount, static_cast<const uint16_t *>(d.indices), lower); break;
        default: indexBuilder_.AddIndexed32(d.prim, d.vertexCount, static_cast<const uint32_t *>(d.indices), lower); break;
        }
    }
    decoder_->DecodeVertexRange(dest, static_cast<const uint8_t *>(dc.vertices), lower, upper);
    decodedVerts_ += n;
    indexBuilder_.nextIndex += n;
    decodeCursor_ = last;
}

void DrawEngineGLES::DecodeVerts() {
    for (; decodeCursor_ < numQueued_; decodeCursor_++)
        DecodeQueuedRun();
    if (indexBuilder_.kind < 0) {
        ERROR_LOG(G3D, "DecodeVerts: Failed to deduce prim: %i", indexBuilder_.kind);
        CompatReport::SendMessage("DecodeVerts: Failed to deduce prim: %i", indexBuilder_.kind);
        indexBuilder_.AddPrimitive(GePrim::Points, 0);
    }
}

// The source vertex size is the unit, and an indexed run covers its last vertex.
uint64_t DrawEngineGLES::HashQueuedVertices() const {
    const size_t unit = decoder_ ? decoder_->VertexSize() : 0;
    uint64_t hash = 0;
    for (int i = 0; i < numQueued_; i++) {
        const QueuedDraw &dc = queue_[i];
        const uint8_t *v = static_cast<const uint8_t *>(dc.vertices);
        if (!dc.indices) {
            hash += XXH64(v, unit * dc.vertexCount, kSeedVertices);
            continue;
        }
        int lower, upper;
        const int last = RunEnd(i, &lower, &upper);
        hash += XXH64(v + unit * lower, unit * (upper - lower + 1), kSeedIndexedVertices);
        hash += XXH64(dc.indices, size_t(IndexSize(dc.indexFormat)) * dc.vertexCount, kSeedIndices);
        i = last;
    }
    return hash;
}

uint32_t DrawEngineGLES::SampleHashRange(const uint8_t *data, size_t bytes) {
    const size_t words = bytes / 4;
    if (words == 0)
        return XXH32(data, bytes, kSeedSample);
    if (words <= 100) {
        uint32_t first, lastWord;
        memcpy(&first, data, 4);
        memcpy(&lastWord, data + 4 * (words - 1), 4);
        return first + lastWord;
    }
    const size_t step = words / 4;
    uint32_t hash = 0;
    for (size_t k = 0; k < words; k += step)
        hash += XXH32(data + 4 * k, std::min<size_t>(100, bytes - 4 * k), kSeedSample);
    return hash;
}

uint32_t DrawEngineGLES::SampleHashQueuedVertices() const {
    const size_t unit = decoder_ ? decoder_->VertexSize() : 0;
    const int step = numQueued_ < 3 ? 1 : numQueued_ < 8 ? 4 : numQueued_ / 8;
    uint32_t hash = 0;
    for (int i = 0; i < numQueued_; i += step) {
        const QueuedDraw &dc = queue_[i];
        const uint8_t *v = static_cast<const uint8_t *>(dc.vertices);
        if (!dc.indices) {
            hash += SampleHashRange(v, unit * dc.vertexCount);
        } else {
            hash += SampleHashRange(v + unit * dc.lowerBound, unit * (dc.upperBound - dc.lowerBound + 1));
            hash += SampleHashRange(static_cast<const uint8_t *>(dc.indices),
                                    size_t(IndexSize(dc.indexFormat)) * dc.vertexCount);
        }
    }
    return hash;
}

void DrawEngineGLES::MarkVolatile(CachedVertexArray &record) {
    record.state = VertexCacheState::Volatile;
    if (record.vertexBuffer)
        ReleaseBufferName(record.vertexBuffer);
    if (record.indexBuffer)
        ReleaseBufferName(record.indexBuffer);
    record.vertexBuffer = 0;
    record.indexBuffer = 0;
}

GLuint DrawEngineGLES::AcquireBufferName(uint64_t size) {
    GLuint name = 0;
    auto exact = freeBySize_.find(size);
    if (exact != freeBySize_.end()) {
        name = exact->second;
        freeBySize_.erase(exact);
        SYS_ASSERT(G3D, !bufferInfo_[name].inUse);
    } else {
        for (GLuint candidate : bufferNames_) {
            BufferNameInfo &info = bufferInfo_[candidate];
            if (info.inUse)
                continue;
            if (info.size != 0) {
                auto range = freeBySize_.equal_range(info.size);
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == candidate) {
                        freeBySize_.erase(it);
                        break;
                    }
                }
            }
            name = candidate;
            break;
        }
        if (!name) {
            const size_t first = bufferNames_.size();
            bufferNames_.resize(first + 64);
            gl.GenBuffers(64, bufferNames_.data() + first);
            name = bufferNames_[first];
        }
    }
    BufferNameInfo &info = bufferInfo_[name];
    poolBytes_ = poolBytes_ - info.size + size;
    info.size = size;
    info.inUse = true;
    return name;
}

void DrawEngineGLES::ReleaseBufferName(GLuint name) {
    auto it = bufferInfo_.find(name);
    if (it == bufferInfo_.end()) {
        ERROR_LOG(G3D, "Unexpected buffer freed (%d) but not tracked", int(name));
        return;
    }
    it->second.inUse = false;
    it->second.lastFrame = gpuStats.flipCount;
    if (it->second.size != 0)
        freeBySize_.emplace(it->second.size, name);
}

GLuint DrawEngineGLES::UploadStreamVertices(const void *data, size_t size) {
    const GLuint name = AcquireBufferName(size);
    glstate.arrayBuffer.set(name);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size), data, GL_STREAM_DRAW);
    frameBuffers_.push_back(name);
    return name;
}

GLuint DrawEngineGLES::UploadStreamIndices(const void *data, size_t size) {
    const GLuint name = AcquireBufferName(size);
    glstate.elementArrayBuffer.set(name);
    gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(size), data, GL_STREAM_DRAW);
    frameBuffers_.push_back(name);
    return name;
}

GLuint DrawEngineGLES::UploadStreamVertexPair(const void *data1, size_t size1, const void *data2, size_t size2) {
    const GLuint name = AcquireBufferName(size1 + size2);
    glstate.arrayBuffer.set(name);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size1 + size2), nullptr, GL_STREAM_DRAW);
    gl.BufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(size1), data1);
    gl.BufferSubData(GL_ARRAY_BUFFER, GLintptr(size1), GLsizeiptr(size2), data2);
    frameBuffers_.push_back(name);
    return name;
}

void DrawEngineGLES::ReleaseFrameBuffers() {
    for (GLuint name : frameBuffers_)
        ReleaseBufferName(name);
    frameBuffers_.clear();
}

void DrawEngineGLES::BindDecodedAttributes(const ProgramGL *, const DecodedVertexLayout &layout,
                                           const uint8_t *base) {
    const struct {
        int location;
        uint8_t format, offset;
    } components[] = {
        {AttrW1, layout.weight0Format, layout.weight0Offset},
        {AttrW2, layout.weight1Format, layout.weight1Offset},
        {AttrTexcoord, layout.uvFormat, layout.uvOffset},
        {AttrColor0, layout.color0Format, layout.color0Offset},
        {AttrColor1, layout.color1Format, layout.color1Offset},
        {AttrNormal, layout.normalFormat, layout.normalOffset},
        {AttrPosition, layout.posFormat, layout.posOffset},
    };
    for (const auto &c : components) {
        if (c.format == DecFmtNone)
            continue;
        const GlAttribFormat f = AttribFormat(c.format);
        if (f.count == 0)
            continue;
        gl.VertexAttribPointer(GLuint(c.location), f.count, f.type, f.normalized, layout.stride,
                               Offset(base, c.offset));
    }
}

const CachedVertexArray *DrawEngineGLES::FindCachedArray(uint32_t id) const {
    auto it = vertexCache_.find(id);
    return it == vertexCache_.end() ? nullptr : it->second.get();
}

void DrawEngineGLES::NarrowAllAlphaOpaque() {
    const bool hasColor = (decoderKey_ & GeVtype::ColMask) != 0;
    const bool ambientOpaque = (geRegisters.cmd[0x58] & 0xFF) == 0xFF;
    if (geRegisters.cmd[0x12] & GeVtype::Through) {
        geDerived.vertexFullAlpha = geDerived.vertexFullAlpha && (hasColor || ambientOpaque);
    } else {
        const bool materialOk = (hasColor && (geRegisters.cmd[0x53] & 1)) || ambientOpaque;
        const bool lightOk = !(geRegisters.cmd[0x17] & 1) || (geRegisters.cmd[0x5D] & 0xFF) == 0xFF;
        geDerived.vertexFullAlpha = geDerived.vertexFullAlpha && materialOk && lightOk;
    }
}

void DrawEngineGLES::StoreDecoded(CachedVertexArray &record) {
    record.drawCount = indexBuilder_.indexCount;
    record.prim = int8_t(indexBuilder_.kind);
    record.decodedVertexCount = uint16_t(std::min(indexBuilder_.nextIndex, 0xFFFF));
    record.flags = geDerived.vertexFullAlpha ? 1 : 0;
}

void DrawEngineGLES::Flush() {
    if (numQueued_ == 0)
        return;
    stats.flushes++;
    stats.trackedVertexArrays = uint32_t(vertexCache_.size());
    if (!decoder_ || !shaderManager) {
        EndFlush();
        return;
    }

    const bool mapState = stateMapping.shaderManager && stateMapping.textureCache;
    if (mapState)
        stateMapping.ApplyGeStateGL(prevPrim_);
    VertexShaderKey vsKey;
    ShaderGL *vs = shaderManager->SelectVertexShader(prevPrim_, decoderKey_, &vsKey);
    const DecodedVertexLayout &layout = decoder_->GetLayout();

    if (!vs || !vs->useHardwareTransform) {
        DecodeVerts();
        NarrowAllAlphaOpaque();
        stats.uncachedVertsDrawn += indexBuilder_.indexCount;
        if (mapState)
            stateMapping.ApplyGeStateLateGL();
        ProgramGL *program = shaderManager->SelectProgram(vsKey, vs, decoderKey_);
        if (program->failed)
            stats.skippedDraws++;
        else
            DrawSoftwareTransformed(program);
        EndFlush();
        return;
    }

    const bool useCache = g_Config.bVertexCache && (decoderKey_ & GeVtype::MorphCountMask) == 0 &&
                          !(g_Config.bSoftwareSkinning && TypeHasWeights(decoderKey_));
    GLuint vertexBuffer = 0, indexBuffer = 0;
    bool indexed = true;
    int drawCount = 0;
    int prim = 0;
    bool cached = false;
    bool decoded = false;

    if (useCache) {
        std::unique_ptr<CachedVertexArray> &slot = vertexCache_[queueId_];
        if (!slot) {
            slot = std::make_unique<CachedVertexArray>();
            slot->lastFrame = gpuStats.flipCount;
        }
        CachedVertexArray &record = *slot;
        auto countUse = [&] {
            record.draws++;
            if (record.lastFrame != gpuStats.flipCount)
                record.frames++;
        };
        switch (record.state) {
        case VertexCacheState::Unseen:
            record.fullHash = HashQueuedVertices();
            record.sampledHash = SampleHashQueuedVertices();
            record.drawsUntilFullHash = 0;
            record.state = VertexCacheState::Verifying;
            DecodeVerts();
            StoreDecoded(record);
            decoded = true;
            break;
        case VertexCacheState::Verifying: {
            countUse();
            bool match;
            if (record.drawsUntilFullHash > 0) {
                record.drawsUntilFullHash--;
                match = SampleHashQueuedVertices() == record.sampledHash;
            } else {
                match = SampleHashQueuedVertices() == record.sampledHash && HashQueuedVertices() == record.fullHash;
                if (match)
                    record.drawsUntilFullHash = record.drawCount > 64 ? uint16_t(std::min<uint32_t>(32, record.frames)) : 0;
            }
            if (match)
                cached = true;
            else
                MarkVolatile(record);
            break;
        }
        case VertexCacheState::Settled:
            countUse();
            cached = true;
            break;
        case VertexCacheState::Volatile:
            countUse();
            break;
        }

        if (cached) {
            if (!record.vertexBuffer) {
                DecodeVerts();
                decoded = true;
                StoreDecoded(record);
                const bool pure = PureOnly(indexBuilder_.seenPrims);
                if (pure && indexBuilder_.pureCount != 0)
                    record.drawCount = indexBuilder_.pureCount;
                SYS_ASSERT_MSG(G3D, !(geDerived.throughUVMinV < geDerived.throughUVMaxV),
                               "Should not have checked UVs when caching.");
                const size_t vbytes = size_t(layout.stride) * indexBuilder_.nextIndex;
                record.vertexBuffer = AcquireBufferName(vbytes);
                glstate.arrayBuffer.set(record.vertexBuffer);
                gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(vbytes), decoded_.data(), GL_STATIC_DRAW);
                if (!pure) {
                    const size_t ibytes = 2 * size_t(indexBuilder_.indexCount);
                    record.indexBuffer = AcquireBufferName(ibytes);
                    glstate.elementArrayBuffer.set(record.indexBuffer);
                    gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(ibytes), decodedIndices_.data(), GL_STATIC_DRAW);
                } else {
                    record.indexBuffer = 0;
                    glstate.elementArrayBuffer.set(0);
                }
            } else {
                stats.cachedDrawCalls++;
                stats.cachedVertsDrawn += uint32_t(record.drawCount);
                glstate.arrayBuffer.set(record.vertexBuffer);
                glstate.elementArrayBuffer.set(record.indexBuffer);
                geDerived.vertexFullAlpha = record.flags & 1;
            }
            vertexBuffer = record.vertexBuffer;
            indexBuffer = record.indexBuffer;
            indexed = indexBuffer != 0;
            drawCount = record.drawCount;
            prim = record.prim;
            record.lastFrame = gpuStats.flipCount;
        }
    }

    if (!cached) {
        if (!decoded)
            DecodeVerts();
        stats.uncachedVertsDrawn += indexBuilder_.indexCount;
        const bool pure = PureOnly(indexBuilder_.seenPrims);
        indexed = !pure;
        drawCount = (pure && indexBuilder_.pureCount != 0) ? indexBuilder_.pureCount : indexBuilder_.indexCount;
        glstate.arrayBuffer.set(0);
        glstate.elementArrayBuffer.set(0);
        prim = indexBuilder_.kind;
    }

    if ((geDerived.featureFlags & GpuFeature::VertexBuffersRequired) && !vertexBuffer) {
        vertexBuffer = UploadStreamVertices(decoded_.data(), size_t(layout.stride) * indexBuilder_.nextIndex);
        if (indexed)
            indexBuffer = UploadStreamIndices(decodedIndices_.data(), 2 * size_t(indexBuilder_.indexCount));
    }

    NarrowAllAlphaOpaque();
    if (mapState)
        stateMapping.ApplyGeStateLateGL();
    ProgramGL *program = shaderManager->SelectProgram(vsKey, vs, decoderKey_);
    if (program->failed) {
        stats.skippedDraws++;
    } else {
        BindDecodedAttributes(program, layout, vertexBuffer ? nullptr : decoded_.data());
        const GLenum mode = kGlPrim[std::clamp(prim, 0, 6)];
        if (indexed)
            gl.DrawElements(mode, drawCount, GL_UNSIGNED_SHORT, indexBuffer ? nullptr : decodedIndices_.data());
        else
            gl.DrawArrays(mode, 0, drawCount);
    }
    EndFlush();
}

void DrawEngineGLES::DrawSoftwareTransformed(ProgramGL *program) {
    int prim = indexBuilder_.kind == GePrim::TriangleStrip ? GePrim::Triangles : indexBuilder_.kind;
    uint16_t *inds = decodedIndices_.data();
    int maxIndex = indexBuilder_.nextIndex;
    TransformedVertex *drawBuffer = nullptr;
    int drawCount = 0;
    bool indexed = true;
    SoftwareTransformParams params;
    params.decoded = decoded_.data();
    params.transformed = transformed_.data();
    params.transformedExpanded = transformedExpanded_.data();
    params.fbManager = framebufferManager;
    params.texCache = textureCache;
    params.allowClear = true;
    SoftwareTransformResult result;
    TransformVerticesOnCpu(prim, indexBuilder_.indexCount, decoder_->vertexType, inds, decoder_->GetLayout(),
                           maxIndex, drawBuffer, drawCount, indexed, params, result);

    if (result.action == SW_DRAW) {
        if (drawCount <= 0 || !drawBuffer)
            return;
        if (result.setStencil)
            glstate.stencilFunc.set(GL_ALWAYS, result.stencilValue, 0xFF);
        const uint8_t *vertices = reinterpret_cast<const uint8_t *>(drawBuffer);
        const void *indices = inds;
        if (geDerived.featureFlags & GpuFeature::VertexBuffersRequired) {
            UploadStreamVertices(drawBuffer, sizeof(TransformedVertex) * size_t(maxIndex));
            if (indexed)
                UploadStreamIndices(inds, 2 * size_t(drawCount));
            vertices = nullptr;
            indices = nullptr;
        } else {
            glstate.arrayBuffer.set(0);
            glstate.elementArrayBuffer.set(0);
        }
        constexpr GLsizei stride = sizeof(TransformedVertex);
        gl.VertexAttribPointer(AttrPosition, 4, GL_FLOAT, GL_FALSE, stride, Offset(vertices, 0));
        if (program->attributeMask & (1u << AttrTexcoord)) {
            const GLint uvCount = (geRegisters.cmd[0xC0] & 3) == 1 ? 3 : 2;
            gl.VertexAttribPointer(AttrTexcoord, uvCount, GL_FLOAT, GL_FALSE, stride, Offset(vertices, 16));
        }
        if (program->attributeMask & (1u << AttrColor0))
            gl.VertexAttribPointer(AttrColor0, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, Offset(vertices, 28));
        if (program->attributeMask & (1u << AttrColor1))
            gl.VertexAttribPointer(AttrColor1, 3, GL_UNSIGNED_BYTE, GL_TRUE, stride, Offset(vertices, 32));
        const GLenum mode = kGlPrim[std::clamp(prim, 0, 6)];
        if (indexed)
            gl.DrawElements(mode, drawCount, GL_UNSIGNED_SHORT, indices);
        else
            gl.DrawArrays(mode, 0, drawCount);
        return;
    }

    const uint32_t clearMode = geRegisters.cmd[0xD3];
    const bool colorMask = (clearMode & 0x100) != 0;
    const bool alphaMask = (clearMode & 0x200) != 0;
    const bool depthMask = (clearMode & 0x400) != 0;
    if (depthMask && framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->currentRenderTarget->depthWritten = 1;
    glstate.stencilTest.disable();
    glstate.stencilMask.set(0xFF);
    glstate.depthTest.disable();
    glstate.colorMask.set(colorMask, colorMask, colorMask, alphaMask);
    GLbitfield bits = 0;
    if (colorMask || alphaMask)
        bits |= GL_COLOR_BUFFER_BIT;
    if (alphaMask)
        bits |= GL_STENCIL_BUFFER_BIT;
    if (depthMask)
        bits |= GL_DEPTH_BUFFER_BIT;
    const uint32_t c = result.color;
    gl.ClearColor((c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, (c >> 24) / 255.0f);
    gl.ClearDepth(result.depth);
    gl.ClearStencil(GLint(c >> 24));
    gl.Clear(bits);
}

void DrawEngineGLES::EndFlush() {
    stats.drawCalls += uint32_t(numQueued_);
    stats.vertsSubmitted += uint32_t(queuedVertexSum_);
    indexBuilder_.Restart();
    decodedVerts_ = 0;
    numQueued_ = 0;
    queuedVertexSum_ = 0;
    decodeCursor_ = 0;
    queueId_ = 0;
    plannedBeforeRun_ = 0;
    plannedRunLower_ = 0;
    plannedRunUpper_ = -1;
    plannedRunVertices_ = nullptr;
    prevPrim_ = -1;
    geDerived.vertexFullAlpha = 1;
    // Its drawn size and format are what a later texture at its address reads it as.
    if (framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->MarkColorUpdated(framebufferManager->currentRenderTarget, geDerived.skipDrawReason);
    geDerived.throughUVMinU = 512;
    geDerived.throughUVMinV = 512;
    geDerived.throughUVMaxU = 0;
    geDerived.throughUVMaxV = 0;
    if (CurrentHost)
        CurrentHost->NotifyDraw();
}
