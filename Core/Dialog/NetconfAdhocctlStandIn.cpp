#include "Core/Dialog/NetconfAdhocctlStandIn.h"

#include <cstring>

#include "Core/HLE/proAdhoc.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

// Only what ad-hoc control answers without a relay server: no network, a refused name, or a
// group stored and taken as joined, as after a send that found no connection.
int sceNetAdhocctlCreate(uint32_t groupNamePtr) {
    INFO_LOG(Net, "sceNetAdhocctlCreate(%08x) (stand-in)", groupNamePtr);
    if (!g_Config.bEnableWlan)
        return -1;
    const uint8_t *name = nullptr;
    if (groupNamePtr != 0) {
        name = GetPointerRange(groupNamePtr, sizeof(RelayGroupName));
        if (!name)
            return static_cast<int>(0x80410711);
    }
    if (!IsValidGroupName(name))
        return static_cast<int>(0x80410711);
    memset(&adhocctlParameter.groupName, 0, sizeof(adhocctlParameter.groupName));
    if (name)
        memcpy(&adhocctlParameter.groupName, name, sizeof(adhocctlParameter.groupName));
    adhocctlState = ADHOCCTL_STATE_CONNECTED;
    return 0;
}
