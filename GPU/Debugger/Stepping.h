#pragma once

// Stand-in for the GPU debugger's stepping state until the debugger exists: drawing code asks
// it before taking shortcuts that would hide what a step shows.

inline bool gpuSteppingActive = false;

inline bool IsGpuStepping() {
    return gpuSteppingActive;
}
