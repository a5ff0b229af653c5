/*
 * Turns the current GE state into a bound GLSL program with fresh uniforms, compiling and linking
 * on first need and reusing the cached result afterwards. A draw calls SelectVertexShader and then
 * SelectProgram: the first derives the vertex key and collects stale uniform bits, the second
 * derives the fragment key, finds or links the program for that pair of shaders and switches the
 * attribute arrays. GL keeps uniform values per program, so the stale bits are kept per program
 * too, and UploadUniforms reads the values at the moment of upload. Failed shaders and programs
 * stay cached, which avoids repeated compiles.
 */
#include "GPU/GLES/ShaderManager.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/NoticeQueue.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderUniforms.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/GLES/FragmentShaderGenerator.h"
#include "GPU/GLES/VertexShaderGenerator.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"
#include "framework/math/MatrixMath.h"
#include "framework/util/i18n.h"
#include "platform/gl/GlLoader.h"

using platform::gl;
using shader_uniforms::IsNaNBits;
using shader_uniforms::kByteToFloat;
using shader_uniforms::Rgb;

namespace {


// The order must match ShaderAttribute, because the index of a name becomes its attribute location
// and its bit in attributeMask. "normal" is index 2, so it gets location 2 and bit 0x4.
const char *const kAttributeNames[AttrCount] = {"position", "texcoord", "normal", "w1",
                                                "w2",       "color0",   "color1"};

// Vertex shader key fields the manager reads.
constexpr int kVsKeyHardwareTransform = 8;
// Three bits hold the bone count less one, so a stored 0 means one bone and 7 means eight, the
// size of u_bone.
constexpr int kVsKeyBoneCountMinus1 = 22;
constexpr int kVsKeySkinning = 30;

uint32_t Word(int command) {
    return geRegisters.cmd[command];
}

float F24(uint32_t word) {
    return GeFloat24(word & 0xFFFFFF);
}

void UploadRgb(int32_t location, uint32_t word) {
    float c[3];
    Rgb(word, c);
    gl.Uniform3fv(location, 1, c);
}

void UploadVec3(int32_t location, const float v[3]) {
    gl.Uniform3fv(location, 1, v);
}

void UploadF24Vec3(int32_t location, int firstCommand) {
    float v[3];
    shader_uniforms::F24Vec3(firstCommand, v);
    UploadVec3(location, v);
}

// A 4x3 GE matrix widened to 4x4 with the last column (0, 0, 0, 1).
void UploadMatrix4x3(int32_t location, const float m[12]) {
    // GL takes the array column by column, so each group of three GE values becomes one column and
    // m[9] to m[11] land in the fourth as the translation.
    const float out[16] = {m[0], m[1], m[2],  0.0f, m[3], m[4],  m[5],  0.0f,
                           m[6], m[7], m[8],  0.0f, m[9], m[10], m[11], 1.0f};
    gl.UniformMatrix4fv(location, 1, GL_FALSE, out);
}

// Adapts a copy of the GE projection matrix to GL: flip axes by the viewport signs, rebuild the
// depth terms if needed, then fold in the viewport adjustment. The depth step reads m[10] and
// m[14] as the GE gave them, so it has to run before the last loop, which rewrites the z row.
void UploadProjMatrix(int32_t location) {
    float m[16];
    memcpy(m, geRegisters.projMatrix, sizeof(m));
    const bool toWindow = g_Config.iRenderingMode == 0;

    // Indexes 1, 5, 9 and 13 are the y row of the column-major matrix. Window rendering reverses
    // the sign test: a height of 272 flips there but not in buffered mode, and -272 does the
    // opposite. A height of 0 flips in neither.
    const bool flipY = toWindow ? geDerived.vpHeight > 0 : geDerived.vpHeight < 0;
    if (flipY) {
        m[1] = -m[1];
        m[5] = -m[5];
        m[9] = -m[9];
        m[13] = -m[13];
    }
    // The negated comparison is also true for a NaN width, which a plain less-than test would not
    // be.
    if (!(geDerived.vpWidth >= 0)) {
        m[0] = -m[0];
        m[4] = -m[4];
        m[8] = -m[8];
        m[12] = -m[12];
    }

    // An inverted depth range on a device that clips depth: move the near plane so that the
    // clipped range matches what the GE would keep.
    if (geDerived.featureFlags & GpuFeature::DepthRangeCorrection) {
        constexpr float c = 1.0f / 65535.0f;
        // Adds the depth centre and scale, the same two words UploadDepthRange reads, in units of
        // the 16-bit depth range. The test on m[11] limits the rebuild to matrices whose w grows
        // towards negative z, which the formulas below assume.
        const float sum = F24(Word(0x47)) * c + F24(Word(0x44)) * c;
        if (sum < 0 && m[11] < 0) {
            const float minZ = float(Word(0xD6) & 0xFFFF);
            const float maxZ = float(Word(0xD7) & 0xFFFF);
            // For m[11] = -1, t and n are the distances at which the matrix puts z at -w and at
            // +w. With m[10] = -3 and m[14] = -4 they are 1 and 2. If sum is -0.5 and the depth
            // limits are 0 and 65535, n2 becomes 2 / 1.5 = 1.333, so m[10] turns into -7 and m[14]
            // into -8, while t stays 1.
            const float t = m[14] / (m[10] - 1.0f);
            const float n = m[14] / (m[10] + 1.0f);
            const float n2 = (n * t) / (((t - n) * sum) / (maxZ * c - minZ * c) + t);
            const float m10 = (n2 + t) * (1.0f / (t - n2));
            const float m14 = (t * 2.0f * n2) * (1.0f / (t - n2));
            // Both results are checked before either is stored, so a degenerate case such as 0/0
            // leaves the original pair in place and not a half-changed matrix.
            if (!IsNaNBits(m10) && !IsNaNBits(m14)) {
                m[10] = m10;
                m[14] = m14;
            }
        }
    }

    const float *vp = geDerived.vpAdjust;  // X, Y, Z offset, X, Y, Z scale
    // The offset changes sign together with the mirrored y of window rendering.
    const float offsetY = toWindow ? -vp[1] : vp[1];
    for (int c = 0; c < 4; c++) {
        // Adding w times the offset before the perspective divide becomes a plain offset after it.
        // A scale of 0.5 with an offset of 0.25 moves x/w = 1 to 0.75. The w row is left alone, so
        // the perspective itself does not change.
        float *col = &m[4 * c];
        const float w = col[3];
        col[0] = col[0] * vp[3] + w * vp[0];
        col[1] = col[1] * vp[4] + w * offsetY;
        col[2] = col[2] * vp[5] + w * vp[2];
    }
    gl.UniformMatrix4fv(location, 1, GL_FALSE, m);
}

// Through-mode positions are already pixels of the render target, so a plain orthographic matrix
// replaces the GE projection. The two modes differ in swapped bottom and top arguments, which
// mirrors the picture vertically.
void UploadProjThrough(int32_t location) {
    float m[16];
    const float width = float(geDerived.curRTWidth);
    const float height = float(geDerived.curRTHeight);
    if (g_Config.iRenderingMode != 0)
        MakeOrthoGL(m, 0.0f, width, 0.0f, height, 0.0f, 1.0f);
    else
        MakeOrthoGL(m, 0.0f, width, height, 0.0f, 0.0f, 1.0f);
    gl.UniformMatrix4fv(location, 1, GL_FALSE, m);
}

void UploadFogCoef(int32_t location) {
    float fog[2];
    shader_uniforms::FogCoef(fog);
    gl.Uniform2fv(location, 1, fog);
}

// The factor depends on the vertex type as well as on registers, so a change of texture coordinate
// format has to mark DirtyUvScaleOffset too.
void UploadUvScaleOffset(int32_t location, uint32_t vertexType) {
    float uv[4];
    shader_uniforms::UvScaleOffset(shader_uniforms::UvFormatFactor(vertexType), uv);
    gl.Uniform4fv(location, 1, uv);
}

void UploadDepthRange(int32_t location) {
    float scale = F24(Word(0x44));
    float centre = F24(Word(0x47));
    // Undoes the z adjustment that UploadProjMatrix folded in. With scale 100, centre 200,
    // vpAdjust[5] = 0.5 and vpAdjust[2] = 0.1, half is 200, minZ is -(20 - 200) - 200 = -20 and
    // the new centre is 180. An adjusted depth of 0.5z + 0.1 then gives 200 * (0.5z + 0.1) + 180 =
    // 100z + 200, as before.
    if (geDerived.featureFlags & GpuFeature::AccurateDepth) {
        const float half = scale / geDerived.vpAdjust[5];
        const float minZ = -(geDerived.vpAdjust[2] * half - centre) - half;
        scale = half;
        centre = minZ + half;
    }
    // A zero or NaN scale gets an inverse of 0 in place of a division that would give infinity or
    // NaN.
    const float inverse = (scale == 0.0f || std::isnan(scale)) ? 0.0f : 1.0f / scale;
    const float range[4] = {scale, centre, centre, inverse};
    gl.Uniform4fv(location, 1, range);
}

}  // namespace

