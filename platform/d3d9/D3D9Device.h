#pragma once

// A recording stand-in for the Direct3D 9 device: every call the backend makes is recorded with
// its arguments, results can be set per method, render, sampler and binding state is kept for
// read-back, and textures, surfaces and buffers have real lockable memory. Nothing is drawn,
// but Clear, StretchRect and GetRenderTargetData change surface memory as the device would.

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/d3d9/D3D9Types.h"

class IDirect3DDevice9;

// One recorded call: the method name and each argument as text. Integers are decimal, floats
// in their shortest exact form, device objects by name ("texture1"), rectangles and viewports
// in braces, other pointers "ptr" or "null". Methods of a texture, surface or buffer carry the
// object's name as their first argument.
struct D3DCall {
    std::string name;
    std::vector<std::string> args;

    std::string Text() const;  // SetRenderState(27, 1)
    bool operator==(const D3DCall &other) const = default;
};

// Test failures print the call as text.
inline void PrintTo(const D3DCall &call, std::ostream *out) {
    *out << call.Text();
}

// Reference-counted like the real objects; the last Release deletes the object and unbinds it
// from the device.
class D3DResource {
public:
    ULONG AddRef() { return ++refs_; }
    ULONG Release();
    const std::string &Name() const { return name_; }

protected:
    D3DResource(IDirect3DDevice9 *device, const char *kind);
    virtual ~D3DResource() = default;
    IDirect3DDevice9 *device_;

private:
    friend class IDirect3DTexture9;
    std::string name_;
    ULONG refs_ = 1;
    bool owned_ = false;  // a texture's level surface lives as long as the texture
};

// Memory that can be locked once at a time.
struct D3DLockableMemory {
    std::vector<uint8_t> bytes;
    bool locked = false;
};

class IDirect3DSurface9 : public D3DResource {
public:
    HRESULT LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
    HRESULT UnlockRect();
    HRESULT GetDesc(D3DSURFACE_DESC *desc);

    UINT width, height;
    D3DFORMAT format;
    DWORD usage;
    D3DPOOL pool;
    INT pitch;
    D3DLockableMemory *memory;  // the surface's own, or its texture level's

private:
    friend class IDirect3DDevice9;
    friend class IDirect3DTexture9;
    IDirect3DSurface9(IDirect3DDevice9 *device, UINT w, UINT h, D3DFORMAT f, DWORD u, D3DPOOL p,
                      D3DLockableMemory *levelMemory);
    D3DLockableMemory own_;
};

class IDirect3DTexture9 : public D3DResource {
public:
    HRESULT LockRect(UINT level, D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
    HRESULT UnlockRect(UINT level);
    HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9 **surface);
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC *desc);
    DWORD GetLevelCount() const { return DWORD(levels_.size()); }

    UINT width, height;
    D3DFORMAT format;
    DWORD usage;
    D3DPOOL pool;

    // The bytes of one level, for tests that check what was uploaded.
    const std::vector<uint8_t> &LevelBytes(UINT level) const { return levels_[level].bytes; }
    INT LevelPitch(UINT level) const;

private:
    friend class IDirect3DDevice9;
    IDirect3DTexture9(IDirect3DDevice9 *device, UINT w, UINT h, UINT levels, DWORD u, D3DFORMAT f,
                      D3DPOOL p);
    ~IDirect3DTexture9() override;
    std::vector<D3DLockableMemory> levels_;
    std::vector<IDirect3DSurface9 *> surfaces_;
};

// A vertex or index buffer.
class D3DBuffer : public D3DResource {
public:
    HRESULT Lock(UINT offset, UINT size, void **data, DWORD flags);
    HRESULT Unlock();
    const std::vector<uint8_t> &Bytes() const { return memory_.bytes; }

    DWORD usage;
    D3DPOOL pool;

protected:
    D3DBuffer(IDirect3DDevice9 *device, const char *kind, UINT length, DWORD u, D3DPOOL p);
    D3DLockableMemory memory_;
};

