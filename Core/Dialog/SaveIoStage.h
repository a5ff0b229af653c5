#pragma once

// The guest buffers one save-data job reads or writes, moved for the job's length into a block of
// kernel memory that guest code does not know of. The emulation thread copies them in before the
// job and the written ones back after it, so the "SaveIO" worker and guest code never touch the
// same bytes at once.

#include <cstdint>
#include <vector>

struct SavedataRequest;

class SaveIoStage {
public:
    SaveIoStage() = default;
    ~SaveIoStage();
    SaveIoStage(const SaveIoStage &) = delete;
    SaveIoStage &operator=(const SaveIoStage &) = delete;

    // Emulation thread, before a job of that mode (the request's own for the direct modes) and
    // kind: points the request, and the staged answer blocks, at copies of the buffers. False
    // when the copies find no room; nothing is changed then.
    enum class Job { Load, Save, Direct, None };
    bool Stage(SavedataRequest &request, Job job);
    // Emulation thread, after the job: written buffers go back to the guest and every address
    // is restored. Does nothing when nothing is staged.
    void Unstage();
    bool Active() const { return block_ != 0; }

private:
    struct Range {
        uint32_t *field;  // where the buffer's address lives: in the request or in a staged block
        uint32_t guest;
        uint32_t size;
        uint32_t staged;
        bool writeBack;
    };
    // Notes a range of the guest's buffer at *field; ranges that leave guest memory stay where
    // they are (the job refuses them as before).
    void Add(uint32_t *field, uint64_t size, bool writeBack);

    std::vector<Range> ranges_;
    uint32_t block_ = 0;
};
