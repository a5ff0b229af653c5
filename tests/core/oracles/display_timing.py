#!/usr/bin/env python3
"""The display's timing in CPU cycles for each clock given in MHz, one line each:
mhz vblank after_vblank frame line near_vblank frame_cap_60

A frame lasts 1001/60 ms: the vblank takes 0.7315 ms, the rest 15.951833333333333 ms; milliseconds
become cycles as int(hz * ms * 0.001) in double arithmetic. A line lasts mhz * 19405 // 333 cycles.
near_vblank is 115 us in cycles (whole cycles per microsecond times 115); frame_cap_60 the cycles
of one frame at a cap of 60 frames per second, (hz // 1000 * 1001) // 60.
"""
import sys


def cycles(hz, ms):
    return int(float(hz) * ms * 0.001)


for arg in sys.argv[1:]:
    mhz = int(arg)
    hz = mhz * 1000000
    print(mhz, cycles(hz, 0.7315), cycles(hz, 15.951833333333333), cycles(hz, 1001.0 / 60.0),
          mhz * 19405 // 333, (hz // 1000000) * 115, (hz // 1000 * 1001) // 60)