class IDirect3DVertexBuffer9 : public D3DBuffer {
public:
    DWORD fvf;

private:
    friend class IDirect3DDevice9;
    IDirect3DVertexBuffer9(IDirect3DDevice9 *device, UINT length, DWORD u, DWORD f, D3DPOOL p)
        : D3DBuffer(device, "vertexbuffer", length, u, p), fvf(f) {}
};

class IDirect3DIndexBuffer9 : public D3DBuffer {
public:
    D3DFORMAT format;

private:
    friend class IDirect3DDevice9;
    IDirect3DIndexBuffer9(IDirect3DDevice9 *device, UINT length, DWORD u, D3DFORMAT f, D3DPOOL p)
        : D3DBuffer(device, "indexbuffer", length, u, p), format(f) {}
};

// A shader keeps the bytes it was made from (the recording compiler's code is the source).
class IDirect3DVertexShader9 : public D3DResource {
public:
    std::vector<uint8_t> code;

private:
    friend class IDirect3DDevice9;
    IDirect3DVertexShader9(IDirect3DDevice9 *device) : D3DResource(device, "vertexshader") {}
};

class IDirect3DPixelShader9 : public D3DResource {
public:
    std::vector<uint8_t> code;

private:
    friend class IDirect3DDevice9;
    IDirect3DPixelShader9(IDirect3DDevice9 *device) : D3DResource(device, "pixelshader") {}
};

class IDirect3DVertexDeclaration9 : public D3DResource {
public:
    std::vector<D3DVERTEXELEMENT9> elements;  // without the end marker

private:
    friend class IDirect3DDevice9;
    IDirect3DVertexDeclaration9(IDirect3DDevice9 *device) : D3DResource(device, "declaration") {}
};

std::string FormatD3DArg(long long value);
std::string FormatD3DArg(unsigned long long value);
std::string FormatD3DArg(double value);
std::string FormatD3DArg(const D3DResource *resource);
std::string FormatD3DArg(const RECT *rect);
std::string FormatD3DArg(const D3DVIEWPORT9 *viewport);
std::string FormatD3DArg(const void *pointer);

