/*
 * Appends requests to a shared list under one mutex and then wakes the core; the consumer later
 * swaps the whole list out. The pending flag changes together with the list, so it tells whether
 * requests wait. The mutex is not recursive, so code holding Lock() must not call the functions
 * here that take it.
 */
#include "Core/HLE/SaveStateQueue.h"

#include <utility>

#include "Core/Core.h"
#include "Core/FileSystems/MetaFileSystem.h"

namespace SaveStateQueue {

namespace {

std::mutex queueLock;
std::vector<StateOperation> pending;
bool workPending = false;
bool stateLoaded = false;
RewindRing rewindRing;

}  // namespace

void Enqueue(const StateOperation &operation) {
    {
        std::lock_guard<std::mutex> guard(queueLock);
        pending.push_back(operation);
        workPending = true;
    }
    // Signalled after the lock is released, so the woken thread need not wait for it.
    CoreControl::SignalStep();
}

void QueueVerify(Callback callback, void *userdata) {
    StateOperation operation;
    operation.kind = kOperationVerify;
    operation.callback = std::move(callback);
    operation.userdata = userdata;
    Enqueue(operation);
}

bool WasStateLoaded() {
    std::lock_guard<std::mutex> guard(queueLock);
    return stateLoaded;
}

void Startup() {
    // An existing directory is what we want; nothing to report either way.
    pspFileSystem.MakeDir("ms0:/PSP/ZANTOR_STATE");
    std::lock_guard<std::mutex> guard(queueLock);
    rewindRing.first = 0;
    rewindRing.next = 0;
    stateLoaded = false;
}

std::vector<StateOperation> TakePending() {
    std::lock_guard<std::mutex> guard(queueLock);
    std::vector<StateOperation> taken;
    // The swap keeps the lock short, and new requests can be queued while the taken ones are
    // performed.
    taken.swap(pending);
    workPending = false;
    return taken;
}

bool HasPendingWork() {
    std::lock_guard<std::mutex> guard(queueLock);
    return workPending;
}

void SetStateLoaded(bool loaded) {
    std::lock_guard<std::mutex> guard(queueLock);
    stateLoaded = loaded;
}

std::mutex &Lock() {
    return queueLock;
}

// Takes no lock itself: the caller holds Lock() for as long as it uses the reference.
RewindRing &Rewind() {
    return rewindRing;
}

}  // namespace SaveStateQueue
