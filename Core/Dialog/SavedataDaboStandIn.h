#pragma once

// Stand-in for the drawing library's image until it lands: the fields and operations the save
// list uses, without any drawing. Replaced by Core/Util/DaboDraw.h.

#include <cstdint>
#include <string>

#include "common/ChunkFile.h"

class DaboImage {
public:
    explicit DaboImage(const std::string &name) : filename(name) {}
    DaboImage(uint32_t address, uint64_t size) : pngAddress(address), pngSize(size) {}
    ~DaboImage() { Free(); }

    void Free() { texture = 0; }
    void AdoptTexture(uint32_t address, uint32_t w, uint32_t h) {
        texture = address;
        width = w;
        height = h;
    }
    void SerializeState(StateStream &p) {
        StateSection section = p.BeginSection("DaboImage", 1);
        if (!section)
            return;
        p.TransferString(filename);
        p.Transfer(&pngAddress, 4);
        p.Transfer(&pngSize, 8);
        p.Transfer(&texture, 4);
        p.Transfer(&width, 4);
        p.Transfer(&height, 4);
        p.Transfer(&lastFrame, 4);
    }

    std::string filename;
    uint32_t pngAddress = 0;
    uint64_t pngSize = 0;
    uint32_t texture = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t lastFrame = 0;
};
