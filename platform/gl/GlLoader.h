/*
 * Declares one table of function pointers for EGL and one for OpenGL, with the loaders that fill
 * them. Two lists drive everything: the structs below expand them into members and the loaders
 * into lookups, and the call recorder expands the OpenGL list into wrappers, so a line added to a
 * list reaches all of these at once. LoadEgl has to succeed before LoadGlFunctions, which works
 * through the lookup function the first one stored. Callers then call through `egl` and `gl`
 * directly, with no null check in between.
 */
#pragma once

// The OpenGL and EGL entry points this program calls, loaded at run time from libEGL with
// eglGetProcAddress. The Khronos headers give only types and constants here: nothing links
// against a GL library, so a machine without one still runs everything that draws nothing.

#ifndef EGL_EGL_PROTOTYPES
#define EGL_EGL_PROTOTYPES 0
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <string>

namespace platform {

// X(type, member, name): every EGL entry point, all of them required.
#define PLATFORM_EGL_ENTRY_POINTS(X)                                                              \
    X(PFNEGLGETERRORPROC, GetError, "eglGetError")                                                \
    X(PFNEGLQUERYSTRINGPROC, QueryString, "eglQueryString")                                       \
    X(PFNEGLGETPLATFORMDISPLAYEXTPROC, GetPlatformDisplayEXT, "eglGetPlatformDisplayEXT")         \
    X(PFNEGLINITIALIZEPROC, Initialize, "eglInitialize")                                          \
    X(PFNEGLTERMINATEPROC, Terminate, "eglTerminate")                                             \
    X(PFNEGLBINDAPIPROC, BindAPI, "eglBindAPI")                                                   \
    X(PFNEGLCHOOSECONFIGPROC, ChooseConfig, "eglChooseConfig")                                    \
    X(PFNEGLCREATECONTEXTPROC, CreateContext, "eglCreateContext")                                 \
    X(PFNEGLDESTROYCONTEXTPROC, DestroyContext, "eglDestroyContext")                              \
    X(PFNEGLMAKECURRENTPROC, MakeCurrent, "eglMakeCurrent")                                       \
    X(PFNEGLGETCURRENTCONTEXTPROC, GetCurrentContext, "eglGetCurrentContext")                     \
    X(PFNEGLRELEASETHREADPROC, ReleaseThread, "eglReleaseThread")

// Every OpenGL entry point of the detection, the drawing code and the GL backend, all of them
// required (they exist in every desktop context of version 3.3 or later). The glGet* queries
// past the detection's serve state read-back in tests. The framebuffer functions of
// GL_EXT_framebuffer_object (drivers without the ARB form) have the core signatures.
#define PLATFORM_GL_ENTRY_POINTS(X)                                                               \
    X(PFNGLGETSTRINGPROC, GetString, "glGetString")                                               \
    X(PFNGLGETSTRINGIPROC, GetStringi, "glGetStringi")                                            \
    X(PFNGLGETINTEGERVPROC, GetIntegerv, "glGetIntegerv")                                         \
    X(PFNGLGETBOOLEANVPROC, GetBooleanv, "glGetBooleanv")                                         \
    X(PFNGLGETFLOATVPROC, GetFloatv, "glGetFloatv")                                               \
    X(PFNGLGETDOUBLEVPROC, GetDoublev, "glGetDoublev")                                            \
    X(PFNGLISENABLEDPROC, IsEnabled, "glIsEnabled")                                               \
    X(PFNGLGETERRORPROC, GetError, "glGetError")                                                  \
    X(PFNGLGETSHADERPRECISIONFORMATPROC, GetShaderPrecisionFormat, "glGetShaderPrecisionFormat")  \
    X(PFNGLENABLEPROC, Enable, "glEnable")                                                        \
    X(PFNGLDISABLEPROC, Disable, "glDisable")                                                     \
    X(PFNGLVIEWPORTPROC, Viewport, "glViewport")                                                  \
    X(PFNGLSCISSORPROC, Scissor, "glScissor")                                                     \
    X(PFNGLCLEARCOLORPROC, ClearColor, "glClearColor")                                            \
    X(PFNGLCLEARDEPTHPROC, ClearDepth, "glClearDepth")                                            \
    X(PFNGLCLEARSTENCILPROC, ClearStencil, "glClearStencil")                                      \
    X(PFNGLCLEARPROC, Clear, "glClear")                                                           \
    X(PFNGLCOLORMASKPROC, ColorMask, "glColorMask")                                               \
    X(PFNGLDEPTHMASKPROC, DepthMask, "glDepthMask")                                               \
    X(PFNGLDEPTHFUNCPROC, DepthFunc, "glDepthFunc")                                               \
    X(PFNGLDEPTHRANGEPROC, DepthRange, "glDepthRange")                                            \
    X(PFNGLSTENCILFUNCPROC, StencilFunc, "glStencilFunc")                                         \
    X(PFNGLSTENCILOPPROC, StencilOp, "glStencilOp")                                               \
    X(PFNGLSTENCILMASKPROC, StencilMask, "glStencilMask")                                         \
    X(PFNGLBLENDFUNCPROC, BlendFunc, "glBlendFunc")                                               \
    X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate, "glBlendFuncSeparate")                       \
    X(PFNGLBLENDEQUATIONPROC, BlendEquation, "glBlendEquation")                                   \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate, "glBlendEquationSeparate")           \
    X(PFNGLBLENDCOLORPROC, BlendColor, "glBlendColor")                                            \
    X(PFNGLCULLFACEPROC, CullFace, "glCullFace")                                                  \
    X(PFNGLFRONTFACEPROC, FrontFace, "glFrontFace")                                               \
    X(PFNGLLOGICOPPROC, LogicOp, "glLogicOp")                                                     \
    X(PFNGLPIXELSTOREIPROC, PixelStorei, "glPixelStorei")                                         \
    X(PFNGLREADPIXELSPROC, ReadPixels, "glReadPixels")                                            \
    X(PFNGLFLUSHPROC, Flush, "glFlush")                                                           \
    X(PFNGLFINISHPROC, Finish, "glFinish")                                                        \
    X(PFNGLGENTEXTURESPROC, GenTextures, "glGenTextures")                                         \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures, "glDeleteTextures")                                \
    X(PFNGLBINDTEXTUREPROC, BindTexture, "glBindTexture")                                         \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture, "glActiveTexture")                                   \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri, "glTexParameteri")                                   \
    X(PFNGLTEXPARAMETERFPROC, TexParameterf, "glTexParameterf")                                   \
    X(PFNGLGETTEXPARAMETERIVPROC, GetTexParameteriv, "glGetTexParameteriv")                       \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D, "glTexImage2D")                                            \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D, "glTexSubImage2D")                                   \
    X(PFNGLGENERATEMIPMAPPROC, GenerateMipmap, "glGenerateMipmap")                                \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers, "glGenFramebuffers")                             \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers, "glDeleteFramebuffers")                    \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer, "glBindFramebuffer")                             \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D, "glFramebufferTexture2D")              \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer, "glFramebufferRenderbuffer")     \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus, "glCheckFramebufferStatus")        \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer, "glBlitFramebuffer")                             \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffersEXT, "glGenFramebuffersEXT")                       \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffersEXT, "glDeleteFramebuffersEXT")              \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebufferEXT, "glBindFramebufferEXT")                       \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2DEXT, "glFramebufferTexture2DEXT")        \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbufferEXT, "glFramebufferRenderbufferEXT")\
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatusEXT, "glCheckFramebufferStatusEXT")  \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffersEXT, "glGenRenderbuffersEXT")                    \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffersEXT, "glDeleteRenderbuffersEXT")           \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbufferEXT, "glBindRenderbufferEXT")                    \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorageEXT, "glRenderbufferStorageEXT")           \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers, "glGenRenderbuffers")                          \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers, "glDeleteRenderbuffers")                 \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer, "glBindRenderbuffer")                          \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage, "glRenderbufferStorage")                 \
    X(PFNGLGENBUFFERSPROC, GenBuffers, "glGenBuffers")                                            \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers, "glDeleteBuffers")                                   \
    X(PFNGLBINDBUFFERPROC, BindBuffer, "glBindBuffer")                                            \
    X(PFNGLBUFFERDATAPROC, BufferData, "glBufferData")                                            \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData, "glBufferSubData")                                   \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays, "glGenVertexArrays")                             \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays, "glDeleteVertexArrays")                    \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray, "glBindVertexArray")                             \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray, "glEnableVertexAttribArray")     \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, DisableVertexAttribArray, "glDisableVertexAttribArray")  \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer, "glVertexAttribPointer")                 \
    X(PFNGLDRAWARRAYSPROC, DrawArrays, "glDrawArrays")                                            \
    X(PFNGLDRAWELEMENTSPROC, DrawElements, "glDrawElements")                                      \
    X(PFNGLCREATESHADERPROC, CreateShader, "glCreateShader")                                      \
    X(PFNGLDELETESHADERPROC, DeleteShader, "glDeleteShader")                                      \
    X(PFNGLSHADERSOURCEPROC, ShaderSource, "glShaderSource")                                      \
    X(PFNGLCOMPILESHADERPROC, CompileShader, "glCompileShader")                                   \
    X(PFNGLGETSHADERIVPROC, GetShaderiv, "glGetShaderiv")                                         \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog, "glGetShaderInfoLog")                          \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram, "glCreateProgram")                                   \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram, "glDeleteProgram")                                   \
    X(PFNGLATTACHSHADERPROC, AttachShader, "glAttachShader")                                      \
    X(PFNGLBINDATTRIBLOCATIONPROC, BindAttribLocation, "glBindAttribLocation")                    \
    X(PFNGLBINDFRAGDATALOCATIONPROC, BindFragDataLocation, "glBindFragDataLocation")              \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed, "glBindFragDataLocationIndexed") \
    X(PFNGLGETFRAGDATALOCATIONPROC, GetFragDataLocation, "glGetFragDataLocation")                 \
    X(PFNGLGETFRAGDATAINDEXPROC, GetFragDataIndex, "glGetFragDataIndex")                          \
    X(PFNGLLINKPROGRAMPROC, LinkProgram, "glLinkProgram")                                         \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv, "glGetProgramiv")                                      \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog, "glGetProgramInfoLog")                       \
    X(PFNGLUSEPROGRAMPROC, UseProgram, "glUseProgram")                                            \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation, "glGetUniformLocation")                    \
    X(PFNGLGETATTRIBLOCATIONPROC, GetAttribLocation, "glGetAttribLocation")                       \
    X(PFNGLUNIFORM1IPROC, Uniform1i, "glUniform1i")                                               \
    X(PFNGLUNIFORM1FPROC, Uniform1f, "glUniform1f")                                               \
    X(PFNGLUNIFORM2FVPROC, Uniform2fv, "glUniform2fv")                                            \
    X(PFNGLUNIFORM3FVPROC, Uniform3fv, "glUniform3fv")                                            \
    X(PFNGLUNIFORM4FVPROC, Uniform4fv, "glUniform4fv")                                            \
    X(PFNGLUNIFORM4IVPROC, Uniform4iv, "glUniform4iv")                                            \
    X(PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv, "glUniformMatrix4fv")                          \
    X(PFNGLGETUNIFORMFVPROC, GetUniformfv, "glGetUniformfv")                                      \
    X(PFNGLGETUNIFORMIVPROC, GetUniformiv, "glGetUniformiv")

