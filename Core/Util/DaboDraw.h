#pragma once

// The drawing library of the system dialogs: it builds one GE display list per frame, with its
// vertices, in guest kernel memory and queues it on the GE, so dialogs show through the normal
// GPU path on top of the game's picture. Emulation thread only.

#include <cstdint>
#include <string>

#include "Core/HLE/ModuleLifecycle.h"  // __DaboStartup, __DaboTeardown

class StateStream;

// Alignment bits of the text calls (0: the text's top-left corner at x, y).
constexpr int kDaboAlignBottom = 0x01;
constexpr int kDaboAlignHCenter = 0x04;
constexpr int kDaboAlignVCenter = 0x08;
constexpr int kDaboAlignRight = 0x10;

// Wrap modes of the layout.
constexpr int kDaboWrapEllipsis = 0x01;
constexpr int kDaboWrapWords = 0x02;

// The button images of the atlas.
enum DaboAtlasImage : int {
    kDaboImageCross = 0,
    kDaboImageCircle = 1,
    kDaboImageSquare = 2,
    kDaboImageTriangle = 3,
};

// Size of each of the frame's display-list and vertex blocks.
constexpr uint32_t kDaboBlockBytes = 65536;

// Starts and ends one frame's list; the end queues it unless nothing was drawn. Between the two
// the calls below append to it. With the library off (null GPU, no atlas) all of them do nothing.
void DaboBeginList();
void DaboEndList();

// Colours are 32-bit ABGR (red in the low byte). Coordinates are screen pixels.
void DaboFillRect(float x1, float y1, float x2, float y2, uint32_t color);
void DaboPutAtlasImage(int image, float x, float y, float w, float h, uint32_t color);
// A rectangle with a normalised texture rectangle of the texture that is bound.
void DaboPutImage(float x, float y, float w, float h, float u1, float v1, float u2, float v2, int textureWidth,
                  int textureHeight, uint32_t color);
// One line at most 480 pixels wide, cut with an ellipsis.
void DaboPutText(const char *text, float x, float y, int align, float scale, uint32_t color);
// Word-wrapped at width (taken as an integer), each line still cut with an ellipsis.
void DaboPutWrappedText(const char *text, float x, float y, float width, int align, float scale, uint32_t color);
// Measures without drawing; any output may be null. The height is that of one line.
void DaboTextExtent(float *width, float *height, int *lines, const char *text, float scale, int wrapMode,
                    int maxWidth);

void DaboUseAtlasTexture();
void DaboTextureOff();

// A texture made from a PNG file (through the virtual file layer) or from PNG data in guest
// memory, held in kernel memory while it is drawn and dropped some frames after it was last
// drawn, when another image needs room.
class DaboImage {
public:
    DaboImage() = default;
    explicit DaboImage(const std::string &filename);
    DaboImage(uint32_t pngAddress, uint64_t pngSize);
    ~DaboImage();
    DaboImage(const DaboImage &) = delete;
    DaboImage &operator=(const DaboImage &) = delete;
    // The texture moves with the object.
    DaboImage(DaboImage &&other) noexcept;
    DaboImage &operator=(DaboImage &&other) noexcept;

    bool Load();
    void Free();
    // Loads when needed (after dropping stale images) and binds the texture; texture mapping
    // off when there is none.
    void Bind();
    // Takes over a texture that already exists in guest kernel memory.
    void AdoptTexture(uint32_t textureAddress, uint32_t textureWidth, uint32_t textureHeight);
    void SerializeState(StateStream &stream);

    bool IsLoaded() const { return texture != 0; }

    std::string filename;
    uint32_t pngAddress = 0;
    uint64_t pngSize = 0;
    uint32_t texture = 0;  // RGBA 8888 texture, 0 when not loaded
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t lastFrame = 0;  // gpuStats.flipCount when last drawn
};

// Frees every loaded image not drawn in the last 30 flips.
void DaboDecimateImages();

// What the library holds, for its callers' checks and tests.
struct DaboStatus {
    bool on;
    uint32_t listBase, listWrite;
    uint32_t vertexBase, vertexWrite;
    uint32_t atlasTexture, atlasWidth, atlasHeight;
    uint32_t paletteAddr, listArgs, savedContext;
    bool frameFull;  // the current frame ran out of room and takes no more drawing
};
DaboStatus DaboCurrentStatus();
