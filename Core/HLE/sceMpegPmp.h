#pragma once

// The MPEG module's PMP video path: the guest describes raw H.264 access units as a list of
// 16-byte memory blocks ("sceMpegbase"), the AVC decode hands them to the context's media
// engine's H.264 decoder without demuxing and queues the RGBA picture it converts.
// Emulation thread only.

#include <cstdint>
#include <list>

struct AVFrame;
class MediaEngine;
struct MpegStreamContext;

// Bytes one decode collects at most from a block list.
constexpr int32_t kPmpMaxDataSize = 4 * 1024 * 1024;
constexpr uint32_t kPmpBlockSize = 16;
constexpr int kPmpWidth = 480;
constexpr int kPmpHeight = 272;

// Declared in sceMpeg.h too: takes the list at blockList and counts its blocks.
uint32_t sceMpegbase_BEA18F91(uint32_t blockList);

// True when a block list was registered and decoded (a picture may or may not have come out);
// false sends the AVC decode down the PSMF path.
bool PmpDecodeFrame(uint32_t ringbuffer, uint32_t mpeg);
bool PmpInit(MpegStreamContext *ctx);

// Pictures waiting for the AVC decode, oldest first; each is its engine's frameRGB.
std::list<AVFrame *> &PmpFrameQueue();
// The module state that tests and the decode path look at.
uint32_t PmpBlockList();
int32_t PmpBlockCount();
bool PmpContextReady(uint32_t mpeg);

// A context's engine is going away: its entries leave the context list and the picture queue.
void __PmpForgetEngine(const MediaEngine *engine);
void __PmpVideoStartup();
void __PmpVideoTeardown();
