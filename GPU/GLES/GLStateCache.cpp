/*
 * Keeps a copy of the GL state that the renderer sets, so that it can be read back without asking
 * GL and sent again as a whole. The global glstate holds one member per piece of state, built from
 * a capability or a Send function plus a starting value. Restore passes the held values to GL, and
 * a count of the members guards against one being left out of it.
 */
#include "GPU/GLES/GLStateCache.h"

#include "common/Log.h"

using platform::gl;

OpenGLState glstate;

namespace {

// Has to equal the number of members that the constructor sets up and Restore sends; all three
// change together when a state is added.
constexpr int kStateMembers = 24;

// These wrappers read the entry point from gl when they are called, so the constructor can take
// their addresses before GL has been loaded.
void SendBlendFuncSeparate(GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha) {
    gl.BlendFuncSeparate(srcRgb, dstRgb, srcAlpha, dstAlpha);
}
void SendBlendEquationSeparate(GLenum rgb, GLenum alpha) {
    gl.BlendEquationSeparate(rgb, alpha);
}
void SendBlendColor(float r, float g, float b, float a) {
    gl.BlendColor(r, g, b, a);
}
void SendLogicOp(GLenum op) {
    gl.LogicOp(op);
}
void SendCullFace(GLenum mode) {
    gl.CullFace(mode);
}
void SendFrontFace(GLenum mode) {
    gl.FrontFace(mode);
}
void SendDepthRange(double nearZ, double farZ) {
    gl.DepthRange(nearZ, farZ);
}
void SendDepthFunc(GLenum func) {
    gl.DepthFunc(func);
}
// This mask also governs depth clears, not just draws.
void SendDepthMask(bool write) {
    gl.DepthMask(write ? GL_TRUE : GL_FALSE);
}
void SendColorMask(bool r, bool g, bool b, bool a) {
    gl.ColorMask(r ? GL_TRUE : GL_FALSE, g ? GL_TRUE : GL_FALSE, b ? GL_TRUE : GL_FALSE,
                 a ? GL_TRUE : GL_FALSE);
}
void SendViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    gl.Viewport(x, y, width, height);
}
void SendScissor(GLint x, GLint y, GLsizei width, GLsizei height) {
    gl.Scissor(x, y, width, height);
}
void SendStencilOp(GLenum fail, GLenum depthFail, GLenum pass) {
    gl.StencilOp(fail, depthFail, pass);
}
void SendStencilFunc(GLenum func, GLint ref, GLuint mask) {
    gl.StencilFunc(func, ref, mask);
}
void SendStencilMask(GLuint mask) {
    gl.StencilMask(mask);
}
void SendArrayBuffer(GLuint name) {
    gl.BindBuffer(GL_ARRAY_BUFFER, name);
}
// GL keeps this binding in the vertex array object, so it applies to the one bound at the time of
// the call.
void SendElementArrayBuffer(GLuint name) {
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
}

}  // namespace

// Only stores the value. glstate is a global, constructed before main, when there is no GL context
// to send it to.
OpenGLState::BoolState::BoolState(GLenum cap, bool value) : cap_(cap), value_(value) {
    ++memberCount;
}

// Sends the value without comparing, since GL may have been changed behind the held copy.
void OpenGLState::BoolState::restore() {
    if (value_) {
        gl.Enable(cap_);
    } else {
        gl.Disable(cap_);
    }
}

// Each member counts itself as it is constructed; Restore checks that count.
OpenGLState::OpenGLState()
    : blend(GL_BLEND, false),
      blendFuncSeparate(SendBlendFuncSeparate, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA,
                        GL_ONE_MINUS_SRC_ALPHA),
      blendEquationSeparate(SendBlendEquationSeparate, GL_FUNC_ADD, GL_FUNC_ADD),
      blendColor(SendBlendColor, 1.0f, 1.0f, 1.0f, 1.0f),
      colorLogicOp(GL_COLOR_LOGIC_OP, false),
      logicOp(SendLogicOp, GL_COPY),
      dither(GL_DITHER, false),
      cullFace(GL_CULL_FACE, false),
      cullFaceMode(SendCullFace, GL_BACK),
      frontFace(SendFrontFace, GL_CCW),
      depthTest(GL_DEPTH_TEST, false),
      depthRange(SendDepthRange, 0.0, 1.0),
      depthFunc(SendDepthFunc, GL_LESS),
      depthWrite(SendDepthMask, true),
      colorMask(SendColorMask, true, true, true, true),
      viewport(SendViewport, 0, 0, 128, 128),
      scissorTest(GL_SCISSOR_TEST, false),
      scissorRect(SendScissor, 0, 0, 128, 128),
      stencilTest(GL_STENCIL_TEST, false),
      stencilOp(SendStencilOp, GL_KEEP, GL_KEEP, GL_KEEP),
      stencilFunc(SendStencilFunc, GL_ALWAYS, 0, 0xff),
      stencilMask(SendStencilMask, 0xff),
      arrayBuffer(SendArrayBuffer, 0),
      elementArrayBuffer(SendElementArrayBuffer, 0) {}

void OpenGLState::Restore() {
    blend.restore();
    blendEquationSeparate.restore();
    blendFuncSeparate.restore();
    blendColor.restore();
    scissorTest.restore();
    scissorRect.restore();
    cullFace.restore();
    cullFaceMode.restore();
    frontFace.restore();
    depthTest.restore();
    depthRange.restore();
    depthFunc.restore();
    depthWrite.restore();
    colorMask.restore();
    viewport.restore();
    stencilTest.restore();
    stencilOp.restore();
    stencilFunc.restore();
    stencilMask.restore();
    dither.restore();
    colorLogicOp.restore();
    logicOp.restore();
    arrayBuffer.restore();
    elementArrayBuffer.restore();
    // A member added to the class but not to the list above shows up here.
    if (memberCount != kStateMembers) {
        FLOG("OpenGLState::Restore is missing some states");
    }
}
