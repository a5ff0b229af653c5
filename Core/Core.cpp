#include "Core/Core.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

std::atomic<CoreRunState> CurrentCoreState{CoreRunState::Stepping};

namespace {

// Automatic reset: a wait that sees the signal consumes it.
class HostEvent {
public:
    void Signal() {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = true;
        cond_.notify_one();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = false;
    }
    // True when the signal came before the time ran out; negative: no time limit.
    bool WaitFor(int32_t milliseconds) {
        std::unique_lock<std::mutex> guard(lock_);
        bool got = true;
        if (milliseconds < 0)
            cond_.wait(guard, [this] { return signalled_; });
        else
            got = cond_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return signalled_; });
        signalled_ = false;
        return got;
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool signalled_ = false;
};

std::atomic<bool> pendingChange{false};
HostEvent stepEvent;
HostEvent inactiveEvent;

std::mutex listenersLock;
std::set<void (*)()> shutdownListeners;

bool IsActive(CoreRunState state) {
    return state == CoreRunState::Running || state == CoreRunState::FrameDone;
}

}  // namespace

namespace CoreControl {

void SetState(CoreRunState state) {
    if (IsActive(CurrentCoreState.load()) && state != CoreRunState::Running) {
        // A signal left from an earlier stop must not let a waiter through before the run loop
        // has answered this change.
        inactiveEvent.Reset();
        pendingChange = true;
    }
    CurrentCoreState = state;
    stepEvent.Signal();
}

void SetStepping(bool on) {
    if (on) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stepEvent.Reset();
        SetState(CoreRunState::Stepping);
    } else {
        CurrentCoreState = CoreRunState::Running;
        pendingChange = false;
        stepEvent.Signal();
    }
}

bool IsStepping() {
    CoreRunState state = CurrentCoreState.load();
    return state == CoreRunState::Stepping || state == CoreRunState::PowerDown;
}

void WaitWhileActive(int32_t milliseconds) {
    if (IsActive(CurrentCoreState.load()) || pendingChange.load()) {
        inactiveEvent.WaitFor(milliseconds < 0 ? 0 : milliseconds);
        inactiveEvent.Reset();
    }
}

void Stop() {
    SetState(CoreRunState::PowerDown);
    NotifyShutdown();
    stepEvent.Signal();
}

void AddShutdownListener(void (*listener)()) {
    if (!listener)
        return;
    std::lock_guard<std::mutex> guard(listenersLock);
    shutdownListeners.insert(listener);
}

void NotifyShutdown() {
    // A listener may add another; it is called at the next notification.
    std::vector<void (*)()> listeners;
    {
        std::lock_guard<std::mutex> guard(listenersLock);
        listeners.assign(shutdownListeners.begin(), shutdownListeners.end());
    }
    for (auto listener : listeners)
        listener();
}

void SignalStep() {
    stepEvent.Signal();
}

bool WaitForStepEvent(int32_t milliseconds) {
    return stepEvent.WaitFor(milliseconds);
}

void NotifyInactive() {
    pendingChange = false;
    inactiveEvent.Signal();
}

}  // namespace CoreControl
