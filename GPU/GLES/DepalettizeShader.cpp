/*
 * Builds and caches the GL objects of a palette lookup pass: a fragment program for a pixel format
 * and CLUT register value, and a one-row texture for a palette. The programs link against one
 * shared vertex shader, which is compiled on the first cache miss. Both maps own their heap
 * objects and the GL names inside, and Clear releases them, so it must run while the GL context is
 * current. Only CLUT textures age: lookups stamp them with the flip count and Decimate compares
 * that stamp.
 */
#include "GPU/GLES/DepalettizeShader.h"

#include <vector>

#include "GPU/Common/DepalettizeShaderCommon.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

using platform::gl;

namespace {

constexpr int kCmdClutFormat = 0xC5;

const char kVertexShader330[] =
    "#version 330\n"
    "in vec4 a_position;\n"
    "in vec2 a_texcoord0;\n"
    "out vec2 v_texcoord0;\n"
    "void main() {\n"
    "  v_texcoord0 = a_texcoord0;\n"
    "  gl_Position = a_position;\n"
    "}\n";

// The integer fragment text is GLSL ES 3.00 on GL ES; a program's stages share one language.
const char kVertexShader300es[] =
    "#version 300 es\n"
    "in vec4 a_position;\n"
    "in vec2 a_texcoord0;\n"
    "out vec2 v_texcoord0;\n"
    "void main() {\n"
    "  v_texcoord0 = a_texcoord0;\n"
    "  gl_Position = a_position;\n"
    "}\n";

const char kVertexShader1x[] =
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texcoord0;\n"
    "varying vec2 v_texcoord0;\n"
    "void main() {\n"
    "  v_texcoord0 = a_texcoord0;\n"
    "  gl_Position = a_position;\n"
    "}\n";

bool CheckShaderCompile(GLuint shader, const char *text) {
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
        DEBUG_LOG(G3D, "Compiled shader:\n%s\n", text);
        WriteDebuggerLine(text);
        return true;
    }
    char infoLog[2048];
    GLsizei length = 0;
    gl.GetShaderInfoLog(shader, sizeof(infoLog), &length, infoLog);
    // GL reports the length without the terminator; a length outside the array gives an empty log
    // instead of a write past its end.
    infoLog[length >= 0 && length < GLsizei(sizeof(infoLog)) ? length : 0] = '\0';
    ERROR_LOG(G3D, "Error in shader compilation!\n");
    ERROR_LOG(G3D, "Info log: %s\n", infoLog);
    ERROR_LOG(G3D, "Shader source:\n%s\n", text);
    WriteDebuggerLine(infoLog);
    return false;
}

GLenum ClutTexelType(uint32_t paletteFormat) {
    switch (paletteFormat) {
    case 0: return GL_UNSIGNED_SHORT_5_6_5;
    case 1: return GL_UNSIGNED_SHORT_5_5_5_1;
    case 2: return GL_UNSIGNED_SHORT_4_4_4_4;
    default: return GL_UNSIGNED_BYTE;
    }
}

}  // namespace

DepalettizeShader::~DepalettizeShader() {
    Clear();
}

bool DepalettizeShader::BuildVertexShader() {
    // The failure is latched, so a driver that rejects the text is not asked to compile it again
    // on later lookups.
    if (vertexShaderFailed)
        return false;
    const char *text = !useGlsl3 ? kVertexShader1x : gpuFeatures.isGLES ? kVertexShader300es : kVertexShader330;
    vertexShader = gl.CreateShader(GL_VERTEX_SHADER);
    gl.ShaderSource(vertexShader, 1, &text, nullptr);
    gl.CompileShader(vertexShader);
    if (!CheckShaderCompile(vertexShader, text)) {
        gl.DeleteShader(vertexShader);
        vertexShader = 0;
        vertexShaderFailed = true;
        return false;
    }
    return true;
}

