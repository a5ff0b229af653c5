#pragma once

// The ready queues of the guest threads: one first-in first-out queue of thread ids per
// priority (0 best .. 127), linked in ascending priority order so that the best ready thread is
// found without looking at every priority. Emulation thread only.

#include <cstddef>
#include <cstdint>

using SceUID = int32_t;

class ThreadQueueList {
public:
    static constexpr int kNumPriorities = 128;
    static constexpr int kInitialCapacity = 32;

    struct Queue {
        // Next linked queue of a worse priority, or the end marker; null while not linked.
        Queue *next;
        int first;  // position of the front id
        int end;    // one past the last id
        SceUID *data;
        int capacity;
    };

    ThreadQueueList();
    ~ThreadQueueList();
    ThreadQueueList(const ThreadQueueList &) = delete;
    ThreadQueueList &operator=(const ThreadQueueList &) = delete;

    // Callers test IsLinked first.
    void EnsureQueue(int priority, int capacity = kInitialCapacity);
    bool IsLinked(int priority) const { return queues_[priority].next != nullptr; }

    void PushBack(int priority, SceUID id);
    void PushFront(int priority, SceUID id);
    // Removes the first occurrence; nothing when the id is not queued.
    void Erase(int priority, SceUID id);
    void MoveFrontToBack(int priority);
    bool Empty(int priority) const { return queues_[priority].first == queues_[priority].end; }
    // The front id of the best non-empty queue, 0 (with an assertion) when all are empty.
    SceUID PopFirst();
    // The same among priorities strictly better than the given one, 0 when none.
    SceUID PopFirstBetter(int priority);
    // Frees every array; every queue unlinked.
    void Clear();

    const Queue &GetQueue(int priority) const { return queues_[priority]; }
    // The live ids of a priority, front first, into out (at most maxCount); their count.
    int Snapshot(int priority, SceUID *out, int maxCount) const;

    // The reallocation the arrays grow with; tests put in one that fails.
    using ReallocFunc = void *(*)(void *block, size_t size);
    static ReallocFunc reallocFunc;

private:
    static Queue *EndMarker() { return reinterpret_cast<Queue *>(~static_cast<uintptr_t>(0)); }
    void RecentreQueue(Queue &queue);
    SceUID PopFront(Queue &queue);

    Queue *first_;
    Queue queues_[kNumPriorities];
};

extern ThreadQueueList threadReadyQueue;
