/*
 * Keeps host-side copies of the movie headers that a guest program registers and answers its
 * questions about them. scePsmfSetPsmf parses a header from guest memory, stores the result under
 * the header's address and fills a small guest record carrying that address. Queries taking such a
 * record go through LookupPsmfHeaderInfo, which follows the address back to the host copy, so that
 * call must come first. The exceptions are the two stream queries and the verify call that take
 * the raw header address and read guest memory directly. The specify calls change the current
 * stream inside the shared copy, and save states carry the whole table.
 */
#include "Core/HLE/scePsmf.h"

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/scePsmfPlayer.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

// The table owns the parsed headers. A pointer from LookupPsmfHeaderInfo lasts until the same
// header is set again, a state is loaded or the module is torn down, so it is fetched anew in each
// call.
std::map<uint32_t, std::unique_ptr<PsmfHeaderInfo>> psmfHeaderTable;

namespace {

// The guest record written by scePsmfSetPsmf; only the header address is ever read back.
struct PsmfGuestInfo {
    uint32_t version;
    uint32_t headerSize;
    // At byte 8 of the record, where LookupPsmfHeaderInfo reads its key. Moving this field would
    // cut existing records off from their parsed headers.
    uint32_t headerAddress;
    uint32_t streamSize;
    // The number in the name is the byte offset in the record; the field is written as 0.
    uint32_t zero16;
    uint32_t streamCount;
    uint32_t zero24;
    uint32_t zero28;
};
// Eight 4-byte words make 32 bytes without padding. The struct is copied to the guest as raw
// bytes, so a change of its layout would change what the guest sees.
static_assert(sizeof(PsmfGuestInfo) == kPsmfGuestInfoSize);

// Accepted only by scePsmfGetNumberOfSpecificStreams, which turns it into kPsmfStreamAudio. No
// parsed stream carries this type itself.
constexpr int32_t kPsmfStreamTypeAnyAudio = 15;

// Out words are written only where the whole range is valid; the call still succeeds.
void WriteOut(uint32_t address, uint32_t value) {
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(value, address);
}

// One check covers all 8 bytes, so the guest gets both words or neither, never a half-updated
// pair.
void WriteOutPair(uint32_t address, uint32_t first, uint32_t second) {
    if (IsValidGuestRange(address, 8)) {
        WriteGuestU32(first, address);
        WriteGuestU32(second, address + 4);
    }
}

// The host struct goes out byte for byte, so the layout of PsmfEpEntry is also the layout the
// guest reads. An invalid address is skipped silently and the caller still reports success.
void WriteEpEntryToGuest(const PsmfEpEntry &entry, uint32_t out) {
    if (IsValidGuestRange(out, sizeof(entry)))
        StoreRecordToGuest(out, &entry, sizeof(entry));
}

}  // namespace

// Numbers the accepted streams from 0 in table order and, separately, within their type. Entries
// video, audio, audio give stream 0 = video channel 0, stream 1 = audio channel 0 and stream 2 =
// audio channel 1, and leave stream 2 current. An entry of another kind gets no number, so the
// numbers have no gaps.
PsmfHeaderInfo::PsmfHeaderInfo(const uint8_t *bytes, size_t size, uint32_t address) {
    PsmfHeader header;
    PsmfParseHeader(bytes, size, &header);
    magic = header.magic;
    version = header.version;
    streamOffset = header.streamOffset;
    streamSize = header.streamSize;
    headerAddress = address;
    byteCount50 = header.byteCount50;
    byteCount6A = header.byteCount6A;
    byteCount7C = header.byteCount7C;
    // Only the low 32 bits of both timestamps are kept, as the guest reads them as single words.
    presentationStartTime = static_cast<uint32_t>(header.firstTimestamp);
    presentationEndTime = static_cast<uint32_t>(header.lastTimestamp);
    streamCount = header.streamCount;
    for (const PsmfStreamEntry &entry : header.entries) {
        if (entry.kind == PsmfStreamKind::Video) {
            // The counters start at -1 and are raised before use, so the first stream gets number
            // 0 and channel 0.
            streams[++currentStreamNumber] = {kPsmfStreamVideo, ++currentVideoStream};
            epMapOffset = entry.epMapOffset;
            // This is the count the stream entry claims. epMap holds the entries that were really
            // parsed and can be shorter, so indexing must be checked against epMap.size() and not
            // against this field.
            epMapEntryCount = entry.epMapCount;
            videoWidth = entry.width;
            videoHeight = entry.height;
        } else if (entry.kind == PsmfStreamKind::Audio) {
            streams[++currentStreamNumber] = {kPsmfStreamAudio, ++currentAudioStream};
            audioChannels = entry.audioChannels;
            audioFrequency = entry.sampleRateCode;
        }
    }
    // Moved instead of copied, since header is a local that ends with the constructor.
    epMap = std::move(header.epMap);
    PsmfLogStreams(header);
}

