/*
 * Turns host names into address lists through a set of three functions that one atomic pointer
 * selects, the system's own until SetAddressLookup swaps it. ResolveHost fetches a list through
 * the current set, and FreeResolvedList gives it back through the set current at that later time.
 * The MAC address parser and the search for this machine's own IPv4 address stand apart and ignore
 * the pointer.
 */
#include "framework/net/resolve.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include "framework/base/timeutil.h"

namespace {

void DescribeSystemFailure(int code, char *text, size_t size) {
    // EAI_SYSTEM means the reason is in errno, not in the lookup code.
    if (code == EAI_SYSTEM) {
        char scratch[256];
        // The GNU strerror_r returns the text and may leave scratch unused, so its return value is
        // printed, not the buffer.
        snprintf(text, size, "%s", strerror_r(errno, scratch, sizeof(scratch)));
    } else {
        snprintf(text, size, "%s", gai_strerror(code));
    }
}

const AddressLookup systemLookup = {&getaddrinfo, &freeaddrinfo, &DescribeSystemFailure};
// Tests swap it while other threads may be resolving.
std::atomic<const AddressLookup *> currentLookup{&systemLookup};

}  // namespace

void InitNetworking() {}

void ShutdownNetworking() {}

const AddressLookup *SetAddressLookup(const AddressLookup *lookup) {
    return currentLookup.exchange(lookup ? lookup : &systemLookup);
}

bool ResolveHost(const std::string &host, const std::string &service, addrinfo **list,
                 std::string *error) {
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const char *serviceText = service.empty() ? nullptr : service.c_str();

    // Loaded once, so that both attempts, the release and the failure text come from the same set
    // even if another thread swaps it meanwhile.
    const AddressLookup *lookup = currentLookup.load();
    *list = nullptr;
    int result = lookup->lookUp(host.c_str(), serviceText, &hints, list);
    // A temporary failure gets one more try after a millisecond; a second EAI_AGAIN is reported
    // like other failures.
    if (result == EAI_AGAIN) {
        SleepMilliseconds(1);
        if (*list)
            lookup->release(*list);
        *list = nullptr;
        result = lookup->lookUp(host.c_str(), serviceText, &hints, list);
    }
    if (result == 0)
        return true;

    // The system's text, cut as a 1024-byte message buffer would cut it.
    char text[1024];
    text[0] = '\0';
    lookup->describe(result, text, sizeof(text));
    *error = text;
    if (*list)
        lookup->release(*list);
    *list = nullptr;
    return false;
}

void FreeResolvedList(addrinfo *list) {
    if (list)
        currentLookup.load()->release(list);
}

bool ParseMacAddress(const std::string &text, uint8_t out[6]) {
    unsigned int fields[6];
    if (sscanf(text.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &fields[0], &fields[1], &fields[2],
               &fields[3], &fields[4], &fields[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(fields[i]);
    return true;
}

bool LookupHostNameAddress(uint32_t *address) {
    // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of the size
    // passed, ends it.
    char name[128] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            *address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}
