#pragma once

// The guest's "scePsmfPlayer" module: plays a PSMF movie file for the guest. The player reads the
// file itself through the file system, feeds it to its own media engine in bounded chunks, paces
// video against the movie audio, loops or ends the movie, and signals the end through a guest
// thread of its own that calls __PsmfPlayerFinish. Emulation thread only.

#include <cstdint>
#include <map>
#include <memory>

class MediaEngine;
class GuestHelperThread;
class StateStream;

constexpr uint32_t kPsmfPlayerErrorNotFound = 0x80616001;  // also a call in the wrong status
constexpr uint32_t kPsmfPlayerErrorStream = 0x80616003;    // codec or stream not usable, no EP data
constexpr uint32_t kPsmfPlayerErrorBufferTooSmall = 0x80616005;
constexpr uint32_t kPsmfPlayerErrorParameter = 0x80616006;  // bad stream number, parameter or mode
constexpr uint32_t kPsmfPlayerErrorValue = 0x80616008;
constexpr uint32_t kPsmfPlayerErrorNoData = 0x8061600c;  // warming up, seeking, paused, no frame yet
constexpr uint32_t kPsmfPlayerErrorBadPointer = 0x8002006a;
constexpr uint32_t kPsmfPlayerErrorBadData = 0x80000103;
constexpr uint32_t kPsmfPlayerErrorIllegalWidth = 0x80000023;
constexpr uint32_t kPsmfPlayerErrorWidthTooSmall = 0x800001fe;
constexpr uint32_t kPsmfPlayerErrorFile = 0x800200d2;  // cannot be opened, or too many streams

constexpr uint32_t kPsmfPlayerMinBufferSize = 0x285800;
constexpr int kPsmfPlayerAudioBlockBytes = 2048 * 4;
constexpr int kPsmfPlayerTempBufferSize = 65536;

enum PsmfPlayerState : uint32_t {
    kPsmfPlayerInitialised = 1,
    kPsmfPlayerFileSet = 2,
    kPsmfPlayerPlaying = 4,
    kPsmfPlayerFinished = 0x200,
};

class PsmfPlayer {
public:
    // The create block's three words.
    PsmfPlayer(uint32_t bufferAddress, uint32_t bufferSize, uint32_t threadPriority);
    ~PsmfPlayer();
    PsmfPlayer(const PsmfPlayer &) = delete;
    PsmfPlayer &operator=(const PsmfPlayer &) = delete;

    // Moves at most 204800 file bytes into the engine, bounded by its free space; rewinds to the
    // start of the stream data at the end of a looping movie and feeds again from there.
    void FeedFileData();
    bool IsAtMovieEnd() const;
    // False while the pending seek target is not reached after that many tries.
    bool AdvanceToSeekTarget(int attempts);
    void StartFinishThread(uint32_t handle);
    void DestroyFinishThread();
    void CloseFile();
    bool HasFinishThread() const { return finishThread != nullptr; }
    int FinishThreadId() const;

    void SerializeState(StateStream &p);

    uint32_t fileHandle = 0;
    uint32_t fileOffset = 0;  // where the stream data begins in the file
    int32_t readPosition = 0;  // file bytes read, from the start of the stream data
    uint32_t streamSize = 0;
    uint8_t tempBuffer[kPsmfPlayerTempBufferSize] = {};
    int32_t videoCodec = -1;
    int32_t videoStreamNum = -1;
    int32_t audioCodec = -1;
    int32_t audioStreamNum = -1;
    uint32_t playMode = 0;
    uint32_t playSpeed = 1;
    int64_t streamDuration = 0;
    uint32_t bufferAddress = 0;
    uint32_t bufferSize = 0;
    uint32_t threadPriority = 0;
    uint32_t videoStreamCount = 0;
    uint32_t audioStreamCount = 0;
    uint32_t noEpMap = 0;
    int32_t videoStep = 0;  // updates since the last decoded frame
    int32_t warmUp = 0;     // video requests answered "warming up" since the start
    int64_t seekTarget = 0;  // 0: none pending
    int64_t currentVideoPts = -1;
    uint32_t status = kPsmfPlayerInitialised;
    std::unique_ptr<MediaEngine> engine;
    std::unique_ptr<GuestHelperThread> finishThread;
    // Loaded from a state: the engine is rebuilt from the file at the next call.
    bool restartPending = false;

private:
    // FeedFileData's reads up to `budget` bytes; the budget left.
    int MoveFileData(int budget);
};

