#include "Core/HLE/proAdhocServer.h"

std::atomic<bool> adhocServerRunning{false};

int relay_server_thread(uint16_t) {
    adhocServerRunning = false;
    return 0;
}
void relay_load_product_links() {}
char *relay_escape_xml(char *, const char *, size_t) { return nullptr; }
int RunAdhocServer(const AdhocServerOptions &) { return 0; }
uint16_t AdhocServerBoundPort() { return 0; }
void StartAdhocServer(const AdhocServerOptions &) {}
void StopAdhocServer() {}
