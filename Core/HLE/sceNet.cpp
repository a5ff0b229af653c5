/*
 * Serves the guest's network and WLAN calls from host-side state: each module table pairs function
 * ids with handlers here, and guest calls arrive through the wrappers named in those rows. Many
 * handlers only log and return a fixed value; the others share the init flags, pool figures,
 * handler map and socket map below. Host code calls __NetStartup to load the port offset, start
 * the socket library and reset state, and __NetTeardown to undo it. Other host code adds sockets
 * with AddGuestInetSocket, which sceNetInetPoll then looks up by guest descriptor, and may install
 * an ad hoc shutdown hook that runs when sceNet ends.
 */
#include "Core/HLE/sceNet.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/net/resolve.h"
#include "platform/Socket.h"

// The setting's default: the settings are not read yet when this is made; start-up copies them.
uint16_t portOffset = 0;

namespace {

constexpr uint32_t kErrorEtherInvalidAddress = 0x09D40000;
// Codes with the top bit set turn negative when a handler returns them as int32_t, but the guest
// register still receives the same 32 bits.
constexpr uint32_t kErrorInetAlreadyInitialised = 0x80410201;
constexpr uint32_t kErrorApctlAlreadyInitialised = 0x80410A01;
constexpr uint32_t kErrorInvalidHandler = 0x80410B04;
constexpr uint32_t kErrorTooManyHandlers = 0x80410B12;

// With the lowest-free-id search in sceNetApctlAddHandler, this limit keeps handler ids within 0
// to 31.
constexpr size_t kMaxApctlHandlers = 32;
// Sizes the stack array in sceNetInetPoll, so a larger guest count has to be refused before that
// array is filled.
constexpr uint32_t kMaxPollEntries = 64;
// These are the guest's event bits, not the host's poll constants. sceNetInetPoll turns them into
// want flags on the way in and builds them again from the results on the way out.
constexpr uint32_t kPollIn = 0x40;
constexpr uint32_t kPollOut = 0x4;
constexpr uint32_t kPollException = 0x400;
// "xx:xx:xx:xx:xx:xx" and its terminator.
constexpr uint32_t kMacTextBytes = 18;
constexpr uint32_t kMaxLoggedText = 256;

// Copied to guest memory as raw bytes by sceNetGetMallocStat, so the order and width of these
// three words are the guest's layout: 12 bytes with no padding. Adding or reordering a field
// changes what the guest reads.
struct MallocStat {
    uint32_t pool;
    uint32_t maximum;
    uint32_t free;
};

// A guest callback: the guest code address to run, and a value handed back to it unchanged as its
// fifth argument.
struct ApctlHandler {
    uint32_t entryAddress;
    uint32_t argument;
};

// Each library has its own flag, and none of the init calls checks another's. A second sceNetInit
// restarts the library, while a second sceNetInetInit or sceNetApctlInit returns an error.
bool netInited = false;
bool netInetInited = false;
bool netApctlInited = false;
MallocStat mallocStat = {};
// The drop rate and duration are only stored by sceNetSetDropRate and read back by
// sceNetGetDropRate; nothing here drops traffic because of them.
uint32_t dropRate = 0;
uint32_t dropDuration = 0;
// Keyed by the id returned to the guest. The map is ordered, so sceNetApctlDisconnect goes through
// the handlers in ascending id order, which need not be the order they were added in.
std::map<uint32_t, ApctlHandler> apctlHandlers;
// Null until __NetSetAdhocShutdown installs a function, so it is tested before the call.
NetAdhocShutdownFunc adhocShutdown = nullptr;

// The host sockets made for the guest, by the descriptor the guest knows them by. Only these can
// be polled: a guest number is never taken for a host descriptor.
std::map<int32_t, platform::SocketHandle> guestInetSockets;

// Run at both start-up and teardown, so a new session does not inherit init flags, pool figures or
// descriptors from the last one. With the socket map empty, descriptor numbers start again at 1.
void ClearLibraryState() {
    netInited = false;
    netInetInited = false;
    netApctlInited = false;
    mallocStat = {};
    guestInetSockets.clear();
}

// Returns 0 to 15 for a hexadecimal digit in either case and -1 for any other byte, the terminator
// included. The caller decides what a bad digit means; sceNetEtherStrton counts it as 0.
int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A guest text byte; a byte the guest cannot reach ends the text.
uint8_t GuestTextByte(uint32_t address) {
    return IsValidGuestAddress(address) ? GuestMemoryBase[address] : 0;
}

// A guest text for a log line, cut to a sane length and always terminated.
std::string GuestText(uint32_t address) {
    std::string text;
    // The bound matters when the guest text has no terminator: the loop then stops after 256
    // bytes. An unreachable first byte gives an empty string.
    for (uint32_t i = 0; i < kMaxLoggedText; i++) {
        const uint8_t c = GuestTextByte(address + i);
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Shared by sceNetTerm and a repeated sceNetInit. The hook runs while netInited is still set.
// sceNetTerm does not test the flag first, so the hook must cope with being called when the
// library was not initialised.
void EndLibrary() {
    if (adhocShutdown)
        adhocShutdown();
    WARN_LOG(Net, "sceNetTerm()");
    netInited = false;
}

uint32_t sceNetInit(uint32_t poolSize, uint32_t calloutPriority, uint32_t calloutStack, uint32_t interruptPriority,
                    uint32_t interruptStack) {
    // A repeated init is not an error to the guest: the running library is ended first, ad hoc
    // hook included, and then set up again with the new pool size.
    if (netInited)
        EndLibrary();
    WARN_LOG(Net, "sceNetInit(poolsize=%d, calloutpri=%i, calloutstack=%d, netintrpri=%i, netintrstack=%d) at %08x",
             poolSize, calloutPriority, calloutStack, interruptPriority, interruptStack, CurrentCpuState->pc);
    // In field order: pool 0, then maximum and free both equal to the requested size. An init with
    // 0x20000 bytes therefore reports 0, 0x20000, 0x20000, and these figures stay fixed until the
    // next init or reset.
    mallocStat = {0, poolSize, poolSize};
    netInited = true;
    return 0;
}

uint32_t sceNetTerm() {
    EndLibrary();
    return 0;
}

int32_t sceNetGetMallocStat(uint32_t address) {
    WARN_LOG(Net, "UNTESTED sceNetGetMallocStat(%x)", address);
    // The whole 12-byte range is checked, not just its first byte, so a block running past valid
    // memory is left untouched. The guest gets 0 in both cases; only the log tells them apart.
    if (IsValidGuestRange(address, sizeof(mallocStat)))
        CopyHostToGuestChecked(address, &mallocStat, sizeof(mallocStat));
    else
        ERROR_LOG(Net, "UNTESTED sceNetGetMallocStat(%x): tried to request invalid address!", address);
    return 0;
}

int32_t sceNetEtherNtostr(uint32_t macAddress, uint32_t textAddress) {
    DEBUG_LOG(Net, "sceNetEtherNtostr(%08x, %08x)", macAddress, textAddress);
    // Both ranges are checked before anything is read or written: six source bytes, and the full
    // 18 bytes of text.
    if (!IsValidGuestRange(macAddress, 6) || !IsValidGuestRange(textAddress, kMacTextBytes))
        return static_cast<int32_t>(kErrorEtherInvalidAddress);
    const uint8_t *mac = GuestMemoryBase + macAddress;
    char text[kMacTextBytes];
    const int length = snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                                mac[4], mac[5]);
    // The length is always 17, six pairs of digits and five colons, so adding one copies the
    // terminator too and fills exactly the 18 bytes checked above. The guest gets 17 back, without
    // the terminator.
    CopyHostToGuestChecked(textAddress, text, static_cast<uint32_t>(length) + 1);
    return length;
}

int32_t sceNetEtherStrton(uint32_t textAddress, uint32_t macAddress) {
    DEBUG_LOG(Net, "sceNetEtherStrton(%08x, %08x)", textAddress, macAddress);
    // Only the first text byte is checked here, since the length is not known yet; later bytes go
    // through GuestTextByte, which ends the text at an unreachable one. The output must have room
    // for all six bytes even if the text is shorter.
    if (!IsValidGuestAddress(textAddress) || !IsValidGuestRange(macAddress, 6))
        return 0;
    uint32_t at = textAddress;
    uint8_t last = 0;
    // Each pass takes two digits and one separator. A text that ends early stops the loop, and the
    // output bytes not reached keep their old guest values.
    for (uint32_t i = 0; i < 6 && GuestTextByte(at) != 0; i++) {
        const int high = HexDigit(GuestTextByte(at++));
        const uint8_t second = GuestTextByte(at);
        const int low = HexDigit(second);
        // A bad digit counts as 0 instead of failing the call: "7f" gives 7 * 16 + 15 = 127, "g5"
        // gives 5, and a lone "a" at the end gives 0xa0.
        last = static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
        WriteGuestU8(last, macAddress + i);
        // A text that ends inside a pair ends here, the byte taking 0 as its low nibble.
        if (second == 0)
            break;
        // Steps past the low digit. The end is tested before the separator is skipped, because
        // skipping a terminator would carry on reading beyond the text.
        at++;
        if (GuestTextByte(at) == 0)
            break;
        at++;  // the separator, whatever it is
    }
    // The result is the last byte stored, not a status: an address ending in "ff" returns 255, and
    // an empty text returns 0.
    return last;
}

// Listed in two tables, as sceWlanGetEtherAddr and as sceNetGetLocalEtherAddr, so a change here
// affects both guest calls. The setting is parsed on each call, so an edited address shows up the
// next time the guest asks.
uint32_t sceWlanGetEtherAddr(uint32_t address) {
    uint8_t mac[6] = {};
    if (!ParseMacAddress(g_Config.sMacAddress, mac)) {
        ERROR_LOG(Net, "Error parsing mac address %s", g_Config.sMacAddress.c_str());
        // Clears whatever a failed parse may have left in the buffer, so the guest sees all zeros
        // rather than part of an address.
        memset(mac, 0, sizeof(mac));
    }
    DEBUG_LOG(Net, "sceWlanGetEtherAddr(%08x)", address);
    if (!IsValidGuestRange(address, sizeof(mac))) {
        ERROR_LOG(Net, "sceWlanGetEtherAddr(%08x): invalid address", address);
        return 0;
    }
    for (uint32_t i = 0; i < sizeof(mac); i++)
        WriteGuestU8(mac[i], address + i);
    return 0;
}

// The switch position and the power state in sceWlanDevIsPowerOn come from the same setting, so
// the guest cannot see one on and the other off unless the setting changes between calls.
uint32_t sceWlanGetSwitchState() {
    return g_Config.bEnableWlan ? 1 : 0;
}

uint32_t sceWlanDevIsPowerOn() {
    DEBUG_LOG(Net, "UNTESTED sceWlanDevIsPowerOn()");
    return g_Config.bEnableWlan ? 1 : 0;
}

// Tests the log level first, so the call record is not built when information messages for this
// category are off.
void LogCallAtInfo() {
    if (IsLogEnabled(LogSeverity::Info, LogCategoryId::Net))
        WriteHLECallLog(LogCategoryId::Net, LogSeverity::Info, 0, __FILE__, __LINE__, nullptr, 0, "", "");
}

int32_t sceNetGetDropRate(uint32_t rateAddress, uint32_t durationAddress) {
    LogCallAtInfo();
    WriteGuestU32(dropRate, rateAddress);
    WriteGuestU32(dropDuration, durationAddress);
    return 0;
}

int32_t sceNetSetDropRate(uint32_t rate, uint32_t duration) {
    LogCallAtInfo();
    dropRate = rate;
    dropDuration = duration;
    return 0;
}

int32_t sceNetResolverInit() {
    ERROR_LOG(Net, "UNIMPL %s()", "sceNetResolverInit");
    return 0;
}

int32_t sceNetInetInit() {
    ERROR_LOG(Net, "UNIMPL sceNetInetInit()");
    // The second init in a row is refused and changes nothing. sceNetInetTerm clears the flag
    // unconditionally, so init, term, init succeeds both times.
    if (netInetInited)
        return static_cast<int32_t>(kErrorInetAlreadyInitialised);
    netInetInited = true;
    return 0;
}

int32_t sceNetInetTerm() {
    ERROR_LOG(Net, "UNIMPL sceNetInetTerm()");
    netInetInited = false;
    return 0;
}

int32_t sceNetInetSocket(int32_t domain, int32_t type, int32_t protocol) {
    ERROR_LOG(Net, "UNIMPL sceNetInetSocket(%i, %i, %i)", domain, type, protocol);
    return -1;
}

int32_t sceNetInetSetsockopt(int32_t socket, int32_t level, int32_t option, uint32_t valueAddress, int32_t length) {
    ERROR_LOG(Net, "UNIMPL sceNetInetSetsockopt(%i, %i, %i, %08x, %i)", socket, level, option, valueAddress, length);
    return -1;
}

int32_t sceNetInetConnect(int32_t socket, uint32_t addressAddress, int32_t length) {
    ERROR_LOG(Net, "UNIMPL sceNetInetConnect(%i, %08x, %i)", socket, addressAddress, length);
    return -1;
}

int32_t sceNetInetRecv(int32_t socket, uint32_t buffer, int32_t length, uint32_t flags) {
    ERROR_LOG(Net, "UNIMPL sceNetInetRecv(%i, %08x, %i, %08x)", socket, buffer, length, flags);
    return -1;
}

int32_t sceNetInetSend(int32_t socket, uint32_t buffer, int32_t length, uint32_t flags) {
    ERROR_LOG(Net, "UNIMPL sceNetInetSend(%i, %08x, %i, %08x)", socket, buffer, length, flags);
    return -1;
}

int32_t sceNetInetInetAton(uint32_t textAddress, uint32_t outAddress) {
    ERROR_LOG(Net, "UNIMPL sceNetInetInetAton(%s, %08x)", GuestText(textAddress).c_str(), outAddress);
    return -1;
}

int32_t sceNetInetGetErrno() {
    ERROR_LOG(Net, "UNTESTED sceNetInetGetErrno()");
    // Translates the host's last socket error into the number the guest expects. The two commented
    // cases are Winsock codes; a value without a case goes to the guest unchanged.
    const int error = platform::LastSocketError();
    switch (error) {
    case 138:
        return 116;
    case 10035:  // would block
        return 119;
    case 10056:  // already connected
        return 127;
    default:
        return error;
    }
}

// Entries are {u32 descriptor, u16 requested events, u16 returned events}; the descriptors are
// those of the guest's socket table.
int32_t sceNetInetPoll(uint32_t entriesAddress, uint32_t count, int32_t timeoutMs) {
    DEBUG_LOG(Net, "UNTESTED sceNetInetPoll(%p, %d, %i) at %08x",
              reinterpret_cast<void *>(static_cast<uintptr_t>(entriesAddress)), count, timeoutMs,
              CurrentCpuState->pc);
    // Checked before the byte count is computed: with at most 64 entries the product is at most
    // 512, so it cannot overflow and pass the range check with a small value.
    if (count > kMaxPollEntries)
        return -1;
    constexpr uint32_t kEntryBytes = 8;
    if (!IsValidGuestRange(entriesAddress, count * kEntryBytes)) {
        ERROR_LOG(Net, "sceNetInetPoll(%08x, %d): invalid descriptor array", entriesAddress, count);
        return -1;
    }
    platform::SocketPollEntry entries[kMaxPollEntries];
    // Stays true for an empty list, so a count of 0 still reaches the host poll with its timeout.
    bool allKnown = true;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t entry = entriesAddress + i * kEntryBytes;
        const uint16_t requested = ReadGuestU16(entry + 4);
        const auto socket = guestInetSockets.find(static_cast<int32_t>(ReadGuestU32(entry)));
        // The loop does not stop at an unknown descriptor: it gives that entry an invalid handle
        // and goes on, so the returned events of all entries are cleared before the poll is
        // refused.
        allKnown = allKnown && socket != guestInetSockets.end();
        entries[i].handle = socket != guestInetSockets.end() ? socket->second : platform::kInvalidSocket;
        entries[i].wantRead = (requested & kPollIn) != 0;
        entries[i].wantWrite = (requested & kPollOut) != 0;
        // Clears only the returned half of the entry, at offset 6. The requested half at offset 4
        // stays intact and is read again after the poll.
        WriteGuestU16(0, entry + 6);
    }
    // A descriptor the guest was not given fails the poll, as a closed one fails select.
    if (!allKnown || platform::PollSockets(entries, count, timeoutMs) < 0)
        return -1;
    int32_t ready = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t entry = entriesAddress + i * kEntryBytes;
        const uint16_t requested = ReadGuestU16(entry + 4);
        // Masked so the guest gets only read and write events it asked for. With 0x44 requested
        // and the socket only readable, the result is 0x40; with 0x4 requested, the same socket
        // gives 0.
        uint32_t returned = ((entries[i].readable ? kPollIn : 0) | (entries[i].writable ? kPollOut : 0)) & requested;
        // Added after the mask, so an exceptional condition is reported even if the guest did not
        // request it.
        if (entries[i].exceptional)
            returned |= kPollException;
        WriteGuestU16(static_cast<uint16_t>(returned), entry + 6);
        // Counts entries, not events: a socket both readable and writable adds one. A timeout with
        // nothing ready returns 0, distinct from the -1 for failure.
        if (returned != 0)
            ready++;
    }
    return ready;
}

