/*
 * Exercises a Direct3D 9 device that keeps its textures, surfaces and buffers in plain memory,
 * together with a shader compiler that records what it is asked to compile. Each test builds its
 * own device, drives it through the usual interface calls, and then checks return codes, the
 * stored bytes and the device's log of calls, which can be read back as text. The device is local
 * to a test, while the compile recorder and the compile function pointer are globals that have to
 * be reset by hand. Objects are released before LiveObjects is compared with zero, so a forgotten
 * Release shows up as a leak.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"

TEST(D3D9DeviceTest, TextureLevelsAreLockableMemory) {
    IDirect3DDevice9 device;
    IDirect3DTexture9 *texture = nullptr;
    // A level count of 0 asks for the whole chain, whose length follows the longer side: 8, 4, 2,
    // 1.
    ASSERT_EQ(device.CreateTexture(8, 2, 0, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                   &texture, nullptr),
              D3D_OK);
    // A full chain: 8x2, 4x1, 2x1, 1x1.
    ASSERT_EQ(texture->GetLevelCount(), 4u);
    // Level 2 is 8 >> 2 = 2 wide; the height, 2 >> 2, would be 0 and is held at 1.
    D3DSURFACE_DESC desc = {};
    texture->GetLevelDesc(2, &desc);
    EXPECT_EQ(desc.Width, 2u);
    EXPECT_EQ(desc.Height, 1u);

    D3DLOCKED_RECT locked = {};
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
    // The pitch is in bytes: 8 texels of 4 bytes. Adding it once therefore reaches row 1.
    EXPECT_EQ(locked.Pitch, 32);
    std::memset(static_cast<uint8_t *>(locked.pBits) + 32, 0xab, 32);  // row 1
    // A level that is already locked refuses a second lock. The struct starts zeroed, so a null
    // pBits shows that the refusal handed out no pointer.
    D3DLOCKED_RECT again = {};
    EXPECT_EQ(texture->LockRect(0, &again, nullptr, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(again.pBits, nullptr);
    EXPECT_EQ(texture->UnlockRect(0), D3D_OK);
    // Locks must pair up: the first unlock ended the lock, so there is nothing left for this one
    // to end.
    EXPECT_EQ(texture->UnlockRect(0), D3DERR_INVALIDCALL);
    // Bytes 31 and 32 are the last of row 0 and the first of row 1, which pins the fill to the row
    // boundary.
    EXPECT_EQ(texture->LevelBytes(0)[31], 0);
    EXPECT_EQ(texture->LevelBytes(0)[32], 0xab);

    // A sub-rectangle starts at its own first texel; the surface of a level is that memory.
    const RECT rect = {1, 1, 2, 2};
    ASSERT_EQ(texture->LockRect(0, &locked, &rect, 0), D3D_OK);
    // RECT is left, top, right, bottom, so the first texel is x 1, y 1: 1 * 32 + 1 * 4 = 36.
    EXPECT_EQ(static_cast<uint8_t *>(locked.pBits) - texture->LevelBytes(0).data(), 36);
    texture->UnlockRect(0);
    IDirect3DSurface9 *surface = nullptr;
    ASSERT_EQ(texture->GetSurfaceLevel(0, &surface), D3D_OK);
    ASSERT_EQ(surface->LockRect(&locked, nullptr, 0), D3D_OK);
    // Byte 40 is texel 2 of row 1, inside the row filled through the texture, so both interfaces
    // reach the same bytes.
    EXPECT_EQ(static_cast<uint8_t *>(locked.pBits)[40], 0xab);
    surface->UnlockRect();
    // The levels are 0 to 3, so 4 is the first index past the chain.
    EXPECT_EQ(texture->LockRect(4, &locked, nullptr, 0), D3DERR_INVALIDCALL);

    EXPECT_EQ(device.CallsNamed("LockRect").front(),
              MakeD3DCall("LockRect", texture, 0u, static_cast<const RECT *>(nullptr), 0u));
    // Refused calls are logged too: index 0 is the first lock, 1 the refused one and 2 the
    // sub-rectangle. The text names the texture by kind and number and writes the rectangle out.
    EXPECT_EQ(device.CallsNamed("LockRect")[2].Text(), "LockRect(texture1, 0, {1, 1, 2, 2}, 0)");
    surface->Release();
    texture->Release();
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST(D3D9DeviceTest, ReleaseDeletesAndUnbinds) {
    IDirect3DDevice9 device;
    IDirect3DTexture9 *texture = nullptr;
    device.CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                         &texture, nullptr);
    IDirect3DSurface9 *color = nullptr;
    texture->GetSurfaceLevel(0, &color);
    IDirect3DSurface9 *depth = nullptr;
    ASSERT_EQ(device.CreateDepthStencilSurface(4, 4, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                               &depth, nullptr),
              D3D_OK);
    device.SetTexture(0, texture);
    device.SetRenderTarget(0, color);
    device.SetDepthStencilSurface(depth);
    EXPECT_EQ(device.BoundTexture(0), texture);
    EXPECT_EQ(device.BoundRenderTarget(), color);
    // The level surface counts as an object of its own: texture, colour surface and depth surface
    // make three.
    EXPECT_EQ(device.LiveObjects(), 3);

    texture->AddRef();
    // One reference is left although the texture is bound and its level surface is still held, so
    // neither of those shows in the count.
    EXPECT_EQ(texture->Release(), 1u);
    EXPECT_EQ(device.BoundTexture(0), texture);
    color->Release();
    // The last reference goes while the texture is still bound; the device must drop the binding,
    // or it would keep a pointer to a deleted object.
    EXPECT_EQ(texture->Release(), 0u);
    EXPECT_EQ(device.BoundTexture(0), nullptr);
    EXPECT_EQ(device.BoundRenderTarget(), nullptr);
    depth->Release();
    EXPECT_EQ(device.BoundDepthStencil(), nullptr);
    EXPECT_EQ(device.LiveObjects(), 0);
    // Two releases of the texture, one of the colour surface and one of the depth surface. The
    // depth surface is the second surface made and the last released, hence surface2 at index 3,
    // and its record must stay readable after the object is gone.
    EXPECT_EQ(device.Count("Release"), 4u);
    EXPECT_EQ(device.CallsNamed("Release")[3].Text(), "Release(surface2)");
}

TEST(D3D9DeviceTest, ConfiguredFailuresCreateAndLockNothing) {
    IDirect3DDevice9 device;
    // SetResult fixes what the named method returns until it is set again; D3D_OK brings the
    // normal behaviour back further down.
    device.SetResult("CreateTexture", D3DERR_OUTOFVIDEOMEMORY);
    device.SetResult("Lock", D3DERR_INVALIDCALL);
    // A non-null start value, never dereferenced, so that the null check proves the failed create
    // wrote to the pointer.
    IDirect3DTexture9 *texture = reinterpret_cast<IDirect3DTexture9 *>(1);
    EXPECT_EQ(device.CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
              D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(texture, nullptr);
    EXPECT_EQ(device.LiveObjects(), 0);

    IDirect3DVertexBuffer9 *buffer = nullptr;
    ASSERT_EQ(device.CreateVertexBuffer(64, D3DUSAGE_WRITEONLY, 0, D3DPOOL_DEFAULT, &buffer, nullptr),
              D3D_OK);
    // Again a non-null start value, so a null afterwards must come from the refused lock.
    void *data = &device;
    EXPECT_EQ(buffer->Lock(0, 0, &data, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(data, nullptr);
    device.SetResult("Lock", D3D_OK);
    ASSERT_EQ(buffer->Lock(0, 0, &data, 0), D3D_OK);  // 0, 0 is the whole buffer
    std::memset(data, 0x5a, 64);
    EXPECT_EQ(buffer->Unlock(), D3D_OK);
    EXPECT_EQ(buffer->Bytes()[63], 0x5a);
    // 60 + 8 = 68 exceeds the 64 bytes. The buffer was unlocked just before, so only the range can
    // be the reason.
    EXPECT_EQ(buffer->Lock(60, 8, &data, 0), D3DERR_INVALIDCALL);  // past the end
    device.SetResult("CreateTexture", D3D_OK);
    EXPECT_EQ(device.CreateTexture(4, 4, 1, 0, D3DFMT_R5G6B5, D3DPOOL_MANAGED, &texture, nullptr),
              D3D_OK);
    // R5G6B5 takes 2 bytes a texel, so 4 texels make a pitch of 8.
    EXPECT_EQ(texture->LevelPitch(0), 8);
    texture->Release();
    buffer->Release();
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST(D3D9DeviceTest, DrawStateIsKept) {
    IDirect3DDevice9 device;
    // The colour starts at byte 12, behind three 4-byte floats. D3DDECL_END only ends the list and
    // is not stored, which leaves two elements.
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END,
    };
    IDirect3DVertexDeclaration9 *declaration = nullptr;
    ASSERT_EQ(device.CreateVertexDeclaration(elements, &declaration), D3D_OK);
    ASSERT_EQ(declaration->elements.size(), 2u);
    EXPECT_EQ(declaration->elements[1].Offset, 12);
    device.SetVertexDeclaration(declaration);
    EXPECT_EQ(device.BoundDeclaration(), declaration);

    const float constants[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A register holds four floats, so register 10 starts at float 40 and two registers fill 40 to
    // 47.
    EXPECT_EQ(device.SetVertexShaderConstantF(10, constants, 2), D3D_OK);
    EXPECT_EQ(device.VertexConstants()[40], 1.0f);
    EXPECT_EQ(device.VertexConstants()[47], 8.0f);
    // Starting at the last register, a count of 2 runs one register past the end and is refused.
    EXPECT_EQ(device.SetPixelShaderConstantF(IDirect3DDevice9::kPixelConstantRegisters - 1,
                                             constants, 2),
              D3DERR_INVALIDCALL);

    IDirect3DIndexBuffer9 *indices = nullptr;
    device.CreateIndexBuffer(12, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &indices,
                             nullptr);
    device.SetIndices(indices);
    // Two triangles need six 16-bit indices, exactly the 12 bytes of the buffer. The leading 4 in
    // the logged text is the value of D3DPT_TRIANGLELIST.
    device.DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2);
    EXPECT_EQ(device.BoundIndices(), indices);
    EXPECT_EQ(device.Calls().back().Text(), "DrawIndexedPrimitive(4, 0, 0, 4, 0, 2)");
    indices->Release();
    declaration->Release();
    EXPECT_EQ(device.BoundIndices(), nullptr);
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST(D3D9DeviceTest, RecordingCompilerKeepsTheSourceForTheShader) {
    // The recorder is global, so compiles and results left by an earlier test must be cleared
    // first.
    recordingCompiler.Reset();
    IDirect3DDevice9 device;
    const std::string source = "float4 main() : COLOR { return 1; }  trailing";
    D3DBlob *code = nullptr;
    D3DBlob *errors = nullptr;
    // The length cuts the text: only what was handed over counts.
    EXPECT_EQ(RecordingD3DCompile(source.c_str(), 36, nullptr, nullptr, "main", "ps_2_0", 0, &code,
                                  &errors, nullptr),
              0);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(errors, nullptr);
    IDirect3DPixelShader9 *shader = nullptr;
    // CreatePixelShader is given no length, yet the shader must end up with exactly the 36
    // characters that were compiled.
    ASSERT_EQ(device.CreatePixelShader(static_cast<const DWORD *>(code->GetBufferPointer()), &shader),
              D3D_OK);
    EXPECT_EQ(std::string(shader->code.begin(), shader->code.end()), source.substr(0, 36));
    code->Release();
    shader->Release();
    ASSERT_EQ(recordingCompiler.compiles.size(), 1u);
    EXPECT_EQ(recordingCompiler.compiles[0].profile, "ps_2_0");
    EXPECT_EQ(recordingCompiler.compiles[0].entryPoint, "main");
    EXPECT_FALSE(recordingCompiler.compiles[0].wantedConstants);

    recordingCompiler.result = E_FAIL;
    recordingCompiler.errors = "error X3000: syntax error";
    // Here code still holds the address of the blob released above, so the null check shows that a
    // failed compile overwrites it.
    EXPECT_EQ(RecordingD3DCompile("x", 1, nullptr, nullptr, "main", "vs_2_0", 0, &code, &errors,
                                  nullptr),
              E_FAIL);
    EXPECT_EQ(code, nullptr);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(static_cast<const char *>(errors->GetBufferPointer()), "error X3000: syntax error");
    errors->Release();
    EXPECT_EQ(recordingCompiler.liveBlobs, 0);

    // Installed as the compile seam, the recorder answers through it.
    d3dCompileFunction = RecordingD3DCompile;
    // Reset must also undo the E_FAIL set above, since the next compile is expected to succeed and
    // to be the only one recorded.
    recordingCompiler.Reset();
    EXPECT_EQ(CallD3DCompile("y", 1, nullptr, nullptr, "main", "vs_2_0", 0, &code, nullptr, nullptr),
              0);
    ASSERT_NE(code, nullptr);
    code->Release();
    // The pointer is global and would otherwise keep sending later compiles to the recorder.
    d3dCompileFunction = nullptr;
    EXPECT_EQ(recordingCompiler.compiles.size(), 1u);
}

namespace {

// Reads one texel as a 32-bit word straight from the surface's memory, without a lock and so
// without a log entry. It fits only formats of 4 bytes a texel, and x and y must lie inside the
// surface, as nothing here checks them. The pitch is in bytes; memcpy avoids any alignment demand
// on the address.
uint32_t Word(IDirect3DSurface9 *surface, int x, int y) {
    uint32_t v = 0;
    std::memcpy(&v, surface->memory->bytes.data() + size_t(y) * surface->pitch + size_t(x) * 4, 4);
    return v;
}

}  // namespace

TEST(D3D9DeviceTest, ClearFillsTheViewportScissorAndRectsOfTheBoundSurfaces) {
    IDirect3DDevice9 device;
    IDirect3DSurface9 *color = nullptr, *depth = nullptr;
    ASSERT_EQ(device.CreateOffscreenPlainSurface(8, 8, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &color, nullptr), D3D_OK);
    ASSERT_EQ(device.CreateDepthStencilSurface(8, 8, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE, &depth, nullptr),
              D3D_OK);
    device.SetRenderTarget(0, color);
    device.SetDepthStencilSurface(depth);
    // X 2, Y 1, width 4, height 3: columns 2 to 5 and rows 1 to 3. The checks below take the two
    // opposite corners and the texels just beyond them.
    const D3DVIEWPORT9 viewport = {2, 1, 4, 3, 0.0f, 1.0f};
    device.SetViewport(&viewport);

    device.Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0x11223344, 1.0f, 0x5A);
    EXPECT_EQ(Word(color, 2, 1), 0x11223344u);
    EXPECT_EQ(Word(color, 5, 3), 0x11223344u);
    EXPECT_EQ(Word(color, 6, 3), 0u);  // right of the viewport
    EXPECT_EQ(Word(color, 2, 4), 0u);  // below it
    // D24S8 keeps depth in the upper 24 bits and stencil in the low 8: depth 1.0 gives FFFFFF,
    // followed by 5A.
    EXPECT_EQ(Word(depth, 3, 2), 0xFFFFFF5Au);

    // Depth alone keeps the stencil; the scissor, when on, and the rects clip further.
    const RECT scissor = {0, 0, 4, 8};
    device.SetScissorRect(&scissor);
    device.SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
    // Cut by the viewport and the scissor, which leave columns 2 and 3, the first rectangle clears
    // only (3, 1) and the second (2, 3) and (3, 3).
    const RECT rects[] = {{3, 1, 8, 2}, {0, 3, 8, 4}};
    device.Clear(2, rects, D3DCLEAR_ZBUFFER, 0, 0.5f, 0);
    // Half of 0xFFFFFF is 8388607.5, which is rounded up to 0x800000; the stencil byte 5A stays
    // although the call passes stencil 0.
    EXPECT_EQ(Word(depth, 3, 1), 0x8000005Au);
    EXPECT_EQ(Word(depth, 2, 3), 0x8000005Au);
    EXPECT_EQ(Word(depth, 4, 1), 0xFFFFFF5Au);  // outside the scissor
    EXPECT_EQ(Word(depth, 2, 1), 0xFFFFFF5Au);  // outside the rects
    EXPECT_EQ(Word(color, 3, 1), 0x11223344u);  // colour not asked for
    color->Release();
    depth->Release();
}

TEST(D3D9DeviceTest, StretchRectScalesByTheNearestTexelAndRefusesWhatTheDeviceWould) {
    IDirect3DDevice9 device;
    IDirect3DSurface9 *small = nullptr, *big = nullptr, *other = nullptr;
    ASSERT_EQ(device.CreateOffscreenPlainSurface(2, 2, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &small, nullptr), D3D_OK);
    ASSERT_EQ(device.CreateOffscreenPlainSurface(8, 8, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &big, nullptr), D3D_OK);
    ASSERT_EQ(device.CreateOffscreenPlainSurface(8, 8, D3DFMT_R5G6B5, D3DPOOL_DEFAULT, &other, nullptr), D3D_OK);
    const uint32_t texels[4] = {1, 2, 3, 4};
    // One copy fills both rows because the pitch is expected to be 2 * 4 = 8 bytes, without
    // padding.
    std::memcpy(small->memory->bytes.data(), texels, 16);

    // The target is 4 x 4, so each source texel covers a 2 x 2 block: columns 4 and 5 take source
    // column 0, columns 6 and 7 take column 1. The values must arrive unblended even though the
    // linear filter is requested.
    const RECT to = {4, 0, 8, 4};
    ASSERT_EQ(device.StretchRect(small, nullptr, big, &to, D3DTEXF_LINEAR), D3D_OK);
    EXPECT_EQ(Word(big, 4, 0), 1u);
    EXPECT_EQ(Word(big, 5, 1), 1u);
    EXPECT_EQ(Word(big, 6, 1), 2u);
    EXPECT_EQ(Word(big, 7, 3), 4u);
    EXPECT_EQ(Word(big, 3, 0), 0u);
    EXPECT_EQ(Word(big, 4, 4), 0u);
    // And back down: the centre of each 2 x 2 block.
    std::memset(small->memory->bytes.data(), 0, 16);
    ASSERT_EQ(device.StretchRect(big, &to, small, nullptr, D3DTEXF_POINT), D3D_OK);
    EXPECT_EQ(std::memcmp(small->memory->bytes.data(), texels, 16), 0);

    // The right edge 9 lies past the width of 8; the rectangle is refused, not clipped.
    const RECT outside = {6, 0, 9, 2};
    EXPECT_EQ(device.StretchRect(small, nullptr, big, &outside, D3DTEXF_POINT), D3DERR_INVALIDCALL);
    // Differing formats are refused here, while A8R8G8B8 to X8R8G8B8 was accepted above.
    EXPECT_EQ(device.StretchRect(small, nullptr, other, nullptr, D3DTEXF_POINT), D3DERR_INVALIDCALL);
    // The same pair of surfaces worked before, so the lock on the destination is what makes this
    // copy fail.
    D3DLOCKED_RECT locked = {};
    ASSERT_EQ(big->LockRect(&locked, nullptr, 0), D3D_OK);
    EXPECT_EQ(device.StretchRect(small, nullptr, big, nullptr, D3DTEXF_POINT), D3DERR_INVALIDCALL);
    big->UnlockRect();
    small->Release();
    big->Release();
    other->Release();
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST(D3D9DeviceTest, RenderTargetDataGoesToASystemMemorySurfaceOfItsSize) {
    IDirect3DDevice9 device;
    IDirect3DTexture9 *target = nullptr;
    ASSERT_EQ(device.CreateTexture(4, 2, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &target,
                                   nullptr),
              D3D_OK);
    IDirect3DSurface9 *level = nullptr, *copy = nullptr, *wrongPool = nullptr, *wrongSize = nullptr;
    target->GetSurfaceLevel(0, &level);
    std::memset(level->memory->bytes.data(), 0x7E, level->memory->bytes.size());
    // Each of these two differs from a valid destination in one respect, the pool or the height,
    // so each refusal has one cause.
    ASSERT_EQ(device.CreateOffscreenPlainSurface(4, 2, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &wrongPool, nullptr),
              D3D_OK);
    ASSERT_EQ(device.CreateOffscreenPlainSurface(4, 4, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &wrongSize, nullptr),
              D3D_OK);
    EXPECT_EQ(device.CreateOffscreenPlainSurface(4, 4, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &copy, nullptr),
              D3DERR_INVALIDCALL);

    ASSERT_EQ(device.CreateOffscreenPlainSurface(4, 2, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr), D3D_OK);
    EXPECT_EQ(device.GetRenderTargetData(level, copy), D3D_OK);
    // The last texel of the 4 x 2 surface, which shows that the copy reached the end.
    EXPECT_EQ(Word(copy, 3, 1), 0x7E7E7E7Eu);
    EXPECT_EQ(device.GetRenderTargetData(level, wrongPool), D3DERR_INVALIDCALL);
    EXPECT_EQ(device.GetRenderTargetData(level, wrongSize), D3DERR_INVALIDCALL);
    EXPECT_EQ(device.GetRenderTargetData(copy, wrongSize), D3DERR_INVALIDCALL);  // not a render target
    // The casts give the texture and the surfaces one common type, which the braced list needs.
    for (D3DResource *object : {static_cast<D3DResource *>(copy), static_cast<D3DResource *>(wrongPool),
                                static_cast<D3DResource *>(wrongSize), static_cast<D3DResource *>(level),
                                static_cast<D3DResource *>(target)})
        object->Release();
    EXPECT_EQ(device.LiveObjects(), 0);

    // The back buffer is made once and kept by the device.
    IDirect3DSurface9 *back = nullptr, *again = nullptr;
    // The size is set before the first GetBackBuffer, since that call makes the surface and later
    // ones return the same one.
    device.SetBackBufferSize(64, 32);
    ASSERT_EQ(device.GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
    ASSERT_EQ(device.GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &again), D3D_OK);
    EXPECT_EQ(back, again);
    EXPECT_EQ(back->width, 64u);
    EXPECT_EQ(back->usage, D3DUSAGE_RENDERTARGET);
    // Both references handed out are given back; the device's own keeps the surface alive, so
    // reading its height afterwards is valid.
    back->Release();
    again->Release();
    EXPECT_EQ(back->height, 32u);  // still alive
}
