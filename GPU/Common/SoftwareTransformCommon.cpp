/*
 * Turns the decoded vertices of a batch into TransformedVertex records and decides whether the
 * batch is drawn or replaced by a clear. Through-mode vertices are only copied and scaled; the
 * others pass skinning, the world matrix, lighting, texture coordinate generation and the view
 * matrix, in that order. The finished array is then tested for a full-screen clear, corrected for
 * tall textures and, for rectangles, expanded into indexed quads. The lighter keeps a snapshot of
 * the GE registers, so it has to be built after they are set. Rebinding a tall texture changes
 * geDerived, so factors computed before it describe the old binding.
 */
#include "GPU/Common/SoftwareTransformCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

float Vec3Length(const float v[3]) {
    return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The vector must not have zero length: the scale would be infinite, and 0 times infinity is NaN
// in each component.
void Vec3NormalizeInPlace(float &x, float &y, float &z) {
    const float scale = 1.0f / sqrtf(x * x + y * y + z * z);
    x *= scale;
    y *= scale;
    z *= scale;
}

void Vec3NormalizeInPlace(float v[3]) {
    Vec3NormalizeInPlace(v[0], v[1], v[2]);
}

// Copies first and normalises the copy, so in keeps its value and out may be the same array.
void Vec3Normalized(float out[3], const float in[3]) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    Vec3NormalizeInPlace(out);
}

