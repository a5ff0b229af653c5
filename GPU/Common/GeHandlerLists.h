#pragma once

// The command handlers the backends' GPU classes declare, as lists X(name) so that a class's
// declarations, its stand-in bodies and its tests' handler names cannot drift apart. Every
// handler takes (uint32_t op, uint32_t diff).

// Declared by every backend.
#define GE_BACKEND_HANDLERS(X) \
    X(CmdVertexAddress) X(CmdIndexAddress) X(CmdBezier) X(CmdSpline) X(CmdBoundingBox) \
    X(CmdVertexType) X(CmdFramebufferState) \
    X(CmdBoneMatrixNumber) X(CmdBoneMatrixData) X(CmdWorldMatrixNumber) X(CmdWorldMatrixData) \
    X(CmdViewMatrixNumber) X(CmdViewMatrixData) X(CmdProjMatrixNumber) X(CmdProjMatrixData) \
    X(CmdTexGenMatrixNumber) X(CmdTexGenMatrixData) \
    X(CmdTexScaleU) X(CmdTexScaleV) X(CmdTexOffsetU) X(CmdTexOffsetV) X(CmdTexMapMode) \
    X(CmdTexAddr0) X(CmdTexSize0) X(CmdTexFormatChanged) X(CmdTexParamsChanged) X(CmdLoadClut) \
    X(CmdTexEnvColor) X(CmdColorRef) X(CmdColorTestMask) X(CmdAlphaTest) X(CmdStencilTest)

// Declared by every backend too; apart because the Direct3D 9 table has no masks to mark them by.
#define GE_BACKEND_LIGHT_HANDLERS(X) X(CmdLight0) X(CmdLight1) X(CmdLight2) X(CmdLight3)

// Only the OpenGL and Vulkan classes handle these; the Direct3D 9 table leaves the drawing and
// material commands to the general routine and sends every viewport word to one handler.
#define GE_GL_VK_HANDLERS(X) \
    X(CmdPrim) X(CmdViewportZ) X(CmdTransferStart) \
    X(CmdMaterialEmissive) X(CmdMaterialAmbient) X(CmdMaterialDiffuse) X(CmdMaterialSpecular) \
    X(CmdAmbient) X(CmdFogCoefficient) X(CmdFogColor)

#define GE_DECLARE_HANDLER(name) void name(uint32_t op, uint32_t diff);
