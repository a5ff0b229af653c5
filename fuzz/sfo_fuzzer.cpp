// libFuzzer entry point for the PARAM.SFO reader and offset finder: any bytes as a whole image.
// fuzz-sources: Core/ELF/ParamSFO.cpp common/*.cpp framework/file/*.cpp framework/util/*.cpp
// fuzz-sources: framework/base/timeutil.cpp platform/*.cpp
// fuzz-libs: -lz -lpthread
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/ELF/ParamSFO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> image(data, data + size);
    ParamSFO sfo;
    if (sfo.ReadFromBuffer(image.data(), image.size())) {
        for (const auto &[key, value] : sfo.Values())
            if (ParamSFO::FindValueOffset(image.data(), image.size(), key) >= static_cast<int64_t>(image.size()))
                __builtin_trap();
        // The writer's image of whatever was read: its slots may be too small for their values
        // (the reader then refuses it), but building and reading it must stay inside it.
        uint8_t *out = nullptr;
        size_t outSize = 0;
        sfo.WriteToBuffer(&out, &outSize);
        ParamSFO back;
        back.ReadFromBuffer(out, outSize);
        delete[] out;
    }
    ParamSFO::FindValueOffset(image.data(), image.size(), "DISC_ID");
    return 0;
}
