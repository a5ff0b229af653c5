/*
 * Implements the guest side of the ad-hoc library: its function tables, its start and end, and the
 * delivery of events to guest handlers. Startup writes a three-instruction stub into kernel
 * memory, and sceNetAdhocInit starts a guest thread on it that calls __NetTriggerCallbacks again
 * and again. A pass empties adhocctlEvents and matchingEvents under adhocEventLock and queues one
 * guest call per delivery. The parts end in the order matching, control, library, because the end
 * of one first ends the part that rests on it. The tables have to be registered before startup,
 * which looks up the stub's system call by name.
 */
#include "Core/HLE/sceNetAdhoc.h"

#include <cstdio>
#include <mutex>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "Core/HLE/proAdhocServer.h"
#include "Core/HLE/proAdhocWait.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceNetAdhocSocket.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorAdhocAlreadyInitialized = 0x80410713;
constexpr uint32_t kErrorNotInitialized = 0x800201CA;
constexpr uint32_t kAdhocThreadExitStatus = 0x800201AC;
// Three MIPS instructions of 4 bytes: the system call, the branch back and the nop in the branch's
// delay slot.
constexpr uint32_t kStubBytes = 12;
// beq $zero, $zero, -1: back to the system call.
constexpr uint32_t kBranchBackToSyscall = 0x1000FFFE;

// Above 0 when the callback thread was created. A failed creation leaves the kernel's error here,
// which is why sceNetAdhocTerm tests for > 0 and not for != 0.
SceUID adhocThread = 0;
// Guest address of the stub, 0 before startup or when kernel memory ran out; sceNetAdhocInit then
// creates no thread.
uint32_t dummyThreadHackAddr = 0;
// Id under which startup registers AfterMatchingMipsCall::Create; __NetTriggerCallbacks hands it
// to the kernel to make one action per matching event.
int actionAfterMatchingMipsCall = -1;

uint32_t CallerPc() {
    return CurrentCpuState->pc;
}

// A MAC address of the guest as text for a log line; the whole 6 bytes must be readable.
void FormatGuestMac(uint32_t address, char (&text)[18]) {
    // Six pairs of hex digits, five colons and the ending zero make 12 + 5 + 1 = 18 characters,
    // exactly the size of text. The range check comes first because the bytes are then read
    // directly through a host pointer.
    if (!IsValidGuestRange(address, 6)) {
        snprintf(text, sizeof(text), "(null)");
        return;
    }
    const uint8_t *mac = GuestMemoryBase + address;
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The discovery service is not there; every call succeeds.
template <int Row>
int sceNetAdhocDiscoverUnimplemented();

// Indexed by the template argument Row, so the order has to match the numbers 0 to 5 in
// kSceNetAdhocDiscoverTable; a swapped pair would log the wrong name.
constexpr const char *kDiscoverNames[] = {
    "sceNetAdhocDiscoverInitStart", "sceNetAdhocDiscoverUpdate",  "sceNetAdhocDiscoverGetStatus",
    "sceNetAdhocDiscoverTerm",      "sceNetAdhocDiscoverStop",    "sceNetAdhocDiscoverRequestSuspend",
};

// One body serves six functions: WrapHle takes the function as a template argument, so each Row
// gives it a distinct one while just the logged name differs.
template <int Row>
int sceNetAdhocDiscoverUnimplemented() {
    ERROR_LOG(Net, "UNIMPL %s()", kDiscoverNames[Row]);
    return 0;
}

// Like the other game-mode calls below, it changes no state: it logs its arguments and gives the
// guest -1.
int sceNetAdhocGameModeCreateMaster(uint32_t data, int size) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeCreateMaster(%08x, %i) at %08x", data, size, CallerPc());
    return -1;
}

int sceNetAdhocGameModeCreateReplica(uint32_t mac, uint32_t data, int size) {
    char text[18];
    FormatGuestMac(mac, text);
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeCreateReplica(%s, %08x, %i) at %08x", text, data, size, CallerPc());
    return -1;
}

int sceNetAdhocGameModeUpdateMaster() {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeUpdateMaster()");
    return -1;
}