int32_t sceNetApctlInit() {
    ERROR_LOG(Net, "UNIMPL sceNetApctlInit()");
    if (netApctlInited)
        return static_cast<int32_t>(kErrorApctlAlreadyInitialised);
    netApctlInited = true;
    return 0;
}

int32_t sceNetApctlTerm() {
    ERROR_LOG(Net, "UNIMPL sceNeApctlTerm()");
    netApctlInited = false;
    return 0;
}

uint32_t sceNetApctlAddHandler(uint32_t entryAddress, uint32_t argument) {
    uint32_t id = 0;
    // Finds the lowest free id, so ids of deleted handlers are used again: with 0 and 2 taken, the
    // next is 1. The guest must not keep an id after deleting it.
    while (apctlHandlers.count(id))
        id++;
    for (const auto &[existing, handler] : apctlHandlers) {
        if (handler.entryAddress == entryAddress) {
            ERROR_LOG(Net, "UNTESTED sceNetApctlAddHandler(%x, %x): Same handler already exists", entryAddress,
                      argument);
            return id;
        }
    }
    // A handler the guest could never run is refused rather than called later.
    if (!IsValidGuestAddress(entryAddress)) {
        ERROR_LOG(Net, "UNTESTED sceNetApctlAddHandler(%x, %x): Invalid handler", entryAddress, argument);
        return kErrorInvalidHandler;
    }
    // The last check before storing. The map changes only for an entry address that is new, valid
    // and within the limit, so a refused call leaves the existing handlers as they were.
    if (apctlHandlers.size() >= kMaxApctlHandlers) {
        ERROR_LOG(Net, "UNTESTED sceNetApctlAddHandler(%x, %x): Too many handlers", entryAddress, argument);
        return kErrorTooManyHandlers;
    }
    apctlHandlers[id] = {entryAddress, argument};
    WARN_LOG(Net, "UNTESTED sceNetApctlAddHandler(%x, %x): added handler %d", entryAddress, argument, id);
    return id;
}

