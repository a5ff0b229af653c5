#pragma once

#include <cstddef>

namespace platform {

// Address space that nothing can touch until views are mapped into it.
// Null with errno set on failure.
void *ReserveAddressSpace(size_t size);
// Gives back a whole reservation together with every view mapped inside it.
bool ReleaseAddressSpace(void *base, size_t size);

// A memory file whose pages can be mapped at several addresses at once, so that every view of
// the same offset shows the same bytes.
class MemArena {
public:
    MemArena() = default;
    ~MemArena() { ReleaseFile(); }
    MemArena(const MemArena &) = delete;
    MemArena &operator=(const MemArena &) = delete;

    // A zero-filled file of size bytes (a multiple of the page size). False with errno set.
    bool CreateFile(const char *name, size_t size);
    // Closes the file; mapped views stay valid until they are unmapped.
    void ReleaseFile();
    bool HasFile() const { return fd_ >= 0; }

    // Maps [offset, offset + size) of the file read-write at where, replacing whatever was
    // mapped there (the reservation). Offset, size and where are page aligned. Null with errno
    // set on failure.
    void *MapView(size_t offset, size_t size, void *where);

private:
    int fd_ = -1;
    size_t size_ = 0;
};

// Puts an inaccessible reservation back over [base, base + size), e.g. over a view.
bool ReturnToReservation(void *base, size_t size);

}  // namespace platform
