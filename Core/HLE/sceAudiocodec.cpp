// Guest-driven single-frame decoding. The guest keeps the input, its size and the output
// address in a context block of its own; the decoder behind each block lives here.

#include "Core/HLE/sceAudiocodec.h"

#include <algorithm>
#include <map>
#include <memory>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Offsets of the words read from a guest context block.
constexpr uint32_t kInputAddress = 24;
// The three words sit back to back, so one 12-byte range check from offset 24 (24 to 35) covers
// them all. Moving an offset means changing that check in the decode call too.
constexpr uint32_t kInputSize = 28;
constexpr uint32_t kOutputAddress = 32;

// Keyed by the guest address of the context block, so an address has at most one decoder. The map
// owns the decoders: erasing an entry destroys its decoder.
std::map<uint32_t, std::unique_ptr<SimpleAudioDec>> audioCodecDecoders;

bool RemoveDecoder(uint32_t ctxPtr) {
    return audioCodecDecoders.erase(ctxPtr) != 0;
}

}  // namespace

void __AudiocodecStartup() {}

void __AudiocodecTeardown() {
    audioCodecDecoders.clear();
}

// The returned pointer is borrowed. It dangles once the same address is initialised again or
// released, or after teardown or a state load, so look it up anew for each use.
SimpleAudioDec *AudiocodecDecoderAt(uint32_t ctxPtr) {
    auto it = audioCodecDecoders.find(ctxPtr);
    return it == audioCodecDecoders.end() ? nullptr : it->second.get();
}

int AudiocodecDecoderCount() {
    return static_cast<int>(audioCodecDecoders.size());
}

// The codec is checked before the old decoder is removed, so a call with an unknown codec returns
// 0 and leaves a decoder already at this address in place.
int sceAudiocodecInit(uint32_t ctxPtr, int codec) {
    const uint32_t type = static_cast<uint32_t>(codec);
    if (!IsValidAudioCodec(type)) {
        const char *format = "sceAudiocodecInit(%08x, %i (%s)): Unknown audio codec %i";
        ERROR_LOG(Me, format, ctxPtr, codec, AudioCodecName(type), codec);
        CompatReport::SendMessage(format, ctxPtr, codec, AudioCodecName(type), codec);
        return 0;
    }
    if (RemoveDecoder(ctxPtr))
        WARN_LOG(Hle, "sceAudiocodecInit(%08x, %d): replacing existing context", ctxPtr, codec);
    // Rate and channel count are the same constants that the state loader uses, which is why a
    // saved entry needs only the address and the type. Change both places together.
    auto decoder = std::make_unique<SimpleAudioDec>(type, 44100, 2);
    decoder->ctxPtr = ctxPtr;
    audioCodecDecoders[ctxPtr] = std::move(decoder);
    INFO_LOG(Me, "sceAudiocodecInit(%08x, %i (%s))", ctxPtr, codec, AudioCodecName(type));
    DEBUG_LOG(Me, "Number of playing sceAudioCodec audios : %d", AudiocodecDecoderCount());
    return 0;
}

// Only a null context gives -1. An unknown codec, an address without a decoder and a failed range
// check all return 0 with nothing decoded. The codec argument is just validated and logged; the
// decoder keeps the type it was created with.
int sceAudiocodecDecode(uint32_t ctxPtr, int codec) {
    const uint32_t type = static_cast<uint32_t>(codec);
    if (ctxPtr == 0) {
        const char *format = "sceAudiocodecDecode(%08x, %i (%s)) got NULL pointer";
        ERROR_LOG(Me, format, ctxPtr, codec, AudioCodecName(type));
        CompatReport::SendMessage(format, ctxPtr, codec, AudioCodecName(type));
        return -1;
    }
    if (!IsValidAudioCodec(type)) {
        const char *format = "UNIMPL sceAudiocodecDecode(%08x, %i (%s))";
        ERROR_LOG(Me, format, ctxPtr, codec, AudioCodecName(type));
        CompatReport::SendMessage(format, ctxPtr, codec, AudioCodecName(type));
        return 0;
    }
    if (SimpleAudioDec *decoder = AudiocodecDecoderAt(ctxPtr)) {
        // The block, the input and the output must lie in guest memory; the output may take what
        // is left of its mapping.
        if (!IsValidGuestRange(ctxPtr + kInputAddress, 12)) {
            ERROR_LOG(Me, "sceAudiocodecDecode(%08x): context block outside memory", ctxPtr);
        } else {
            // The words are read afresh on each call, so the guest can move its buffers or change
            // the input size between frames without a new init.
            const uint32_t inAddr = ReadGuestU32(ctxPtr + kInputAddress);
            const uint32_t inSize = ReadGuestU32(ctxPtr + kInputSize);
            const uint32_t outAddr = ReadGuestU32(ctxPtr + kOutputAddress);
            const uint32_t outRoom = GuestBytesLeftInView(outAddr);
            // The upper limit on the size protects the cast to int below: 0x80000000 would become
            // a negative length. Zero room means the output address has no mapping left to write
            // into.
            if (inSize == 0 || inSize > 0x7FFFFFFF || !IsValidGuestRange(inAddr, inSize) || outRoom == 0) {
                ERROR_LOG(Me, "sceAudiocodecDecode(%08x): input %08x (%u bytes) or output %08x outside memory",
                          ctxPtr, inAddr, inSize, outAddr);
            } else {
                int outBytes = 0;
                // The room is clamped for the same reason: a view with more than 0x7FFFFFFF bytes
                // left is passed as exactly that many.
                decoder->DecodeFrame(GuestMemoryBase + inAddr, static_cast<int>(inSize), GuestMemoryBase + outAddr,
                                     &outBytes, static_cast<int>(std::min<uint32_t>(outRoom, 0x7FFFFFFF)));
            }
        }
    }
    DEBUG_LOG(Me, "sceAudiocodecDec(%08x, %i (%s))", ctxPtr, codec, AudioCodecName(type));
    return 0;
}

