#pragma once

// Short timed messages for the user (a full disk, a loaded cheat file, a network event). Any
// thread posts; the front end draws the entries that have not expired and drops the others.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Notice {
    int icon = 0;
    uint32_t colour = 0;
    std::string text;
    // Finds the entry again for a unique post; a copy of the poster's text, none when it gave
    // none.
    std::optional<std::string> id;
    // Seconds on the clock of CachedTimeSeconds.
    double endTime = 0.0;
    // The front end's own word; zero for new entries, kept when an entry is replaced.
    uintptr_t extra = 0;
};

class NoticeQueue {
public:
    // A unique post replaces the newest entry with the same text or, when both have one, the
    // same id: the new text, colour and end time at the front, the old icon, id and extra word
    // kept. Otherwise a new entry goes to the front.
    void Post(std::string_view text, float seconds, uint32_t colour, int icon, bool unique, const char *id);
    // The entries, newest first, as they are at one moment.
    std::vector<Notice> Snapshot() const;

private:
    mutable std::mutex lock_;
    std::list<Notice> notices_;  // newest first
};

// The one queue of the process.
extern NoticeQueue g_NoticeQueue;
