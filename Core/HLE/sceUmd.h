#pragma once

// The disc drive: a disc that is always present, activation and deactivation, the guest's drive
// callback, and threads that wait until the drive reaches a wanted state.
//
// Emulation thread only; no locks.

#include <cstdint>

class StateStream;

// Bits of the drive status word.
constexpr uint32_t kUmdPresent = 0x02;
constexpr uint32_t kUmdReady = 0x10;
constexpr uint32_t kUmdReadable = 0x20;
constexpr uint32_t kUmdStatusActivated = 0x32;
constexpr uint32_t kUmdStatusDeactivated = 0x12;

constexpr uint32_t kErrorUmdInvalidArgument = 0x80010016;

// Registers "UmdTimeout" and "UmdChange", activates the drive and hooks the UMD wait's callbacks.
void __UmdStartup();
void __UmdSerializeState(StateStream &p);
uint32_t __UmdDriveStatus();

void RegisterHleTable_sceUmdUser();
