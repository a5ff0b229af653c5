/*
 * Collects primitive draws that can share one host draw call and decodes them into one vertex
 * buffer and one 16-bit index list. SubmitPrimitive checks a draw's memory ranges, plans its
 * decoded size and queues it, calling Flush first when the batch cannot take it. For a flush,
 * VerifyCachedArray tells whether a cached copy still matches, while DecodeVerts followed by
 * DecodedBatch or TransformOnCpu gives the data to draw. EndFlush has to close the flush, because
 * it empties the queue and resets the index builder, the planned range and the shared vertex
 * state. A cursor marks how far decoding has come, so draws decoded on arrival are not decoded
 * again.
 */
#include "GPU/Common/DrawEngineQueue.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "Core/HLE/CompatReport.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Vertex and index hashes are added together, so each role has its own seed and the same bytes
// count differently as vertices and as indices.
constexpr uint64_t kSeedVertices = 0x1DE8CAC4;
constexpr uint64_t kSeedIndexedVertices = 0x029F3EE1;
constexpr uint64_t kSeedIndices = 0x955FD1CA;
constexpr uint32_t kSeedSample = 0x3A44B9C4;

// Bits pushed out at the top come back at the bottom: 0x80000000 becomes 0x1000. That makes the
// queue identity depend on the order in which values are mixed in.
uint32_t Rotl13(uint32_t v) { return (v << 13) | (v >> 19); }

// Format 0 also yields 1, so callers ask only for draws that have indices.
int IndexSize(int indexFormat) {
    return indexFormat == 2 ? 2 : indexFormat == 3 ? 4 : 1;
}

bool TypeHasWeights(uint32_t vertexType) { return (vertexType & GeVtype::WeightMask) != 0; }

// The host range lies in one guest memory mapping.
bool InGuestMemory(const void *data, uint64_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // A pointer below the base must be rejected before the subtraction, which would otherwise wrap
    // to a huge offset.
    if (!GuestMemoryBase || !p || p < GuestMemoryBase)
        return false;
    const uint64_t offset = uint64_t(p - GuestMemoryBase);
    // The range check takes 32-bit values. Without this test an offset of 0x108000000 would be cut
    // to 0x08000000 and pass as a low guest address.
    if (offset > 0xFFFFFFFFull || bytes > 0xFFFFFFFFull)
        return false;
    return IsValidGuestRange(uint32_t(offset), uint32_t(bytes));
}

// Only one kind of primitive that is drawn from sequential vertices was added.
bool PureOnly(uint32_t seen) {
    // The mask has one bit per primitive kind, so equality with a single bit fails as soon as two
    // kinds were added, and also for an empty mask.
    return seen == (1u << GePrim::Points) || seen == (1u << GePrim::Lines) ||
           seen == (1u << GePrim::Triangles) || seen == 0x10;
}

}  // namespace

// The buffers get their full size here, and the raw pointers below refer to their storage.
// Resizing one of these vectors later would leave the pointers, and the one held by the index
// builder, dangling.
DrawEngineQueue::DrawEngineQueue()
    : decoded_(size_t(kMaxVertices) * kMaxDecodedStride),
      decodedIndices_(kMaxIndices),
      patchVertices_(kMaxVertices),
      patchIndices_(kMaxIndices),
      transformed_(kMaxVertices),
      transformedExpanded_(size_t(kMaxVertices) * 2) {
    decodedBuffer = decoded_.data();
    patchVertexBuffer = patchVertices_.data();
    patchIndexBuffer = patchIndices_.data();
    patchVertexCapacity = int(patchVertices_.size());
    patchIndexCapacity = int(patchIndices_.size());
    indexBuilder_.Setup(decodedIndices_.data());
    // Starts at 1 because NarrowAllAlphaOpaque can only clear it, never set it.
    geDerived.vertexFullAlpha = 1;
}

DrawEngineQueue::~DrawEngineQueue() = default;

bool DrawEngineQueue::Readable(const void *data, uint64_t bytes) const {
    auto within = [&](const auto &buffer) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(buffer.data());
        const uint64_t size = buffer.size() * sizeof(buffer[0]);
        // The offset is compared with the size before it is subtracted, so the remaining length
        // cannot wrap. An empty range at the very end is accepted.
        return p >= begin && uint64_t(p - begin) <= size && bytes <= size - uint64_t(p - begin);
    };
    return InGuestMemory(data, bytes) || within(patchVertices_) || within(patchIndices_);
}

