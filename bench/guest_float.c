/* Single-precision guest workload of the interpreter benchmark, built both for the console's CPU
 * and for the host: steps of a small n-body system, then 4x4 transforms of a vertex list by a
 * view built from the bodies, projected to integer screen coordinates. Only what the console's
 * FPU has (add, sub, mul, div, sqrt, abs, neg, moves, conversions, compares, float loads and
 * stores) and no fused multiply-add, so both builds give the same bits; no NaN ever arises. No
 * integer multiply or divide either. Freestanding: no library, no globals; the caller hands over all memory. */

#include <stdint.h>

#ifdef __mips__
#define ENTRY __attribute__((section(".text.entry")))
#else
#define ENTRY
#endif

enum { kBodies = 16, kBodyFloats = 8, kVertices = 512 };

/* A body: position x y z, velocity x y z, mass, unused. */
enum { X, Y, Z, VX, VY, VZ, MASS };

static uint32_t Bits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

static uint32_t Mix(uint32_t hash, uint32_t value) {
    return ((hash << 5) | (hash >> 27)) ^ value;
}

/* A float in [-1, 1) from a xorshift sequence, through an integer-to-float conversion. */
static float Random(uint32_t *seed) {
    uint32_t s = *seed;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    *seed = s;
    return (float)(int32_t)(s >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

static void Step(float *bodies, float dt) {
    float accel[kBodies][3];
    for (int i = 0; i < kBodies; i++) {
        const float *a = bodies + i * kBodyFloats;
        float ax = 0.0f, ay = 0.0f, az = 0.0f;
        for (int j = 0; j < kBodies; j++) {
            if (j == i)
                continue;
            const float *b = bodies + j * kBodyFloats;
            const float dx = b[X] - a[X], dy = b[Y] - a[Y], dz = b[Z] - a[Z];
            const float d2 = dx * dx + dy * dy + dz * dz + 0.01f;
            const float f = b[MASS] / (d2 * __builtin_sqrtf(d2));
            ax += dx * f;
            ay += dy * f;
            az += dz * f;
        }
        accel[i][0] = ax;
        accel[i][1] = ay;
        accel[i][2] = az;
    }
    for (int i = 0; i < kBodies; i++) {
        float *a = bodies + i * kBodyFloats;
        for (int k = 0; k < 3; k++) {
            a[VX + k] += accel[i][k] * dt;
            a[X + k] += a[VX + k] * dt;
            /* A wall: bodies that leave the box turn back. */
            if (__builtin_fabsf(a[X + k]) > 4.0f && (a[X + k] > 0.0f) == (a[VX + k] > 0.0f))
                a[VX + k] = -a[VX + k];
        }
    }
}

/* out = l * r, 4x4 column-major. */
static void Multiply(float *out, const float *l, const float *r) {
    for (int c = 0; c < 4; c++) {
        for (int row = 0; row < 4; row++) {
            float sum = 0.0f;
            for (int k = 0; k < 4; k++)
                sum += l[k * 4 + row] * r[c * 4 + k];
            out[c * 4 + row] = sum;
        }
    }
}

/* Transforms every vertex (x y z, w = 1), drops those behind the near plane and folds the
 * projected screen position and depth into the hash. */
static uint32_t Transform(const float *m, const float *vertices, int32_t *screen, uint32_t hash) {
    for (int v = 0; v < kVertices; v++) {
        const float *p = vertices + v * 4;
        const float x = p[0], y = p[1], z = p[2];
        const float cx = m[0] * x + m[4] * y + m[8] * z + m[12];
        const float cy = m[1] * x + m[5] * y + m[9] * z + m[13];
        const float cz = m[2] * x + m[6] * y + m[10] * z + m[14];
        const float cw = m[3] * x + m[7] * y + m[11] * z + m[15];
        int32_t *out = screen + v * 4;
        if (!(cw > 0.125f)) {
            out[0] = out[1] = out[2] = -1;
            continue;
        }
        const float inv = 1.0f / cw;
        out[0] = (int32_t)(cx * inv * 240.0f + 240.0f);
        out[1] = (int32_t)(cy * inv * 136.0f + 136.0f);
        out[2] = (int32_t)(cz * inv * 32767.0f);
        hash = Mix(hash, (uint32_t)out[0]);
        hash = Mix(hash, (uint32_t)out[1]);
        hash = Mix(hash, (uint32_t)out[2]);
        hash = Mix(hash, Bits(inv));
    }
    return hash;
}

/* work: room for kBodies * 8 + 32 + kVertices * 8 floats. Each frame steps the bodies, builds
 * the view from two of them and transforms the vertices; the result folds in every frame's
 * projection and the bodies' final state. */
ENTRY uint32_t GuestFloat(float *work, uint32_t frames) {
    float *bodies = work;
    float *view = bodies + kBodies * kBodyFloats;
    float *model = view + 16;
    float *matrix = model + 16;
    float *vertices = matrix + 16;
    int32_t *screen = (int32_t *)(vertices + kVertices * 4);

    uint32_t seed = 0x2545F491;
    for (int i = 0; i < kBodies; i++) {
        float *b = bodies + i * kBodyFloats;
        for (int k = 0; k < 3; k++) {
            b[X + k] = Random(&seed) * 3.0f;
            b[VX + k] = Random(&seed) * 0.25f;
        }
        b[MASS] = __builtin_fabsf(Random(&seed)) + 0.5f;
        b[MASS + 1] = 0.0f;
    }
    for (int v = 0; v < kVertices; v++) {
        for (int k = 0; k < 3; k++)
            vertices[v * 4 + k] = Random(&seed) * 2.0f;
        vertices[v * 4 + 3] = 1.0f;
    }

    uint32_t hash = 0;
    for (uint32_t frame = 0; frame < frames; frame++) {
        Step(bodies, 0.01f);
        /* The view: a scaled frame around body 0's position, pushed back along z; the model
         * matrix takes its shear from body 1. */
        const float *eye = bodies;
        const float *other = bodies + kBodyFloats;
        for (int k = 0; k < 16; k++)
            view[k] = model[k] = 0.0f;
        for (int k = 0; k < 16; k += 5)
            view[k] = model[k] = 1.0f;
        view[12] = -eye[X];
        view[13] = -eye[Y];
        view[14] = -eye[Z] + 8.0f;
        view[11] = 0.5f; /* w from z: a perspective divide */
        view[15] = 0.0f;
        model[4] = other[X] * 0.125f;
        model[8] = -other[Y] * 0.125f;
        model[1] = other[Z] * 0.0625f;
        Multiply(matrix, view, model);
        hash = Transform(matrix, vertices, screen, hash);
    }
    for (int i = 0; i < kBodies * kBodyFloats; i++)
        hash = Mix(hash, Bits(bodies[i]));
    return hash;
}
