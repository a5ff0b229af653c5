/*
 * Implements the guest's packet ring buffer calls on a record kept in guest memory, which each
 * call copies to the host and, if changed, writes back whole. A put stores nothing itself: it
 * checks the record and starts the guest's fill function with a PostPutAction attached. When that
 * function returns, run() reads the record again, passes the new packets to the media engine,
 * advances the counters and sets the put's return value. A ring must be constructed first and then
 * have its mpeg field name a known context, because construction zeroes that field and puts refuse
 * an unknown one.
 */
#include "Core/HLE/sceMpegRingbuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kRecordSize = sizeof(MpegRingBuffer);
// At and above this many packets a short buffer is taken for a bogus size rather than a
// miscount; it fails all the same.
constexpr uint32_t kBogusPacketCount = 0x100000;

// Only keeps the debug log from repeating the same value when a guest polls the available size.
int32_t lastPacketsAvail = 0;

// The whole record or nothing.
bool ReadRecord(uint32_t address, MpegRingBuffer &ring) {
    if (!IsValidGuestRange(address, kRecordSize))
        return false;
    memcpy(&ring, GuestMemoryBase + address, kRecordSize);
    return true;
}

void WriteRecord(uint32_t address, const MpegRingBuffer &ring) {
    if (IsValidGuestRange(address, kRecordSize))
        memcpy(GuestMemoryBase + address, &ring, kRecordSize);
}

// The engine's ring size from the record's own counts, which come from the guest.
int RingBytes(const MpegRingBuffer &ring) {
    const int64_t size = int64_t(ring.packets) * int64_t(ring.packetSize);
    return static_cast<int>(std::clamp<int64_t>(size, 0, INT_MAX));
}

// The counters are the guest's: any value wraps as the guest's own arithmetic would.
int32_t WrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

MipsCallAction *__MpegCreatePostPutAction() {
    return new PostPutAction();
}

void __MpegRingbufferReset() {
    lastPacketsAvail = 0;
}

// Reads the record anew instead of relying on the put's copy, since guest code has run in between
// and may have changed it.
void PostPutAction::run(MipsCall &call) {
    // Register 2 is the MIPS return value register, here holding the fill function's packet count.
    // Zero or a negative value skips all the storing below and is returned as it is.
    const int32_t result = static_cast<int32_t>(CurrentCpuState->r[2]);
    int32_t added = result;
    MpegRingBuffer ring;
    if (!ReadRecord(ringAddr, ring)) {
        ERROR_LOG(Me, "sceMpegRingbufferPut(): ringbuffer %08x is no longer guest memory", ringAddr);
        call.SetReturnValue(static_cast<uint32_t>(result));
        return;
    }
    MpegStreamContext *ctx = MpegLookupContext(ring.mpeg);
    if (!ctx)
        WARN_LOG(Me, "sceMpegRingbufferPut(): mpeg %08x has no context, the packets reach no engine", ring.mpeg);
    MediaEngine *engine = ctx ? ctx->mediaengine.get() : nullptr;

    if (added > 0) {
        // Both counts come from the guest.
        const int64_t freePackets = int64_t(ring.packets) - ring.packetsAvail;
        // With 100 packets in the ring and 90 available, a result of 16 is cut to 10. If the
        // guest's record claims 120 available, free is -20 and the count becomes 0.
        if (added > freePackets) {
            WARN_LOG(Me, "sceMpegRingbufferPut clamping packetsAdded old=%i new=%i", added,
                     static_cast<int>(freePackets));
            added = static_cast<int32_t>(std::max<int64_t>(freePackets, 0));
        }
    }
    if (added > 0) {
        // The fill function always writes from the start of the packet area.
        const uint64_t bytes = uint64_t(added) * kMpegPacketSize;
        // The first test makes the cast lossless: 2097152 packets of 2048 bytes are exactly 2^32
        // and would otherwise wrap to 0.
        if (bytes > UINT32_MAX || !IsValidGuestRange(ring.data, static_cast<uint32_t>(bytes))) {
            ERROR_LOG(Me, "sceMpegRingbufferPut(): %i packets at %08x are not guest memory", added, ring.data);
            CompatReport::SendMessage("sceMpegRingbufferPut(): %i packets at %08x are not guest memory", added,
                                      ring.data);
            // Reports no packets added, and the record keeps its old counters.
            call.SetReturnValue(0);
            return;
        }
    }

    // A packetsRead of zero marks the start of a stream, so the engine is loaded with the header
    // before any packets are appended.
    if (ring.packetsRead == 0 && engine && added > 0) {
        // The analysis stores the header it reads into the context: hand it a copy.
        uint8_t header[kMpegHeaderSize];
        memcpy(header, ctx->mpegheader, kMpegHeaderSize);
        MpegAnalyzeHeader(header, kMpegHeaderSize, ctx);
        engine->LoadStream(ctx->mpegheader, kMpegHeaderSize, RingBytes(ring));
    }

    if (added > 0) {
        // Compared with added only to decide on the warning; the counters below do not use it.
        int32_t stored = 8;  // what a context without an engine counts as stored
        if (engine)
            stored = engine->AppendStreamBytes(GuestMemoryBase + ring.data, added * kMpegPacketSize) /
                     kMpegPacketSize;
        if (ctx && stored != added) {
            WARN_LOG(Me, "sceMpegRingbufferPut(): unable to enqueue all added packets, going to overwrite some "
                         "frames.");
            CompatReport::SendMessage("sceMpegRingbufferPut(): unable to enqueue all added packets, going to "
                                      "overwrite some frames.");
        }
        // All three counters advance by the packets added, even when the engine stored fewer. The
        // guest's view of the ring therefore follows its fill function and not the engine.
        ring.packetsRead = WrappingAdd(ring.packetsRead, added);
        ring.packetsWritten = WrappingAdd(ring.packetsWritten, added);
        ring.packetsAvail = WrappingAdd(ring.packetsAvail, added);
        WriteRecord(ringAddr, ring);
    }
    DEBUG_LOG(Me, "packetAdded: %i packetsRead: %i packetsTotal: %i", added, ring.packetsRead, ring.packets);
    call.SetReturnValue(static_cast<uint32_t>(added));
}

