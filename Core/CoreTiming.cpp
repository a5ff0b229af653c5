/*
 * Keeps guest time in CPU cycles and runs callbacks once that time reaches them. Time is a booked
 * total plus the used part of the current slice. Events wait in a list sorted by due time that
 * belongs to the emulation thread; other host threads append to a separate locked list, which
 * AdvanceSlice merges in before it runs what is due and sizes the next slice. Those threads count
 * from the last published time, not the live one. An event type must be registered before its
 * events come due, or they are logged and dropped.
 */
#include "Core/CoreTiming.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Core/HLE/sceDisplay.h"
#include "Core/MIPS/MIPS.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace CoreTiming {

namespace {

constexpr int kStartClockHz = 222000000;
constexpr int64_t kMaxSliceLength = 100000000;
constexpr int kIdleSliceGrowth = 10000;

// A queued or spent node sits in one list at a time (main queue, side queue or one of the two
// pools), all chained through next. Spent nodes are reused.
struct TimedEvent {
    int64_t time;
    uint64_t userdata;
    int type;
    TimedEvent *next;
};

std::vector<EventTypeEntry> eventTypes;
std::vector<void (*)()> clockChangeListeners;

// Emulation thread only.
int64_t globalTimer = 0;
int sliceLength = 0;
TimedEvent *firstEvent = nullptr;
TimedEvent *eventPool = nullptr;
int cpuClockHz = kStartClockHz;
int64_t microsBaseTicks = 0;
int64_t microsBase = 0;
int64_t idledCycles = 0;

// Current ticks as other host threads may read them; written at slice boundaries.
std::atomic<int64_t> publishedTicks{0};

// The side queue for other host threads: the list, its pool and its debt under sideLock. The
// flag lets the slice end skip the lock when nothing arrived.
std::mutex sideLock;
std::atomic<bool> sideHasEvents{false};
TimedEvent *sideFirst = nullptr;
TimedEvent *sideLast = nullptr;
TimedEvent *sidePool = nullptr;
// Nodes the side queue handed to the main queue that its pool has not got back yet.
int sidePoolDebt = 0;

// With 50000 cycles booked, a slice of 10000 and a downcount of 9700, the time is 50300. A
// negative downcount means the slice was overrun: -5 gives 60005.
int64_t Ticks() {
    return globalTimer + sliceLength - CurrentCpuState->downcount;
}

void PublishTicks() {
    publishedTicks.store(Ticks(), std::memory_order_release);
}

// A reused node keeps its old contents, so the caller must set time, userdata and type before
// queueing it.
TimedEvent *TakeNode(TimedEvent *&pool) {
    TimedEvent *node = pool;
    if (!node)
        return new TimedEvent;
    pool = node->next;
    return node;
}

void GiveNode(TimedEvent *&pool, TimedEvent *node) {
    node->next = pool;
    pool = node;
}

// After every event due at the same time or earlier.
void InsertIntoMainQueue(TimedEvent *node) {
    // link addresses the pointer to be changed, so inserting at the head needs no case of its own.
    TimedEvent **link = &firstEvent;
    while (*link && (*link)->time <= node->time)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
}

// Unlinks every node that matches from a list into the pool; the time of the last one, and
// the number removed.
template <typename Match>
int RemoveMatching(TimedEvent *&first, TimedEvent **last, TimedEvent *&pool, Match match, int64_t *lastTime) {
    int removed = 0;
    TimedEvent *previous = nullptr;
    TimedEvent **link = &first;
    while (TimedEvent *node = *link) {
        // Unlinking comes before GiveNode, which overwrites the next pointer needed to close the
        // gap.
        if (match(node)) {
            *link = node->next;
            if (lastTime)
                *lastTime = node->time;
            GiveNode(pool, node);
            removed++;
        } else {
            previous = node;
            link = &node->next;
        }
    }
    // The last surviving node, or null when the list is now empty; the side queue appends behind
    // it.
    if (last)
        *last = previous;
    return removed;
}

// Caller holds sideLock; the nodes go back to the side pool.
template <typename Match>
int RemoveFromSideQueue(Match match, int64_t *lastTime) {
    const int removed = RemoveMatching(sideFirst, &sideLast, sidePool, match, lastTime);
    sidePoolDebt -= removed;
    return removed;
}

void MergeSideQueue() {
    // Cleared before taking the lock: a producer that adds after this sets it again.
    sideHasEvents.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(sideLock);
    TimedEvent *node = sideFirst;
    while (node) {
        // Read before the insertion, which rewrites next. Going from the front keeps events of the
        // same tick in their order of arrival.
        TimedEvent *next = node->next;
        InsertIntoMainQueue(node);
        node = next;
    }
    sideFirst = sideLast = nullptr;
    // Merged nodes end up in eventPool once they have run, so spare ones are handed back here to
    // keep the side pool supplied. What eventPool cannot cover now stays as debt for a later
    // merge.
    while (sidePoolDebt > 0 && eventPool) {
        TimedEvent *back = eventPool;
        eventPool = back->next;
        GiveNode(sidePool, back);
        sidePoolDebt--;
    }
}

void RunEvent(const TimedEvent &event, int64_t now) {
    const EventTypeEntry *type = GetEventType(event.type);
    if (!type || !type->callback) {
        ERROR_LOG(Time, "Event of unregistered type %d (userdata %016llx) dropped", event.type,
                  static_cast<unsigned long long>(event.userdata));
        return;
    }
    // The second argument is the lateness: an event due at 1000 and run at 1012 gets 12.
    type->callback(event.userdata, static_cast<int>(now - event.time));
}

}  // namespace

