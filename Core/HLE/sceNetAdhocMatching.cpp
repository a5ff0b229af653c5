// The guest functions of "sceNetAdhocMatching": contexts, their member lists and what the guest
// queues for the input thread to send.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocMatching.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// A plain -1, not one of the 0x804108xx codes, tells the guest that the WLAN setting is off.
constexpr int kWlanOff = -1;
// The guest functions return int, so the codes are cast once here: 0x80410801 becomes a negative
// number with the same bits.
constexpr int kErrorMatchingInvalidMode = static_cast<int>(0x80410801);
constexpr int kErrorMatchingInvalidMaxnum = static_cast<int>(0x80410803);
constexpr int kErrorMatchingRxbufTooShort = static_cast<int>(0x80410804);
constexpr int kErrorMatchingInvalidOptlen = static_cast<int>(0x80410805);
constexpr int kErrorMatchingInvalidArg = static_cast<int>(0x80410806);
constexpr int kErrorMatchingInvalidId = static_cast<int>(0x80410807);
constexpr int kErrorMatchingNoSpace = static_cast<int>(0x80410809);
constexpr int kErrorMatchingNotRunning = static_cast<int>(0x8041080B);
constexpr int kErrorMatchingUnknownTarget = static_cast<int>(0x8041080C);
constexpr int kErrorMatchingTargetNotReady = static_cast<int>(0x8041080D);
constexpr int kErrorMatchingExceedMaxnum = static_cast<int>(0x8041080E);
constexpr int kErrorMatchingRequestInProgress = static_cast<int>(0x8041080F);
constexpr int kErrorMatchingAlreadyEstablished = static_cast<int>(0x80410810);
constexpr int kErrorMatchingAlreadyInitialized = static_cast<int>(0x80410812);
constexpr int kErrorMatchingNotInitialized = static_cast<int>(0x80410813);
constexpr int kErrorMatchingPortInUse = static_cast<int>(0x80410814);
constexpr int kErrorMatchingInvalidDatalen = static_cast<int>(0x80410816);
constexpr int kErrorMatchingNotEstablished = static_cast<int>(0x80410817);
constexpr int kErrorMatchingDataBusy = static_cast<int>(0x80410818);

// The size given to sceNetAdhocMatchingInit. No function here allocates from it: the contexts live
// on the host heap, and the value is just reported by sceNetAdhocMatchingGetPoolStat.
int32_t matchingPoolSize = 0;

uint32_t CallerPc() {
    return CurrentCpuState->pc;
}

// A MAC argument: null unless all six bytes are guest memory.
const uint8_t *GuestMac(uint32_t address) {
    return IsValidGuestRange(address, 6) ? GuestMemoryBase + address : nullptr;
}

