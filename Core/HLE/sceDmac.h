#pragma once

// The DMA controller as the guest's "sceDmac" module sees it: guest-to-guest copies that keep
// the controller busy for a time that grows with their size.

#include <cstdint>

class StateStream;

constexpr uint32_t kDmacErrorBadAddress = 0x80000103;
constexpr uint32_t kDmacErrorBadSize = 0x80000104;
constexpr uint32_t kDmacErrorIllegalSize = 0x80000023;
constexpr uint32_t kDmacErrorBusy = 0x80000021;

// The controller is idle.
void __DmacStartup();
// The tick until which the controller counts as busy.
void __DmacSerializeState(StateStream &p);
void RegisterHleTable_sceDmac();

uint32_t sceDmacMemcpy(uint32_t destination, uint32_t source, int32_t size);
uint32_t sceDmacTryMemcpy(uint32_t destination, uint32_t source, int32_t size);
