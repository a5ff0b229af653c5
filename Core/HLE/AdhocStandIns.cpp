/*
 * Keeps the relay's thread entry alive without serving anything, polling the shared run flag every
 * millisecond.
 */
#include "Core/HLE/AdhocStandIns.h"

#include <chrono>
#include <thread>

#include "Core/HLE/proAdhoc.h"

void relay_load_product_links() {}

int relay_server_thread(uint16_t) {
    while (relayServerRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    relayServerRunning = false;
    return 0;
}
