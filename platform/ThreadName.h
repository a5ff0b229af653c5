#pragma once

namespace platform {

// Names the calling thread for debuggers and /proc; the name is cut to the 15 bytes Linux keeps.
bool SetHostThreadName(const char *name);

}  // namespace platform