// An array inside a struct can be returned by value, so FormatMac needs no shared buffer. 18
// characters hold 6 x 2 digits, 5 colons and the ending zero.
struct MacText {
    char text[18];
};
MacText FormatMac(const uint8_t *mac) {
    MacText out;
    if (!mac)
        snprintf(out.text, sizeof(out.text), "(null)");
    else
        snprintf(out.text, sizeof(out.text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
    return out;
}

// A non-zero length that is negative or has no option, or an option without a length; an option
// beyond the cap or outside guest memory is as bad.
bool IsBadOption(int length, uint32_t address) {
    // Length 0 goes only with address 0: (0, 0) is a valid empty option, while (0, address) and
    // (16, 0) are bad. Negative lengths are out before the cast below, which would turn -1 into
    // 4294967295.
    if (length == 0)
        return address != 0;
    if (length < 0 || address == 0 || length > kMaxMatchingPayload)
        return true;
    return !IsValidGuestRange(address, static_cast<uint32_t>(length));
}

// Checks nothing itself: the address must have passed IsBadOption with the same length. An empty
// option gives null.
const uint8_t *GuestBytes(uint32_t address, int length) {
    return length > 0 ? GuestMemoryBase + address : nullptr;
}

// The common checks: -1 with the network off, an error before matching starts; 0 to go on.
int CommonChecks() {
    // The order shows to the guest: with the network off it sees -1 even when matching was never
    // initialised.
    if (!g_Config.bEnableWlan)
        return kWlanOff;
    if (!netAdhocMatchingInited)
        return kErrorMatchingNotInitialized;
    return 0;
}

// The caller holds the peer lock. 0 with the context of id, which runs; else the error.
int FindRunningContext(int id, MatchingContext *&context) {
    // context is set before the tests, so after an error it is null or a context that does not
    // run. Use it only when the result is 0.
    context = FindMatchingContext(id);
    if (!context)
        return kErrorMatchingInvalidId;
    if (!context->running)
        return kErrorMatchingNotRunning;
    return 0;
}

// The checks of a call on one member, in the order the guest sees their errors; the caller
// holds the peer lock. 0 with the running context of id and its member at target.
int FindTargetMember(int id, const uint8_t *target, MatchingContext *&context, MatchingMember *&member) {
    // The order is network, initialisation, address, context, running, member; a call with several
    // errors reports the first of them. The pointers handed back belong to the context list, so
    // the caller keeps peerLock as long as it uses them.
    if (const int error = CommonChecks())
        return error;
    if (!target)
        return kErrorMatchingInvalidArg;
    if (const int error = FindRunningContext(id, context))
        return error;
    member = FindMember(context, target);
    return member ? 0 : kErrorMatchingUnknownTarget;
}

// The caller holds the peer lock.
bool CopyHelloOption(MatchingContext *context, int length, uint32_t address) {
    // Builds the new copy first and then swaps it in; the old bytes are freed with copy on return.
    // The caller has checked length and address. Length 0 leaves an empty option.
    std::vector<uint8_t> copy;
    if (length > 0) {
        copy.resize(static_cast<size_t>(length));
        CopyFromGuest(copy.data(), address, static_cast<uint32_t>(length));
    }
    context->hello.swap(copy);
    context->helloLength = length;
    context->helloAddress = address;
    return true;
}

// Starts at 1, so 0 is never an id. With 1 and 3 in use the result is 2. The caller keeps peerLock
// until the new context is in the list, or two contexts could get the same id.
int32_t SmallestFreeId() {
    for (int32_t id = 1;; id++)
        if (!FindMatchingContext(id))
            return id;
}

}  // namespace

// A second call without a Term in between gives the error and keeps the earlier pool size.
int sceNetAdhocMatchingInit(uint32_t poolSize) {
    WARN_LOG(Net, "sceNetAdhocMatchingInit(%d) at %08x", static_cast<int>(poolSize), CallerPc());
    if (netAdhocMatchingInited)
        return kErrorMatchingAlreadyInitialized;
    matchingPoolSize = static_cast<int32_t>(poolSize);
    netAdhocMatchingInited = true;
    return 0;
}

// Gives 0 even when matching was not initialised.
int sceNetAdhocMatchingTerm() {
    NetAdhocMatching_Term();
    return 0;
}

// Checks the arguments, opens the PDP socket, fills a context and links it in last. The context
// does not run yet; sceNetAdhocMatchingStart starts its threads. The result is the new id, from 1
// up, or an error.
int sceNetAdhocMatchingCreate(int mode, int maxnum, int port, int rxbuflen, int hello, int keepalive, int initcount,
                              int rexmt, uint32_t callbackAddr) {
    WARN_LOG(Net,
             "sceNetAdhocMatchingCreate(mode=%i, maxnum=%i, port=%i, rxbuflen=%i, hello=%i, keepalive=%i, "
             "initcount=%i, rexmt=%i, callbackAddr=%08x) at %08x",
             mode, maxnum, port, rxbuflen, hello, keepalive, initcount, rexmt, callbackAddr, CallerPc());
    if (const int error = CommonChecks())
        return error;
    // maxnum counts the own console too, as the limit test in sceNetAdhocMatchingSelectTarget
    // shows, so 2 is the least that leaves room for a partner.
    if (maxnum < 2 || maxnum > 16)
        return kErrorMatchingInvalidMaxnum;
    if (rxbuflen < 1024)
        return kErrorMatchingRxbufTooShort;
    // Relies on PARENT being the lowest mode value and P2P the highest. Later code takes a mode
    // that is neither PARENT nor CHILD for P2P, which rests on this check.
    if (mode < MATCHING_MODE_PARENT || mode > MATCHING_MODE_P2P)
        return kErrorMatchingInvalidArg;
    {
        // Ports are compared in the 16 bits they are stored in: 65537 clashes with a context on
        // port 1.
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        for (MatchingContext *c = contexts; c; c = c->next)
            if (c->port == static_cast<uint16_t>(port))
                return kErrorMatchingPortInUse;
    }

    auto *context = new (std::nothrow) MatchingContext();
    if (!context)
        return kErrorMatchingNoSpace;
    GetOwnMac(context->mac);
    const int socketId = MatchingPdpCreate(context->mac, static_cast<uint16_t>(port), rxbuflen);
    // A socket id is above 0. Whatever made the creation fail, the guest is told that the port is
    // in use. The context is not in the list yet, so a plain delete is enough.
    if (socketId <= 0) {
        delete context;
        return kErrorMatchingPortInUse;
    }
    context->rxbuf.resize(static_cast<size_t>(rxbuflen));
    context->mode = mode;
    context->maxnum = maxnum;
    context->port = static_cast<uint16_t>(port);
    context->socketId = socketId;
    // Sign-extended before it becomes unsigned: -1 turns into the largest 64-bit value, an
    // interval that in practice never passes.
    context->helloInterval = static_cast<uint64_t>(static_cast<int64_t>(hello));
    // Values below 1 become 2000000. The timeout below is worked out from the guest's own
    // keepalive, not from this replacement.
    context->keepaliveInterval = keepalive < 1 ? 2000000 : static_cast<uint64_t>(keepalive);
    // The product wraps as the console's 32-bit one does; a negative one never expires.
    const int32_t product = static_cast<int32_t>(static_cast<int64_t>(keepalive) * initcount);
    // Keepalive 1000000 with initcount 10 gives 10000000. With initcount 3 it gives 3000000, which
    // the floor below lifts to 5000000. With initcount 3000 the product 3000000000 wraps to
    // -1294967296, which as an unsigned value is far above the floor and stays.
    context->timeout = static_cast<uint64_t>(static_cast<int64_t>(product));
    if (context->timeout < 5000000)
        context->timeout = 5000000;
    context->rexmt = rexmt;
    context->initcount = initcount;
    context->callbackAddr = callbackAddr;

    // The id is chosen and the context linked in under one lock. All other fields are filled by
    // now, so whoever walks the list under the lock finds a complete context. New ones go to the
    // front.
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    context->id = SmallestFreeId();
    context->next = contexts;
    contexts = context;
    return context->id;
}

// Starts the threads of a context. The priorities and stack sizes are just logged. An unknown id
// gives 0, not an error.
int sceNetAdhocMatchingStart(int id, int evthPri, int evthStack, int inthPri, int inthStack, int optLen,
                             uint32_t optDataAddr) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingStart(%i, %i, %i, %i, %i, %i, %08x) at %08x", id, evthPri, evthStack,
             inthPri, inthStack, optLen, optDataAddr, CallerPc());
    if (!g_Config.bEnableWlan)
        return kWlanOff;
    MatchingContext *context = nullptr;
    {
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        context = FindMatchingContext(id);
        if (!context)
            return 0;
        // A missing or unusable option is no error here: the hello option stays as it was.
        if (optLen > 0 && optLen <= kMaxMatchingPayload && IsValidGuestRange(optDataAddr, static_cast<uint32_t>(optLen)))
            CopyHelloOption(context, optLen, optDataAddr);
        // Both steps are done under peerLock, so a call that tests running under that lock sees it
        // true only after the threads were started.
        StartMatchingThreads(context);
        context->running = true;
    }
    return 0;
}

