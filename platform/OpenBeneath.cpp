#include "platform/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int OpenBeneath(int dirFd, const char *relativePath, int flags, unsigned mode) {
    open_how how{};
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN comes back when a rename raced the lookup; a few retries settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = syscall(SYS_openat2, dirFd, relativePath, &how, sizeof(how));
        if (fd >= 0)
            return (int)fd;
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return -errno;
}