template <typename T>
std::string FormatD3DArgOf(T value) {
    if constexpr (std::is_pointer_v<T> &&
                  std::is_base_of_v<D3DResource, std::remove_cv_t<std::remove_pointer_t<T>>>) {
        return FormatD3DArg(static_cast<const D3DResource *>(value));
    } else if constexpr (std::is_same_v<T, const RECT *> || std::is_same_v<T, RECT *>) {
        return FormatD3DArg(static_cast<const RECT *>(value));
    } else if constexpr (std::is_same_v<T, const D3DVIEWPORT9 *> ||
                         std::is_same_v<T, D3DVIEWPORT9 *>) {
        return FormatD3DArg(static_cast<const D3DVIEWPORT9 *>(value));
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return FormatD3DArg(static_cast<const void *>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return FormatD3DArg(static_cast<double>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return FormatD3DArg(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return FormatD3DArg(static_cast<long long>(value));
    } else {
        return FormatD3DArg(static_cast<unsigned long long>(value));
    }
}

// The call a test expects: MakeD3DCall("SetRenderState", D3DRS_STENCILREF, 7).
template <typename... A>
D3DCall MakeD3DCall(std::string name, A... args) {
    return D3DCall{std::move(name), {FormatD3DArgOf(args)...}};
}

class IDirect3DDevice9 {
public:
    IDirect3DDevice9();
    ~IDirect3DDevice9();
    IDirect3DDevice9(const IDirect3DDevice9 &) = delete;
    IDirect3DDevice9 &operator=(const IDirect3DDevice9 &) = delete;

    // --- The device methods the backend calls.
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value);
    HRESULT SetScissorRect(const RECT *rect);
    HRESULT SetViewport(const D3DVIEWPORT9 *viewport);
    HRESULT SetTexture(DWORD stage, IDirect3DTexture9 *texture);
    HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9 *surface);
    HRESULT SetDepthStencilSurface(IDirect3DSurface9 *surface);
    // Fills the bound target's colour (4-byte formats) and the bound depth-stencil surface
    // (depth << 8 | stencil) inside the viewport, the rects and, when enabled, the scissor.
    HRESULT Clear(DWORD count, const RECT *rects, DWORD flags, D3DCOLOR color, float z,
                  DWORD stencil);
    // Copies between surfaces of the same format, scaling by the nearest texel whatever the
    // filter; a rectangle outside its surface is refused.
    HRESULT StretchRect(IDirect3DSurface9 *source, const RECT *sourceRect,
                        IDirect3DSurface9 *dest, const RECT *destRect,
                        D3DTEXTUREFILTERTYPE filter);
    // Copies a render target into a system-memory surface of the same size and format.
    HRESULT GetRenderTargetData(IDirect3DSurface9 *renderTarget, IDirect3DSurface9 *dest);
    // The one back buffer (an X8R8G8B8 render target of SetBackBufferSize's size, 480 x 272
    // unless set), made on first use; the caller releases its reference.
    HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9 **surface);

    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                          D3DPOOL pool, IDirect3DTexture9 **texture, HANDLE *shared);
    HRESULT CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                      D3DMULTISAMPLE_TYPE multisample, DWORD quality,
                                      BOOL discard, IDirect3DSurface9 **surface, HANDLE *shared);
    HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9 **surface, HANDLE *shared);
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                               IDirect3DVertexBuffer9 **buffer, HANDLE *shared);
    HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DIndexBuffer9 **buffer, HANDLE *shared);
    HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                    IDirect3DVertexDeclaration9 **declaration);
    // The real interface finds the end of the code in its token stream; the recording
    // compiler's code is the NUL-terminated source text, so the shader keeps up to the NUL.
    HRESULT CreateVertexShader(const DWORD *code, IDirect3DVertexShader9 **shader);
    HRESULT CreatePixelShader(const DWORD *code, IDirect3DPixelShader9 **shader);

    HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration);
    HRESULT SetVertexShader(IDirect3DVertexShader9 *shader);
    HRESULT SetPixelShader(IDirect3DPixelShader9 *shader);
    HRESULT SetVertexShaderConstantF(UINT start, const float *data, UINT count);
    HRESULT SetPixelShaderConstantF(UINT start, const float *data, UINT count);
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9 *buffer, UINT offset,
                            UINT stride);
    HRESULT SetIndices(IDirect3DIndexBuffer9 *buffer);
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount);
    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT baseVertex, UINT minIndex,
                                 UINT vertexCount, UINT startIndex, UINT primitiveCount);
    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void *vertices,
                            UINT stride);
    HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT vertexCount,
                                   UINT primitiveCount, const void *indices,
                                   D3DFORMAT indexFormat, const void *vertices, UINT stride);

    // The capabilities of a common Direct3D 9 card unless SetCaps changed them (not recorded).
    HRESULT GetDeviceCaps(D3DCAPS9 *caps) const;

    // --- Read-back of the kept state (not recorded). A state never set reads 0.
    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD *value) const;
    HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD *value) const;
    HRESULT GetScissorRect(RECT *rect) const;
    HRESULT GetViewport(D3DVIEWPORT9 *viewport) const;
    IDirect3DTexture9 *BoundTexture(DWORD stage) const { return textures_.at(stage); }
    IDirect3DSurface9 *BoundRenderTarget() const { return renderTarget_; }
    IDirect3DSurface9 *BoundDepthStencil() const { return depthStencil_; }
    IDirect3DVertexDeclaration9 *BoundDeclaration() const { return declaration_; }
    IDirect3DVertexShader9 *BoundVertexShader() const { return vertexShader_; }
    IDirect3DPixelShader9 *BoundPixelShader() const { return pixelShader_; }
    IDirect3DVertexBuffer9 *BoundStream() const { return stream_; }
    UINT StreamStride() const { return streamStride_; }
    IDirect3DIndexBuffer9 *BoundIndices() const { return indices_; }
    // Four floats per register.
    const std::vector<float> &VertexConstants() const { return vertexConstants_; }
    const std::vector<float> &PixelConstants() const { return pixelConstants_; }

    // --- Control for tests.
    // Every later call of the method (named as recorded: "LockRect" for textures,
    // "Surface::LockRect" for surfaces) returns `result`; a failed Create* makes nothing and
    // a failed Lock locks nothing. D3D_OK puts the method back to normal.
    void SetResult(std::string_view method, HRESULT result);
    const std::vector<D3DCall> &Calls() const { return calls_; }
    std::vector<D3DCall> CallsNamed(std::string_view name) const;
    size_t Count(std::string_view name) const;
    void ClearCalls() { calls_.clear(); }
    int LiveObjects() const { return liveObjects_; }
    void SetCaps(const D3DCAPS9 &caps) { caps_ = caps; }
    // Before the first GetBackBuffer.
    void SetBackBufferSize(UINT width, UINT height) {
        backBufferWidth_ = width;
        backBufferHeight_ = height;
    }

    // Used by the objects.
    template <typename... A>
    HRESULT Record(const char *name, A... args) {
        calls_.push_back(MakeD3DCall(name, args...));
        return ResultOf(name);
    }
    std::string NextName(const char *kind);
    void ObjectCreated() { ++liveObjects_; }
    void ObjectDestroyed(D3DResource *object);

    static constexpr int kSamplers = 16;
    static constexpr int kVertexConstantRegisters = 256;
    static constexpr int kPixelConstantRegisters = 224;