int sceNetAdhocGameModeUpdateReplica(int id, uint32_t info) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeUpdateReplica(%i, %08x)", id, info);
    return -1;
}

int sceNetAdhocGameModeDeleteMaster() {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeDeleteMaster()");
    return -1;
}

int sceNetAdhocGameModeDeleteReplica(int id) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGameModeDeleteReplica(%i)", id);
    return -1;
}

// Succeeds without keeping the flags, so sceNetAdhocGetSocketAlert reports 0 whatever was set
// here.
int sceNetAdhocSetSocketAlert(int id, uint32_t flags) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocSetSocketAlert(%d, %08x)", id, flags);
    return 0;
}

int sceNetAdhocGetSocketAlert(int id, uint32_t flagsAddr) {
    ERROR_LOG(Net, "UNIMPL sceNetAdhocGetSocketAlert(%i, %08x)", id, flagsAddr);
    // An unusable address skips the write, but the call still gives 0.
    if (IsValidGuestRange(flagsAddr, 4))
        WriteGuestU32(0, flagsAddr);
    return 0;
}

// The last row serves the callback stub: startup finds its id through the name
// __NetTriggerCallbacks, so renaming the row breaks callback delivery. sceNetAdhocctlConnect
// stands here as well as in kSceNetAdhocctlTable, with the same id and the same function.
const HLETableEntry kSceNetAdhocTable[] = {
    {0xE1D621D7, &WrapHle<&sceNetAdhocInit>, "sceNetAdhocInit", 'x', "", 0, 0},
    {0xA62C6F57, &WrapHle<&sceNetAdhocTerm>, "sceNetAdhocTerm", 'i', "", 0, 0},
    {0x0AD043ED, &WrapHle<&sceNetAdhocctlConnect>, "sceNetAdhocctlConnect", 'i', "", 0, 0},
    {0x6F92741B, &HleNetAdhocPdpCreate, "sceNetAdhocPdpCreate", 'i', "sxix", 0, 0},
    {0xABED3790, &HleNetAdhocPdpSend, "sceNetAdhocPdpSend", 'i', "isxpiii", 0, 0},
    {0xDFE53E03, &HleNetAdhocPdpRecv, "sceNetAdhocPdpRecv", 'i', "ippppxi", 0, 0},
    {0x7F27BB5E, &HleNetAdhocPdpDelete, "sceNetAdhocPdpDelete", 'i', "", 0, 0},
    {0xC7C1FC57, &HleNetAdhocGetPdpStat, "sceNetAdhocGetPdpStat", 'i', "", 0, 0},
    {0x157E6225, &HleNetAdhocPtpClose, "sceNetAdhocPtpClose", 'i', "", 0, 0},
    {0x4DA4C788, &HleNetAdhocPtpSend, "sceNetAdhocPtpSend", 'i', "ixxii", 0, 0},
    {0x877F6D66, &HleNetAdhocPtpOpen, "sceNetAdhocPtpOpen", 'i', "sisiiiii", 0, 0},
    {0x8BEA2B3E, &HleNetAdhocPtpRecv, "sceNetAdhocPtpRecv", 'i', "ixxii", 0, 0},
    {0x9DF81198, &HleNetAdhocPtpAccept, "sceNetAdhocPtpAccept", 'i', "ixxii", 0, 0},
    {0xE08BDAC1, &HleNetAdhocPtpListen, "sceNetAdhocPtpListen", 'i', "siiiiii", 0, 0},
    {0xFC6FC07B, &HleNetAdhocPtpConnect, "sceNetAdhocPtpConnect", 'i', "", 0, 0},
    {0x9AC2EEAC, &HleNetAdhocPtpFlush, "sceNetAdhocPtpFlush", 'i', "", 0, 0},
    {0xB9685118, &HleNetAdhocGetPtpStat, "sceNetAdhocGetPtpStat", 'i', "", 0, 0},
    {0x3278AB0C, &WrapHle<&sceNetAdhocGameModeCreateReplica>, "sceNetAdhocGameModeCreateReplica", 'i', "", 0, 0},
    {0x98C204C8, &WrapHle<&sceNetAdhocGameModeUpdateMaster>, "sceNetAdhocGameModeUpdateMaster", 'i', "", 0, 0},
    {0xFA324B4E, &WrapHle<&sceNetAdhocGameModeUpdateReplica>, "sceNetAdhocGameModeUpdateReplica", 'i', "", 0, 0},
    {0xA0229362, &WrapHle<&sceNetAdhocGameModeDeleteMaster>, "sceNetAdhocGameModeDeleteMaster", 'i', "", 0, 0},
    {0x0B2228E9, &WrapHle<&sceNetAdhocGameModeDeleteReplica>, "sceNetAdhocGameModeDeleteReplica", 'i', "", 0, 0},
    {0x7F75C338, &WrapHle<&sceNetAdhocGameModeCreateMaster>, "sceNetAdhocGameModeCreateMaster", 'i', "", 0, 0},
    {0x73BFD52D, &WrapHle<&sceNetAdhocSetSocketAlert>, "sceNetAdhocSetSocketAlert", 'i', "", 0, 0},
    {0x4D2CE199, &WrapHle<&sceNetAdhocGetSocketAlert>, "sceNetAdhocGetSocketAlert", 'i', "", 0, 0},
    {0x7A662D6B, &HleNetAdhocPollSocket, "sceNetAdhocPollSocket", 'i', "xiii", 0, 0},
    {0x756E6E6F, &WrapHle<&__NetTriggerCallbacks>, "__NetTriggerCallbacks", 'v', "", 0, 0},
};

