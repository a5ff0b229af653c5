#pragma once

// Requests to save, load or verify the emulation state. They must run on the emulation thread
// between two frames, so any thread queues them here and wakes the core; the save-state
// processor (outside the core) takes them in order and performs them.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace SaveStateQueue {

// The kinds of request; the core itself only ever asks for verification.
constexpr int kOperationVerify = 2;

// Told by the processor when the request is done: whether it succeeded, a message for the user
// (may be null) and the request's user data.
using Callback = std::function<void(bool ok, const char *message, void *userdata)>;

struct StateOperation {
    int kind = kOperationVerify;
    std::string filename;  // empty for verify
    Callback callback;     // may be empty
    void *userdata = nullptr;
};

// Any thread: appends a copy, marks work pending and wakes the run loop.
void Enqueue(const StateOperation &operation);
// Verifies the state against the running emulation; the callback may be empty.
void QueueVerify(Callback callback, void *userdata);
// A state was loaded since the last kernel start-up.
bool WasStateLoaded();
// Makes the state directory on the memory card, then forgets the rewind ring's states and the
// loaded flag. Part of the kernel start-up.
void Startup();

// The processor's side. Takes the pending requests in arrival order and clears the work flag.
std::vector<StateOperation> TakePending();
bool HasPendingWork();
void SetStateLoaded(bool loaded);

// The processor's store of recent states for rewinding; only its start-up state belongs to the
// core. Touched only under Lock().
struct RewindRing {
    static constexpr int kCapacity = 20;
    static constexpr int kBaseCount = 2;
    int first = 0;
    int next = 0;
    std::vector<unsigned char> states[kCapacity];
    std::vector<unsigned char> bases[kBaseCount];
    int stateBase[kCapacity] = {};
    int baseIndex = -1;
};
std::mutex &Lock();
RewindRing &Rewind();

}  // namespace SaveStateQueue
