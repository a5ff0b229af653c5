/*
 * Checks the projection and product functions of MatrixMath against glm and against values worked
 * out by hand. The row-major, row-vector matrices tested here have the same memory as glm's
 * column-major ones, so results are compared element by element without a transpose. Rounding may
 * differ between the two libraries, so the comparisons with glm allow one representable float of
 * difference. Boxes() and the product test take random input from fixed seeds, which lets a
 * failure be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "framework/math/MatrixMath.h"

namespace {

// Distance in representable floats; +0 and -0 are the same place.
int64_t UlpDistance(float a, float b) {
    // Maps the bits of a float to an integer that grows with its value: neighbours such as
    // 0x3F800000 (1.0) and 0x3F800001 differ by 1. Negative floats have the sign bit set and are
    // mirrored below zero, which sends -0 to 0.
    auto ordered = [](float f) {
        int32_t bits;
        memcpy(&bits, &f, 4);
        return bits < 0 ? -static_cast<int64_t>(bits & 0x7FFFFFFF) : static_cast<int64_t>(bits);
    };
    // Needs 64 bits, because the distance between a large positive and a large negative float does
    // not fit in 32.
    int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// Our row-major matrix for row vectors has the memory of glm's column-major one.
void ExpectWithinOneUlp(const float ours[16], const glm::mat4 &theirs, const std::string &what) {
    const float *expected = glm::value_ptr(theirs);
    for (int i = 0; i < 16; ++i) {
        EXPECT_LE(UlpDistance(ours[i], expected[i]), 1)
            << what << ", element " << i << ": " << ours[i] << " vs glm " << expected[i];
    }
}

struct Box {
    float l, r, b, t, n, f;
};

std::vector<Box> Boxes() {
    std::vector<Box> boxes = {
        {0, 480, 272, 0, -1, 1},
        {0, 480, 0, 272, 0, 1},
        {-1, 1, -1, 1, -1, 1},
        {0, 1920, 1080, 0, -1000, 1000},
        {0.5f, 3.25f, -7.0f, 11.0f, 0.1f, 65535.0f},
    };
    // The fixed seed makes each call return the same boxes, so both projection tests see the same
    // input.
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> coordinate(-5000.0f, 5000.0f);
    while (boxes.size() < 2000) {
        Box box = {coordinate(rng), coordinate(rng), coordinate(rng),
                   coordinate(rng), coordinate(rng), coordinate(rng)};
        // Equal opposite sides would make the projection divide by zero.
        if (box.l != box.r && box.b != box.t && box.n != box.f) {
            boxes.push_back(box);
        }
    }
    return boxes;
}

std::string Describe(const Box &b) {
    char text[160];
    snprintf(text, sizeof(text), "l %g r %g b %g t %g n %g f %g", b.l, b.r, b.b, b.t, b.n, b.f);
    return text;
}

}  // namespace

// Depth -1..1 with a positive depth scale: glm's left-handed "negative one to one" form.
TEST(MatrixMathTest, OrthoGLMatchesGlm) {
    for (const Box &b : Boxes()) {
        float m[16];
        MakeOrthoGL(m, b.l, b.r, b.b, b.t, b.n, b.f);
        ExpectWithinOneUlp(m, glm::orthoLH_NO(b.l, b.r, b.b, b.t, b.n, b.f), Describe(b));
    }
}

// The ZO form of glm maps depth to 0..1, where the NO form used above maps it to -1..1.
TEST(MatrixMathTest, OrthoD3DMatchesGlm) {
    for (const Box &b : Boxes()) {
        float m[16];
        MakeOrthoD3D(m, b.l, b.r, b.b, b.t, b.n, b.f);
        ExpectWithinOneUlp(m, glm::orthoLH_ZO(b.l, b.r, b.b, b.t, b.n, b.f), Describe(b));
    }
}

TEST(MatrixMathTest, OrthoForTheConsoleScreen) {
    float m[16];
    MakeOrthoGL(m, 0, 480, 272, 0, -1, 1);
    EXPECT_FLOAT_EQ(m[0], 2.0f / 480);
    // Bottom is 272 and top 0, so the y scale is 2 / (0 - 272): y grows downwards on the screen
    // and upwards in clip space.
    EXPECT_FLOAT_EQ(m[5], -2.0f / 272);
    EXPECT_FLOAT_EQ(m[10], 1.0f);
    EXPECT_FLOAT_EQ(m[12], -1.0f);
    EXPECT_FLOAT_EQ(m[13], 1.0f);
    EXPECT_EQ(m[14], 0.0f);
    EXPECT_EQ(m[15], 1.0f);
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 11}) {
        EXPECT_EQ(m[i], 0.0f) << i;
    }
    // Near 0 and far 1: depth passes unchanged, the offset a negative zero.
    MakeOrthoD3D(m, 0, 480, 272, 0, 0, 1);
    EXPECT_EQ(m[10], 1.0f);
    EXPECT_EQ(m[14], 0.0f);
    // EXPECT_EQ treats 0 and -0 as equal, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(m[14]));
    // Transforming the corners with row vectors lands them on the clip-space corners.
    const float corner[4] = {480, 272, 1, 1};
    float clip[4];
    for (int j = 0; j < 4; ++j) {
        // Row vector times matrix: x is 480 * 2 / 480 - 1 = 1, and y is 272 * -2 / 272 + 1 = -1.
        clip[j] = corner[0] * m[j] + corner[1] * m[4 + j] + corner[2] * m[8 + j] +
                  corner[3] * m[12 + j];
    }
    EXPECT_FLOAT_EQ(clip[0], 1.0f);
    EXPECT_FLOAT_EQ(clip[1], -1.0f);
    EXPECT_FLOAT_EQ(clip[2], 1.0f);
}

TEST(MatrixMathTest, ProductMatchesGlmAndMayOverwriteItsInputs) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int round = 0; round < 500; ++round) {
        float a[16], b[16];
        for (int i = 0; i < 16; ++i) {
            a[i] = value(rng);
            b[i] = value(rng);
        }
        // out = b x a in our row-major terms is glm's A * B on the same memory.
        const glm::mat4 expected = glm::make_mat4(a) * glm::make_mat4(b);
        float out[16];
        MultiplyMatrix4x4(out, a, b);
        ExpectWithinOneUlp(out, expected, "product");

        float intoA[16], intoB[16];
        memcpy(intoA, a, sizeof(a));
        memcpy(intoB, b, sizeof(b));
        // Writing into an operand would spoil elements still to be read if the function did not
        // load them first. Both results must equal the separate output bit for bit.
        MultiplyMatrix4x4(intoA, intoA, b);
        MultiplyMatrix4x4(intoB, a, intoB);
        EXPECT_EQ(memcmp(intoA, out, sizeof(out)), 0) << "out == a";
        EXPECT_EQ(memcmp(intoB, out, sizeof(out)), 0) << "out == b";

        // Multiplying by 1 and adding zeros loses nothing, so the result is compared exactly and
        // not within one unit.
        MultiplyMatrix4x4(out, identity, b);
        EXPECT_EQ(memcmp(out, b, sizeof(out)), 0);
        MultiplyMatrix4x4(out, a, identity);
        EXPECT_EQ(memcmp(out, a, sizeof(out)), 0);
    }
    // Neither operand nor result needs 16-byte alignment.
    alignas(16) float storage[3 * 16 + 3];
    // Storage starts on a 16-byte boundary, so the three matrices begin 4, 68 and 136 bytes in,
    // none of them a multiple of 16. They do not overlap, and the last ends at element 49 of 51.
    float *a = storage + 1, *b = storage + 17, *out = storage + 34;
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<float>(i + 1);
        b[i] = static_cast<float>(16 - i);
    }
    MultiplyMatrix4x4(out, a, b);
    ExpectWithinOneUlp(out, glm::make_mat4(a) * glm::make_mat4(b), "misaligned product");
}

// With row vectors, transforming by b x a is transforming by b, then by a.
TEST(MatrixMathTest, ProductComposesTransformsInOrder) {
    float scale[16], translate[16], product[16];
    // The scale is 2 / (2 - -2) = 0.5 and a box centred on zero adds no offset; the -1..1 box
    // below gives the identity.
    MakeOrthoGL(scale, -2, 2, -2, 2, -2, 2);  // halves x, y and z
    MakeOrthoGL(translate, -1, 1, -1, 1, -1, 1);
    translate[12] = 10.0f;                    // identity plus x + 10
    MultiplyMatrix4x4(product, translate, scale);
    const float point[4] = {4, 4, 4, 1};
    float result[4];
    for (int j = 0; j < 4; ++j) {
        result[j] = 0;
        for (int k = 0; k < 4; ++k) {
            // Element 4 * k + j is row k, column j, so the point is multiplied as a row vector
            // from the left.
            result[j] += point[k] * product[4 * k + j];
        }
    }
    EXPECT_FLOAT_EQ(result[0], 12.0f);  // (4 / 2) + 10, not (4 + 10) / 2
    EXPECT_FLOAT_EQ(result[1], 2.0f);
    EXPECT_FLOAT_EQ(result[3], 1.0f);
}