private:
    HRESULT ResultOf(std::string_view method) const;

    std::vector<D3DCall> calls_;
    std::map<std::string, HRESULT, std::less<>> results_;
    std::map<DWORD, DWORD> renderStates_;
    std::array<std::map<DWORD, DWORD>, kSamplers> samplerStates_;
    RECT scissor_ = {};
    D3DVIEWPORT9 viewport_ = {};
    std::array<IDirect3DTexture9 *, kSamplers> textures_ = {};
    IDirect3DSurface9 *renderTarget_ = nullptr;
    IDirect3DSurface9 *depthStencil_ = nullptr;
    IDirect3DVertexDeclaration9 *declaration_ = nullptr;
    IDirect3DVertexShader9 *vertexShader_ = nullptr;
    IDirect3DPixelShader9 *pixelShader_ = nullptr;
    IDirect3DVertexBuffer9 *stream_ = nullptr;
    UINT streamOffset_ = 0;
    UINT streamStride_ = 0;
    IDirect3DIndexBuffer9 *indices_ = nullptr;
    std::vector<float> vertexConstants_;
    std::vector<float> pixelConstants_;
    std::map<std::string, int, std::less<>> nameCounters_;
    int liveObjects_ = 0;
    IDirect3DSurface9 *backBuffer_ = nullptr;
    UINT backBufferWidth_ = 480, backBufferHeight_ = 272;
    D3DCAPS9 caps_ = {D3DPMISCCAPS_BLENDOP | D3DPMISCCAPS_SEPARATEALPHABLEND,
                      D3DPRASTERCAPS_MIPMAPLODBIAS | D3DPRASTERCAPS_ANISOTROPY, D3DPTFILTERCAPS_MINFANISOTROPIC, 16};
};

// What the platform layer provides the backend: the device (null when there is none), whether
// it is an extended (9Ex) device, and whether depth textures of the "INTZ" format can be made.
extern IDirect3DDevice9 *d3dDevice;
extern bool d3dDeviceIsEx;
extern bool supportsIntz;
