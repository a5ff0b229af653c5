#pragma once

// The console's ad-hoc library: "sceNetAdhoc", "sceNetAdhocMatching", "sceNetAdhocDiscover" and
// "sceNetAdhocctl". Events of the host threads reach the guest through a guest thread that loops
// over __NetTriggerCallbacks.

#include <cstdint>

#include "Core/HLE/sceKernelThread.h"

class StateStream;

void RegisterHleTables_sceNetAdhoc();
void __NetAdhocStartup();
void __NetAdhocTeardown();

uint32_t sceNetAdhocInit();
int sceNetAdhocTerm();
void __NetTriggerCallbacks();

// The end of ad-hoc control and of matching as their Term calls do it, without the guest call.
void NetAdhocctl_Term();
void NetAdhocMatching_Term();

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
    // The event's own argument block, released when the handler returns.
    void SetDelivery(uint64_t delivery) { delivery_ = delivery; }
    int32_t ContextId() const { return contextId_; }
    int32_t EventId() const { return eventId_; }

private:
    int32_t eventId_ = 0;
    // Not saved: an action from a saved state has no context and no block.
    int32_t contextId_ = 0;
    uint64_t delivery_ = 0;
};