const HLETableEntry kSceNetAdhocMatchingTable[] = {
    {0x2A2A1E07, nullptr, "sceNetAdhocMatchingInit", 'i', "", 0, 0},
    {0x7945ECDA, nullptr, "sceNetAdhocMatchingTerm", 'i', "", 0, 0},
    {0xCA5EDA6F, nullptr, "sceNetAdhocMatchingCreate", 'i', "iiiiiiiix", 0, 0},
    {0x93EF3843, nullptr, "sceNetAdhocMatchingStart", 'i', "iiiiiix", 0, 0},
    {0x32B156B3, nullptr, "sceNetAdhocMatchingStop", 'i', "", 0, 0},
    {0xF16EAF4F, nullptr, "sceNetAdhocMatchingDelete", 'i', "", 0, 0},
    {0x5E3D4B79, nullptr, "sceNetAdhocMatchingSelectTarget", 'i', "isix", 0, 0},
    {0xEA3C6108, nullptr, "sceNetAdhocMatchingCancelTarget", 'i', "", 0, 0},
    {0x8F58BEDF, nullptr, "sceNetAdhocMatchingCancelTargetWithOpt", 'i', "isix", 0, 0},
    {0xB5D96C2A, nullptr, "sceNetAdhocMatchingGetHelloOpt", 'i', "", 0, 0},
    {0xB58E61B7, nullptr, "sceNetAdhocMatchingSetHelloOpt", 'i', "", 0, 0},
    {0xC58BCD9E, nullptr, "sceNetAdhocMatchingGetMembers", 'i', "", 0, 0},
    {0xF79472D7, nullptr, "sceNetAdhocMatchingSendData", 'i', "isix", 0, 0},
    {0xEC19337D, nullptr, "sceNetAdhocMatchingAbortSendData", 'i', "", 0, 0},
    {0x40F8F435, nullptr, "sceNetAdhocMatchingGetPoolMaxAlloc", 'i', "", 0, 0},
    {0x9C5CFB7D, nullptr, "sceNetAdhocMatchingGetPoolStat", 'i', "", 0, 0},
};

