/*
 * Finds or compiles the vertex and pixel shader for the current GE state, binds them, and uploads
 * the constants that have changed since the last flush. SelectShaders drives it: it computes two
 * keys, takes a shortcut when both match the last bound pair, and otherwise goes through the
 * caches, which compile on a miss. Changed state arrives as bits in pendingDirty, and one flush
 * writes those groups for both stages before clearing the set. Compile failures are cached like
 * successes, so a bad key is reported once and later yields no draw. The last-used pointers refer
 * to cache entries and must be dropped before the caches are emptied.
 */
#include "GPU/Directx9/ShaderManagerDX9.h"

#include <cmath>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/NoticeQueue.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderUniforms.h"
#include "GPU/Directx9/PixelShaderGeneratorDX9.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "common/SystemText.h"
#include "framework/gfx/D3DCompiler.h"
#include "framework/math/MatrixMath.h"
#include "framework/util/i18n.h"
#include "platform/d3d9/D3DCompileRecorder.h"  // the compiler's buffers

using namespace shader_uniforms;

namespace {

// Calls the compiler for one stage; on success creates the shader with create(code, &shader).
template <typename Shader, typename Create>
bool CompileShader(const char *code, const char *profile, Shader **shader,
                   std::string *errorMessage, Create create) {
    *shader = nullptr;
    errorMessage->clear();
    D3DBlob *codeBlob = nullptr;
    D3DBlob *errorBlob = nullptr;
    const HRESULT hr = CallD3DCompile(code, strlen(code), nullptr, nullptr, "main", profile, 0,
                                      &codeBlob, &errorBlob, nullptr);
    // Messages are read before the result is checked, because a successful compile can still
    // return warnings. The system's error text is used only when the compiler left none of its
    // own.
    if (errorBlob) {
        const char *text = static_cast<const char *>(errorBlob->GetBufferPointer());
        // The length is bounded by the blob's size, so the read stays inside the buffer even
        // without a terminating NUL.
        errorMessage->assign(text, strnlen(text, errorBlob->GetBufferSize()));
        errorBlob->Release();
    } else if (FAILED(hr)) {
        errorMessage->assign(FormatSystemError(uint32_t(hr)));
    }
    if (FAILED(hr)) {
        if (codeBlob)
            codeBlob->Release();
        return false;
    }
    if (!codeBlob)
        return false;
    const HRESULT created =
        create(static_cast<const DWORD *>(codeBlob->GetBufferPointer()), shader);
    // The bytecode is needed only during creation, so the blob is released here whether or not the
    // device accepted it.
    codeBlob->Release();
    if (FAILED(created) || !*shader) {
        // A shader the device refused is a failure like any other: the caller must not draw.
        *shader = nullptr;
        char line[96];
        // The newline separates this line from any compiler warnings already in the message.
        snprintf(line, sizeof(line), "%sThe device did not create the shader: 0x%08x",
                 errorMessage->empty() ? "" : "\n", uint32_t(created));
        errorMessage->append(line);
        return false;
    }
    return true;
}

// Logs and reports what the compiler said; true when the shader exists.
template <typename Shader>
bool ReportCompile(bool ok, const std::string &messages, const std::string &source,
                   Shader *&shader, bool &failed) {
    // Messages are logged for both outcomes; ok decides only whether they are called warnings or
    // errors.
    if (!messages.empty()) {
        ERROR_LOG(G3D, ok ? "Warnings in shader compilation!" : "Error in shader compilation!");
        ERROR_LOG(G3D, "Messages: %s", messages.c_str());
        ERROR_LOG(G3D, "Shader source:\n%s", source.c_str());
        WriteDebuggerLine("Messages:\n");
        WriteDebuggerLine(messages.c_str());
        CompatReport::SendMessage("D3D error in shader compilation: info: %s / code: %s",
                                  messages.c_str(), source.c_str());
    }
    if (ok) {
        DEBUG_LOG(G3D, "Compiled shader:\n%s\n", source.c_str());
        return true;
    }
    // Both marks are needed later: VertexShaderFor looks at failed to choose the fallback, and
    // SelectShaders looks at the null pointer to refuse the draw.
    failed = true;
    if (shader)
        shader->Release();
    shader = nullptr;
    return false;
}

// The count is in registers of four floats, so values must hold 4 * count floats. The helpers
// below pad shorter data for this reason.
void SetVS(int reg, const float *values, int count = 1) {
    d3dDevice->SetVertexShaderConstantF(UINT(reg), values, UINT(count));
}

void SetPS(int reg, const float *values, int count = 1) {
    d3dDevice->SetPixelShaderConstantF(UINT(reg), values, UINT(count));
}

void SetPSRgb(int reg, int command) {
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    Rgb(geRegisters.cmd[command], c);
    SetPS(reg, c);
}

void SetVSRgb(int reg, int command) {
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    Rgb(geRegisters.cmd[command], c);
    SetVS(reg, c);
}

void SetVSFloat(int reg, float value) {
    const float v[4] = {value, 0.0f, 0.0f, 0.0f};
    SetVS(reg, v);
}

// Passing v3 straight to SetVS would read a fourth float past its end.
void SetVSVec3(int reg, const float v3[3]) {
    const float v[4] = {v3[0], v3[1], v3[2], 0.0f};
    SetVS(reg, v);
}

// One register per row of the column-major matrix: register r holds element r of each column.
void SetVSMatrix4x4(int reg, const float m[16]) {
    // For example, the x translation m[12] lands in rows[3], the last component of the first
    // register, so the shader can get x from one dot product with that register.
    float rows[16];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            rows[4 * r + c] = m[4 * c + r];
    SetVS(reg, rows, 4);
}

// The source has four columns of three floats, so the stride is 3 and three registers are enough.
// The x translation m[9] goes to rows[3].
void SetVSMatrix4x3(int reg, const float m[12]) {
    float rows[12];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            rows[4 * r + c] = m[3 * c + r];
    SetVS(reg, rows, 3);
}

// Builds the projection in a local copy, so geRegisters stays as the GE wrote it. The result also
// depends on the viewport and the render target's size, so a change to those has to mark
// DirtyProjMatrix too.
void SetProjection() {
    float m[16];
    memcpy(m, geRegisters.projMatrix, sizeof(m));
    const bool invertY = !(geDerived.vpHeight >= 0);  // a NaN counts as negative
    const bool invertX = !(geDerived.vpWidth >= 0);
    // These four elements form the y row, so negating them negates clip-space y. A viewport height
    // of zero or more takes this path.
    if (!invertY) {
        m[1] = -m[1];
        m[5] = -m[5];
        m[9] = -m[9];
        m[13] = -m[13];
    }
    if (invertX) {
        m[0] = -m[0];
        m[4] = -m[4];
        m[8] = -m[8];
        m[12] = -m[12];
    }

    // Direct3D 9 samples pixel centres half a pixel off GL's.
    const float *vp = geDerived.vpAdjust;  // X, Y, Z offset, X, Y, Z scale
    // The two sign changes leave the pixel term negative in both cases and flip only the viewport
    // offset. At a render width of 480 the term is -0.00104: the result is -0.00104 + vp[0]
    // normally and -0.00104 - vp[0] when x is inverted. Below, the y term stays positive in the
    // same way.
    float xOff = 0.5f / float(geDerived.curRTRenderWidth);
    if (!invertX)
        xOff = -xOff;
    xOff += vp[0];
    if (invertX)
        xOff = -xOff;
    float yOff = -0.5f / float(geDerived.curRTRenderHeight);
    if (!invertY)
        yOff = -yOff;
    yOff += vp[1];
    if (invertY)
        yOff = -yOff;
    // Depth goes from GL's -1..1 to Direct3D's 0..1, which halves the scale and moves the offset.
    // With vp[2] = 0 and vp[5] = 1, a depth of -1 becomes 0 and 1 stays 1.
    const float zOff = (vp[2] + 1.0f) * 0.5f;
    const float scaleX = vp[3], scaleY = vp[4], scaleZ = vp[5] * 0.5f;
    for (int c = 0; c < 4; c++) {
        float *col = &m[4 * c];
        // The offsets are multiplied by w so that they are still whole after the divide by w.
        const float w = col[3];
        col[0] = col[0] * scaleX + w * xOff;
        col[1] = col[1] * scaleY + w * yOff;
        col[2] = col[2] * scaleZ + w * zOff;
    }
    SetVSMatrix4x4(DxReg::Proj, m);
}

// The matrix for vertices already in screen coordinates. It spans the target's own size, while the
// pixel offset uses the render size, which may differ. The signs of the offsets match those
// SetProjection ends up with.
void SetProjectionThrough() {
    float m[16];
    MakeOrthoGL(m, 0.0f, float(geDerived.curRTWidth), float(geDerived.curRTHeight), 0.0f, 0.0f,
                1.0f);
    const float xOff = -0.5f / float(geDerived.curRTRenderWidth);
    const float yOff = 0.5f / float(geDerived.curRTRenderHeight);
    for (int c = 0; c < 4; c++) {
        float *col = &m[4 * c];
        col[0] += col[3] * xOff;
        col[1] += col[3] * yOff;
        // The same move from -1..1 to 0..1 as in SetProjection: z = -1 with w = 1 gives 0.
        col[2] = (col[2] + col[3]) * 0.5f;
    }
    SetVSMatrix4x4(DxReg::ProjThrough, m);
}

// Gives the shader the way back from device depth to GE depth, undoing the adjustment that
// SetProjection applied through vpAdjust. With 0x44 = 100, 0x47 = 200, an offset of 0.5 and a
// scale of 2, half is 50, minZ is 200 - 25 - 50 = 125 and scale is 100, so device depth 0 means
// 125 and 1 means 225.
void SetDepthRange() {
    const float half = WordF24(0x44) / geDerived.vpAdjust[5];
    const float minZ = -(geDerived.vpAdjust[2] * half - WordF24(0x47)) - half;
    const float scale = half * 2.0f;
    const float centre = minZ + DepthRoundingFactor() * (1.0f / 256.0f) * 0.5f;
    // A flat or undefined range gets an inverse of 0, which keeps infinities and NaN from a
    // division out of this component.
    const float inverse = (scale == 0.0f || std::isnan(scale)) ? 0.0f : 1.0f / scale;
    const float range[4] = {scale, centre, centre, inverse};
    SetVS(DxReg::DepthRange, range);
}

// Uploads the whole light, because one dirty bit covers its eight constants. Vectors and colours
// take three command words per light, the angle and spot coefficient one: light 2 has its
// direction at 0x75 and its angle at 0x8D. The index must be 0 to 3, since the blocks lie next to
// each other and 4 would read from the following one.
void SetLight(int i) {
    float v[3];
    LightPosition(i, v);
    SetVSVec3(DxReg::LightPos(i), v);
    F24Vec3(0x6F + 3 * i, v);
    SetVSVec3(DxReg::LightDir(i), v);
    F24Vec3(0x7B + 3 * i, v);
    SetVSVec3(DxReg::LightAtt(i), v);
    SetVSFloat(DxReg::LightAngle(i), WordF24(0x8B + i));
    SetVSFloat(DxReg::LightSpotCoef(i), WordF24(0x87 + i));
    SetVSRgb(DxReg::LightDiffuse(i), 0x90 + 3 * i);
    SetVSRgb(DxReg::LightSpecular(i), 0x91 + 3 * i);
    SetVSRgb(DxReg::LightAmbient(i), 0x8F + 3 * i);
}

}  // namespace

