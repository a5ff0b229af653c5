// GE vertex lighting against OpenGL's fixed-function lighting in Mesa's compatibility profile
// (llvmpipe): each case lights one point both ways and the read-back colour must agree within
// 1/255.
//
// The two models agree term by term (global ambient, emissive, per-light ambient, diffuse and
// Blinn specular with the viewer along +z, attenuation and spot cones) where the cases stay:
// - GL takes the result alpha from the diffuse material; the GE multiplies the global ambient
//   alpha by the ambient material's. With a global ambient alpha of 1 the diffuse alpha given to
//   GL is the GE's ambient material alpha.
// - GL adds specular only where N.L > 0; the GE wherever N.H > 0: lights face the vertex.
// - The GE clamps point attenuation to 1; the constant term here is at least 1.
// - GL has no powered diffuse (computation 2); the hand-computed tests cover it.
// - The GE computes in world space, GL in eye space: the model-view matrix is the identity.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "GPU/Common/SoftwareTransformCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/gpu/SoftwareTransformTestUtil.h"

using platform::gl;
using namespace gpu_test;

namespace {

// Compatibility-profile entry points that the shared table (core only) does not carry.
struct LegacyGl {
    // All pointers are null until Load has filled them, so nothing here may be called before it
    // returns true.
    void (*Begin)(GLenum) = nullptr;
    void (*End)() = nullptr;
    void (*Vertex3f)(GLfloat, GLfloat, GLfloat) = nullptr;
    void (*Normal3f)(GLfloat, GLfloat, GLfloat) = nullptr;
    void (*Color4f)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*TexCoord2f)(GLfloat, GLfloat) = nullptr;
    void (*MatrixMode)(GLenum) = nullptr;
    void (*LoadIdentity)() = nullptr;
    void (*LoadMatrixf)(const GLfloat *) = nullptr;
    void (*Lightfv)(GLenum, GLenum, const GLfloat *) = nullptr;
    void (*Lightf)(GLenum, GLenum, GLfloat) = nullptr;
    void (*LightModelfv)(GLenum, const GLfloat *) = nullptr;
    void (*LightModeli)(GLenum, GLint) = nullptr;
    void (*Materialfv)(GLenum, GLenum, const GLfloat *) = nullptr;
    void (*Materialf)(GLenum, GLenum, GLfloat) = nullptr;
    void (*ColorMaterial)(GLenum, GLenum) = nullptr;
    void (*TexEnvi)(GLenum, GLenum, GLint) = nullptr;

    // Takes eglGetProcAddress from the EGL library and looks up each entry point by name. It goes
    // on after a missing one, so that error lists them all. The library stays open because the
    // pointers lead into it. EGL may return a pointer even for a function the context does not
    // support, so success here does not prove a compatibility context; InitGl finds that out from
    // glGetError.
    bool Load(std::string *error) {
        void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
        auto getProc = library ? reinterpret_cast<void *(*)(const char *)>(dlsym(library, "eglGetProcAddress"))
                               : nullptr;
        if (!getProc) {
            *error = "eglGetProcAddress not found";
            return false;
        }
        bool ok = true;
        // Casts to the type of the pointer passed in, so one lambda serves every signature.
        auto load = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(getProc(name));
            if (!fn) {
                *error += std::string(" ") + name;
                ok = false;
            }
        };
        load(Begin, "glBegin");
        load(End, "glEnd");
        load(Vertex3f, "glVertex3f");
        load(Normal3f, "glNormal3f");
        load(Color4f, "glColor4f");
        load(TexCoord2f, "glTexCoord2f");
        load(MatrixMode, "glMatrixMode");
        load(LoadIdentity, "glLoadIdentity");
        load(LoadMatrixf, "glLoadMatrixf");
        load(Lightfv, "glLightfv");
        load(Lightf, "glLightf");
        load(LightModelfv, "glLightModelfv");
        load(LightModeli, "glLightModeli");
        load(Materialfv, "glMaterialfv");
        load(Materialf, "glMaterialf");
        load(ColorMaterial, "glColorMaterial");
        load(TexEnvi, "glTexEnvi");
        return ok;
    }
};

