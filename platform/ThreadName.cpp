/*
 * Cuts the name itself, because pthread_setname_np rejects a name that is too long instead of
 * shortening it.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace platform {

bool SetHostThreadName(const char *name) {
    char cut[16];
    size_t len = strnlen(name, sizeof(cut) - 1);
    memcpy(cut, name, len);
    cut[len] = '\0';
    return pthread_setname_np(pthread_self(), cut) == 0;
}

}  // namespace platform
