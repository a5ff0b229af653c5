#pragma once

// The Direct3D 9 backend's caches of compiled HLSL vertex and pixel shaders (by shader key), and
// the upload of the shader constants that changed. Direct3D 9 keeps constants in device
// registers that every shader shares, so one dirty set serves the whole device. Used only on
// the thread that owns the device.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GPU/Common/ShaderId.h"
#include "platform/d3d9/D3D9Device.h"

// Compile through d3dCompileFunction and create the shader on d3dDevice. False, with no shader,
// when the compiler fails or gives no code, or when the device does not create the shader.
// *errorMessage receives the compiler's messages (also on success), else a description of
// the failure, else nothing.
bool CompileVertexShaderDX9(const char *code, IDirect3DVertexShader9 **shader,
                            std::string *errorMessage);
bool CompilePixelShaderDX9(const char *code, IDirect3DPixelShader9 **shader,
                           std::string *errorMessage);

// The position values are truncated to whole pixels.
void SetViewportDX9(float x, float y, float width, float height, float minZ, float maxZ);

// One compiled vertex shader. A failed one keeps its text and has no shader.
class VertexShaderDX9 {
public:
    // A null code makes a failed shader without compiling (a text the writer refused).
    VertexShaderDX9(const VertexShaderKey &key, const char *code, bool useHardwareTransform);
    ~VertexShaderDX9();
    VertexShaderDX9(const VertexShaderDX9 &) = delete;
    VertexShaderDX9 &operator=(const VertexShaderDX9 &) = delete;

    IDirect3DVertexShader9 *shader = nullptr;
    std::string source;
    bool failed = false;
    bool useHardwareTransform;
    VertexShaderKey key;
};

class PixelShaderDX9 {
public:
    PixelShaderDX9(const FragmentShaderKey &key, const char *code);
    ~PixelShaderDX9();
    PixelShaderDX9(const PixelShaderDX9 &) = delete;
    PixelShaderDX9 &operator=(const PixelShaderDX9 &) = delete;

    IDirect3DPixelShader9 *shader = nullptr;
    std::string source;
    bool failed = false;
    FragmentShaderKey key;
};

class ShaderManagerDX9 {
public:
    ShaderManagerDX9();
    ~ShaderManagerDX9();
    ShaderManagerDX9(const ShaderManagerDX9 &) = delete;
    ShaderManagerDX9 &operator=(const ShaderManagerDX9 &) = delete;

    // Binds the vertex and pixel shader for the GE state, primitive and vertex type and writes
    // the dirty constants. The returned shader's useHardwareTransform tells how to transform.
    // Null when either shader failed: nothing is bound and the draw must be skipped.
    VertexShaderDX9 *SelectShaders(int prim, uint32_t vertexType);
    // Before someone else binds shaders of their own, so that the next draw binds again.
    void ForgetLastShaders();

    // The command handlers mark stale constant groups here.
    void DirtyUniform(uint32_t bits) { pendingDirty |= bits; }

    // Releases every shader (the owner's choice of when).
    void ClearCaches();

    size_t NumVertexShaders() const { return vertexCache.size(); }
    size_t NumPixelShaders() const { return fragmentCache.size(); }

    FragmentShaderKey lastFragmentKey{};
    VertexShaderKey lastVertexKey{};
    uint32_t pendingDirty = 0;
    VertexShaderDX9 *lastVertexShader = nullptr;
    PixelShaderDX9 *lastPixelShader = nullptr;
    std::map<FragmentShaderKey, std::unique_ptr<PixelShaderDX9>, ShaderKeyLess> fragmentCache;
    // After a fallback the software-transform shader is held under both keys.
    std::map<VertexShaderKey, std::shared_ptr<VertexShaderDX9>, ShaderKeyLess> vertexCache;

private:
    VertexShaderDX9 *VertexShaderFor(const VertexShaderKey &key, bool useHardwareTransform,
                                     uint32_t vertexType);
    std::shared_ptr<VertexShaderDX9> CreateVertexShader(const VertexShaderKey &key,
                                                        bool useHardwareTransform);
    PixelShaderDX9 *PixelShaderFor(const FragmentShaderKey &key);
    void FlushPendingConstants();
    void WritePixelConstants(uint32_t bits);
    void WriteVertexConstants(uint32_t bits);

    std::vector<char> codeBuffer;
};
