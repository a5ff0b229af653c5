#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What one inflation may produce; an HTTP reply never comes near it, a crafted one can.
inline constexpr size_t kInflateSizeLimit = size_t{64} << 20;

// Inflates a zlib or gzip stream (the header decides). On success the output's content is
// replaced; on failure (empty input, a broken or cut stream, or more than maxOutput bytes)
// it is left as it was.
bool InflateString(std::string_view input, std::string *output,
                   size_t maxOutput = kInflateSizeLimit);
