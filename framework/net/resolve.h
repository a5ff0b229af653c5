#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct addrinfo;

// The socket library needs no start or stop on this host; both are kept for the callers.
void InitNetworking();
void ShutdownNetworking();

// Resolves a host for TCP (any address family; an empty service passes none). On failure
// the list is null and the error holds the system's text for the failure.
bool ResolveHost(const std::string &host, const std::string &service, addrinfo **list,
                 std::string *error);
// Frees a list that ResolveHost returned; null is allowed.
void FreeResolvedList(addrinfo *list);

// Where ResolveHost gets its lists from: getaddrinfo and freeaddrinfo unless replaced.
struct AddressLookup {
    int (*lookUp)(const char *host, const char *service, const addrinfo *hints, addrinfo **list);
    void (*release)(addrinfo *list);
    // Writes the text for a failure code of lookUp (NUL-terminated, cut to size).
    void (*describe)(int code, char *text, size_t size);
};
// Installs a lookup (null restores the system's) and returns the previous one; the lookup
// must outlive its use. Lists must be freed by the lookup that made them, so swap only
// while no resolved list is alive.
const AddressLookup *SetAddressLookup(const AddressLookup *lookup);

// Reads "xx:xx:xx:xx:xx:xx" (each field one or two hex digits); text after the sixth field
// is ignored. Out is written only on success.
bool ParseMacAddress(const std::string &text, uint8_t out[6]);

// The first IPv4 address (network order) of the name gethostname gives; false when there is
// none. Thread-safe.
bool LookupHostNameAddress(uint32_t *address);
