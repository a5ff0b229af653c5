#include "Core/Core.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
    // True when the signal came before the time ran out.
    bool WaitFor(int32_t milliseconds) {
        std::unique_lock<std::mutex> guard(lock_);
        bool got = cond_.wait_for(guard, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                                  [this] { return signalled_; });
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

bool IsActive(CoreRunState state) {
    return state == CoreRunState::Running || state == CoreRunState::FrameDone;
}

}  // namespace

namespace CoreControl {

void SetState(CoreRunState state) {
    if (IsActive(CurrentCoreState.load()) && state != CoreRunState::Running)
        pendingChange = true;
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
        inactiveEvent.WaitFor(milliseconds);
        inactiveEvent.Reset();
    }
}

}  // namespace CoreControl
