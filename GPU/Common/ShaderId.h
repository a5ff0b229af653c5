#pragma once

// 64-bit keys of the backends' vertex and fragment shader caches: two states with equal keys
// produce the same shader text.

#include <cstdint>
#include <string>

struct ShaderKey64 {
    uint32_t word[2];  // word 0: bits 0-31, word 1: bits 32-63

    bool Bit(int n) const { return (word[n >> 5] >> (n & 31)) & 1; }
    // A field that lies within one word.
    uint32_t Bits(int n, int count) const {
        return (word[n >> 5] >> (n & 31)) & ((1u << count) - 1);
    }
    void SetBit(int n, bool on = true) {
        if (on)
            word[n >> 5] |= 1u << (n & 31);
    }
    void SetBits(int n, int count, uint32_t value) {
        word[n >> 5] |= (value & ((1u << count) - 1)) << (n & 31);
    }
    bool operator==(const ShaderKey64 &other) const {
        return word[0] == other.word[0] && word[1] == other.word[1];
    }
};

// Orders keys by their two words as unsigned numbers, the low word first.
struct ShaderKeyLess {
    bool operator()(const ShaderKey64 &a, const ShaderKey64 &b) const {
        if (a.word[0] != b.word[0])
            return a.word[0] < b.word[0];
        return a.word[1] < b.word[1];
    }
};

struct FragmentShaderKey : ShaderKey64 {};
struct VertexShaderKey : ShaderKey64 {};

// Reads geRegisters and geDerived only.
void ComputeFragmentShaderKey(FragmentShaderKey &key);
void ComputeVertexShaderKey(VertexShaderKey &key, uint32_t vertexType, bool hardwareTransform);

std::string DescribeFragmentShaderKey(const FragmentShaderKey &key);
std::string DescribeVertexShaderKey(const VertexShaderKey &key);
