#pragma once

// "Kernel_Library" and "SysclibForKernel": the kernel's memory copy and fill, and its small C
// library. Every sysclib function checks its whole ranges and does nothing outside guest memory.

#include <cstdint>

uint32_t sceKernelMemcpy(uint32_t destination, uint32_t source, uint32_t size);
uint32_t sceKernelMemset(uint32_t address, uint32_t value, uint32_t count);

uint32_t sysclib_memcpy(uint32_t dest, uint32_t src, uint32_t size);
uint32_t sysclib_strcat(uint32_t dest, uint32_t src);
int sysclib_strcmp(uint32_t a, uint32_t b);
uint32_t sysclib_strcpy(uint32_t dest, uint32_t src);
uint32_t sysclib_strlen(uint32_t src);
int sysclib_memcmp(uint32_t a, uint32_t b, uint32_t size);
int sysclib_sprintf(uint32_t dest, uint32_t format);
uint32_t sysclib_memset(uint32_t dest, uint32_t value, uint32_t size);