int AddEventType(const char *name, EventCallback callback) {
    // Only the pointer to the name is kept, so the text must live as long as the entry.
    eventTypes.push_back({callback, name});
    return static_cast<int>(eventTypes.size()) - 1;
}

void ForgetEventTypes() {
    if (firstEvent)
        ShowAlert(false, AlertStyle::Warning, "Cannot unregister events with events pending");
    eventTypes.clear();
}

// The pointer leads into the vector, so it must not be kept across AddEventType or
// ForgetEventTypes.
const EventTypeEntry *GetEventType(int eventType) {
    if (eventType < 0 || eventType >= static_cast<int>(eventTypes.size()))
        return nullptr;
    return &eventTypes[eventType];
}

int EventTypeCount() {
    return static_cast<int>(eventTypes.size());
}

void QueueEvent(int64_t cyclesIntoFuture, int eventType, uint64_t userdata) {
    TimedEvent *node = TakeNode(eventPool);
    node->time = Ticks() + cyclesIntoFuture;
    node->userdata = userdata;
    node->type = eventType;
    InsertIntoMainQueue(node);
}

void QueueEventFromAnyThread(int64_t cyclesIntoFuture, int eventType, uint64_t userdata) {
    // The published time may lag behind the live clock, so an event with a short delay can already
    // be overdue when it is merged; it then runs at that slice end with a positive lateness.
    const int64_t now = publishedTicks.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(sideLock);
    sidePoolDebt++;
    TimedEvent *node = TakeNode(sidePool);
    node->time = now + cyclesIntoFuture;
    node->userdata = userdata;
    node->type = eventType;
    node->next = nullptr;
    if (sideLast)
        sideLast->next = node;
    else
        sideFirst = node;
    sideLast = node;
    sideHasEvents.store(true, std::memory_order_release);
}

int64_t CancelEvent(int eventType, uint64_t userdata) {
    int64_t lastTime = 0;
    const int removed = RemoveMatching(
        firstEvent, nullptr, eventPool,
        [&](TimedEvent *node) { return node->type == eventType && node->userdata == userdata; }, &lastTime);
    // Negative when the removed event was already overdue. An event due at this very tick also
    // gives 0, so 0 does not prove that nothing matched.
    return removed ? lastTime - Ticks() : 0;
}