// ---- ShaderGL ----

ShaderGL::ShaderGL(const char *code, uint32_t stage, bool hardwareTransform)
    : source(code ? code : ""), useHardwareTransform(hardwareTransform),
      isFragment(stage == GL_FRAGMENT_SHADER) {
    if (!code) {
        failed = true;
        return;
    }
    shader = gl.CreateShader(stage);
    const char *text = source.c_str();
    gl.ShaderSource(shader, 1, &text, nullptr);
    gl.CompileShader(shader);
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
        DEBUG_LOG(G3D, "Compiled shader:\n%s\n", text);
        return;
    }
    char infoLog[2048];
    GLsizei length = 0;
    gl.GetShaderInfoLog(shader, sizeof(infoLog), &length, infoLog);
    // GL's length leaves out the terminator. A value outside the buffer is treated as an empty
    // log, so the terminator is written within bounds.
    infoLog[length >= 0 && length < GLsizei(sizeof(infoLog)) ? length : 0] = '\0';
    ERROR_LOG(G3D, "Error in shader compilation!\n");
    ERROR_LOG(G3D, "Info log: %s\n", infoLog);
    ERROR_LOG(G3D, "Shader source:\n%s\n", text);
    CompatReport::SendMessage("Error in shader compilation: info: %s / code: %s", infoLog, text);
    // Name 0 tells the destructor that there is nothing left to delete, while source stays
    // available for error reports and Describe.
    gl.DeleteShader(shader);
    failed = true;
    shader = 0;
}

