// Stand-in for the HLSL writers until their bodies land: a text that names the key, so that
// equal keys give equal texts and different keys different ones. The writers proper replace
// this file.

#include <cstdio>

#include "GPU/Directx9/PixelShaderGeneratorDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"

namespace {

bool WriteKeyText(const char *stage, const ShaderKey64 &key, char *buffer, size_t capacity) {
    if (capacity == 0)
        return false;
    const int n = snprintf(buffer, capacity, "// %s %08x %08x\nmain\n", stage, key.word[0],
                           key.word[1]);
    return n > 0 && size_t(n) < capacity;
}

}  // namespace

bool VertexShaderWriterHLSL(const VertexShaderKey &key, char *buffer, size_t capacity) {
    return WriteKeyText(key.Bit(8) ? "vs hw" : "vs sw", key, buffer, capacity);
}

bool PixelShaderWriterHLSL(const FragmentShaderKey &key, char *buffer, size_t capacity) {
    return WriteKeyText("ps", key, buffer, capacity);
}