// Gives null for a number without a stream, such as the -1 left by a failed specify call. The
// pointer goes into the map, so it must not be kept across a state load, which clears the map.
const PsmfStreamInfo *PsmfHeaderInfo::Stream(int32_t number) const {
    auto it = streams.find(number);
    return it == streams.end() ? nullptr : &it->second;
}

// The number is stored before the stream is looked up. For an unknown number the per-type fields
// keep their values, and scePsmfGetCurrentStreamType then writes zeros.
void PsmfHeaderInfo::SelectStreamNumber(int32_t n) {
    currentStreamNumber = n;
    const PsmfStreamInfo *stream = Stream(n);
    if (!stream)
        return;
    if (stream->type == kPsmfStreamVideo)
        currentVideoStream = n;
    else if (stream->type == kPsmfStreamAudio || stream->type == 2)
        currentAudioStream = n;
}

// The map is walked in ascending order, so the lowest matching number wins. With video 0, audio 0
// and audio 1 as streams 0 to 2, type 1 and channel 1 select stream 2. Without a match nothing
// changes here; the callers set the current number to -1 themselves.
bool PsmfHeaderInfo::SelectStreamByKind(int32_t type, int32_t channel) {
    for (const auto &[number, stream] : streams) {
        if (stream.type == type && stream.channel == channel) {
            SelectStreamNumber(number);
            return true;
        }
    }
    return false;
}

// One routine serves saving and loading: Transfer moves each value in the direction of the
// stream's mode. The order of the transfers is therefore the state format, and a reordered, added
// or dropped field makes older states unreadable under the same section version.
void PsmfHeaderInfo::SerializeState(StateStream &p) {
    for (uint32_t *field : {&magic, &version, &streamOffset, &streamSize, &headerSize, &headerAddress, &byteCount50,
                            &byteCount6A, &byteCount7C, &presentationStartTime, &presentationEndTime, &streamCount,
                            &epMapOffset, &epMapEntryCount})
        p.Transfer(field, sizeof(*field));
    for (int32_t *field : {&currentStreamNumber, &currentAudioStream, &currentVideoStream, &videoWidth, &videoHeight,
                           &audioChannels, &audioFrequency})
        p.Transfer(field, sizeof(*field));

    // When saving this is the real size; when loading the transfer replaces it with the saved one,
    // which then drives the loop.
    uint32_t epCount = static_cast<uint32_t>(epMap.size());
    p.Transfer(&epCount, sizeof(epCount));
    if (p.Mode() == StateStreamMode::Load) {
        // A count larger than the stream fails at the first missing entry.
        epMap.clear();
        for (uint32_t i = 0; i < epCount && p.ErrorLevel() < 2; i++) {
            PsmfEpEntry entry{};
            p.Transfer(&entry, sizeof(entry));
            // The error level is tested again after the read, so an entry that was cut short is
            // not added.
            if (p.ErrorLevel() < 2)
                epMap.push_back(entry);
        }
    } else {
        for (PsmfEpEntry &entry : epMap)
            p.Transfer(&entry, sizeof(entry));
    }

    // Streams follow the same pattern as the EP map: a count first, then number, type and channel
    // for each one.
    uint32_t streamTotal = static_cast<uint32_t>(streams.size());
    p.Transfer(&streamTotal, sizeof(streamTotal));
    if (p.Mode() == StateStreamMode::Load) {
        streams.clear();
        for (uint32_t i = 0; i < streamTotal && p.ErrorLevel() < 2; i++) {
            int32_t number = 0;
            PsmfStreamInfo stream;
            p.Transfer(&number, sizeof(number));
            p.Transfer(&stream.type, sizeof(stream.type));
            p.Transfer(&stream.channel, sizeof(stream.channel));
            if (p.ErrorLevel() < 2)
                streams[number] = stream;
        }
    } else {
        for (auto &[number, stream] : streams) {
            // Map keys are const, while Transfer takes a pointer it may write through, so the
            // number goes through a local copy.
            int32_t key = number;
            p.Transfer(&key, sizeof(key));
            p.Transfer(&stream.type, sizeof(stream.type));
            p.Transfer(&stream.channel, sizeof(stream.channel));
        }
    }
}

