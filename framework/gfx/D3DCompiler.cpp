/*
 * Sends shader compile requests through a replaceable function pointer that starts out null. Until
 * a host fills it, a call returns the failure code before any argument is used, so the output
 * pointers keep their old values.
 */
#include "framework/gfx/D3DCompiler.h"

D3DCompileFunction d3dCompileFunction = nullptr;

int32_t CallD3DCompile(const char *source, size_t sourceLength, const D3DShaderMacro *defines,
                       D3DIncludeHandler *include, const char *entryPoint, const char *profile,
                       uint32_t flags, D3DBlob **code, D3DBlob **errors,
                       D3DConstantTable **constants) {
    if (d3dCompileFunction == nullptr) {
        return kD3DCompileUnavailable;
    }
    return d3dCompileFunction(source, sourceLength, defines, include, entryPoint, profile, flags,
                              code, errors, constants);
}