int32_t sceNetApctlDelHandler(uint32_t id) {
    // Erasing gives the number of entries removed, 0 or 1, which picks the log line. The guest
    // gets 0 either way, so deleting an unknown id is harmless to it.
    if (apctlHandlers.erase(id))
        WARN_LOG(Net, "UNTESTED sceNetapctlDelHandler(%d): deleted handler %d", id, id);
    else
        ERROR_LOG(Net, "UNTESTED sceNetapctlDelHandler(%d): asked to delete invalid handler %d", id, id);
    return 0;
}

int32_t sceNetApctlDisconnect() {
    ERROR_LOG(Net, "UNIMPL %s()", "sceNetApctlDisconnect");
    constexpr uint32_t kEventDisconnected = 5;
    // A guest call may start at once and keeps the caller's v0 for its return: set it first.
    CurrentCpuState->r[2] = 0;
    // With no handlers registered the loop does nothing and the call still returns 0. Each handler
    // gets the event number as its third argument and its own registered value as the fifth; the
    // other three are 0.
    for (const auto &[id, handler] : apctlHandlers) {
        const uint32_t args[5] = {0, 0, kEventDisconnected, 0, handler.argument};
        __KernelDoMipsCall(handler.entryAddress, nullptr, args, 5, true);
    }
    return 0;
}

