#include "Core/HLE/HLETables.h"

void RegisterAllModules() {}
