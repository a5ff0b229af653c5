#pragma once

// What the GL draw engine uses from parts of the GL backend that are not built yet: the
// texture-change flag value the command handlers and the texture cache share. The file shrinks
// to an include once they define it.

#include <cstdint>

// geDerived.textureChanged bit: only sampling or size parameters changed.
constexpr uint8_t TextureChangeParamsOnly = 2;