// Ends the threads and forgets the members but does not delete the context, which is left to
// sceNetAdhocMatchingDelete.
int sceNetAdhocMatchingStop(int id) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingStop(%i) at %08x", id, CallerPc());
    MatchingContext *context = nullptr;
    {
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        context = FindMatchingContext(id);
    }
    if (!context)
        return 0;
    // Called with peerLock released: a thread waiting for that lock could otherwise never finish
    // while this waits for the thread.
    StopMatchingThreads(context);
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    // The members go after the threads have stopped, so these cannot add to the list again.
    ClearMembers(context);
    context->running = false;
    return 0;
}

int sceNetAdhocMatchingDelete(int id) {
    DeleteMatchingContext(id);
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingDelete(%i) at %08x", id, CallerPc());
    return 0;
}

// Moves one member a step forward in the handshake and queues the packet that tells the other
// side. A parent turns INCOMING into CHILD, a child turns SEEN into OUTGOING, and P2P turns SEEN
// into OUTGOING or INCOMING into P2P. The lock is held from the lookup to the queueing, so no
// other holder sees the new state without its packet.
int sceNetAdhocMatchingSelectTarget(int id, uint32_t macAddr, int optLen, uint32_t optDataAddr) {
    const uint8_t *target = GuestMac(macAddr);
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingSelectTarget(%i, %s, %i, %08x) at %08x", id, FormatMac(target).text,
             optLen, optDataAddr, CallerPc());
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = nullptr;
    MatchingMember *member = nullptr;
    if (const int error = FindTargetMember(id, target, context, member))
        return error;
    if (IsBadOption(optLen, optDataAddr))
        return kErrorMatchingInvalidOptlen;
    const uint8_t *option = GuestBytes(optDataAddr, optLen);

    if (context->mode == MATCHING_MODE_PARENT) {
        if (member->state == MEMBER_CHILD)
            return kErrorMatchingAlreadyEstablished;
        // The 1 stands for the own console. With maxnum 4 and 2 children, 3 >= 4 is false and a
        // third is accepted; with 3 children, 4 >= 4 refuses the next one.
        if (CountMembersInState(context, MEMBER_CHILD) + 1 >= context->maxnum)
            return kErrorMatchingExceedMaxnum;
        if (member->state != MEMBER_INCOMING)
            return kErrorMatchingTargetNotReady;
        // BIRTH is queued ahead of ACCEPT, and the guest's option goes with ACCEPT alone.
        member->state = MEMBER_CHILD;
        QueueMatchingPacket(context, MATCHING_PACKET_BIRTH, target);
        QueueMatchingPacket(context, MATCHING_PACKET_ACCEPT, target, option, optLen);
        return 0;
    }
    if (context->mode == MATCHING_MODE_CHILD) {
        // Looks at all members, not just the target: a child has one parent at most and one open
        // request at a time.
        if (FindMemberInState(context, MEMBER_PARENT))
            return kErrorMatchingAlreadyEstablished;
        if (FindMemberInState(context, MEMBER_OUTGOING))
            return kErrorMatchingRequestInProgress;
        if (member->state != MEMBER_SEEN)
            return kErrorMatchingTargetNotReady;
        member->state = MEMBER_OUTGOING;
        QueueMatchingPacket(context, MATCHING_PACKET_JOIN, target, option, optLen);
        return 0;
    }
    // Only P2P is left here. One partner, or one open request to anyone, blocks a further select.
    if (FindMemberInState(context, MEMBER_P2P))
        return kErrorMatchingAlreadyEstablished;
    if (FindMemberInState(context, MEMBER_OUTGOING))
        return kErrorMatchingRequestInProgress;
    if (member->state == MEMBER_SEEN) {
        member->state = MEMBER_OUTGOING;
        QueueMatchingPacket(context, MATCHING_PACKET_JOIN, target, option, optLen);
        return 0;
    }
    // The other side asked first, so selecting it answers with ACCEPT and the link stands at once,
    // without a JOIN from this side.
    if (member->state == MEMBER_INCOMING) {
        member->state = MEMBER_P2P;
        QueueMatchingPacket(context, MATCHING_PACKET_ACCEPT, target, option, optLen);
        return 0;
    }
    return kErrorMatchingTargetNotReady;
}

