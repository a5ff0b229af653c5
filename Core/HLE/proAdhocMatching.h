#pragma once

// Matching between consoles: the packets, the member list rules, the two host threads of a
// running context, and the hand-over of its events to the guest handler.
//
// Locks nest in this order: a context's socket lock, the peer lock, then a context's event or
// send lock. The delivery lock is innermost and is the only one the callback drain takes
// besides the ad-hoc event lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/HLE/proAdhoc.h"

enum : int32_t {
    MATCHING_PACKET_PING = 0,
    MATCHING_PACKET_HELLO = 1,
    MATCHING_PACKET_JOIN = 2,
    MATCHING_PACKET_ACCEPT = 3,
    MATCHING_PACKET_CANCEL = 4,
    MATCHING_PACKET_BULK = 5,
    MATCHING_PACKET_BULK_ABORT = 6,
    MATCHING_PACKET_BIRTH = 7,
    MATCHING_PACKET_DEATH = 8,
    MATCHING_PACKET_BYE = 9,
};

enum : int32_t {
    MATCHING_EVENT_HELLO = 1,
    MATCHING_EVENT_JOIN = 2,
    MATCHING_EVENT_LEAVE = 3,
    MATCHING_EVENT_REJECT = 4,
    MATCHING_EVENT_CANCEL = 5,
    MATCHING_EVENT_ACCEPT = 6,
    MATCHING_EVENT_ESTABLISHED = 7,
    MATCHING_EVENT_TIMEOUT = 8,
    MATCHING_EVENT_ERROR = 9,
    MATCHING_EVENT_DISCONNECT = 10,
    MATCHING_EVENT_DATA = 11,
    MATCHING_EVENT_DATA_ACK = 12,
    MATCHING_EVENT_DATA_TIMEOUT = 13,
    MATCHING_EVENT_INTERNAL_PING = 100,
};

const char *MatchingOpcodeName(int32_t opcode);
const char *MatchingEventName(int32_t event);

// The longest option or data a guest may give: its packet, an ACCEPT with fifteen siblings
// included, still fits one UDP datagram.
inline constexpr int32_t kMaxMatchingPayload = 65507 - 9 - 15 * 6;

// Packets as they go on the wire.
std::vector<uint8_t> BuildMatchingOptionPacket(int32_t opcode, const uint8_t *option, int32_t length);
std::vector<uint8_t> BuildMatchingAccept(const uint8_t *option, int32_t length,
                                         const std::vector<std::array<uint8_t, 6>> &siblings);
std::vector<uint8_t> BuildMatchingMacPacket(int32_t opcode, const uint8_t mac[6]);

// A received packet's fields once its lengths are found to fit the n bytes received.
struct MatchingPacketView {
    const uint8_t *option = nullptr;  // option or data
    int32_t length = 0;
    int32_t siblingCount = 0;
    const uint8_t *siblings = nullptr;  // siblingCount MAC addresses
};
// HELLO, JOIN, CANCEL: n > 4, 0 <= L <= n - 5.
bool ParseMatchingOptionPacket(const uint8_t *packet, size_t n, MatchingPacketView *view);
// ACCEPT: n > 8, 0 <= L <= n - 9, 0 <= C <= (n - 9 - L) / 6.
bool ParseMatchingAccept(const uint8_t *packet, size_t n, MatchingPacketView *view);
// BULK: n > 5, 0 < D <= n - 5.
bool ParseMatchingBulk(const uint8_t *packet, size_t n, MatchingPacketView *view);

// Member list helpers; the caller holds the peer lock.
MatchingMember *FindMember(MatchingContext *context, const uint8_t mac[6]);
MatchingMember *FindMemberInState(MatchingContext *context, int32_t state);
int CountMembersInState(MatchingContext *context, int32_t state);
// The party size the guest sees, the console itself included.
int MatchingMemberCount(MatchingContext *context);
MatchingMember *AddMember(MatchingContext *context, const uint8_t mac[6], int32_t state, uint64_t lastPing);
void RemoveMember(MatchingContext *context, const uint8_t mac[6]);
void ClearMembers(MatchingContext *context);

// Queue records at the front of their queue: events for the guest handler, packets for the
// input thread to send.
void PostMatchingEvent(MatchingContext *context, int32_t event, const uint8_t mac[6], const uint8_t *data = nullptr,
                       int32_t length = 0);
