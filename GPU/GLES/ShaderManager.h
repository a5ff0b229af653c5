#pragma once

// The OpenGL backend's caches of compiled GLSL shaders (by shader key) and linked programs (by
// key pair), and the upload of the uniform groups that changed since a program last drew.
// Used only on the thread that owns the GL context.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GPU/Common/ShaderId.h"

// Fixed for every program.
enum ShaderAttribute : int {
    AttrPosition = 0,
    AttrTexcoord = 1,
    AttrNormal = 2,
    AttrW1 = 3,
    AttrW2 = 4,
    AttrColor0 = 5,
    AttrColor1 = 6,
    AttrCount = 7,
};

// One compiled shader. A failed compile keeps its text and has name 0.
class ShaderGL {
public:
    // stage is GL_VERTEX_SHADER or GL_FRAGMENT_SHADER. A null code makes a failed shader
    // without asking GL (a text the writer could not produce).
    ShaderGL(const char *code, uint32_t stage, bool useHardwareTransform);
    ~ShaderGL();
    ShaderGL(const ShaderGL &) = delete;
    ShaderGL &operator=(const ShaderGL &) = delete;

    // Kind 0: the key's text form (as a fragment or vertex key by the stage); 1: the source;
    // anything else "N/A".
    std::string Describe(int kind, const ShaderKey64 &key) const;

    uint32_t shader = 0;
    std::string source;
    bool failed = false;
    bool useHardwareTransform = false;
    bool isFragment = false;
};

// One linked program. A program that could not be linked (a missing or failed shader, or a
// link error) is kept with `failed` set so that it is not tried again; it is never bound and
// the draws that select it must be skipped.
class ProgramGL {
public:
    ProgramGL(const VertexShaderKey &vertexKey, ShaderGL *vertexShader,
              const FragmentShaderKey &fragmentKey, ShaderGL *fragmentShader,
              bool useHardwareTransform);
    ~ProgramGL();
    ProgramGL(const ProgramGL &) = delete;
    ProgramGL &operator=(const ProgramGL &) = delete;

    // Uploads the dirty groups the program has and clears its dirty set.
    void UploadUniforms(uint32_t vertexType);

    ShaderGL *vertexShader;
    bool useHardwareTransform;
    bool failed = false;
    uint32_t program = 0;
    uint32_t availableUniforms = 0;
    uint32_t dirtyUniforms = 0;
    uint32_t attributeMask = 0;  // bit i: the program reads attribute location i

    int32_t u_stencilReplaceValue = -1, u_tex = -1, u_proj = -1, u_proj_through = -1,
            u_texenv = -1, u_view = -1, u_texmtx = -1, u_world = -1, u_depthRange = -1;
    int32_t u_bone[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t boneCount = 0;
    int32_t u_fbotex = -1, u_blendFixA = -1, u_blendFixB = -1, u_fbotexSize = -1,
            u_alphacolorref = -1, u_alphacolormask = -1, u_testtex = -1, u_fogcolor = -1,
            u_fogcoef = -1, u_uvscaleoffset = -1, u_texclamp = -1, u_texclampoff = -1,
            u_ambient = -1, u_matambientalpha = -1, u_matdiffuse = -1, u_matspecular = -1,
            u_matemissive = -1;
    int32_t u_lightpos[4] = {-1, -1, -1, -1}, u_lightdir[4] = {-1, -1, -1, -1},
            u_lightatt[4] = {-1, -1, -1, -1}, u_lightangle[4] = {-1, -1, -1, -1},
            u_lightspotCoef[4] = {-1, -1, -1, -1}, u_lightdiffuse[4] = {-1, -1, -1, -1},
            u_lightspecular[4] = {-1, -1, -1, -1}, u_lightambient[4] = {-1, -1, -1, -1};

private:
    void Link(const VertexShaderKey &vertexKey, const FragmentShaderKey &fragmentKey,
              ShaderGL *fragmentShader);
    void ReadLocations(const VertexShaderKey &vertexKey);
};

class ShaderManager {
public:
    ShaderManager();
    ~ShaderManager();
    ShaderManager(const ShaderManager &) = delete;
    ShaderManager &operator=(const ShaderManager &) = delete;

    // First call of a draw: the vertex shader for the GE state, primitive and vertex type.
    // A hardware-transform shader that does not compile is replaced by the software-transform
    // one (see its useHardwareTransform); *key stays the key of the state.
    ShaderGL *SelectVertexShader(int prim, uint32_t vertexType, VertexShaderKey *key);
    // Second call, with what the first returned: binds the program for it and the current
    // fragment state, switches the attribute arrays and uploads the dirty uniforms. Never
    // null; a returned program with `failed` set is not bound and the draw must be skipped.
    ProgramGL *SelectProgram(const VertexShaderKey &vertexKey, ShaderGL *vertexShader,
                             uint32_t vertexType);
    // Before someone else draws with a program of its own.
    void ForgetLastProgram();

    // The command handlers mark stale uniform groups here.
    void DirtyUniform(uint32_t bits) { pendingDirty |= bits; }

    // Deletes every shader and program (the owner's choice of when).
    void ClearCaches();

    size_t NumVertexShaders() const { return vertexCache.size(); }
    size_t NumFragmentShaders() const { return fragmentCache.size(); }
    size_t NumPrograms() const { return programs.size(); }

    struct LinkedProgram {
        ShaderGL *vertexShader;
        ShaderGL *fragmentShader;
        std::unique_ptr<ProgramGL> program;
    };

    std::vector<LinkedProgram> programs;  // in creation order
    bool lastVertexShaderSame = false;
    FragmentShaderKey lastFragmentKey{};
    VertexShaderKey lastVertexKey{};
    ProgramGL *lastProgram = nullptr;
    uint32_t pendingDirty = 0;
    uint32_t switchDirty = 0;
    // A null fragment entry: the writer refused the key.
    std::map<FragmentShaderKey, std::unique_ptr<ShaderGL>, ShaderKeyLess> fragmentCache;
    std::map<VertexShaderKey, std::unique_ptr<ShaderGL>, ShaderKeyLess> vertexCache;
    bool cachesChanged = false;

private:
    ShaderGL *CompileVertexShader(const VertexShaderKey &key);

    std::vector<char> codeBuffer;
};