// Resolves in two steps: the guest record gives the header address, and the table gives the parsed
// header. Null covers both an unreadable record and an address that was never set. The caller does
// not own the result.
PsmfHeaderInfo *LookupPsmfHeaderInfo(uint32_t psmf) {
    // The key is the third word of the guest record.
    if (!IsValidGuestRange(psmf, 12))
        return nullptr;
    auto it = psmfHeaderTable.find(ReadGuestU32(psmf + 8));
    return it == psmfHeaderTable.end() ? nullptr : it->second.get();
}

// The calls that copy one header field to the guest differ only in their name and field.
uint32_t WriteHeaderField(const char *name, uint32_t psmf, uint32_t out, uint32_t PsmfHeaderInfo::*field) {
    // A failed lookup returns before out is touched, so the guest's word keeps its old value.
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "%s(%08x, %08x): invalid psmf", name, psmf, out);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "%s(%08x, %08x)", name, psmf, out);
    // The field arrives as a pointer to member, which lets the start time, end time, header size
    // and stream size calls share this body. An invalid out address is ignored and the result is
    // still 0.
    WriteOut(out, info->*field);
    return 0;
}

// Only a bad header address is an error. With a bad psmf address the header is still parsed and
// stored, but no record is written and 0 is returned.
uint32_t scePsmfSetPsmf(uint32_t psmf, uint32_t header) {
    if (!IsValidGuestAddress(header)) {
        ERROR_LOG(Me, "scePsmfSetPsmf(%08x, %08x): bad address", psmf, header);
        CompatReport::SendMessage("scePsmfSetPsmf(%08x, %08x): bad address", psmf, header);
        return kPsmfErrorBadAddress;
    }
    INFO_LOG(Me, "scePsmfSetPsmf(%08x, %08x)", psmf, header);
    // Parsed in place: the stream table and the EP map end where valid memory ends.
    auto info = std::make_unique<PsmfHeaderInfo>(GuestMemoryBase + header, GuestBytesLeftInView(header), header);
    // Filled before the next line moves info into the table, because info is null after that.
    const PsmfGuestInfo guest = {info->version, info->headerSize, header, info->streamSize, 0, info->streamCount, 0, 0};
    // Setting a header again replaces its parsed copy and with it the stream selection. Two guest
    // records naming the same header share one copy, so a specify call through one shows through
    // the other.
    psmfHeaderTable[header] = std::move(info);
    if (IsValidGuestRange(psmf, sizeof(guest)))
        StoreRecordToGuest(psmf, &guest, sizeof(guest));
    return 0;
}

uint32_t scePsmfGetCurrentStreamType(uint32_t psmf, uint32_t typeOut, uint32_t channelOut) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetCurrentStreamType(%08x, %08x, %08x): invalid psmf", psmf, typeOut, channelOut);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfGetCurrentStreamType(%08x, %08x, %08x)", psmf, typeOut, channelOut);
    // Both results depend on typeOut: if that address is invalid, channelOut is not written
    // either.
    if (IsValidGuestRange(typeOut, 4)) {
        const PsmfStreamInfo *stream = info->Stream(info->currentStreamNumber);
        // With no current stream both words become 0, which reads the same as video channel 0.
        // scePsmfGetCurrentStreamNumber tells the two cases apart.
        WriteOut(typeOut, stream ? static_cast<uint32_t>(stream->type) : 0);
        WriteOut(channelOut, stream ? static_cast<uint32_t>(stream->channel) : 0);
    }
    return 0;
}

uint32_t scePsmfGetCurrentStreamNumber(uint32_t psmf) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetCurrentStreamNumber(%08x): invalid psmf", psmf);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfGetCurrentStreamNumber(%08x)", psmf);
    // A failed specify call leaves -1 here, which the guest receives as 0xFFFFFFFF.
    return static_cast<uint32_t>(info->currentStreamNumber);
}