void QueueMatchingPacket(MatchingContext *context, int32_t opcode, const uint8_t mac[6],
                         const uint8_t *data = nullptr, int32_t length = 0);

// The context's PDP socket: non-blocking sends and receives at the context's port.
int MatchingPdpCreate(const uint8_t mac[6], uint16_t port, int32_t bufferSize);
int MatchingPdpSend(int socketId, const uint8_t mac[6], uint16_t port, const uint8_t *data, int32_t length);
int MatchingPdpRecv(int socketId, uint8_t mac[6], uint16_t *port, uint8_t *buffer, int32_t *length);
void MatchingPdpDelete(int socketId);

// The host threads; their argument is the context id. The context lives until they are joined.
void InputLoop(int32_t contextId);
void EventLoop(int32_t contextId);

// Starts both threads when they do not run; clears their flags and joins them, the input
// thread first, outside the peer lock.
void StartMatchingThreads(MatchingContext *context);
void StopMatchingThreads(MatchingContext *context);
// As sceNetAdhocMatchingDelete does it: stopped first when running.
void DeleteMatchingContext(int32_t id);

// One event on its way to the guest handler (event thread): its own argument record, posted to
// the callback queue; waits until the handler returned, at most kMatchingCallbackWaitMs.
void DeliverMatchingEvent(MatchingContext *context, const MatchingQueueRecord &record, bool wait);
inline constexpr int kMatchingCallbackWaitMs = 250;

// The emulation thread's side. For a queued record: allocates the event's guest block (MAC at
// 0, data at 8), fills the record's addresses and gives the delivery's number; false when the
// record is no longer wanted or no block could be had.
bool BeginMatchingCall(uint32_t *record, uint64_t *delivery);
// When the handler returned: releases the block, and lets the event thread go on when it waits
// for this delivery.
void FinishMatchingCall(int32_t contextId, uint64_t delivery);
// Drops every delivery (releasing the blocks), as the end of matching does.
void DropMatchingDeliveries();
// Deliveries not yet finished, for tests.
int PendingMatchingDeliveries();

// What tests replace. The clock is the emulated one as last published (LastEmulatedMicros)
// when null.
struct MatchingHostOptions {
    uint64_t (*clockMicros)() = nullptr;
};
extern MatchingHostOptions matchingHostOptions;
uint64_t MatchingNow();

// The guest functions of "sceNetAdhocMatching". MAC addresses and buffers are guest addresses.
int sceNetAdhocMatchingInit(uint32_t poolSize);
int sceNetAdhocMatchingTerm();
int sceNetAdhocMatchingCreate(int mode, int maxnum, int port, int rxbuflen, int hello, int keepalive, int initcount,
                              int rexmt, uint32_t callbackAddr);
int sceNetAdhocMatchingStart(int id, int evthPri, int evthStack, int inthPri, int inthStack, int optLen,
                             uint32_t optDataAddr);
int sceNetAdhocMatchingStop(int id);
int sceNetAdhocMatchingDelete(int id);
int sceNetAdhocMatchingSelectTarget(int id, uint32_t macAddr, int optLen, uint32_t optDataAddr);
int sceNetAdhocMatchingCancelTarget(int id, uint32_t macAddr);
int sceNetAdhocMatchingCancelTargetWithOpt(int id, uint32_t macAddr, int optLen, uint32_t optDataAddr);
int sceNetAdhocMatchingGetHelloOpt(int id, uint32_t optLenAddr, uint32_t optDataAddr);
int sceNetAdhocMatchingSetHelloOpt(int id, int optLen, uint32_t optDataAddr);
int sceNetAdhocMatchingGetMembers(int id, uint32_t sizeAddr, uint32_t buf);
int sceNetAdhocMatchingSendData(int id, uint32_t macAddr, int dataLen, uint32_t dataAddr);
int sceNetAdhocMatchingAbortSendData(int id, uint32_t macAddr);
int sceNetAdhocMatchingGetPoolMaxAlloc();
int sceNetAdhocMatchingGetPoolStat(uint32_t poolstatPtr);
// The row of sceNetAdhocMatchingCreate: its ninth argument is the word at the stack pointer.
void WrapSceNetAdhocMatchingCreate();