int32_t sceNetUpnpInit(int32_t a, int32_t b) {
    // Both the log line and the report depend on this check, so a guest that calls repeatedly does
    // not repeat them. The return value is 0 in either case.
    if (CompatReport::IsFirstReport("sceNetUpnpInit")) {
        ERROR_LOG(Net, "UNIMPLsceNetUpnpInit %d,%d", a, b);
        CompatReport::SendMessage("UNIMPLsceNetUpnpInit %d,%d", a, b);
    }
    return 0;
}

int32_t sceNetUpnpStart() {
    ERROR_LOG(Net, "UNIMPLsceNetUpnpStart");
    return 0;
}

int32_t sceNetUpnpStop() {
    ERROR_LOG(Net, "UNIMPLsceNetUpnpStop");
    return 0;
}

int32_t sceNetUpnpTerm() {
    ERROR_LOG(Net, "UNIMPLsceNetUpnpTerm");
    return 0;
}

int32_t sceNetUpnpGetNatInfo() {
    ERROR_LOG(Net, "UNIMPLsceNetUpnpGetNatInfo");
    return 0;
}

// A row holds the function id, the wrapped handler, the guest's name for it, a return type letter
// and argument letters. The return letter follows the handler's type, 'x' for uint32_t and 'i' for
// int32_t. Rows with a null handler and '?' supply only the id and name.
const HLETableEntry kSceNetTable[] = {
    {0x39AF39A6, &WrapHle<&sceNetInit>, "sceNetInit", 'x', "xxxxx", 0, 0},
    {0x281928A9, &WrapHle<&sceNetTerm>, "sceNetTerm", 'x', "", 0, 0},
    {0x89360950, &WrapHle<&sceNetEtherNtostr>, "sceNetEtherNtostr", 'i', "", 0, 0},
    {0xD27961C9, &WrapHle<&sceNetEtherStrton>, "sceNetEtherStrton", 'i', "", 0, 0},
    {0x0BF0A3AE, &WrapHle<&sceWlanGetEtherAddr>, "sceNetGetLocalEtherAddr", 'x', "", 0, 0},
    {0x50647530, nullptr, "sceNetFreeThreadinfo", '?', "", 0, 0},
    {0xCC393E48, &WrapHle<&sceNetGetMallocStat>, "sceNetGetMallocStat", 'i', "", 0, 0},
    {0xAD6844C6, nullptr, "sceNetThreadAbort", '?', "", 0, 0},
};

