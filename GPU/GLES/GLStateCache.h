#pragma once

// A shadow of the fixed-function GL state the backend changes per draw. Each set talks to GL
// only when the value differs from the cached one; `Restore` sends everything again after
// something changed GL state behind the cache's back (or the context was made anew).

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/gl/GlLoader.h"

class OpenGLState {
public:
    // An on/off capability (glEnable / glDisable).
    class BoolState {
    public:
        BoolState(GLenum cap, bool value);
        void set(bool value) {
            if (value != value_) {
                value_ = value;
                restore();
            }
        }
        void enable() { set(true); }
        void disable() { set(false); }
        void restore();
        bool get() const { return value_; }

    private:
        GLenum cap_;
        bool value_;
    };

    // One GL call with its arguments. Floats compare bit for bit, so that a cached -0 or NaN
    // is not taken for a different value; everything else (doubles included) as numbers.
    template <typename... T>
    class SavedState {
    public:
        using Send = void (*)(T...);
        SavedState(Send send, T... values) : send_(send), values_(values...) { ++memberCount; }
        void set(T... values) {
            if (!Same(std::tuple<T...>(values...), std::index_sequence_for<T...>{})) {
                values_ = std::tuple<T...>(values...);
                restore();
            }
        }
        void restore() { std::apply(send_, values_); }
        template <size_t I>
        auto get() const {
            return std::get<I>(values_);
        }

    private:
        template <size_t... I>
        bool Same(const std::tuple<T...> &other, std::index_sequence<I...>) const {
            return (Equal(std::get<I>(values_), std::get<I>(other)) && ...);
        }
        template <typename V>
        static bool Equal(V a, V b) {
            if constexpr (std::is_same_v<V, float>) {
                return std::memcmp(&a, &b, sizeof(a)) == 0;
            } else {
                return a == b;
            }
        }

        Send send_;
        std::tuple<T...> values_;
    };

    OpenGLState();

    // Sends every cached value; stops the program when a member was left out of it.
    void Restore();

    // Members constructed in this process: 24 once the one instance exists.
    static int MemberCount() { return memberCount; }

    BoolState blend;
    SavedState<GLenum, GLenum, GLenum, GLenum> blendFuncSeparate;  // src RGB, dst RGB, src A, dst A
    SavedState<GLenum, GLenum> blendEquationSeparate;               // RGB, alpha
    SavedState<float, float, float, float> blendColor;
    BoolState colorLogicOp;
    SavedState<GLenum> logicOp;
    BoolState dither;
    BoolState cullFace;
    SavedState<GLenum> cullFaceMode;
    SavedState<GLenum> frontFace;
    BoolState depthTest;
    SavedState<double, double> depthRange;  // near, far
    SavedState<GLenum> depthFunc;
    SavedState<bool> depthWrite;
    SavedState<bool, bool, bool, bool> colorMask;
    SavedState<GLint, GLint, GLsizei, GLsizei> viewport;  // x, y, width, height
    BoolState scissorTest;
    SavedState<GLint, GLint, GLsizei, GLsizei> scissorRect;
    BoolState stencilTest;
    SavedState<GLenum, GLenum, GLenum> stencilOp;      // fail, depth fail, pass
    SavedState<GLenum, GLint, GLuint> stencilFunc;     // function, reference, mask
    SavedState<GLuint> stencilMask;
    SavedState<GLuint> arrayBuffer;
    SavedState<GLuint> elementArrayBuffer;

private:
    // Zero before any dynamic initialisation, so members of a static instance count from 0.
    static constinit inline int memberCount = 0;
};

extern OpenGLState glstate;
