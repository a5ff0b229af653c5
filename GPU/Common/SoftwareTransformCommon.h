#pragma once

// Vertex transform and GE lighting on the CPU, for backends that do not do them in a shader:
// decoded vertices become TransformedVertex records in view space (the projection is left to
// the backend), rectangles become quads, and full-screen clears drawn as rectangles are
// recognised.

#include <cstdint>

#include "GPU/Common/VertexDecoder.h"

class FramebufferCommon;
class TextureCacheBase;

// The backends' vertex format.
struct TransformedVertex {
    float x, y, z;  // view space (through mode: screen space)
    float fog;
    float u, v, w;
    uint8_t color0[4];  // R, G, B, A
    uint8_t color1[4];  // the separate specular colour
};
static_assert(sizeof(TransformedVertex) == 36);

struct SoftwareTransformParams {
    const uint8_t *decoded = nullptr;
    TransformedVertex *transformed = nullptr;          // one per decoded vertex
    TransformedVertex *transformedExpanded = nullptr;  // room for 4 per rectangle
    FramebufferCommon *fbManager = nullptr;
    TextureCacheBase *texCache = nullptr;
    bool allowClear = false;
};

enum SoftwareTransformAction : int {
    SW_DRAW = 0,
    SW_CLEAR = 1,
};

struct SoftwareTransformResult {
    int action = SW_DRAW;
    uint32_t color = 0;  // clear colour, R in the low byte
    float depth = 0.0f;  // clear depth
    bool setStencil = false;
    uint8_t stencilValue = 0;
};

float Vec3Length(const float v[3]);
void Vec3NormalizeInPlace(float v[3]);
void Vec3NormalizeInPlace(float &x, float &y, float &z);
void Vec3Normalized(float out[3], const float in[3]);

// GE vertex lighting with the state of the register file when it is built; build one per
// batch. Colours are RGBA floats in 0..1 (not clamped).
class VertexLighter {
public:
    explicit VertexLighter(uint32_t vertexType);

    // colorOut0 gets ambient, emissive and diffuse, colorOut1 the specular part (alpha 0).
    void Light(float colorOut0[4], float colorOut1[4], const float vertexColor[4], const float worldPos[3],
               const float worldNormal[3]) const;

    // Position of light i while it is enabled and lighting is on, else zero.
    const float *LightPosition(int i) const { return lightPos_[i]; }

private:
    float globalAmbient_[4] = {};
    float materialEmissive_[4] = {};
    float materialAmbient_[4] = {};
    float materialDiffuse_[4] = {};
    float materialSpecular_[4] = {};
    float specularPower_ = 0.0f;
    uint32_t materialUpdate_ = 0;  // bit 0 ambient, 1 diffuse, 2 specular from the vertex colour
    bool shadeMapping_ = false;

    int lightCount_ = 0;
    int lightIndex_[4] = {};  // the enabled lights
    float lightPos_[4][3] = {};
    float lightDir_[4][3] = {};  // normalised
    float lightAtt_[4][3] = {};  // constant, linear, quadratic
    float spotExponent_[4] = {};
    float spotCutoff_[4] = {};
    float lightAmbient_[4][3] = {};
    float lightDiffuse_[4][3] = {};
    float lightSpecular_[4][3] = {};
    uint8_t lightType_[4] = {};     // 0 directional, 1 point, 2 and 3 spot
    uint8_t lightCompute_[4] = {};  // 0 diffuse, 1 and specular, 2 powered diffuse and specular
};

// Transforms the decoded vertices of one batch (see SoftwareTransformParams). inds holds
// vertexCount indices into the decoded vertices; rectangles (prim 6) append their quad
// indices after them and advance inds past the input. numDecodedVerts is the decoded-vertex
// count in and, for rectangles, the number of expanded vertices written out. On a clear
// (result.action SW_CLEAR) nothing is drawn and drawIndexCount is 0.
void TransformVerticesOnCpu(int prim, int vertexCount, uint32_t vertexType, uint16_t *&inds,
                            const DecodedVertexLayout &layout, int &numDecodedVerts, TransformedVertex *&drawBuffer,
                            int &drawIndexCount, bool &indexed, const SoftwareTransformParams &params,
                            SoftwareTransformResult &result);

// True when rectangles t[0..count) cover the whole current render target in full-height
// strips of one colour and depth, from x 0 to the right edge.
bool IsFullScreenClear(const TransformedVertex *t, int count);