// On success the caller owns one reference to *shader, and errorMessage may still hold warnings.
// On failure *shader is null.
bool CompileVertexShaderDX9(const char *code, IDirect3DVertexShader9 **shader,
                            std::string *errorMessage) {
    return CompileShader(code, "vs_2_0", shader, errorMessage,
                         [](const DWORD *bytes, IDirect3DVertexShader9 **out) {
                             return d3dDevice->CreateVertexShader(bytes, out);
                         });
}

// Ownership and failure work as for the vertex stage; only the profile and the device call differ.
bool CompilePixelShaderDX9(const char *code, IDirect3DPixelShader9 **shader,
                           std::string *errorMessage) {
    return CompileShader(code, "ps_2_0", shader, errorMessage,
                         [](const DWORD *bytes, IDirect3DPixelShader9 **out) {
                             return d3dDevice->CreatePixelShader(bytes, out);
                         });
}

// Values are cut toward zero, so 479.9 becomes 479. The step through int32_t matters for negative
// input, because converting a negative float directly to an unsigned type is undefined.
void SetViewportDX9(float x, float y, float width, float height, float minZ, float maxZ) {
    D3DVIEWPORT9 viewport;
    viewport.X = DWORD(int32_t(x));
    viewport.Y = DWORD(int32_t(y));
    viewport.Width = DWORD(int32_t(width));
    viewport.Height = DWORD(int32_t(height));
    viewport.MinZ = minZ;
    viewport.MaxZ = maxZ;
    d3dDevice->SetViewport(&viewport);
}

