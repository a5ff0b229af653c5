#pragma once

// The memory card's status words and size, as the I/O module's devices report them.

#include <cstdint>

class StateStream;

// Both status words 1 (inserted, FAT ready) and the card's size.
void __MemStickStartup();
uint32_t __MemStickStatus();
uint32_t __MemStickFatStatus();
void __MemStickSetFatStatus(uint32_t status);
uint32_t __MemStickSectorBytes();
// The smaller of the host's free space behind "ms0:/" and the card's size; 0: the card is full.
uint64_t __MemStickFreeBytes();

// Both status words and the card's size.
void __MemStickSerializeState(StateStream &p);

constexpr uint64_t kMemStickCardSize = 0x240000000ULL;  // 9 GiB
constexpr uint32_t kMemStickSectorBytes = 0x8000;