const HLETableEntry kSceNetResolverTable[] = {
    {0x224C5F44, nullptr, "sceNetResolverStartNtoA", '?', "", 0, 0},
    {0x244172AF, nullptr, "sceNetResolverCreate", '?', "", 0, 0},
    {0x94523E09, nullptr, "sceNetResolverDelete", '?', "", 0, 0},
    {0xF3370E61, &WrapHle<&sceNetResolverInit>, "sceNetResolverInit", 'i', "", 0, 0},
    {0x808F6063, nullptr, "sceNetResolverStop", '?', "", 0, 0},
    {0x6138194A, nullptr, "sceNetResolverTerm", '?', "", 0, 0},
    {0x629E2FB7, nullptr, "sceNetResolverStartAtoN", '?', "", 0, 0},
    {0x14C17EF9, nullptr, "sceNetResolverStartNtoAAsync", '?', "", 0, 0},
    {0xAAC09184, nullptr, "sceNetResolverStartAtoNAsync", '?', "", 0, 0},
    {0x12748EB9, nullptr, "sceNetResolverWaitAsync", '?', "", 0, 0},
    {0x4EE99358, nullptr, "sceNetResolverPollAsync", '?', "", 0, 0},
};

const HLETableEntry kSceNetInetTable[] = {
    {0x17943399, &WrapHle<&sceNetInetInit>, "sceNetInetInit", 'i', "", 0, 0},
    {0x4CFE4E56, nullptr, "sceNetInetShutdown", '?', "", 0, 0},
    {0xA9ED66B9, &WrapHle<&sceNetInetTerm>, "sceNetInetTerm", 'i', "", 0, 0},
    {0x8B7B220F, &WrapHle<&sceNetInetSocket>, "sceNetInetSocket", 'i', "", 0, 0},
    {0x2FE71FE7, &WrapHle<&sceNetInetSetsockopt>, "sceNetInetSetsockopt", 'i', "iiixi", 0, 0},
    {0x4A114C7C, nullptr, "sceNetInetGetsockopt", '?', "", 0, 0},
    {0x410B34AA, &WrapHle<&sceNetInetConnect>, "sceNetInetConnect", 'i', "", 0, 0},
    {0x805502DD, nullptr, "sceNetInetCloseWithRST", '?', "", 0, 0},
    {0xD10A1A7A, nullptr, "sceNetInetListen", '?', "", 0, 0},
    {0xDB094E1B, nullptr, "sceNetInetAccept", '?', "", 0, 0},
    {0xFAABB1DD, &WrapHle<&sceNetInetPoll>, "sceNetInetPoll", 'i', "", 0, 0},
    {0x5BE8D595, nullptr, "sceNetInetSelect", '?', "", 0, 0},
    {0x8D7284EA, nullptr, "sceNetInetClose", '?', "", 0, 0},
    {0xCDA85C99, &WrapHle<&sceNetInetRecv>, "sceNetInetRecv", 'i', "ixxx", 0, 0},
    {0xC91142E4, nullptr, "sceNetInetRecvfrom", '?', "", 0, 0},
    {0xEECE61D2, nullptr, "sceNetInetRecvmsg", '?', "", 0, 0},
    {0x7AA671BC, &WrapHle<&sceNetInetSend>, "sceNetInetSend", 'i', "ixxx", 0, 0},
    {0x05038FC7, nullptr, "sceNetInetSendto", '?', "", 0, 0},
    {0x774E36F4, nullptr, "sceNetInetSendmsg", '?', "", 0, 0},
    {0xFBABE411, &WrapHle<&sceNetInetGetErrno>, "sceNetInetGetErrno", 'i', "", 0, 0},
    {0x1A33F9AE, nullptr, "sceNetInetBind", '?', "", 0, 0},
    {0xB75D5B0A, nullptr, "sceNetInetInetAddr", '?', "", 0, 0},
    {0x1BDF5D13, &WrapHle<&sceNetInetInetAton>, "sceNetInetInetAton", 'i', "", 0, 0},
    {0xD0792666, nullptr, "sceNetInetInetNtop", '?', "", 0, 0},
    {0xE30B8C19, nullptr, "sceNetInetInetPton", '?', "", 0, 0},
    {0x8CA3A97E, nullptr, "sceNetInetGetPspError", '?', "", 0, 0},
    {0xE247B6D6, nullptr, "sceNetInetGetpeername", '?', "", 0, 0},
    {0x162E6FD5, nullptr, "sceNetInetGetsockname", '?', "", 0, 0},
    {0x80A21ABD, nullptr, "sceNetInetSocketAbort", '?', "", 0, 0},
    {0x39B0C7D3, nullptr, "sceNetInetGetUdpcbstat", '?', "", 0, 0},
    {0xB3888AD4, nullptr, "sceNetInetGetTcpcbstat", '?', "", 0, 0},
};