namespace {

constexpr int kPrimRectangles = 6;

// Keeps the low 24 bits of the command word; the top byte is not part of the value.
inline uint32_t Data(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}

inline float RegFloat(int command) {
    return GeFloat24(Data(command));
}

// RGB of a colour register as 0..1 floats.
inline void RegColor(float out[3], int command) {
    // Red is in the low byte, so data 0x0000FF gives (1, 0, 0). The register has no alpha; callers
    // with a fourth component set it separately.
    const uint32_t c = Data(command);
    out[0] = (c & 0xFF) * (1.0f / 255.0f);
    out[1] = ((c >> 8) & 0xFF) * (1.0f / 255.0f);
    out[2] = ((c >> 16) & 0xFF) * (1.0f / 255.0f);
}

inline float Dot3(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Row vector (v, 1) times a 4x3 matrix stored by rows.
inline void Apply4x3(float out[3], const float v[3], const float *m) {
    // m holds 12 floats, with the translation in m[9] to m[11]. out must not be the same array as
    // v, because out[0] is written before v[0] is read for the next component.
    for (int j = 0; j < 3; j++)
        out[j] = v[0] * m[j] + v[1] * m[3 + j] + v[2] * m[6 + j] + m[9 + j];
}

// The rotation and scale part of the same matrix layout without the translation, as directions
// such as normals need. It does not renormalise its result.
inline void Apply3x3(float out[3], const float v[3], const float *m) {
    for (int j = 0; j < 3; j++)
        out[j] = v[0] * m[j] + v[1] * m[3 + j] + v[2] * m[6 + j];
}

inline uint8_t ToByte(float c) {
    // Rounds to nearest and saturates: 0.5 becomes 127.5 and then 128, while a lit sum of 1.3
    // becomes 255. The first test is written as a negation so that NaN also ends as 0 and never
    // reaches the cast.
    const float scaled = c * 255.0f;
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return static_cast<uint8_t>(scaled + 0.5f);
}

// The decoded vertex colour as floats.
void ReadColor0(const uint8_t *vertex, const DecodedVertexLayout &layout, float out[4]) {
    // vertex is the start of this one decoded vertex, not of the array; the layout's offset is
    // added here.
    const uint8_t *p = vertex + layout.color0Offset;
    switch (layout.color0Format) {
    case DecFmtFloat4:
        std::memcpy(out, p, 16);
        break;
    case DecFmtU8x4:
        for (int i = 0; i < 4; i++)
            out[i] = p[i] * (1.0f / 255.0f);
        break;
    default: {
        static const char kKey[] = "fmtc0";
        // Reported once rather than for each vertex, which would flood the log. The vertex then
        // gets transparent black, so out is set on this path too.
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported C0 Format %d", layout.color0Format);
            CompatReport::SendMessage("Reader: Unsupported C0 Format %d", layout.color0Format);
        }
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        break;
    }
    }
}

// Screen-space x and y of a view-space position, oriented as the rectangle mirror test needs.
void ProjectForMirrorTest(float out[2], const float pos[3], const float proj[16], bool flipY) {
    // The matrix is used with row vectors, so component j of the result comes from elements j, 4 +
    // j, 8 + j and 12 + j. Only the x and y signs and order matter to the caller.
    float clip[4];
    for (int j = 0; j < 4; j++)
        clip[j] = pos[0] * proj[j] + pos[1] * proj[4 + j] + pos[2] * proj[8 + j] + proj[12 + j];
    out[0] = clip[0] / clip[3];
    out[1] = clip[1] / clip[3];
    if (flipY)
        out[1] = -out[1];
}

// Texture coordinates of a rebound tall texture, or nothing when the cache keeps the binding.
void CorrectTallTexture(TransformedVertex *t, int count, const SoftwareTransformParams &params, int tw, int th,
                        float widthFactor, float heightFactor) {
    if (!params.texCache)
        return;
    // One texel below the bottom edge of the bound texture, so that coordinates ending exactly on
    // the edge, or rounding just past it, do not trigger a rebind. With a height of 256 the limit
    // is about 1.0039.
    const float lowV = 1.0f + 1.0f / geDerived.curTextureHeight;
    auto tooTall = [&](float v) { return v > lowV && v <= heightFactor; };
    const bool firstTall = tooTall(t[0].v);
    // The second vertex alone counts only when the first one starts in the lower half. A rectangle
    // that begins near the top and runs past the bottom still needs the upper part, which moving
    // the binding would lose.
    const bool secondTall = tooTall(t[1].v) && t[0].v >= 0.5f && t[0].v <= heightFactor;
    if (!firstTall && !secondTall)
        return;

    // The byte offset of the rebind is height times bytes per pixel times stride. These come from
    // the current render target when there is one, else from the display format and a stride of
    // 512.
    const EmulatedFramebuffer *target = params.fbManager ? params.fbManager->currentRenderTarget : nullptr;
    uint32_t format = target ? target->format : (params.fbManager ? params.fbManager->displayFormat : 0);
    const uint32_t stride = target ? target->fbStride : 512;
    const int height = params.texCache->CurrentTextureHeight();
    // Height and offset are read before the rebind, since RebindWithOffset may change the
    // geDerived values that the code below compares them with.
    const int oldYOffset = geDerived.curTextureYOffset;
    if (!params.texCache->RebindWithOffset(uint32_t(height) * BytesPerPixel(format) * stride))
        return;

    // Divides out the old factor and applies the one of the new binding. For example, with th 512
    // and an old height of 256, v 1.5 is 0.75 of the register height, or row 384. If the new
    // texture is also 256 high and the Y offset is unchanged, vShift is 0.5 and vScale 2, giving v
    // 0.5: row 128 of the new binding.
    const float uScale = (float(tw) / geDerived.curTextureWidth) / widthFactor;
    const float vShift = float(height + oldYOffset - geDerived.curTextureYOffset) / th;
    const float vScale = float(th) / geDerived.curTextureHeight;
    for (int i = 0; i < count; i++) {
        t[i].u *= uScale;
        t[i].v = (t[i].v / heightFactor - vShift) * vScale;
    }
}

}  // namespace