// Fixed-function constants (not in the core header).
constexpr GLenum kLighting = 0x0B50, kLight0 = 0x4000, kColorMaterial = 0x0B57, kTexture2D = 0x0DE1;
constexpr GLenum kAmbient = 0x1200, kDiffuse = 0x1201, kSpecular = 0x1202, kPosition = 0x1203;
constexpr GLenum kSpotDirection = 0x1204, kSpotExponent = 0x1205, kSpotCutoff = 0x1206;
constexpr GLenum kConstantAtt = 0x1207, kLinearAtt = 0x1208, kQuadraticAtt = 0x1209;
constexpr GLenum kEmission = 0x1600, kShininess = 0x1601, kAmbientAndDiffuse = 0x1602;
constexpr GLenum kLightModelAmbient = 0x0B53, kLightModelColorControl = 0x81F8;
constexpr GLenum kSingleColor = 0x81F9, kSeparateSpecularColor = 0x81FA;
constexpr GLenum kModelView = 0x1700, kProjection = 0x1701, kPoints = 0x0000;
constexpr GLenum kTextureEnv = 0x2300, kTextureEnvMode = 0x2200, kModulate = 0x2100;

// One light in GE terms, used by both LightOnGe and LightOnGl. For a directional light, pos is the
// direction towards the light and need not have unit length.
struct Light {
    int type;     // 0 directional, 1 point, 2 spot
    int compute;  // 0 diffuse, 1 diffuse and specular
    float pos[3];
    // Points from the target back to the light, the opposite of GL's spot direction.
    float dir[3];
    // Constant, linear and quadratic factors, in that order.
    float att[3];
    float spotExponent, spotCutoff;  // the cutoff as a cosine
    // Red is in the low byte: 0xBBGGRR.
    uint32_t ambient, diffuse, specular;
};

// Colours hold red in the low byte. Only vertexColor carries its own alpha, in the top byte; the
// alpha of the material is the separate materialAlpha.
struct Case {
    const char *what;
    uint32_t globalAmbient, emissive, materialAmbient, materialDiffuse, materialSpecular;
    uint8_t materialAlpha;
    float power;
    // Keeps the specular part in colour 1 instead of adding it to colour 0.
    bool separate;
    int update;  // 0, 3 (ambient and diffuse) or 4 (specular) from the vertex colour
    uint32_t vertexColor;
    float pos[3], normal[3];  // the normal has unit length
    std::vector<Light> lights;
};

// For example, 0x102030 gives red 48/255, green 32/255 and blue 16/255. The default alpha of 1 is
// what keeps the global ambient alpha from changing the result.
void Rgb(float out[4], uint32_t rgb, float alpha = 1.0f) {
    out[0] = (rgb & 0xFF) / 255.0f;
    out[1] = ((rgb >> 8) & 0xFF) / 255.0f;
    out[2] = ((rgb >> 16) & 0xFF) / 255.0f;
    out[3] = alpha;
}

// A vector takes three consecutive registers, one per component.
void SetGeFloats(int command, const float v[3]) {
    for (int k = 0; k < 3; k++)
        SetReg(command + k, Float24(v[k]));
}

// GE floats keep 16 mantissa bits; GL gets the same values.
float GeRounded(float v) {
    // A value such as 0.25 comes back unchanged, while 0.3 loses its low bits. Without this step
    // the two sides would light slightly different scenes.
    return GeFloat24(Float24(v));
}

