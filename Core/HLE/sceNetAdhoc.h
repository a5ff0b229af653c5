#pragma once

// The console's ad-hoc library: "sceNetAdhoc", "sceNetAdhocMatching", "sceNetAdhocDiscover" and
// "sceNetAdhocctl". Events of the host threads reach the guest through a guest thread that loops
// over __NetTriggerCallbacks.

#include <cstdint>
#include <mutex>

#include "Core/HLE/sceKernelThread.h"

class StateStream;

void RegisterHleTables_sceNetAdhoc();
void __NetAdhocStartup();
void __NetAdhocTeardown();

uint32_t sceNetAdhocInit();
int sceNetAdhocTerm();
void __NetTriggerCallbacks();

// PDP sockets as the guest rows and the matching engine use them. Pointers are host pointers
// (null for an invalid guest address); the guest rows check every guest range as a whole before
// they call. They may run on the emulation thread and on host threads: with flag 0 a call waits
// on the host for at most its timeout in microseconds (0: one try), and the guest rows turn that
// wait into a guest wait instead.
int sceNetAdhocPdpCreate(const uint8_t *mac, uint32_t port, int32_t bufferSize, uint32_t flag);
int sceNetAdhocPdpSend(int id, const uint8_t *mac, uint32_t port, const void *data, int32_t length, int32_t timeout,
                       int32_t flag);
// Length is in/out: the room in the buffer, then the size received.
int sceNetAdhocPdpRecv(int id, uint8_t *mac, uint16_t *port, void *buffer, int32_t *length, uint32_t timeout,
                       int32_t flag);
int sceNetAdhocPdpDelete(int id, int32_t flag);
// Held by every PDP call while it uses a record, and by whoever empties the PDP table, so that a
// socket is never freed under another thread.
extern std::recursive_mutex pdpTableLock;

// The end of ad-hoc control and of matching as their Term calls do it, without the guest call.
void NetAdhocctl_Term();
void NetAdhocMatching_Term();

// Ad-hoc control. Create joins the group (8-byte name at the guest address, 0 for none), or
// creates it when nobody is in it yet; 0 or an error.
uint32_t sceNetAdhocctlInit(int stackSize, int priority, uint32_t adhocIdAddr);
int sceNetAdhocctlTerm();
uint32_t sceNetAdhocctlAddHandler(uint32_t entry, uint32_t argument);
uint32_t sceNetAdhocctlDelHandler(uint32_t id);
int sceNetAdhocctlCreate(uint32_t groupNamePtr);
int sceNetAdhocctlConnect(uint32_t groupNameAddr);
int sceNetAdhocctlJoin(uint32_t scanInfoAddr);
uint32_t sceNetAdhocctlDisconnect();
int sceNetAdhocctlScan();
int sceNetAdhocctlGetState(uint32_t stateAddr);
int sceNetAdhocctlGetParameter(uint32_t paramAddr);
int sceNetAdhocctlGetScanInfo(uint32_t sizeAddr, uint32_t bufAddr);
int sceNetAdhocctlGetPeerList(uint32_t sizeAddr, uint32_t bufAddr);
int sceNetAdhocctlGetPeerInfo(uint32_t macAddr, int size, uint32_t infoAddr);
int sceNetAdhocctlGetNameByAddr(uint32_t macAddr, uint32_t nameAddr);
int sceNetAdhocctlGetAddrByName(uint32_t nicknameAddr, uint32_t sizeAddr, uint32_t bufAddr);
int sceNetAdhocctlGetAdhocId(uint32_t idAddr);
int sceNetAdhocctlCreateEnterGameMode(uint32_t groupNameAddr, int unknown, int playerNum, uint32_t macsAddr,
                                      int timeout, int unknown2);
int sceNetAdhocctlJoinEnterGameMode(uint32_t groupNameAddr, uint32_t macAddr, int timeout, int unknown);
int sceNetAdhocctlCreateEnterGameModeMin(uint32_t groupNameAddr, int unknown, int playerNumMin, int playerNumMax,
                                         uint32_t macsAddr, uint32_t timeout, int unknown2);
int sceNetAdhocctlExitGameMode();
int sceNetAdhocctlGetGameModeInfo(uint32_t infoAddr);

// The guest thread that delivers callbacks (0 when none) and the address of its stub.
SceUID NetAdhocThreadId();
uint32_t NetAdhocStubAddress();

// Runs when a matching handler returns: lets the context's event thread go on.
class AfterMatchingMipsCall : public MipsCallAction {
public:
    static MipsCallAction *Create() { return new AfterMatchingMipsCall(); }
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    void SetData(int32_t contextId, int32_t eventId) {
        contextId_ = contextId;
        eventId_ = eventId;
    }
    int32_t ContextId() const { return contextId_; }
    int32_t EventId() const { return eventId_; }

private:
    int32_t eventId_ = 0;
    // Not saved: an action from a saved state has no context.
    int32_t contextId_ = 0;
};
