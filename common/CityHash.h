#pragma once

#include <cstddef>
#include <cstdint>

// Google's CityHash64 of CityHash 1.1, unseeded. Stored function hashes (knownfuncs.ini and the
// built-in replacement table) match only a bit-exact 1.1 result; 1.0 differs for every length.
// Any alignment of data; no state, no allocation.
uint64_t CityHash64(const void *data, size_t length);
