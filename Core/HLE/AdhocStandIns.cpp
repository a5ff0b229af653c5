#include "Core/HLE/AdhocStandIns.h"

#include <chrono>
#include <thread>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/sceNet.h"

void relay_load_product_links() {}

int relay_server_thread(uint16_t) {
    while (relayServerRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    relayServerRunning = false;
    return 0;
}

// Until the network module lands: it calls the installed routine from sceNetInit and sceNetTerm.
void __NetSetAdhocShutdown(NetAdhocShutdownFunc) {}
