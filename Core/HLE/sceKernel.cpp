/*
 * Keeps the table that maps guest uids to kernel objects and runs the kernel's start-up and
 * teardown as a whole. A uid is a slot index plus 0x100, so finding an object takes a subtraction,
 * a range check and, for typed access, a comparison of uid types in Lookup. The table owns what
 * Create stores: Destroy ends in Free, which deletes one object, and Clear deletes the rest.
 * Start-up marks the kernel active after the last module is up. Teardown deletes the objects while
 * the modules' own state still exists, then takes down the modules and finally the timing events.
 */
#include "Core/HLE/sceKernel.h"

#include <cstdio>

#include "Core/CoreTiming.h"
#include "Core/CwCheat.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceAudio.h"
#include "Core/HLE/sceAudiocodec.h"
#include "Core/HLE/sceVaudio.h"
#include "Core/HLE/sceCcc.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/SaveStateQueue.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceDmac.h"
#include "Core/HLE/sceFont.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceHeap.h"
#include "Core/HLE/sceImpose.h"
#include "Core/HLE/sceIoStartup.h"
#include "Core/HLE/sceJpeg.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceMpegPmp.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelEventFlag.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelTime.h"
#include "Core/HLE/sceMp3.h"
#include "Core/HLE/sceMp4.h"
#include "Core/HLE/sceKernelSemaphore.h"
#include "Core/HLE/scePower.h"
#include "Core/HLE/scePsmf.h"
#include "Core/HLE/sceUmd.h"
#include "Core/HLE/sceUsb.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// Never destroyed: objects left at exit would reach other globals (the partition allocators)
// from their destructors after those may be gone.
KernelObjectTable &kernelObjects = *new KernelObjectTable;

// The result is a snapshot of uids, not pointers: if an object is deleted while the caller walks
// the list, its uid turns into a failed lookup instead of a dangling pointer.
std::vector<SceUID> __KernelListObjectsByType(int uidType) {
    std::vector<SceUID> uids;
    for (int slot = 0; slot < KernelObjectTable::kMaxObjects; slot++) {
        const SceUID uid = KernelObjectTable::kFirstUid + slot;
        const KernelObjectBase *object = kernelObjects.GetAny(uid);
        if (object && object->UidType() == uidType)
            uids.push_back(uid);
    }
    return uids;
}

// A size of zero leaves the buffer untouched; otherwise the text is cut to fit and terminated.
void KernelObjectBase::SummaryText(char *buffer, size_t size) const {
    if (size > 0)
        snprintf(buffer, size, "-");
}

// Reached when a class has no SerializeState of its own, so a new object class needs an override
// before it can be part of a saved state.
void KernelObjectBase::SerializeState(StateStream &p) {
    (void)p;
    SYS_ASSERT_MSG(Kernel, false, "Unable to save state: bad kernel object.");
}

KernelObjectTable::KernelObjectTable() = default;

KernelObjectTable::~KernelObjectTable() {
    Clear();
}

// Starts each search one slot further on, so a freed uid is not handed out again at once: the
// first object gets slot 16 and uid 0x110, and if it is deleted, the next one still gets slot 17
// and uid 0x111.
SceUID KernelObjectTable::Create(KernelObjectBase *object, int bottom, int top) {
    if (top > kMaxObjects)
        top = kMaxObjects;
    // A negative bottom would index before the slot array.
    if (bottom < 0)
        bottom = 0;
    int start = bottom;
    // The start moves one step per call, wherever the free slot is then found. With the default
    // range it stops moving at 4096, and from then on searches begin at bottom, where freed low
    // slots are taken again.
    if (nextSlot_ >= bottom && nextSlot_ < top)
        start = nextSlot_++;
    for (int slot = start; slot < top; slot++) {
        if (occupied_[slot])
            continue;
        occupied_[slot] = true;
        objects_[slot] = object;
        // The object learns its uid here, so GetUID() gives 0 until Create has stored it.
        object->uid = slot + kFirstUid;
        return object->uid;
    }
    ERROR_LOG(Kernel, "Unable to allocate kernel object, too many objects slots in use.");
    CompatReport::SendMessage("Unable to allocate kernel object, too many objects slots in use.");
    return 0;
}