VertexLighter::VertexLighter(uint32_t vertexType) {
    // With lighting off the members keep their zero initialisers, so lightCount_ is 0 and
    // LightPosition returns zero vectors.
    if (!(Data(0x17) & 1))
        return;
    RegColor(globalAmbient_, 0x5C);
    globalAmbient_[3] = (Data(0x5D) & 0xFF) * (1.0f / 255.0f);
    RegColor(materialEmissive_, 0x54);
    RegColor(materialAmbient_, 0x55);
    materialAmbient_[3] = (Data(0x58) & 0xFF) * (1.0f / 255.0f);
    RegColor(materialDiffuse_, 0x56);
    materialDiffuse_[3] = 1.0f;
    RegColor(materialSpecular_, 0x57);
    materialSpecular_[3] = 1.0f;
    specularPower_ = RegFloat(0x5B);
    // A vertex without a colour cannot replace material colours, so the mask is forced to 0 and
    // Light uses the registers throughout.
    materialUpdate_ = (vertexType & GeVtype::ColMask) ? (Data(0x53) & 7) : 0;
    shadeMapping_ = (Data(0xC0) & 3) == 2;

    // Disabled lights are skipped, but enabled ones keep their own number as array index;
    // lightIndex_ lists those numbers. With lights 1 and 3 on, lightIndex_ starts 1, 3 and
    // lightCount_ is 2. LightPosition relies on this numbering.
    for (int i = 0; i < 4; i++) {
        if (!(Data(0x18 + i) & 1))
            continue;
        lightIndex_[lightCount_++] = i;
        for (int k = 0; k < 3; k++) {
            // Vectors take three consecutive registers per light, so light 2 has its position in
            // 0x69 to 0x6B. The colours below are interleaved in the same way: light 1 uses 0x92
            // ambient, 0x93 diffuse and 0x94 specular.
            lightPos_[i][k] = RegFloat(0x63 + 3 * i + k);
            lightDir_[i][k] = RegFloat(0x6F + 3 * i + k);
            lightAtt_[i][k] = RegFloat(0x7B + 3 * i + k);
        }
        // Only the spot test in Light reads the direction, and it needs unit length for its dot
        // product to be a cosine.
        Vec3NormalizeInPlace(lightDir_[i]);
        spotExponent_[i] = RegFloat(0x87 + i);
        spotCutoff_[i] = RegFloat(0x8B + i);
        RegColor(lightAmbient_[i], 0x8F + 3 * i);
        RegColor(lightDiffuse_[i], 0x90 + 3 * i);
        RegColor(lightSpecular_[i], 0x91 + 3 * i);
        const uint32_t kind = Data(0x5F + i);
        lightType_[i] = uint8_t((kind >> 8) & 3);
        lightCompute_[i] = uint8_t(kind & 3);
    }
}