const HLETableEntry kSceNetAdhocDiscoverTable[] = {
    {0x941B3877, &WrapHle<&sceNetAdhocDiscoverUnimplemented<0>>, "sceNetAdhocDiscoverInitStart", 'i', "", 0, 0},
    {0x52DE1B97, &WrapHle<&sceNetAdhocDiscoverUnimplemented<1>>, "sceNetAdhocDiscoverUpdate", 'i', "", 0, 0},
    {0x944DDBC6, &WrapHle<&sceNetAdhocDiscoverUnimplemented<2>>, "sceNetAdhocDiscoverGetStatus", 'i', "", 0, 0},
    {0xA2246614, &WrapHle<&sceNetAdhocDiscoverUnimplemented<3>>, "sceNetAdhocDiscoverTerm", 'i', "", 0, 0},
    {0xF7D13214, &WrapHle<&sceNetAdhocDiscoverUnimplemented<4>>, "sceNetAdhocDiscoverStop", 'i', "", 0, 0},
    {0xA423A21B, &WrapHle<&sceNetAdhocDiscoverUnimplemented<5>>, "sceNetAdhocDiscoverRequestSuspend", 'i', "", 0,
     0},
};

const HLETableEntry kSceNetAdhocctlTable[] = {
    {0xE26F226E, &WrapHle<&sceNetAdhocctlInit>, "sceNetAdhocctlInit", 'x', "", 0, 0},
    {0x9D689E13, &WrapHle<&sceNetAdhocctlTerm>, "sceNetAdhocctlTerm", 'i', "", 0, 0},
    {0x20B317A0, &WrapHle<&sceNetAdhocctlAddHandler>, "sceNetAdhocctlAddHandler", 'x', "", 0, 0},
    {0x6402490B, &WrapHle<&sceNetAdhocctlDelHandler>, "sceNetAdhocctlDelHandler", 'x', "", 0, 0},
    {0x34401D65, &WrapHle<&sceNetAdhocctlDisconnect>, "sceNetAdhocctlDisconnect", 'x', "", 0, 0},
    {0x0AD043ED, &WrapHle<&sceNetAdhocctlConnect>, "sceNetAdhocctlConnect", 'i', "", 0, 0},
    {0x08FFF7A0, &WrapHle<&sceNetAdhocctlScan>, "sceNetAdhocctlScan", 'i', "", 0, 0},
    {0x75ECD386, &WrapHle<&sceNetAdhocctlGetState>, "sceNetAdhocctlGetState", 'i', "", 0, 0},
    {0x8916C003, &WrapHle<&sceNetAdhocctlGetNameByAddr>, "sceNetAdhocctlGetNameByAddr", 'i', "", 0, 0},
    {0xDED9D28E, &WrapHle<&sceNetAdhocctlGetParameter>, "sceNetAdhocctlGetParameter", 'i', "", 0, 0},
    {0x81AEE1BE, &WrapHle<&sceNetAdhocctlGetScanInfo>, "sceNetAdhocctlGetScanInfo", 'i', "", 0, 0},
    {0x5E7F79C9, &WrapHle<&sceNetAdhocctlJoin>, "sceNetAdhocctlJoin", 'i', "", 0, 0},
    {0x8DB83FDC, &WrapHle<&sceNetAdhocctlGetPeerInfo>, "sceNetAdhocctlGetPeerInfo", 'i', "", 0, 0},
    {0xEC0635C1, &WrapHle<&sceNetAdhocctlCreate>, "sceNetAdhocctlCreate", 'i', "", 0, 0},
    {0xA5C055CE, &WrapHle<&sceNetAdhocctlCreateEnterGameMode>, "sceNetAdhocctlCreateEnterGameMode", 'i', "siixii", 0, 0},
    {0x1FF89745, &WrapHle<&sceNetAdhocctlJoinEnterGameMode>, "sceNetAdhocctlJoinEnterGameMode", 'i', "ssii", 0, 0},
    {0xCF8E084D, &WrapHle<&sceNetAdhocctlExitGameMode>, "sceNetAdhocctlExitGameMode", 'i', "", 0, 0},
    {0xE162CB14, &WrapHle<&sceNetAdhocctlGetPeerList>, "sceNetAdhocctlGetPeerList", 'i', "", 0, 0},
    {0x362CBE8F, &WrapHle<&sceNetAdhocctlGetAdhocId>, "sceNetAdhocctlGetAdhocId", 'i', "", 0, 0},
    {0x5A014CE0, &WrapHle<&sceNetAdhocctlGetGameModeInfo>, "sceNetAdhocctlGetGameModeInfo", 'i', "", 0, 0},
    {0x99560ABE, &WrapHle<&sceNetAdhocctlGetAddrByName>, "sceNetAdhocctlGetAddrByName", 'i', "", 0, 0},
    {0xB0B80E80, &WrapHle<&sceNetAdhocctlCreateEnterGameModeMin>, "sceNetAdhocctlCreateEnterGameModeMin", 'i', "siiixxi", 0, 0},
};

