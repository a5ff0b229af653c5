#pragma once

// The state every GL test of this program starts from. The tests share one context, so
// whatever a test leaves behind (a bound object, an enabled test, a cached value in glstate, a
// pending error) would otherwise reach the tests after it.

#include "GPU/GLES/FBO.h"
#include "GPU/GLES/GLStateCache.h"
#include "platform/gl/GlLoader.h"

namespace gles_test {

// Needs the current test context. Drains pending errors, unbinds every object kind the tests
// bind (leaving the default vertex array, in which client-memory arrays are allowed, and unit
// 0 active), and puts the state cache at the values a new process starts with, sent to GL
// whole.
inline void ResetGlToKnownState() {
    using platform::gl;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    gl.UseProgram(0);
    gl.BindVertexArray(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    currentDrawFramebuffer = currentReadFramebuffer = 0;
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    for (GLenum unit = GL_TEXTURE0; unit < GL_TEXTURE0 + 8; ++unit) {
        gl.ActiveTexture(unit);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    gl.ActiveTexture(GL_TEXTURE0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearDepth(1.0);
    gl.ClearStencil(0);

    glstate.blend.set(false);
    glstate.blendFuncSeparate.set(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glstate.blendEquationSeparate.set(GL_FUNC_ADD, GL_FUNC_ADD);
    glstate.blendColor.set(1.0f, 1.0f, 1.0f, 1.0f);
    glstate.colorLogicOp.set(false);
    glstate.logicOp.set(GL_COPY);
    glstate.dither.set(false);
    glstate.cullFace.set(false);
    glstate.cullFaceMode.set(GL_BACK);
    glstate.frontFace.set(GL_CCW);
    glstate.depthTest.set(false);
    glstate.depthRange.set(0.0, 1.0);
    glstate.depthFunc.set(GL_LESS);
    glstate.depthWrite.set(true);
    glstate.colorMask.set(true, true, true, true);
    glstate.viewport.set(0, 0, 128, 128);
    glstate.scissorTest.set(false);
    glstate.scissorRect.set(0, 0, 128, 128);
    glstate.stencilTest.set(false);
    glstate.stencilOp.set(GL_KEEP, GL_KEEP, GL_KEEP);
    glstate.stencilFunc.set(GL_ALWAYS, 0, 0xFF);
    glstate.stencilMask.set(0xFF);
    glstate.arrayBuffer.set(0);
    glstate.elementArrayBuffer.set(0);
    glstate.Restore();
}

}  // namespace gles_test
