#pragma once

// A shadow of the Direct3D 9 render states, scissor, viewport and sampler-0 states the backend
// changes per draw. A set sends only the values that differ from the cached ones; `Restore`
// sends everything again after something changed device state behind the cache's back. All
// calls go to the platform's `d3dDevice`.

#include <array>
#include <bit>
#include <cstddef>
#include <type_traits>

#include "platform/d3d9/D3D9Device.h"

class D3DRenderStateCache {
public:
    // N render states set together; each value that changes is sent on its own.
    template <size_t N>
    class RenderStates {
    public:
        RenderStates(std::array<D3DRENDERSTATETYPE, N> states, std::array<DWORD, N> values)
            : states_(states), values_(values) {}
        template <typename... V>
            requires(sizeof...(V) == N)
        void set(V... values) {
            const DWORD given[N] = {DWORD(values)...};
            for (size_t i = 0; i < N; ++i) {
                if (given[i] != values_[i]) {
                    values_[i] = given[i];
                    d3dDevice->SetRenderState(states_[i], given[i]);
                }
            }
        }
        void enable() requires(N == 1) { set(TRUE); }
        void disable() requires(N == 1) { set(FALSE); }
        void restore() {
            for (size_t i = 0; i < N; ++i) {
                d3dDevice->SetRenderState(states_[i], values_[i]);
            }
        }
        DWORD get(size_t i = 0) const { return values_[i]; }

    private:
        std::array<D3DRENDERSTATETYPE, N> states_;
        std::array<DWORD, N> values_;
    };

    // One state of sampler 0. A float value (the LOD bias) travels as its bits.
    template <typename T>
    class SamplerState {
    public:
        SamplerState(D3DSAMPLERSTATETYPE type, T value) : type_(type), value_(Bits(value)) {}
        void set(T value) {
            if (Bits(value) != value_) {
                value_ = Bits(value);
                restore();
            }
        }
        void restore() { d3dDevice->SetSamplerState(0, type_, value_); }
        T get() const {
            if constexpr (std::is_same_v<T, float>) {
                return std::bit_cast<float>(value_);
            } else {
                return T(value_);
            }
        }

    private:
        static DWORD Bits(T value) {
            if constexpr (std::is_same_v<T, float>) {
                return std::bit_cast<DWORD>(value);
            } else {
                return DWORD(value);
            }
        }
        D3DSAMPLERSTATETYPE type_;
        DWORD value_;
    };

    class Viewport {
    public:
        void set(DWORD x, DWORD y, DWORD width, DWORD height, float minZ, float maxZ);
        void restore() { d3dDevice->SetViewport(&value_); }
        const D3DVIEWPORT9 &get() const { return value_; }

    private:
        D3DVIEWPORT9 value_ = {0, 0, 1, 1, 0.0f, 0.0f};
    };

    class ScissorRect {
    public:
        // Stored as left, top, right, bottom.
        void set(LONG x, LONG y, LONG width, LONG height);
        void restore() { d3dDevice->SetScissorRect(&value_); }
        const RECT &get() const { return value_; }

    private:
        RECT value_ = {0, 0, 0, 0};
    };

    D3DRenderStateCache();

    void Restore();

    RenderStates<1> blend;
    RenderStates<1> blendSeparate;
    RenderStates<4> blendFunc;  // source, destination, source alpha, destination alpha
    RenderStates<2> blendEquation;  // colour, alpha
    RenderStates<1> blendColor;
    RenderStates<1> scissorTest;
    RenderStates<1> cullMode;
    RenderStates<1> depthTest;
    RenderStates<1> alphaTestFunc;
    RenderStates<1> alphaTestRef;
    RenderStates<1> alphaTest;
    RenderStates<1> depthFunc;
    RenderStates<1> depthWrite;
    RenderStates<1> colorMask;
    Viewport viewport;
    ScissorRect scissorRect;
    RenderStates<1> stencilTest;
    RenderStates<3> stencilOp;    // fail, depth fail, pass
    RenderStates<3> stencilFunc;  // function, reference, mask
    RenderStates<1> stencilMask;
    SamplerState<D3DTEXTUREFILTERTYPE> texMinFilter;
    SamplerState<D3DTEXTUREFILTERTYPE> texMagFilter;
    SamplerState<D3DTEXTUREFILTERTYPE> texMipFilter;
    SamplerState<float> texMipLodBias;
    SamplerState<D3DTEXTUREADDRESS> texAddressU;
    SamplerState<D3DTEXTUREADDRESS> texAddressV;
};

extern D3DRenderStateCache dxstate;