int64_t CancelEventFromAnyThread(int eventType, uint64_t userdata) {
    // The side queue is in order of arrival, so this ends up as the time of the event queued last,
    // not of the one due latest.
    int64_t lastTime = 0;
    int removed;
    {
        std::lock_guard<std::mutex> lock(sideLock);
        removed = RemoveFromSideQueue(
            [&](TimedEvent *node) { return node->type == eventType && node->userdata == userdata; }, &lastTime);
    }
    return removed ? lastTime - publishedTicks.load(std::memory_order_acquire) : 0;
}

void CancelAllOfType(int eventType) {
    {
        std::lock_guard<std::mutex> lock(sideLock);
        RemoveFromSideQueue([&](TimedEvent *node) { return node->type == eventType; }, nullptr);
    }
    RemoveMatching(
        firstEvent, nullptr, eventPool, [&](TimedEvent *node) { return node->type == eventType; }, nullptr);
}

void DropPendingEvents() {
    while (firstEvent) {
        TimedEvent *node = firstEvent;
        firstEvent = node->next;
        GiveNode(eventPool, node);
    }
    // Events from other threads must not outlive the run either.
    std::lock_guard<std::mutex> lock(sideLock);
    RemoveFromSideQueue([](TimedEvent *) { return true; }, nullptr);
    // Cleared while the lock is still held, so no producer can add an event between the emptying
    // and this store and have its flag wiped.
    sideHasEvents.store(false, std::memory_order_relaxed);
}