// N is deduced from the array, so the row count follows the table when rows are added or removed.
template <size_t N>
void RegisterTable(const char *name, const HLETableEntry (&rows)[N]) {
    RegisterModuleTable(name, static_cast<int>(N), rows);
}

// One guest call of a drain, queued on the current thread. The kernel would start a direct call at
// once and the thread's pending calls over it when the deferred result wakes the thread, losing
// the first call's arguments; as pending calls they run in order, each after the last returns,
// when the thread runs again after its 1 ms wait.
void CallFromDrain(uint32_t entry, MipsCallAction *after, const uint32_t *args, int count) {
    // Without a current thread there is no pending list to append to, so the kernel makes the call
    // directly.
    Thread *thread = __KernelCurrentThread();
    if (!thread) {
        __KernelDoMipsCall(entry, after, args, count, true);
        return;
    }
    auto *call = new MipsCall();
    // The arguments are copied into the call because the guest function runs later, when the local
    // array of __NetTriggerCallbacks is gone. The count must fit call->args.
    call->entryPoint = entry;
    for (int i = 0; i < count; i++)
        call->args[i] = args[i];
    call->numArgs = count;
    call->doAfter = after;
    call->tag = "callAddress";
    // The list holds the ids given by mipsCalls.Add; appending keeps the order in which the drain
    // met the events.
    thread->pendingMipsCalls.push_back(mipsCalls.Add(call));
}

// The whole library, as sceNetAdhocTerm and sceNetInit/sceNetTerm end it.
void NetAdhocShutdown() {
    // Control ends before the library and takes matching with it. With neither flag set the call
    // does nothing.
    if (netAdhocctlInited)
        NetAdhocctl_Term();
    if (netAdhocInited)
        sceNetAdhocTerm();
}

}  // namespace

void RegisterHleTables_sceNetAdhoc() {
    RegisterTable("sceNetAdhoc", kSceNetAdhocTable);
    RegisterTable("sceNetAdhocMatching", kSceNetAdhocMatchingTable);
    RegisterTable("sceNetAdhocDiscover", kSceNetAdhocDiscoverTable);
    RegisterTable("sceNetAdhocctl", kSceNetAdhocctlTable);
}

SceUID NetAdhocThreadId() {
    return adhocThread;
}

uint32_t NetAdhocStubAddress() {
    return dummyThreadHackAddr;
}

// Resets the state for a new guest program. The flags are set to false directly and no Term is
// called, so threads and sockets of an earlier run have to be ended by __NetAdhocTeardown before
// this.
void __NetAdhocStartup() {
    friendFinderRunning = false;
    netAdhocInited = false;
    netAdhocctlInited = false;
    netAdhocMatchingInited = false;
    adhocctlHandlers.clear();
    __AdhocWaitStartup();

    relay_load_product_links();

    uint32_t size = kStubBytes;
    // The allocator reports failure as 0xFFFFFFFF; it is stored as 0, the value the other
    // functions here test for.
    const uint32_t stub = KernelPartitionAllocator.Allocate(size, false, "dummythreadhack");
    if (stub == 0xFFFFFFFF) {
        ERROR_LOG(Net, "Adhoc: no kernel memory for the callback stub");
        dummyThreadHackAddr = 0;
    } else {
        // The guest thread loops over these three words. The branch at stub + 4 has the offset
        // 0xFFFE, which is -2 instructions counted from its delay slot at stub + 8, so it lands on
        // stub + 8 - 8 = stub.
        WriteGuestU32(EncodeSyscallOp("sceNetAdhoc", FindNIDByName("sceNetAdhoc", "__NetTriggerCallbacks")), stub);
        WriteGuestU32(kBranchBackToSyscall, stub + 4);
        WriteGuestU32(0, stub + 8);
        CheckMemoryWatches(stub, true, kStubBytes, CurrentCpuState->pc);
        dummyThreadHackAddr = stub;
    }

    actionAfterMatchingMipsCall = __KernelAddActionFactory(&AfterMatchingMipsCall::Create);
    __NetSetAdhocShutdown(&NetAdhocShutdown);

    // Both settings are needed for the built-in server. The flag is raised before the thread
    // starts, so the thread cannot find it still false.
    if (g_Config.bEnableWlan && g_Config.bEnableAdhocServer) {
        adhocServerRunning = true;
        relayServerThread.Start([] { relay_server_thread(kRelayServerPort); });
    }
}

