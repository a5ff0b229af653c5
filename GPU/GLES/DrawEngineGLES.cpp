/*
 * Turns a queued batch into GL draw calls and recycles the buffer names behind them. Flush picks a
 * vertex shader first: without one that transforms in hardware, the batch is decoded and goes to
 * DrawSoftwareTransformed, which draws or clears. Otherwise a record in vertexCache_ may supply
 * static buffers, and failing that the decoded arrays are drawn from client memory or stream
 * buffers. Buffer names move between their holder and the free pool: ReleaseFrameBuffers returns
 * the stream names, DecimateTrackedVertexArrays those of stale records. Bindings go through
 * glstate, so it must match what GL has bound.
 */
#include "GPU/GLES/DrawEngineGLES.h"

#include <algorithm>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

using platform::gl;

namespace {

// Indexed by the GE primitive number; entry 6 is submitted as a triangle list, the same as entry
// 3.
constexpr GLenum kGlPrim[7] = {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES,
                               GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN, GL_TRIANGLES};

struct GlAttribFormat {
    GLenum type;
    GLint count;
    GLboolean normalized;
};

// Counts come from the distance to the first format of a run, so DecFmtFloat3 gives 3 and the enum
// values of such a run must stay consecutive. A count of 0 marks a format that
// BindDecodedAttributes skips.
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

// With a null base the result is a byte offset into the bound array buffer; otherwise it is a
// client memory address.
const void *Offset(const uint8_t *base, size_t offset) { return base + offset; }

}  // namespace

DrawEngineGLES::DrawEngineGLES() = default;

DrawEngineGLES::~DrawEngineGLES() {
    if (bufferNames_.empty())
        return;
    // GL unbinds deleted buffers; the state cache must not keep a name a later buffer may get.
    if (std::find(bufferNames_.begin(), bufferNames_.end(), glstate.arrayBuffer.get<0>()) != bufferNames_.end())
        glstate.arrayBuffer.set(0);
    if (std::find(bufferNames_.begin(), bufferNames_.end(), glstate.elementArrayBuffer.get<0>()) != bufferNames_.end())
        glstate.elementArrayBuffer.set(0);
    gl.DeleteBuffers(GLsizei(bufferNames_.size()), bufferNames_.data());
}

// Gives the record's buffers back to the pool and zeroes the names, so that neither a later draw
// nor decimation can use or release buffers that may already belong to another owner.
void DrawEngineGLES::MarkVolatile(CachedVertexArray &record) {
    record.state = VertexCacheState::Volatile;
    if (record.vertexBuffer)
        ReleaseBufferName(record.vertexBuffer);
    if (record.indexBuffer)
        ReleaseBufferName(record.indexBuffer);
    record.vertexBuffer = 0;
    record.indexBuffer = 0;
}

// Looks for a free name in three steps: one whose last size matches exactly, then the first free
// name of any size, then a fresh block of 64. The caller must still call BufferData, as only the
// bookkeeping is resized here.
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
                // Several free names can share a size, so the entry of this very name has to be
                // found. Left behind, it would later hand out a buffer that is in use.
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
    // The old size leaves the total and the new one enters: reusing a 1000-byte name for 4096
    // bytes adds 3096.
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
    // The storage stays allocated and counted in poolBytes_. Names of size 0 are left out of
    // freeBySize_ and remain reachable through the scan in AcquireBufferName.
    it->second.inUse = false;
    it->second.lastFrame = gpuStats.flipCount;
    if (it->second.size != 0)
        freeBySize_.emplace(it->second.size, name);
}

// The name stays in use until ReleaseFrameBuffers, so a later upload cannot overwrite it before
// then. It is also left bound, which the attribute pointers set afterwards rely on.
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
    // Allocates both parts without data, since BufferSubData can only write into existing storage.
    // The second part begins at byte size1.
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