uint32_t scePsmfSpecifyStreamWithStreamType(uint32_t psmf, int32_t type, int32_t channel) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfSpecifyStreamWithStreamType(%08x, %i, %i): invalid psmf", psmf, type, channel);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfSpecifyStreamWithStreamType(%08x, %i, %i)", psmf, type, channel);
    // A missing stream is no error for the guest: the call returns 0 and only the current number
    // shows the failure. The current audio and video fields keep their values.
    if (!info->SelectStreamByKind(type, channel))
        info->currentStreamNumber = -1;
    return 0;
}

uint32_t scePsmfSpecifyStreamWithStreamTypeNumber(uint32_t psmf, int32_t type, int32_t number) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfSpecifyStreamWithStreamTypeNumber(%08x, %i, %i): invalid psmf", psmf, type, number);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfSpecifyStreamWithStreamTypeNumber(%08x, %i, %i)", psmf, type, number);
    CompatReport::SendMessage("scePsmfSpecifyStreamWithStreamTypeNumber(%08x, %i, %i)", psmf, type, number);
    // The number is compared with the stream's channel within its type, not with its overall
    // number, so this selects just as scePsmfSpecifyStreamWithStreamType does.
    if (!info->SelectStreamByKind(type, number))
        info->currentStreamNumber = -1;
    return 0;
}

uint32_t scePsmfSpecifyStream(uint32_t psmf, int32_t number) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfSpecifyStream(%08x, %i): invalid psmf", psmf, number);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfSpecifyStream(%08x, %i)", psmf, number);
    // The number is not checked against the parsed streams; an unknown one becomes current and the
    // call still returns 0.
    info->SelectStreamNumber(number);
    return 0;
}

uint32_t scePsmfGetPresentationStartTime(uint32_t psmf, uint32_t out) {
    return WriteHeaderField("scePsmfGetPresentationStartTime", psmf, out, &PsmfHeaderInfo::presentationStartTime);
}

uint32_t scePsmfGetPresentationEndTime(uint32_t psmf, uint32_t out) {
    return WriteHeaderField("scePsmfGetPresentationEndTime", psmf, out, &PsmfHeaderInfo::presentationEndTime);
}

uint32_t scePsmfGetNumberOfStreams(uint32_t psmf) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetNumberOfStreams(%08x): invalid psmf", psmf);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfGetNumberOfStreams(%08x)", psmf);
    // This is the count from the header. Streams of other kinds are in it, so it can exceed the
    // sum of what scePsmfGetNumberOfSpecificStreams gives for video and audio.
    return info->streamCount;
}

uint32_t scePsmfGetNumberOfEPentries(uint32_t psmf) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetNumberOfEPentries(%08x): invalid psmf", psmf);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfGetNumberOfEPentries(%08x)", psmf);
    // Gives the claimed count, so an id below it can still be refused by scePsmfGetEPWithId when
    // fewer entries were parsed.
    return info->epMapEntryCount;
}

uint32_t scePsmfGetVideoInfo(uint32_t psmf, uint32_t out) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetVideoInfo(%08x, %08x): invalid psmf", psmf, out);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfGetVideoInfo(%08x, %08x)", psmf, out);
    // The width goes to out and the height to out + 4. Without a video stream both are 0.
    WriteOutPair(out, static_cast<uint32_t>(info->videoWidth), static_cast<uint32_t>(info->videoHeight));
    return 0;
}

uint32_t scePsmfGetAudioInfo(uint32_t psmf, uint32_t out) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetAudioInfo(%08x, %08x): invalid psmf", psmf, out);
        return kPsmfErrorInvalid;
    }
    INFO_LOG(Me, "scePsmfGetAudioInfo(%08x, %08x)", psmf, out);
    // The channel count goes to out and the sample-rate code to out + 4.
    WriteOutPair(out, static_cast<uint32_t>(info->audioChannels), static_cast<uint32_t>(info->audioFrequency));
    return 0;
}

uint32_t scePsmfCheckEPmap(uint32_t psmf) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfCheckEPmap(%08x): invalid psmf", psmf);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfCheckEPmap(%08x)", psmf);
    // Asks whether at least one entry was parsed, whatever count the stream entry claims. An empty
    // map gives the same error code as an unknown record.
    return info->epMap.empty() ? kPsmfErrorInvalid : 0;
}