// The key joins the low 24 bits of the vertex type with two bits of register 0xC0, placed at bits
// 24 and 25. Nothing is flushed here, and DecodeQueuedRun uses whichever decoder is current, so
// draws already queued must have the same key.
void DrawEngineQueue::SelectVertexDecoder(uint32_t vertexType) {
    const uint32_t key = (vertexType & 0xFFFFFF) | ((geRegisters.cmd[0xC0] & 3) << 24);
    if (key != decoderKey_ || !decoder_) {
        // Options are set before the lookup because the decoder may be made during it.
        PrepareDecoderOptions(key);
        decoder_ = DecoderForVertexType(key);
        decoderKey_ = key;
    }
}

void DrawEngineQueue::SubmitPrimitive(const void *vertices, const void *indices, int prim,
                                      int vertexCount, uint32_t vertexType, int *bytesRead) {
    const int indexFormat = (vertexType & GeVtype::IdxMask) >> GeVtype::IdxShift;
    const void *inds = indexFormat ? indices : nullptr;
    // Resolved before the flush below, since EndFlush sets prevPrim_ back to -1.
    const int effectivePrim = prim == GePrim::KeepPrevious ? (prevPrim_ < 0 ? 0 : prevPrim_) : prim;
    const int count = std::max(vertexCount, 0);

    // With 65,000 vertices queued, a draw of 600 would make 65,600 and exceed 65,536, so the queue
    // is flushed first. An empty queue is not flushed, whatever the size of the new draw.
    if (numQueued_ > 0 && (!PrimitivesCanMerge(prevPrim_, prim) || numQueued_ >= kMaxQueued ||
                           queuedVertexSum_ + count > kMaxVertices))
        Flush();

    SelectVertexDecoder(vertexType);
    const uint32_t vertexSize = decoder_->VertexSize();
    // Reported before any early return, so the caller learns the size of dropped and refused draws
    // too.
    if (bytesRead)
        *bytesRead = int(uint32_t(count) * vertexSize);

    // Too few vertices for one line or triangle: the draw is dropped without counting as refused.
    // An empty point draw passes and is queued.
    if ((count < 2 && effectivePrim != GePrim::Points) ||
        (count < 3 && effectivePrim >= GePrim::Triangles && effectivePrim <= GePrim::TriangleFan))
        return;
    if (effectivePrim > GePrim::Rectangles)
        return;

    // Whole ranges first: the indices, then every vertex they can name.
    uint16_t lower = 0, upper = uint16_t(count > 0 ? std::min(count, kMaxVertices) - 1 : 0);
    // Without indices the bounds stay 0 and count - 1, so 300 vertices give 0 to 299.
    if (inds) {
        // The index memory must be checked before GetIndexBounds reads it.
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
    // The check runs from vertex 0 to the highest one named. The sum is done in int, so an upper
    // bound of 65,535 gives 65,536 vertices and does not wrap to 0.
    if (count > 0 && !Readable(vertices, uint64_t(upper + 1) * vertexSize)) {
        ERROR_LOG(G3D, "Draw refused: %d vertices of %u bytes outside memory", upper + 1, vertexSize);
        stats.refusedDraws++;
        return;
    }

    // Indexed draws on one vertex pointer share a decoded range; a draw whose vertices would
    // not fit the batch flushes the queue first.
    // Draws decoded as they arrive do not share a range with the draw before them.
    const bool decodesAtOnce = decodeSkinnedOnSubmit_ && g_Config.bSoftwareSkinning && TypeHasWeights(vertexType);
    // Computes the plan without storing it, because a flush resets the fields it starts from and
    // the plan must then be made again.
    auto planned = [&](int *before, int *runLower, int *runUpper) {
        *before = plannedBeforeRun_;
        *runLower = lower;
        *runUpper = upper;
        // With vertices 10 to 19 open, an indexed draw of 15 to 30 on the same pointer widens the
        // run to 10 to 30, 21 vertices. Any other draw closes the run and adds its 10 vertices to
        // the total. The initial bounds 0 and -1 add nothing.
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
    // Null for a draw without indices, so that a following indexed draw on the same pointer starts
    // its own run, just as RunEnd splits them.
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
    // The scale and offset may change before the flush, so DecodeVerts restores this copy for the
    // run that starts at this draw.
    if (keepUvRecords_) {
        float *uv = uvRecords_[numQueued_];
        uv[0] = geDerived.uScale;
        uv[1] = geDerived.vScale;
        uv[2] = geDerived.uOff;
        uv[3] = geDerived.vOff;
    }

    // Mixes addresses, type, count and primitive, not the data behind the pointers. Changed
    // contents at the same addresses keep the identity and have to be found by the hashes.
    uint32_t id = queueId_;
    id = Rotl13(id ^ uint32_t(reinterpret_cast<uintptr_t>(vertices)));
    id = Rotl13(id ^ uint32_t(reinterpret_cast<uintptr_t>(inds)));
    id = Rotl13(id ^ vertexType);
    id = Rotl13(id ^ uint32_t(count));
    queueId_ = id ^ uint32_t(effectivePrim);

    numQueued_++;
    queuedVertexSum_ += count;

    // DecodeQueuedRun works at the cursor and leaves it on the last draw it handled, hence the
    // step afterwards. The draws before this one must already be decoded for the cursor to stand
    // here.
    if (decodesAtOnce) {
        DecodeQueuedRun(decoded_.data());
        decodeCursor_++;
    }

    // Rectangles that sample the buffer being drawn to are flushed at once, so later draws cannot
    // join their batch.
    if (effectivePrim == GePrim::Rectangles) {
        // Bits 16 to 19 of register 0xA8 become address bits 24 to 27: 0x040000 there and 0x088000
        // in register 0xA0 give 0x04088000.
        const uint32_t textureAddr = ((geRegisters.cmd[0xA8] & 0xF0000) << 8) | (geRegisters.cmd[0xA0] & 0xFFFFF0);
        const uint32_t targetAddr = (geRegisters.cmd[0x9C] & 0xFFFFFF) | 0x04000000;
        if (textureAddr == targetAddr && !g_Config.bDisableSlowFramebufEffects) {
            geDerived.textureChanged |= TextureChangeParamsOnly;
            Flush();
        }
    }
}

// Expects an indexed draw at first, which it does not check. The bounds are the union over the
// run, gaps included: 0 to 9 and 20 to 29 give 0 to 29, so 30 vertices.
int DrawEngineQueue::RunEnd(int first, int *lower, int *upper) const {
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

// Appends the draw or indexed run at the cursor behind the vertices decoded so far. The cursor
// ends on the last draw handled, and the caller advances it.
void DrawEngineQueue::DecodeQueuedRun(uint8_t *target) {
    const QueuedDraw &dc = queue_[decodeCursor_];
    uint8_t *dest = target + size_t(decodedVerts_) * decoder_->GetLayout().stride;
    // New indices must count from the place where this run's vertices begin in the batch.
    indexBuilder_.nextIndex = decodedVerts_;
    if (!dc.indices) {
        const int n = dc.upperBound - dc.lowerBound + 1;
        // An empty draw has bounds 0 to 0, which would otherwise count as one vertex.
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
        // Skips the whole run. Left at its first draw, the cursor would make the caller try the
        // remaining draws again as shorter runs.
        decodeCursor_ = last;
        return;
    }
    // Each draw of the run uses the run's lower bound as its base. With 100 vertices already
    // decoded and a lower bound of 10, vertex 25 lies at 100 + 15 = 115.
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

// Continues from the cursor. Draws decoded on arrival are in decoded_, so they would be missing
// from any other target.
void DrawEngineQueue::DecodeVerts(uint8_t *target) {
    if (keepUvRecords_) {
        // The recorded values go through the shared state the decoder reads, so the current ones
        // are put back afterwards.
        const float saved[4] = {geDerived.uScale, geDerived.vScale, geDerived.uOff, geDerived.vOff};
        for (; decodeCursor_ < numQueued_; decodeCursor_++) {
            const float *uv = uvRecords_[decodeCursor_];
            geDerived.uScale = uv[0];
            geDerived.vScale = uv[1];
            geDerived.uOff = uv[2];
            geDerived.vOff = uv[3];
            DecodeQueuedRun(target);
        }
        geDerived.uScale = saved[0];
        geDerived.vScale = saved[1];
        geDerived.uOff = saved[2];
        geDerived.vOff = saved[3];
    } else {
        for (; decodeCursor_ < numQueued_; decodeCursor_++)
            DecodeQueuedRun(target);
    }
    // An empty point list gives the batch a valid kind for the code that reads it next.
    if (indexBuilder_.kind < 0) {
        ERROR_LOG(G3D, "DecodeVerts: Failed to deduce prim: %i", indexBuilder_.kind);
        CompatReport::SendMessage("DecodeVerts: Failed to deduce prim: %i", indexBuilder_.kind);
        indexBuilder_.AddPrimitive(GePrim::Points, 0);
    }
}

// The source vertex size is the unit, and an indexed run covers its last vertex.
uint64_t DrawEngineQueue::HashQueuedVertices() const {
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
        // Hashes the gaps between the draws' bounds as well, matching the range that is decoded.
        hash += XXH64(v + unit * lower, unit * (upper - lower + 1), kSeedIndexedVertices);
        hash += XXH64(dc.indices, size_t(IndexSize(dc.indexFormat)) * dc.vertexCount, kSeedIndices);
        i = last;
    }
    return hash;
}

// A cheap hash that can miss changes. Under 4 bytes everything is hashed, and up to 100 words only
// the first and last whole words are added.
uint32_t DrawEngineQueue::SampleHashRange(const uint8_t *data, size_t bytes) {
    const size_t words = bytes / 4;
    if (words == 0)
        return XXH32(data, bytes, kSeedSample);
    if (words <= 100) {
        uint32_t first, lastWord;
        memcpy(&first, data, 4);
        memcpy(&lastWord, data + 4 * (words - 1), 4);
        return first + lastWord;
    }
    // 1,000 words give a step of 250 and four samples of up to 100 bytes. 103 words give a step of
    // 25 and five samples, the last cut to the remaining 12 bytes.
    const size_t step = words / 4;
    uint32_t hash = 0;
    for (size_t k = 0; k < words; k += step)
        hash += XXH32(data + 4 * k, std::min<size_t>(100, bytes - 4 * k), kSeedSample);
    return hash;
}

uint32_t DrawEngineQueue::SampleHashQueuedVertices() const {
    const size_t unit = decoder_ ? decoder_->VertexSize() : 0;
    // 7 draws are sampled at 0 and 4, and 20 draws at every second one. Each sampled draw uses its
    // own bounds, not those of its run.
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

// Morphed and software-skinned vertices also depend on state outside the hashed memory, so
// matching hashes would not prove that the decoded data is still right.
bool DrawEngineQueue::CacheAllowed() const {
    return g_Config.bVertexCache && (decoderKey_ & GeVtype::MorphCountMask) == 0 &&
           !(g_Config.bSoftwareSkinning && TypeHasWeights(decoderKey_));
}

// Valid only after DecodeVerts has filled the index builder. The vertex count stops at 65,535, as
// 65,536 would wrap to 0 in 16 bits.
void DrawEngineQueue::StoreDecoded(CachedVertexArrayCommon &record) const {
    record.drawCount = indexBuilder_.indexCount;
    record.prim = int8_t(indexBuilder_.kind);
    record.decodedVertexCount = uint16_t(std::min(indexBuilder_.nextIndex, 0xFFFF));
    record.flags = geDerived.vertexFullAlpha ? 1 : 0;
}

// Moves the record through its states and tells the engine how to draw. Only first sight decodes
// here; for the other steps the engine has to call DecodeVerts itself when it needs the data.
DrawEngineQueue::CacheStep DrawEngineQueue::VerifyCachedArray(CachedVertexArrayCommon &record, int fullHashInterval) {
    auto countUse = [&] {
        record.draws++;
        // lastFrame is only read here, so the engine has to update it for frames to count distinct
        // frames.
        if (record.lastFrame != gpuStats.flipCount)
            record.frames++;
    };
    switch (record.state) {
    case VertexCacheState::Unseen:
        record.fullHash = HashQueuedVertices();
        record.sampledHash = SampleHashQueuedVertices();
        // Zero makes the next flush compare the full hash before the cache is used.
        record.drawsUntilFullHash = 0;
        record.state = VertexCacheState::Verifying;
        DecodeVerts();
        StoreDecoded(record);
        return CacheStep::Decoded;
    case VertexCacheState::Verifying: {
        countUse();
        bool match;
        if (record.drawsUntilFullHash > 0) {
            record.drawsUntilFullHash--;
            match = SampleHashQueuedVertices() == record.sampledHash;
        } else {
            // The cheap sample comes first, so a visible change avoids the full hash.
            match = SampleHashQueuedVertices() == record.sampledHash && HashQueuedVertices() == record.fullHash;
            // Batches of up to 64 indices are fully hashed every time. For 200 indices, an
            // interval of 32 and 5 frames of use, the next 5 flushes check only the sample.
            if (match)
                record.drawsUntilFullHash =
                    record.drawCount > 64 ? uint16_t(std::min<uint32_t>(uint32_t(fullHashInterval), record.frames)) : 0;
        }
        if (match)
            return CacheStep::UseCache;
        // Volatile is final in this method, as no case leads out of it.
        record.state = VertexCacheState::Volatile;
        return CacheStep::Mismatch;
    }
    case VertexCacheState::Settled:
        countUse();
        return CacheStep::UseCache;
    case VertexCacheState::Volatile:
        countUse();
        return CacheStep::Uncached;
    }
    return CacheStep::Uncached;
}

// Must follow decoding, since the kinds, counts and primitive all come from the index builder.
DrawEngineQueue::BatchDraw DrawEngineQueue::DecodedBatch() const {
    const bool pure = PureOnly(indexBuilder_.seenPrims);
    const int count = (pure && indexBuilder_.pureCount != 0) ? indexBuilder_.pureCount : indexBuilder_.indexCount;
    return {!pure, count, indexBuilder_.kind};
}

// Needs the batch in decoded_. The engine's own scratch buffers are passed in, so the next
// transform may overwrite the vertices returned.
DrawEngineQueue::SoftwareBatch DrawEngineQueue::TransformOnCpu(bool allowSeparateAlphaClear) {
    SoftwareBatch batch;
    batch.prim = indexBuilder_.kind == GePrim::TriangleStrip ? GePrim::Triangles : indexBuilder_.kind;
    batch.indices = decodedIndices_.data();
    batch.vertexCount = indexBuilder_.nextIndex;
    SoftwareTransformParams params;
    params.decoded = decoded_.data();
    params.transformed = transformed_.data();
    params.transformedExpanded = transformedExpanded_.data();
    params.fbManager = framebufferManager;
    params.texCache = textureCache;
    params.allowClear = allowSeparateAlphaClear;
    TransformVerticesOnCpu(batch.prim, indexBuilder_.indexCount, decoder_->vertexType, batch.indices,
                           decoder_->GetLayout(), batch.vertexCount, batch.vertices, batch.count, batch.indexed,
                           params, batch.result);
    return batch;
}

// Keeps the flag only if the colour source in use is opaque as well. Through mode needs a vertex
// colour or a full ambient alpha; otherwise the material test and, with lighting on, the low byte
// of register 0x5D must pass too.
void DrawEngineQueue::NarrowAllAlphaOpaque() {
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

// The counters take the queue totals before these are cleared. Skipping this call would leave the
// old draws queued and decoded indices in the builder.
void DrawEngineQueue::EndFlush() {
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
    // An upper bound of -1 with a lower bound of 0 stands for an empty run of 0 vertices.
    plannedRunUpper_ = -1;
    plannedRunVertices_ = nullptr;
    prevPrim_ = -1;
    geDerived.vertexFullAlpha = 1;
    // Its drawn size and format are what a later texture at its address reads it as.
    if (framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->MarkColorUpdated(framebufferManager->currentRenderTarget, geDerived.skipDrawReason);
    // The minimum starts above the maximum, so the first coordinate folded in replaces both.
    geDerived.throughUVMinU = 512;
    geDerived.throughUVMinV = 512;
    geDerived.throughUVMaxU = 0;
    geDerived.throughUVMaxV = 0;
    if (CurrentHost)
        CurrentHost->NotifyDraw();
}