void __NetAdhocTeardown() {
    // The server may have ended by itself (its port taken): its thread is joined all the same.
    adhocServerRunning = false;
    // The flag is already down at this point; joining first would wait for a server that nobody
    // had told to stop.
    relayServerThread.Join();
    // Matching ends before control and control before the library, users before what they use.
    // Each step tests its flag because the guest may have ended that part already.
    if (netAdhocMatchingInited)
        NetAdhocMatching_Term();
    if (netAdhocctlInited)
        NetAdhocctl_Term();
    if (netAdhocInited) {
        // The kernel's own teardown ends the thread.
        adhocThread = 0;
        // With adhocThread at 0 this call skips stopping and destroying the thread; it closes the
        // sockets and clears the flag.
        sceNetAdhocTerm();
    }
    if (dummyThreadHackAddr != 0) {
        KernelPartitionAllocator.Release(dummyThreadHackAddr);
        dummyThreadHackAddr = 0;
    }
    __AdhocWaitTeardown();
}

// May be called when matching is not initialised: it then logs and leaves the flag false.
void NetAdhocMatching_Term() {
    if (netAdhocMatchingInited)
        DeleteAllMatchingContexts();
    WARN_LOG(Net, "UNTESTED sceNetAdhocMatchingTerm()");
    netAdhocMatchingInited = false;
}

// Matching is ended before netAdhocctlInited is tested, so it goes down even when control was
// never started. A second call returns early and does not join or close again.
void NetAdhocctl_Term() {
    INFO_LOG(Net, "sceNetAdhocctlTerm()");
    if (netAdhocMatchingInited)
        NetAdhocMatching_Term();
    if (!netAdhocctlInited)
        return;
    netAdhocctlInited = false;
    friendFinderRunning = false;
    // friendFinderRunning is cleared first, or the join could wait for a thread not told to stop.
    // The handlers and the relay socket go after it, when that thread can no longer use them.
    friendFinderThread.Join();
    adhocctlHandlers.clear();
    CloseRelaySocket();
}

// Gives 0 even when the stub or the thread is missing: the library then works without callbacks
// and just the log tells. A second call without a Term in between returns the error and leaves the
// running thread alone.
uint32_t sceNetAdhocInit() {
    INFO_LOG(Net, "sceNetAdhocInit() at %08x", CallerPc());
    if (netAdhocInited)
        return kErrorAdhocAlreadyInitialized;

    {
        // Starts from an empty socket table. The lock keeps host threads out of the PDP records
        // while these are closed.
        std::lock_guard<std::recursive_mutex> pdpTable(pdpTableLock);
        CloseAdhocSockets();
    }
    netAdhocInited = true;

    if (dummyThreadHackAddr == 0) {
        ERROR_LOG(Net, "sceNetAdhocInit: no callback stub, callbacks will not be delivered");
        return 0;
    }
    adhocThread = __KernelCreateThread("AdhocThread", __KernelCurrentThreadModule(), dummyThreadHackAddr, 0x10, 0x1000,
                                       0, 0);
    if (adhocThread > 0) {
        const uint32_t error = __KernelLaunchThread(adhocThread, 0, 0, false);
        if (error != 0)
            ERROR_LOG(Net, "sceNetAdhocInit: starting AdhocThread failed: %08x", error);
    } else {
        ERROR_LOG(Net, "sceNetAdhocInit: creating AdhocThread failed: %08x", static_cast<uint32_t>(adhocThread));
    }
    return 0;
}