// Makes a GL call, so the context must be current when a cache entry goes away.
ShaderGL::~ShaderGL() {
    if (shader)
        gl.DeleteShader(shader);
}

// The object does not store its key, so the caller passes it in. The words are copied into the key
// type of the stage, because the two describe functions take different types.
std::string ShaderGL::Describe(int kind, const ShaderKey64 &key) const {
    switch (kind) {
    case 0:
        if (isFragment) {
            FragmentShaderKey k;
            k.word[0] = key.word[0];
            k.word[1] = key.word[1];
            return DescribeFragmentShaderKey(k);
        } else {
            VertexShaderKey k;
            k.word[0] = key.word[0];
            k.word[1] = key.word[1];
            return DescribeVertexShaderKey(k);
        }
    case 1:
        return source;
    default:
        return "N/A";
    }
}

// ---- ProgramGL ----

ProgramGL::ProgramGL(const VertexShaderKey &vertexKey, ShaderGL *vs,
                     const FragmentShaderKey &fragmentKey, ShaderGL *fs, bool hardwareTransform)
    : vertexShader(vs), useHardwareTransform(hardwareTransform) {
    // A program without both stages would draw with whatever the driver makes of it.
    if (!vs || vs->failed || !fs || fs->failed) {
        // A null fs is expected here, since SelectProgram passes one when the fragment writer
        // refuses a key. If both stages are bad, the log names the vertex stage.
        failed = true;
        ERROR_LOG(G3D, "Program not linked: %s shader missing or failed to compile",
                  (!vs || vs->failed) ? "vertex" : "fragment");
        ERROR_LOG(G3D, "VS desc:\n%s\n", DescribeVertexShaderKey(vertexKey).c_str());
        ERROR_LOG(G3D, "FS desc:\n%s\n", DescribeFragmentShaderKey(fragmentKey).c_str());
        return;
    }
    Link(vertexKey, fragmentKey, fs);
}

ProgramGL::~ProgramGL() {
    if (program)
        gl.DeleteProgram(program);
}

