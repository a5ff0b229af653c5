#pragma once

// Constant registers of the Direct3D 9 shaders: the HLSL writers bind every constant to these
// numbers and the shader manager uploads by them, so both sides read one list. Each entry is
// the first register; a float4x4 takes four registers, a float4x3 three.

namespace DxReg {

// Vertex shader.
constexpr int Proj = 0;          // float4x4
constexpr int ProjThrough = 4;   // float4x4
constexpr int View = 8;          // float4x3
constexpr int World = 11;        // float4x3
constexpr int TexMtx = 14;       // float4x3
constexpr int UvScaleOffset = 17;
constexpr int FogCoef = 18;
constexpr int Ambient = 19;
constexpr int Bone0 = 20;        // float4x3 per bone, bone i at Bone0 + 3i whatever the bone count
constexpr int MatAmbientAlpha = 47;
constexpr int MatDiffuse = 48;
constexpr int MatSpecular = 49;  // alpha: the specular power
constexpr int MatEmissive = 50;
constexpr int LightPos0 = 51;    // light i at each of these + i
constexpr int LightDir0 = 55;
constexpr int LightAtt0 = 59;
constexpr int LightAngle0 = 63;
constexpr int LightSpotCoef0 = 67;
constexpr int LightDiffuse0 = 71;
constexpr int LightSpecular0 = 75;
constexpr int LightAmbient0 = 79;
constexpr int DepthRange = 83;
constexpr int VertexRegisterCount = 84;

constexpr int Bone(int i) { return Bone0 + 3 * i; }
constexpr int LightPos(int i) { return LightPos0 + i; }
constexpr int LightDir(int i) { return LightDir0 + i; }
constexpr int LightAtt(int i) { return LightAtt0 + i; }
constexpr int LightAngle(int i) { return LightAngle0 + i; }
constexpr int LightSpotCoef(int i) { return LightSpotCoef0 + i; }
constexpr int LightDiffuse(int i) { return LightDiffuse0 + i; }
constexpr int LightSpecular(int i) { return LightSpecular0 + i; }
constexpr int LightAmbient(int i) { return LightAmbient0 + i; }

// Pixel shader.
constexpr int TexEnv = 0;
constexpr int AlphaColorRef = 1;
constexpr int AlphaColorMask = 2;
constexpr int FogColor = 3;
constexpr int StencilReplaceValue = 4;
constexpr int BlendFixA = 5;
constexpr int BlendFixB = 6;
constexpr int FboTexSize = 7;    // reserved: this backend never blends against a copy
constexpr int TexClamp = 8;
constexpr int TexClampOff = 9;
constexpr int PixelRegisterCount = 10;

// Sampler of the texture.
constexpr int TexSampler = 0;

}  // namespace DxReg
