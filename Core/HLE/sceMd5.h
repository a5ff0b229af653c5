#pragma once

// The guest's hash and checksum modules ("sceMd5", "sceSha256", "sceAdler") and the MD5 and SHA-1
// calls of the kernel's utility table. A block context keeps its running state per guest context
// address, so that two callers that interleave their blocks each get their own digest.

#include <cstdint>

void RegisterHleTable_sceMd5();
void RegisterHleTable_sceSha256();
void RegisterHleTable_sceAdler();

// Forgets every running block context.
void __HashResetContexts();

int sceMd5Digest(uint32_t data, int size, uint32_t digest);
int sceMd5BlockInit(uint32_t context);
int sceMd5BlockUpdate(uint32_t context, uint32_t data, int size);
int sceMd5BlockResult(uint32_t context, uint32_t digest);
int sceSha256Digest(uint32_t data, int length, uint32_t digest);
uint32_t sceAdler32(uint32_t adler, uint32_t data, uint32_t length);
