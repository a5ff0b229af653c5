#pragma once

// The guest's "sceHeap" module: heaps inside the user partition, each a range allocator over its
// region after a 128-byte header, found by the heap's exact guest address.

#include <cstdint>

class StateStream;

constexpr uint32_t kHeapErrorInvalidHeap = 0x80000100;
constexpr uint32_t kHeapErrorBadAddress = 0x80000103;
// The part of a heap's region that blocks are never served from.
constexpr uint32_t kHeapHeaderSize = 128;
// Every block carries this much bookkeeping.
constexpr uint32_t kHeapBlockOverhead = 8;

// Forgets every heap.
void __HeapStartup();
// Every heap with its region and its blocks.
void __HeapSerializeState(StateStream &p);
void RegisterHleTable_sceHeap();

// name: the host text, null when the guest gave none.
int sceHeapCreateHeap(const char *name, uint32_t size, int32_t attributes, uint32_t option);
uint32_t sceHeapAllocHeapMemory(uint32_t heap, uint32_t size);
uint32_t sceHeapAllocHeapMemoryWithOption(uint32_t heap, uint32_t size, uint32_t option);
int sceHeapFreeHeapMemory(uint32_t heap, uint32_t block);
int sceHeapGetTotalFreeSize(uint32_t heap);
int sceHeapIsAllocatedHeapMemory(uint32_t heap, uint32_t block);
int sceHeapDeleteHeap(uint32_t heap);
