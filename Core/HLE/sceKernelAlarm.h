#pragma once

// Alarms: guest handlers called once after a delay.

#include <cstdint>

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelSetAlarm(uint32_t, uint32_t, uint32_t);
int sceKernelSetSysClockAlarm(uint32_t, uint32_t, uint32_t);
int sceKernelCancelAlarm(int);
int sceKernelReferAlarmStatus(int, uint32_t);