bool IsEventPending(int eventType, uint64_t userdata) {
    for (const TimedEvent *node = firstEvent; node; node = node->next) {
        if (node->type == eventType && node->userdata == userdata)
            return true;
    }
    if (!sideHasEvents.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(sideLock);
    for (const TimedEvent *node = sideFirst; node; node = node->next) {
        if (node->type == eventType && node->userdata == userdata)
            return true;
    }
    return false;
}

void AdvanceSlice() {
    CpuState *cpu = CurrentCpuState;
    // Books the cycles used, overrun included. Setting downcount to the full slice next keeps
    // Ticks() equal to globalTimer until a callback charges cycles.
    globalTimer += sliceLength - cpu->downcount;
    cpu->downcount = sliceLength;

    if (sideHasEvents.load(std::memory_order_acquire))
        MergeSideQueue();

    // Callbacks may charge cycles or queue events, so the time is read again for each.
    for (int64_t now = Ticks(); firstEvent && firstEvent->time <= now; now = Ticks()) {
        // Unlinked before the callback, which may change the queue, and pooled only afterwards, so
        // an event queued by the callback gets another node.
        TimedEvent *node = firstEvent;
        firstEvent = node->next;
        RunEvent(*node, now);
        GiveNode(eventPool, node);
    }

    if (firstEvent) {
        // Capped before narrowing, so that an event more than 2^31 cycles away still gives a
        // positive slice.
        const int target = static_cast<int>(std::min(firstEvent->time - globalTimer, kMaxSliceLength));
        // Shifting downcount instead of setting it keeps cycles charged by callbacks. With a slice
        // of 10000, 300 cycles charged and the next event 4000 away, downcount goes from 9700 to
        // 3700 and the time stays 300 past globalTimer.
        cpu->downcount += target - sliceLength;
        sliceLength = target;
    } else if (sliceLength < kIdleSliceGrowth) {
        // With nothing queued, a short slice grows once, for example from 4000 to 14000; one of
        // 10000 or more is used again as it is.
        sliceLength += kIdleSliceGrowth;
        cpu->downcount += kIdleSliceGrowth;
    }
    PublishTicks();
}

void RequestCheck() {
    CpuState *cpu = CurrentCpuState;
    // Booking the used cycles before zeroing both counters leaves Ticks() unchanged.
    globalTimer += sliceLength - cpu->downcount;
    cpu->downcount = 0;
    sliceLength = 0;
    PublishTicks();
}

void SkipIdleCycles(int maxCycles) {
    CpuState *cpu = CurrentCpuState;
    // A slice already overrun skips nothing rather than winding the clock back.
    int64_t skip = std::max(cpu->downcount, 0);
    if (maxCycles != 0 && maxCycles < skip)
        skip = maxCycles;
    // An event queued during the slice may be due before the slice ends, so the skip stops there.
    // With 1000 cycles executed and an event 3000 after globalTimer, at most 2000 are skipped.
    if (firstEvent && skip > 0) {
        const int64_t executed = sliceLength - cpu->downcount;
        const int64_t next = firstEvent->time - globalTimer;
        if (next < executed + skip)
            skip = std::max<int64_t>(next - executed, 0);
    }
    idledCycles += skip;
    cpu->downcount -= static_cast<int>(skip);
    // A count of exactly 0 becomes -1, which moves the clock one more cycle that idledCycles does
    // not include.
    if (cpu->downcount == 0)
        cpu->downcount = -1;
    PublishTicks();
}

uint64_t CurrentTicks() {
    return static_cast<uint64_t>(Ticks());
}

uint64_t PublishedTicks() {
    return static_cast<uint64_t>(publishedTicks.load(std::memory_order_acquire));
}

int GetCpuMHz() {
    return cpuClockHz / 1000000;
}

void SetCpuMHz(int mhz) {
    const int64_t now = Ticks();
    // Converts the time so far at the old clock before the change, so that ElapsedMicros does not
    // jump. At 222 MHz, 444000000 cycles become 2000000 microseconds; later cycles are divided by
    // the new clock.
    microsBase += (now - microsBaseTicks) / (cpuClockHz / 1000000);
    microsBaseTicks = now;
    // mhz must lie between 1 and 2147: 0 would make the conversions divide by zero, and more would
    // overflow the int.
    cpuClockHz = mhz * 1000000;
    for (auto listener : clockChangeListeners)
        listener();
}

int GetClockFrequencyHz() {
    return cpuClockHz;
}

void AddClockChangeListener(void (*listener)()) {
    clockChangeListeners.push_back(listener);
}

uint64_t ElapsedMicros() {
    return static_cast<uint64_t>((Ticks() - microsBaseTicks) / (cpuClockHz / 1000000) + microsBase);
}

int64_t ScaledMicrosDivisor(float fps) {
    const int64_t plain = cpuClockHz / 1000000;
    if (fps <= 4.0f)
        return plain;
    // At 222 MHz and 30 fps this gives 111, half the plain divisor, so microseconds pass twice as
    // fast per cycle.
    const int64_t scaled = static_cast<int64_t>(fps * 0.016683351f * static_cast<float>(plain));
    // At a low clock the scaled divisor can truncate to 0; the plain one stands then.
    return scaled > 0 ? scaled : plain;
}

uint64_t ElapsedMicrosScaled() {
    int64_t divisor = cpuClockHz / 1000000;
    if (g_Config.bTimerHack) {
        float fps = 0.0f;
        __DisplayRecentFps(&fps);
        divisor = ScaledMicrosDivisor(fps);
    }
    return static_cast<uint64_t>((Ticks() - microsBaseTicks) / divisor + microsBase);
}

int64_t IdledCycles() {
    return idledCycles;
}

void ResetForNewRun() {
    DropPendingEvents();
    globalTimer = 0;
    sliceLength = 0;
    CurrentCpuState->downcount = 0;
    // Set directly rather than through SetCpuMHz, so the clock listeners are not called.
    cpuClockHz = kStartClockHz;
    microsBaseTicks = 0;
    microsBase = 0;
    idledCycles = 0;
    PublishTicks();
}

}  // namespace CoreTiming