// Takes back a request, refuses one or ends a link, depending on the member's state. An unknown
// member, or one with nothing to cancel, gives 0. A repeated cancel therefore succeeds without a
// second packet, as none of the cases below accepts MEMBER_CANCELLING.
int sceNetAdhocMatchingCancelTargetWithOpt(int id, uint32_t macAddr, int optLen, uint32_t optDataAddr) {
    const uint8_t *target = GuestMac(macAddr);
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingCancelTargetWithOpt(%i, %s, %i, %08x) at %08x", id,
             FormatMac(target).text, optLen, optDataAddr, CallerPc());
    if (const int error = CommonChecks())
        return error;
    // A bad option gives the invalid-argument code here, while sceNetAdhocMatchingSelectTarget has
    // a code of its own for it.
    if (!target || IsBadOption(optLen, optDataAddr))
        return kErrorMatchingInvalidArg;
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = nullptr;
    if (const int error = FindRunningContext(id, context))
        return error;
    MatchingMember *member = FindMember(context, target);
    if (!member)
        return 0;
    const int32_t state = member->state;
    bool cancellable = false;
    // A child can leave its parent or take back its own request; a parent can drop a child or
    // refuse a request.
    switch (context->mode) {
    case MATCHING_MODE_CHILD:
        cancellable = state == MEMBER_PARENT || state == MEMBER_OUTGOING;
        break;
    case MATCHING_MODE_PARENT:
        cancellable = state == MEMBER_CHILD || state == MEMBER_INCOMING;
        break;
    default:
        cancellable = state == MEMBER_P2P || state == MEMBER_INCOMING;
        break;
    }
    if (!cancellable)
        return 0;
    // The member is not removed here: it stays in the list in this state while the CANCEL packet
    // is queued.
    member->state = MEMBER_CANCELLING;
    QueueMatchingPacket(context, MATCHING_PACKET_CANCEL, target, GuestBytes(optDataAddr, optLen), optLen);
    return 0;
}

