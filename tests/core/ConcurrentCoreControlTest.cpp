// The run state shared by the emulation thread, a debugger thread that pauses it and a host
// thread that reads it, as the breakpoint refresh and the I/O thread use it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Core/Core.h"

namespace {

TEST(ConcurrentCoreControl, ADebuggerPausesARunningLoopAndResumesItWhileAnotherThreadWatches) {
    CoreControl::SetStepping(false);
    std::atomic<bool> quit{false};
    std::atomic<int> stops{0};

    // The least run loop: runs while Running, reports when it stopped, waits while stepping.
    std::thread emulation([&] {
        while (!quit) {
            const CoreRunState state = CurrentCoreState.load();
            if (state == CoreRunState::Running)
                continue;
            if (state == CoreRunState::PowerDown)
                break;
            CoreControl::NotifyInactive();
            stops++;
            CoreControl::WaitForStepEvent(5);
        }
        CoreControl::NotifyInactive();
    });
    // A reader such as the I/O thread, which ends its work on a stopped core.
    std::thread watcher([&] {
        while (!quit && CurrentCoreState.load() != CoreRunState::PowerDown) {
            CoreControl::IsStepping();
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < 200; round++) {
        CoreControl::SetStepping(true);
        CoreControl::WaitWhileActive(200);
        CoreControl::SetStepping(false);
    }
    CoreControl::Stop();
    emulation.join();
    quit = true;
    watcher.join();

    EXPECT_GT(stops.load(), 0);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::PowerDown);
    CoreControl::SetStepping(false);
    CurrentCoreState = CoreRunState::Stepping;
}

}  // namespace
