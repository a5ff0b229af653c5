/*
 * Moves the guest buffers of one save-data job into a single kernel block and back again. Stage
 * chooses the buffers by job and mode, Add notes those that lie in guest memory, and one
 * allocation then takes their copies while the address fields are turned to them. Unstage undoes
 * this from the same list of ranges, so the request must stay in place between the two calls.
 * Stage begins with Unstage, so one job at most is staged at a time.
 */
#include "Core/Dialog/SaveIoStage.h"

#include <algorithm>

#include "Core/Dialog/SavedataParam.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kStageGrain = 16;

// A size of 20 gives (20 + 15) & ~15 = 32, while 16 stays 16. The mask works because the grain is
// a power of two.
uint32_t RoundUp(uint32_t size) {
    return (size + kStageGrain - 1) & ~(kStageGrain - 1);
}

}  // namespace

// The dialog takes every job back (and so unstages) before the kernel goes; a block still noted
// here at the end belongs to a kernel that is gone and is not released.
SaveIoStage::~SaveIoStage() = default;

void SaveIoStage::Add(uint32_t *field, uint64_t size, bool writeBack) {
    const uint32_t guest = *field;
    // The upper limit keeps RoundUp from wrapping: 0xFFFFFFF1 + 15 would come out as 0 in 32 bits.
    if (size == 0 || size > 0xFFFFFFF0ULL || !IsValidGuestAddress(guest) ||
        !IsValidGuestRange(guest, static_cast<uint32_t>(size)))
        return;
    ranges_.push_back(Range{field, guest, static_cast<uint32_t>(size), 0, writeBack});
}

