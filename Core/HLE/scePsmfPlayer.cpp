/*
 * Plays movies for a guest program: file data is fed in pieces to a media engine, and the guest
 * pulls decoded pictures and sound from it. A guest creates a player, sets a file, starts it, then
 * repeats the update, video and audio calls until it stops, releases or deletes the player. The
 * player's status guards that order, and many checks compare statuses by rank, so the order of the
 * enumerators matters. Pixel format and loop setting are shared by all players. After a state load
 * the engine is rebuilt at the first lookup of the player.
 */
#include "Core/HLE/scePsmfPlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/GuestHelperThread.h"
#include "Core/HLE/HLE.h"
#include "Core/HW/MediaEngine.h"
#include "Core/HW/PsmfFormat.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

// The key is the value held in the guest's handle word. scePsmfPlayerCreate writes the word's own
// address into it, so a copy of that word elsewhere in memory finds the same player.
std::map<uint32_t, std::unique_ptr<PsmfPlayer>> psmfPlayerTable;
// Belongs to the module, not to a player: creating a player resets it for all of them.
int playerPixelFormat = kVideoPixel8888;
// With 0 the movie starts over at its end, in FeedFileData; with 1 it finishes there, in
// scePsmfPlayerUpdate.
int playerLoopSetting = 1;

namespace {

constexpr int kEngineRingSize = 1024000;
// Bytes one FeedFileData call aims to move. The limit is tested after each chunk, so the last
// chunk may go over it.
constexpr int kFeedBudget = 204800;
constexpr int kMaxStreams = 128;
// The number of seek tries one guest call makes before it reports that no data is ready.
constexpr int kSeekAttempts = 50;
// A start this far ahead of the current frame (60 frames) re-reads the file from an EP entry.
constexpr uint64_t kShortSeekTicks = 180180;
// The video lagging the audio by five frames skips frames.
constexpr int64_t kSkipBehindTicks = 15015;
// After a start, this many video calls that are past seeking return no picture.
constexpr int kWarmUpCalls = 3;

// Two numbers are accepted for each codec. The guest may pass either, and the current-stream calls
// report the lower one.
constexpr uint32_t kVideoCodecAvc = 14;
constexpr uint32_t kVideoCodecAvcAlias = 0;
constexpr uint32_t kAudioCodecAtrac3plus = 15;
constexpr uint32_t kAudioCodecAtrac3plusAlias = 1;

// Modes 1 and 2 have no name here, but they lie below kPlayModeRewind, so they pass the range
// checks and are noted as unsupported. Only kPlayModePause changes how frames and sound are
// delivered.
constexpr uint32_t kPlayModePlay = 0;
constexpr uint32_t kPlayModePause = 3;
constexpr uint32_t kPlayModeForward = 4;
constexpr uint32_t kPlayModeRewind = 5;

bool IsVideoCodec(uint32_t codec) {
    return codec == kVideoCodecAvc || codec == kVideoCodecAvcAlias;
}
bool IsAudioCodec(uint32_t codec) {
    return codec == kAudioCodecAtrac3plus || codec == kAudioCodecAtrac3plusAlias;
}

// Out words are written only where the whole word is valid.
void WriteOut(uint32_t address, uint32_t value) {
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(value, address);
}

// The 8888 format takes 4 bytes and each other format 2. The size check for the picture buffer
// relies on it.
int BytesPerPixel(int mode) {
    return mode == kVideoPixel8888 ? 4 : 2;
}

}  // namespace

// The engine is made with the player and lives as long as it does. No file is open yet; the caller
// sets the status.
PsmfPlayer::PsmfPlayer(uint32_t address, uint32_t size, uint32_t priority)
    : bufferAddress(address), bufferSize(size), threadPriority(priority), engine(std::make_unique<MediaEngine>()) {}

// Touches the kernel and the file system. Code that drops a player whose thread or file is no
// longer its own must therefore clear finishThread or fileHandle first, as the teardown and
// state-load code does.
PsmfPlayer::~PsmfPlayer() {
    DestroyFinishThread();
    CloseFile();
}

// Handle 0 means no file. Resetting it makes a second call do nothing.
void PsmfPlayer::CloseFile() {
    if (fileHandle != 0)
        pspFileSystem.Close(fileHandle);
    fileHandle = 0;
}

int PsmfPlayer::FinishThreadId() const {
    return finishThread ? finishThread->ThreadId() : 0;
}

// Reads until the budget is used up, the engine has no room, the stream is read to its end or a
// read brings nothing. Returns what is left of the budget, which can be negative: with chunks of
// 65536 bytes, 204800 is passed after the fourth read and -57344 comes back.
int PsmfPlayer::MoveFileData(int budget) {
    size_t got = 0;
    do {
        // Computed in 64 bits, since readPosition may be negative or past the end and an unsigned
        // difference would wrap to a huge value.
        const int64_t left = int64_t(streamSize) - readPosition;
        // The chunk must fit the engine's queue, the temporary buffer, the demuxer and the rest of
        // the stream at once, so the bytes read can be appended whole.
        const int64_t chunk = std::min<int64_t>({engine->QueueFreeSpace(), kPsmfPlayerTempBufferSize,
                                                 engine->DemuxFreeSpace(), left});
        if (chunk <= 0)
            break;
        got = pspFileSystem.Read(fileHandle, tempBuffer, chunk);
        // Advanced by what was really read, so a short read keeps the position in step with the
        // file.
        readPosition += int32_t(got);
        engine->AppendStreamBytes(tempBuffer, int(got));
        budget -= int(got);
    } while (budget > 0 && got > 0);
    return budget;
}

// Called after each delivered picture and between seek tries. Without an open file it does
// nothing.
void PsmfPlayer::FeedFileData() {
    if (fileHandle == 0)
        return;
    const int budget = MoveFileData(kFeedBudget);

    // The restart waits until the whole stream is read and the last frame was shown; done earlier,
    // reloading would drop data that is still to be played.
    if (readPosition >= int64_t(streamSize) && playerLoopSetting == 0 && IsAtMovieEnd()) {
        // Position, file pointer and engine go back together, as readPosition counts from
        // fileOffset. The refill that follows reads at least one chunk if there is room, even with
        // a spent budget, because the loop tests the budget afterwards.
        readPosition = 0;
        pspFileSystem.Seek(fileHandle, int32_t(fileOffset), SeekOrigin::Begin);
        engine->ReloadStream();
        // The reloaded engine holds only the header: without data now, the next frame request
        // would find no frame and show the last one again.
        MoveFileData(budget);
    }
}

bool PsmfPlayer::IsAtMovieEnd() const {
    // The movie is over when the last frame was shown or when the engine has run dry in both video
    // and audio. With a duration of 300300 ticks and frames of 3003, the first test holds from
    // 297297 on. The second catches streams that end before their stated duration.
    return currentVideoPts >= streamDuration - kMovieVideoFrameTicks || (engine->videoEnded && engine->IsAudioDrained());
}

// Returns true when no seek is left to do and false when it needs another guest call. With 50
// attempts the engine is asked up to 50 times, with up to 49 feeds in between.
bool PsmfPlayer::AdvanceToSeekTarget(int attempts) {
    if (seekTarget <= 0)
        return true;
    while (!engine->SeekTo(seekTarget, playerPixelFormat)) {
        // The target stays set, so the next video call goes on from here.
        if (attempts <= 1)
            return false;
        FeedFileData();
        // The video ran out before the target. The seek is given up and counts as finished;
        // otherwise each later call would keep reporting that no data is ready.
        if (engine->videoEnded)
            break;
        attempts--;
    }
    seekTarget = 0;
    return true;
}

// The player becomes finished only when this guest thread runs. An existing thread is kept, so
// repeated calls at the movie's end start just one.
void PsmfPlayer::StartFinishThread(uint32_t handle) {
    if (finishThread)
        return;
    finishThread = std::make_unique<GuestHelperThread>();
    // The thread finds its function by module and name, so both strings must match the registered
    // table and its __PsmfPlayerFinish row.
    finishThread->Create("scePsmfPlayer", "scePsmfPlayer", "__PsmfPlayerFinish", int(threadPriority), 256);
    // The thread gets the guest handle and not a host pointer, so it looks the player up again
    // when it runs.
    finishThread->Start(handle, 0);
}

// Ends the guest thread before the host object goes. It does nothing when there is none, so
// callers need not check.
void PsmfPlayer::DestroyFinishThread() {
    if (!finishThread)
        return;
    finishThread->Destroy();
    finishThread.reset();
}

