/*
 * Turns graphics-list command words into state changes and draws for whichever backend class
 * instantiates the templates. Address, matrix and texture handlers write to geRegisters and
 * geDerived and mark uniforms dirty; the draw handlers read that state later. A draw binds the
 * render target, tests for skipping, resolves guest addresses to host pointers, submits them to
 * the draw engine and then passes the bytes read to SkipConsumedVertices. State that queued draws
 * depend on has to be flushed before it is overwritten, as StoreMatrixWord does for matrices. The
 * macros at the end generate the member functions that forward here.
 */
#pragma once

// The GE command handlers the three backends share. Each backend's handler members forward to
// these templates, which reach the backend through a few members of its GPU class:
//   drawEngine (pointer, may be null): Flush, SubmitPrimitive, SelectVertexDecoder, QueuedCount,
//     and DrawEngineBase's patch draws, bounding-box test and decoder cache;
//   framebufferManager (FramebufferCommon *, may be null), textureCache (TextureCacheBase *, may
//     be null), DirtyUniforms, FlushDrawEngine;
//   static members kSourceFile (log lines name it), kDepthRangeBit, kCpuSkinning and
//   EntryBits(op) (the uniform groups of a command).

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/Common/DrawEngineCommon.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace ge_handlers {

// ((base register & 0x0f0000) << 8 | data) + offset, in the 28-bit guest space.
inline uint32_t RelativeAddress(uint32_t data) {
    // The base register supplies address bits 24 to 27: its bits 16 to 19 move up by eight, above
    // the 24 bits of the command. Base 0x080000, data 0x123456 and a zero offset give 0x08123456.
    // The last mask wraps a sum that runs past 28 bits.
    return ((((geRegisters.cmd[0x10] & 0x0F0000) << 8) | (data & 0xFFFFFF)) + geDerived.offsetAddr) & 0x0FFFFFFF;
}

// Only these two reasons stop a draw here; with any other bit in skipDrawReason, Prim and Patch go
// on.
inline bool Skipping() { return (geDerived.skipDrawReason & (GeSkipDraw::FrameSkip | GeSkipDraw::Suppressed)) != 0; }

inline uint32_t VertexType() { return geRegisters.cmd[0x12]; }
inline bool Indexed(uint32_t vertexType) { return (vertexType & GeVtype::IdxMask) != 0; }
inline uint32_t IndexBytes(uint32_t vertexType) {
    // Indexed by the two-bit index field: 0 means no indices and so zero bytes, while 1, 2 and 3
    // mean one, two and four bytes per index.
    static const uint32_t kSizes[4] = {0, 1, 2, 4};
    return kSizes[(vertexType & GeVtype::IdxMask) >> GeVtype::IdxShift];
}

// An Error line under the backend's file name and the same text as a problem report.
__attribute__((format(printf, 3, 4))) inline void ReportAt(LogSeverity severity, const char *file,
                                                            const char *format, ...) {
    // A longer message is cut to 159 characters and the terminator, since vsnprintf stays within
    // the size it is given.
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    WriteLog(severity, LogCategoryId::G3D, file, __LINE__, "%s", text);
    // The unfilled format travels beside the finished text, so reports that differ only in their
    // numbers share one format string.
    CompatReport::SendFormattedMessage(format, text);
}

// Host pointers of a draw's vertices and indices once the whole ranges it reads lie in guest
// memory: count indices, or count vertices when not indexed. The vertices an indexed draw
// names are checked by the draw engine once it knows the index bounds. Quietly false for the
// bounding box, which has no message of its own for a bad address.
template <class Gpu>
bool DrawPointers(Gpu &gpu, uint32_t vertexType, uint32_t count, const void **vertices,
                  const void **indices, bool report = true) {
    const uint32_t vaddr = geDerived.vertexAddr, iaddr = geDerived.indexAddr;
    // The start address is tested by itself so that a bad one can be named in the log. A range
    // that starts well but runs out of guest memory fails further down with no message from here.
    if (!IsValidGuestAddress(vaddr)) {
        if (report)
            ReportAt(LogSeverity::Error, Gpu::kSourceFile, "Bad vertex address %08x!", vaddr);
        return false;
    }
    // The index address matters only to indexed types; a plain draw may leave any value in it.
    if (Indexed(vertexType) && !IsValidGuestAddress(iaddr)) {
        ReportAt(LogSeverity::Error, Gpu::kSourceFile, "Bad index address %08x!", iaddr);
        return false;
    }
    *indices = nullptr;
    // Indices are checked over their whole length: 300 two-byte indices need 600 readable bytes.
    if (Indexed(vertexType)) {
        *indices = GetPointerRange(iaddr, count * IndexBytes(vertexType));
        *vertices = GetPointer(vaddr);
        return *indices != nullptr && *vertices != nullptr;
    }
    // The decoder key is the low 24 bits of the vertex type with the two low bits of register 0xC0
    // in bits 24 and 25, so one vertex type is looked up under a different key for each of those
    // values.
    const uint32_t key = (vertexType & 0xFFFFFF) | ((geRegisters.cmd[0xC0] & 3) << 24);
    // The stride is known only to the decoder. This dereferences drawEngine, so callers must rule
    // out null first, as Prim, Patch and BoundingBox do.
    const uint32_t stride = uint32_t(gpu.drawEngine->DecoderForVertexType(key)->VertexSize());
    *vertices = GetPointerRange(vaddr, count * stride);
    return *vertices != nullptr;
}

template <class Gpu>
int32_t EstimatePerVertexCost(Gpu &) {
    // The estimate starts at 20 cycles and adds a price for each feature in use. Lighting with two
    // lights on and a morph field of 1 gives 20 + 10 + 20 + 10 = 60 when the low bits of register
    // 0xC0 are zero.
    int32_t cost = 20;
    // Light switches count only while lighting itself is on, so lights left enabled cost nothing
    // once it is off.
    if (geRegisters.cmd[0x17] & 1) {
        cost += 10;
        for (int light = 0; light < 4; ++light)
            if (geRegisters.cmd[0x18 + light] & 1)
                cost += 10;
    }
    if (geRegisters.cmd[0xC0] & 3)
        cost += 20;
    // The decoder of the current type has the type's morph count.
    const int morphCount = int((VertexType() & GeVtype::MorphCountMask) >> GeVtype::MorphCountShift) + 1;
    // The field holds the count minus one. A zero field therefore means a single shape, which adds
    // nothing, and a field of 1 means two shapes and 10 cycles.
    if (morphCount > 1)
        cost += 5 * morphCount;
    return cost;
}

// Runs ahead of the skip test in both Prim and Patch, so a framebuffer change is passed on even if
// the draw itself is then skipped. Without a manager it does nothing and the draw carries on.
template <class Gpu>
void BindRenderTarget(Gpu &gpu) {
    if (gpu.framebufferManager)
        gpu.framebufferManager->BindRenderTargetForDraw(geDerived.framebufChanged != 0, geDerived.skipDrawReason);
}

// The low 16 bits of the command are the vertex count and bits 16 to 18 the primitive, so
// 0x04030006 draws six vertices as primitive 3.
template <class Gpu>
void Prim(Gpu &gpu, uint32_t op) {
    const uint32_t count = op & 0xFFFF;
    // An empty draw leaves before the render target is bound, so it has no effect at all.
    if (count == 0)
        return;
    const int prim = int((op >> 16) & 7);
    const uint32_t vertexType = VertexType();
    // With bit 0 of register 0x25 set, line strips (2) and line lists (1) with vertex weights are
    // dropped outright. They bind no target and cost no cycles.
    if (geRegisters.cmd[0x25] & 1) {
        if (prim == 2 || (prim == 1 && (vertexType & GeVtype::WeightMask) != 0))
            return;
    }
    BindRenderTarget(gpu);
    // A skipped draw still costs emulated time by the same formula as a real one, so skipping
    // frames does not make the list look cheaper: 100 vertices at 20 cycles add 2000. No guest
    // pointers are resolved on this path.
    if (Skipping()) {
        if (gpu.drawEngine)
            gpu.drawEngine->SelectVertexDecoder(vertexType);
        gpu.cyclesExecuted += int32_t(count) * gpu.EstimatePerVertexCost();
        return;
    }
    // Nothing is drawn or charged without a draw engine. The test must stay ahead of DrawPointers,
    // which uses the engine to find the vertex size.
    if (!gpu.drawEngine)
        return;
    const void *vertices = nullptr, *indices = nullptr;
    if (!DrawPointers(gpu, vertexType, count, &vertices, &indices))
        return;
    // The field has three bits, so only 7 gets in here. The message is limited by its report key,
    // but the draw is submitted every time and its meaning is left to the draw engine.
    if (prim > 6) {
        static const char kFormat[] = "Unexpected prim type: %d";
        if (CompatReport::IsFirstReport("reportPrim"))
            ReportAt(LogSeverity::Error, Gpu::kSourceFile, kFormat, prim);
    }
    int bytesRead = 0;
    gpu.drawEngine->SubmitPrimitive(vertices, indices, prim, int(count), vertexType, &bytesRead);
    // The estimate is asked of the GPU object rather than of the template above, which lets a
    // backend supply its own.
    const int32_t cycles = int32_t(count) * gpu.EstimatePerVertexCost();
    gpuStats.vertexGpuCycles += uint32_t(cycles);
    gpu.cyclesExecuted += cycles;
    // Comes last because it needs the byte count that SubmitPrimitive returns. Draws that left
    // early never get here, so it is not told of vertices that were not submitted.
    gpu.SkipConsumedVertices(vertexType, int(count), uint32_t(bytesRead));
}

// Bezier (spline false) or spline surface.
template <class Gpu>
void Patch(Gpu &gpu, uint32_t op, bool spline) {
    // Keeps the order of Prim, with the target bound before the skip test, but a skipped surface
    // returns at once without selecting a decoder or adding cycles.
    BindRenderTarget(gpu);
    if (Skipping() || !gpu.drawEngine)
        return;
    const uint32_t vertexType = VertexType();
    // Each side has eight bits, so the product is at most 255 * 255 = 65025 and cannot overflow.
    // Low bits 0x0704 mean 4 by 7 control points, and DrawPointers then checks a range of 28.
    const int countU = int(op & 0xFF), countV = int((op >> 8) & 0xFF);
    const void *points = nullptr, *indices = nullptr;
    if (!DrawPointers(gpu, vertexType, uint32_t(countU * countV), &points, &indices))
        return;
    const char *name = spline ? "Spline" : "Bezier";
    if (vertexType & GeVtype::MorphCountMask)
        ReportAt(LogSeverity::Debug, Gpu::kSourceFile, "%s + morph: %i", name,
                 int((vertexType & GeVtype::MorphCountMask) >> GeVtype::MorphCountShift));
    // Bits 14 to 16 hold the number of weights minus one, hence the added one. The surface is
    // still drawn after either message.
    if (VertexTypeNeedsShaderSkinning(vertexType))
        ReportAt(LogSeverity::Debug, Gpu::kSourceFile, "%s + skinning: %i", name, int(((vertexType >> 14) & 7) + 1));
    // Both tessellation factors share one register, U in bits 0 to 6 and V in bits 8 to 14: 0x0804
    // means 4 for U and 8 for V. A zero is passed to the draw engine unchanged.
    const uint32_t tess = geRegisters.cmd[0x36];
    const int tessU = int(tess & 0x7F), tessV = int((tess >> 8) & 0x7F);
    const int patchPrim = int(geRegisters.cmd[0x37] & 3);
    const bool lighting = (geRegisters.cmd[0x17] & 1) != 0;
    const bool flip = (geRegisters.cmd[0x38] & 1) != 0;
    int bytesRead = 0;
    // Bits 16 to 19 of the command, two for each direction, are read only for splines; a Bezier
    // command's values there are ignored.
    if (spline)
        gpu.drawEngine->DrawSplineSurface(points, indices, tessU, tessV, countU, countV, int((op >> 16) & 3),
                                          int((op >> 18) & 3), patchPrim, lighting, flip, vertexType, &bytesRead);
    else
        gpu.drawEngine->DrawBezierPatches(points, indices, tessU, tessV, countU, countV, patchPrim, lighting, flip,
                                          vertexType, &bytesRead);
    // Counts control points, not the vertices that tessellation makes from them, because only the
    // control points came from guest memory.
    gpu.SkipConsumedVertices(vertexType, countU * countV, uint32_t(bytesRead));
}

// Tests 8 to 64 points, in multiples of eight, against the view frustum and keeps the answer in
// the current list. A count of 24 is accepted, while 12 (12 & 7 is 4) and 72 are reported as bad.
template <class Gpu>
void BoundingBox(Gpu &gpu, uint32_t op) {
    GeDisplayList *list = gpu.currentList;
    const uint32_t data = op & 0xFFFFFF;
    // Starts as true so that input which cannot be tested, such as a bad count or indexed points,
    // counts as inside the frustum.
    bool result = true;
    if (data == 0) {
        result = true;
    } else if ((data & 7) != 0 || data > 64) {
        if (CompatReport::IsFirstReport("boundingbox"))
            ReportAt(LogSeverity::Error, Gpu::kSourceFile, "Bad bounding box data: %06x", data);
    } else {
        const uint32_t vertexType = VertexType();
        if (Indexed(vertexType)) {
            // Both messages in this function use the same report key, so they share one
            // first-report allowance.
            if (CompatReport::IsFirstReport("boundingbox"))
                ReportAt(LogSeverity::Error, Gpu::kSourceFile, "Indexed bounding box data not supported.");
        } else {
            const void *points = nullptr, *indices = nullptr;
            // The null test comes first because DrawPointers needs the engine. Indexed types were
            // turned away above, so the index message, which ignores the report flag, cannot
            // appear from here.
            if (!gpu.drawEngine || !DrawPointers(gpu, vertexType, data, &points, &indices, false))
                return;  // the result stays as it was
            result = gpu.drawEngine->BoundsInsideFrustum(points, int(data), vertexType);
        }
    }
    // The result belongs to the list being run; with no current list there is nowhere to keep it
    // and it is dropped.
    if (list)
        list->bboxResult = result;
}

// The address is made absolute when the command runs, so changing the base register or the offset
// afterwards does not move it. Draws read the finished value from geDerived.
inline void VertexAddress(uint32_t op) { geDerived.vertexAddr = RelativeAddress(op); }
inline void IndexAddress(uint32_t op) { geDerived.indexAddr = RelativeAddress(op); }

// Of the changed bits in diff, only 0, 1 and 23 affect the texture scale and offset uniforms. A
// change elsewhere in the vertex type marks nothing here.
template <class Gpu>
void VertexTypeChanged(Gpu &gpu, uint32_t diff) {
    if (diff & (3u | (1u << 23)))
        gpu.DirtyUniforms(DirtyUvScaleOffset);
}

// Only raises flags; the work waits for the next draw, when BindRenderTarget passes
// framebufChanged on. The texture flag is OR-ed in so that a stronger pending change is not lost.
inline void FramebufferState() {
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    geDerived.framebufChanged = 1;
}

// Selects the matrix an upload is for. The functions below turn it into storage, command number,
// size, index mask and dirty bit, so the upload code exists once. A new value needs its own case
// in each of them, since whatever they do not list is treated as the texture matrix.
enum class Matrix { Bone, World, View, Proj, TexGen };

inline float *MatrixWords(Matrix m) {
    switch (m) {
    case Matrix::Bone: return geRegisters.boneMatrix;
    case Matrix::World: return geRegisters.worldMatrix;
    case Matrix::View: return geRegisters.viewMatrix;
    case Matrix::Proj: return geRegisters.projMatrix;
    case Matrix::TexGen: break;
    }
    return geRegisters.tgenMatrix;
}
// Gives the command that sets the write index. The matching data command is one higher, 0x2A and
// 0x2B for bones, and MatrixNumber relies on that pairing.
constexpr uint8_t MatrixNumberCmd(Matrix m) {
    return m == Matrix::Bone ? 0x2A : m == Matrix::World ? 0x3A : m == Matrix::View ? 0x3C : m == Matrix::Proj ? 0x3E : 0x40;
}
// Sizes are in words: eight bones of 12 words make 96, the projection is a full 4 by 4, and the
// rest have 12.
constexpr uint32_t MatrixSize(Matrix m) { return m == Matrix::Bone ? 96 : m == Matrix::Proj ? 16 : 12; }
// The mask can let an index run past the matrix: bones allow 0 to 127 for 96 words, and the
// 12-word matrices allow 0 to 15. Code that stores a word must compare with MatrixSize first. Only
// for the projection do the two ranges match.
constexpr uint32_t MatrixMask(Matrix m) { return m == Matrix::Bone ? 0x7F : 0x0F; }
// Bones have one dirty bit per 12 words: word 30 belongs to bone 30 / 12 = 2, so the first bone's
// bit moves up by two. This needs the eight bone bits to be consecutive. The other matrices ignore
// word.
constexpr UniformDirtyBits MatrixDirty(Matrix m, uint32_t word) {
    return m == Matrix::Bone    ? DirtyBoneMatrix0 << (word / 12)
           : m == Matrix::World ? DirtyWorldMatrix
           : m == Matrix::View  ? DirtyViewMatrix
           : m == Matrix::Proj  ? DirtyProjMatrix
                                : DirtyTexMatrix;
}

// A missing draw engine counts as an empty queue, so callers need no null test of their own.
template <class Gpu>
bool HasQueuedDraws(Gpu &gpu) {
    return gpu.drawEngine && gpu.drawEngine->QueuedCount() > 0;
}

// One data word at index: stored and marked only when its value changes; bone words under
// CPU skinning are stored without a flush and marked for the decoder.
template <class Gpu>
void StoreMatrixWord(Gpu &gpu, Matrix m, uint32_t index, uint32_t op) {
    // There is no bounds check here: index must already be below MatrixSize(m), which both callers
    // ensure.
    float *words = MatrixWords(m);
    const float value = GeFloat24(op & 0xFFFFFF);
    // Compares bit patterns, not float values, so a NaN matches itself and 0.0 differs from -0.0.
    // Games that upload the same matrix again cause no flush, and draws can keep batching.
    if (std::memcmp(&value, &words[index], sizeof(value)) == 0)
        return;
    // All four conditions are needed: a backend that supports CPU skinning, a bone matrix, the
    // setting switched on and a vertex type without morphing. Otherwise bones are treated like any
    // other uniform.
    const bool deferred = Gpu::kCpuSkinning && m == Matrix::Bone && g_Config.bSoftwareSkinning &&
                          (VertexType() & GeVtype::MorphCountMask) == 0;
    // Queued draws were issued under the old matrix, so they must go out before the word is
    // overwritten. Flushing after the store would draw them with the new value.
    if (!deferred && HasQueuedDraws(gpu))
        gpu.FlushDrawEngine();
    words[index] = value;
    // Deferred bones collect in a mask of their own and raise no uniform bit; storing word 12
    // marks the second bone.
    if (deferred)
        geDerived.deferredBoneDirty |= MatrixDirty(m, index);
    else
        gpu.DirtyUniforms(MatrixDirty(m, index));
}

// Handles a data word that reaches the dispatcher by itself, without having been taken by
// MatrixNumber's read-ahead.
template <class Gpu>
void MatrixData(Gpu &gpu, Matrix m, uint32_t op) {
    // Held by reference because the register supplies the current index and also receives the
    // advanced one.
    uint32_t &number = geRegisters.cmd[MatrixNumberCmd(m)];
    const uint32_t index = number & MatrixMask(m);
    // Words beyond the end are dropped but still move the index. After bone word 95 it becomes 96,
    // and the next 32 words are ignored until it wraps from 127 to 0.
    if (index < MatrixSize(m))
        StoreMatrixWord(gpu, m, index, op);
    // The command number goes back into the top byte so that the register keeps the form of a
    // command word. After projection word 15 it holds 0x3E000000.
    number = (uint32_t(MatrixNumberCmd(m)) << 24) | ((index + 1) & MatrixMask(m));
}

// Sets the write index, then takes the data words that directly follow in the list, which saves a
// dispatch for each. World index 0 followed by 12 data words stores them all, leaves 0x3A00000C in
// the register and moves pc by 48 bytes.
template <class Gpu>
void MatrixNumber(Gpu &gpu, Matrix m, uint32_t op) {
    const uint32_t mask = MatrixMask(m), size = MatrixSize(m);
    const uint32_t start = op & mask;
    const uint8_t dataCmd = uint8_t(MatrixNumberCmd(m) + 1);
    uint32_t taken = 0;
    GeDisplayList *list = gpu.currentList;
    if (list && start < size) {
        const uint32_t pc = list->pc;
        // Stops at the end of the matrix. Surplus data words stay in the list for MatrixData,
        // which drops them and keeps the index counting.
        while (taken < size - start) {
            const uint32_t address = pc + 4 + 4 * taken;
            // Checked word by word, because the list may run up to the edge of valid guest memory
            // before a different command appears.
            if (!IsValidGuestRange(address, 4))
                break;
            const uint32_t word = ReadGuestU32(address);
            // The first word with another command ends the run and is left for normal dispatch.
            if ((word >> 24) != dataCmd)
                break;
            StoreMatrixWord(gpu, m, start + taken, word);
            ++taken;
        }
    }
    // Leaves the index where the same words sent one by one through MatrixData would have left it.
    // With nothing taken, it is simply the index from op.
    geRegisters.cmd[MatrixNumberCmd(m)] = (uint32_t(MatrixNumberCmd(m)) << 24) | ((op + taken) & mask);
    if (list && taken > 0) {
        // Has to come before pc moves, since it is given both ends of the stretch. Afterwards pc
        // rests on the last word taken, just as it rested on the number command before, so the
        // usual step to the next word continues correctly.
        gpu.AccountListProgress(list->pc, list->pc + 4 * taken);
        list->pc += 4 * taken;
    }
}

// 0x48-0x4b.
inline void TexScaleOffset(float GeDerivedState::*member, uint32_t op) {
    // The member pointer lets one function serve both scales and both offsets. The caller marks
    // the uniforms.
    geDerived.*member = GeFloat24(op & 0xFFFFFF);
}

inline void TexSize0(uint32_t diff) {
    // An unchanged size is still worked out again while a texture change is pending; only when
    // neither holds is there nothing to do.
    if (diff == 0 && geDerived.textureChanged == 0)
        return;
    // Read from the register and not from the command, so the register must already hold the new
    // word. Sizes are stored as powers of two: 0x0809 gives a width of 1 << 9 = 512 and a height
    // of 1 << 8 = 256.
    const uint32_t reg = geRegisters.cmd[0xB8];
    geDerived.curTextureWidth = 1 << (reg & 0xF);
    geDerived.curTextureHeight = 1 << ((reg >> 8) & 0xF);
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
}

template <class Gpu>
void LoadClut(Gpu &gpu) {
    // Marked even without a texture cache, so the next texture use sees that the palette may
    // differ.
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    // The register counts blocks of 32 bytes: 16 blocks load 512 bytes, and the six-bit field
    // allows at most 63 * 32 = 2016.
    if (gpu.textureCache)
        gpu.textureCache->LoadPalette(geRegisters.ClutAddress(), (geRegisters.cmd[0xC4] & 0x3F) * 32);
}

}  // namespace ge_handlers