int sceNetAdhocMatchingCancelTarget(int id, uint32_t macAddr) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingCancelTarget(%i, %s)", id, FormatMac(GuestMac(macAddr)).text);
    if (!g_Config.bEnableWlan)
        return kWlanOff;
    // Length 0 with address 0 is the empty option that IsBadOption accepts.
    return sceNetAdhocMatchingCancelTargetWithOpt(id, macAddr, 0, 0);
}

int sceNetAdhocMatchingGetHelloOpt(int id, uint32_t optLenAddr, uint32_t optDataAddr) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingGetHelloOpt(%i, %08x, %08x)", id, optLenAddr, optDataAddr);
    if (!g_Config.bEnableWlan)
        return kWlanOff;
    if (!IsValidGuestRange(optLenAddr, 4))
        return kErrorMatchingInvalidArg;
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = FindMatchingContext(id);
    if (!context)
        return 0;
    // Written before the data address is looked at, so a call with data address 0 yields the
    // length alone.
    WriteGuestU32(static_cast<uint32_t>(context->helloLength), optLenAddr);
    const int length = context->helloLength;
    if (length > 0 && IsValidGuestRange(optDataAddr, static_cast<uint32_t>(length)))
        CopyHostToGuestChecked(optDataAddr, context->hello.data(), static_cast<uint32_t>(length));
    return 0;
}