// ---- VertexShaderDX9, PixelShaderDX9 ----

VertexShaderDX9::VertexShaderDX9(const VertexShaderKey &k, const char *code,
                                 bool hardwareTransform)
    : source(code ? code : ""), useHardwareTransform(hardwareTransform), key(k) {
    // Null code means the generator could not fit its text. The object is still made, marked
    // failed, so that the cache has an entry for the key.
    if (!code) {
        failed = true;
        return;
    }
    WriteDebuggerLine(source.c_str());
    std::string messages;
    // Compiles the object's own copy, since the manager's text buffer is overwritten by the next
    // shader.
    const bool ok = CompileVertexShaderDX9(source.c_str(), &shader, &messages);
    ReportCompile(ok, messages, source, shader, failed);
}

// Unbinds whatever vertex shader the device has, not just this one. After a shader is destroyed
// the manager must therefore forget its last pair, or SelectShaders would assume it is still
// bound. The device may already be gone at this point.
VertexShaderDX9::~VertexShaderDX9() {
    if (d3dDevice)
        d3dDevice->SetVertexShader(nullptr);
    if (shader)
        shader->Release();
}

PixelShaderDX9::PixelShaderDX9(const FragmentShaderKey &k, const char *code)
    : source(code ? code : ""), key(k) {
    if (!code) {
        failed = true;
        return;
    }
    WriteDebuggerLine(source.c_str());
    std::string messages;
    const bool ok = CompilePixelShaderDX9(source.c_str(), &shader, &messages);
    ReportCompile(ok, messages, source, shader, failed);
}

