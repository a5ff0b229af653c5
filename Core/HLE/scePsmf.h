#pragma once

// The guest's "scePsmf" module: a PSMF movie header that the guest loaded into its memory, parsed
// into a host record kept under the header's address, and the queries on its streams, times and
// EP map. The guest's 32-byte record carries the address as its key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Core/HW/PsmfFormat.h"

class StateStream;

// Not found, a bad EP id or time, an empty EP map, a bad magic or version.
constexpr uint32_t kPsmfErrorInvalid = 0x80615025;
// Not found, in the two calls that copy an EP entry.
constexpr uint32_t kPsmfErrorNotFoundForEp = 0x80615001;
constexpr uint32_t kPsmfErrorTimeBeforeStart = 0x80615500;
constexpr uint32_t kPsmfErrorNoEpForTime = 0x80615100;
constexpr uint32_t kPsmfErrorBadAddress = 0x8002006a;

constexpr uint32_t kPsmfGuestInfoSize = 32;

enum PsmfStreamType : int32_t {
    kPsmfStreamVideo = 0,
    kPsmfStreamAudio = 1,
};

struct PsmfStreamInfo {
    int32_t type = 0;
    int32_t channel = 0;  // the number of the stream within its type
};

class PsmfHeaderInfo {
public:
    PsmfHeaderInfo() = default;
    // Parses the first size bytes at bytes, the header that the guest holds at headerAddress.
    PsmfHeaderInfo(const uint8_t *bytes, size_t size, uint32_t headerAddress);

    // n becomes current even when no stream has that number.
    void SelectStreamNumber(int32_t n);
    // The first stream of that type and channel becomes current; false when there is none.
    bool SelectStreamByKind(int32_t type, int32_t channel);
    int LookupEpByTime(int32_t time) const { return PsmfFindEpIndexForTime(epMap, time); }
    const PsmfStreamInfo *Stream(int32_t number) const;

    void SerializeState(StateStream &p);

    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t streamOffset = 0;
    uint32_t streamSize = 0;
    uint32_t headerSize = kPsmfHeaderSize;
    uint32_t headerAddress = 0;
    uint32_t byteCount50 = 0;
    uint32_t byteCount6A = 0;
    uint32_t byteCount7C = 0;
    uint32_t presentationStartTime = 0;
    uint32_t presentationEndTime = 0;
    uint32_t streamCount = 0;  // the header's count, skipped entries included
    // While parsing these count the accepted streams from -1; afterwards the specify calls set them.
    int32_t currentStreamNumber = -1;
    int32_t currentAudioStream = -1;
    int32_t currentVideoStream = -1;
    // From the last video entry.
    uint32_t epMapOffset = 0;
    uint32_t epMapEntryCount = 0;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
    // From the last audio entry.
    int32_t audioChannels = 0;
    int32_t audioFrequency = 0;  // the sample-rate code
    std::vector<PsmfEpEntry> epMap;
    std::map<int32_t, PsmfStreamInfo> streams;
};

// Parsed headers by their guest address.
extern std::map<uint32_t, std::unique_ptr<PsmfHeaderInfo>> psmfHeaderTable;

// The header record that the guest record at psmf names, or null (nothing logged).
PsmfHeaderInfo *LookupPsmfHeaderInfo(uint32_t psmf);

void __PsmfStartup();
// Deletes every parsed header.
void __PsmfTeardown();
// Every parsed header with its streams and EP map.
void __PsmfSerializeState(StateStream &p);
void RegisterHleTable_scePsmf();

uint32_t scePsmfSetPsmf(uint32_t psmf, uint32_t header);
uint32_t scePsmfGetCurrentStreamType(uint32_t psmf, uint32_t typeOut, uint32_t channelOut);
uint32_t scePsmfGetCurrentStreamNumber(uint32_t psmf);
uint32_t scePsmfSpecifyStreamWithStreamType(uint32_t psmf, int32_t type, int32_t channel);
uint32_t scePsmfSpecifyStreamWithStreamTypeNumber(uint32_t psmf, int32_t type, int32_t number);
uint32_t scePsmfSpecifyStream(uint32_t psmf, int32_t number);
uint32_t scePsmfGetPresentationStartTime(uint32_t psmf, uint32_t out);
uint32_t scePsmfGetPresentationEndTime(uint32_t psmf, uint32_t out);
uint32_t scePsmfGetNumberOfStreams(uint32_t psmf);
uint32_t scePsmfGetNumberOfEPentries(uint32_t psmf);
uint32_t scePsmfGetVideoInfo(uint32_t psmf, uint32_t out);
uint32_t scePsmfGetAudioInfo(uint32_t psmf, uint32_t out);
uint32_t scePsmfCheckEPmap(uint32_t psmf);
uint32_t scePsmfGetNumberOfSpecificStreams(uint32_t psmf, int32_t type);
uint32_t scePsmfQueryStreamOffset(uint32_t header, uint32_t out);
uint32_t scePsmfQueryStreamSize(uint32_t header, uint32_t out);
uint32_t scePsmfGetHeaderSize(uint32_t psmf, uint32_t out);
uint32_t scePsmfGetStreamSize(uint32_t psmf, uint32_t out);
uint32_t scePsmfGetPsmfVersion(uint32_t psmf);
uint32_t scePsmfVerifyPsmf(uint32_t header);
uint32_t scePsmfGetEPWithId(uint32_t psmf, int32_t id, uint32_t out);
uint32_t scePsmfGetEPWithTimestamp(uint32_t psmf, uint32_t time, uint32_t out);
uint32_t scePsmfGetEPidWithTimestamp(uint32_t psmf, uint32_t time);