bool SaveIoStage::Stage(SavedataRequest &request, Job job) {
    Unstage();
    ranges_.clear();

    const int32_t mode = request.mode;
    const bool load = job == Job::Load ||
                      (job == Job::Direct && (mode == SavedataMode::AutoLoad || mode == SavedataMode::Load ||
                                              mode == SavedataMode::ReadDataSecure || mode == SavedataMode::ReadData));
    const bool save = job == Job::Save ||
                      (job == Job::Direct && (mode == SavedataMode::AutoSave || mode == SavedataMode::Save ||
                                              (mode >= SavedataMode::MakeDataSecure && mode <= SavedataMode::MakeData) ||
                                              mode == SavedataMode::WriteDataSecure || mode == SavedataMode::WriteData));
    SavedataFileRef *extras[] = {&request.icon0File, &request.icon1File, &request.pic1File, &request.snd0File};
    if (load) {
        // The whole capacity is staged and goes back, not just what the job wrote. The copy is
        // filled from the guest first, so the bytes after a short file return as they were.
        Add(&request.dataAddr, request.dataCapacity, true);
        for (SavedataFileRef *ref : extras)
            Add(&ref->addr, ref->capacity, true);
    } else if (save) {
        // SavedataParam::Save picks its length by the same rule, and the two must agree, or the
        // job would read past the staged copy. With a capacity of 4096, a size of 100 stages 100
        // bytes, and a size of 0 or 5000 stages 4096.
        const uint32_t length = request.dataSize != 0 && request.dataSize <= request.dataCapacity ? request.dataSize
                                                                                                   : request.dataCapacity;
        Add(&request.dataAddr, length, false);
        for (SavedataFileRef *ref : extras)
            Add(&ref->addr, ref->capacity, false);
    } else if (job == Job::Direct && mode == SavedataMode::Sizes) {
        Add(&request.freeSpaceAddr, sizeof(SavedataFreeSpace), true);
        Add(&request.saveSpaceAddr, sizeof(SavedataSaveSpace), true);
        Add(&request.neededSpaceAddr, sizeof(SavedataNeededSpace), true);
    } else if (job == Job::Direct && mode == SavedataMode::GetSize) {
        Add(&request.sizeInfoAddr, sizeof(SavedataSizeInfo), true);
    } else if (job == Job::Direct && mode == SavedataMode::List) {
        Add(&request.dirListAddr, sizeof(SavedataDirList), true);
    } else if (job == Job::Direct && mode == SavedataMode::Files) {
        Add(&request.fileListAddr, sizeof(SavedataFileList), true);
    }
    if (ranges_.empty())
        return true;

    // The answer blocks' own arrays follow their blocks; their address fields are rewritten in
    // the staged copies of the blocks, so the blocks are placed first.
    uint32_t total = 0;
    for (const Range &r : ranges_)
        total += RoundUp(r.size);
    // In these two modes a single Add was made above, so ranges_[0] is the answer block itself.
    const bool listBlock = job == Job::Direct && (mode == SavedataMode::List || mode == SavedataMode::Files);
    uint32_t arrays = 0;
    SavedataDirList dirList{};
    SavedataFileList fileList{};
    if (listBlock) {
        if (mode == SavedataMode::List) {
            CopyFromGuest(&dirList, ranges_[0].guest, sizeof(dirList));
            // The product is formed in 64 bits and held to 0x1000000 bytes, so a huge count from
            // the guest cannot wrap the arrays' sum.
            arrays += RoundUp(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(dirList.maxEntries) * sizeof(SavedataDirEntry), 0x1000000)));
        } else {
            CopyFromGuest(&fileList, ranges_[0].guest, sizeof(fileList));
            const uint32_t counts[] = {fileList.maxSecure, fileList.maxNormal, fileList.maxSystem};
            for (uint32_t count : counts)
                arrays += RoundUp(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(count) * sizeof(SavedataFileEntry), 0x1000000)));
        }
    }
    uint32_t size = total + arrays;
    const uint32_t block = KernelPartitionAllocator.Allocate(size, true, "SaveIO");
    if (block == BlockAllocator::kInvalidAddress) {
        WARN_LOG(Util, "No kernel memory for the save job's %u bytes of buffers", total + arrays);
        ranges_.clear();
        return false;
    }
    block_ = block;
    uint32_t at = block;
    auto place = [&](Range &r) {
        r.staged = at;
        at += RoundUp(r.size);
        CopyFromGuest(GetPointerRange(r.staged, r.size), r.guest, r.size);
        *r.field = r.staged;
    };
    for (Range &r : ranges_)
        place(r);
    if (listBlock) {
        // The arrays' address fields now live in the staged block.
        const uint32_t staged = ranges_[0].staged;
        if (mode == SavedataMode::List) {
            auto *copy = reinterpret_cast<SavedataDirList *>(GetPointerRange(staged, sizeof(SavedataDirList)));
            // The field noted here lies in the staged copy, so the guest's own block keeps its
            // array address during the job.
            Add(&copy->entriesAddr, uint64_t(dirList.maxEntries) * sizeof(SavedataDirEntry), true);
        } else {
            auto *copy = reinterpret_cast<SavedataFileList *>(GetPointerRange(staged, sizeof(SavedataFileList)));
            Add(&copy->secureAddr, uint64_t(fileList.maxSecure) * sizeof(SavedataFileEntry), true);
            Add(&copy->normalAddr, uint64_t(fileList.maxNormal) * sizeof(SavedataFileEntry), true);
            Add(&copy->systemAddr, uint64_t(fileList.maxSystem) * sizeof(SavedataFileEntry), true);
        }
        for (size_t i = 1; i < ranges_.size(); ++i) {
            // Arrays above the cap stay in place and the job refuses them as before.
            if (ranges_[i].staged == 0 && at + RoundUp(ranges_[i].size) <= block + size)
                place(ranges_[i]);
        }
        // A range that was not placed has staged 0, and Unstage would take its bytes from there,
        // so it must leave the list.
        std::vector<Range> kept;
        for (const Range &r : ranges_)
            if (r.staged != 0)
                kept.push_back(r);
        ranges_ = kept;
    }
    return true;
}

void SaveIoStage::Unstage() {
    if (block_ == 0)
        return;
    // Arrays first: their blocks get their original addresses back before they are copied.
    for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
        *it->field = it->guest;
        if (it->writeBack)
            CopyHostToGuestChecked(it->guest, GetPointerRange(it->staged, it->size), it->size);
    }
    ranges_.clear();
    // The block can go once the last copy has left it. The zero in block_ then makes a second call
    // do nothing.
    KernelPartitionAllocator.Release(block_);
    block_ = 0;
}