// Players by the guest address of their handle word.
extern std::map<uint32_t, std::unique_ptr<PsmfPlayer>> psmfPlayerTable;
// Global settings shared by every player.
extern int playerPixelFormat;  // 0-3, the media engine's pixel modes
extern int playerLoopSetting;  // 0 loop, 1 do not

// The player named by the word at the handle address, or null.
PsmfPlayer *LookupPsmfPlayer(uint32_t handle);

void __PsmfPlayerStartup();
// Deletes every player: engine, file and finish thread.
void __PsmfPlayerTeardown();
// The global settings and every player; a loaded player restarts its stream from the file and
// decodes through to the frame it showed.
void __PsmfPlayerSerializeState(StateStream &p);
void RegisterHleTable_scePsmfPlayer();

uint32_t scePsmfPlayerCreate(uint32_t handle, uint32_t createBlock);
uint32_t scePsmfPlayerStop(uint32_t handle);
uint32_t scePsmfPlayerConfigPlayer(uint32_t handle, int32_t parameter, int32_t value);
uint32_t scePsmfPlayerBreak(uint32_t handle);
uint32_t scePsmfPlayerSetPsmf(uint32_t handle, const char *fileName);
uint32_t scePsmfPlayerSetPsmfCB(uint32_t handle, const char *fileName);
uint32_t scePsmfPlayerSetPsmfOffset(uint32_t handle, const char *fileName, uint32_t offset);
uint32_t scePsmfPlayerSetPsmfOffsetCB(uint32_t handle, const char *fileName, uint32_t offset);
uint32_t scePsmfPlayerGetAudioOutSize(uint32_t handle);
uint32_t scePsmfPlayerGetCurrentPts(uint32_t handle, uint32_t out);
uint32_t scePsmfPlayerGetVideoData(uint32_t handle, uint32_t videoData);
uint32_t scePsmfPlayerGetCurrentAudioStream(uint32_t handle, uint32_t codecOut, uint32_t numberOut);
uint32_t scePsmfPlayerSelectSpecificVideo(uint32_t handle, int32_t codec, int32_t number);
uint32_t scePsmfPlayerSelectSpecificAudio(uint32_t handle, int32_t codec, int32_t number);
uint32_t scePsmfPlayerSelectVideo(uint32_t handle);
uint32_t scePsmfPlayerStart(uint32_t handle, uint32_t startBlock, int32_t startTime);
uint32_t scePsmfPlayerDelete(uint32_t handle);
uint32_t scePsmfPlayerGetCurrentVideoStream(uint32_t handle, uint32_t codecOut, uint32_t numberOut);
uint32_t scePsmfPlayerUpdate(uint32_t handle);
uint32_t scePsmfPlayerChangePlayMode(uint32_t handle, int32_t mode, int32_t speed);
uint32_t scePsmfPlayerSelectAudio(uint32_t handle);
uint32_t scePsmfPlayerGetAudioData(uint32_t handle, uint32_t destination);
uint32_t scePsmfPlayerGetPsmfInfo(uint32_t handle, uint32_t info);
uint32_t scePsmfPlayerReleasePsmf(uint32_t handle);
uint32_t scePsmfPlayerGetCurrentPlayMode(uint32_t handle, uint32_t modeOut, uint32_t speedOut);
uint32_t scePsmfPlayerGetCurrentStatus(uint32_t handle);
uint32_t scePsmfPlayerSetTempBuf(uint32_t handle, uint32_t address, uint32_t size);
uint32_t __PsmfPlayerFinish(uint32_t handle);