uint32_t scePsmfGetNumberOfSpecificStreams(uint32_t psmf, int32_t type) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetNumberOfSpecificStreams(%08x, %i): invalid psmf", psmf, type);
        return kPsmfErrorInvalid;
    }
    WARN_LOG(Me, "scePsmfGetNumberOfSpecificStreams(%08x, %i)", psmf, type);
    // For one video and two audio streams, types 15 and 1 both give 2 and type 0 gives 1.
    const int32_t wanted = type == kPsmfStreamTypeAnyAudio ? kPsmfStreamAudio : type;
    uint32_t count = 0;
    for (const auto &[number, stream] : info->streams)
        count += stream.type == wanted ? 1 : 0;
    return count;
}

// Takes the address of the raw header, not of a guest record. The offset is a big-endian word at
// byte 8, hence the 12 bytes checked. The result is 0 even when nothing could be read, and out is
// then left alone.
uint32_t scePsmfQueryStreamOffset(uint32_t header, uint32_t out) {
    WARN_LOG(Me, "scePsmfQueryStreamOffset(%08x, %08x)", header, out);
    // The guest asks before scePsmfSetPsmf, so the header is read where it lies.
    if (IsValidGuestRange(header, 12))
        WriteOut(out, PsmfReadBE32(GuestMemoryBase + header + 8));
    return 0;
}

// Works like scePsmfQueryStreamOffset, with the big-endian size at byte 12, so 16 bytes must be
// readable.
uint32_t scePsmfQueryStreamSize(uint32_t header, uint32_t out) {
    WARN_LOG(Me, "scePsmfQueryStreamSize(%08x, %08x)", header, out);
    if (IsValidGuestRange(header, 16))
        WriteOut(out, PsmfReadBE32(GuestMemoryBase + header + 12));
    return 0;
}

// The constructor does not take this size from the movie: it stays kPsmfHeaderSize unless a loaded
// state brings another value.
uint32_t scePsmfGetHeaderSize(uint32_t psmf, uint32_t out) {
    return WriteHeaderField("scePsmfGetHeaderSize", psmf, out, &PsmfHeaderInfo::headerSize);
}

uint32_t scePsmfGetStreamSize(uint32_t psmf, uint32_t out) {
    return WriteHeaderField("scePsmfGetStreamSize", psmf, out, &PsmfHeaderInfo::streamSize);
}

uint32_t scePsmfGetPsmfVersion(uint32_t psmf) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetPsmfVersion(%08x): invalid psmf", psmf);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfGetPsmfVersion(%08x)", psmf);
    // Version and error code share the return value, so the guest can tell them apart only by the
    // value.
    return info->version;
}

// Needs no earlier scePsmfSetPsmf and stores nothing. Only the first 8 bytes are parsed, enough
// for the magic and the version, so a header that passes here may still have an unreadable stream
// table.
uint32_t scePsmfVerifyPsmf(uint32_t header) {
    DEBUG_LOG(Me, "scePsmfVerifyPsmf(%08x)", header);
    // Memory that cannot hold the magic and the version reads as zeros: a bad magic.
    PsmfHeader fields;
    if (IsValidGuestRange(header, 8))
        PsmfParseHeader(GuestMemoryBase + header, 8, &fields);
    switch (PsmfCheckForVerify(fields)) {
    case PsmfHeaderCheck::BadMagic:
        ERROR_LOG(Me, "scePsmfVerifyPsmf(%08x): bad magic %08x", header, fields.magic);
        return kPsmfErrorInvalid;
    case PsmfHeaderCheck::BadVersion:
        ERROR_LOG(Me, "scePsmfVerifyPsmf(%08x): bad version %08x", header, fields.version);
        return kPsmfErrorInvalid;
    default:
        break;
    }
    // Register 29 is the MIPS stack pointer. A header that passes has the 32 bytes just below it
    // cleared: with the pointer at 0x09FFFF00 that is 0x09FFFEE0 to 0x09FFFEFF. The two failure
    // returns above leave the stack memory as it was.
    const uint32_t below = CurrentCpuState->r[29] - 32;
    if (IsValidGuestRange(below, 32))
        FillGuestMemory(below, 0, 32);
    return 0;
}

// An unknown record gives kPsmfErrorNotFoundForEp here and in scePsmfGetEPWithTimestamp, where
// other queries give kPsmfErrorInvalid.
uint32_t scePsmfGetEPWithId(uint32_t psmf, int32_t id, uint32_t out) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetEPWithId(%08x, %i, %08x): invalid psmf", psmf, id, out);
        return kPsmfErrorNotFoundForEp;
    }
    DEBUG_LOG(Me, "scePsmfGetEPWithId(%08x, %i, %08x)", psmf, id, out);
    // Ids are indexes from 0 into the parsed map: with three entries, 0 to 2 pass. The sign is
    // tested before the cast to an unsigned size.
    if (id < 0 || static_cast<size_t>(id) >= info->epMap.size()) {
        ERROR_LOG(Me, "scePsmfGetEPWithId(%08x, %i): invalid id", psmf, id);
        return kPsmfErrorInvalid;
    }
    WriteEpEntryToGuest(info->epMap[id], out);
    return 0;
}