// The id is only logged; the context address alone selects the decoder. Releasing an address twice
// is harmless to the map: the second call finds nothing, warns and also returns 0.
int sceAudiocodecReleaseEDRAM(uint32_t ctxPtr, int id) {
    if (RemoveDecoder(ctxPtr))
        INFO_LOG(Me, "sceAudiocodecReleaseEDRAM(%08x, %i)", ctxPtr, id);
    else
        WARN_LOG(Me, "UNIMPL sceAudiocodecReleaseEDRAM(%08x, %i)", ctxPtr, id);
    return 0;
}

namespace {

int sceAudiocodecGetInfo(uint32_t ctxPtr, int codec) {
    const char *format = "UNIMPL sceAudiocodecGetInfo(%08x, %i (%s))";
    const char *name = AudioCodecName(static_cast<uint32_t>(codec));
    ERROR_LOG(Me, format, ctxPtr, codec, name);
    CompatReport::SendMessage(format, ctxPtr, codec, name);
    return 0;
}

int sceAudiocodecGetEDRAM(uint32_t ctxPtr, int codec) {
    WARN_LOG(Me, "UNIMPL sceAudiocodecGetEDRAM(%08x, %i (%s))", ctxPtr, codec,
             AudioCodecName(static_cast<uint32_t>(codec)));
    return 0;
}

int sceAudiocodecCheckNeedMem(uint32_t ctxPtr, int codec) {
    WARN_LOG(Me, "UNIMPL sceAudiocodecCheckNeedMem(%08x, %i (%s))", ctxPtr, codec,
             AudioCodecName(static_cast<uint32_t>(codec)));
    return 0;
}

// The guest-facing functions are reached through this table, including the logging stubs above.
// The last entry has a null handler, so it gives the id a name but no implementation.
const HLETableEntry kSceAudiocodecTable[] = {
    {0x70A703F8, &WrapHle<&sceAudiocodecDecode>, "sceAudiocodecDecode", 'i', "xi", 0, 0},
    {0x5B37EB1D, &WrapHle<&sceAudiocodecInit>, "sceAudiocodecInit", 'i', "xi", 0, 0},
    {0x8ACA11D5, &WrapHle<&sceAudiocodecGetInfo>, "sceAudiocodecGetInfo", 'i', "xi", 0, 0},
    {0x3A20A200, &WrapHle<&sceAudiocodecGetEDRAM>, "sceAudiocodecGetEDRAM", 'i', "xi", 0, 0},
    {0x29681260, &WrapHle<&sceAudiocodecReleaseEDRAM>, "sceAudiocodecReleaseEDRAM", 'i', "xi", 0, 0},
    {0x9D3F790C, &WrapHle<&sceAudiocodecCheckNeedMem>, "sceAudiocodecCheckNeedMem", 'i', "xi", 0, 0},
    {0x59176A0F, nullptr, "sceAudiocodec_59176A0F", '?', "", 0, 0},
};

}  // namespace

// Layout: a count, then an address and a type per decoder, four bytes each, so two decoders take 4
// + 2 * 8 = 20 bytes. Progress inside a decoder is not stored; after a load each one starts fresh.
void __AudiocodecSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceAudiocodec", 1);
    if (!section)
        return;
    uint32_t count = static_cast<uint32_t>(audioCodecDecoders.size());
    // On a load this overwrites the current map size with the saved count, which then drives the
    // loop below.
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        audioCodecDecoders.clear();
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
            uint32_t ctxPtr = 0, type = 0;
            p.Transfer(&ctxPtr, sizeof(ctxPtr));
            p.Transfer(&type, sizeof(type));
            // Checked again after the transfers, so that a pair that could not be read does not
            // create a decoder. Entries restored before the error stay in the map.
            if (p.ErrorLevel() >= 2)
                break;
            auto decoder = std::make_unique<SimpleAudioDec>(type, 44100, 2);
            decoder->ctxPtr = ctxPtr;
            audioCodecDecoders[ctxPtr] = std::move(decoder);
        }
        return;
    }
    for (auto &[ctxPtr, decoder] : audioCodecDecoders) {
        // Map keys are const, so the address is copied to a local that Transfer can take by
        // pointer.
        uint32_t address = ctxPtr, type = decoder->audioType;
        p.Transfer(&address, sizeof(address));
        p.Transfer(&type, sizeof(type));
    }
}

void RegisterHleTable_sceAudiocodec() {
    RegisterModuleTable("sceAudiocodec", sizeof(kSceAudiocodecTable) / sizeof(kSceAudiocodecTable[0]),
                        kSceAudiocodecTable);
}