// The WGL extension query of the detection; no such entry point exists on this platform.
using GetWglExtensionsStringFunc = const char *(*)();

// Turns one list line into one struct member: X(PFNGLCLEARPROC, Clear, "glClear") becomes
// `PFNGLCLEARPROC Clear = nullptr;`. The string is unused here but has to be accepted, since every
// macro handed to a list gets the same three arguments. The semicolon belongs to the macro because
// the lists put no separator between their lines. It is undefined again after the structs, while
// the lists stay defined for the source files that expand them with macros of their own.
#define PLATFORM_DECLARE_ENTRY(type, member, name) type member = nullptr;

// Every pointer is null until LoadEgl has succeeded, and a call through it before then is a call
// through null. The loader assigns the struct as a whole, so the entries are either all null or
// all set, unless a test changes them. It is a type of its own because names overlap:
// `egl.GetError()` asks for the last EGL error and `gl.GetError()` for an OpenGL one, and each
// needs its own function.
struct EglFunctions {
    // The member name is what callers write, and the string is what the library is asked for. The
    // compiler cannot check one against the other, nor the type against the function, because the
    // loader casts the address it gets. A line with the wrong type or string therefore builds, and
    // fails only when the entry is loaded or called. Each added line also becomes a requirement:
    // if the library does not supply it, LoadEgl fails as a whole.
    PLATFORM_EGL_ENTRY_POINTS(PLATFORM_DECLARE_ENTRY)
};