// The GE result of the case: colour 0 and colour 1 of the transformed vertex.
TransformedVertex LightOnGe(const Case &c) {
    // Clears the lights and materials of the previous case; the loop below sets only the lights
    // this case has.
    ResetGeState();
    // Three rows of a rotation followed by a translation of zero, so world and view space both
    // equal the vertex's own space.
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(identity, identity + 12, geRegisters.worldMatrix);
    std::copy(identity, identity + 12, geRegisters.viewMatrix);
    geDerived.curTextureWidth = geDerived.curTextureHeight = 1;
    SetReg(0x17, 1);
    SetReg(0x5C, c.globalAmbient);
    // A global ambient alpha of 1, so the resulting alpha is that of the ambient material, as it
    // is on the GL side.
    SetReg(0x5D, 0xFF);
    SetReg(0x54, c.emissive);
    SetReg(0x55, c.materialAmbient);
    SetReg(0x58, c.materialAlpha);
    SetReg(0x56, c.materialDiffuse);
    SetReg(0x57, c.materialSpecular);
    SetReg(0x5B, Float24(c.power));
    SetReg(0x5E, c.separate);
    // Selects which materials the vertex colour replaces. The two values are bit masks: 3 stands
    // for ambient and diffuse together, 4 for specular.
    SetReg(0x53, c.update == 3 ? 3 : c.update == 4 ? 4 : 0);
    for (size_t i = 0; i < c.lights.size(); i++) {
        const Light &l = c.lights[i];
        SetReg(0x18 + int(i), 1);
        // The light type goes above bit 8 and the computation below it, so a point light with
        // specular is 0x101 and a diffuse spot 0x200.
        SetReg(0x5F + int(i), uint32_t(l.type) << 8 | uint32_t(l.compute));
        // Vectors take three registers per light: the position of light 1 starts at 0x66. The
        // exponent and cutoff below take one register per light.
        SetGeFloats(0x63 + 3 * int(i), l.pos);
        SetGeFloats(0x6F + 3 * int(i), l.dir);
        SetGeFloats(0x7B + 3 * int(i), l.att);
        SetReg(0x87 + int(i), Float24(l.spotExponent));
        SetReg(0x8B + int(i), Float24(l.spotCutoff));
        // The three colours of a light sit next to each other, so light 1 uses 0x92, 0x93 and
        // 0x94.
        SetReg(0x8F + 3 * int(i), l.ambient);
        SetReg(0x90 + 3 * int(i), l.diffuse);
        SetReg(0x91 + 3 * int(i), l.specular);
    }

    using namespace GeVtype;
    // The vertex carries a colour only when a material is taken from it.
    const uint32_t type = (FmtFloat << PosShift) | (FmtFloat << NrmShift) | (c.update ? Col8888 << ColShift : 0);
    GuestVertex v;
    std::copy(c.pos, c.pos + 3, v.pos);
    std::copy(c.normal, c.normal + 3, v.normal);
    v.color = c.vertexColor;
    const DecodedBatch batch = DecodeVertices(type, {v});
    TransformedVertex out{};
    uint16_t index = 0;
    uint16_t *inds = &index;
    int numDecoded = 1, drawIndexCount = 0;
    bool indexed = false;
    TransformedVertex *drawBuffer = nullptr;
    SoftwareTransformParams params;
    params.decoded = batch.decoded.data();
    // The transform writes straight into out, which has room for this one vertex.
    params.transformed = &out;
    SoftwareTransformResult result;
    TransformVerticesOnCpu(3, 1, type, inds, batch.layout, numDecoded, drawBuffer, drawIndexCount, indexed, params,
                           result);
    return out;
}

