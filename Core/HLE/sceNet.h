#pragma once

// The console's network library outside ad hoc: "sceNet", "sceNetResolver", "sceNetInet",
// "sceNetApctl", "sceNetIfhandle", "sceNetUpnp" and "sceWlanDrv". There is no infrastructure
// networking: the Internet calls give fixed answers. What is real is the host socket library
// start-up, the library's initialised span, the MAC address from the settings and the socket poll.

#include <cstdint>

#include "platform/Socket.h"

// The PortOffset setting, added to every ad-hoc guest port (host = guest + portOffset, modulo
// 65536). Copied at program start and at every network start-up.
extern uint16_t portOffset;

// Start the host socket library and clear the library state; teardown clears it and stops the
// library. The kernel calls __NetStartup directly before the ad-hoc start-up and __NetTeardown
// directly after the ad-hoc teardown.
void __NetStartup();
void __NetTeardown();

// "sceNet", "sceNetResolver", "sceNetInet" and "sceNetApctl", in that order.
void RegisterHleTables_sceNet();
void RegisterHleTable_sceNetIfhandle();
void RegisterHleTable_sceNetUpnp();
void RegisterHleTable_sceWlanDrv();

// The guest's socket table, which sceNetInetPoll looks descriptors up in. Whoever makes a host
// socket for the guest adds it and removes it before closing it; the table owns nothing and is
// emptied at start-up and teardown. Descriptors are the lowest free from 1.
int32_t AddGuestInetSocket(platform::SocketHandle socket);
void RemoveGuestInetSocket(int32_t descriptor);

// sceNetInit and sceNetTerm end ad-hoc control and then the ad-hoc library when these are
// initialised. The ad-hoc module owns both, so it installs the routine that does this (for
// instance from its start-up); none installed means nothing to end.
using NetAdhocShutdownFunc = void (*)();
void __NetSetAdhocShutdown(NetAdhocShutdownFunc shutdown);