PixelShaderDX9::~PixelShaderDX9() {
    if (shader)
        shader->Release();
}

// ---- ShaderManagerDX9 ----

ShaderManagerDX9::ShaderManagerDX9() : codeBuffer(kHlslShaderTextCapacity) {}

ShaderManagerDX9::~ShaderManagerDX9() {
    ClearCaches();
}

// Destroys the cached shaders, so pointers returned earlier by SelectShaders are no longer valid.
// The last-used pointers go first because they point into these caches.
void ShaderManagerDX9::ClearCaches() {
    ForgetLastShaders();
    vertexCache.clear();
    fragmentCache.clear();
    lastVertexKey = VertexShaderKey{};
    lastFragmentKey = FragmentShaderKey{};
}

// With either pointer null SelectShaders cannot take its shortcut, so the next call binds both
// stages again. The caches are kept, so nothing is recompiled.
void ShaderManagerDX9::ForgetLastShaders() {
    lastVertexShader = nullptr;
    lastPixelShader = nullptr;
}

// Returns an object in both cases; failure shows in its failed flag, not as a null pointer.
std::shared_ptr<VertexShaderDX9> ShaderManagerDX9::CreateVertexShader(
    const VertexShaderKey &key, bool useHardwareTransform) {
    if (!VertexShaderWriterHLSL(key, codeBuffer.data(), codeBuffer.size())) {
        ERROR_LOG(G3D, "Vertex shader text for %s does not fit",
                  DescribeVertexShaderKey(key).c_str());
        return std::make_shared<VertexShaderDX9>(key, nullptr, useHardwareTransform);
    }
    return std::make_shared<VertexShaderDX9>(key, codeBuffer.data(), useHardwareTransform);
}

// The returned pointer belongs to the cache. The shader may be a software one although hardware
// transform was requested, so callers must go by the shader's own useHardwareTransform.
VertexShaderDX9 *ShaderManagerDX9::VertexShaderFor(const VertexShaderKey &key,
                                                   bool useHardwareTransform,
                                                   uint32_t vertexType) {
    auto found = vertexCache.find(key);
    // Failed shaders are found here too, which keeps a bad key from being compiled on each draw.
    if (found != vertexCache.end())
        return found->second.get();

    std::shared_ptr<VertexShaderDX9> shader = CreateVertexShader(key, useHardwareTransform);
    // Only a hardware-transform shader has something to fall back to. A failed software shader is
    // cached as it is, and SelectShaders then returns null for it.
    if (shader->failed && useHardwareTransform) {
        ERROR_LOG(Hle, "Shader compilation failed, falling back to software transform");
        TranslationCategory &gr = g_TranslationStore.GetCategory("Graphics");
        g_NoticeQueue.Post(gr.Translate("hardware transform error - falling back to software"),
                           2.5f, 0xff3030ff, -1, true, nullptr);
        shader.reset();
        VertexShaderKey softwareKey;
        ComputeVertexShaderKey(softwareKey, vertexType, false);
        // Several hardware keys can fall back to one software shader, so the entries share
        // ownership. A software shader compiled earlier for its own key is reused here.
        std::shared_ptr<VertexShaderDX9> &software = vertexCache[softwareKey];
        if (!software)
            software = CreateVertexShader(softwareKey, false);
        shader = software;
    }
    // Under the state's own key too, so the same state finds the fallback without compiling,
    // logging and posting the notice again.
    vertexCache[key] = shader;
    return shader.get();
}