// Follows the order GL demands: attach, fix the locations, link, then read back what survived.
// Locations bound after linking would have no effect until another link. On success the program is
// left bound with its sampler units set; on failure the program object is kept for the destructor
// to delete.
void ProgramGL::Link(const VertexShaderKey &vertexKey, const FragmentShaderKey &fragmentKey,
                     ShaderGL *fs) {
    program = gl.CreateProgram();
    gl.AttachShader(program, vertexShader->shader);
    gl.AttachShader(program, fs->shader);
    for (int i = 0; i < AttrCount; i++)
        gl.BindAttribLocation(program, i, kAttributeNames[i]);

    // Both outputs go to colour number 0, where index 1 is the second blend source that the
    // GL_SRC1 factors read.
    if (geDerived.featureFlags & GpuFeature::DualSourceBlend) {
        gl.BindFragDataLocationIndexed(program, 0, 0, "fragColor0");
        gl.BindFragDataLocationIndexed(program, 0, 1, "fragColor1");
    } else if (GpuVersionAtLeast(3, 3, 0)) {
        gl.BindFragDataLocation(program, 0, "fragColor0");
    }

    gl.LinkProgram(program);
    GLint linked = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        GLint length = 0;
        // This length counts the terminating zero while written does not, so the second resize
        // trims the string to the real text.
        gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
        std::string infoLog;
        if (length > 0) {
            infoLog.resize(size_t(length));
            GLsizei written = 0;
            gl.GetProgramInfoLog(program, length, &written, infoLog.data());
            infoLog.resize(written >= 0 && written < length ? size_t(written) : 0);
        }
        ERROR_LOG(G3D, "Could not link program:\n %s", infoLog.c_str());
        ERROR_LOG(G3D, "VS desc:\n%s\n", DescribeVertexShaderKey(vertexKey).c_str());
        ERROR_LOG(G3D, "FS desc:\n%s\n", DescribeFragmentShaderKey(fragmentKey).c_str());
        ERROR_LOG(G3D, "VS:\n%s\n", vertexShader->source.c_str());
        ERROR_LOG(G3D, "FS:\n%s\n", fs->source.c_str());
        CompatReport::SendMessage("Error in shader program link: info: %s / fs: %s / vs: %s",
                                  infoLog.c_str(), fs->source.c_str(),
                                  vertexShader->source.c_str());
        failed = true;
        return;
    }

    INFO_LOG(G3D, "Linked shader: vs %i fs %i", int(vertexShader->shader), int(fs->shader));
    ReadLocations(vertexKey);

    // Uniform1i acts on the bound program, hence the bind first. Units 1 and 2 match
    // StateMapping.cpp, which puts the framebuffer copy on GL_TEXTURE1 and the test texture on
    // GL_TEXTURE2. Samplers have no dirty bit, so this is the one place that sets them.
    gl.UseProgram(program);
    gl.Uniform1i(u_tex, 0);
    gl.Uniform1i(u_fbotex, 1);
    gl.Uniform1i(u_testtex, 2);
    // A new program holds no GE values yet, so each group starts stale; availableUniforms filters
    // out those it lacks.
    dirtyUniforms = 0xFFFFFFFF;
}

