#pragma once

// Ad-hoc calls that would block (accept, connect, sends, receives, polls, the waits for the relay
// server) retry their host operation on the emulated clock while the calling guest thread
// waits, so that no host wait ever holds the emulation thread.

#include <cstdint>
#include <functional>

// Returns true with the call's result once the operation is done.
using AdhocAttempt = std::function<bool(uint32_t &result)>;

// Tries once; when that is done, returns its result. Otherwise the current guest thread waits
// and the attempt runs again every retryUs of emulated time until it is done or, with a
// timeout other than 0, timeoutUs have passed, which gives timeoutResult. The thread then
// resumes with the result. Where the kernel cannot switch threads, the first try's failure
// gives timeoutResult at once. Returns what the call returns now (the resume overwrites it).
uint32_t AdhocRetryUntil(const char *reason, uint64_t timeoutUs, uint32_t timeoutResult, int retryUs,
                         AdhocAttempt attempt);

// The scheduler event; waits are not kept across a teardown or in a saved state.
void __AdhocWaitStartup();
void __AdhocWaitTeardown();
// Waits in progress, for tests.
int AdhocWaitCount();