// The ring address is the action's only state, and it has to survive a state saved while the fill
// function is still running.
void PostPutAction::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("PostPutAction", 1);
    if (!section)
        return;
    p.Transfer(&ringAddr, sizeof(ringAddr));
}

// 100 packets need 215200 bytes. The product is unsigned, so an extreme or negative count wraps.
uint32_t sceMpegRingbufferQueryMemSize(int packets) {
    const uint32_t size = static_cast<uint32_t>(packets) * kMpegRingbufferPacketMemory;
    DEBUG_LOG(Me, "%i = sceMpegRingbufferQueryMemSize(%i)", size, packets);
    return size;
}

// The inverse of sceMpegRingbufferQueryMemSize, rounded down: 215200 bytes hold 100 packets,
// 215199 only 99.
int sceMpegRingbufferQueryPackNum(uint32_t memorySize) {
    DEBUG_LOG(Me, "sceMpegRingbufferQueryPackNum(%i)", memorySize);
    return static_cast<int>(memorySize / kMpegRingbufferPacketMemory);
}

uint32_t sceMpegRingbufferConstruct(uint32_t ringbuffer, uint32_t packets, uint32_t data, uint32_t size,
                                    uint32_t callback, uint32_t args) {
    if (!IsValidGuestRange(ringbuffer, kRecordSize)) {
        ERROR_LOG(Me, "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): bad ringbuffer, should crash",
                  ringbuffer, packets, data, size, callback, args);
        CompatReport::SendMessage(
            "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): bad ringbuffer, should crash", ringbuffer,
            packets, data, size, callback, args);
        return kMpegErrorInvalidAddress;
    }
    // Refuses sizes of 0x80000000 and above, which are negative as the guest's signed integers.
    if (static_cast<int32_t>(size) < 0) {
        ERROR_LOG(Me, "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): invalid size", ringbuffer,
                  packets, data, size, callback, args);
        CompatReport::SendMessage("sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): invalid size",
                                  ringbuffer, packets, data, size, callback, args);
        return kMpegErrorNoMemory;
    }
    // Counted in 64 bits: a product that wraps would pass for a small one.
    if (uint64_t(size) < uint64_t(packets) * kMpegRingbufferPacketMemory) {
        const char *why = packets < kBogusPacketCount ? "too many packets for buffer"
                                                      : "too many packets for buffer, bogus size";
        ERROR_LOG(Me, "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): %s", ringbuffer, packets, data,
                  size, callback, args, why);
        CompatReport::SendMessage("sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x): %s", ringbuffer,
                                  packets, data, size, callback, args, why);
        return kMpegErrorNoMemory;
    }

    DEBUG_LOG(Me, "sceMpegRingbufferConstruct(%08x, %i, %08x, %08x, %08x, %08x)", ringbuffer, packets, data, size,
              callback, args);
    MpegRingBuffer ring;
    // Starts from what the guest memory already holds, so a field not assigned below, such as gp
    // on older library versions, keeps its contents.
    ReadRecord(ringbuffer, ring);
    ring.packets = static_cast<int32_t>(packets);
    ring.packetsRead = 0;
    ring.packetsWritten = 0;
    ring.packetsAvail = 0;
    ring.packetSize = kMpegPacketSize;
    ring.data = data;
    ring.callback_addr = callback;
    ring.callback_args = args;
    // Covers packet data only, not the bookkeeping share of the memory size: ten packets at
    // 0x08800000 end at 0x08805000.
    ring.dataUpperBound = data + packets * uint32_t(kMpegPacketSize);
    ring.semaID = 0;
    ring.mpeg = 0;
    if (MpegLibraryVersion() > 260)
        ring.gp = __KernelModuleGpValue(__KernelCurrentThreadModule());
    WriteRecord(ringbuffer, ring);
    return 0;
}