// GL answers -1 for a uniform that the shader lacks or the linker dropped. A group that ends up
// outside availableUniforms is not uploaded for the life of the program, so a new uniform needs an
// entry both here and in UploadUniforms.
void ProgramGL::ReadLocations(const VertexShaderKey &vertexKey) {
    auto at = [this](const char *name) { return gl.GetUniformLocation(program, name); };
    u_stencilReplaceValue = at("u_stencilReplaceValue");
    u_tex = at("tex");
    u_proj = at("u_proj");
    u_proj_through = at("u_proj_through");
    u_texenv = at("u_texenv");
    u_view = at("u_view");
    u_texmtx = at("u_texmtx");
    u_world = at("u_world");
    u_depthRange = at("u_depthRange");
    // Holds the longest name built here, such as u_lightspotCoef3 with 16 characters and its
    // terminator.
    char name[32];
    for (int i = 0; i < 8; i++) {
        snprintf(name, sizeof(name), "u_bone%i", i);
        u_bone[i] = at(name);
    }
    u_fbotex = at("fbotex");
    u_blendFixA = at("u_blendFixA");
    u_blendFixB = at("u_blendFixB");
    u_fbotexSize = at("u_fbotexSize");
    u_alphacolorref = at("u_alphacolorref");
    u_alphacolormask = at("u_alphacolormask");
    u_testtex = at("testtex");
    u_fogcolor = at("u_fogcolor");
    u_fogcoef = at("u_fogcoef");
    u_uvscaleoffset = at("u_uvscaleoffset");
    u_texclamp = at("u_texclamp");
    u_texclampoff = at("u_texclampoff");
    u_ambient = at("u_ambient");
    u_matambientalpha = at("u_matambientalpha");
    u_matdiffuse = at("u_matdiffuse");
    u_matspecular = at("u_matspecular");
    u_matemissive = at("u_matemissive");
    for (int i = 0; i < 4; i++) {
        auto light = [&](const char *format) {
            snprintf(name, sizeof(name), format, i);
            return at(name);
        };
        u_lightpos[i] = light("u_lightpos%i");
        u_lightdir[i] = light("u_lightdir%i");
        u_lightatt[i] = light("u_lightatt%i");
        u_lightangle[i] = light("u_lightangle%i");
        u_lightspotCoef[i] = light("u_lightspotCoef%i");
        u_lightdiffuse[i] = light("u_lightdiffuse%i");
        u_lightspecular[i] = light("u_lightspecular%i");
        u_lightambient[i] = light("u_lightambient%i");
    }

    // Without skinning the count is 0, which switches off both bone loops. Otherwise the field is
    // turned back into a count, 7 giving 8, before BoneCountForShader. The result must not exceed
    // 8, the size of u_bone.
    boneCount = vertexKey.Bit(kVsKeySkinning)
                    ? BoneCountForShader(int(vertexKey.Bits(kVsKeyBoneCountMinus1, 3)) + 1)
                    : 0;

    attributeMask = 0;
    // An attribute the linker removed reads as -1 and leaves its bit clear, so SelectProgram does
    // not enable an array for it.
    for (int i = 0; i < AttrCount; i++) {
        if (gl.GetAttribLocation(program, kAttributeNames[i]) != -1)
            attributeMask |= 1u << i;
    }

    uint32_t available = 0;
    // Several uniforms can share one bit, so a set bit means that at least one of them exists.
    // That is why UploadUniforms checks locations again inside groups such as DirtyShaderBlend.
    auto has = [&](int32_t location, uint32_t bit) {
        if (location != -1)
            available |= bit;
    };
    has(u_proj, DirtyProjMatrix);
    has(u_proj_through, DirtyProjThroughMatrix);
    has(u_texenv, DirtyTexEnv);
    has(u_alphacolorref, DirtyAlphaColorRef);
    has(u_alphacolormask, DirtyAlphaColorMask);
    has(u_fogcolor, DirtyFogColor);
    has(u_fogcoef, DirtyFogCoef);
    has(u_uvscaleoffset, DirtyUvScaleOffset);
    has(u_texclamp, DirtyTexClamp);
    has(u_depthRange, DirtyTexClamp);
    has(u_world, DirtyWorldMatrix);
    has(u_view, DirtyViewMatrix);
    has(u_texmtx, DirtyTexMatrix);
    has(u_stencilReplaceValue, DirtyStencilReplaceValue);
    has(u_blendFixA, DirtyShaderBlend);
    has(u_blendFixB, DirtyShaderBlend);
    has(u_fbotexSize, DirtyShaderBlend);
    for (int n = 0; n < boneCount; n++)
        has(u_bone[n], uint32_t(DirtyBoneMatrix0) << n);
    has(u_ambient, DirtyAmbient);
    has(u_matambientalpha, DirtyMatAmbientAlpha);
    has(u_matdiffuse, DirtyMatDiffuse);
    has(u_matemissive, DirtyMatEmissive);
    has(u_matspecular, DirtyMatSpecular);
    for (int i = 0; i < 4; i++) {
        if (u_lightdir[i] != -1 || u_lightspecular[i] != -1 || u_lightpos[i] != -1)
            available |= uint32_t(DirtyLight0) << i;
    }
    availableUniforms = available;
}