// The handler members every backend shares, for a class GPU_X.
#define GE_SHARED_HANDLER_BODIES(GPU_X)                                                                     \
    void GPU_X::CmdVertexAddress(uint32_t op, uint32_t) { ge_handlers::VertexAddress(op); }                 \
    void GPU_X::CmdIndexAddress(uint32_t op, uint32_t) { ge_handlers::IndexAddress(op); }                   \
    void GPU_X::CmdBezier(uint32_t op, uint32_t) { ge_handlers::Patch(*this, op, false); }                  \
    void GPU_X::CmdSpline(uint32_t op, uint32_t) { ge_handlers::Patch(*this, op, true); }                   \
    void GPU_X::CmdBoundingBox(uint32_t op, uint32_t) { ge_handlers::BoundingBox(*this, op); }              \
    void GPU_X::CmdVertexType(uint32_t, uint32_t diff) { ge_handlers::VertexTypeChanged(*this, diff); }     \
    void GPU_X::CmdFramebufferState(uint32_t op, uint32_t) {                                                \
        ge_handlers::FramebufferState();                                                                    \
        DirtyUniforms(EntryBits(op));                                                                       \
    }                                                                                                       \
    void GPU_X::CmdBoneMatrixNumber(uint32_t op, uint32_t) {                                                \
        ge_handlers::MatrixNumber(*this, ge_handlers::Matrix::Bone, op);                                    \
    }                                                                                                       \
    void GPU_X::CmdBoneMatrixData(uint32_t op, uint32_t) {                                                  \
        ge_handlers::MatrixData(*this, ge_handlers::Matrix::Bone, op);                                      \
    }                                                                                                       \
    void GPU_X::CmdWorldMatrixNumber(uint32_t op, uint32_t) {                                               \
        ge_handlers::MatrixNumber(*this, ge_handlers::Matrix::World, op);                                   \
    }                                                                                                       \
    void GPU_X::CmdWorldMatrixData(uint32_t op, uint32_t) {                                                 \
        ge_handlers::MatrixData(*this, ge_handlers::Matrix::World, op);                                     \
    }                                                                                                       \
    void GPU_X::CmdViewMatrixNumber(uint32_t op, uint32_t) {                                                \
        ge_handlers::MatrixNumber(*this, ge_handlers::Matrix::View, op);                                    \
    }                                                                                                       \
    void GPU_X::CmdViewMatrixData(uint32_t op, uint32_t) {                                                  \
        ge_handlers::MatrixData(*this, ge_handlers::Matrix::View, op);                                      \
    }                                                                                                       \
    void GPU_X::CmdProjMatrixNumber(uint32_t op, uint32_t) {                                                \
        ge_handlers::MatrixNumber(*this, ge_handlers::Matrix::Proj, op);                                    \
    }                                                                                                       \
    void GPU_X::CmdProjMatrixData(uint32_t op, uint32_t) {                                                  \
        ge_handlers::MatrixData(*this, ge_handlers::Matrix::Proj, op);                                      \
    }                                                                                                       \
    void GPU_X::CmdTexGenMatrixNumber(uint32_t op, uint32_t) {                                              \
        ge_handlers::MatrixNumber(*this, ge_handlers::Matrix::TexGen, op);                                  \
    }                                                                                                       \
    void GPU_X::CmdTexGenMatrixData(uint32_t op, uint32_t) {                                                \
        ge_handlers::MatrixData(*this, ge_handlers::Matrix::TexGen, op);                                    \
    }                                                                                                       \
    void GPU_X::CmdTexScaleU(uint32_t op, uint32_t) {                                                       \
        ge_handlers::TexScaleOffset(&GeDerivedState::uScale, op);                                           \
        DirtyUniforms(DirtyUvScaleOffset);                                                                  \
    }                                                                                                       \
    void GPU_X::CmdTexScaleV(uint32_t op, uint32_t) {                                                       \
        ge_handlers::TexScaleOffset(&GeDerivedState::vScale, op);                                           \
        DirtyUniforms(DirtyUvScaleOffset);                                                                  \
    }                                                                                                       \
    void GPU_X::CmdTexOffsetU(uint32_t op, uint32_t) {                                                      \
        ge_handlers::TexScaleOffset(&GeDerivedState::uOff, op);                                             \
        DirtyUniforms(DirtyUvScaleOffset);                                                                  \
    }                                                                                                       \
    void GPU_X::CmdTexOffsetV(uint32_t op, uint32_t) {                                                      \
        ge_handlers::TexScaleOffset(&GeDerivedState::vOff, op);                                             \
        DirtyUniforms(DirtyUvScaleOffset);                                                                  \
    }                                                                                                       \
    void GPU_X::CmdTexMapMode(uint32_t, uint32_t) { DirtyUniforms(DirtyUvScaleOffset); }                    \
    void GPU_X::CmdTexAddr0(uint32_t, uint32_t) {                                                           \
        geDerived.textureChanged = GeTextureChange::Updated;                                                \
        DirtyUniforms(DirtyUvScaleOffset);                                                                  \
    }                                                                                                       \
    void GPU_X::CmdTexSize0(uint32_t, uint32_t diff) {                                                      \
        if (diff != 0 || geDerived.textureChanged != 0)                                                     \
            DirtyUniforms(DirtyUvScaleOffset);                                                              \
        ge_handlers::TexSize0(diff);                                                                        \
    }                                                                                                       \
    void GPU_X::CmdTexFormatChanged(uint32_t, uint32_t) { geDerived.textureChanged = GeTextureChange::Updated; } \
    void GPU_X::CmdTexParamsChanged(uint32_t, uint32_t) { geDerived.textureChanged |= GeTextureChange::ParamsOnly; } \
    void GPU_X::CmdLoadClut(uint32_t, uint32_t) { ge_handlers::LoadClut(*this); }                          \
    void GPU_X::CmdTexEnvColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                     \
    void GPU_X::CmdColorRef(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                        \
    void GPU_X::CmdColorTestMask(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                   \
    void GPU_X::CmdAlphaTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                       \
    void GPU_X::CmdStencilTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                     \
    void GPU_X::CmdLight0(uint32_t, uint32_t) { DirtyUniforms(DirtyLight0); }                               \
    void GPU_X::CmdLight1(uint32_t, uint32_t) { DirtyUniforms(DirtyLight1); }                               \
    void GPU_X::CmdLight2(uint32_t, uint32_t) { DirtyUniforms(DirtyLight2); }                               \
    void GPU_X::CmdLight3(uint32_t, uint32_t) { DirtyUniforms(DirtyLight3); }

// The OpenGL and Vulkan members; the viewport's depth words mark the backend's depth bit.
#define GE_GL_VK_HANDLER_BODIES(GPU_X)                                                                      \
    void GPU_X::CmdPrim(uint32_t op, uint32_t) { ge_handlers::Prim(*this, op); }                            \
    int32_t GPU_X::EstimatePerVertexCost() { return ge_handlers::EstimatePerVertexCost(*this); }            \
    void GPU_X::CmdViewportZ(uint32_t, uint32_t) {                                                          \
        ge_handlers::FramebufferState();                                                                    \
        DirtyUniforms(kDepthRangeBit);                                                                      \
    }                                                                                                       \
    void GPU_X::CmdTransferStart(uint32_t, uint32_t) {                                                      \
        BlockTransfer(geDerived.skipDrawReason);                                                            \
        geDerived.textureChanged = GeTextureChange::Updated;                                                \
    }                                                                                                       \
    void GPU_X::CmdMaterialEmissive(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                \
    void GPU_X::CmdMaterialAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                 \
    void GPU_X::CmdMaterialDiffuse(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                 \
    void GPU_X::CmdMaterialSpecular(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                \
    void GPU_X::CmdAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                         \
    void GPU_X::CmdFogCoefficient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }                  \
    void GPU_X::CmdFogColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