void VertexLighter::Light(float colorOut0[4], float colorOut1[4], const float vertexColor[4], const float worldPos[3],
                          const float worldNormal[3]) const {
    // Each material colour is chosen independently by its own bit, so a mask of 3 takes ambient
    // and diffuse from the vertex and leaves specular to the register.
    const float *ambient = (materialUpdate_ & 1) ? vertexColor : materialAmbient_;
    const float *diffuse = (materialUpdate_ & 2) ? vertexColor : materialDiffuse_;
    const float *specular = (materialUpdate_ & 4) ? vertexColor : materialSpecular_;

    // Sums are kept in locals and stored at the end, so an output array may be the same as
    // vertexColor without disturbing later lights.
    float c0[4], c1[3] = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 4; k++)
        c0[k] = globalAmbient_[k] * ambient[k] + materialEmissive_[k];

    for (int l = 0; l < lightCount_; l++) {
        const int i = lightIndex_[l];
        float toLight[3];
        // A directional light's position register holds the direction towards it, so the vertex
        // position is subtracted only for the other types.
        for (int k = 0; k < 3; k++)
            toLight[k] = lightType_[i] == 0 ? lightPos_[i][k] : lightPos_[i][k] - worldPos[k];
        const float distance = Vec3Length(toLight);
        float dot = 0.0f;
        // A light exactly at the vertex has no direction. toLight then stays zero and the diffuse
        // factor 0, which avoids a division by zero. Surfaces facing away are cut to 0 by the max.
        if (distance > 0.0f) {
            for (float &c : toLight)
                c /= distance;
            dot = std::max(Dot3(toLight, worldNormal), 0.0f);
        }
        if (lightCompute_[i] == 2)
            dot = powf(dot, specularPower_);

        float attenuation = 1.0f;
        if (lightType_[i] != 0) {
            const float *att = lightAtt_[i];
            // With coefficients 1, 0, 0.25 and distance 2 this is 1 / (1 + 1) = 0.5. The clamp
            // keeps a close light from brightening beyond its own colour and turns the infinity of
            // a zero denominator into 1.
            attenuation = std::clamp(1.0f / (att[0] + att[1] * distance + att[2] * distance * distance), 0.0f, 1.0f);
            if (lightType_[i] >= 2) {
                const float cosine = Dot3(toLight, lightDir_[i]);
                // Outside the cone the factor is 0, which removes this light's ambient, diffuse
                // and specular parts alike. Inside, the cosine raised to the exponent darkens
                // towards the edge.
                attenuation = cosine >= spotCutoff_[i] ? attenuation * powf(cosine, spotExponent_[i]) : 0.0f;
            }
        }

        if (lightCompute_[i] != 0) {
            // The half vector between the light direction and a viewer fixed along +z, so the
            // actual eye position does not enter. Specular is added only where the normal faces
            // it.
            float half[3] = {toLight[0], toLight[1], toLight[2] + 1.0f};
            Vec3NormalizeInPlace(half);
            const float nDotH = Dot3(half, worldNormal);
            if (nDotH > 0.0f) {
                const float scale = powf(nDotH, specularPower_) * attenuation;
                for (int k = 0; k < 3; k++)
                    c1[k] += lightSpecular_[i][k] * specular[k] * scale;
            }
        }
        // Only three components are accumulated, so the alpha in c0 depends on the ambient terms
        // and not on the lights.
        for (int k = 0; k < 3; k++)
            c0[k] += (lightAmbient_[i][k] * ambient[k] + lightDiffuse_[i][k] * diffuse[k] * dot) * attenuation;
    }

    for (int k = 0; k < 4; k++)
        colorOut0[k] = c0[k];
    colorOut1[0] = c1[0];
    colorOut1[1] = c1[1];
    colorOut1[2] = c1[2];
    colorOut1[3] = 0.0f;
}

// Expects vertices in drawing order, as pairs of top-left and bottom-right corners. On a 480 x 272
// target, (0,0)-(240,272) followed by (240,0)-(480,272) passes; a gap between strips, a second
// colour or a differing depth fails.
bool IsFullScreenClear(const TransformedVertex *t, int count) {
    if (count < 1 || t[0].x != 0.0f || t[0].y != 0.0f)
        return false;
    for (int i = 1; i < count; i++) {
        if (i & 1) {
            if (std::memcmp(t[i].color0, t[1].color0, 4) != 0 || t[i].z != t[1].z)
                return false;
            // Odd entries are bottom-right corners: full height, and to the right of their
            // partner, so empty or mirrored strips are refused.
            if (t[i].y != float(geDerived.curRTHeight) || !(t[i - 1].x < t[i].x))
                return false;
        } else {
            // Even entries are top-left corners and must start exactly where the previous strip
            // ended. Neither their colour nor their depth is compared, as a rectangle takes both
            // from its second vertex.
            if (t[i].y != 0.0f || t[i].x != t[i - 1].x)
                return false;
        }
    }
    return float(geDerived.curRTWidth) <= t[count - 1].x;
}