// Sends the groups that are both stale and present. The program must already be bound, because the
// uniform calls act on the bound one. Clearing the whole dirty set also drops bits for groups the
// program lacks, which loses nothing, as the available set is fixed at link time.
void ProgramGL::UploadUniforms(uint32_t vertexType) {
    const uint32_t bits = availableUniforms & dirtyUniforms;
    dirtyUniforms = 0;
    if (!bits)
        return;

    if (bits & DirtyProjMatrix)
        UploadProjMatrix(u_proj);
    if (bits & DirtyProjThroughMatrix)
        UploadProjThrough(u_proj_through);
    if (bits & DirtyTexEnv)
        UploadRgb(u_texenv, Word(0xCA));
    if (bits & DirtyAlphaColorRef) {
        const uint32_t ref = Word(0xD9);
        const uint32_t test = Word(0xDB);
        // The fourth value is the alpha reference with its mask already applied: reference 0x3C
        // and mask 0xF0 give 0x30, sent as 48.0. The colour reference goes out unmasked.
        float v[4] = {float(ref & 0xFF), float((ref >> 8) & 0xFF), float((ref >> 16) & 0xFF),
                      float(((test >> 8) & 0xFF) & ((test >> 16) & 0xFF))};
        // This vendor's drivers compare in 0-1 units.
        if (gpuFeatures.vendor == GpuVendorImagination) {
            for (float &f : v)
                f *= kByteToFloat;
        }
        gl.Uniform4fv(u_alphacolorref, 1, v);
    }
    if (bits & DirtyAlphaColorMask) {
        const uint32_t mask = Word(0xDA);
        // The alpha mask comes from bits 16 to 23 of word 0xDB, which the group above reads as
        // well, so a change of that word concerns both groups.
        const GLint v[4] = {GLint(mask & 0xFF), GLint((mask >> 8) & 0xFF),
                            GLint((mask >> 16) & 0xFF), GLint((Word(0xDB) >> 16) & 0xFF)};
        gl.Uniform4iv(u_alphacolormask, 1, v);
    }
    if (bits & DirtyFogColor)
        UploadRgb(u_fogcolor, Word(0xCF));
    if (bits & DirtyFogCoef)
        UploadFogCoef(u_fogcoef);
    if (bits & DirtyUvScaleOffset)
        UploadUvScaleOffset(u_uvscaleoffset, vertexType);
    if ((bits & DirtyTexClamp) && u_texclamp != -1) {
        float clamp[4];
        shader_uniforms::TexClamp(clamp);
        gl.Uniform4fv(u_texclamp, 1, clamp);
        if (u_texclampoff != -1) {
            // Turns a texel offset into a fraction of the texture size: 16 texels in a width of
            // 512 become 0.03125.
            const float offset[2] = {
                float(geDerived.curTextureXOffset) / float(geDerived.curTextureWidth),
                float(geDerived.curTextureYOffset) / float(geDerived.curTextureHeight)};
            gl.Uniform2fv(u_texclampoff, 1, offset);
        }
    }
    if (bits & DirtyWorldMatrix)
        UploadMatrix4x3(u_world, geRegisters.worldMatrix);
    if (bits & DirtyViewMatrix)
        UploadMatrix4x3(u_view, geRegisters.viewMatrix);
    if (bits & DirtyTexMatrix)
        UploadMatrix4x3(u_texmtx, geRegisters.tgenMatrix);
    // The depth commands mark the texture-clamp group in this backend.
    if ((bits & DirtyTexClamp) && u_depthRange != -1)
        UploadDepthRange(u_depthRange);
    if (bits & DirtyStencilReplaceValue)
        gl.Uniform1f(u_stencilReplaceValue, shader_uniforms::StencilReplaceValue());
    // The matrices are packed as 12 floats each, so bone 2 starts at index 24.
    for (int n = 0; n < boneCount; n++) {
        if (bits & (uint32_t(DirtyBoneMatrix0) << n))
            UploadMatrix4x3(u_bone[n], &geRegisters.boneMatrix[12 * n]);
    }
    if (bits & DirtyShaderBlend) {
        if (u_blendFixA != -1)
            UploadRgb(u_blendFixA, Word(0xE0));
        if (u_blendFixB != -1)
            UploadRgb(u_blendFixB, Word(0xE1));
        if (u_fbotexSize != -1) {
            const float size[2] = {1.0f / float(geDerived.curRTRenderWidth),
                                   1.0f / float(geDerived.curRTRenderHeight)};
            gl.Uniform2fv(u_fbotexSize, 1, size);
        }
    }
    if (bits & DirtyAmbient) {
        float c[4];
        shader_uniforms::Ambient(c);
        gl.Uniform4fv(u_ambient, 1, c);
    }
    if (bits & DirtyMatAmbientAlpha) {
        float c[4];
        shader_uniforms::MaterialAmbientAlpha(c);
        gl.Uniform4fv(u_matambientalpha, 1, c);
    }
    if (bits & DirtyMatDiffuse)
        UploadRgb(u_matdiffuse, Word(0x56));
    if (bits & DirtyMatEmissive)
        UploadRgb(u_matemissive, Word(0x54));
    if (bits & DirtyMatSpecular) {
        float c[4];
        shader_uniforms::MaterialSpecular(c);
        gl.Uniform4fv(u_matspecular, 1, c);
    }
    // One bit covers a whole light, so a change of one register resends the rest. Light 2 has its
    // direction at 0x6F + 6 = 0x75 and its ambient, diffuse and specular colours at 0x95, 0x96 and
    // 0x97.
    for (int i = 0; i < 4; i++) {
        if (!(bits & (uint32_t(DirtyLight0) << i)))
            continue;
        float pos[3];
        shader_uniforms::LightPosition(i, pos);
        // Sent without a location test, as GL ignores an upload to location -1.
        UploadVec3(u_lightpos[i], pos);
        if (u_lightdir[i] != -1)
            UploadF24Vec3(u_lightdir[i], 0x6F + 3 * i);
        if (u_lightatt[i] != -1)
            UploadF24Vec3(u_lightatt[i], 0x7B + 3 * i);
        if (u_lightangle[i] != -1)
            gl.Uniform1f(u_lightangle[i], F24(Word(0x8B + i)));
        if (u_lightspotCoef[i] != -1)
            gl.Uniform1f(u_lightspotCoef[i], F24(Word(0x87 + i)));
        if (u_lightambient[i] != -1)
            UploadRgb(u_lightambient[i], Word(0x8F + 3 * i));
        if (u_lightdiffuse[i] != -1)
            UploadRgb(u_lightdiffuse[i], Word(0x90 + 3 * i));
        if (u_lightspecular[i] != -1)
            UploadRgb(u_lightspecular[i], Word(0x91 + 3 * i));
    }
}

