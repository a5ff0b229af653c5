/*
 * Keeps timed messages in one mutex-guarded list: Post stamps an end time and puts the entry at
 * the front, and Snapshot copies the list so that the caller reads it without the lock.
 */
#include "Core/NoticeQueue.h"

#include "framework/base/timeutil.h"

NoticeQueue g_NoticeQueue;

void NoticeQueue::Post(std::string_view text, float seconds, uint32_t colour, int icon, bool unique,
                       const char *id) {
    const double endTime = CachedTimeSeconds() + seconds;
    std::lock_guard<std::mutex> guard(lock_);
    if (unique) {
        for (auto it = notices_.begin(); it != notices_.end(); ++it) {
            const bool sameText = it->text == text;
            const bool sameId = id != nullptr && it->id.has_value() && *it->id == id;
            if (!sameText && !sameId)
                continue;
            // The id is moved out before erase destroys its node. Erase also invalidates the
            // iterator, so the function returns instead of searching on.
            Notice replaced{it->icon, colour, std::string(text), std::move(it->id), endTime, it->extra};
            notices_.erase(it);
            notices_.push_front(std::move(replaced));
            return;
        }
    }
    Notice notice{icon, colour, std::string(text), std::nullopt, endTime, 0};
    if (id)
        notice.id = id;
    notices_.push_front(std::move(notice));
}

std::vector<Notice> NoticeQueue::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {notices_.begin(), notices_.end()};
}