// Lights single points both ways and restores the global state it touches. A test calls InitGl
// once and may use LightOnGl only if that succeeded; LightOnGe needs no GL.
class LightingMesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        // Fixed settings, so the result does not depend on what the configuration held before the
        // test.
        g_Config.bSoftwareSkinning = true;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexDecJit = false;
    }
    void TearDown() override {
        // If Load failed, fbo_ is still 0 and the legacy pointers may be null, so none of this may
        // run. A failure later in InitGl does get cleaned up.
        if (fbo_) {
            // The context is shared with the other GL tests.
            gl.Disable(kColorMaterial);
            for (int i = 0; i < 8; i++)
                gl.Disable(kLight0 + i);
            // Undoes the flattening projection, which would collapse anything another test draws
            // with the fixed-function matrices, and leaves model-view as the current matrix mode.
            legacy_.MatrixMode(kProjection);
            legacy_.LoadIdentity();
            legacy_.MatrixMode(kModelView);
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffers(1, &fbo_);
            gl.DeleteRenderbuffers(1, &rbo_);
            gl.DeleteTextures(1, &black_);
        }
        geDerived = savedDerived_;
        geRegisters = savedRegisters_;
        g_Config = savedConfig_;
    }

    // Builds a 1x1 RGBA8 target and the state that stays the same for all cases. Needs a current
    // context. On failure it returns false with the reason in error, and TearDown frees what was
    // made.
    bool InitGl(std::string *error) {
        if (!legacy_.Load(error))
            return false;
        gl.GenRenderbuffers(1, &rbo_);
        gl.BindRenderbuffer(GL_RENDERBUFFER, rbo_);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1);
        gl.GenFramebuffers(1, &fbo_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo_);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo_);
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            *error = "incomplete framebuffer";
            return false;
        }
        gl.Viewport(0, 0, 1, 1);
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_BLEND);
        // Program 0 selects the fixed-function pipeline; with a program bound, the lighting state
        // would have no effect.
        gl.UseProgram(0);
        gl.BindVertexArray(0);

        // A black texture, modulated, leaves only the separate specular colour.
        const uint8_t black[4] = {0, 0, 0, 0};
        gl.GenTextures(1, &black_);
        gl.BindTexture(GL_TEXTURE_2D, black_);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
        // The default minifying filter needs mipmaps. With a single level the texture would be
        // incomplete and texturing would act as if disabled, leaving the primary colour in place.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        legacy_.TexEnvi(kTextureEnv, kTextureEnvMode, kModulate);

        // Every point lands on the one pixel; lighting sees the model-view (identity) only.
        const float flatten[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Only the last element is 1, so every vertex ends up at clip position (0, 0, 0, 1), the
        // centre of the viewport.
        legacy_.MatrixMode(kProjection);
        legacy_.LoadMatrixf(flatten);
        // GL transforms a light's position and spot direction by the model-view matrix in force
        // when they are set, so it has to stay the identity while LightOnGl runs.
        legacy_.MatrixMode(kModelView);
        legacy_.LoadIdentity();
        // Catches an error from any call above. In a core context the legacy calls fail here
        // rather than giving wrong colours later.
        if (GLenum e = gl.GetError(); e != GL_NO_ERROR) {
            *error = "fixed-function set-up failed, GL error " + std::to_string(e) +
                     " (not a compatibility context?)";
            return false;
        }
        return true;
    }

    // Lights the point with GL; specularOnly draws through the black texture.
    void LightOnGl(const Case &c, bool specularOnly, uint8_t out[4]) {
        float v[4];
        // Materials tracked by the colour are not set while tracking is on.
        gl.Disable(kColorMaterial);
        gl.Enable(kLighting);
        Rgb(v, c.globalAmbient);
        legacy_.LightModelfv(kLightModelAmbient, v);
        // With the separate setting, GL adds specular after texturing, so the black texture cannot
        // remove it.
        legacy_.LightModeli(kLightModelColorControl, c.separate ? kSeparateSpecularColor : kSingleColor);
        const float alpha = c.materialAlpha / 255.0f;
        Rgb(v, c.emissive);
        legacy_.Materialfv(GL_FRONT_AND_BACK, kEmission, v);
        Rgb(v, c.materialAmbient, alpha);
        legacy_.Materialfv(GL_FRONT_AND_BACK, kAmbient, v);
        Rgb(v, c.materialDiffuse, alpha);
        legacy_.Materialfv(GL_FRONT_AND_BACK, kDiffuse, v);
        Rgb(v, c.materialSpecular);
        legacy_.Materialfv(GL_FRONT_AND_BACK, kSpecular, v);
        // GL accepts a shininess from 0 to 128 only, which limits the power a case may use.
        legacy_.Materialf(GL_FRONT_AND_BACK, kShininess, GeRounded(c.power));
        if (c.update) {
            // The mode is set before tracking is enabled. The other way round, the current colour
            // would at once overwrite the materials of whatever mode was in force, including those
            // just set.
            legacy_.ColorMaterial(GL_FRONT_AND_BACK, c.update == 3 ? kAmbientAndDiffuse : kSpecular);
            gl.Enable(kColorMaterial);
        }
        // Turns off lights left on by an earlier case with more of them.
        for (int i = 0; i < 8; i++)
            gl.Disable(kLight0 + i);
        for (size_t i = 0; i < c.lights.size(); i++) {
            const Light &l = c.lights[i];
            const GLenum light = kLight0 + GLenum(i);
            gl.Enable(light);
            // A w of 0 makes GL take the position as a direction, which it normalises; a w of 1
            // makes it a point.
            const float position[4] = {GeRounded(l.pos[0]), GeRounded(l.pos[1]), GeRounded(l.pos[2]),
                                       l.type == 0 ? 0.0f : 1.0f};
            legacy_.Lightfv(light, kPosition, position);
            Rgb(v, l.ambient);
            legacy_.Lightfv(light, kAmbient, v);
            Rgb(v, l.diffuse);
            legacy_.Lightfv(light, kDiffuse, v);
            // GL computes specular for every light, so a diffuse-only light gets a black specular
            // colour to match the GE.
            Rgb(v, l.compute ? l.specular : 0);
            legacy_.Lightfv(light, kSpecular, v);
            const bool point = l.type != 0;
            // For a directional light these are GL's defaults, which give an attenuation of 1.
            legacy_.Lightf(light, kConstantAtt, point ? GeRounded(l.att[0]) : 1.0f);
            legacy_.Lightf(light, kLinearAtt, point ? GeRounded(l.att[1]) : 0.0f);
            legacy_.Lightf(light, kQuadraticAtt, point ? GeRounded(l.att[2]) : 0.0f);
            // The GE's spot direction points back to the light.
            const float spotDir[3] = {-GeRounded(l.dir[0]), -GeRounded(l.dir[1]), -GeRounded(l.dir[2])};
            legacy_.Lightfv(light, kSpotDirection, spotDir);
            const bool spot = l.type >= 2;
            // An exponent of 0 leaves the light even across the cone. GL limits this value to 128
            // as well.
            legacy_.Lightf(light, kSpotExponent, spot ? GeRounded(l.spotExponent) : 0.0f);
            // GL wants the half-angle in degrees: a cosine of 0.7 becomes about 45.6. The special
            // value 180 means no cone at all, which suits the other light types.
            legacy_.Lightf(light, kSpotCutoff,
                           spot ? std::acos(GeRounded(l.spotCutoff)) * 180.0f / float(M_PI) : 180.0f);
        }
        if (specularOnly)
            gl.Enable(kTexture2D);
        else
            gl.Disable(kTexture2D);

        // If the point were not drawn, the read-back would show mid-grey instead of the colour of
        // an earlier draw.
        gl.ClearColor(0.5f, 0.5f, 0.5f, 0.5f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        const uint32_t vc = c.vertexColor;
        // GL lights the vertex with the colour, normal and texture coordinate current at the
        // Vertex3f call, so that call comes last. The colour matters only while a material tracks
        // it.
        legacy_.Begin(kPoints);
        legacy_.Color4f((vc & 0xFF) / 255.0f, ((vc >> 8) & 0xFF) / 255.0f, ((vc >> 16) & 0xFF) / 255.0f,
                        (vc >> 24) / 255.0f);
        // Normalisation is not switched on here, so the normal must already have unit length.
        legacy_.Normal3f(c.normal[0], c.normal[1], c.normal[2]);
        legacy_.TexCoord2f(0.5f, 0.5f);
        legacy_.Vertex3f(c.pos[0], c.pos[1], c.pos[2]);
        legacy_.End();
        gl.ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
        gl.Disable(kLighting);
        gl.Disable(kTexture2D);
    }

    LegacyGl legacy_;
    GLuint fbo_ = 0, rbo_ = 0, black_ = 0;

private:
    decltype(g_Config) savedConfig_;
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
};