// Replaces the hello option of a running context. A child is refused with the mode error, which is
// tested ahead of the running state; an unknown id gives 0 and changes nothing.
int sceNetAdhocMatchingSetHelloOpt(int id, int optLen, uint32_t optDataAddr) {
    DEBUG_LOG(Net, "UNTESTED sceNetAdhocMatchingSetHelloOpt(%i, %i, %08x) at %08x", id, optLen, optDataAddr,
              CallerPc());
    if (const int error = CommonChecks())
        return error;
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = FindMatchingContext(id);
    if (!context)
        return 0;
    if (context->mode == MATCHING_MODE_CHILD)
        return kErrorMatchingInvalidMode;
    if (!context->running)
        return kErrorMatchingNotRunning;
    if (IsBadOption(optLen, optDataAddr))
        return kErrorMatchingInvalidOptlen;
    // IsBadOption has refused negative lengths, so this is the case (0, 0), which clears the
    // option.
    if (optLen <= 0) {
        CopyHelloOption(context, 0, 0);
        return 0;
    }
    CopyHelloOption(context, optLen, optDataAddr);
    return 0;
}

// Fills buf with a linked list of the own console and its partners, or reports the size needed
// when buf is 0 or out of range. The word at sizeAddr is in/out: the room in bytes, then the bytes
// used or needed.
int sceNetAdhocMatchingGetMembers(int id, uint32_t sizeAddr, uint32_t buf) {
    DEBUG_LOG(Net, "UNTESTED sceNetAdhocMatchingGetMembers(%i, [%08x]=%i, %08x) at %08x", id, sizeAddr,
              IsValidGuestRange(sizeAddr, 4) ? static_cast<int>(ReadGuestU32(sizeAddr)) : 0, buf, CallerPc());
    if (const int error = CommonChecks())
        return error;
    if (sizeAddr == 0 || !IsValidGuestRange(sizeAddr, 4))
        return kErrorMatchingInvalidArg;
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = nullptr;
    if (const int error = FindRunningContext(id, context))
        return error;

    // One entry is the guest address of the next entry (4 bytes), the MAC (6 bytes) and two bytes
    // left at zero.
    constexpr int kEntry = 12;
    const int available = MatchingMemberCount(context) * kEntry;
    int size = static_cast<int>(ReadGuestU32(sizeAddr));
    // With a member count of 3, available is 36: a size of 100 becomes 36, a negative one becomes
    // 0, and 30 stays 30, which has room for 30 / 12 = 2 whole entries.
    size = size < 0 ? 0 : (size > available ? available : size);
    if (buf == 0 || !IsValidGuestRange(buf, static_cast<uint32_t>(size))) {
        WriteGuestU32(static_cast<uint32_t>(available), sizeAddr);
        return 0;
    }
    std::vector<uint8_t> entries(static_cast<size_t>(size), 0);
    const int room = size / kEntry;
    int filled = 0;
    // The test against room keeps the copy inside entries; members that no longer fit are left out
    // without an error.
    auto add = [&](const uint8_t *mac) {
        if (filled >= room)
            return;
        memcpy(&entries[filled * kEntry + 4], mac, 6);
        filled++;
    };
    add(context->mac);
    for (const MatchingMember &member : context->members) {
        const int32_t state = member.state;
        // Just established partners are listed. In child mode these are the parent and the other
        // children. Members merely seen or with an open request are left out, so filled can be
        // less than room.
        const bool listed = context->mode == MATCHING_MODE_P2P      ? state == MEMBER_P2P
                            : context->mode == MATCHING_MODE_PARENT ? state == MEMBER_CHILD
                                                                    : (state == MEMBER_PARENT || state == MEMBER_CHILD);
        if (listed)
            add(member.mac);
    }
    // Links the entries by guest address, low byte first. With buf at 0x08800000 and 3 entries the
    // first words are 0x0880000C, 0x08800018 and 0; the last keeps its zero and ends the list.
    for (int i = 0; i + 1 < filled; i++) {
        const uint32_t next = buf + static_cast<uint32_t>((i + 1) * kEntry);
        for (int b = 0; b < 4; b++)
            entries[i * kEntry + b] = static_cast<uint8_t>(next >> (8 * b));
    }
    if (size > 0)
        CopyHostToGuestChecked(buf, entries.data(), static_cast<uint32_t>(size));
    WriteGuestU32(static_cast<uint32_t>(filled * kEntry), sizeAddr);
    return 0;
}