const HLETableEntry kSceNetApctlTable[] = {
    {0xCFB957C6, nullptr, "sceNetApctlConnect", '?', "", 0, 0},
    {0x24FE91A1, &WrapHle<&sceNetApctlDisconnect>, "sceNetApctlDisconnect", 'i', "", 0, 0},
    {0x5DEAC81B, nullptr, "sceNetApctlGetState", '?', "", 0, 0},
    {0x8ABADD51, &WrapHle<&sceNetApctlAddHandler>, "sceNetApctlAddHandler", 'x', "", 0, 0},
    {0xE2F91F9B, &WrapHle<&sceNetApctlInit>, "sceNetApctlInit", 'i', "", 0, 0},
    {0x5963991B, &WrapHle<&sceNetApctlDelHandler>, "sceNetApctlDelHandler", 'i', "", 0, 0},
    {0xB3EDD0EC, &WrapHle<&sceNetApctlTerm>, "sceNetApctlTerm", 'i', "", 0, 0},
    {0x2BEFDF23, nullptr, "sceNetApctlGetInfo", '?', "", 0, 0},
    {0xA3E77E13, nullptr, "sceNetApctlScanSSID2", '?', "", 0, 0},
    {0xE9B2E5E6, nullptr, "sceNetApctlScanUser", '?', "", 0, 0},
    {0xF25A5006, nullptr, "sceNetApctlGetBSSDescIDList2", '?', "", 0, 0},
    {0x2935C45B, nullptr, "sceNetApctlGetBSSDescEntry2", '?', "", 0, 0},
    {0x04776994, nullptr, "sceNetApctlGetBSSDescEntryUser", '?', "", 0, 0},
    {0x6BDDCB8C, nullptr, "sceNetApctlGetBSSDescIDListUser", '?', "", 0, 0},
};