void TransformVerticesOnCpu(int prim, int vertexCount, uint32_t vertexType, uint16_t *&inds,
                            const DecodedVertexLayout &layout, int &numDecodedVerts, TransformedVertex *&drawBuffer,
                            int &drawIndexCount, bool &indexed, const SoftwareTransformParams &params,
                            SoftwareTransformResult &result) {
    const bool through = (vertexType & GeVtype::Through) != 0;
    const bool lighting = (Data(0x17) & 1) != 0;
    const bool separateSpecular = lighting && (Data(0x5E) & 1);
    const bool skinHere = VertexTypeNeedsShaderSkinning(vertexType);
    const bool hasNormal = (vertexType & GeVtype::NrmMask) != 0;
    const bool hasColor = (vertexType & GeVtype::ColMask) != 0;
    const bool hasUV = (vertexType & GeVtype::TcMask) != 0;
    const int weightCount = int((vertexType & GeVtype::WeightCountMask) >> GeVtype::WeightCountShift) + 1;
    const bool reverseNormal = (Data(0x51) & 1) != 0;

    // The register stores sizes as powers of two, so 9 means 512. The bound texture may have
    // another size, and the factors convert between the two: 512 over a bound width of 256 gives
    // 2.
    const int tw = 1 << (Data(0xB8) & 0xF);
    const int th = 1 << ((Data(0xB8) >> 8) & 0xF);
    const float widthFactor = float(tw) / geDerived.curTextureWidth;
    const float heightFactor = float(th) / geDerived.curTextureHeight;

    float fogEnd = RegFloat(0xCD);
    float fogSlope = RegFloat(0xCE);
    // An infinite slope would make the fog value infinite or NaN, so it is replaced by a large
    // finite one of the same sign. A NaN slope gets a far end and slope 1 instead.
    if (std::isinf(fogSlope)) {
        fogSlope = std::signbit(fogSlope) ? -10000.0f : 10000.0f;
    } else if (std::isnan(fogSlope)) {
        fogEnd = 100000.0f;
        fogSlope = 1.0f;
    }

    const uint32_t texMapMode = Data(0xC0);
    const int uvGenMode = texMapMode & 3;
    const int projSource = (texMapMode >> 8) & 3;
    const uint32_t shadeLights = Data(0xC1);
    const bool prescaled = g_Config.bPrescaleUVCoords;
    if (!through && uvGenMode == 1 && projSource >= 2 && !hasNormal) {
        ERROR_LOG(G3D, "Normal projection mapping without normal?");
        CompatReport::SendMessage("Normal projection mapping without normal?");
    }

    const uint32_t ambientData = Data(0x55);
    float materialAmbient[4];
    RegColor(materialAmbient, 0x55);
    materialAmbient[3] = (Data(0x58) & 0xFF) * (1.0f / 255.0f);

    // Built once per batch, because the constructor decodes all light registers. It is also needed
    // when lighting is off, since shade mapping asks it for light positions.
    VertexLighter lighter(vertexType);
    TransformedVertex *transformed = params.transformed;
    const uint8_t *decoded = params.decoded;
    const int count = numDecodedVerts;

    if (through) {
        // Through-mode coordinates are in texels, so dividing by the bound texture's size gives
        // the 0-1 range: texel 64 of a 256 wide texture becomes 0.25.
        const float invWidth = 1.0f / geDerived.curTextureWidth;
        const float invHeight = 1.0f / geDerived.curTextureHeight;
        // Stands in for a missing vertex colour. Alpha goes into the top byte, so the four bytes
        // copied below are in R, G, B, A order.
        const uint32_t ambientColor = (ambientData & 0xFFFFFF) | ((Data(0x58) & 0xFF) << 24);
        for (int index = 0; index < count; index++) {
            Reader reader(decoded + size_t(index) * layout.stride, layout, vertexType);
            TransformedVertex &vert = transformed[index];
            float pos[3];
            reader.Position(pos);
            vert.x = pos[0];
            vert.y = pos[1];
            vert.z = pos[2];
            if (hasColor)
                reader.Color0(vert.color0);
            else
                std::memcpy(vert.color0, &ambientColor, 4);
            float uv[2] = {0.0f, 0.0f};
            if (hasUV)
                reader.TexCoord(uv);
            vert.u = uv[0] * invWidth;
            vert.v = uv[1] * invHeight;
        }
    } else {
        const float *world = geRegisters.worldMatrix;
        const float *view = geRegisters.viewMatrix;
        for (int index = 0; index < count; index++) {
            Reader reader(decoded + size_t(index) * layout.stride, layout, vertexType);
            float pos[3], normal[3] = {0.0f, 0.0f, 1.0f};
            reader.Position(pos);
            if (hasNormal)
                reader.Normal(normal);
            // Saved before skinning, because position-based texture projection below uses the
            // unskinned model position.
            const float modelPos[3] = {pos[0], pos[1], pos[2]};

            if (skinHere) {
                float weights[8];
                reader.Weights(weights);
                float skinnedPos[3] = {0.0f, 0.0f, 0.0f};
                float skinnedNormal[3] = {0.0f, 0.0f, 0.0f};
                for (int i = 0; i < weightCount; i++) {
                    const float w = weights[i];
                    // Skipping zero weights saves the matrix work; skipping NaN keeps one bad
                    // weight from spoiling the whole sum. The weights are not normalised here.
                    if (w == 0.0f || std::isnan(w))
                        continue;
                    const float *bone = geRegisters.boneMatrix + 12 * i;
                    float t[3];
                    Apply4x3(t, pos, bone);
                    for (int k = 0; k < 3; k++)
                        skinnedPos[k] += w * t[k];
                    if (hasNormal) {
                        Apply3x3(t, normal, bone);
                        for (int k = 0; k < 3; k++)
                            skinnedNormal[k] += w * t[k];
                    }
                }
                std::memcpy(pos, skinnedPos, sizeof(pos));
                if (hasNormal)
                    std::memcpy(normal, skinnedNormal, sizeof(normal));
            }

            // Applied after skinning and before the world matrix, so lighting and normal-based
            // texture projection both see the reversed normal.
            if (reverseNormal)
                for (float &c : normal)
                    c = -c;
            float worldPos[3], worldNormal[3] = {0.0f, 0.0f, 1.0f};
            Apply4x3(worldPos, pos, world);
            if (hasNormal) {
                Apply3x3(worldNormal, normal, world);
                Vec3NormalizeInPlace(worldNormal);
            }

            // Used directly as the colour when lighting is off, and as the material source for
            // Light when it is on.
            float unlit[4];
            if (hasColor)
                ReadColor0(decoded + size_t(index) * layout.stride, layout, unlit);
            else
                std::memcpy(unlit, materialAmbient, sizeof(unlit));

            float color0[4], color1[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            if (lighting) {
                float lit0[4], lit1[4];
                lighter.Light(lit0, lit1, unlit, worldPos, worldNormal);
                // Without separate specular the highlight is added into the main colour. The
                // specular alpha is 0, so alpha is unaffected, and ToByte saturates sums above 1
                // later.
                if (separateSpecular) {
                    std::memcpy(color0, lit0, sizeof(color0));
                    std::memcpy(color1, lit1, sizeof(color1));
                } else {
                    for (int k = 0; k < 4; k++)
                        color0[k] = lit0[k] + lit1[k];
                }
            } else {
                std::memcpy(color0, unlit, sizeof(color0));
            }

            float uv[3] = {0.0f, 0.0f, 1.0f};
            if (hasUV)
                reader.TexCoord(uv);
            switch (uvGenMode) {
            case 0:
            case 3:
                // When the decoder has prescaled the coordinates, applying the scale and offset
                // again would count them twice.
                if (!prescaled) {
                    uv[0] = uv[0] * geDerived.uScale + geDerived.uOff;
                    uv[1] = uv[1] * geDerived.vScale + geDerived.vOff;
                }
                break;
            case 1: {
                float source[3];
                switch (projSource) {
                // The source for the texture matrix: model position, raw texture coordinates, unit
                // normal or normal as it is. The normal is the skinned one, not yet in world
                // space.
                case 0:
                    std::memcpy(source, modelPos, sizeof(source));
                    break;
                case 1:
                    source[0] = uv[0];
                    source[1] = uv[1];
                    source[2] = 0.0f;
                    break;
                case 2:
                    Vec3Normalized(source, normal);
                    break;
                default:
                    std::memcpy(source, normal, sizeof(source));
                    break;
                }
                // Writes all three components; the third becomes vert.w for a projective divide.
                // In the other modes it stays 1.
                Apply4x3(uv, source, geRegisters.tgenMatrix);
                break;
            }
            case 2: {
                // Environment mapping from two lights chosen by register bits. The cosine between
                // light and normal moves from -1..1 to 0..1, so a normal at right angles to the
                // light gives 0.5.
                float lightDir[3];
                Vec3Normalized(lightDir, lighter.LightPosition(shadeLights & 3));
                uv[0] = (Dot3(lightDir, worldNormal) + 1.0f) * 0.5f;
                Vec3Normalized(lightDir, lighter.LightPosition((shadeLights >> 8) & 3));
                uv[1] = (Dot3(lightDir, worldNormal) + 1.0f) * 0.5f;
                break;
            }
            }

            float viewPos[3];
            Apply4x3(viewPos, worldPos, view);
            TransformedVertex &vert = transformed[index];
            vert.x = viewPos[0];
            vert.y = viewPos[1];
            vert.z = viewPos[2];
            // Uses view-space z, so it has to follow the view matrix.
            vert.fog = (viewPos[2] + fogEnd) * fogSlope;
            vert.u = uv[0] * widthFactor;
            vert.v = uv[1] * heightFactor;
            vert.w = uv[2];
            for (int k = 0; k < 4; k++) {
                vert.color0[k] = ToByte(color0[k]);
                vert.color1[k] = ToByte(color1[k]);
            }
        }
    }

    const uint32_t clearBits = Data(0xD3);
    const bool clearMode = (clearBits & 1) != 0;
    if (count >= 2 && clearMode && prim == kPrimRectangles && IsFullScreenClear(transformed, count) &&
        gpuFeatures.vendor != GpuVendorImagination) {
        const uint32_t channels = (clearBits >> 8) & 7;
        // A clear that writes only some channels is replaced only if the caller allows it. Masks
        // of none or all three channels qualify regardless.
        if (params.allowClear || channels == 0 || channels == 7) {
            result.action = SW_CLEAR;
            std::memcpy(&result.color, transformed[1].color0, 4);
            // Clamped before the conversion, since casting a float outside the range of uint16_t
            // is undefined.
            const float depth = std::clamp(transformed[1].z * 65535.0f, 0.0f, 65535.0f);
            result.depth = ToScaledDepthU16(uint16_t(depth));
            drawIndexCount = 0;
            return;
        }
    }

    // Runs after the clear test, which needs no texture, and before the rectangle expansion, so
    // the quads copy the corrected coordinates.
    if (geDerived.curTextureHeight < th && count >= 2)
        CorrectTallTexture(transformed, count, params, tw, th, widthFactor, heightFactor);

    // Other primitives are drawn straight from the transformed array with the caller's indices, so
    // inds and numDecodedVerts stay as they came in.
    if (prim != kPrimRectangles) {
        drawBuffer = transformed;
        drawIndexCount = vertexCount;
        indexed = true;
        result.action = SW_DRAW;
        return;
    }

    // Each rectangle is an index pair (a, b) of opposite corners. Quads past 16-bit indices
    // are dropped rather than wrapped onto the first ones.
    const int inputCount = vertexCount & ~1;
    // Each input index yields two vertices, so 32768 indices make 65536 vertices and the last quad
    // ends at 65535, the highest 16-bit index. An odd trailing index has already been dropped.
    const int n = std::min(inputCount, 32768);
    TransformedVertex *expanded = params.transformedExpanded;
    // The new indices follow the whole input, dropped part included, so the buffer needs room for
    // three more per input index.
    uint16_t *newInds = inds + inputCount;
    const bool flipY = g_Config.iRenderingMode != 0;
    float proj[16];
    std::memcpy(proj, geRegisters.projMatrix, sizeof(proj));
    if (!through) {
        // Matches the test's axes to the viewport and rendering mode: column 1 of the matrix
        // produces y and column 0 produces x, so negating a column flips that axis.
        if ((geDerived.vpHeight > 0.0f && !flipY) || (geDerived.vpHeight < 0.0f && flipY))
            for (int r = 0; r < 4; r++)
                proj[4 * r + 1] = -proj[4 * r + 1];
        if (geDerived.vpWidth < 0.0f)
            for (int r = 0; r < 4; r++)
                proj[4 * r] = -proj[4 * r];
    }

    for (int i = 0; i < n; i += 2) {
        const TransformedVertex &a = transformed[inds[i]];
        const TransformedVertex &b = transformed[inds[i + 1]];
        // Corners run b, (b.x, a.y), a, (a.x, b.y). All start as copies of b, so colour, fog and
        // depth come from the second vertex. For a (0,0) and b (10,20) they are (10,20), (10,0),
        // (0,0) and (0,20).
        TransformedVertex *quad = expanded + 2 * i;
        quad[0] = b;
        quad[1] = b;
        quad[1].y = a.y;
        quad[1].v = a.v;
        quad[2] = b;
        quad[2].x = a.x;
        quad[2].y = a.y;
        quad[2].u = a.u;
        quad[2].v = a.v;
        quad[3] = b;
        quad[3].x = a.x;
        quad[3].u = a.u;

        bool mirrored;
        if (through) {
            // True when the rectangle is flipped along exactly one axis. A flip along both is only
            // a half turn and needs no change.
            mirrored = (a.x < b.x && b.y < a.y) || (b.x < a.x && a.y < b.y);
        } else {
            // Both corners use b's depth, as the quad does, so perspective cannot shift them
            // against each other.
            const float cornerA[3] = {a.x, a.y, b.z};
            const float cornerB[3] = {b.x, b.y, b.z};
            float pa[2], pb[2];
            ProjectForMirrorTest(pa, cornerA, proj, flipY);
            ProjectForMirrorTest(pb, cornerB, proj, flipY);
            mirrored = (pb[0] < pa[0] && pb[1] < pa[1]) || (pa[0] < pb[0] && pa[1] < pb[1]);
        }
        // Exchanges the texture coordinates of the two derived corners, so the texture is
        // transposed while positions and drawing order stay as they are.
        if (mirrored) {
            std::swap(quad[1].u, quad[3].u);
            std::swap(quad[1].v, quad[3].v);
        }

        const uint16_t base = uint16_t(2 * i);
        uint16_t *out = newInds + 3 * i;
        out[0] = base;
        out[1] = uint16_t(base + 1);
        out[2] = uint16_t(base + 2);
        out[3] = uint16_t(base + 3);
        out[4] = base;
        out[5] = uint16_t(base + 2);
    }

    if (clearMode && (clearBits & 0x200)) {
        result.setStencil = true;
        // Must precede the change of inds below: inds[1] still has to be the second corner of the
        // first rectangle, whose alpha supplies the value.
        result.stencilValue = n >= 2 ? transformed[inds[1]].color0[3] : 0;
    }
    inds = newInds;
    // From here the count describes the expanded array: four vertices and six indices for each
    // pair of input indices.
    numDecodedVerts = 2 * n;
    drawBuffer = expanded;
    drawIndexCount = 3 * n;
    indexed = true;
    result.action = SW_DRAW;
}