// Allows a difference of 1 because the two sides may round to 8 bits differently. Pass 3 channels
// to leave alpha out.
void ExpectWithinOne(const uint8_t gl[4], const int ge[4], int channels, const std::string &what) {
    for (int k = 0; k < channels; k++)
        EXPECT_NEAR(int(gl[k]), ge[k], 1) << what << " channel " << k;
}

// Runs every case through LightOnGe and LightOnGl and compares the full colour; cases with
// separate specular are drawn a second time to compare that part alone.
TEST_F(LightingMesaTest, VertexLightingMatchesFixedFunction) {
    REQUIRE_GL_CONTEXT();
    std::string error;
    // Stops before any null legacy pointer could be called; TearDown still runs.
    ASSERT_TRUE(InitGl(&error)) << error;

    // 0.36 + 0.64 = 1, so normals built from s, t and a zero have unit length.
    const float s = 0.6f, t = 0.8f;
    const Light sun{0, 0, {0.3f, 0.4f, 1.2f}, {}, {}, 0, 0, 0x102030, 0x80C0FF, 0};
    // With normal (0, 0, 1), N.L is 0.8. The half vector between (0, 0.6, 0.8) and the viewer
    // gives N.H of about 0.949, and raised to the power 16 about 0.43, so the highlight is clearly
    // visible but not saturated.
    const Light shinySun{0, 1, {0.0f, 0.6f, 0.8f}, {}, {}, 0, 0, 0x000000, 0x606060, 0xFFE0C0};
    // From the vertex in the attenuation case the squared distance is 6.8125, so the divisor is
    // about 1 + 0.65 + 0.85 = 2.5 and the light arrives at roughly 0.4 of its strength.
    const Light lamp{1, 1, {1.0f, -1.0f, 2.0f}, {}, {1.0f, 0.25f, 0.125f}, 0, 0, 0x202020, 0xFFFFFF, 0x80FF80};
    // Seen from (0.2, 0.1, 0), the cosine to the axis is about 0.986, above the cutoff of 0.7. The
    // exponent 4 dims it to about 0.94.
    const Light spot{2, 0, {0.0f, 0.0f, 3.0f}, {0.1f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.05f}, 4.0f, 0.7f,
                     0x101010, 0xF0E0D0, 0};
    // Seen from the origin, the cosine to the axis is about 0.16, below 0.9. The normal faces the
    // light, so only the cone can remove its diffuse part; GL drops the ambient part of the light
    // with it.
    const Light offSpot{2, 0, {3.0f, 0.0f, 0.5f}, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, 2.0f, 0.9f,
                        0x404040, 0xFFFFFF, 0};
    // The rows that take a material from the vertex colour set that material to black, so a side
    // that ignored the vertex colour would lose the term.
    const Case cases[] = {
        {"directional diffuse with ambient and emissive", 0x202020, 0x001020, 0x8080FF, 0xC0A080, 0, 0xFF, 1, false,
         0, 0xFFFFFFFF, {0.5f, 0.25f, 0}, {s, 0, t}, {sun}},
        {"point with attenuation", 0x000000, 0, 0xFFFFFF, 0xFFFFFF, 0x808080, 0xC0, 10, false, 0, 0xFFFFFFFF,
         {0.25f, 0.5f, 0.0f}, {0, s, t}, {lamp}},
        {"spot inside its cone", 0x101010, 0, 0xFFFFFF, 0xFFFFFF, 0, 0xFF, 1, false, 0, 0xFFFFFFFF,
         {0.2f, 0.1f, 0.0f}, {0, 0, 1}, {spot}},
        {"spot outside its cone", 0x101010, 0x000030, 0xFFFFFF, 0xFFFFFF, 0, 0xFF, 1, false, 0, 0xFFFFFFFF,
         {0.0f, 0.0f, 0.0f}, {t, 0, s}, {offSpot}},
        {"specular summed into colour 0", 0x000000, 0, 0x404040, 0x8080FF, 0xFFFFFF, 0xFF, 16, false, 0,
         0xFFFFFFFF, {0, 0, 0}, {0, 0, 1}, {shinySun}},
        {"separate specular", 0x000000, 0, 0x404040, 0x8080FF, 0xFFFFFF, 0xFF, 16, true, 0, 0xFFFFFFFF, {0, 0, 0},
         {0, 0, 1}, {shinySun}},
        {"two lights, separate specular", 0x080808, 0x000010, 0x806040, 0x6080A0, 0xA0A0A0, 0xFF, 8, true, 0,
         0xFFFFFFFF, {0.1f, 0.2f, 0.3f}, {0, s, t}, {shinySun, lamp}},
        {"ambient and diffuse from the vertex colour", 0x303030, 0, 0x000000, 0x000000, 0, 0xFF, 1, false, 3,
         0xA04080C0, {0, 0, 0}, {s, 0, t}, {sun}},
        {"specular from the vertex colour", 0x000000, 0, 0x202020, 0x404040, 0x000000, 0xFF, 12, true, 4,
         0xFF30A0F0, {0, 0, 0}, {0, 0, 1}, {shinySun}},
    };
    for (const Case &c : cases) {
        const TransformedVertex ge = LightOnGe(c);
        int c0[4], c1[4], sum[4];
        for (int k = 0; k < 4; k++) {
            c0[k] = ge.color0[k];
            c1[k] = ge.color1[k];
            // GL adds the separate specular to red, green and blue and clamps the sum; alpha comes
            // from colour 0 alone.
            sum[k] = std::min(255, c0[k] + (k < 3 ? c1[k] : 0));
        }
        uint8_t all[4];
        LightOnGl(c, false, all);
        ExpectWithinOne(all, sum, 4, std::string(c.what) + ": colour");
        if (c.separate) {
            uint8_t specular[4];
            // The black texture cancels the primary colour, so only what the GE puts in colour 1
            // is left to compare.
            LightOnGl(c, true, specular);
            ExpectWithinOne(specular, c1, 3, std::string(c.what) + ": separate specular");
            // Without this, two black results would count as agreement.
            EXPECT_GT(c1[0] + c1[1] + c1[2], 0) << c.what;
        } else {
            // Without separate specular, colour 1 must stay empty, alpha included; the highlight
            // is already part of colour 0.
            EXPECT_EQ(c1[0] + c1[1] + c1[2] + c1[3], 0) << c.what;
        }
    }
    // Covers the GL calls of all cases, so an invalid enum or value cannot go unnoticed.
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
