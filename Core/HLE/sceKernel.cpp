#include "Core/HLE/sceKernel.h"

#include <cstdio>

#include "Core/HLE/CompatReport.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

KernelObjectTable kernelObjects;

void KernelObjectBase::SummaryText(char *buffer, size_t size) const {
    if (size > 0)
        snprintf(buffer, size, "-");
}

void KernelObjectBase::SerializeState(StateStream &p) {
    (void)p;
    SYS_ASSERT_MSG(Kernel, false, "Unable to save state: bad kernel object.");
}

KernelObjectTable::KernelObjectTable() = default;

KernelObjectTable::~KernelObjectTable() {
    Clear();
}

SceUID KernelObjectTable::Create(KernelObjectBase *object, int bottom, int top) {
    if (top > kMaxObjects)
        top = kMaxObjects;
    int start = bottom;
    if (nextSlot_ >= bottom && nextSlot_ < top)
        start = nextSlot_++;
    for (int slot = start; slot < top; slot++) {
        if (occupied_[slot])
            continue;
        occupied_[slot] = true;
        objects_[slot] = object;
        object->uid = slot + kFirstUid;
        return object->uid;
    }
    ERROR_LOG(Kernel, "Unable to allocate kernel object, too many objects slots in use.");
    CompatReport::SendMessage("Unable to allocate kernel object, too many objects slots in use.");
    return 0;
}

KernelObjectBase *KernelObjectTable::Lookup(SceUID uid, int uidType) const {
    const uint32_t slot = static_cast<uint32_t>(uid) - kFirstUid;
    if (slot < kMaxObjects && occupied_[slot]) {
        KernelObjectBase *object = objects_[slot];
        if (object && object->UidType() == uidType)
            return object;
        WARN_LOG(Kernel, "Kernel: Wrong object type for %i (%08x)", uid, static_cast<uint32_t>(uid));
        return nullptr;
    }
    if (uid != 0 && static_cast<uint32_t>(uid) != 0x80020001)
        WARN_LOG(Kernel, "Kernel: Bad object handle %i (%08x)", uid, static_cast<uint32_t>(uid));
    return nullptr;
}

void KernelObjectTable::Free(SceUID uid) {
    const uint32_t slot = static_cast<uint32_t>(uid) - kFirstUid;
    occupied_[slot] = false;
    // The slot is free before the destructor runs, which may look the uid up itself.
    KernelObjectBase *object = objects_[slot];
    objects_[slot] = nullptr;
    delete object;
}

bool KernelObjectTable::IsValid(SceUID uid) const {
    const uint32_t slot = static_cast<uint32_t>(uid) - kFirstUid;
    return slot < kMaxObjects && occupied_[slot];
}

KernelObjectBase *KernelObjectTable::GetAny(SceUID uid) const {
    return IsValid(uid) ? objects_[static_cast<uint32_t>(uid) - kFirstUid] : nullptr;
}

void KernelObjectTable::Clear() {
    for (int slot = 0; slot < kMaxObjects; slot++) {
        KernelObjectBase *object = objects_[slot];
        objects_[slot] = nullptr;
        occupied_[slot] = false;
        delete object;
    }
    nextSlot_ = kFirstCreatorSlot;
}

void KernelObjectTable::LogAll() const {
    for (int slot = 0; slot < kMaxObjects; slot++) {
        const KernelObjectBase *object = objects_[slot];
        if (!occupied_[slot] || !object)
            continue;
        char summary[256];
        object->SummaryText(summary, sizeof(summary));
        INFO_LOG(Kernel, "KO %i: %s \"%s\": %s", object->uid, object->KindName(), object->ObjectName(), summary);
    }
}

int KernelObjectTable::CountLive() const {
    int count = 0;
    for (bool taken : occupied_)
        count += taken ? 1 : 0;
    return count;
}