uint32_t sceMpegRingbufferDestruct(uint32_t ringbuffer) {
    DEBUG_LOG(Me, "sceMpegRingbufferDestruct(%08x)", ringbuffer);
    return 0;
}

int sceMpegRingbufferAvailableSize(uint32_t ringbuffer) {
    MpegRingBuffer ring;
    if (!ReadRecord(ringbuffer, ring)) {
        ERROR_LOG(Me, "sceMpegRingbufferAvailableSize(%08x): invalid ringbuffer, should crash", ringbuffer);
        return static_cast<int>(kMpegErrorInvalidAddress);
    }
    MpegStreamContext *ctx = MpegLookupContext(ring.mpeg);
    if (!ctx) {
        ERROR_LOG(Me, "sceMpegRingbufferAvailableSize(%08x): bad mpeg handle", ringbuffer);
        return static_cast<int>(kMpegErrorNoContext);
    }
    // The context learns its ring buffer's address through this query, so the call is more than a
    // plain read.
    ctx->mpegRingbufferAddr = ringbuffer;
    ChargeCycles(2020);
    RequestReschedule("mpeg ringbuffer avail");
    // Subtracted unsigned so that odd guest values wrap instead of overflowing; 100 packets with
    // 90 available give 10.
    const int freePackets = static_cast<int32_t>(uint32_t(ring.packets) - uint32_t(ring.packetsAvail));
    if (ring.packetsAvail != lastPacketsAvail) {
        DEBUG_LOG(Me, "%i=sceMpegRingbufferAvailableSize(%08x)", freePackets, ringbuffer);
        lastPacketsAvail = ring.packetsAvail;
    }
    return freePackets;
}

// The zero returned after the fill function has been started is provisional: PostPutAction::run
// replaces it with the real count. Errors found before that point are returned directly and never
// start guest code.
uint32_t sceMpegRingbufferPut(uint32_t ringbuffer, uint32_t packets, uint32_t available) {
    const uint32_t n = std::min(packets, available);
    if (n == 0) {
        DEBUG_LOG(Me, "sceMpegRingbufferPut(%08x, %i, %i): no packets to enqueue", ringbuffer, packets, available);
        return 0;
    }
    MpegRingBuffer ring;
    if (!ReadRecord(ringbuffer, ring)) {
        ERROR_LOG(Me, "sceMpegRingbufferPut(%08x, %i, %i): invalid ringbuffer address", ringbuffer, packets,
                  available);
        CompatReport::SendMessage("sceMpegRingbufferPut(%08x, %i, %i): invalid ringbuffer address", ringbuffer,
                                  packets, available);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(ring.mpeg)) {
        WARN_LOG(Me, "sceMpegRingbufferPut(%08x, %i, %i): bad mpeg handle %08x", ringbuffer, packets, available,
                 ring.mpeg);
        return kMpegErrorBadHandle;
    }
    if (ring.callback_addr == 0) {
        ERROR_LOG(Me, "sceMpegRingbufferPut: callback_addr zero");
        CompatReport::SendMessage("sceMpegRingbufferPut: callback_addr zero");
        return 0;
    }
    DEBUG_LOG(Me, "sceMpegRingbufferPut(%08x, %i, %i)", ringbuffer, packets, available);
    // The cast relies on this action type having been registered with __MpegCreatePostPutAction,
    // which makes a PostPutAction.
    auto *action = static_cast<PostPutAction *>(__KernelMakeAction(MpegPostPutActionType()));
    if (!action) {
        ERROR_LOG(Me, "sceMpegRingbufferPut(%08x, %i, %i): the module is not started", ringbuffer, packets, available);
        return 0;
    }
    action->ringAddr = ringbuffer;
    // Never asks for more than the whole ring: 64 packets offered with 40 available and a ring of
    // 32 request 32. Free space is not considered here; run() clamps the result to it.
    const uint32_t args[3] = {ring.data, std::min(static_cast<uint32_t>(ring.packets), n), ring.callback_args};
    __KernelDoMipsCall(ring.callback_addr, action, args, 3, false);
    return 0;
}