// Used in both directions, so the order of the transfers is the state format. The file handle is
// saved as a number and is meaningful only together with the file-system state saved alongside it.
void PsmfPlayer::SerializeState(StateStream &p) {
    for (uint32_t *field : {&fileHandle, &fileOffset, &streamSize, &playMode, &playSpeed, &bufferAddress, &bufferSize,
                            &threadPriority, &videoStreamCount, &audioStreamCount, &noEpMap, &status})
        p.Transfer(field, sizeof(*field));
    for (int32_t *field : {&readPosition, &videoCodec, &videoStreamNum, &audioCodec, &audioStreamNum, &videoStep, &warmUp})
        p.Transfer(field, sizeof(*field));
    for (int64_t *field : {&streamDuration, &seekTarget, &currentVideoPts})
        p.Transfer(field, sizeof(*field));
    // The PSMF header the engine keeps; the engine's queues and decoders are not saved.
    p.Transfer(engine->header, kPsmfHeaderSize);
    // A flag says whether a thread record follows. On loading into a fresh player there is no
    // thread object yet, so one is made before its record is read; without the flag the reader
    // could not know whether to expect it.
    uint32_t hasFinishThread = finishThread ? 1 : 0;
    p.Transfer(&hasFinishThread, sizeof(hasFinishThread));
    if (finishThread)
        finishThread->SerializeState(p);
    else if (p.Mode() == StateStreamMode::Load && hasFinishThread != 0 && p.ErrorLevel() < 2) {
        finishThread = std::make_unique<GuestHelperThread>();
        finishThread->SerializeState(p);
    }
}

namespace {
// Declared ahead because LookupPsmfPlayer calls it and stands before its definition.
void RestartAfterLoad(PsmfPlayer &player);
}  // namespace

// Nearly every call comes through here, which makes it the place where a loaded player is brought
// back to life. Null means an unreadable handle or a word that names no player, such as the 0
// written by scePsmfPlayerDelete.
PsmfPlayer *LookupPsmfPlayer(uint32_t handle) {
    if (!IsValidGuestRange(handle, 4))
        return nullptr;
    auto it = psmfPlayerTable.find(ReadGuestU32(handle));
    if (it == psmfPlayerTable.end())
        return nullptr;
    PsmfPlayer *player = it->second.get();
    if (player->restartPending) {
        // Cleared before the restart, so the work is done once even if it ends early.
        player->restartPending = false;
        RestartAfterLoad(*player);
    }
    return player;
}

namespace {

// The player, or null after the call's line with the reason "invalid psmf player".
template <typename... Args>
PsmfPlayer *FindPlayer(uint32_t handle, const char *callText, Args... args) {
    PsmfPlayer *player = LookupPsmfPlayer(handle);
    if (!player) {
        // The caller's format is filled with the handle first and then the other arguments, so it
        // must begin with a conversion for the handle. snprintf cuts the text to the buffer.
        char text[192];
        snprintf(text, sizeof(text), callText, handle, args...);
        ERROR_LOG(Me, "%s: invalid psmf player", text);
    }
    return player;
}

// A loaded player: the stream starts again from the file's stream data, and the frame it showed
// is reached through the seek target.
void RestartAfterLoad(PsmfPlayer &player) {
    // Copied out first, so that LoadStream does not read its input from the engine it is
    // rebuilding.
    uint8_t header[kPsmfHeaderSize];
    memcpy(header, player.engine->header, sizeof(header));
    // Without a set file there is no stream to restart, and the player stays as loaded.
    if (player.status < kPsmfPlayerFileSet || player.fileHandle == 0)
        return;
    player.engine->LoadStream(header, kPsmfHeaderSize, kEngineRingSize);
    // A negative number means that no stream was selected, so the engine is not told to switch.
    if (player.videoStreamNum >= 0)
        player.engine->SetVideoStream(player.videoStreamNum, false);
    if (player.audioStreamNum >= 0)
        player.engine->audioStream = player.audioStreamNum;
    // Matches the file seek that follows: position 0 of the stream lies at fileOffset in the file.
    player.readPosition = 0;
    pspFileSystem.Seek(player.fileHandle, int32_t(player.fileOffset), SeekOrigin::Begin);
    player.FeedFileData();
    // currentVideoPts lies one frame below the engine's clock, so one frame is added to get back
    // to it: 27027 with frames of 3003 gives 30030. A seek that was still running when the state
    // was saved keeps its own target.
    if (player.status >= kPsmfPlayerPlaying && player.currentVideoPts >= 0 && player.seekTarget <= 0)
        player.seekTarget = player.currentVideoPts + kMovieVideoFrameTicks;
}

// The common path of the four set calls. It needs a player that is created and has no movie set,
// and on success leaves it in kPsmfPlayerFileSet with the first data already in the engine. Each
// failure leaves the status at kPsmfPlayerInitialised, so the guest may try another file.
uint32_t PsmfPlayerSetPsmfCommon(uint32_t handle, const char *fileName, uint32_t offset) {
    PsmfPlayer *player = LookupPsmfPlayer(handle);
    if (!player || player->status != kPsmfPlayerInitialised)
        return kPsmfPlayerErrorNotFound;
    if (!fileName)
        return kPsmfPlayerErrorValue;

    // A file kept open by a release or a refused header goes first.
    player->CloseFile();
    player->fileHandle = uint32_t(pspFileSystem.OpenFile(fileName, FileAccess::Read));
    if (player->fileHandle == 0)
        return DeferSyscallResult(kPsmfPlayerErrorFile, "psmfplayer set", 1100);
    // The movie may start inside a larger file; the header is read at this offset.
    if (offset != 0)
        pspFileSystem.Seek(player->fileHandle, int32_t(offset), SeekOrigin::Begin);
    // A short read leaves zeros behind the bytes it brought, which matters because the engine is
    // given the full header size below.
    memset(player->tempBuffer, 0, kPsmfHeaderSize);
    const int n = int(pspFileSystem.Read(player->fileHandle, player->tempBuffer, kPsmfHeaderSize));

    // Only the bytes read are parsed: the stream table ends with them.
    PsmfHeader header;
    // A negative read result is raised to 0 before it becomes an unsigned size.
    PsmfParseHeader(player->tempBuffer, size_t(std::max(n, 0)), &header);
    // A wrong magic is logged and reported, but loading goes on.
    if (header.magic != kPsmfMagic) {
        ERROR_LOG(Me, "scePsmfPlayerSetPsmf*: incorrect PSMF magic, bad data");
        CompatReport::SendMessage("scePsmfPlayerSetPsmf*: incorrect PSMF magic, bad data");
    }
    if (header.streamCount > kMaxStreams) {
        ERROR_LOG(Me, "scePsmfPlayerSetPsmf*: too many streams in PSMF video, bogus data");
        CompatReport::SendMessage("scePsmfPlayerSetPsmf*: too many streams in PSMF video, bogus data");
        // The file stays open and its handle is kept; the next set call or the destructor closes
        // it.
        return DeferSyscallResult(kPsmfPlayerErrorFile, "psmfplayer set", 3100);
    }
    player->videoStreamCount = 0;
    player->audioStreamCount = 0;
    // Becomes 1 as soon as one video stream has no EP map, even if others have one. Starting at a
    // time other than 0 and the forward and rewind modes are then refused.
    player->noEpMap = 0;
    for (const PsmfStreamEntry &entry : header.entries) {
        if (entry.kind == PsmfStreamKind::Video) {
            player->videoStreamCount++;
            if (entry.epMapOffset == 0 || entry.epMapCount == 0)
                player->noEpMap = 1;
        } else if (entry.kind == PsmfStreamKind::Audio) {
            player->audioStreamCount++;
        } else {
            WARN_LOG(Me, "scePsmfPlayerSetPsmf*: unexpected streamID %x", entry.id);
            CompatReport::SendMessage("scePsmfPlayerSetPsmf*: unexpected streamID %x", entry.id);
        }
    }
    PsmfLogStreams(header);

    // Counts from the start of the stream data, not of the file. A 2048-byte header with the
    // stream at 2048 gives 0; with the stream at 4096 it gives -2048, and the gap is read before
    // position 0 is reached.
    player->readPosition = n - int32_t(header.streamOffset);
    player->streamSize = header.streamSize;
    // The absolute place of the stream data in the file. A movie at 0x1000 with its stream at
    // 0x800 gives 0x1800, the address that later seeks add to.
    player->fileOffset = header.streamOffset + offset;
    player->engine->LoadStream(player->tempBuffer, kPsmfHeaderSize, kEngineRingSize);
    // Known from the header already; taken before the first feed, whose end-of-movie test reads it.
    player->streamDuration = player->engine->StreamDuration();
    player->FeedFileData();
    // Set after the first feed, so a player in this state already has data in its engine.
    player->status = kPsmfPlayerFileSet;
    return DeferSyscallResult(0, "psmfplayer set", 3100);
}

// Logs by result and hands the result back unchanged, so the set calls can return it directly.
uint32_t LogSetResult(const char *name, uint32_t handle, const char *fileName, uint32_t result) {
    // A null name is replaced because printing a null pointer with %s is undefined.
    const char *shown = fileName ? fileName : "(null)";
    switch (result) {
    case kPsmfPlayerErrorFile:
        ERROR_LOG(Me, "%s(%08x, %s): invalid file data or does not exist", name, handle, shown);
        break;
    case kPsmfPlayerErrorNotFound:
        ERROR_LOG(Me, "%s(%08x, %s): invalid psmf player or status", name, handle, shown);
        CompatReport::SendMessage("%s(%08x, %s): invalid psmf player or status", name, handle, shown);
        break;
    case kPsmfPlayerErrorValue:
        ERROR_LOG(Me, "%s(%08x, %s): invalid filename", name, handle, shown);
        break;
    default:
        INFO_LOG(Me, "%s(%08x, %s)", name, handle, shown);
        break;
    }
    return result;
}

}  // namespace