// A plain struct of pointers, so copying it takes a snapshot of the table: the recorder copies it
// when constructed and assigns the copy back when destroyed. The recorder also uses the address of
// each listed member, such as &GlFunctions::Viewport, as a template argument, so the entries have
// to stay public, non-static data members. As in the EGL table, they are null until the loader has
// succeeded.
struct GlFunctions {
    // Core and EXT forms of the framebuffer functions are separate members of the same type, so
    // code can pick one set at run time, and a recorder tells glBindFramebuffer from
    // glBindFramebufferEXT. An address that is not null does not prove that the current context
    // supports the function: eglGetProcAddress may return one for a function the driver lacks, so
    // the context's version or extensions decide. A member declared outside the list, like the one
    // below, is neither loaded, nor required, nor recorded.
    PLATFORM_GL_ENTRY_POINTS(PLATFORM_DECLARE_ENTRY)
    // Stays null here; the detection tolerates its absence.
    GetWglExtensionsStringFunc GetExtensionsStringEXT = nullptr;
};

#undef PLATFORM_DECLARE_ENTRY

// The process-wide tables. Filled by the loaders below; tests may put their own functions in.
extern EglFunctions egl;
// Every user shares this one table, and nothing guards it against being changed while another
// thread calls through it. The order of setup matters: OffscreenGlContext::Create reloads the
// table for each new context, which removes the wrappers of a recorder that is already alive. A
// recorder made before the first load saves a table of nulls and puts the nulls back when it is
// destroyed. So create the context first, and the recorder or a test's own functions after it.
extern GlFunctions gl;

// Opens the EGL library (libEGL.so.1 unless another name is given) and fills `egl`. Safe to
// call again once it has succeeded. On failure `egl` is left empty and *error says why.
bool LoadEgl(std::string *error, const char *libraryName = "libEGL.so.1");

// Fills `gl` through eglGetProcAddress; needs LoadEgl first. The entry points are the same for
// every context of the process, so one call serves all. On failure *error names what is
// missing and `gl` is left empty.
bool LoadGlFunctions(std::string *error);

}  // namespace platform
