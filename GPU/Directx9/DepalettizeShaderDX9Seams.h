#pragma once

// The Direct3D 9 shader manager's compile entry points, as the depalettize cache calls them.
// DepalettizeShaderDX9Seams.cpp stands in for them until the shader manager provides them; it
// then goes, and this header includes GPU/Directx9/ShaderManagerDX9.h instead.

#include <string>

#include "platform/d3d9/D3D9Device.h"

// Compile through d3dCompileFunction and create the shader on d3dDevice. False, with no shader,
// when the compiler fails or gives no code, or when the device does not create the shader.
// *errorMessage receives the compiler's messages, else a description of the failure.
bool CompileVertexShaderDX9(const char *code, IDirect3DVertexShader9 **shader,
                            std::string *errorMessage);
bool CompilePixelShaderDX9(const char *code, IDirect3DPixelShader9 **shader,
                           std::string *errorMessage);
