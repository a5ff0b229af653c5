#pragma once

// Stand-ins for the built-in relay server until its own module lands; that merge deletes this
// file and AdhocStandIns.cpp.

#include <cstdint>

void relay_load_product_links();
// Runs until relayServerRunning is cleared, then clears it; 0.
int relay_server_thread(uint16_t port);
