#include "Core/HLE/sceNetAdhoc.h"

int sceNetAdhocctlCreate(uint32_t groupNamePtr) {
    (void)groupNamePtr;
    return -1;
}
