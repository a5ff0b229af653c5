/*
 * Reserves inaccessible address ranges and maps windows of one memory file into them. The caller
 * reserves a range, creates the file and places views at fixed addresses inside the range; a view
 * is taken away by mapping the inaccessible reservation over it again.
 */
#include "platform/MemArena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void *ReserveAddressSpace(size_t size) {
    // NORESERVE: the range costs no memory or swap; only the views do.
    void *base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool ReleaseAddressSpace(void *base, size_t size) {
    return munmap(base, size) == 0;
}

bool ReturnToReservation(void *base, size_t size) {
    // MAP_FIXED replaces the old mapping in one call, so the range is at no moment free for an
    // unrelated mapping to land in.
    void *p = mmap(base, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0);
    return p != MAP_FAILED;
}

bool MemArena::CreateFile(const char *name, size_t size) {
    ReleaseFile();
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // close may change errno, so the cause of the ftruncate failure is carried across it.
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    size_ = size;
    return true;
}

void MemArena::ReleaseFile() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    size_ = 0;
}

void *MemArena::MapView(size_t offset, size_t size, void *where) {
    // The last test subtracts instead of adding, because offset + size could wrap; offset is known
    // to be at most size_ by then.
    if (fd_ < 0 || offset > size_ || size > size_ - offset) {
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(where, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                   static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace platform
