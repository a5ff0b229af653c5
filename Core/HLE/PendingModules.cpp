#include <cstdint>

#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"

// Placeholders of modules that are not built yet. A module that arrives defines its routines in its
// own file and deletes them here; the kernel calls them unchanged.