// Checks run from the pointers through the buffer to the priority, and the first failure decides
// the error code. Once the handle word is known to be writable, each failure sets it to 0, so the
// guest does not go on with an old handle.
uint32_t scePsmfPlayerCreate(uint32_t handle, uint32_t block) {
    if (!IsValidGuestRange(handle, 4) || !IsValidGuestRange(block, 12)) {
        ERROR_LOG(Me, "scePsmfPlayerCreate(%08x, %08x): bad pointers", handle, block);
        CompatReport::SendMessage("scePsmfPlayerCreate(%08x, %08x): bad pointers", handle, block);
        return kPsmfPlayerErrorBadPointer;
    }
    // The parameter block is three words: buffer address, buffer size and thread priority.
    const uint32_t buffer = ReadGuestU32(block);
    const uint32_t size = ReadGuestU32(block + 4);
    const uint32_t priority = ReadGuestU32(block + 8);
    // The buffer is checked whole once it is large enough to be taken.
    if (!IsValidGuestAddress(buffer) || (size >= kPsmfPlayerMinBufferSize && !IsValidGuestRange(buffer, size))) {
        ERROR_LOG(Me, "scePsmfPlayerCreate(%08x, %08x): invalid buffer address %08x", handle, block, buffer);
        CompatReport::SendMessage("scePsmfPlayerCreate(%08x, %08x): invalid buffer address %08x", handle, block, buffer);
        WriteGuestU32(0, handle);
        return kPsmfPlayerErrorBadPointer;
    }
    if (size < kPsmfPlayerMinBufferSize) {
        ERROR_LOG(Me, "scePsmfPlayerCreate(%08x, %08x): buffer too small %08x", handle, block, size);
        CompatReport::SendMessage("scePsmfPlayerCreate(%08x, %08x): buffer too small %08x", handle, block, size);
        WriteGuestU32(0, handle);
        return kPsmfPlayerErrorBufferTooSmall;
    }
    // Priorities 16 to 109 pass. The value is unsigned, so a negative one from the guest is far
    // above 109.
    if (priority < 16 || priority > 109) {
        ERROR_LOG(Me, "scePsmfPlayerCreate(%08x, %08x): bad thread priority %02x", handle, block, priority);
        CompatReport::SendMessage("scePsmfPlayerCreate(%08x, %08x): bad thread priority %02x", handle, block, priority);
        WriteGuestU32(0, handle);
        return kPsmfPlayerErrorValue;
    }
    // Another player is reported but not refused.
    if (!psmfPlayerTable.empty()) {
        ERROR_LOG(Me, "scePsmfPlayerCreate(%08x, %08x): already have an active player", handle, block);
        CompatReport::SendMessage("scePsmfPlayerCreate(%08x, %08x): already have an active player", handle, block);
    }
    // If the handle word already names a live player, that one is reused and keeps its earlier
    // buffer and priority; only its status goes back.
    PsmfPlayer *player = LookupPsmfPlayer(handle);
    if (!player) {
        auto made = std::make_unique<PsmfPlayer>(buffer, size, priority);
        player = made.get();
        psmfPlayerTable[handle] = std::move(made);
        // Stores the key in the handle word. Without it no later call would find the player.
        WriteGuestU32(handle, handle);
    }
    INFO_LOG(Me, "scePsmfPlayerCreate(%08x, %08x)", handle, block);
    // Both shared settings start over, including for a player that already exists.
    playerPixelFormat = kVideoPixel8888;
    playerLoopSetting = 1;
    player->status = kPsmfPlayerInitialised;
    return DeferSyscallResult(0, "player create", 20000);
}

uint32_t scePsmfPlayerStop(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerStop(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    // Playing and finished players can be stopped; one that only has its file set is refused.
    if (player->status < kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerStop(%08x): not yet playing", handle);
        return kPsmfPlayerErrorNotFound;
    }
    // The thread goes before the status changes, so it cannot run later and find a stopped player.
    player->DestroyFinishThread();
    // The file and the read position stay, so the player can be started again without setting the
    // movie anew.
    player->status = kPsmfPlayerFileSet;
    INFO_LOG(Me, "scePsmfPlayerStop(%08x)", handle);
    return DeferSyscallResult(0, "psmfplayer stop", 3000);
}

// The handle only has to name a player. The values go to the shared settings, so they hold for all
// players until the next create.
uint32_t scePsmfPlayerConfigPlayer(uint32_t handle, int32_t parameter, int32_t value) {
    if (!FindPlayer(handle, "scePsmfPlayerConfigPlayer(%08x, %i, %i)", parameter, value))
        return kPsmfPlayerErrorNotFound;
    switch (parameter) {
    // Value 0 lets the movie repeat and 1 lets it end.
    case 0:
        if (value != 0 && value != 1) {
            ERROR_LOG(Me, "scePsmfPlayerConfigPlayer(%08x, loop, %i): invalid value", handle, value);
            CompatReport::SendMessage("scePsmfPlayerConfigPlayer(%08x, loop, %i): invalid value", handle, value);
            return kPsmfPlayerErrorValue;
        }
        INFO_LOG(Me, "scePsmfPlayerConfigPlayer(%08x, loop, %i)", handle, value);
        playerLoopSetting = value;
        return 0;
    case 1:
        if (value < -1 || value > 3) {
            ERROR_LOG(Me, "scePsmfPlayerConfigPlayer(%08x, pixelType, %i): invalid value", handle, value);
            CompatReport::SendMessage("scePsmfPlayerConfigPlayer(%08x, pixelType, %i): invalid value", handle, value);
            return kPsmfPlayerErrorValue;
        }
        INFO_LOG(Me, "scePsmfPlayerConfigPlayer(%08x, pixelType, %i)", handle, value);
        // -1 picks the default 8888 format; 0 to 3 are stored as given and take effect with the
        // next picture.
        playerPixelFormat = value == -1 ? kVideoPixel8888 : value;
        return 0;
    default:
        ERROR_LOG(Me, "scePsmfPlayerConfigPlayer(%08x, %i, %i): unknown parameter", handle, parameter, value);
        CompatReport::SendMessage("scePsmfPlayerConfigPlayer(%08x, %i, %i): unknown parameter", handle, parameter, value);
        return kPsmfPlayerErrorParameter;
    }
}

// Ends a scheduled finish but leaves the status alone, so a player at its end can have a new
// finish thread started by the next update.
uint32_t scePsmfPlayerBreak(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerBreak(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    WARN_LOG(Me, "scePsmfPlayerBreak(%08x)", handle);
    player->DestroyFinishThread();
    return 0;
}

uint32_t scePsmfPlayerSetPsmf(uint32_t handle, const char *fileName) {
    return LogSetResult("scePsmfPlayerSetPsmf", handle, fileName, PsmfPlayerSetPsmfCommon(handle, fileName, 0));
}

// Takes the same path as scePsmfPlayerSetPsmf; only the name in the log differs.
uint32_t scePsmfPlayerSetPsmfCB(uint32_t handle, const char *fileName) {
    return LogSetResult("scePsmfPlayerSetPsmfCB", handle, fileName, PsmfPlayerSetPsmfCommon(handle, fileName, 0));
}

// The offset is where the movie's header begins inside the named file.
uint32_t scePsmfPlayerSetPsmfOffset(uint32_t handle, const char *fileName, uint32_t offset) {
    return LogSetResult("scePsmfPlayerSetPsmfOffset", handle, fileName,
                        PsmfPlayerSetPsmfCommon(handle, fileName, offset));
}

uint32_t scePsmfPlayerSetPsmfOffsetCB(uint32_t handle, const char *fileName, uint32_t offset) {
    return LogSetResult("scePsmfPlayerSetPsmfOffsetCB", handle, fileName,
                        PsmfPlayerSetPsmfCommon(handle, fileName, offset));
}

// The size is a constant, so the handle is logged but not looked up.
uint32_t scePsmfPlayerGetAudioOutSize(uint32_t handle) {
    WARN_LOG(Me, "%i = scePsmfPlayerGetAudioOutSize(%08x)", kPsmfPlayerAudioBlockBytes, handle);
    return kPsmfPlayerAudioBlockBytes;
}

uint32_t scePsmfPlayerGetCurrentPts(uint32_t handle, uint32_t out) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetCurrentPts(%08x, %08x)", out);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerFileSet) {
        ERROR_LOG(Me, "scePsmfPlayerGetCurrentPts(%08x, %08x): not initialized", handle, out);
        return kPsmfPlayerErrorNotFound;
    }
    // The time is negative until the first picture has been delivered.
    if (player->currentVideoPts < 0) {
        WARN_LOG(Me, "scePsmfPlayerGetCurrentPts(%08x, %08x): no frame yet", handle, out);
        return kPsmfPlayerErrorNoData;
    }
    DEBUG_LOG(Me, "scePsmfPlayerGetCurrentPts(%08x, %08x)", handle, out);
    WriteOut(out, uint32_t(player->currentVideoPts));
    return 0;
}

