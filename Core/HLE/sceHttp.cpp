// The HTTP library. There is no infrastructure networking, so nothing here opens a connection:
// every function that has a body logs its call as not implemented and reports success, which is
// enough for programs that link the library without needing a server.

#include <cstdint>
#include <string>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Host names, URLs and header texts are only logged; a longer text is cut.
constexpr uint32_t kMaxLoggedText = 256;

// A guest text for a log line: stops at its terminator, the end of its memory view or the cap,
// so an unterminated or invalid text never reads past guest memory.
std::string GuestText(uint32_t address) {
    // This is the distance to the end of the mapping. A text that starts 10 bytes before that end
    // yields at most 10 characters, even without a terminator.
    const uint32_t reachable = GuestBytesLeftInView(address);
    // The smaller bound wins: with 5000 bytes reachable, a URL of 300 characters is logged as its
    // first 256, with no sign that it was cut.
    const uint32_t limit = reachable < kMaxLoggedText ? reachable : kMaxLoggedText;
    std::string text;
    // The index is compared before the byte is read, so a limit of 0 gives an empty text without
    // touching memory.
    for (uint32_t i = 0; i < limit && GuestMemoryBase[address + i] != 0; i++)
        text.push_back(static_cast<char>(GuestMemoryBase[address + i]));
    return text;
}