uint32_t scePsmfGetEPWithTimestamp(uint32_t psmf, uint32_t time, uint32_t out) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetEPWithTimestamp(%08x, %i, %08x): invalid psmf", psmf, time, out);
        return kPsmfErrorNotFoundForEp;
    }
    DEBUG_LOG(Me, "scePsmfGetEPWithTimestamp(%08x, %i, %08x)", psmf, time, out);
    // Times are compared with the movie's own start time, which need not be 0.
    if (time < info->presentationStartTime) {
        ERROR_LOG(Me, "scePsmfGetEPWithTimestamp(%08x, %i): invalid timestamp", psmf, time);
        return kPsmfErrorInvalid;
    }
    const int index = info->LookupEpByTime(static_cast<int32_t>(time));
    // A negative index means that no entry fits the time; it must be caught before it indexes
    // epMap.
    if (index < 0) {
        ERROR_LOG(Me, "scePsmfGetEPWithTimestamp(%08x, %i): invalid id", psmf, time);
        return kPsmfErrorInvalid;
    }
    WriteEpEntryToGuest(info->epMap[index], out);
    return 0;
}

// Returns the index instead of copying the entry, and gives each failure its own answer. The empty
// map is tested first, so it wins over a time before the start.
uint32_t scePsmfGetEPidWithTimestamp(uint32_t psmf, uint32_t time) {
    PsmfHeaderInfo *info = LookupPsmfHeaderInfo(psmf);
    if (!info) {
        ERROR_LOG(Me, "scePsmfGetEPidWithTimestamp(%08x, %i): invalid psmf", psmf, time);
        return kPsmfErrorInvalid;
    }
    DEBUG_LOG(Me, "scePsmfGetEPidWithTimestamp(%08x, %i)", psmf, time);
    if (info->epMap.empty()) {
        ERROR_LOG(Me, "scePsmfGetEPidWithTimestamp(%08x): EPMap is empty", psmf);
        return kPsmfErrorInvalid;
    }
    if (time < info->presentationStartTime)
        return kPsmfErrorTimeBeforeStart;
    const int index = info->LookupEpByTime(static_cast<int32_t>(time));
    if (index < 0) {
        ERROR_LOG(Me, "scePsmfGetEPidWithTimestamp(%08x, %i): invalid id", psmf, time);
        return kPsmfErrorNoEpForTime;
    }
    // The index can be passed on to scePsmfGetEPWithId as its id.
    return static_cast<uint32_t>(index);
}

