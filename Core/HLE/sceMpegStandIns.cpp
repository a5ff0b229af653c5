// Stand-ins for the rows of access units and decoding: each logs
// that it is not there yet and returns 0. The code that implements these rows replaces this file.

#include "Core/HLE/sceMpeg.h"

#include "common/Log.h"

// The parameter types must match the declaration in sceMpeg.h. In C++ a definition with other
// types is a separate overload, which would leave the declared function unresolved at link time.
int sceMpegGetAtracAu(uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetAtracAu: not available yet");
    return 0;
}

// Takes nothing from the ring buffer: packetsAvail stays as it is, so packets added by puts keep
// counting against the size that sceMpegRingbufferAvailableSize reports.
int sceMpegGetAvcAu(uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetAvcAu: not available yet");
    return 0;
}

uint32_t sceMpegAtracDecode(uint32_t, uint32_t, uint32_t, int) {
    ERROR_LOG(Me, "UNIMPL sceMpegAtracDecode: not available yet");
    return 0;
}

// Does not go through PmpDecodeFrame, so a block list registered with sceMpegbase_BEA18F91 is
// still registered after this call and no picture joins the queue.
uint32_t sceMpegAvcDecode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecode: not available yet");
    return 0;
}

uint32_t sceMpegAvcDecodeStop(uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeStop: not available yet");
    return 0;
}

// Leaves the PMP picture queue and the ring buffer counters alone.
uint32_t sceMpegAvcDecodeFlush(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeFlush: not available yet");
    return 0;
}

int sceMpegAvcDecodeDetail(uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeDetail: not available yet");
    return 0;
}

// Neither argument is kept, so nothing passed here influences a later call.
int sceMpegAvcDecodeMode(uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeMode: not available yet");
    return 0;
}

// Writes through none of its arguments; guest memory they point to keeps its earlier contents,
// while the return value is 0.
int sceMpegAvcQueryYCbCrSize(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcQueryYCbCrSize: not available yet");
    return 0;
}

int sceMpegAvcDecodeYCbCr(uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeYCbCr: not available yet");
    return 0;
}

uint32_t sceMpegAvcDecodeStopYCbCr(uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeStopYCbCr: not available yet");
    return 0;
}

// The signed and unsigned parameters have to stay in this order, since they are part of the
// signature that callers link against.
uint32_t sceMpegAvcInitYCbCr(uint32_t, int, int, int, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcInitYCbCr: not available yet");
    return 0;
}

uint32_t sceMpegAvcCopyYCbCr(uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcCopyYCbCr: not available yet");
    return 0;
}

// Reads no source picture and writes no pixels, so a destination buffer shows whatever the guest
// last put there.
uint32_t sceMpegAvcCsc(uint32_t, uint32_t, uint32_t, int, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcCsc: not available yet");
    return 0;
}

uint32_t sceMpegGetPcmAu(uint32_t, int, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetPcmAu: not available yet");
    return 0;
}

uint32_t sceMpegAvcResourceGetAvcDecTopAddr(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceGetAvcDecTopAddr: not available yet");
    return 0;
}

uint32_t sceMpegAvcResourceFinish(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceFinish: not available yet");
    return 0;
}

uint32_t sceMpegAvcResourceGetAvcEsBuf(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceGetAvcEsBuf: not available yet");
    return 0;
}

uint32_t sceMpegAvcResourceInit(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceInit: not available yet");
    return 0;
}

// The planes that MpegConvertToYCbCr would write are not produced here, and the destination is
// untouched.
int sceMpegAvcConvertToYuv420(uint32_t, uint32_t, uint32_t, int) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcConvertToYuv420: not available yet");
    return 0;
}

int sceMpegGetUserdataAu(uint32_t, uint32_t, uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetUserdataAu: not available yet");
    return 0;
}

uint32_t sceMpegNextAvcRpAu(uint32_t, uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegNextAvcRpAu: not available yet");
    return 0;
}

uint32_t sceMpegGetAvcNalAu(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetAvcNalAu: not available yet");
    return 0;
}

uint32_t sceMpegAvcDecodeDetailIndex(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeDetailIndex: not available yet");
    return 0;
}

uint32_t sceMpegAvcDecodeDetail2(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeDetail2: not available yet");
    return 0;
}

uint32_t sceMpegGetAvcEsAu(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegGetAvcEsAu: not available yet");
    return 0;
}

// The argument is ignored, so a bad handle gets the same 0 as a good one.
uint32_t sceMpegAvcCscInfo(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcCscInfo: not available yet");
    return 0;
}

uint32_t sceMpegAvcCscMode(uint32_t) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcCscMode: not available yet");
    return 0;
}