// Delivers one picture per call: it finishes a pending seek, passes the warm-up calls, decides
// whether to move to another frame, copies the current one to the guest and refills the engine.
// The guest block holds the line width at byte 0, the destination at 4 and receives the frame's
// time at 8.
uint32_t scePsmfPlayerGetVideoData(uint32_t handle, uint32_t videoData) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetVideoData(%08x, %08x)", videoData);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): psmf not playing", handle, videoData);
        return kPsmfPlayerErrorNotFound;
    }
    if (!IsValidGuestRange(videoData, 12)) {
        ERROR_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): invalid data pointer", handle, videoData);
        return kPsmfPlayerErrorBadData;
    }
    MediaEngine &engine = *player->engine;
    const int32_t frameWidth = int32_t(ReadGuestU32(videoData));
    if (frameWidth < 0) {
        ERROR_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): illegal bufw %d", handle, videoData, frameWidth);
        return kPsmfPlayerErrorIllegalWidth;
    }
    // A width of 0 asks for the default of 512 pixels. Any other width must hold a full line of
    // the movie.
    if (frameWidth != 0 && frameWidth < engine.desWidth) {
        ERROR_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): bufw %d smaller than width %d", handle, videoData,
                  frameWidth, engine.desWidth);
        return kPsmfPlayerErrorWidthTooSmall;
    }
    // Charged before the seek and warm-up returns, so a guest polling for its first picture also
    // spends time. Calls refused for bad arguments cost nothing here.
    ChargeCycles(20000);
    // Comes before the warm-up count, so calls spent seeking do not use up warm-up calls.
    if (!player->AdvanceToSeekTarget(kSeekAttempts)) {
        DEBUG_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): still seeking", handle, videoData);
        return kPsmfPlayerErrorNoData;
    }
    // The counter goes 0, 1, 2, 3 over three calls without a picture, and the fourth goes on.
    // scePsmfPlayerGetAudioData reads the same counter, so sound is held back as well.
    if (player->warmUp < kWarmUpCalls) {
        player->warmUp++;
        DEBUG_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): warming up", handle, videoData);
        return kPsmfPlayerErrorNoData;
    }
    // Any value of 3 or more ends the warm-up; scePsmfPlayerStart sets it back to 0.
    player->warmUp = 10000;

    const uint32_t destination = ReadGuestU32(videoData + 4);
    // An odd width is rounded down to an even one, so 513 becomes 512.
    const int width = frameWidth == 0 ? 512 : (frameWidth & ~1);
    const int mode = playerPixelFormat;
    // The whole image must fit where it is written.
    const uint32_t imageBytes = uint32_t(width) * BytesPerPixel(mode) * uint32_t(std::max(engine.desHeight, 1));
    // A picture 512 pixels wide and 272 high at 4 bytes each needs 557056 valid bytes. A height of
    // 0 counts as 1, so the destination is still checked.
    if (!IsValidGuestRange(destination, imageBytes)) {
        ERROR_LOG(Me, "scePsmfPlayerGetVideoData(%08x, %08x): invalid buffer pointer %08x", handle, videoData,
                  destination);
        return kPsmfPlayerErrorBadData;
    }

    // While paused no frame is advanced, but the current one is still copied below.
    if (player->playMode != kPlayModePause) {
        // While there is sound, its clock decides which frame is due.
        if (!engine.IsAudioDrained()) {
            int64_t lead = engine.VideoTimestamp() - engine.AudioTimestamp();
            // A clock of 0 means no frame has been decoded yet, so the first one is fetched even
            // if it is ahead of the sound.
            if (lead > 0 && engine.VideoTimestamp() > 0) {
                // Ahead of the audio: the same frame again.
            } else {
                // With the video at 30030, the sound at 48048 and frames of 3003 ticks, the lead
                // is -18018. Two frames are skipped, giving -15015 and then -12012, and the frame
                // after them is decoded for display. The loop also ends when no frame is left.
                while (lead <= -kSkipBehindTicks && engine.AdvanceVideoFrame(mode, true))
                    lead = engine.VideoTimestamp() - engine.AudioTimestamp();
                engine.AdvanceVideoFrame(mode, false);
            }
        } else if (player->videoStep > 1 || engine.VideoTimestamp() <= 0) {
            // Without sound the pace comes from scePsmfPlayerUpdate, which counts videoStep up: a
            // new frame is due after at least two updates. The counter restarts here.
            player->videoStep = 0;
            engine.AdvanceVideoFrame(mode, false);
        }
    }

    const int bytes = engine.CopyFrameToGuest(destination, width, mode);
    // The GPU is told which memory changed, with the byte count, width and format of the copy.
    // There may be no GPU engine, hence the test.
    if (CurrentGpuEngine)
        CurrentGpuEngine->NoteVideoFrameWritten(destination, uint32_t(bytes), uint32_t(width), uint32_t(mode));
    // Before the first frame of a stream the clock is 0; a frame's time is never negative.
    player->currentVideoPts = std::max<int64_t>(engine.VideoTimestamp() - kMovieVideoFrameTicks, 0);
    WriteGuestU32(uint32_t(player->currentVideoPts), videoData + 8);

    // Comes last because it tests currentVideoPts, just updated, for the movie's end, and a
    // restart of the stream would replace the engine's data before the frame was copied.
    player->FeedFileData();
    DEBUG_LOG(Me, "%08x=scePsmfPlayerGetVideoData(%08x, %08x)", 0, handle, videoData);
    return DeferSyscallResult(0, "psmfPlayer video decode", 3000);
}

uint32_t scePsmfPlayerGetCurrentAudioStream(uint32_t handle, uint32_t codecOut, uint32_t numberOut) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetCurrentAudioStream(%08x, %08x, %08x)", codecOut, numberOut);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status == kPsmfPlayerInitialised) {
        ERROR_LOG(Me, "scePsmfPlayerGetCurrentAudioStream(%08x, %08x, %08x): psmf not yet set", handle, codecOut,
                  numberOut);
        return kPsmfPlayerErrorNotFound;
    }
    INFO_LOG(Me, "scePsmfPlayerGetCurrentAudioStream(%08x, %08x, %08x)", handle, codecOut, numberOut);
    const uint32_t codec = uint32_t(player->audioCodec);
    // The stored codec is whatever number the guest passed; 15 is reported as 1, so both spellings
    // read back alike.
    WriteOut(codecOut, codec == kAudioCodecAtrac3plus ? kAudioCodecAtrac3plusAlias : codec);
    WriteOut(numberOut, uint32_t(player->audioStreamNum));
    return 0;
}

