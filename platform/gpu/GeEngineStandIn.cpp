/*
 * Keeps a fixed table of display-list records and runs a list by reading guest words one at a time
 * and handing them to the backend's InterpretWord. A queued list takes a free slot, and the slot
 * index becomes the id by which later calls find the record. While a list runs its position lives
 * in runPc_; RunList copies it in from the record at the start and back at the end. The texture
 * helpers reach the cache through its shared policy class and do nothing for another kind of
 * cache.
 */
#include "platform/gpu/GeEngineStandIn.h"

#include <algorithm>

#include "Core/MemMap.h"
#include "GPU/Common/TextureCachePolicy.h"
#include "common/Config.h"

GeEngineStandIn::GeEngineStandIn() {
    RestartForNewProgram();
}

void GeEngineStandIn::RestartForNewProgram() {
    for (int i = 0; i < kMaxLists; ++i) {
        lists_[i] = GeDisplayList{};
        lists_[i].id = i;
    }
    currentList = nullptr;
}

GeDisplayList *GeEngineStandIn::FindDisplayList(uint32_t id) {
    // The comparison is unsigned, so a negative id passed in as uint32_t fails it too and the
    // index stays within 0 to 63. The range test has to come before the slot is read.
    if (id >= static_cast<uint32_t>(kMaxLists) || lists_[id].state == GeListState::None)
        return nullptr;
    return &lists_[id];
}

int32_t GeEngineStandIn::QueueDisplayList(uint32_t listAddress, uint32_t stallAddress, int32_t subIntrBase,
                                          uint32_t argumentBlock, bool atHead) {
    (void)argumentBlock, (void)atHead;
    for (int i = 0; i < kMaxLists; ++i) {
        GeDisplayList &list = lists_[i];
        if (list.state != GeListState::None)
            continue;
        list = GeDisplayList{};
        list.id = i;
        // The top four bits are dropped, so 0x88001000 is stored as 0x08001000. The stall address
        // is masked the same way here and in SetStallAddress, which keeps the two comparable.
        list.pc = listAddress & 0x0FFFFFFF;
        list.stallAddress = stallAddress & 0x0FFFFFFF;
        list.state = GeListState::Queued;
        list.subIntrBase = subIntrBase;
        list.interruptsEnabled = interruptsEnabled_;
        list.bboxResult = true;
        return i;
    }
    return static_cast<int32_t>(kErrorNoFreeList);
}

uint32_t GeEngineStandIn::RemoveDisplayList(uint32_t id) {
    GeDisplayList *list = FindDisplayList(id);
    if (!list)
        return kErrorUnknownList;
    // Changing the state is enough to free the slot; the old contents stay until QueueDisplayList
    // overwrites the record.
    list->state = GeListState::None;
    return 0;
}

uint32_t GeEngineStandIn::SetStallAddress(uint32_t id, uint32_t stallAddress) {
    GeDisplayList *list = FindDisplayList(id);
    if (!list)
        return kErrorUnknownList;
    list->stallAddress = stallAddress & 0x0FFFFFFF;
    return 0;
}

void GeEngineStandIn::EndListInterrupt(uint32_t id) {
    if (GeDisplayList *list = FindDisplayList(id))
        list->pendingInterrupt = false;
}

void GeEngineStandIn::DescribeForReport(std::string &shortText, std::string &fullText) {
    shortText = "GE stand-in";
    fullText = "GE stand-in engine (no device)";
}

int GeEngineStandIn::RunList(GeDisplayList &list, int maxWords) {
    currentList = &list;
    executionState = GeExecution::Running;
    runPc_ = list.pc;
    cycleAccountedPc = list.pc;
    AccountListProgress(list.pc, list.pc);
    int words = 0;
    // The state is tested again before another word is read, so a handler that changes it stops
    // the run at once. The word that stops the list is still included in the returned count, while
    // an invalid pc ends the run before anything is read or counted.
    while (executionState == GeExecution::Running && commandsLeft > 0 && words < maxWords) {
        if (!IsValidGuestAddress(runPc_)) {
            executionState = GeExecution::Error;
            break;
        }
        const uint32_t op = ReadGuestU32(runPc_);
        ++words;
        --commandsLeft;
        InterpretWord(op);
    }
    AccountListProgress(runPc_, runPc_);
    list.pc = runPc_;
    currentList = nullptr;
    return words;
}

void GeEngineStandIn::RunMatrixCall(uint32_t target, GeDisplayList *list, uint32_t returnAddress) {
    (void)list, (void)returnAddress;
    constexpr int kBoneWords = 12;
    // InterpretWord moves runPc_ on, so the loop reads target through target + 0x2C. Without the
    // restore the calling list would carry on inside the bone block.
    const uint32_t savedPc = runPc_;
    runPc_ = target;
    for (int i = 0; i < kBoneWords; ++i)
        InterpretWord(ReadGuestU32(runPc_));
    runPc_ = savedPc;
}

void GeEngineStandIn::Flip() {
    ++gpuStats.flipCount;
    StartFrame();
}

void GeEngineStandIn::GeneralCommand(uint32_t op, uint32_t diff) {
    switch (op >> 24) {
    case GeCmd::Jump: CmdJump(op, diff); break;
    case GeCmd::BJump: CmdBJump(op, diff); break;
    case GeCmd::Call: CmdCall(op, diff); break;
    case GeCmd::Ret: CmdRet(op, diff); break;
    case GeCmd::End: CmdEnd(op, diff); break;
    case GeCmd::OffsetAddr: CmdSetOffsetAddress(op, diff); break;
    case GeCmd::Origin: CmdOffsetFromPC(op, diff); break;
    // The uniform cases ignore diff: a word that repeats the stored value still marks its uniforms
    // once the table asks for execution.
    case 0x54: DirtyUniforms(DirtyMatEmissive); break;
    case 0x55: case 0x58: DirtyUniforms(DirtyMatAmbientAlpha); break;
    case 0x56: DirtyUniforms(DirtyMatDiffuse); break;
    case 0x57: case 0x5b: DirtyUniforms(DirtyMatSpecular); break;
    case 0x5c: case 0x5d: DirtyUniforms(DirtyAmbient); break;
    case 0xcd: case 0xce: DirtyUniforms(DirtyFogCoef); break;
    case 0xcf: DirtyUniforms(DirtyFogColor); break;
    default: break;
    }
}

void GeEngineStandIn::StartTextureFrame(TextureCacheBase *cache) {
    // A dynamic_cast of a null pointer gives null, so this one test covers both a missing cache
    // and one of another class.
    if (auto *policy = dynamic_cast<TextureCachePolicy *>(cache)) {
        policy->TrimCache();
        policy->texelsScaledThisFrame = 0;
    }
}

void GeEngineStandIn::InvalidateTextures(TextureCacheBase *cache, uint32_t address, uint32_t size, int kind) {
    auto *policy = dynamic_cast<TextureCachePolicy *>(cache);
    if (!policy)
        return;
    if (kind == 1)
        policy->InvalidateRange(address, size, TextureInvalidation::HintOnly);
    else if (kind == 2)
        policy->InvalidateRange(address, size, TextureInvalidation::KnownWrite);
}

void GeEngineStandIn::ConfigureTextureScaling(TextureCacheBase *cache) {
    if (auto *policy = dynamic_cast<TextureCachePolicy *>(cache))
        policy->standardScaleFactor = std::clamp(g_Config.iTexScalingLevel, 1, 5);
}
