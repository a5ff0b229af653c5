// Guest MD5, SHA-1, SHA-256 and Adler-32. The digests are the foundation library's and zlib's;
// this file checks the guest ranges and keeps the block contexts.

#include "Core/HLE/sceMd5.h"

#include <zlib.h>

#include <map>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "common/sha256.h"

namespace {

constexpr int kFailed = -1;

// Keyed by the guest context address. The guest's own block is only checked, never used.
std::map<uint32_t, Md5Context> md5Contexts;
// Separate from the MD5 map, so one guest address can carry a running context of both kinds.
std::map<uint32_t, Sha1Context> sha1Contexts;

// Size for the range checks: a negative size counts as 0 bytes, where a plain cast would turn -1
// into 0xFFFFFFFF.
uint32_t Bytes(int size) {
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

// The data and digest ranges both lie wholly in guest memory.
bool ValidRanges(uint32_t data, uint32_t dataBytes, uint32_t digest, uint32_t digestBytes) {
    return IsValidGuestRange(data, dataBytes) && IsValidGuestRange(digest, digestBytes);
}

// The running context of that guest address; a context never initialised starts fresh.
template <typename Context, void (*Init)(Context *)>
Context &ContextAt(std::map<uint32_t, Context> &contexts, uint32_t address) {
    // try_emplace adds an entry only when the address has none, so Init runs once for a new entry
    // and a running context is left as it is. References into a std::map survive later insertions.
    auto [it, added] = contexts.try_emplace(address);
    if (added)
        Init(&it->second);
    return it->second;
}

// One-shot digest. The hash function and its output length are template arguments, so the length
// that is checked is tied to the function that writes it.
template <void (*Digest)(const uint8_t *, int32_t, uint8_t *), uint32_t kDigestBytes>
int DoDigest(uint32_t data, int size, uint32_t digest) {
    if (!ValidRanges(data, Bytes(size), digest, kDigestBytes))
        return kFailed;
    // The guest addresses become host pointers by plain addition, which is why both ranges are
    // checked before.
    Digest(GuestMemoryBase + data, size, GuestMemoryBase + digest);
    return 0;
}

template <typename Context, void (*Init)(Context *)>
int DoInit(std::map<uint32_t, Context> &contexts, uint32_t context) {
    // The single address is enough here, because the context block serves as a key and nothing is
    // written to it.
    if (!IsValidGuestAddress(context))
        return kFailed;
    // Creates the entry or reuses the one at this address; in both cases Init puts it back to the
    // starting state, discarding blocks hashed so far.
    Init(&contexts[context]);
    return 0;
}

template <typename Context, void (*Init)(Context *), void (*Update)(Context *, const uint8_t *, int32_t)>
int DoUpdate(std::map<uint32_t, Context> &contexts, uint32_t context, uint32_t data, int size) {
    if (!IsValidGuestAddress(context) || !IsValidGuestRange(data, Bytes(size)))
        return kFailed;
    // An update without a preceding init is accepted, since ContextAt initialises a new entry.
    // Successive updates add to the same state, so data may arrive in pieces of differing size.
    Update(&ContextAt<Context, Init>(contexts, context), GuestMemoryBase + data, size);
    return 0;
}

// A finished context is forgotten: its next use starts afresh, as after an init.
template <typename Context, void (*Init)(Context *), void (*Final)(Context *, uint8_t *), uint32_t kDigestBytes>
int DoResult(std::map<uint32_t, Context> &contexts, uint32_t context, uint32_t digest) {
    if (!IsValidGuestAddress(context) || !IsValidGuestRange(digest, kDigestBytes))
        return kFailed;
    // Final works on the entry inside the map, so the erase has to come after it. With no earlier
    // update the result is the digest of empty input.
    Final(&ContextAt<Context, Init>(contexts, context), GuestMemoryBase + digest);
    contexts.erase(context);
    return 0;
}

}  // namespace

// Contexts live in host memory under guest addresses, so entries left over would be continued by
// the next program that uses the same address without an init.
void __HashResetContexts() {
    md5Contexts.clear();
    sha1Contexts.clear();
}

int sceMd5Digest(uint32_t data, int size, uint32_t digest) {
    DEBUG_LOG(Hle, "sceMd5Digest(%08x, %d, %08x)", data, size, digest);
    // An MD5 digest is 16 bytes.
    return DoDigest<Md5Digest, 16>(data, size, digest);
}

int sceMd5BlockInit(uint32_t context) {
    DEBUG_LOG(Hle, "sceMd5BlockInit(%08x)", context);
    return DoInit<Md5Context, Md5Init>(md5Contexts, context);
}

int sceMd5BlockUpdate(uint32_t context, uint32_t data, int size) {
    DEBUG_LOG(Hle, "sceMd5BlockUpdate(%08x, %08x, %d)", context, data, size);
    return DoUpdate<Md5Context, Md5Init, Md5Update>(md5Contexts, context, data, size);
}

int sceMd5BlockResult(uint32_t context, uint32_t digest) {
    DEBUG_LOG(Hle, "sceMd5BlockResult(%08x, %08x)", context, digest);
    return DoResult<Md5Context, Md5Init, Md5Final, 16>(md5Contexts, context, digest);
}

int sceKernelUtilsMd5Digest(uint32_t data, int size, uint32_t digest) {
    DEBUG_LOG(Hle, "sceKernelUtilsMd5Digest(%08x, %d, %08x)", data, size, digest);
    return DoDigest<Md5Digest, 16>(data, size, digest);
}

// Works on the same map as sceMd5BlockInit, so a context begun through one family of calls can be
// continued and finished through the other.
int sceKernelUtilsMd5BlockInit(uint32_t context) {
    DEBUG_LOG(Hle, "sceKernelUtilsMd5BlockInit(%08x)", context);
    return DoInit<Md5Context, Md5Init>(md5Contexts, context);
}

int sceKernelUtilsMd5BlockUpdate(uint32_t context, uint32_t data, int size) {
    DEBUG_LOG(Hle, "sceKernelUtilsMd5BlockUpdate(%08x, %08x, %d)", context, data, size);
    return DoUpdate<Md5Context, Md5Init, Md5Update>(md5Contexts, context, data, size);
}

int sceKernelUtilsMd5BlockResult(uint32_t context, uint32_t digest) {
    DEBUG_LOG(Hle, "sceKernelUtilsMd5BlockResult(%08x, %08x)", context, digest);
    return DoResult<Md5Context, Md5Init, Md5Final, 16>(md5Contexts, context, digest);
}

int sceKernelUtilsSha1Digest(uint32_t data, int size, uint32_t digest) {
    DEBUG_LOG(Hle, "sceKernelUtilsSha1Digest(%08x, %d, %08x)", data, size, digest);
    // A SHA-1 digest is 20 bytes, so the guest needs a longer output buffer than for MD5.
    return DoDigest<Sha1Digest, 20>(data, size, digest);
}

int sceKernelUtilsSha1BlockInit(uint32_t context) {
    DEBUG_LOG(Hle, "sceKernelUtilsSha1BlockInit(%08x)", context);
    return DoInit<Sha1Context, Sha1Init>(sha1Contexts, context);
}

int sceKernelUtilsSha1BlockUpdate(uint32_t context, uint32_t data, int size) {
    DEBUG_LOG(Hle, "sceKernelUtilsSha1BlockUpdate(%08x, %08x, %d)", context, data, size);
    return DoUpdate<Sha1Context, Sha1Init, Sha1Update>(sha1Contexts, context, data, size);
}

int sceKernelUtilsSha1BlockResult(uint32_t context, uint32_t digest) {
    DEBUG_LOG(Hle, "sceKernelUtilsSha1BlockResult(%08x, %08x)", context, digest);
    return DoResult<Sha1Context, Sha1Init, Sha1Final, 20>(sha1Contexts, context, digest);
}

int sceSha256Digest(uint32_t data, int length, uint32_t digest) {
    INFO_LOG(Hle, "sceSha256Digest(data=%08x, len=%d, digest=%08x)", data, length, digest);
    // A negative length is refused outright here, unlike in DoDigest, where it counts as 0 for the
    // range check. Thus the casts below see non-negative values.
    if (length < 0 || !ValidRanges(data, static_cast<uint32_t>(length), digest, 32)) {
        ERROR_LOG(Hle, "sceSha256Digest(data=%08x, len=%d, digest=%08x) - bad address(es)", data, length, digest);
        return kFailed;
    }
    // The context lives for this one call; there are no block calls for SHA-256 here.
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, GuestMemoryBase + data, static_cast<uint32_t>(length));
    Sha256Final(&ctx, GuestMemoryBase + digest);
    return 0;
}