uint32_t scePsmfPlayerGetCurrentVideoStream(uint32_t handle, uint32_t codecOut, uint32_t numberOut) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetCurrentVideoStream(%08x, %08x, %08x)", codecOut, numberOut);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    // Stream and codec are filled by a start or select call, but reading them is allowed as soon
    // as a file is set.
    if (player->status == kPsmfPlayerInitialised) {
        ERROR_LOG(Me, "scePsmfPlayerGetCurrentVideoStream(%08x, %08x, %08x): psmf not yet set", handle, codecOut,
                  numberOut);
        return kPsmfPlayerErrorNotFound;
    }
    INFO_LOG(Me, "scePsmfPlayerGetCurrentVideoStream(%08x, %08x, %08x)", handle, codecOut, numberOut);
    const uint32_t codec = uint32_t(player->videoCodec);
    // Codec 14 is reported as 0, the counterpart of what the audio call does with 15.
    WriteOut(codecOut, codec == kVideoCodecAvc ? kVideoCodecAvcAlias : codec);
    WriteOut(numberOut, uint32_t(player->videoStreamNum));
    return 0;
}

namespace {

// The checks both specific selections share; 0 when the selection may go on.
uint32_t CheckSpecificSelection(const char *name, uint32_t handle, int32_t codec, int32_t number, uint32_t count,
                                bool codecOk) {
    // Stays null when the checks pass; then nothing is logged and 0 is returned. Otherwise the
    // first failing test sets both the text and the code.
    const char *reason = nullptr;
    uint32_t error = 0;
    // With one stream or none there is nothing to change to, so even the number of the current
    // stream is refused.
    if (count <= 1) {
        reason = "unable to change stream";
        error = kPsmfPlayerErrorStream;
    } else if (number < 0 || uint32_t(number) >= count) {
        reason = "bad stream num param";
        error = kPsmfPlayerErrorParameter;
    } else if (!codecOk) {
        reason = "invalid codec";
        error = kPsmfPlayerErrorStream;
    }
    if (reason) {
        ERROR_LOG(Me, "%s(%08x, %i, %i): %s", name, handle, codec, number, reason);
        CompatReport::SendMessage("%s(%08x, %i, %i): %s", name, handle, codec, number, reason);
    }
    return error;
}

}  // namespace

uint32_t scePsmfPlayerSelectSpecificVideo(uint32_t handle, int32_t codec, int32_t number) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerSelectSpecificVideo(%08x, %i, %i)", codec, number);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    // Needs a player that is playing; a finished one is refused too.
    if (player->status != kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerSelectSpecificVideo(%08x, %i, %i): not playing", handle, codec, number);
        CompatReport::SendMessage("scePsmfPlayerSelectSpecificVideo(%08x, %i, %i): not playing", handle, codec, number);
        return kPsmfPlayerErrorNotFound;
    }
    if (uint32_t error = CheckSpecificSelection("scePsmfPlayerSelectSpecificVideo", handle, codec, number,
                                                player->videoStreamCount, IsVideoCodec(uint32_t(codec))))
        return error;
    // The engine switches first. If it refuses, the player's own codec and stream number still
    // describe the stream in use.
    if (!player->engine->SetVideoStream(number, false)) {
        ERROR_LOG(Me, "scePsmfPlayerSelectSpecificVideo(%08x, %i, %i): unable to change stream", handle, codec, number);
        CompatReport::SendMessage("scePsmfPlayerSelectSpecificVideo(%08x, %i, %i): unable to change stream", handle,
                                  codec, number);
        return kPsmfPlayerErrorStream;
    }
    WARN_LOG(Me, "scePsmfPlayerSelectSpecificVideo(%08x, %i, %i)", handle, codec, number);
    CompatReport::SendMessage("scePsmfPlayerSelectSpecificVideo(%08x, %i, %i)", handle, codec, number);
    // Compared before the number is overwritten. Only a real change delays the result; choosing
    // the current stream again returns at once.
    const bool changed = number != player->videoStreamNum;
    player->videoCodec = codec;
    player->videoStreamNum = number;
    return changed ? DeferSyscallResult(0, "psmf select video", 100) : 0;
}

uint32_t scePsmfPlayerSelectSpecificAudio(uint32_t handle, int32_t codec, int32_t number) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerSelectSpecificAudio(%08x, %i, %i)", codec, number);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status != kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerSelectSpecificAudio(%08x, %i, %i): not playing", handle, codec, number);
        CompatReport::SendMessage("scePsmfPlayerSelectSpecificAudio(%08x, %i, %i): not playing", handle, codec, number);
        return kPsmfPlayerErrorNotFound;
    }
    if (uint32_t error = CheckSpecificSelection("scePsmfPlayerSelectSpecificAudio", handle, codec, number,
                                                player->audioStreamCount, IsAudioCodec(uint32_t(codec))))
        return error;
    // Assigning the engine's field is the whole switch, so unlike the video call there is no
    // failure to handle.
    player->engine->audioStream = number;
    WARN_LOG(Me, "scePsmfPlayerSelectSpecificAudio(%08x, %i, %i)", handle, codec, number);
    CompatReport::SendMessage("scePsmfPlayerSelectSpecificAudio(%08x, %i, %i)", handle, codec, number);
    // Must be taken before audioStreamNum is replaced, as it decides whether the result is
    // delayed.
    const bool changed = number != player->audioStreamNum;
    player->audioCodec = codec;
    player->audioStreamNum = number;
    return changed ? DeferSyscallResult(0, "psmf select audio", 100) : 0;
}

uint32_t scePsmfPlayerSelectVideo(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerSelectVideo(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status != kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerSelectVideo(%08x): not playing", handle);
        return kPsmfPlayerErrorNotFound;
    }
    // Steps to the next stream and wraps around: with three streams the order is 0, 1, 2, 0. The
    // codec is left as it was.
    int32_t next = player->videoStreamNum + 1;
    if (next < 0 || uint32_t(next) >= player->videoStreamCount)
        next = 0;
    // A single stream wraps onto itself and is an error. The equality is tested first, so the
    // engine is not asked to switch to the stream it already plays.
    if (next == player->videoStreamNum || !player->engine->SetVideoStream(next, false)) {
        ERROR_LOG(Me, "scePsmfPlayerSelectVideo(%08x): no stream to switch to", handle);
        return kPsmfPlayerErrorStream;
    }
    player->videoStreamNum = next;
    WARN_LOG(Me, "scePsmfPlayerSelectVideo(%08x)", handle);
    CompatReport::SendMessage("scePsmfPlayerSelectVideo(%08x)", handle);
    return 0;
}

uint32_t scePsmfPlayerSelectAudio(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerSelectAudio(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status != kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerSelectAudio(%08x): not playing", handle);
        return kPsmfPlayerErrorNotFound;
    }
    // Steps and wraps as scePsmfPlayerSelectVideo does, with the audio count.
    int32_t next = player->audioStreamNum + 1;
    if (next < 0 || uint32_t(next) >= player->audioStreamCount)
        next = 0;
    if (next == player->audioStreamNum) {
        ERROR_LOG(Me, "scePsmfPlayerSelectAudio(%08x): no stream to switch to", handle);
        CompatReport::SendMessage("scePsmfPlayerSelectAudio(%08x): no stream to switch to", handle);
        return kPsmfPlayerErrorStream;
    }
    player->engine->audioStream = next;
    player->audioStreamNum = next;
    WARN_LOG(Me, "scePsmfPlayerSelectAudio(%08x)", handle);
    CompatReport::SendMessage("scePsmfPlayerSelectAudio(%08x)", handle);
    return 0;
}