DepalShaderGL *DepalettizeShader::FindOrBuildShader(uint32_t pixelFormat) {
    // Format 1 with register data 0x00FF03 gives 0x0100FF03; the mask keeps the register's top
    // byte out of the format's bits.
    const uint32_t key = (pixelFormat << 24) | (geRegisters.cmd[kCmdClutFormat] & 0xFFFFFF);
    // An entry with program 0 is a remembered link failure: it answers null without another build.
    if (auto it = shaders.find(key); it != shaders.end())
        return it->second->program != 0 ? it->second : nullptr;

    if (vertexShader == 0 && !BuildVertexShader())
        return nullptr;

    char text[2048];
    WriteDepalettizeShaderText(text, sizeof(text), int(pixelFormat), useGlsl3 ? DepalGlsl3 : DepalGlsl1);
    const char *source = text;
    const GLuint fragmentShader = gl.CreateShader(GL_FRAGMENT_SHADER);
    gl.ShaderSource(fragmentShader, 1, &source, nullptr);
    gl.CompileShader(fragmentShader);
    CheckShaderCompile(fragmentShader, text);  // the link below tells whether it is usable

    const GLuint program = gl.CreateProgram();
    gl.AttachShader(program, vertexShader);
    gl.AttachShader(program, fragmentShader);
    // Attribute locations take effect at link time, so they are bound before LinkProgram.
    gl.BindAttribLocation(program, 0, "a_position");
    gl.BindAttribLocation(program, 1, "a_texcoord0");
    gl.LinkProgram(program);
    // Uniform1i writes to the current program, hence UseProgram first. A newly linked program
    // stays current on return, while a cache hit changes no GL state.
    gl.UseProgram(program);
    gl.Uniform1i(gl.GetUniformLocation(program, "tex"), 0);
    gl.Uniform1i(gl.GetUniformLocation(program, "pal"), 3);

    auto *shader = new DepalShaderGL{program, fragmentShader, -1, -1};
    shaders[key] = shader;

    GLint linked = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked) {
        shader->positionLocation = gl.GetAttribLocation(program, "a_position");
        shader->texcoordLocation = gl.GetAttribLocation(program, "a_texcoord0");
        return shader;
    }
    GLint logLength = 0;
    gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &logLength);
    if (logLength > 0) {
        std::vector<char> log(size_t(logLength) + 1, '\0');
        gl.GetProgramInfoLog(program, logLength, nullptr, log.data());
        WriteDebuggerLine(text);
        WriteDebuggerLine(log.data());
        ERROR_LOG(G3D, "Could not link program:\n %s  \n\n %s", log.data(), text);
    }
    // The map entry stays with program 0 to mark the failure; its fragment shader is kept until
    // Clear.
    shader->program = 0;
    gl.DeleteProgram(program);
    return nullptr;
}

GLuint DepalettizeShader::FindOrBuildClutTexture(uint32_t clutFormat, uint32_t clutHash, const void *palette) {
    const uint32_t paletteFormat = clutFormat & 3;
    // The format takes part because the same bytes decode differently: hash 0x1000 gives key
    // 0x1000 for format 0 and 0x1003 for format 3.
    const uint32_t key = clutHash ^ paletteFormat;
    // A hit refreshes the age but binds nothing; only a new texture is left bound to the active
    // unit.
    if (auto it = clutTextures.find(key); it != clutTextures.end()) {
        it->second->lastFrame = gpuStats.flipCount;
        return it->second->texture;
    }

    const GLenum type = ClutTexelType(paletteFormat);
    const GLenum components = paletteFormat == 0 ? GL_RGB : GL_RGBA;
    const GLenum uploadFormat = gpuFeatures.EXT_bgra && type == GL_UNSIGNED_BYTE ? GL_BGRA : components;
    // Both widths cover 1024 bytes: 256 texels of 4 bytes or 512 of 2.
    const GLsizei width = paletteFormat == 3 ? 256 : 512;

    auto *clut = new ClutTextureGL;
    gl.GenTextures(1, &clut->texture);
    gl.BindTexture(GL_TEXTURE_2D, clut->texture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GLint(components), width, 1, 0, uploadFormat, type, palette);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Texels are palette entries, so filtering would blend unrelated colours; the default
    // minifying filter would also need mipmaps, which are not made here.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    clut->lastFrame = gpuStats.flipCount;
    clutTextures[key] = clut;
    return clut->texture;
}

void DepalettizeShader::Clear() {
    for (auto &[key, shader] : shaders) {
        if (shader->program != 0)
            gl.DeleteProgram(shader->program);
        gl.DeleteShader(shader->fragmentShader);
        delete shader;
    }
    shaders.clear();
    if (vertexShader != 0) {
        gl.DeleteShader(vertexShader);
        vertexShader = 0;
    }
    for (auto &[key, clut] : clutTextures) {
        gl.DeleteTextures(1, &clut->texture);
        delete clut;
    }
    clutTextures.clear();
}

void DepalettizeShader::Decimate(uint32_t maxAge) {
    for (auto it = clutTextures.begin(); it != clutTextures.end();) {
        // The comparison is strict: with maxAge 10 a texture last used 10 flips ago stays and one
        // of 11 goes.
        if (gpuStats.flipCount - it->second->lastFrame > maxAge) {
            gl.DeleteTextures(1, &it->second->texture);
            delete it->second;
            it = clutTextures.erase(it);
        } else {
            ++it;
        }
    }
}