PixelShaderDX9 *ShaderManagerDX9::PixelShaderFor(const FragmentShaderKey &key) {
    // Indexing creates an empty slot on first use, and it is filled below with a shader or a
    // failed object. Pixel shaders have no fallback, so a failed one means no draw for its key.
    std::unique_ptr<PixelShaderDX9> &entry = fragmentCache[key];
    if (!entry) {
        if (PixelShaderWriterHLSL(key, codeBuffer.data(), codeBuffer.size())) {
            entry = std::make_unique<PixelShaderDX9>(key, codeBuffer.data());
        } else {
            ERROR_LOG(G3D, "Pixel shader text for %s does not fit",
                      DescribeFragmentShaderKey(key).c_str());
            entry = std::make_unique<PixelShaderDX9>(key, nullptr);
        }
    }
    return entry.get();
}

// Call before each draw, after the state is final. A null result means that a stage is missing and
// the draw must be skipped.
VertexShaderDX9 *ShaderManagerDX9::SelectShaders(int prim, uint32_t vertexType) {
    const bool useHardwareTransform = HardwareTransformAllowed(prim);
    VertexShaderKey vertexKey;
    ComputeVertexShaderKey(vertexKey, vertexType, useHardwareTransform);
    FragmentShaderKey fragmentKey;
    ComputeFragmentShaderKey(fragmentKey);

    // The remembered vertex key is the one requested, not the software key of a fallback, so
    // repeated draws using a fallback take this path too. Constants may have changed under equal
    // keys and still need flushing.
    if (lastVertexShader && lastPixelShader && vertexKey == lastVertexKey &&
        fragmentKey == lastFragmentKey) {
        FlushPendingConstants();
        return lastVertexShader;
    }

    VertexShaderDX9 *vs = VertexShaderFor(vertexKey, useHardwareTransform, vertexType);
    lastVertexKey = vertexKey;
    PixelShaderDX9 *ps = PixelShaderFor(fragmentKey);
    lastFragmentKey = fragmentKey;

    // Constant registers belong to the device rather than to a shader, so they can be written
    // before binding, and even when the draw is then refused.
    FlushPendingConstants();

    if (!vs->shader || !ps->shader) {
        // Drawing with a missing stage would draw whatever the device makes of it.
        ForgetLastShaders();
        return nullptr;
    }
    d3dDevice->SetPixelShader(ps->shader);
    d3dDevice->SetVertexShader(vs->shader);
    // Remembered only once both stages are bound, because the shortcut above relies on these
    // pointers describing the device's state.
    lastVertexShader = vs;
    lastPixelShader = ps;
    return vs;
}

void ShaderManagerDX9::FlushPendingConstants() {
    if (!pendingDirty)
        return;
    // Both stages get the same set, and it is cleared only after the second. Clearing it in
    // between would lose the vertex groups.
    WritePixelConstants(pendingDirty);
    WriteVertexConstants(pendingDirty);
    pendingDirty = 0;
}

