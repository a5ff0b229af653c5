/*
 * Keeps the ids of a priority in the middle of a growable array, so that pushing at either end and
 * popping usually cost one index step. EnsureQueue allocates the array and links the queue into an
 * ascending chain that the pop methods walk; pushes refuse ids until that is done. Pops and
 * rotations let the live range from first up to end drift, and RecentreQueue moves it back or
 * enlarges the array when a push or rotation reaches an edge.
 */
#include "Core/HLE/ThreadQueueList.h"

#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "common/MsgHandler.h"

ThreadQueueList threadReadyQueue;

namespace {
void *PlainRealloc(void *block, size_t size) {
    return std::realloc(block, size);
}
}  // namespace

ThreadQueueList::ReallocFunc ThreadQueueList::reallocFunc = &PlainRealloc;

ThreadQueueList::ThreadQueueList() : first_(EndMarker()) {
    // All zero means unlinked, without an array, and empty, since first equals end.
    memset(queues_, 0, sizeof(queues_));
}

ThreadQueueList::~ThreadQueueList() {
    Clear();
}

void ThreadQueueList::EnsureQueue(int priority, int capacity) {
    Queue &queue = queues_[priority];
    SYS_ASSERT_MSG(Kernel, queue.data == nullptr, "ThreadQueueList::Queue should only be initialized once.");
    if (queue.data)
        return;
    int size = kInitialCapacity;
    // Sizes are doublings of 32: a request for 33 gives 64, with the empty range starting at 32.
    while (size < capacity)
        size *= 2;
    queue.data = static_cast<SceUID *>(reallocFunc(nullptr, sizeof(SceUID) * size));
    if (!queue.data) {
        // Left unlinked: every push refuses, nothing is written.
        ERROR_LOG(Kernel, "ThreadQueueList: no memory for the queue of priority %d", priority);
        return;
    }
    queue.capacity = size;
    queue.first = queue.end = size / 2;

    // The nearest better linked queue becomes the predecessor. The last queue's next is the end
    // marker rather than null, so a non-null next tells linked from unlinked even there.
    for (int i = priority - 1; i >= 0; --i) {
        if (queues_[i].next) {
            queue.next = queues_[i].next;
            queues_[i].next = &queue;
            return;
        }
    }
    queue.next = first_;
    first_ = &queue;
}

// Growth is tried when at most two slots are free. At capacity 32 with ids in slots 2 to 31, the
// array doubles to 64 and the ids move to 17 to 46; with ids in 16 to 31 it keeps its size and
// they move to 8 to 23. If the reallocation fails, the old block stays in use.
void ThreadQueueList::RecentreQueue(Queue &queue) {
    const int size = queue.end - queue.first;
    if (size >= queue.capacity - 2) {
        void *grown = reallocFunc(queue.data, sizeof(SceUID) * queue.capacity * 2);
        if (grown) {
            queue.data = static_cast<SceUID *>(grown);
            queue.capacity *= 2;
        }
    }
    const int newFirst = (queue.capacity - size) / 2;
    if (newFirst != queue.first) {
        memmove(&queue.data[newFirst], &queue.data[queue.first], sizeof(SceUID) * size);
        queue.first = newFirst;
        queue.end = newFirst + size;
    }
}

void ThreadQueueList::PushBack(int priority, SceUID id) {
    Queue &queue = queues_[priority];
    // Only a queue that could not grow is ever full here.
    if (queue.data && queue.end >= queue.capacity)
        RecentreQueue(queue);
    if (!queue.data || queue.end >= queue.capacity) {
        ERROR_LOG(Kernel, "ThreadQueueList: no room to queue thread %d at priority %d", id, priority);
        return;
    }
    queue.data[queue.end++] = id;
    if (queue.end == queue.capacity)
        RecentreQueue(queue);
}

void ThreadQueueList::PushFront(int priority, SceUID id) {
    Queue &queue = queues_[priority];
    if (queue.data && queue.first <= 0)
        RecentreQueue(queue);
    if (!queue.data || queue.first <= 0) {
        ERROR_LOG(Kernel, "ThreadQueueList: no room to queue thread %d at priority %d", id, priority);
        return;
    }
    queue.data[--queue.first] = id;
    if (queue.first == 0)
        RecentreQueue(queue);
}

void ThreadQueueList::Erase(int priority, SceUID id) {
    Queue &queue = queues_[priority];
    SYS_ASSERT_MSG(Kernel, queue.next != nullptr, "ThreadQueueList::Queue should already be linked up.");
    for (int i = queue.first; i < queue.end; ++i) {
        if (queue.data[i] == id) {
            memmove(&queue.data[i], &queue.data[i + 1], sizeof(SceUID) * (queue.end - i - 1));
            queue.end--;
            return;
        }
    }
}

void ThreadQueueList::MoveFrontToBack(int priority) {
    Queue &queue = queues_[priority];
    SYS_ASSERT_MSG(Kernel, queue.next != nullptr, "ThreadQueueList::Queue should already be linked up.");
    if (queue.end - queue.first < 2)
        return;
    if (queue.end >= queue.capacity) {
        // A full queue that could not grow turns in place.
        const SceUID front = queue.data[queue.first];
        memmove(&queue.data[queue.first], &queue.data[queue.first + 1], sizeof(SceUID) * (queue.end - queue.first - 1));
        queue.data[queue.end - 1] = front;
        return;
    }
    // The count stays the same while the range moves one slot right, hence the edge test below.
    queue.data[queue.end++] = queue.data[queue.first++];
    if (queue.end == queue.capacity)
        RecentreQueue(queue);
}

// Callers must check that the queue is not empty. The slot given up in front is regained at a
// later recentring.
SceUID ThreadQueueList::PopFront(Queue &queue) {
    return queue.data[queue.first++];
}

SceUID ThreadQueueList::PopFirst() {
    for (Queue *queue = first_; queue != EndMarker(); queue = queue->next) {
        if (queue->first != queue->end)
            return PopFront(*queue);
    }
    SYS_ASSERT_MSG(Kernel, false, "ThreadQueueList should not be empty.");
    return 0;
}

SceUID ThreadQueueList::PopFirstBetter(int priority) {
    // The queues sit in one array by priority, so comparing addresses compares priorities; an
    // equal priority does not count.
    for (Queue *queue = first_; queue != EndMarker() && queue < &queues_[priority]; queue = queue->next) {
        if (queue->first != queue->end)
            return PopFront(*queue);
    }
    return 0;
}

void ThreadQueueList::Clear() {
    for (Queue &queue : queues_) {
        // The blocks come from reallocFunc, so a substitute must return memory that free accepts.
        if (queue.data)
            std::free(queue.data);
    }
    memset(queues_, 0, sizeof(queues_));
    first_ = EndMarker();
}

int ThreadQueueList::Snapshot(int priority, SceUID *out, int maxCount) const {
    const Queue &queue = queues_[priority];
    int count = 0;
    // An unlinked priority has first and end both 0, so its null array is not read.
    for (int i = queue.first; i < queue.end && count < maxCount; ++i)
        out[count++] = queue.data[i];
    return count;
}
