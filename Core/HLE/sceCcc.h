#pragma once

// The guest's "sceCcc" module: text conversion between UTF-8, UTF-16 and Shift-JIS in guest
// memory. Unicode <-> JIS goes through two 65536-entry tables the guest supplies.

#include <cstdint>

// Clears the error characters and forgets both tables.
void __CccStartup();
void RegisterHleTable_sceCcc();

// One Shift-JIS character from bytes[*position], bounded by length (bytes past it read as 0).
// The result is a JIS code, a single byte, or kSjisDecodeError; *position advances past what
// was read, but not past a 0 trail byte, which ends the text.
constexpr uint32_t kSjisDecodeError = 0xFFFFFFFF;
uint32_t SjisDecodeNext(const uint8_t *bytes, uint32_t length, uint32_t *position);
// Writes a JIS code (or a single byte below 0x100) as Shift-JIS; returns the bytes written (1 or 2).
// Codes from 0x7F00 up have no lead byte and give the trail byte alone.
int SjisEncodeChar(uint8_t *dest, uint32_t code);