void DrawEngineGLES::DecimateTrackedVertexArrays() {
    const uint32_t frame = gpuStats.flipCount;
    for (auto it = vertexCache_.begin(); it != vertexCache_.end();) {
        CachedVertexArray &record = *it->second;
        // Unsigned difference: a flip count that wrapped still ages records.
        if (frame - record.lastFrame > kVertexArrayMaxAge) {
            // The record is the holder of these names; erasing it first would leave them marked in
            // use for good.
            if (record.vertexBuffer)
                ReleaseBufferName(record.vertexBuffer);
            if (record.indexBuffer)
                ReleaseBufferName(record.indexBuffer);
            it = vertexCache_.erase(it);
        } else {
            ++it;
        }
    }
    stats.trackedVertexArrays = uint32_t(vertexCache_.size());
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

// Past the empty check, each exit goes through EndFlush. Render state is applied in two steps: the
// first before the shader is chosen, the late one after the vertices are decoded or found in the
// cache and NarrowAllAlphaOpaque has run.
void DrawEngineGLES::Flush() {
    if (QueuedCount() == 0)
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

    GLuint vertexBuffer = 0, indexBuffer = 0;
    BatchDraw draw{true, 0, 0};
    bool cached = false;
    bool decoded = false;

    if (CacheAllowed()) {
        std::unique_ptr<CachedVertexArray> &slot = vertexCache_[QueueIdentity()];
        if (!slot) {
            slot = std::make_unique<CachedVertexArray>();
            slot->lastFrame = gpuStats.flipCount;
        }
        CachedVertexArray &record = *slot;
        // Decoded means the check has already decoded this batch, so it must not be decoded again
        // below. A mismatch gives up the buffers and falls through to an uncached draw, as
        // Uncached does.
        switch (VerifyCachedArray(record, 32)) {
        case CacheStep::Decoded: decoded = true; break;
        case CacheStep::UseCache: cached = true; break;
        case CacheStep::Mismatch: MarkVolatile(record); break;
        case CacheStep::Uncached: break;
        }

        if (cached) {
            // First draw from the cache: the buffers are filled once with static data. Later
            // flushes that find them take the other branch and skip decoding.
            if (!record.vertexBuffer) {
                DecodeVerts();
                decoded = true;
                StoreDecoded(record);
                const BatchDraw batch = DecodedBatch();
                record.drawCount = batch.count;
                SYS_ASSERT_MSG(G3D, !(geDerived.throughUVMinV < geDerived.throughUVMaxV),
                               "Should not have checked UVs when caching.");
                // A stride of 24 with 100 vertices needs 2400 bytes; 150 indices of 16 bits need
                // 300.
                const size_t vbytes = size_t(layout.stride) * indexBuilder_.nextIndex;
                record.vertexBuffer = AcquireBufferName(vbytes);
                glstate.arrayBuffer.set(record.vertexBuffer);
                gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(vbytes), decoded_.data(), GL_STATIC_DRAW);
                if (batch.indexed) {
                    const size_t ibytes = 2 * size_t(indexBuilder_.indexCount);
                    record.indexBuffer = AcquireBufferName(ibytes);
                    glstate.elementArrayBuffer.set(record.indexBuffer);
                    gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(ibytes), decodedIndices_.data(), GL_STATIC_DRAW);
                } else {
                    // Zero also records that the batch is drawn without indices: the draw below
                    // derives its indexed flag from this name.
                    record.indexBuffer = 0;
                    glstate.elementArrayBuffer.set(0);
                }
            } else {
                stats.cachedDrawCalls++;
                stats.cachedVertsDrawn += uint32_t(record.drawCount);
                glstate.arrayBuffer.set(record.vertexBuffer);
                glstate.elementArrayBuffer.set(record.indexBuffer);
                // No decode runs on a hit, so the full-alpha state is restored from bit 0 of the
                // record's flags, in time for NarrowAllAlphaOpaque.
                geDerived.vertexFullAlpha = record.flags & 1;
            }
            vertexBuffer = record.vertexBuffer;
            indexBuffer = record.indexBuffer;
            draw = {indexBuffer != 0, record.drawCount, record.prim};
            record.lastFrame = gpuStats.flipCount;
        }
    }

    if (!cached) {
        if (!decoded)
            DecodeVerts();
        stats.uncachedVertsDrawn += indexBuilder_.indexCount;
        draw = DecodedBatch();
        // With no buffer bound, GL reads the attribute and index pointers as client memory
        // addresses; a leftover binding would turn them into offsets.
        glstate.arrayBuffer.set(0);
        glstate.elementArrayBuffer.set(0);
    }

    // Cached draws already have a vertex buffer and skip this. The upload calls replace the zero
    // bindings made above.
    if ((geDerived.featureFlags & GpuFeature::VertexBuffersRequired) && !vertexBuffer) {
        vertexBuffer = UploadStreamVertices(decoded_.data(), size_t(layout.stride) * indexBuilder_.nextIndex);
        if (draw.indexed)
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
        const GLenum mode = kGlPrim[std::clamp(draw.prim, 0, 6)];
        if (draw.indexed)
            gl.DrawElements(mode, draw.count, GL_UNSIGNED_SHORT, indexBuffer ? nullptr : decodedIndices_.data());
        else
            gl.DrawArrays(mode, 0, draw.count);
    }
    EndFlush();
}

void DrawEngineGLES::DrawSoftwareTransformed(ProgramGL *program) {
    const SoftwareBatch batch = TransformOnCpu();
    const SoftwareTransformResult &result = batch.result;

    if (result.action == SW_DRAW) {
        if (batch.count <= 0 || !batch.vertices)
            return;
        if (result.setStencil)
            glstate.stencilFunc.set(GL_ALWAYS, result.stencilValue, 0xFF);
        const uint8_t *vertices = reinterpret_cast<const uint8_t *>(batch.vertices);
        const void *indices = batch.indices;
        if (geDerived.featureFlags & GpuFeature::VertexBuffersRequired) {
            UploadStreamVertices(batch.vertices, sizeof(TransformedVertex) * size_t(batch.vertexCount));
            if (batch.indexed)
                UploadStreamIndices(batch.indices, 2 * size_t(batch.count));
            vertices = nullptr;
            indices = nullptr;
        } else {
            glstate.arrayBuffer.set(0);
            glstate.elementArrayBuffer.set(0);
        }
        // The offsets follow TransformedVertex: four position floats fill bytes 0 to 15, three
        // texture floats 16 to 27, and the colours start at 28 and 32.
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
        const GLenum mode = kGlPrim[std::clamp(batch.prim, 0, 6)];
        if (batch.indexed)
            gl.DrawElements(mode, batch.count, GL_UNSIGNED_SHORT, indices);
        else
            gl.DrawArrays(mode, 0, batch.count);
        return;
    }

    // A value of 0x500 selects colour and depth but not alpha: the colour mask becomes true, true,
    // true, false and the stencil is left alone.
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
    // Alpha writes clear the stencil too, to the value of the colour's top byte, so the two stay
    // equal.
    if (alphaMask)
        bits |= GL_STENCIL_BUFFER_BIT;
    if (depthMask)
        bits |= GL_DEPTH_BUFFER_BIT;
    // Red is in the low byte: 0x80FF4020 gives red 32/255, green 64/255, blue 1.0, alpha 128/255
    // and stencil 128.
    const uint32_t c = result.color;
    gl.ClearColor((c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, (c >> 24) / 255.0f);
    gl.ClearDepth(result.depth);
    gl.ClearStencil(GLint(c >> 24));
    gl.Clear(bits);
}
