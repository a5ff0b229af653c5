#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The built-in ad-hoc relay server: one host thread serving the relay protocol.

// Set by the ad-hoc start-up before it starts the thread, cleared by the ad-hoc teardown to
// stop it (the thread notices within a few milliseconds) and by the thread when it ends.
extern std::atomic<bool> adhocServerRunning;

// The thread body; the ad-hoc start-up passes kRelayServerPort. Returns 0.
int relay_server_thread(uint16_t port);

// Appends the product-code links and display names; the ad-hoc start-up calls it every time.
void relay_load_product_links();

// Zero-filled destination, XML-escaped source, always terminated within size; characters XML 1.0
// does not allow and invalid UTF-8 are dropped. Null for a null pointer or size 0.
char *relay_escape_xml(char *destination, const char *source, size_t size);

// What tests replace; relay_server_thread runs with the defaults.
struct AdhocServerOptions {
    uint16_t port = 27312;  // 0: any free port, see AdhocServerBoundPort
    std::string statusPath = "www/status.xml";
    // Seconds of the host clock when null.
    uint64_t (*clockSeconds)() = nullptr;
    // The first IPv4 address (network order) of the host's own name; false when it has none.
    // The host's resolver when null.
    bool (*lookupOwnAddress)(uint32_t *address) = nullptr;
};
int RunAdhocServer(const AdhocServerOptions &options);
// The port the running server listens on; 0 before it listens and after it stopped.
uint16_t AdhocServerBoundPort();

// Starts the server thread (setting adhocServerRunning) unless one runs; Stop clears the flag
// and waits for the thread.
void StartAdhocServer(const AdhocServerOptions &options);
void StopAdhocServer();