namespace {

// Each row ties a function id to its wrapper, name, return type and argument types. In the
// argument string x stands for a uint32_t and i for an int32_t parameter, so a changed signature
// needs its string changed too. The two rows with a null wrapper have a name but no
// implementation.
const HLETableEntry kScePsmfTable[] = {
    {0xC22C8327, &WrapHle<&scePsmfSetPsmf>, "scePsmfSetPsmf", 'x', "xx", 0, 0},
    {0xC7DB3A5B, &WrapHle<&scePsmfGetCurrentStreamType>, "scePsmfGetCurrentStreamType", 'x', "xxx", 0, 0},
    {0x28240568, &WrapHle<&scePsmfGetCurrentStreamNumber>, "scePsmfGetCurrentStreamNumber", 'x', "x", 0, 0},
    {0x1E6D9013, &WrapHle<&scePsmfSpecifyStreamWithStreamType>, "scePsmfSpecifyStreamWithStreamType", 'x', "xii", 0,
     0},
    {0x0C120E1D, &WrapHle<&scePsmfSpecifyStreamWithStreamTypeNumber>, "scePsmfSpecifyStreamWithStreamTypeNumber", 'x',
     "xii", 0, 0},
    {0x4BC9BDE0, &WrapHle<&scePsmfSpecifyStream>, "scePsmfSpecifyStream", 'x', "xi", 0, 0},
    {0x76D3AEBA, &WrapHle<&scePsmfGetPresentationStartTime>, "scePsmfGetPresentationStartTime", 'x', "xx", 0, 0},
    {0xBD8AE0D8, &WrapHle<&scePsmfGetPresentationEndTime>, "scePsmfGetPresentationEndTime", 'x', "xx", 0, 0},
    {0xEAED89CD, &WrapHle<&scePsmfGetNumberOfStreams>, "scePsmfGetNumberOfStreams", 'x', "x", 0, 0},
    {0x7491C438, &WrapHle<&scePsmfGetNumberOfEPentries>, "scePsmfGetNumberOfEPentries", 'x', "x", 0, 0},
    {0x0BA514E5, &WrapHle<&scePsmfGetVideoInfo>, "scePsmfGetVideoInfo", 'x', "xx", 0, 0},
    {0xA83F7113, &WrapHle<&scePsmfGetAudioInfo>, "scePsmfGetAudioInfo", 'x', "xx", 0, 0},
    {0x971A3A90, &WrapHle<&scePsmfCheckEPmap>, "scePsmfCheckEPmap", 'x', "x", 0, 0},
    {0x68D42328, &WrapHle<&scePsmfGetNumberOfSpecificStreams>, "scePsmfGetNumberOfSpecificStreams", 'x', "xi", 0, 0},
    {0x5B70FCC1, &WrapHle<&scePsmfQueryStreamOffset>, "scePsmfQueryStreamOffset", 'x', "xx", 0, 0},
    {0x9553CC91, &WrapHle<&scePsmfQueryStreamSize>, "scePsmfQueryStreamSize", 'x', "xx", 0, 0},
    {0xB78EB9E9, &WrapHle<&scePsmfGetHeaderSize>, "scePsmfGetHeaderSize", 'x', "xx", 0, 0},
    {0xA5EBFE81, &WrapHle<&scePsmfGetStreamSize>, "scePsmfGetStreamSize", 'x', "xx", 0, 0},
    {0xE1283895, &WrapHle<&scePsmfGetPsmfVersion>, "scePsmfGetPsmfVersion", 'x', "x", 0, 0},
    {0x2673646B, &WrapHle<&scePsmfVerifyPsmf>, "scePsmfVerifyPsmf", 'x', "x", 0, 0},
    {0x4E624A34, &WrapHle<&scePsmfGetEPWithId>, "scePsmfGetEPWithId", 'x', "xix", 0, 0},
    {0x7C0E7AC3, &WrapHle<&scePsmfGetEPWithTimestamp>, "scePsmfGetEPWithTimestamp", 'x', "xxx", 0, 0},
    {0x5F457515, &WrapHle<&scePsmfGetEPidWithTimestamp>, "scePsmfGetEPidWithTimestamp", 'x', "xx", 0, 0},
    {0x43AC7DBB, nullptr, "scePsmfGetPsmfMark", 'x', "", 0, 0},
    {0xDE78E9FC, nullptr, "scePsmfGetNumberOfPsmfMarks", 'x', "", 0, 0},
};

}  // namespace

// Only the player needs a reset here; the header table is emptied by __PsmfTeardown.
void __PsmfStartup() {
    __PsmfPlayerStartup();
}

void __PsmfTeardown() {
    psmfHeaderTable.clear();
    __PsmfPlayerTeardown();
}

// Covers the header table alone; the players have a section of their own, written by
// __PsmfPlayerSerializeState. When the section cannot be opened the table stays as it is.
void __PsmfSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("scePsmf", 1);
    if (!section)
        return;
    uint32_t count = static_cast<uint32_t>(psmfHeaderTable.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // The headers from before the load are dropped first, so none of them survives beside the
        // loaded ones.
        psmfHeaderTable.clear();
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
            auto info = std::make_unique<PsmfHeaderInfo>();
            info->SerializeState(p);
            // No key is stored in the state, because each header carries its own address. A header
            // whose read failed is discarded with its local pointer.
            if (p.ErrorLevel() < 2)
                psmfHeaderTable[info->headerAddress] = std::move(info);
        }
        return;
    }
    for (auto &[address, info] : psmfHeaderTable)
        info->SerializeState(p);
}

void RegisterHleTable_scePsmf() {
    // The row count comes from the array size, so a new row needs no other change.
    RegisterModuleTable("scePsmf", sizeof(kScePsmfTable) / sizeof(kScePsmfTable[0]), kScePsmfTable);
}
