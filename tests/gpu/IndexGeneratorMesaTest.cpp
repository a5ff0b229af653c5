/*
 * Checks the triangle lists that PrimIndexBuilder makes from strips and fans against the triangles
 * the GL driver assembles from the same vertices. MesaTriangles draws vertices that carry their
 * own numbers and reads the assembled triangles back through transform feedback, while Expand
 * reads the builder's indices three at a time. Both put their triangles through Canonical, so a
 * different starting corner doesn't matter but a different winding or order still fails. The
 * fixture has to load the feedback entry points and bind a complete framebuffer before the first
 * draw.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <vector>

#include "GPU/Common/IndexGenerator.h"
#include "tests/gfx/GlTestContext.h"

using platform::gl;

namespace {

// Transform feedback is not in the shared table; these tests load it themselves.
struct FeedbackFunctions {
    PFNGLTRANSFORMFEEDBACKVARYINGSPROC TransformFeedbackVaryings = nullptr;
    PFNGLBINDBUFFERBASEPROC BindBufferBase = nullptr;
    PFNGLBEGINTRANSFORMFEEDBACKPROC BeginTransformFeedback = nullptr;
    PFNGLENDTRANSFORMFEEDBACKPROC EndTransformFeedback = nullptr;
    PFNGLGETBUFFERSUBDATAPROC GetBufferSubData = nullptr;
    PFNGLGENQUERIESPROC GenQueries = nullptr;
    PFNGLDELETEQUERIESPROC DeleteQueries = nullptr;
    PFNGLBEGINQUERYPROC BeginQuery = nullptr;
    PFNGLENDQUERYPROC EndQuery = nullptr;
    PFNGLGETQUERYOBJECTUIVPROC GetQueryObjectuiv = nullptr;
};

bool LoadFeedback(FeedbackFunctions *f) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the lookup uses
    // the EGL that is loaded and never brings in a second one.
    void *lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) {
        return false;
    }
    auto lookup = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
    // Drops only the reference taken by the dlopen above. The library was resident before it, so
    // the looked-up pointer stays usable.
    dlclose(lib);
    if (!lookup) {
        return false;
    }
#define LOAD(member, name) f->member = reinterpret_cast<decltype(f->member)>(lookup(name))
    LOAD(TransformFeedbackVaryings, "glTransformFeedbackVaryings");
    LOAD(BindBufferBase, "glBindBufferBase");
    LOAD(BeginTransformFeedback, "glBeginTransformFeedback");
    LOAD(EndTransformFeedback, "glEndTransformFeedback");
    LOAD(GetBufferSubData, "glGetBufferSubData");
    LOAD(GenQueries, "glGenQueries");
    LOAD(DeleteQueries, "glDeleteQueries");
    LOAD(BeginQuery, "glBeginQuery");
    LOAD(EndQuery, "glEndQuery");
    LOAD(GetQueryObjectuiv, "glGetQueryObjectuiv");
#undef LOAD
    // A lookup can return null, so one missing entry point fails the whole load and the tests
    // never call through a null pointer.
    return f->TransformFeedbackVaryings && f->BindBufferBase && f->BeginTransformFeedback &&
           f->EndTransformFeedback && f->GetBufferSubData && f->GenQueries && f->BeginQuery &&
           f->EndQuery && f->GetQueryObjectuiv && f->DeleteQueries;
}

using Triangle = std::array<int, 3>;

// The smallest rotation: equal for triangles of the same corners and winding, even with a
// repeated corner.
Triangle Canonical(Triangle t) {
    // The start value and two rotations cover all three orders. {5,3,4} gives {3,4,5}, while the
    // reversed {5,4,3} gives {3,5,4}, so opposite windings stay different.
    Triangle best = t;
    for (int i = 0; i < 2; ++i) {
        std::rotate(t.begin(), t.begin() + 1, t.end());
        best = std::min(best, t);
    }
    return best;
}

GLuint Compile(GLenum type, const char *text) {
    GLuint shader = gl.CreateShader(type);
    gl.ShaderSource(shader, 1, &text, nullptr);
    gl.CompileShader(shader);
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // A failed compile is recorded but the shader is still returned, so the caller carries on and
    // its link check fails too.
    if (!ok) {
        char log[1024] = {};
        gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
        ADD_FAILURE() << log;
    }
    return shader;
}

// The triangles Mesa assembles from the drawn vertices, as vertex numbers (the element value
// of indexed draws, so a vertex number is what our builder writes).
std::vector<Triangle> MesaTriangles(const FeedbackFunctions &f, GLenum mode, const std::vector<uint32_t> &elements) {
    // The output is a flat integer, so the captured number is exact. The position can be constant
    // because nothing is rasterised.
    static const char *vs =
        "#version 140\n"
        "in float id;\n"
        "flat out int vid;\n"
        "void main() { vid = int(id); gl_Position = vec4(0.0); }\n";
    static const char *fs =
        "#version 140\n"
        "out vec4 c;\n"
        "void main() { c = vec4(1.0); }\n";
    GLuint program = gl.CreateProgram();
    GLuint v = Compile(GL_VERTEX_SHADER, vs);
    GLuint fr = Compile(GL_FRAGMENT_SHADER, fs);
    gl.AttachShader(program, v);
    gl.AttachShader(program, fr);
    // The attribute location and the captured varyings take effect at link time, so both must be
    // set before LinkProgram. Location 0 is the one the vertex array enables below.
    gl.BindAttribLocation(program, 0, "id");
    const char *varyings[] = {"vid"};
    f.TransformFeedbackVaryings(program, 1, varyings, GL_INTERLEAVED_ATTRIBS);
    gl.LinkProgram(program);
    GLint linked = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_TRUE(linked);
    gl.UseProgram(program);

    // Each drawn vertex carries its own number.
    const size_t count = elements.size();
    // The draw is not indexed: a repeated element becomes a further vertex with the same number.
    // Floats hold these small integers exactly.
    std::vector<float> ids(count);
    for (size_t i = 0; i < count; ++i) {
        ids[i] = float(elements[i]);
    }
    GLuint vao = 0, vbo = 0, tfb = 0, query = 0;
    gl.GenVertexArrays(1, &vao);
    gl.BindVertexArray(vao);
    gl.GenBuffers(1, &vbo);
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(ids.size() * sizeof(float)), ids.data(), GL_STATIC_DRAW);
    gl.EnableVertexAttribArray(0);
    gl.VertexAttribPointer(0, 1, GL_FLOAT, GL_FALSE, 0, nullptr);

    // A strip or fan of count vertices gives at most count - 2 triangles, so this always leaves
    // room. 33 vertices need 93 integers and get 105, and an empty draw still has a buffer of 6.
    const size_t capacity = (count + 2) * 3;
    gl.GenBuffers(1, &tfb);
    gl.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, tfb);
    gl.BufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(capacity * sizeof(int32_t)), nullptr, GL_STATIC_READ);
    f.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, tfb);
    f.GenQueries(1, &query);

    gl.Enable(GL_RASTERIZER_DISCARD);
    f.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
    // Strips and fans are both captured as separate triangles, three vertices each, in the winding
    // the driver gives them.
    f.BeginTransformFeedback(GL_TRIANGLES);
    gl.DrawArrays(mode, 0, GLsizei(count));
    f.EndTransformFeedback();
    f.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    gl.Disable(GL_RASTERIZER_DISCARD);

    GLuint primitives = 0;
    // Asking for the result waits until the query has finished, and the count then sizes the read.
    // With no triangles the read is skipped.
    f.GetQueryObjectuiv(query, GL_QUERY_RESULT, &primitives);
    std::vector<int32_t> captured(size_t(primitives) * 3);
    if (!captured.empty()) {
        f.GetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(captured.size() * sizeof(int32_t)), captured.data());
    }
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));

    f.DeleteQueries(1, &query);
    gl.DeleteBuffers(1, &tfb);
    gl.DeleteBuffers(1, &vbo);
    gl.DeleteVertexArrays(1, &vao);
    gl.UseProgram(0);
    gl.DeleteProgram(program);
    gl.DeleteShader(v);
    gl.DeleteShader(fr);

    std::vector<Triangle> triangles;
    for (size_t i = 0; i + 2 < captured.size(); i += 3) {
        triangles.push_back(Canonical({captured[i], captured[i + 1], captured[i + 2]}));
    }
    return triangles;
}

// Reads whole triples between start and writePos, in the order written. An empty batch gives an
// empty list.
std::vector<Triangle> Expand(const PrimIndexBuilder &b) {
    std::vector<Triangle> triangles;
    for (const uint16_t *p = b.start; p + 2 < b.writePos; p += 3) {
        triangles.push_back(Canonical({p[0], p[1], p[2]}));
    }
    return triangles;
}

class IndexGeneratorMesaTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        ASSERT_TRUE(LoadFeedback(&f)) << "no transform feedback entry points";
        // Ample for these tests: the longest strip, 33 vertices, expands to 93 indices.
        buffer.assign(4096, 0);
        // Surfaceless has no default framebuffer; a draw needs a complete one even when
        // nothing is rasterised.
        gl.GenRenderbuffers(1, &colour);
        gl.BindRenderbuffer(GL_RENDERBUFFER, colour);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
        gl.GenFramebuffers(1, &framebuffer);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        ASSERT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    }
    void TearDown() override {
        // The name is still 0 if SetUp stopped before creating the framebuffer, and then there is
        // nothing to delete.
        if (framebuffer) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffers(1, &framebuffer);
            gl.DeleteRenderbuffers(1, &colour);
        }
    }
    GLuint framebuffer = 0, colour = 0;
    FeedbackFunctions f;
    std::vector<uint16_t> buffer;
};

}  // namespace

// Same triangles, same winding, same order, for every strip and fan length up to a batch
// that does not start at vertex 0.
TEST_F(IndexGeneratorMesaTest, StripsAndFansMatchMesa) {
    for (int prim : {GePrim::TriangleStrip, GePrim::TriangleFan}) {
        const GLenum mode = prim == GePrim::TriangleStrip ? GL_TRIANGLE_STRIP : GL_TRIANGLE_FAN;
        // Lengths 0 to 2 must give no triangles at all. The others include odd and even counts,
        // since a strip swaps the winding of every second triangle.
        for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 12, 33}) {
            SCOPED_TRACE(testing::Message() << "prim " << prim << " n " << n);
            for (int first : {0, 11}) {
                PrimIndexBuilder b;
                b.Setup(buffer.data());
                b.AddPrimitive(GePrim::Points, first);  // earlier vertices of the batch
                b.Restart();
                // Set by hand so that numbering starts at first whatever the calls above left
                // there. For a strip with first 11 and n 4, the expected triangles are {11,12,13}
                // and {12,14,13}.
                b.nextIndex = first;
                b.AddPrimitive(prim, n);
                std::vector<uint32_t> elements(n);
                for (int i = 0; i < n; ++i) {
                    elements[i] = uint32_t(first + i);
                }
                EXPECT_EQ(Expand(b), MesaTriangles(f, mode, elements));
            }
        }
    }
}

// Guest index lists with repeats and jumps, in all three widths.
TEST_F(IndexGeneratorMesaTest, IndexedStripsAndFansMatchMesa) {
    // The adjacent 45, 45 makes triangles with a repeated corner, which both sides must keep.
    const std::vector<uint32_t> guest = {40, 41, 47, 44, 40, 45, 45, 46, 43, 42, 49, 41, 48};
    const int lower = 40;
    const int nextIndex = 200;
    std::vector<uint32_t> rebased;
    for (uint32_t i : guest) {
        // The numbering the builder should produce: the lowest guest index lands on nextIndex, so
        // 40 becomes 200 and 47 becomes 207.
        rebased.push_back(uint32_t(nextIndex - lower) + i);
    }
    // Every guest value is below 256, so the narrower copies lose nothing.
    std::vector<uint8_t> in8(guest.begin(), guest.end());
    std::vector<uint16_t> in16(guest.begin(), guest.end());
    for (int prim : {GePrim::TriangleStrip, GePrim::TriangleFan}) {
        const GLenum mode = prim == GePrim::TriangleStrip ? GL_TRIANGLE_STRIP : GL_TRIANGLE_FAN;
        const std::vector<Triangle> mesa = MesaTriangles(f, mode, rebased);
        // 13 indices give 11 triangles, degenerate ones included. Stopping here keeps a failed
        // capture from being compared with the builder.
        ASSERT_EQ(mesa.size(), guest.size() - 2);
        for (int width : {8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << "prim " << prim << " width " << width);
            // A fresh builder for each width, so all three start from the same nextIndex and must
            // match the one driver result.
            PrimIndexBuilder b;
            b.Setup(buffer.data());
            b.nextIndex = nextIndex;
            const int n = int(guest.size());
            if (width == 8) b.AddIndexed8(prim, n, in8.data(), lower);
            if (width == 16) b.AddIndexed16(prim, n, in16.data(), lower);
            if (width == 32) b.AddIndexed32(prim, n, guest.data(), lower);
            EXPECT_EQ(Expand(b), mesa);
        }
    }
}