const HLETableEntry kSceNetIfhandleTable[] = {
    {0xC80181A2, &WrapHle<&sceNetGetDropRate>, "sceNetGetDropRate", 'i', "", 0, 0},
    {0xFD8585E1, &WrapHle<&sceNetSetDropRate>, "sceNetSetDropRate", 'i', "", 0, 0},
};

const HLETableEntry kSceNetUpnpTable[] = {
    {0x27045362, &WrapHle<&sceNetUpnpGetNatInfo>, "sceNetUpnpGetNatInfo", 'i', "", 0, 0},
    {0x3432B2E5, &WrapHle<&sceNetUpnpStart>, "sceNetUpnpStart", 'i', "", 0, 0},
    {0x3E32ED9E, &WrapHle<&sceNetUpnpStop>, "sceNetUpnpStop", 'i', "", 0, 0},
    {0x540491EF, &WrapHle<&sceNetUpnpTerm>, "sceNetUpnpTerm", 'i', "", 0, 0},
    {0xE24220B5, &WrapHle<&sceNetUpnpInit>, "sceNetUpnpInit", 'i', "", 0, 0},
};

// Both state queries and the address query are answered from the settings, without asking the
// host's network hardware.
const HLETableEntry kSceWlanDrvTable[] = {
    {0xD7763699, &WrapHle<&sceWlanGetSwitchState>, "sceWlanGetSwitchState", 'x', "", 0, 0},
    {0x0C622081, &WrapHle<&sceWlanGetEtherAddr>, "sceWlanGetEtherAddr", 'x', "", 0, 0},
    {0x93440B11, &WrapHle<&sceWlanDevIsPowerOn>, "sceWlanDevIsPowerOn", 'x', "", 0, 0},
};

