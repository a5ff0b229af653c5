/*
 * Compares file records field by field and moves them to or from a state stream.
 */
#include "Core/FileSystems/FileSystem.h"

#include <cstring>

bool operator==(const CalendarTime &a, const CalendarTime &b) {
    // Nine fields of 4 bytes fill the 36 bytes exactly, so no padding can make equal times differ.
    return std::memcmp(&a, &b, sizeof(CalendarTime)) == 0;
}

bool operator==(const PSPFileInfo &a, const PSPFileInfo &b) {
    return a.name == b.name && a.size == b.size && a.access == b.access && a.exists == b.exists &&
           a.type == b.type && a.accessTime == b.accessTime && a.createTime == b.createTime &&
           a.modifyTime == b.modifyTime && a.onSectorDevice == b.onSectorDevice &&
           a.startSector == b.startSector && a.sectorCount == b.sectorCount &&
           a.sectorSize == b.sectorSize;
}

void PSPFileInfo::SerializeState(StateStream &stream) {
    auto section = stream.BeginSection("PSPFileInfo", 1);
    // Without a usable section the record keeps its present values.
    if (!section)
        return;
    // The same calls serve both directions, so their order and sizes are the stored layout;
    // changing them breaks existing states unless the section version is raised and handled.
    stream.TransferString(name);
    stream.Transfer(&size, sizeof(size));
    stream.Transfer(&access, sizeof(access));
    stream.Transfer(&exists, sizeof(exists));
    stream.Transfer(&type, sizeof(type));
    stream.TransferTime(accessTime);
    stream.TransferTime(createTime);
    stream.TransferTime(modifyTime);
    stream.Transfer(&onSectorDevice, sizeof(onSectorDevice));
    stream.Transfer(&startSector, sizeof(startSector));
    stream.Transfer(&sectorCount, sizeof(sectorCount));
    stream.Transfer(&sectorSize, sizeof(sectorSize));
}
