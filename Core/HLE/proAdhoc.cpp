#include "Core/HLE/proAdhoc.h"

bool netAdhocInited = false;
bool netAdhocctlInited = false;
bool netAdhocMatchingInited = false;
std::atomic<bool> friendFinderRunning{false};

platform::SocketHandle metasocket = platform::kInvalidSocket;

// Constructed in this order and destroyed in reverse at exit.
std::recursive_mutex adhocEventLock;
std::vector<AdhocctlEventRecord> adhocctlEvents;
std::vector<uint32_t *> matchingEvents;
std::map<int32_t, AdhocctlHandler> adhocctlHandlers;
HostThreadHolder friendFinderThread;
HostThreadHolder relayServerThread;
std::recursive_mutex peerLock;

PdpSocketRecord *pdpSockets[kMaxAdhocSockets] = {};
PtpSocketRecord *ptpSockets[kMaxAdhocSockets] = {};
MatchingContext *contexts = nullptr;

void PostAdhocctlEvent(int32_t event, int32_t error) {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    adhocctlEvents.push_back({event, error});
}

void PostMatchingCallback(uint32_t *argumentRecord) {
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    matchingEvents.push_back(argumentRecord);
}

void CloseAdhocSockets() {
    for (PdpSocketRecord *&slot : pdpSockets) {
        if (!slot)
            continue;
        platform::CloseSocket(slot->socket);
        delete slot;
        slot = nullptr;
    }
    for (PtpSocketRecord *&slot : ptpSockets) {
        if (!slot)
            continue;
        platform::CloseSocket(slot->socket);
        delete slot;
        slot = nullptr;
    }
}

MatchingContext *FindMatchingContext(int32_t id) {
    for (MatchingContext *context = contexts; context; context = context->next)
        if (context->id == id)
            return context;
    return nullptr;
}

void DeleteAllMatchingContexts() {
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    std::lock_guard<std::recursive_mutex> events(adhocEventLock);
    while (contexts) {
        MatchingContext *next = contexts->next;
        // A queued callback must not outlive the record it points into.
        std::erase(matchingEvents, contexts->handlerArgs);
        delete contexts;
        contexts = next;
    }
}
