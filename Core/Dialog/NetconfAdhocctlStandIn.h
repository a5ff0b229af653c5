#pragma once

// Until ad-hoc control arrives in Core/HLE/sceNetAdhoc.h under this name and signature, the
// dialog builds against this declaration; the arrival removes this file and its .cpp.

#include <cstdint>

// 0 when the group was created or joined; otherwise the group is refused.
int sceNetAdhocctlCreate(uint32_t groupNamePtr);