// Gives %llx the exact type it expects. On some platforms uint64_t is unsigned long, which would
// not match the format in a variadic log call.
unsigned long long Wide(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Keeps neither the pool size nor a started flag. The other functions therefore succeed before
// this call, after it and after sceHttpEnd alike.
int32_t sceHttpInit(int32_t poolSize) {
    ERROR_LOG(Net, "UNIMPL sceHttpInit(%i)", poolSize);
    return 0;
}
int32_t sceHttpEnd() {
    ERROR_LOG(Net, "UNIMPL sceHttpEnd()");
    return 0;
}
// No memory is set aside, whatever size is asked for, so a zero or negative size succeeds too.
int32_t sceHttpInitCache(int32_t size) {
    ERROR_LOG(Net, "UNIMPL sceHttpInitCache(%d)", size);
    return 0;
}
int32_t sceHttpEndCache() {
    ERROR_LOG(Net, "UNIMPL sceHttpEndCache()");
    return 0;
}
// The id isn't checked, because no template, connection or request is recorded that it could be
// checked against.
int32_t sceHttpEnableCache(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpEnableCache(%d)", id);
    return 0;
}
int32_t sceHttpDisableCache(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpDisableCache(%d)", id);
    return 0;
}
// The arguments are logged as plain numbers and not followed, so no guest memory is read or
// written.
uint32_t sceHttpGetProxy(int32_t id, uint32_t activate, uint32_t mode, uint32_t host, int32_t length, uint32_t port) {
    ERROR_LOG(Net, "UNIMPL sceHttpGetProxy(%d, %x, %x, %x, %d, %x)", id, activate, mode, host, length, port);
    return 0;
}
// The word at statusAddress is left alone. After this success a guest reads back whatever it had
// put there itself.
int32_t sceHttpGetStatusCode(int32_t request, uint32_t statusAddress) {
    ERROR_LOG(Net, "UNIMPL sceHttpGetStatusCode(%d, %x)", request, statusAddress);
    return 0;
}
// The buffer stays unwritten. A guest that takes the result as a byte count sees 0, the usual sign
// that the body has ended.
int32_t sceHttpReadData(int32_t request, uint32_t buffer, uint32_t size) {
    ERROR_LOG(Net, "UNIMPL sceHttpReadData(%d, %x, %x)", request, buffer, size);
    return 0;
}
// The body is not read from guest memory, so a bad data address makes no difference to the result.
int32_t sceHttpSendRequest(int32_t request, uint32_t data, uint32_t size) {
    ERROR_LOG(Net, "UNIMPL sceHttpSendRequest(%d, %x, %x)", request, data, size);
    return 0;
}
// There is nothing to free: deleting the same id twice, or one that was never created, gives 0 as
// well.
int32_t sceHttpDeleteRequest(int32_t request) {
    ERROR_LOG(Net, "UNIMPL sceHttpDeleteRequest(%d)", request);
    return 0;
}
int32_t sceHttpDeleteHeader(int32_t id, uint32_t nameAddress) {
    // GuestText returns a temporary string that lives until the whole log expression ends, so
    // c_str() is valid while the line is formatted. Storing that pointer first and logging it
    // later would leave it dangling.
    ERROR_LOG(Net, "UNIMPL sceHttpDeleteHeader(%d, %s)", id, GuestText(nameAddress).c_str());
    return 0;
}
int32_t sceHttpDeleteConnection(int32_t connection) {
    ERROR_LOG(Net, "UNIMPL sceHttpDeleteConnection(%d)", connection);
    return 0;
}
// The value is neither stored nor checked, so negative timeouts are accepted; no operation here
// waits long enough to use one.
int32_t sceHttpSetConnectTimeOut(int32_t id, int32_t timeout) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetConnectTimeout(%d, %d)", id, timeout);
    return 0;
}
int32_t sceHttpSetSendTimeOut(int32_t id, int32_t timeout) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetSendTimeout(%d, %d)", id, timeout);
    return 0;
}
// The host is logged as an address, whereas sceHttpCreateConnection reads its host as text.
uint32_t sceHttpSetProxy(int32_t id, uint32_t activate, uint32_t mode, uint32_t host, int32_t port) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetProxy(%d, %x, %x, %x, %d)", id, activate, mode, host, port);
    return 0;
}
int32_t sceHttpEnableCookie(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpEnableCookie(%d)", id);
    return 0;
}
// Keeps no setting, so the matching disable call has nothing to undo and the two can come in any
// order.
int32_t sceHttpEnableKeepAlive(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpEnableKeepAlive(%d)", id);
    return 0;
}
int32_t sceHttpDisableCookie(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpDisableCookie(%d)", id);
    return 0;
}
int32_t sceHttpDisableKeepAlive(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpDisableKeepAlive(%d)", id);
    return 0;
}
// The four values go to the log in order and nothing else depends on them, so any combination
// succeeds.
int32_t sceHttpsInit(int32_t unknown1, int32_t unknown2, int32_t unknown3, int32_t unknown4) {
    ERROR_LOG(Net, "UNIMPL sceHttpsInit(%d, %d, %d, %d)", unknown1, unknown2, unknown3, unknown4);
    return 0;
}
int32_t sceHttpsEnd() {
    ERROR_LOG(Net, "UNIMPL sceHttpsEnd()");
    return 0;
}
// The 0 returned also serves as the request id, which all requests then share. That works because
// the functions taking a request accept any id.
int32_t sceHttpCreateRequest(int32_t connection, int32_t method, uint32_t pathAddress, uint64_t contentLength) {
    // The length is logged in hexadecimal: 4096 bytes appear as 1000.
    ERROR_LOG(Net, "UNIMPL sceHttpCreateRequest(%d, %d, %s, %llx)", connection, method,
              GuestText(pathAddress).c_str(), Wide(contentLength));
    return 0;
}
// As with requests, the success value doubles as the connection id, so two connections can't be
// told apart by it.
int32_t sceHttpCreateConnection(int32_t templateId, uint32_t hostAddress, uint32_t schemeAddress, uint32_t port,
                                int32_t keepAlive) {
    // Each GuestText call makes its own string, so both pointers are valid at once. A shared
    // static buffer would print one text twice. The port is cast because %d expects a signed int.
    ERROR_LOG(Net, "UNIMPL sceHttpCreateConnection(%d, %s, %s, %d, %d)", templateId, GuestText(hostAddress).c_str(),
              GuestText(schemeAddress).c_str(), static_cast<int32_t>(port), keepAlive);
    return 0;
}
// The word at errnoAddress isn't written, so no error number reaches the guest this way.
int32_t sceHttpGetNetworkErrno(int32_t request, uint32_t errnoAddress) {
    ERROR_LOG(Net, "UNIMPL sceHttpGetNetworkErrno(%d, %x)", request, errnoAddress);
    return 0;
}
// Name and value are read for the log line alone. They aren't attached to the id, so mode has
// nothing to act on.
int32_t sceHttpAddExtraHeader(int32_t id, uint32_t nameAddress, uint32_t valueAddress, int32_t mode) {
    ERROR_LOG(Net, "UNIMPL sceHttpAddExtraHeader(%d, %s, %s, %d)", id, GuestText(nameAddress).c_str(),
              GuestText(valueAddress).c_str(), mode);
    return 0;
}
// No request is ever under way, so there is no transfer to stop and no thread to wake.
int32_t sceHttpAbortRequest(int32_t request) {
    ERROR_LOG(Net, "UNIMPL sceHttpAbortRequest(%d)", request);
    return 0;
}
int32_t sceHttpDeleteTemplate(int32_t templateId) {
    ERROR_LOG(Net, "UNIMPL sceHttpDeleteTemplate(%d)", templateId);
    return 0;
}
// The three guest function addresses are logged but not kept, so the guest's allocator gets no
// calls from this module.
int32_t sceHttpSetMallocFunction(uint32_t mallocFunc, uint32_t freeFunc, uint32_t reallocFunc) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetMallocFunction(%x, %x, %x)", mallocFunc, freeFunc, reallocFunc);
    return 0;
}
int32_t sceHttpSetResolveRetry(int32_t id, int32_t count) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetResolveRetry(%d, %d)", id, count);
    return 0;
}
// Host names aren't resolved, so neither this timeout nor the retry count above changes any
// behaviour.
int32_t sceHttpSetResolveTimeOut(int32_t id, int32_t timeout) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetResolveTimeOut(%d, %d)", id, timeout);
    return 0;
}
// The callback address is dropped after logging, so the guest function isn't called from here.
int32_t sceHttpSetAuthInfoCB(int32_t id, uint32_t callback) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetAuthInfoCB(%d, %x)", id, callback);
    return 0;
}
int32_t sceHttpEnableRedirect(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpEnableRedirect(%d)", id);
    return 0;
}
int32_t sceHttpEnableAuth(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpEnableAuth(%d)", id);
    return 0;
}
int32_t sceHttpDisableRedirect(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpDisableRedirect(%d)", id);
    return 0;
}
int32_t sceHttpDisableAuth(int32_t id) {
    ERROR_LOG(Net, "UNIMPL sceHttpDisableAuth(%d)", id);
    return 0;
}
// Writes no cookie anywhere. The matching sceHttpLoadSystemCookie restores none, so a guest that
// saves and then loads sees two successes and no data.
int32_t sceHttpSaveSystemCookie() {
    ERROR_LOG(Net, "UNIMPL sceHttpSaveSystemCookie()");
    return 0;
}
int32_t sceHttpsLoadDefaultCert(int32_t unknown1, int32_t unknown2) {
    ERROR_LOG(Net, "UNIMPL sceHttpLoadDefaultCert(%d, %d)", unknown1, unknown2);
    return 0;
}
int32_t sceHttpLoadSystemCookie() {
    ERROR_LOG(Net, "UNIMPL sceHttpLoadSystemCookie()");
    return 0;
}
// A guest that makes two templates gets the id 0 for both. The agent text is read just for
// logging, so an invalid address shows up as an empty name.
int32_t sceHttpCreateTemplate(uint32_t agentAddress, int32_t version, int32_t proxy) {
    ERROR_LOG(Net, "UNIMPL sceHttpCreateTemplate(%s, %d, %d)", GuestText(agentAddress).c_str(), version, proxy);
    return 0;
}
// The URL isn't parsed, so a malformed one succeeds too; the log shows at most its first 256
// characters.
int32_t sceHttpCreateRequestWithURL(int32_t connection, int32_t method, uint32_t urlAddress, uint64_t contentLength) {
    ERROR_LOG(Net, "UNIMPL sceHttpCreateRequestWithURL(%d, %d, %s, %llx)", connection, method,
              GuestText(urlAddress).c_str(), Wide(contentLength));
    return 0;
}
// Host, scheme and port aren't split out of the URL, and the connection id is 0 as in
// sceHttpCreateConnection.
int32_t sceHttpCreateConnectionWithURL(int32_t templateId, uint32_t urlAddress, int32_t keepAlive) {
    ERROR_LOG(Net, "UNIMPL sceHttpCreateConnectionWithURL(%d, %s, %d)", templateId, GuestText(urlAddress).c_str(),
              keepAlive);
    return 0;
}
// This timeout is unsigned and logged in hexadecimal, unlike the other ones: 1000000 appears as
// f4240.
int32_t sceHttpSetRecvTimeOut(int32_t id, uint32_t timeout) {
    ERROR_LOG(Net, "UNIMPL sceHttpSetRecvTimeOut(%d, %x)", id, timeout);
    return 0;
}
// Neither output address is written, so the guest gets no header text and no length despite the
// success.
int32_t sceHttpGetAllHeader(int32_t request, uint32_t headerAddress, uint32_t sizeAddress) {
    ERROR_LOG(Net, "UNIMPL sceHttpGetAllHeader(%d, %x, %x)", request, headerAddress, sizeAddress);
    return 0;
}
int32_t sceHttpGetContentLength(int32_t request, uint64_t contentLength) {
    ERROR_LOG(Net, "UNIMPL sceHttpGetContentLength(%d, %llx)", request, Wide(contentLength));
    return 0;
}