uint32_t sceAdler32(uint32_t adler, uint32_t data, uint32_t length) {
    INFO_LOG(Hle, "sceAdler32(adler=%08x, data=%08x, datalen=%08x)", adler, data, length);
    if (!IsValidGuestRange(data, length)) {
        ERROR_LOG(Hle, "sceAdler32(adler=%08x, data=%08x, datalen=%08x) - bad address(es)", adler, data, length);
        // All ones cannot be mistaken for a checksum, as both 16-bit halves of an Adler-32 stay
        // below 65521.
        return static_cast<uint32_t>(kFailed);
    }
    // adler is the running value, so a long input can be summed in parts by passing each result to
    // the next call. A fresh sum starts from 1: the single byte 0x61 then gives 0x00620062.
    return static_cast<uint32_t>(adler32(adler, GuestMemoryBase + data, length));
}

namespace {

// A row ties the import number to the wrapped function. The letter after the name describes the
// result and the string has one letter per parameter, so both must follow the function's
// signature: "xxi" is two addresses and a signed size.
const HLETableEntry kSceMd5Table[] = {
    {0x19884A15, &WrapHle<&sceMd5BlockInit>, "sceMd5BlockInit", 'i', "x", 0, 0},
    {0xA30206C2, &WrapHle<&sceMd5BlockUpdate>, "sceMd5BlockUpdate", 'i', "xxi", 0, 0},
    {0x4876AFFF, &WrapHle<&sceMd5BlockResult>, "sceMd5BlockResult", 'i', "xx", 0, 0},
    {0x98E31A9E, &WrapHle<&sceMd5Digest>, "sceMd5Digest", 'i', "xix", 0, 0},
};

const HLETableEntry kSceSha256Table[] = {
    {0x318A350C, &WrapHle<&sceSha256Digest>, "sceSha256Digest", 'i', "xix", 0, 0},
};

const HLETableEntry kSceAdlerTable[] = {
    {0x9702EF11, &WrapHle<&sceAdler32>, "sceAdler32", 'x', "xxx", 0, 0},
};

}  // namespace

void RegisterHleTable_sceMd5() {
    // The row count is computed from the array, so a new row needs no other change.
    RegisterModuleTable("sceMd5", sizeof(kSceMd5Table) / sizeof(kSceMd5Table[0]), kSceMd5Table);
}

void RegisterHleTable_sceSha256() {
    RegisterModuleTable("sceSha256", sizeof(kSceSha256Table) / sizeof(kSceSha256Table[0]), kSceSha256Table);
}

void RegisterHleTable_sceAdler() {
    RegisterModuleTable("sceAdler", sizeof(kSceAdlerTable) / sizeof(kSceAdlerTable[0]), kSceAdlerTable);
}
