/*
 * Turns shader source text into Direct3D 9 shader objects. Both entry points work alike: Compile
 * makes byte code for the given profile, the device builds a shader from it, and the blob is
 * released whichever way that went. The caller ends up with true and a shader it must release, or
 * with false and null.
 */
#include "GPU/Directx9/DepalettizeShaderDX9Seams.h"

#include <cstring>

#include "common/SystemText.h"
#include "framework/gfx/D3DCompiler.h"
#include "platform/d3d9/D3DCompileRecorder.h"

namespace {

// The compiled code's bytes, or null with *errorMessage filled.
D3DBlob *Compile(const char *code, const char *profile, std::string *errorMessage) {
    D3DBlob *blob = nullptr, *errors = nullptr;
    const int32_t result = CallD3DCompile(code, strlen(code), nullptr, nullptr, "main", profile, 0,
                                          &blob, &errors, nullptr);
    errorMessage->clear();
    // Messages may be mere warnings on a compile that worked, so their presence decides nothing;
    // the result code and the blob do.
    if (errors != nullptr) {
        errorMessage->assign(static_cast<const char *>(errors->GetBufferPointer()), errors->GetBufferSize());
        errors->Release();
    } else if (result < 0) {
        *errorMessage = FormatSystemError(uint32_t(result));
    }
    if (result < 0 && blob != nullptr) {
        blob->Release();
        blob = nullptr;
    }
    return blob;
}

}  // namespace

bool CompileVertexShaderDX9(const char *code, IDirect3DVertexShader9 **shader, std::string *errorMessage) {
    *shader = nullptr;
    D3DBlob *blob = Compile(code, "vs_2_0", errorMessage);
    if (blob == nullptr)
        return false;
    const HRESULT created =
        d3dDevice->CreateVertexShader(static_cast<const DWORD *>(blob->GetBufferPointer()), shader);
    // The device keeps its own copy of the byte code, so the blob can go before the outcome is
    // checked.
    blob->Release();
    if (FAILED(created)) {
        *shader = nullptr;
        return false;
    }
    return *shader != nullptr;
}

bool CompilePixelShaderDX9(const char *code, IDirect3DPixelShader9 **shader, std::string *errorMessage) {
    *shader = nullptr;
    D3DBlob *blob = Compile(code, "ps_2_0", errorMessage);
    if (blob == nullptr)
        return false;
    const HRESULT created =
        d3dDevice->CreatePixelShader(static_cast<const DWORD *>(blob->GetBufferPointer()), shader);
    blob->Release();
    if (FAILED(created)) {
        *shader = nullptr;
        return false;
    }
    return *shader != nullptr;
}