// Links each function id to its handler and name. Rows with a null handler and the result code '?'
// have a name but no body, so giving one a body also means replacing these fields.
const HLETableEntry kSceHttpTable[] = {
    {0xAB1ABE07, &WrapHle<&sceHttpInit>, "sceHttpInit", 'i', "", 0, 0},
    {0xD1C8945E, &WrapHle<&sceHttpEnd>, "sceHttpEnd", 'i', "", 0, 0},
    {0xA6800C34, &WrapHle<&sceHttpInitCache>, "sceHttpInitCache", 'i', "", 0, 0},
    {0x78B54C09, &WrapHle<&sceHttpEndCache>, "sceHttpEndCache", 'i', "", 0, 0},
    {0x59E6D16F, &WrapHle<&sceHttpEnableCache>, "sceHttpEnableCache", 'i', "", 0, 0},
    {0xCCBD167A, &WrapHle<&sceHttpDisableCache>, "sceHttpDisableCache", 'i', "", 0, 0},
    {0xD70D4847, &WrapHle<&sceHttpGetProxy>, "sceHttpGetProxy", 'x', "xxxxxx", 0, 0},
    {0x4CC7D78F, &WrapHle<&sceHttpGetStatusCode>, "sceHttpGetStatusCode", 'i', "", 0, 0},
    {0xEDEEB999, &WrapHle<&sceHttpReadData>, "sceHttpReadData", 'i', "", 0, 0},
    {0xBB70706F, &WrapHle<&sceHttpSendRequest>, "sceHttpSendRequest", 'i', "", 0, 0},
    {0xA5512E01, &WrapHle<&sceHttpDeleteRequest>, "sceHttpDeleteRequest", 'i', "", 0, 0},
    {0x15540184, &WrapHle<&sceHttpDeleteHeader>, "sceHttpDeleteHeader", 'i', "", 0, 0},
    {0x5152773B, &WrapHle<&sceHttpDeleteConnection>, "sceHttpDeleteConnection", 'i', "", 0, 0},
    {0x8ACD1F73, &WrapHle<&sceHttpSetConnectTimeOut>, "sceHttpSetConnectTimeOut", 'i', "", 0, 0},
    {0x9988172D, &WrapHle<&sceHttpSetSendTimeOut>, "sceHttpSetSendTimeOut", 'i', "", 0, 0},
    {0xF0F46C62, &WrapHle<&sceHttpSetProxy>, "sceHttpSetProxy", 'x', "xxxxx", 0, 0},
    {0x0DAFA58F, &WrapHle<&sceHttpEnableCookie>, "sceHttpEnableCookie", 'i', "", 0, 0},
    {0x78A0D3EC, &WrapHle<&sceHttpEnableKeepAlive>, "sceHttpEnableKeepAlive", 'i', "", 0, 0},
    {0x0B12ABFB, &WrapHle<&sceHttpDisableCookie>, "sceHttpDisableCookie", 'i', "", 0, 0},
    {0xC7EF2559, &WrapHle<&sceHttpDisableKeepAlive>, "sceHttpDisableKeepAlive", 'i', "", 0, 0},
    {0xE4D21302, &WrapHle<&sceHttpsInit>, "sceHttpsInit", 'i', "iiii", 0, 0},
    {0xF9D8EB63, &WrapHle<&sceHttpsEnd>, "sceHttpsEnd", 'i', "", 0, 0},
    {0x47347B50, &WrapHle<&sceHttpCreateRequest>, "sceHttpCreateRequest", 'i', "iisX", 0, 0},
    {0x8EEFD953, &WrapHle<&sceHttpCreateConnection>, "sceHttpCreateConnection", 'i', "issxi", 0, 0},
    {0xD081EC8F, &WrapHle<&sceHttpGetNetworkErrno>, "sceHttpGetNetworkErrno", 'i', "", 0, 0},
    {0x3EABA285, &WrapHle<&sceHttpAddExtraHeader>, "sceHttpAddExtraHeader", 'i', "issi", 0, 0},
    {0xC10B6BD9, &WrapHle<&sceHttpAbortRequest>, "sceHttpAbortRequest", 'i', "", 0, 0},
    {0xFCF8C055, &WrapHle<&sceHttpDeleteTemplate>, "sceHttpDeleteTemplate", 'i', "", 0, 0},
    {0xF49934F6, &WrapHle<&sceHttpSetMallocFunction>, "sceHttpSetMallocFunction", 'i', "", 0, 0},
    {0x03D9526F, &WrapHle<&sceHttpSetResolveRetry>, "sceHttpSetResolveRetry", 'i', "", 0, 0},
    {0x47940436, &WrapHle<&sceHttpSetResolveTimeOut>, "sceHttpSetResolveTimeOut", 'i', "", 0, 0},
    {0x2A6C3296, &WrapHle<&sceHttpSetAuthInfoCB>, "sceHttpSetAuthInfoCB", 'i', "", 0, 0},
    {0x0809C831, &WrapHle<&sceHttpEnableRedirect>, "sceHttpEnableRedirect", 'i', "", 0, 0},
    {0x9FC5F10D, &WrapHle<&sceHttpEnableAuth>, "sceHttpEnableAuth", 'i', "", 0, 0},
    {0x1A0EBB69, &WrapHle<&sceHttpDisableRedirect>, "sceHttpDisableRedirect", 'i', "", 0, 0},
    {0xAE948FEE, &WrapHle<&sceHttpDisableAuth>, "sceHttpDisableAuth", 'i', "", 0, 0},
    {0x76D1363B, &WrapHle<&sceHttpSaveSystemCookie>, "sceHttpSaveSystemCookie", 'i', "", 0, 0},
    {0x87797BDD, &WrapHle<&sceHttpsLoadDefaultCert>, "sceHttpsLoadDefaultCert", 'i', "", 0, 0},
    {0xF1657B22, &WrapHle<&sceHttpLoadSystemCookie>, "sceHttpLoadSystemCookie", 'i', "", 0, 0},
    {0x9B1F1F36, &WrapHle<&sceHttpCreateTemplate>, "sceHttpCreateTemplate", 'i', "", 0, 0},
    {0xB509B09E, &WrapHle<&sceHttpCreateRequestWithURL>, "sceHttpCreateRequestWithURL", 'i', "iisX", 0, 0},
    {0xCDF8ECB9, &WrapHle<&sceHttpCreateConnectionWithURL>, "sceHttpCreateConnectionWithURL", 'i', "", 0, 0},
    {0x1F0FC3E3, &WrapHle<&sceHttpSetRecvTimeOut>, "sceHttpSetRecvTimeOut", 'i', "", 0, 0},
    {0xDB266CCF, &WrapHle<&sceHttpGetAllHeader>, "sceHttpGetAllHeader", 'i', "", 0, 0},
    {0x0282A3BD, &WrapHle<&sceHttpGetContentLength>, "sceHttpGetContentLength", 'i', "", 0, 0},
    {0x7774BF4C, nullptr, "sceHttpAddCookie", '?', "", 0, 0},
    {0x68AB0F86, nullptr, "sceHttpsInitWithPath", '?', "", 0, 0},
    {0xB3FAF831, nullptr, "sceHttpsDisableOption", '?', "", 0, 0},
    {0x2255551E, nullptr, "sceHttpGetNetworkPspError", '?', "", 0, 0},
    {0xAB1540D5, nullptr, "sceHttpsGetSslError", '?', "", 0, 0},
    {0xA4496DE5, nullptr, "sceHttpSetRedirectCallback", '?', "", 0, 0},
    {0x267618F4, nullptr, "sceHttpSetAuthInfoCallback", '?', "", 0, 0},
    {0x569A1481, nullptr, "sceHttpsSetSslCallback", '?', "", 0, 0},
    {0xBAC31BF1, nullptr, "sceHttpsEnableOption", '?', "", 0, 0},
};

}  // namespace

// The count is worked out from the array, so new rows are registered without a further change.
void RegisterHleTable_sceHttp() {
    RegisterModuleTable("sceHttp", sizeof(kSceHttpTable) / sizeof(kSceHttpTable[0]), kSceHttpTable);
}