// Ends control, and matching with it, even when the library is not initialised, and in that case
// still returns the error. Otherwise the thread goes first, then the sockets, then the flag.
int sceNetAdhocTerm() {
    INFO_LOG(Net, "sceNetAdhocTerm()");
    if (netAdhocctlInited)
        NetAdhocctl_Term();
    if (!netAdhocInited)
        return static_cast<int>(kErrorNotInitialized);

    // Skipped at 0, which teardown sets on purpose, and for the error left by a failed creation.
    if (adhocThread > 0) {
        __KernelStopThread(adhocThread, kAdhocThreadExitStatus);
        __KernelDestroyThread(adhocThread, kAdhocThreadExitStatus, "AdhocThread deleted");
    }
    adhocThread = 0;
    {
        std::lock_guard<std::recursive_mutex> pdpTable(pdpTableLock);
        CloseAdhocSockets();
    }
    netAdhocInited = false;
    return 0;
}

// The body of the callback thread's loop. It turns what was recorded in the event lists into guest
// calls and returns; the handlers run when the thread wakes from the wait set at the end.
void __NetTriggerCallbacks() {
    NoteEmulatedTime();
    {
        // Held over both loops and both clears, so an event that another thread adds under this
        // lock is delivered in this pass or kept for the next, and never cleared unseen.
        std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
        for (const AdhocctlEventRecord &event : adhocctlEvents) {
            // Every handler gets every event: 2 events and 3 handlers make 6 calls, the three for
            // the first event ahead of the others. With no handler registered the clear below
            // drops the events.
            for (const auto &[id, handler] : adhocctlHandlers) {
                const uint32_t args[3] = {static_cast<uint32_t>(event.event), static_cast<uint32_t>(event.error),
                                          handler.argument};
                CallFromDrain(handler.entryPoint, nullptr, args, 3);
            }
        }
        adhocctlEvents.clear();

        for (uint32_t *record : matchingEvents) {
            // Each matching event gets its own action, since the action carries the context id
            // (word 0) and the event id (word 1) until the handler returns.
            MipsCallAction *action = __KernelMakeAction(actionAfterMatchingMipsCall);
            if (auto *after = dynamic_cast<AfterMatchingMipsCall *>(action))
                after->SetData(static_cast<int32_t>(record[0]), static_cast<int32_t>(record[1]));
            // Words 0 to 4 of the record are the handler's arguments and word 5 is its guest
            // address, so a record needs at least six words.
            CallFromDrain(record[5], action, record, 5);
        }
        matchingEvents.clear();
    }
    // The thread sleeps 1000 microseconds before the stub's branch makes the next call. Without
    // the wait it would loop without pause and keep the guest CPU from other threads.
    DeferSyscallResult(0, "Prevent Adhoc thread from blocking", 1000);
}

// The context is looked up by id and not kept as a pointer, because the guest may have deleted it
// while the handler ran; then there is nothing to release.
void AfterMatchingMipsCall::run(MipsCall &call) {
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = FindMatchingContext(contextId_);
    if (!context)
        return;
    DEBUG_LOG(Net, "Entering AfterMatchingMipsCall::run [ID=%i][Event=%d] [cbId: %u]", contextId_, eventId_,
              static_cast<uint32_t>(call.cbId));
    if (__InInterruptContext())
        ERROR_LOG(Net, "AfterMatchingMipsCall::run [ID=%i][Event=%d] is Returning Inside an Interrupt!", contextId_,
                  eventId_);
    {
        // The lock order is peerLock, then eventLock. Code that takes the two the other way round
        // could deadlock with this.
        std::lock_guard<std::recursive_mutex> events(context->eventLock);
        context->inCallback = false;
    }
    DEBUG_LOG(Net, "Leaving AfterMatchingMipsCall::run [ID=%i][Event=%d] [retV0: %08x]", contextId_, eventId_,
              CurrentCpuState->r[2]);
}

// After a load contextId_ is still 0. Matching ids start from 1, so run then finds no context and
// returns.
void AfterMatchingMipsCall::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("AfterMatchingMipsCall", 1, 2);
    if (!section)
        return;
    p.Transfer(&eventId_, sizeof(eventId_));
}