KernelObjectBase *KernelObjectTable::Lookup(SceUID uid, int uidType) const {
    // The subtraction is unsigned, so uids below 0x100 wrap to huge slot numbers and one upper
    // bound rejects them too: uid 0 becomes 0xFFFFFF00, while uid 0x110 becomes slot 16.
    const uint32_t slot = static_cast<uint32_t>(uid) - kFirstUid;
    if (slot < kMaxObjects && occupied_[slot]) {
        KernelObjectBase *object = objects_[slot];
        if (object && object->UidType() == uidType)
            return object;
        WARN_LOG(Kernel, "Kernel: Wrong object type for %i (%08x)", uid, static_cast<uint32_t>(uid));
        return nullptr;
    }
    // Zero is what a failed Create returns, and 0x80020001 is the error sceKernelCreateEventFlag
    // gives for a null name. A guest that passes such a result on as a uid gets the lookup error
    // without a Warning.
    if (uid != 0 && static_cast<uint32_t>(uid) != 0x80020001)
        WARN_LOG(Kernel, "Kernel: Bad object handle %i (%08x)", uid, static_cast<uint32_t>(uid));
    return nullptr;
}

// Does no range or class check of its own; Destroy calls it right after Get has confirmed the uid.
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

// Each entry is emptied before its object is deleted, so a destructor cannot find its own uid,
// though objects in higher slots can still be reached from it.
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

// Start-up and teardown

namespace {
// Changes as the last step of both start-up and teardown, so module code sees the kernel as
// inactive while starting and as still active while stopping.
bool kernelActive = false;
}  // namespace

void __KernelStartup() {
    if (kernelActive) {
        ERROR_LOG(Kernel, "Can't init kernel when kernel is running");
        return;
    }
    // Modules register their scheduler event types in this order, so the type numbers follow it.
    __KernelTimeStartup();
    __InterruptsStartup();
    __KernelMemoryStartup();
    __KernelThreadingStartup();
    __KernelAlarmStartup();
    __KernelVTimerStartup();
    __KernelEventFlagStartup();
    __KernelMbxStartup();
    __KernelMutexStartup();
    __KernelSemaStartup();
    __KernelMsgPipeStartup();
    __IoStartup();
    __JpegStartup();
    __AudioStartup();
    __SasStartup();
    __AtracStartup();
    __CccStartup();
    __DisplayStartup();
    __GeStartup();
    __PowerStartup();
    __UtilityStartup();
    __UmdStartup();
    __MpegStartup();
    __PsmfStartup();
    __CtrlStartup();
    __RtcStartup();
    __SslStartup();
    __ImposeStartup();
    __UsbStartup();
    __FontStartup();
    __NetStartup();
    __NetAdhocStartup();
    __VaudioStartup();
    __CheatStartup();
    __HeapStartup();
    __DmacStartup();
    __AudiocodecStartup();
    __PmpVideoStartup();
    SaveStateQueue::Startup();
    CompatReport::Startup();
    __DaboStartup();
    kernelActive = true;
    INFO_LOG(Kernel, "Kernel initialized.");
}

void __KernelTeardown() {
    if (!kernelActive) {
        ERROR_LOG(Kernel, "Can't shut down kernel - not running");
        return;
    }
    // Both logs read the live objects, so they have to come before Clear().
    kernelObjects.LogAll();
    INFO_LOG(Kernel, "Shutting down kernel - %i kernel objects alive", kernelObjects.CountLive());
    // Log lines must not show the name of a thread that is about to be deleted.
    CurrentGuestThreadName = nullptr;
    kernelObjects.Clear();

    // Objects are gone; the modules release their own lists, maps and host resources.
    __AudiocodecTeardown();
    __PmpVideoTeardown();
    __Mp4Teardown();
    __NetAdhocTeardown();
    __NetTeardown();
    __FontTeardown();
    __Mp3Teardown();
    __MpegTeardown();
    __PsmfTeardown();
    __DaboTeardown();
    __CtrlTeardown();
    __UtilityTeardown();
    __SasTeardown();
    __DisplayTeardown();
    __AtracTeardown();
    __AudioTeardown();
    __IoTeardown();
    __KernelMutexTeardown();
    __KernelThreadingTeardown();
    __KernelMemoryTeardown();
    __InterruptsTeardown();
    __CheatTeardown();
    __KernelModuleTeardown();

    // Queued events name their type by number, so they are dropped before the types are forgotten.
    CoreTiming::DropPendingEvents();
    CoreTiming::ForgetEventTypes();
    CompatReport::Teardown();
    kernelActive = false;
}

bool __KernelIsActive() {
    return kernelActive;
}
