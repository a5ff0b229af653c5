#pragma once

#include <cstdint>
#include <string>

#include <png.h>

#include "cli/FileReplace.h"

// The command-line upscaler: every image named on the command line is enlarged in place, its
// original kept as "<name>~". Messages go to standard error only.

// Arguments are UTF-16 texts, the first one the program's name. Returns the exit code (0 or 1).
int CliMain(int argc, const char16_t *const *argv);

// 0 xbrz, 1 hybrid, 2 bicubic, 3 hybrid_bicubic (ASCII case ignored); -1 for anything else.
int ParseScalingTypeName(const std::string &text);
// A leading decimal integer as stream input reads it; the number when it lies in 0..5, else -1.
int ParseScaleFactor(const std::string &text);
// A leading signed 32-bit decimal integer as stream input reads it; value untouched on failure.
bool ParseIntOption(const std::string &text, int32_t &value);

// Reads the file whole into `original` and decodes those bytes as RGBA rows without gaps. The
// buffer (new[]) belongs to the caller; null on failure, after "Could not read png: ..." was
// printed. Images whose pixel count times scaleFactor² does not fit the scaler's signed 32-bit
// word counts are refused before any pixel memory is taken.
uint32_t *ReadPngRgba(const std::string &path, FileBytes &original, int &width, int &height,
                      int scaleFactor = 1);
// Writes width × height pixels whose rows lie stride pixels apart, after backing up `original`,
// the bytes the pixels were decoded from.
bool WritePngRgba(const std::string &path, const FileBytes &original, const uint32_t *pixels,
                  int width, int height, int stride);
// Writes `original` to path + "~", then encodes the image over path. Each file is complete
// before it takes its name, so a failure leaves both names as they were or complete. The
// description is left for the caller to free and inspect.
bool WritePngWithBackup(png_image &image, const std::string &path, const FileBytes &original,
                        const void *pixels, png_int_32 rowStrideBytes);
