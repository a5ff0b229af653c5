#pragma once

// The guest's JPEG module ("sceJpeg"): decodes JPEG data in guest memory into the console's planar
// YCbCr layout and converts such images into 32-bit RGBA pixels. Chroma is shared by groups of
// four horizontally adjacent pixels.

#include <cstdint>

void RegisterHleTable_sceJpeg();
void __JpegStartup();

struct JpegYCbCr {
    uint8_t y, cb, cr;
};

JpegYCbCr RgbToYCbCr(uint8_t r, uint8_t g, uint8_t b);
// Bytes R, G, B, 255 in memory.
uint32_t YCbCrToRgb(int y, int cb, int cr);

// Converts a (width << 16 | height) YCbCr image into RGBA rows of max(bufferWidth, width) pixels.
// Reads and writes stay within the mappings that hold the two addresses.
void JpegConvertYCbCrToRgba(uint32_t imageAddress, uint32_t yCbCrAddress, uint32_t widthHeight, int bufferWidth);

int sceJpegCsc(uint32_t imageAddress, uint32_t yCbCrAddress, int widthHeight, int bufferWidth, int colourInfo);
uint32_t sceJpegDecodeMJpegYCbCr(uint32_t jpegAddress, int jpegSize, uint32_t yCbCrAddress, int yCbCrSize, int mode);
int sceJpegGetOutputInfo(uint32_t jpegAddress, int jpegSize, uint32_t colourInfoAddress, int mode);