// Starts, restarts or seeks. All arguments are checked before anything is changed, so a refused
// call leaves a running movie as it was.
uint32_t scePsmfPlayerStart(uint32_t handle, uint32_t startBlock, int32_t startTime) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerStart(%08x, %08x, %d)", startBlock, startTime);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status == kPsmfPlayerInitialised) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): psmf not yet set", handle, startBlock, startTime);
        return kPsmfPlayerErrorNotFound;
    }
    if (!IsValidGuestRange(startBlock, 24)) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): bad data address", handle, startBlock, startTime);
        return kPsmfPlayerErrorBadPointer;
    }
    MediaEngine &engine = *player->engine;
    // The block is six words: video codec, video stream, audio codec, audio stream, play mode and
    // speed.
    const uint32_t videoCodec = ReadGuestU32(startBlock);
    const int32_t videoNum = int32_t(ReadGuestU32(startBlock + 4));
    const uint32_t audioCodec = ReadGuestU32(startBlock + 8);
    const int32_t audioNum = int32_t(ReadGuestU32(startBlock + 12));
    const uint32_t mode = ReadGuestU32(startBlock + 16);
    const uint32_t speed = ReadGuestU32(startBlock + 20);
    if (mode > kPlayModeRewind) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): invalid mode", handle, startBlock, startTime);
        return kPsmfPlayerErrorValue;
    }
    // The start must lie before the movie's end; a time equal to the duration is refused.
    if (startTime >= engine.StreamDuration()) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): pts is outside video", handle, startBlock, startTime);
        return kPsmfPlayerErrorValue;
    }
    // For a movie without sound the audio words are ignored, whatever they hold.
    if (player->audioStreamCount > 0) {
        if (!IsAudioCodec(audioCodec)) {
            ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): invalid audio codec %02x", handle, startBlock, startTime,
                      audioCodec);
            CompatReport::SendMessage("scePsmfPlayerStart(%08x, %08x, %d): invalid audio codec %02x", handle,
                                      startBlock, startTime, audioCodec);
            return kPsmfPlayerErrorStream;
        }
        // The cast makes a negative number huge, so -1 is refused by the same test.
        if (uint32_t(audioNum) >= player->audioStreamCount) {
            ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): unable to change audio stream to %d", handle,
                      startBlock, startTime, audioNum);
            return kPsmfPlayerErrorParameter;
        }
    }
    if (!IsVideoCodec(videoCodec)) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): invalid video codec %02x", handle, startBlock, startTime,
                  videoCodec);
        CompatReport::SendMessage("scePsmfPlayerStart(%08x, %08x, %d): invalid video codec %02x", handle, startBlock,
                                  startTime, videoCodec);
        return kPsmfPlayerErrorStream;
    }
    if (videoNum < 0 || uint32_t(videoNum) >= player->videoStreamCount) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): unable to change video stream to %d", handle, startBlock,
                  startTime, videoNum);
        CompatReport::SendMessage("scePsmfPlayerStart(%08x, %08x, %d): unable to change video stream to %d", handle,
                                  startBlock, startTime, videoNum);
        return kPsmfPlayerErrorParameter;
    }
    // Refused outright without an EP map. With one, these modes pass and are only reported as
    // unsupported just below.
    if ((mode == kPlayModeForward || mode == kPlayModeRewind) && player->noEpMap) {
        WARN_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): no EP data for FORWARD/REWIND", handle, startBlock,
                 startTime);
        return kPsmfPlayerErrorValue;
    }
    if (mode != kPlayModePlay && mode != kPlayModePause) {
        WARN_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): unsupported playMode", handle, startBlock, startTime);
        CompatReport::SendMessage("scePsmfPlayerStart(%08x, %08x, %d): unsupported playMode", handle, startBlock,
                                  startTime);
    }
    // Time 0 needs no map, since the stream can be played from its beginning.
    if (player->noEpMap && startTime != 0) {
        ERROR_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d): unable to seek without EPmap", handle, startBlock,
                  startTime);
        return kPsmfPlayerErrorValue;
    }

    WARN_LOG(Me, "scePsmfPlayerStart(%08x, %08x, %d)", handle, startBlock, startTime);
    // A finish thread from the previous run would otherwise mark the new run as finished.
    player->DestroyFinishThread();
    engine.SetVideoStream(videoNum, false);
    player->videoCodec = int32_t(videoCodec);
    player->videoStreamNum = videoNum;
    if (player->audioStreamCount > 0) {
        engine.audioStream = audioNum;
        player->audioCodec = int32_t(audioCodec);
        player->audioStreamNum = audioNum;
    }
    player->playMode = mode;
    player->playSpeed = speed;
    // Read before the status is overwritten. Only a start on a player that was already playing
    // delays its result.
    const bool wasPlaying = player->status == kPsmfPlayerPlaying;
    player->status = kPsmfPlayerPlaying;
    // Each start goes through the warm-up again, also when the player was playing.
    player->warmUp = 0;
    engine.StartDemux();

    // The unsigned cast covers both directions. From a clock of 90090, a start at 150150 is 60060
    // ahead and is reached by decoding on; a start at 30030 gives -60060, which becomes huge, so
    // going back reloads the stream.
    if (uint64_t(int64_t(startTime) - engine.VideoTimestamp()) > kShortSeekTicks && player->fileHandle != 0) {
        // Back to the file's start for the header, then to the EP entry before the start time.
        pspFileSystem.Seek(player->fileHandle, 0, SeekOrigin::Begin);
        const int n = int(pspFileSystem.Read(player->fileHandle, player->tempBuffer, kPsmfPlayerTempBufferSize));
        engine.LoadStream(player->tempBuffer, n, kEngineRingSize);
        PsmfHeader header;
        PsmfParseHeader(player->tempBuffer, size_t(std::max(n, 0)), &header);
        const int64_t start = int64_t(uint32_t(header.firstTimestamp));
        // The result is a position within the stream data, which is why fileOffset is added for
        // the file seek after it: 0x8000 with the data at 0x800 means byte 0x8800 of the file.
        player->readPosition = int32_t(PsmfEpStreamPositionForTime(header.epMap, start, startTime));
        pspFileSystem.Seek(player->fileHandle, int32_t(player->readPosition + player->fileOffset), SeekOrigin::Begin);
        player->FeedFileData();
    }
    // Set after the engine has its new data. A start time of 0 leaves no seek to do.
    player->seekTarget = startTime;
    // The result is not needed: an unfinished seek keeps its target, and scePsmfPlayerGetVideoData
    // carries on with it.
    player->AdvanceToSeekTarget(kSeekAttempts);
    return wasPlaying ? DeferSyscallResult(0, "psmfplayer start", 3000) : 0;
}

uint32_t scePsmfPlayerDelete(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerDelete(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    INFO_LOG(Me, "scePsmfPlayerDelete(%08x)", handle);
    // The destructor also ends the finish thread: a thread left behind would call into a player
    // that no longer exists.
    psmfPlayerTable.erase(ReadGuestU32(handle));
    // The cleared word makes later calls with this handle fail their lookup. The player pointer is
    // dead from the erase on and must not be used below it.
    WriteGuestU32(0, handle);
    return DeferSyscallResult(0, "psmfplayer deleted", 20000);
}

// The guest's regular tick. It counts for the pacing of movies without sound and notices the end,
// but the status changes only once the finish thread has run.
uint32_t scePsmfPlayerUpdate(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerUpdate(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerUpdate(%08x): not playing yet", handle);
        return kPsmfPlayerErrorNotFound;
    }
    DEBUG_LOG(Me, "scePsmfPlayerUpdate(%08x)", handle);
    // A loop setting of 0 is left to FeedFileData. The videoStep test looks at the count before
    // this update, so the first update after the counter was reset does not end the movie.
    if (player->IsAtMovieEnd() && playerLoopSetting == 1 && player->videoStep > 0 &&
        player->status != kPsmfPlayerFinished) {
        player->StartFinishThread(handle);
        INFO_LOG(Me, "scePsmfPlayerUpdate(%08x): video end scheduled", handle);
    }
    player->videoStep++;
    return 0;
}

// Changes the stored mode of a playing or finished player. The mode is stored last, so a refused
// call changes nothing.
uint32_t scePsmfPlayerChangePlayMode(uint32_t handle, int32_t mode, int32_t speed) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerChangePlayMode(%08x, %i, %i)", mode, speed);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerChangePlayMode(%08x, %i, %i): not playing yet", handle, mode, speed);
        return kPsmfPlayerErrorNotFound;
    }
    // As an unsigned number a negative mode lies above kPlayModeRewind and is refused.
    const uint32_t m = uint32_t(mode);
    if (m > kPlayModeRewind) {
        ERROR_LOG(Me, "scePsmfPlayerChangePlayMode(%08x, %i, %i): invalid mode", handle, mode, speed);
        return kPsmfPlayerErrorParameter;
    }
    // For modes that do not store a speed: a differing value is only reported and playSpeed stays.
    auto noteSpeed = [&] {
        if (uint32_t(speed) != player->playSpeed) {
            WARN_LOG(Me, "scePsmfPlayerChangePlayMode(%08x, %i, %i): play speed not changed", handle, mode, speed);
            CompatReport::SendMessage("scePsmfPlayerChangePlayMode(%08x, %i, %i): play speed not changed", handle, mode,
                                      speed);
        }
    };
    auto noteUnsupported = [&] {
        WARN_LOG(Me, "scePsmfPlayerChangePlayMode(%08x, %i, %i): unsupported playMode", handle, mode, speed);
        CompatReport::SendMessage("scePsmfPlayerChangePlayMode(%08x, %i, %i): unsupported playMode", handle, mode,
                                  speed);
    };
    if (m == kPlayModePlay || m == kPlayModePause) {
        noteSpeed();
    } else if (m == kPlayModeForward || m == kPlayModeRewind) {
        // Tested before the speed is stored, so a refusal keeps the old speed as well as the old
        // mode.
        if (player->noEpMap) {
            ERROR_LOG(Me, "scePsmfPlayerChangePlayMode(%08x, %i, %i): no EP data for FORWARD/REWIND", handle, mode,
                      speed);
            CompatReport::SendMessage("scePsmfPlayerChangePlayMode(%08x, %i, %i): no EP data for FORWARD/REWIND",
                                      handle, mode, speed);
            return kPsmfPlayerErrorStream;
        }
        // Only forward and rewind store the speed. It is given back by
        // scePsmfPlayerGetCurrentPlayMode and does not alter the playback here.
        player->playSpeed = uint32_t(speed);
        noteUnsupported();
    } else {
        // Reached by modes 1 and 2, which are accepted and stored although they are unsupported.
        noteSpeed();
        noteUnsupported();
    }
    player->playMode = m;
    return 0;
}