// ---- ShaderManager ----

ShaderManager::ShaderManager() : codeBuffer(kGlslShaderTextCapacity) {}

ShaderManager::~ShaderManager() {
    ClearCaches();
}

// The order matters: ForgetLastProgram reads lastProgram, which programs owns, and the programs
// hold plain pointers to cached shaders. The pending dirty bits can stay, since programs linked
// later start fully stale. Pointers returned by earlier Select calls dangle after this.
void ShaderManager::ClearCaches() {
    ForgetLastProgram();
    programs.clear();
    vertexCache.clear();
    fragmentCache.clear();
    lastVertexKey = VertexShaderKey{};
    lastFragmentKey = FragmentShaderKey{};
}

// Returns a new object that the caller must own, on failure too. Both stages write into the same
// codeBuffer, which works because ShaderGL copies the text into its own string.
ShaderGL *ShaderManager::CompileVertexShader(const VertexShaderKey &key) {
    if (!VertexShaderWriterGLES(key, codeBuffer.data(), codeBuffer.size())) {
        // Not compiled: a text that did not fit would not be a shader.
        ERROR_LOG(G3D, "Vertex shader text for %s does not fit",
                  DescribeVertexShaderKey(key).c_str());
        return new ShaderGL(nullptr, GL_VERTEX_SHADER, key.Bit(kVsKeyHardwareTransform));
    }
    return new ShaderGL(codeBuffer.data(), GL_VERTEX_SHADER, key.Bit(kVsKeyHardwareTransform));
}

// The result belongs to vertexCache and lives until ClearCaches. SelectProgram must follow before
// the next call, because lastVertexKey moves on here and lastProgram there, and the shortcut below
// relies on the two belonging together.
ShaderGL *ShaderManager::SelectVertexShader(int prim, uint32_t vertexType, VertexShaderKey *key) {
    if (pendingDirty) {
        // The last program gets the bits at once, because the shortcut in SelectProgram uploads
        // without looking at switchDirty. The other programs receive them from switchDirty at the
        // next real switch.
        if (lastProgram)
            lastProgram->dirtyUniforms |= pendingDirty;
        switchDirty |= pendingDirty;
        pendingDirty = 0;
    }

    const bool useHardwareTransform = HardwareTransformAllowed(prim);
    ComputeVertexShaderKey(*key, vertexType, useHardwareTransform);

    if (lastProgram && *key == lastVertexKey) {
        lastVertexShaderSame = true;
        return lastProgram->vertexShader;
    }
    lastVertexShaderSame = false;
    lastVertexKey = *key;

    auto found = vertexCache.find(*key);
    if (found != vertexCache.end())
        return found->second.get();

    std::unique_ptr<ShaderGL> shader(CompileVertexShader(*key));
    // Covers both a GL compile error and text that did not fit. A software-transform shader has no
    // further fallback: it is cached as failed, and SelectProgram then builds a failed program
    // from it.
    if (shader->failed && shader->useHardwareTransform) {
        ERROR_LOG(G3D, "Shader compilation failed, falling back to software transform");
        TranslationCategory &gr = g_TranslationStore.GetCategory("Graphics");
        g_NoticeQueue.Post(gr.Translate("hardware transform error - falling back to software"),
                           2.5f, 0xff3030ff, -1, true, nullptr);
        VertexShaderKey softwareKey;
        ComputeVertexShaderKey(softwareKey, vertexType, false);
        shader.reset(CompileVertexShader(softwareKey));
    }
    // Taken before the move, which empties the local pointer; the object keeps its address inside
    // the map.
    ShaderGL *result = shader.get();
    // Under the state's own key, so the same state finds the fallback without compiling again.
    vertexCache[*key] = std::move(shader);
    cachesChanged = true;
    return result;
}

