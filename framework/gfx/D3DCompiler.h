#pragma once

#include <cstddef>
#include <cstdint>

// The Direct3D shader compiler as the Direct3D backend sees it. Nothing on this platform loads
// one; a host that has it puts its compile function into d3dCompileFunction.

struct D3DShaderMacro {
    const char *name;
    const char *definition;
};
struct D3DIncludeHandler;   // the compiler's include callback object
struct D3DBlob;             // compiled code or error messages
struct D3DConstantTable;    // the compiled shader's constant table

using D3DCompileFunction = int32_t (*)(const char *source, size_t sourceLength,
                                       const D3DShaderMacro *defines, D3DIncludeHandler *include,
                                       const char *entryPoint, const char *profile, uint32_t flags,
                                       D3DBlob **code, D3DBlob **errors,
                                       D3DConstantTable **constants);

// The result of CallD3DCompile when no compiler is loaded (the generic failure code).
constexpr int32_t kD3DCompileUnavailable = static_cast<int32_t>(0x80004005u);

extern D3DCompileFunction d3dCompileFunction;

// Passes everything unchanged to d3dCompileFunction and returns its result; with no compiler
// loaded, touches nothing and returns kD3DCompileUnavailable.
int32_t CallD3DCompile(const char *source, size_t sourceLength, const D3DShaderMacro *defines,
                       D3DIncludeHandler *include, const char *entryPoint, const char *profile,
                       uint32_t flags, D3DBlob **code, D3DBlob **errors,
                       D3DConstantTable **constants);