// Writes one fixed-size block of sound. If nothing can be decoded, the result depends on whether
// the movie is over.
uint32_t scePsmfPlayerGetAudioData(uint32_t handle, uint32_t destination) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetAudioData(%08x, %08x)", destination);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "scePsmfPlayerGetAudioData(%08x, %08x): not yet playing", handle, destination);
        return kPsmfPlayerErrorNotFound;
    }
    if (!IsValidGuestRange(destination, kPsmfPlayerAudioBlockBytes)) {
        ERROR_LOG(Me, "scePsmfPlayerGetAudioData(%08x, %08x): invalid audio pointer", handle, destination);
        return kPsmfPlayerErrorBadData;
    }
    // Only scePsmfPlayerGetVideoData raises this counter, so a guest must ask for pictures before
    // it gets sound.
    if (player->warmUp < kWarmUpCalls) {
        DEBUG_LOG(Me, "scePsmfPlayerGetAudioData(%08x, %08x): warming up", handle, destination);
        return kPsmfPlayerErrorNoData;
    }
    if (player->playMode == kPlayModePause) {
        INFO_LOG(Me, "scePsmfPlayerGetAudioData(%08x): paused mode", handle);
        return kPsmfPlayerErrorNoData;
    }
    uint32_t result = 0;
    if (player->engine->DecodeMovieAudio(destination) == 0) {
        // Without audio streams, or once the last frame has been shown, the guest is told that
        // there is no data. In the middle of a movie it gets a block of silence and a result of 0,
        // so its sound output does not stall.
        if (player->audioStreamCount == 0 || player->currentVideoPts >= player->streamDuration - kMovieVideoFrameTicks)
            result = kPsmfPlayerErrorNoData;
        else
            FillGuestMemory(destination, 0, kPsmfPlayerAudioBlockBytes);
    }
    DEBUG_LOG(Me, "%08x=scePsmfPlayerGetAudioData(%08x, %08x)", result, handle, destination);
    // A delivered block, silence included, costs three times as much as an empty answer.
    ChargeCycles(result == 0 ? 30000 : 10000);
    RequestReschedule("psmfplayer audio decode");
    return result;
}

// Fills five words: last frame time, video streams, audio streams, 0 and the missing-EP-map flag.
// All 20 bytes are checked first, so the writes need no checks of their own.
uint32_t scePsmfPlayerGetPsmfInfo(uint32_t handle, uint32_t info) {
    if (!IsValidGuestRange(handle, 4) || !IsValidGuestRange(info, 20)) {
        ERROR_LOG(Me, "scePsmfPlayerGetPsmfInfo(%08x, %08x): invalid addresses", handle, info);
        return kPsmfPlayerErrorBadPointer;
    }
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetPsmfInfo(%08x, %08x)", info);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status <= kPsmfPlayerInitialised) {
        ERROR_LOG(Me, "scePsmfPlayerGetPsmfInfo(%08x): psmf not set yet", handle);
        return kPsmfPlayerErrorNotFound;
    }
    INFO_LOG(Me, "scePsmfPlayerGetPsmfInfo(%08x, %08x)", handle, info);
    // One frame before the end is the time of the last frame, the same bound that IsAtMovieEnd
    // uses.
    WriteGuestU32(uint32_t(player->streamDuration - kMovieVideoFrameTicks), info);
    WriteGuestU32(player->videoStreamCount, info + 4);
    WriteGuestU32(player->audioStreamCount, info + 8);
    WriteGuestU32(0, info + 12);
    WriteGuestU32(player->noEpMap, info + 16);
    return 0;
}

uint32_t scePsmfPlayerReleasePsmf(uint32_t handle) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerReleasePsmf(%08x)");
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status < kPsmfPlayerFileSet) {
        ERROR_LOG(Me, "scePsmfPlayerReleasePsmf(%08x): not set yet", handle);
        return kPsmfPlayerErrorNotFound;
    }
    INFO_LOG(Me, "scePsmfPlayerReleasePsmf(%08x)", handle);
    // Only the status goes back, which allows the next set call. The file stays open until that
    // call or the player's end.
    player->status = kPsmfPlayerInitialised;
    return 0;
}

uint32_t scePsmfPlayerGetCurrentPlayMode(uint32_t handle, uint32_t modeOut, uint32_t speedOut) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerGetCurrentPlayMode(%08x, %08x, %08x)", modeOut, speedOut);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    // Works in any status, as mode and speed are plain fields of the player.
    DEBUG_LOG(Me, "scePsmfPlayerGetCurrentPlayMode(%08x, %08x, %08x)", handle, modeOut, speedOut);
    WriteOut(modeOut, player->playMode);
    WriteOut(speedOut, player->playSpeed);
    return 0;
}

uint32_t scePsmfPlayerGetCurrentStatus(uint32_t handle) {
    // Uses the lookup that logs nothing, so asking with a handle that names no player leaves no
    // error line.
    PsmfPlayer *player = LookupPsmfPlayer(handle);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    DEBUG_LOG(Me, "%d=scePsmfPlayerGetCurrentStatus(%08x)", player->status, handle);
    return player->status;
}

// Checks its arguments and the status, but keeps neither address nor size: file data still goes
// through the player's own buffer.
uint32_t scePsmfPlayerSetTempBuf(uint32_t handle, uint32_t address, uint32_t size) {
    PsmfPlayer *player = FindPlayer(handle, "scePsmfPlayerSetTempBuf(%08x, %08x, %08x)", address, size);
    if (!player)
        return kPsmfPlayerErrorNotFound;
    if (player->status != kPsmfPlayerInitialised) {
        ERROR_LOG(Me, "scePsmfPlayerSetTempBuf(%08x, %08x, %08x): invalid status %x", handle, address, size,
                  player->status);
        CompatReport::SendMessage("scePsmfPlayerSetTempBuf(%08x, %08x, %08x): invalid status %x", handle, address,
                                  size, player->status);
        return kPsmfPlayerErrorNotFound;
    }
    if (size < 0x10000) {
        ERROR_LOG(Me, "scePsmfPlayerSetTempBuf(%08x, %08x, %08x): buffer too small", handle, address, size);
        CompatReport::SendMessage("scePsmfPlayerSetTempBuf(%08x, %08x, %08x): buffer too small", handle, address, size);
        return kPsmfPlayerErrorValue;
    }
    INFO_LOG(Me, "scePsmfPlayerSetTempBuf(%08x, %08x, %08x)", handle, address, size);
    return 0;
}