// The row count is deduced from the array type, so adding a row to a table needs no other change.
// It accepts only a real array; a pointer to rows would not compile.
template <size_t N>
void Register(const char *name, const HLETableEntry (&rows)[N]) {
    RegisterModuleTable(name, static_cast<int>(N), rows);
}

}  // namespace

void __NetStartup() {
    // Done here because the settings are loaded by now. The cast keeps the low 16 bits, so a
    // setting of 65537 becomes 1.
    portOffset = static_cast<uint16_t>(g_Config.iPortOffset);
    // A failure is logged but does not stop start-up, so the emulator still runs and the state
    // below is still reset.
    if (!platform::StartSocketLibrary())
        ERROR_LOG(Net, "WSA Failed");
    ClearLibraryState();
}

void __NetTeardown() {
    // The socket map is emptied before the socket library stops, so no guest descriptor still
    // leads to a host handle after that.
    ClearLibraryState();
    platform::StopSocketLibrary();
}

// Gives the socket the lowest unused number from 1 upward: with 1 and 3 taken it returns 2. The
// same handle added twice gets two descriptors, since only the numbers are compared.
int32_t AddGuestInetSocket(platform::SocketHandle socket) {
    int32_t descriptor = 1;
    while (guestInetSockets.count(descriptor))
        descriptor++;
    guestInetSockets[descriptor] = socket;
    return descriptor;
}

// After this, polling the descriptor fails with -1 until AddGuestInetSocket hands the number out
// again. An unknown number is ignored.
void RemoveGuestInetSocket(int32_t descriptor) {
    guestInetSockets.erase(descriptor);
}

// Holds one function at a time: a later call replaces the earlier hook, and null turns it off.
void __NetSetAdhocShutdown(NetAdhocShutdownFunc shutdown) {
    adhocShutdown = shutdown;
}

// Registers four modules in one step. The interface, UPnP and WLAN driver tables have their own
// functions below, so the caller chooses where each of those falls in the registration order.
void RegisterHleTables_sceNet() {
    Register("sceNet", kSceNetTable);
    Register("sceNetResolver", kSceNetResolverTable);
    Register("sceNetInet", kSceNetInetTable);
    Register("sceNetApctl", kSceNetApctlTable);
}

void RegisterHleTable_sceNetIfhandle() {
    Register("sceNetIfhandle", kSceNetIfhandleTable);
}

void RegisterHleTable_sceNetUpnp() {
    Register("sceNetUpnp", kSceNetUpnpTable);
}

void RegisterHleTable_sceWlanDrv() {
    Register("sceWlanDrv", kSceWlanDrvTable);
}