// Queues one block of data for an established member: parent, child or P2P partner. The errors
// come in the order target, length, state, busy.
int sceNetAdhocMatchingSendData(int id, uint32_t macAddr, int dataLen, uint32_t dataAddr) {
    const uint8_t *target = GuestMac(macAddr);
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingSendData(%i, %s, %i, %08x)", id, FormatMac(target).text, dataLen,
             dataAddr);
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = nullptr;
    MatchingMember *member = nullptr;
    if (const int error = FindTargetMember(id, target, context, member))
        return error;
    if (dataLen <= 0 || dataLen > kMaxMatchingPayload || !IsValidGuestRange(dataAddr, static_cast<uint32_t>(dataLen)))
        return kErrorMatchingInvalidDatalen;
    if (member->state != MEMBER_PARENT && member->state != MEMBER_CHILD && member->state != MEMBER_P2P)
        return kErrorMatchingNotEstablished;
    if (member->sending)
        return kErrorMatchingDataBusy;
    // Marks the one block a member may have under way. Until the mark is cleared, further sends to
    // this member get the busy error.
    member->sending = true;
    QueueMatchingPacket(context, MATCHING_PACKET_BULK, target, GuestMemoryBase + dataAddr, dataLen);
    return 0;
}

// Clears the busy mark, so the next send to the member passes that check. Gives 0 even when
// nothing was being sent.
int sceNetAdhocMatchingAbortSendData(int id, uint32_t macAddr) {
    const uint8_t *target = GuestMac(macAddr);
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingAbortSendData(%i, %s)", id, FormatMac(target).text);
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = nullptr;
    MatchingMember *member = nullptr;
    if (const int error = FindTargetMember(id, target, context, member))
        return error;
    member->sending = false;
    return 0;
}

// A fixed 51200 bytes (50 x 1024), whatever pool size the guest gave at initialisation.
int sceNetAdhocMatchingGetPoolMaxAlloc() {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocMatchingGetPoolMaxAlloc()");
    return g_Config.bEnableWlan ? 51200 : kWlanOff;
}

int sceNetAdhocMatchingGetPoolStat(uint32_t poolstatPtr) {
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingGetPoolStat(%08x)", poolstatPtr);
    if (const int error = CommonChecks())
        return error;
    if (!IsValidGuestRange(poolstatPtr, 12))
        return kErrorMatchingInvalidArg;
    // The two other words are fixed shares of the size, 6/8 and 7/8, and do not follow real use.
    // Dividing first keeps the product within 32 bits and rounds down: 131072 gives 98304 and
    // 114688, while 100 gives 72 and 84.
    WriteGuestU32(static_cast<uint32_t>(matchingPoolSize), poolstatPtr);
    WriteGuestU32(static_cast<uint32_t>(matchingPoolSize / 8 * 6), poolstatPtr + 4);
    WriteGuestU32(static_cast<uint32_t>(matchingPoolSize / 8 * 7), poolstatPtr + 8);
    return 0;
}

// Hands the guest's nine arguments to sceNetAdhocMatchingCreate: eight from registers 4 to 11, the
// ninth from the guest stack. The result goes back in register 2.
void WrapSceNetAdhocMatchingCreate() {
    const CpuState *cpu = CurrentCpuState;
    const uint32_t sp = cpu->r[29];
    // The ninth argument is the word at the stack pointer itself. An unreadable stack gives
    // callback address 0 instead of a failed read.
    const uint32_t callback = IsValidGuestRange(sp, 4) ? ReadGuestU32(sp) : 0;
    const int result = sceNetAdhocMatchingCreate(
        static_cast<int>(cpu->r[4]), static_cast<int>(cpu->r[5]), static_cast<int>(cpu->r[6]),
        static_cast<int>(cpu->r[7]), static_cast<int>(cpu->r[8]), static_cast<int>(cpu->r[9]),
        static_cast<int>(cpu->r[10]), static_cast<int>(cpu->r[11]), callback);
    CurrentCpuState->r[2] = static_cast<uint32_t>(result);
}