// Runs on the guest thread made by StartFinishThread and is the only place that sets
// kPsmfPlayerFinished. The status is checked again because the player may have changed between the
// scheduling and this call.
uint32_t __PsmfPlayerFinish(uint32_t handle) {
    PsmfPlayer *player = LookupPsmfPlayer(handle);
    if (!player) {
        ERROR_LOG(Me, "__PsmfPlayerFinish(%08x): invalid psmf player", handle);
        return kPsmfPlayerErrorNotFound;
    }
    if (player->status != kPsmfPlayerPlaying) {
        ERROR_LOG(Me, "__PsmfPlayerFinish(%08x): unexpected status %d", handle, player->status);
        CompatReport::SendMessage("__PsmfPlayerFinish(%08x): unexpected status %d", handle, player->status);
        return kPsmfPlayerErrorNotFound;
    }
    INFO_LOG(Me, "__PsmfPlayerFinish(%08x): video end reached", handle);
    player->status = kPsmfPlayerFinished;
    return 0;
}

namespace {

// The __PsmfPlayerFinish row is needed by the finish thread, which names its function by this
// module and name. The row with a null wrapper is known but not implemented.
const HLETableEntry kScePsmfPlayerTable[] = {
    {0x235D8787, &WrapHle<&scePsmfPlayerCreate>, "scePsmfPlayerCreate", 'i', "xx", 0, 0},
    {0x1078C008, &WrapHle<&scePsmfPlayerStop>, "scePsmfPlayerStop", 'i', "x", 0, 0},
    {0x1E57A8E7, &WrapHle<&scePsmfPlayerConfigPlayer>, "scePsmfPlayerConfigPlayer", 'x', "xii", 0, 0},
    {0x2BEB1569, &WrapHle<&scePsmfPlayerBreak>, "scePsmfPlayerBreak", 'i', "x", 0, 0},
    {0x3D6D25A9, &WrapHle<&scePsmfPlayerSetPsmf>, "scePsmfPlayerSetPsmf", 'i', "xs", 0, 0},
    {0x58B83577, &WrapHle<&scePsmfPlayerSetPsmfCB>, "scePsmfPlayerSetPsmfCB", 'i', "xs", 0, 0},
    {0x3EA82A4B, &WrapHle<&scePsmfPlayerGetAudioOutSize>, "scePsmfPlayerGetAudioOutSize", 'i', "x", 0, 0},
    {0x3ED62233, &WrapHle<&scePsmfPlayerGetCurrentPts>, "scePsmfPlayerGetCurrentPts", 'x', "xx", 0, 0},
    {0x46F61F8B, &WrapHle<&scePsmfPlayerGetVideoData>, "scePsmfPlayerGetVideoData", 'i', "xx", 0, 0},
    {0x68F07175, &WrapHle<&scePsmfPlayerGetCurrentAudioStream>, "scePsmfPlayerGetCurrentAudioStream", 'x', "xxx", 0,
     0},
    {0x75F03FA2, &WrapHle<&scePsmfPlayerSelectSpecificVideo>, "scePsmfPlayerSelectSpecificVideo", 'x', "xii", 0, 0},
    {0x85461EFF, &WrapHle<&scePsmfPlayerSelectSpecificAudio>, "scePsmfPlayerSelectSpecificAudio", 'x', "xii", 0, 0},
    {0x8A9EBDCD, &WrapHle<&scePsmfPlayerSelectVideo>, "scePsmfPlayerSelectVideo", 'x', "x", 0, 0},
    {0x95A84EE5, &WrapHle<&scePsmfPlayerStart>, "scePsmfPlayerStart", 'i', "xxi", 0, 0},
    {0x9B71A274, &WrapHle<&scePsmfPlayerDelete>, "scePsmfPlayerDelete", 'i', "x", 0, 0},
    {0x9FF2B2E7, &WrapHle<&scePsmfPlayerGetCurrentVideoStream>, "scePsmfPlayerGetCurrentVideoStream", 'x', "xxx", 0,
     0},
    {0xA0B8CA55, &WrapHle<&scePsmfPlayerUpdate>, "scePsmfPlayerUpdate", 'i', "x", 0, 0},
    {0xA3D81169, &WrapHle<&scePsmfPlayerChangePlayMode>, "scePsmfPlayerChangePlayMode", 'x', "xii", 0, 0},
    {0xB8D10C56, &WrapHle<&scePsmfPlayerSelectAudio>, "scePsmfPlayerSelectAudio", 'x', "x", 0, 0},
    {0xB9848A74, &WrapHle<&scePsmfPlayerGetAudioData>, "scePsmfPlayerGetAudioData", 'i', "xx", 0, 0},
    {0xDF089680, &WrapHle<&scePsmfPlayerGetPsmfInfo>, "scePsmfPlayerGetPsmfInfo", 'x', "xx", 0, 0},
    {0xE792CD94, &WrapHle<&scePsmfPlayerReleasePsmf>, "scePsmfPlayerReleasePsmf", 'i', "x", 0, 0},
    {0xF3EFAA91, &WrapHle<&scePsmfPlayerGetCurrentPlayMode>, "scePsmfPlayerGetCurrentPlayMode", 'x', "xxx", 0, 0},
    {0xF8EF08A6, &WrapHle<&scePsmfPlayerGetCurrentStatus>, "scePsmfPlayerGetCurrentStatus", 'i', "x", 0, 0},
    {0x2D0E4E0A, &WrapHle<&scePsmfPlayerSetTempBuf>, "scePsmfPlayerSetTempBuf", 'i', "xxx", 0, 0},
    {0x76C0F4AE, &WrapHle<&scePsmfPlayerSetPsmfOffset>, "scePsmfPlayerSetPsmfOffset", 'i', "xsi", 0, 0},
    {0xA72DB4F9, &WrapHle<&scePsmfPlayerSetPsmfOffsetCB>, "scePsmfPlayerSetPsmfOffsetCB", 'i', "xsi", 0, 0},
    {0x340C12CB, nullptr, "scePsmfPlayer_340C12CB", '?', "", 0, 0},
    {0x05B193B7, &WrapHle<&__PsmfPlayerFinish>, "__PsmfPlayerFinish", 'i', "x", 0, 0},
};

}  // namespace

// Sets the same defaults as scePsmfPlayerCreate, so that nothing carries over from an earlier
// session.
void __PsmfPlayerStartup() {
    playerPixelFormat = kVideoPixel8888;
    playerLoopSetting = 1;
}

void __PsmfPlayerTeardown() {
    // The kernel's threads are gone by now: the finish threads are only forgotten.
    for (auto &[handle, player] : psmfPlayerTable)
        player->finishThread.reset();
    // Destroying the players still closes their files, as only the threads were forgotten.
    psmfPlayerTable.clear();
}

void __PsmfPlayerSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("scePsmfPlayer", 1);
    if (!section)
        return;
    // The settings pass through a local array, so one transfer serves both directions and the live
    // values are replaced only on the load path.
    int32_t settings[2] = {playerPixelFormat, playerLoopSetting};
    p.Transfer(settings, sizeof(settings));
    uint32_t count = uint32_t(psmfPlayerTable.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() != StateStreamMode::Load) {
        for (auto &[handle, player] : psmfPlayerTable) {
            uint32_t key = handle;
            // The player does not hold its own key, so the key is written in front of its record.
            p.Transfer(&key, sizeof(key));
            player->SerializeState(p);
        }
        return;
    }
    playerPixelFormat = settings[0];
    playerLoopSetting = settings[1];
    // Threads and files belong to the loaded kernel and file-system state: forgotten here, not
    // destroyed or closed.
    for (auto &[handle, player] : psmfPlayerTable) {
        // Clearing both fields keeps the destructors, run by the clear below, away from threads
        // and files of the state that was just loaded.
        player->finishThread.reset();
        player->fileHandle = 0;
    }
    psmfPlayerTable.clear();
    for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
        uint32_t key = 0;
        p.Transfer(&key, sizeof(key));
        // The zeros are placeholders for buffer, size and priority, which the player's record
        // fills in.
        auto player = std::make_unique<PsmfPlayer>(0, 0, 0);
        player->SerializeState(p);
        // A record that was cut short may hold a thread or a file number. Both are forgotten, so
        // dropping the player ends no thread and closes no file, and the players read before it
        // are kept.
        if (p.ErrorLevel() >= 2) {
            player->finishThread.reset();
            player->fileHandle = 0;
            break;
        }
        // The stream is rebuilt at the player's first use, so a save right after the load
        // gives the same bytes.
        player->restartPending = true;
        psmfPlayerTable[key] = std::move(player);
    }
}

void RegisterHleTable_scePsmfPlayer() {
    // The module name is also the one StartFinishThread passes, so the two must change together.
    RegisterModuleTable("scePsmfPlayer", sizeof(kScePsmfPlayerTable) / sizeof(kScePsmfPlayerTable[0]),
                        kScePsmfPlayerTable);
}