// Programs are looked up by shader pointer, so vs must come from SelectVertexShader; the vertex
// key serves for linking and error text. Fragment keys the writer refuses give a null fs, so for
// one vertex shader they share a single failed program.
ProgramGL *ShaderManager::SelectProgram(const VertexShaderKey &vertexKey, ShaderGL *vs,
                                        uint32_t vertexType) {
    FragmentShaderKey fragmentKey;
    ComputeFragmentShaderKey(fragmentKey);
    // The last program is taken to be still bound, so this path makes no bind. Code that binds
    // another program in between must call ForgetLastProgram, or these uploads go to the wrong
    // one.
    if (lastVertexShaderSame && lastProgram && fragmentKey == lastFragmentKey) {
        lastProgram->UploadUniforms(vertexType);
        return lastProgram;
    }
    lastFragmentKey = fragmentKey;

    ShaderGL *fs;
    auto found = fragmentCache.find(fragmentKey);
    if (found != fragmentCache.end()) {
        fs = found->second.get();
    } else {
        std::unique_ptr<ShaderGL> shader;
        if (FragmentShaderWriterGLES(fragmentKey, codeBuffer.data(), codeBuffer.size()))
            shader = std::make_unique<ShaderGL>(codeBuffer.data(), GL_FRAGMENT_SHADER, false);
        fs = shader.get();
        fragmentCache[fragmentKey] = std::move(shader);
        cachesChanged = true;
    }

    ProgramGL *program = nullptr;
    // There is no break at the match, because the loop also hands the collected dirty bits to each
    // linked program; stopping early would lose them when switchDirty is cleared.
    for (LinkedProgram &entry : programs) {
        entry.program->dirtyUniforms |= switchDirty;
        if (entry.vertexShader == vs && entry.fragmentShader == fs)
            program = entry.program.get();
    }
    switchDirty = 0;

    if (!program) {
        auto created = std::make_unique<ProgramGL>(vertexKey, vs, fragmentKey, fs,
                                                   vs ? vs->useHardwareTransform : false);
        program = created.get();
        programs.push_back({vs, fs, std::move(created)});
    }

    // lastFragmentKey already belongs to the failed program, so lastProgram has to be cleared or
    // the shortcut above could match on the next draw.
    if (program->failed) {
        // Nothing is bound; the caller skips the draw.
        ForgetLastProgram();
        return program;
    }

    gl.UseProgram(program->program);

    // Sends just the differences to GL: going from mask 0x23 to 0x07, enable is 0x04 and disable
    // is 0x20. With no last program nothing is assumed about the arrays, so each location is set
    // one way or the other.
    uint32_t enable, disable;
    if (lastProgram) {
        enable = program->attributeMask & ~lastProgram->attributeMask;
        disable = lastProgram->attributeMask & ~program->attributeMask;
    } else {
        enable = program->attributeMask;
        disable = ~program->attributeMask;
    }
    for (int i = 0; i < AttrCount; i++) {
        if (enable & (1u << i))
            gl.EnableVertexAttribArray(i);
        else if (disable & (1u << i))
            gl.DisableVertexAttribArray(i);
    }

    // Uploads come after UseProgram, and lastProgram changes after its mask has been compared.
    program->UploadUniforms(vertexType);
    lastProgram = program;
    return program;
}

// Switches off the arrays enabled for the last program and forces the next draw through a full
// bind. The caches stay, so that draw pays for a lookup and not for a link. A second call in a row
// does nothing.
void ShaderManager::ForgetLastProgram() {
    if (lastProgram) {
        for (int i = 0; i < AttrCount; i++) {
            if (lastProgram->attributeMask & (1u << i))
                gl.DisableVertexAttribArray(i);
        }
    }
    lastProgram = nullptr;
    lastVertexShaderSame = false;
}