// Writes a marked group even if the current pixel shader does not read it. The bit is gone
// afterwards, so a later shader depends on the value already being in its register.
void ShaderManagerDX9::WritePixelConstants(uint32_t bits) {
    if (bits & DirtyTexEnv)
        SetPSRgb(DxReg::TexEnv, 0xCA);
    if (bits & DirtyAlphaColorRef) {
        // The raw 0-255 reference: the shader compares unscaled bytes.
        const uint32_t ref = geRegisters.cmd[0xD9];
        // Red is the low byte of 0xD9, while alpha comes from bits 8 to 15 of 0xDB: 0x8006 there
        // gives 128. This is why EntryBits marks the reference group for both commands.
        const float v[4] = {float(ref & 0xFF), float((ref >> 8) & 0xFF),
                            float((ref >> 16) & 0xFF), float((geRegisters.cmd[0xDB] >> 8) & 0xFF)};
        SetPS(DxReg::AlphaColorRef, v);
    }
    if (bits & DirtyAlphaColorMask)
        SetPSRgb(DxReg::AlphaColorMask, 0xDA);
    if (bits & DirtyFogColor)
        SetPSRgb(DxReg::FogColor, 0xCF);
    if (bits & DirtyStencilReplaceValue) {
        const float v[4] = {StencilReplaceValue(), 0.0f, 0.0f, 0.0f};
        SetPS(DxReg::StencilReplaceValue, v);
    }
    if (bits & DirtyShaderBlend) {
        SetPSRgb(DxReg::BlendFixA, 0xE0);
        SetPSRgb(DxReg::BlendFixB, 0xE1);
        const float size[4] = {1.0f / float(geDerived.curRTRenderWidth),
                               1.0f / float(geDerived.curRTRenderHeight), 0.0f, 0.0f};
        SetPS(DxReg::FboTexSize, size);
    }
    if (bits & DirtyTexClamp) {
        float clamp[4];
        TexClamp(clamp);
        SetPS(DxReg::TexClamp, clamp);
        // Turns an offset in texels into a fraction of the texture: 16 texels in a width of 64
        // give 0.25. The current texture's width and height must not be zero.
        const float offset[4] = {
            float(geDerived.curTextureXOffset) * (1.0f / float(geDerived.curTextureWidth)),
            float(geDerived.curTextureYOffset) * (1.0f / float(geDerived.curTextureHeight)),
            0.0f, 0.0f};
        SetPS(DxReg::TexClampOff, offset);
    }
}

void ShaderManagerDX9::WriteVertexConstants(uint32_t bits) {
    if (bits & DirtyProjMatrix)
        SetProjection();
    if (bits & DirtyProjThroughMatrix)
        SetProjectionThrough();
    if (bits & DirtyWorldMatrix)
        SetVSMatrix4x3(DxReg::World, geRegisters.worldMatrix);
    if (bits & DirtyViewMatrix)
        SetVSMatrix4x3(DxReg::View, geRegisters.viewMatrix);
    if (bits & DirtyTexMatrix)
        SetVSMatrix4x3(DxReg::TexMtx, geRegisters.tgenMatrix);
    if (bits & DirtyFogCoef) {
        float fog[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        FogCoef(fog);
        SetVS(DxReg::FogCoef, fog);
    }
    // Every bone the bits name, whatever the vertex type's bone count.
    for (int n = 0; n < 8; n++) {
        // The shift relies on the eight bone bits being consecutive, in bone order. A bone takes
        // 12 floats, so bone 3 starts at element 36.
        if (bits & (uint32_t(DirtyBoneMatrix0) << n))
            SetVSMatrix4x3(DxReg::Bone(n), &geRegisters.boneMatrix[12 * n]);
    }
    if (bits & DirtyUvScaleOffset) {
        float uv[4];
        UvScaleOffset(1.0f, uv);  // the vertex input is normalised already
        SetVS(DxReg::UvScaleOffset, uv);
    }
    if (bits & DirtyDepthRange)
        SetDepthRange();
    if (bits & DirtyAmbient) {
        float c[4];
        Ambient(c);
        SetVS(DxReg::Ambient, c);
    }
    if (bits & DirtyMatAmbientAlpha) {
        float c[4];
        MaterialAmbientAlpha(c);
        SetVS(DxReg::MatAmbientAlpha, c);
    }
    if (bits & DirtyMatDiffuse)
        SetVSRgb(DxReg::MatDiffuse, 0x56);
    if (bits & DirtyMatEmissive)
        SetVSRgb(DxReg::MatEmissive, 0x54);
    if (bits & DirtyMatSpecular) {
        float c[4];
        MaterialSpecular(c);
        SetVS(DxReg::MatSpecular, c);
    }
    for (int i = 0; i < 4; i++) {
        // The light bits must be consecutive as well: DirtyLight0 shifted by 2 has to be the bit
        // that CmdLight2 marks.
        if (bits & (uint32_t(DirtyLight0) << i))
            SetLight(i);
    }
}
