/*
 * Runs each matching context on two host threads. InputLoop broadcasts HELLO and PING, sends what
 * QueueMatchingPacket left, receives one packet per pass and lets HandlePacket change the member
 * list and post events; EventLoop turns those events into deliveries. BeginMatchingCall and then
 * FinishMatchingCall bracket the guest handler of a delivery. The peer lock guards members and the
 * context list, eventLock and sendLock one queue each, deliveryLock the deliveries. Packets are
 * sent after the peer lock is released, because the socket lock must not be taken inside it.
 */
#include "Core/HLE/proAdhocMatching.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "Core/Core.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/HLE/sceNet.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Log.h"
#include "common/SystemText.h"
#include "framework/base/timeutil.h"

MatchingHostOptions matchingHostOptions;

uint64_t MatchingNow() {
    if (matchingHostOptions.clockMicros)
        return matchingHostOptions.clockMicros();
    // The threads must not read the scheduler; the emulation thread publishes its clock.
    return LastEmulatedMicros();
}

int MatchingPdpCreate(const uint8_t mac[6], uint16_t port, int32_t bufferSize) {
    return sceNetAdhocPdpCreate(mac, port, bufferSize, 0);
}

int MatchingPdpSend(int socketId, const uint8_t mac[6], uint16_t port, const uint8_t *data, int32_t length) {
    return sceNetAdhocPdpSend(socketId, mac, port, data, length, 0, 1);
}

// InputLoop passes the buffer size in length and reads the number of received bytes from it
// afterwards.
int MatchingPdpRecv(int socketId, uint8_t mac[6], uint16_t *port, uint8_t *buffer, int32_t *length) {
    return sceNetAdhocPdpRecv(socketId, mac, port, buffer, length, 0, 1);
}

void MatchingPdpDelete(int socketId) {
    sceNetAdhocPdpDelete(socketId, 0);
}

namespace {

const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Little-endian, byte by byte, so neither host order nor alignment matters: 0x01020304 is stored
// as 04 03 02 01.
void PutS32(std::vector<uint8_t> &out, size_t at, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
    out[at + 2] = static_cast<uint8_t>(v >> 16);
    out[at + 3] = static_cast<uint8_t>(v >> 24);
}

// The bytes are widened to unsigned first, because shifting a byte of 0x80 or more by 24 would
// overflow a signed int. Lengths above 0x7FFFFFFF come out negative, which the parsers refuse.
int32_t GetS32(const uint8_t *at) {
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

void LogRemoval(const uint8_t *mac) {
    INFO_LOG(Net, "Removing Peer %02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// To a child both its parent and its siblings, listed as MEMBER_CHILD, are established; to a
// parent only its children are. HandlePacket takes BULK data from such members alone, and
// ExpireMembers reports a timeout only for them.
bool IsEstablished(const MatchingContext *context, int32_t state) {
    switch (context->mode) {
    case MATCHING_MODE_PARENT:
        return state == MEMBER_CHILD;
    case MATCHING_MODE_CHILD:
        return state == MEMBER_PARENT || state == MEMBER_CHILD;
    default:
        return state == MEMBER_P2P;
    }
}

// Whether the context still looks for members: HELLOs are sent and JOINs considered.
bool HasRoom(MatchingContext *context) {
    // maxnum counts the parent itself: with maxnum 4 there is room while fewer than 3 children are
    // in. MatchingMemberCount adds the parent in the same way.
    if (context->mode == MATCHING_MODE_PARENT)
        return CountMembersInState(context, MEMBER_CHILD) < context->maxnum - 1;
    if (context->mode == MATCHING_MODE_P2P)
        return FindMemberInState(context, MEMBER_P2P) == nullptr;
    return false;
}

// A child without a parent, or a peer without a partner: HELLO and ACCEPT are for it.
bool IsUnpaired(MatchingContext *context) {
    if (context->mode == MATCHING_MODE_CHILD)
        return FindMemberInState(context, MEMBER_PARENT) == nullptr;
    if (context->mode == MATCHING_MODE_P2P)
        return FindMemberInState(context, MEMBER_P2P) == nullptr;
    return false;
}

int SendPacket(MatchingContext *context, const uint8_t mac[6], const std::vector<uint8_t> &packet) {
    // Sending, receiving and deleting the socket all take this lock, and the peer lock must be
    // free at this point.
    std::lock_guard<std::recursive_mutex> socket(context->socketLock);
    return MatchingPdpSend(context->socketId, mac, context->port, packet.data(), static_cast<int>(packet.size()));
}

// Idles while the emulation steps; false once the flag is cleared meanwhile.
bool SleepOneRound(const std::atomic<bool> &running) {
    SleepMilliseconds(1);
    while (CoreControl::IsStepping()) {
        if (!running)
            return false;
        SleepMilliseconds(1);
    }
    return true;
}

// One event handed to the guest: its own argument record and guest block, until its handler
// returns (or matching ends).
struct MatchingDelivery {
    // matchingEvents holds a pointer to this array, and BeginMatchingCall finds the delivery by
    // that address.
    uint32_t args[6] = {};
    // Tells deliveries apart, so that a handler that returns late does not end the wait for a
    // newer one.
    uint64_t serial = 0;
    int32_t contextId = 0;
    uint8_t mac[6] = {};
    std::vector<uint8_t> data;
    uint32_t block = 0;  // set once the drain has handed it to the guest
};
// Where adhocEventLock is needed too, that one is taken first.
std::mutex deliveryLock;
// A list, not a vector: its elements keep their address when others come or go, which the pointers
// in matchingEvents depend on.
std::list<MatchingDelivery> deliveries;
uint64_t nextDelivery = 1;

// Time has passed since the packet was queued, so JOIN, ACCEPT, BULK and BIRTH look the member up
// again and send nothing when it is gone; JOIN and ACCEPT also require a fitting state.
void SendQueuedPacket(MatchingContext *context, const MatchingQueueRecord &record) {
    const uint8_t *data = record.data.data();
    const int32_t length = static_cast<int32_t>(record.data.size());
    switch (record.code) {
    case MATCHING_PACKET_JOIN: {
        bool outgoing = false;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            const MatchingMember *member = FindMember(context, record.mac);
            outgoing = member && member->state == MEMBER_OUTGOING;
        }
        if (outgoing)
            SendPacket(context, record.mac, BuildMatchingOptionPacket(MATCHING_PACKET_JOIN, data, length));
        break;
    }
    case MATCHING_PACKET_ACCEPT: {
        std::vector<std::array<uint8_t, 6>> siblings;
        bool accepted = false;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            const MatchingMember *member = FindMember(context, record.mac);
            accepted = member && (member->state == MEMBER_CHILD || member->state == MEMBER_P2P);
            // The new child learns of its siblings here. With children A and B present and C
            // accepted, C receives the addresses of A and B; its own is left out. They are copied
            // because the send must wait until the lock is released.
            if (accepted && context->mode == MATCHING_MODE_PARENT) {
                for (const MatchingMember &other : context->members) {
                    if (other.state == MEMBER_CHILD && memcmp(other.mac, record.mac, 6) != 0) {
                        std::array<uint8_t, 6> mac;
                        memcpy(mac.data(), other.mac, 6);
                        siblings.push_back(mac);
                    }
                }
            }
        }
        if (accepted) {
            SendPacket(context, record.mac, BuildMatchingAccept(data, length, siblings));
            PostMatchingEvent(context, MATCHING_EVENT_ESTABLISHED, record.mac);
        }
        break;
    }
    case MATCHING_PACKET_CANCEL: {
        SendPacket(context, record.mac, BuildMatchingOptionPacket(MATCHING_PACKET_CANCEL, data, length));
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        if (FindMember(context, record.mac)) {
            // A child drops its whole list, siblings included; a parent or P2P console drops only
            // the addressed member.
            if (context->mode == MATCHING_MODE_CHILD)
                ClearMembers(context);
            else
                RemoveMember(context, record.mac);
        }
        break;
    }
    case MATCHING_PACKET_BULK: {
        bool member = false;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            member = FindMember(context, record.mac) != nullptr;
        }
        if (!member)
            break;
        SendPacket(context, record.mac, BuildMatchingOptionPacket(MATCHING_PACKET_BULK, data, length));
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            // Looked up again: the list may have changed while the lock was free for the send, and
            // an old pointer would be stale.
            if (MatchingMember *target = FindMember(context, record.mac))
                target->sending = false;
        }
        // Follows the local send; no reply from the receiver is awaited.
        PostMatchingEvent(context, MATCHING_EVENT_DATA_ACK, record.mac);
        break;
    }
    case MATCHING_PACKET_BIRTH: {
        std::vector<std::array<uint8_t, 6>> others;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            if (!FindMember(context, record.mac))
                break;
            for (const MatchingMember &other : context->members) {
                if (other.state == MEMBER_CHILD && memcmp(other.mac, record.mac, 6) != 0) {
                    std::array<uint8_t, 6> mac;
                    memcpy(mac.data(), other.mac, 6);
                    others.push_back(mac);
                }
            }
        }
        const std::vector<uint8_t> packet = BuildMatchingMacPacket(MATCHING_PACKET_BIRTH, record.mac);
        for (const std::array<uint8_t, 6> &to : others) {
            const uint8_t *m = to.data();
            if (SendPacket(context, m, packet) < 0)
                WARN_LOG(Net, "InputLoop: Failed to Send BIRTH to %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3],
                         m[4], m[5]);
            else
                INFO_LOG(Net, "InputLoop: Sending BIRTH to %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                         m[5]);
        }
        break;
    }
    default:
        break;
    }
}

// The caller holds the peer lock.
// A refused JOIN sets rejectJoin: the caller answers with CANCEL once it let go of the peer lock.
void HandlePacket(MatchingContext *context, const uint8_t *sender, const uint8_t *packet, size_t n, uint64_t now,
                  bool *rejectJoin) {
    // Null for an unknown sender. Adding or erasing members makes this pointer stale, so the cases
    // use sender once they have changed the list.
    MatchingMember *member = FindMember(context, sender);
    MatchingPacketView view;
    const int32_t mode = context->mode;
    switch (packet[0]) {
    case MATCHING_PACKET_PING:
        if (member)
            member->lastPing = now;
        break;
    case MATCHING_PACKET_HELLO:
        if (!IsUnpaired(context) || !ParseMatchingOptionPacket(packet, n, &view))
            break;
        // A known member keeps its state, so a repeated HELLO does not undo a JOIN that is under
        // way; its lastPing is not renewed either.
        if (!member)
            AddMember(context, sender, MEMBER_SEEN, now);
        PostMatchingEvent(context, MATCHING_EVENT_HELLO, sender, view.option, view.length);
        break;
    case MATCHING_PACKET_JOIN:
        // Malformed ones are dropped silently, as every malformed packet is.
        if (mode == MATCHING_MODE_CHILD || !ParseMatchingOptionPacket(packet, n, &view))
            break;
        if (HasRoom(context)) {
            // A parent with room drops a JOIN from a console it already lists, so a repeated one
            // does not raise a second event.
            if (member && mode == MATCHING_MODE_PARENT)
                break;
            if (member)
                member->state = MEMBER_INCOMING;
            else
                AddMember(context, sender, MEMBER_INCOMING, now);
            PostMatchingEvent(context, MATCHING_EVENT_JOIN, sender, view.option, view.length);
            break;
        }
        INFO_LOG(Net, "Join Event(2) Rejected");
        *rejectJoin = true;
        break;
    case MATCHING_PACKET_ACCEPT: {
        if (!IsUnpaired(context) || !ParseMatchingAccept(packet, n, &view))
            break;
        // Only the console this one has asked may accept; an ACCEPT from another sender is
        // dropped.
        MatchingMember *target = FindMemberInState(context, MEMBER_OUTGOING);
        if (!target || target != member)
            break;
        member->state = mode == MATCHING_MODE_CHILD ? MEMBER_PARENT : MEMBER_P2P;
        // Drops everyone the console was still negotiating with. The sender got its new state
        // above, so it stays. The index moves on only when an entry is kept, because erasing
        // shifts the next one into its place.
        for (size_t i = 0; i < context->members.size();) {
            const int32_t state = context->members[i].state;
            if (state == MEMBER_PARENT || state == MEMBER_CHILD || state == MEMBER_P2P) {
                i++;
                continue;
            }
            LogRemoval(context->members[i].mac);
            context->members.erase(context->members.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (mode == MATCHING_MODE_CHILD) {
            for (int32_t i = 0; i < view.siblingCount; i++) {
                const uint8_t *m = view.siblings + 6 * i;
                // A sibling that is already known, or this console itself, is not added twice.
                if (memcmp(m, context->mac, 6) == 0)
                    continue;
                if (MatchingMember *known = FindMember(context, m)) {
                    // The parent's entry keeps its state, or this child would count as unpaired
                    // again.
                    if (known->state != MEMBER_PARENT)
                        known->state = MEMBER_CHILD;
                } else {
                    AddMember(context, m, MEMBER_CHILD, now);
                }
                INFO_LOG(Net, "Accepting Peer %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
                PostMatchingEvent(context, MATCHING_EVENT_ESTABLISHED, m);
            }
        }
        PostMatchingEvent(context, MATCHING_EVENT_ESTABLISHED, sender);
        // EventLoop hands out a batch newest first, so when one batch holds all of these, the
        // guest gets ACCEPT first, then ESTABLISHED for the sender, then those for the siblings.
        PostMatchingEvent(context, MATCHING_EVENT_ACCEPT, sender, view.option, view.length);
        break;
    }
    case MATCHING_PACKET_CANCEL: {
        if (!member || !ParseMatchingOptionPacket(packet, n, &view))
            break;
        // What a CANCEL means follows from the member's state here: an outgoing request was
        // refused, an incoming one withdrawn, or a pairing ended. In other states, such as
        // MEMBER_SEEN, event stays 0 and nothing happens.
        int32_t event = 0;
        if (mode == MATCHING_MODE_CHILD) {
            if (member->state == MEMBER_OUTGOING) {
                event = MATCHING_EVENT_REJECT;
            } else if (member->state == MEMBER_PARENT) {
                // Without its parent the child has lost the whole group, so each sibling is
                // reported as leaving too. The events copy addresses and option data, so the list
                // can be cleared right after.
                for (const MatchingMember &m : context->members)
                    if (m.state == MEMBER_PARENT || m.state == MEMBER_CHILD)
                        PostMatchingEvent(context, MATCHING_EVENT_LEAVE, m.mac, view.option, view.length);
                ClearMembers(context);
                break;
            }
        } else if (mode == MATCHING_MODE_PARENT) {
            if (member->state == MEMBER_INCOMING)
                event = MATCHING_EVENT_CANCEL;
            else if (member->state == MEMBER_CHILD)
                event = MATCHING_EVENT_LEAVE;
        } else {
            if (member->state == MEMBER_OUTGOING)
                event = MATCHING_EVENT_REJECT;
            else if (member->state == MEMBER_P2P)
                event = MATCHING_EVENT_LEAVE;
            else if (member->state == MEMBER_INCOMING)
                event = MATCHING_EVENT_CANCEL;
        }
        if (event == 0)
            break;
        PostMatchingEvent(context, event, sender, view.option, view.length);
        RemoveMember(context, sender);
        break;
    }
    case MATCHING_PACKET_BULK:
        if (!member || !IsEstablished(context, member->state) || !ParseMatchingBulk(packet, n, &view))
            break;
        PostMatchingEvent(context, MATCHING_EVENT_DATA, sender, view.option, view.length);
        break;
    case MATCHING_PACKET_BIRTH:
    case MATCHING_PACKET_DEATH: {
        // An address needs 7 bytes with the opcode, and only the own parent may report siblings.
        if (mode != MATCHING_MODE_CHILD || !member || member->state != MEMBER_PARENT || n <= 6)
            break;
        const uint8_t *m = packet + 1;
        if (packet[0] == MATCHING_PACKET_BIRTH) {
            // A BIRTH also counts as a sign of life from the parent; a DEATH does not.
            member->lastPing = now;
            if (memcmp(m, context->mac, 6) == 0)
                break;
            if (MatchingMember *known = FindMember(context, m)) {
                if (known->state == MEMBER_PARENT)
                    break;
                known->state = MEMBER_CHILD;
            } else {
                AddMember(context, m, MEMBER_CHILD, now);
            }
            PostMatchingEvent(context, MATCHING_EVENT_ESTABLISHED, m);
        } else {
            const MatchingMember *gone = FindMember(context, m);
            if (gone && gone->state == MEMBER_CHILD) {
                PostMatchingEvent(context, MATCHING_EVENT_LEAVE, m);
                RemoveMember(context, m);
            }
        }
        break;
    }
    case MATCHING_PACKET_BYE:
        if (!member)
            break;
        if (mode == MATCHING_MODE_CHILD && member->state == MEMBER_PARENT) {
            for (const MatchingMember &m : context->members)
                if (m.state == MEMBER_PARENT || m.state == MEMBER_CHILD)
                    PostMatchingEvent(context, MATCHING_EVENT_DISCONNECT, m.mac);
            ClearMembers(context);
        } else if ((mode != MATCHING_MODE_P2P && member->state == MEMBER_CHILD) ||
                   (mode == MATCHING_MODE_P2P && member->state == MEMBER_P2P)) {
            // One child or partner left, so the rest of the list stays. A BYE from a console that
            // was not yet paired changes nothing.
            PostMatchingEvent(context, MATCHING_EVENT_DISCONNECT, sender);
            RemoveMember(context, sender);
        }
        break;
    default:
        break;
    }
}

void ExpireMembers(MatchingContext *context, uint64_t now) {
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    for (size_t i = 0; i < context->members.size();) {
        const MatchingMember &member = context->members[i];
        // Times are microseconds. With a timeout of 5,000,000, a member last heard 4,999,999 ago
        // stays and one at 5,000,000 goes.
        if (now - member.lastPing < context->timeout) {
            i++;
            continue;
        }
        // Members that are not paired expire without an event.
        if (IsEstablished(context, member.state))
            PostMatchingEvent(context, MATCHING_EVENT_TIMEOUT, member.mac);
        const uint8_t *m = member.mac;
        INFO_LOG(Net, "TimedOut Peer %02X:%02X:%02X:%02X:%02X:%02X (%lldms)", m[0], m[1], m[2], m[3], m[4], m[5],
                 static_cast<long long>(context->timeout / 1000));
        LogRemoval(m);
        context->members.erase(context->members.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

MatchingContext *FindContextLocked(int32_t id) {
    // The pointer is used after the lock is released. For the two threads it stays valid, because
    // DeleteMatchingContext joins them before it frees the context.
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    return FindMatchingContext(id);
}

// Drops the deliveries of a context that the drain has not handed over yet.
void DropUndelivered(int32_t contextId) {
    std::lock_guard<std::recursive_mutex> events(adhocEventLock);
    std::lock_guard<std::mutex> guard(deliveryLock);
    for (auto it = deliveries.begin(); it != deliveries.end();) {
        // A delivery with a block is already with the guest; FinishMatchingCall frees it and its
        // guest memory.
        if (it->contextId != contextId || it->block != 0) {
            ++it;
            continue;
        }
        // Out of the queue before the record is freed, or matchingEvents would keep a dangling
        // pointer.
        std::erase(matchingEvents, it->args);
        it = deliveries.erase(it);
    }
}

}  // namespace

const char *MatchingOpcodeName(int32_t opcode) {
    static const char *const names[] = {"PING", "HELLO", "JOIN", "ACCEPT", "CANCEL",
                                        "BULK", "BULK_ABORT", "BIRTH", "DEATH", "BYE"};
    if (opcode < 0 || opcode > 9)
        return "UNKNOWN";
    return names[opcode];
}

const char *MatchingEventName(int32_t event) {
    static const char *const names[] = {"HELLO",      "JOIN",       "LEAVE",   "REJECT", "CANCEL",
                                        "ACCEPT",     "ESTABLISHED", "TIMEOUT", "ERROR",  "DISCONNECT",
                                        "DATA",       "DATA_ACK",   "DATA_TIMEOUT"};
    if (event == MATCHING_EVENT_INTERNAL_PING)
        return "INTERNAL_PING";
    // Events count from 1: 1 is HELLO at index 0, 13 is DATA_TIMEOUT at index 12.
    if (event < 1 || event > 13)
        return "UNKNOWN";
    return names[event - 1];
}

// One opcode byte, four length bytes, then the option: 3 option bytes make a packet of 8. A null
// option or a negative length is sent as an empty option, 5 bytes in all.
std::vector<uint8_t> BuildMatchingOptionPacket(int32_t opcode, const uint8_t *option, int32_t length) {
    if (length < 0 || !option)
        length = 0;
    std::vector<uint8_t> packet(5 + static_cast<size_t>(length));
    packet[0] = static_cast<uint8_t>(opcode);
    PutS32(packet, 1, length);
    if (length > 0)
        memcpy(packet.data() + 5, option, static_cast<size_t>(length));
    return packet;
}

std::vector<uint8_t> BuildMatchingAccept(const uint8_t *option, int32_t length,
                                         const std::vector<std::array<uint8_t, 6>> &siblings) {
    if (length < 0 || !option)
        length = 0;
    // With 4 option bytes and 2 siblings the packet has 9 + 4 + 12 = 25 bytes, and the addresses
    // start at offset 13.
    std::vector<uint8_t> packet(9 + static_cast<size_t>(length) + 6 * siblings.size());
    packet[0] = MATCHING_PACKET_ACCEPT;
    PutS32(packet, 1, length);
    PutS32(packet, 5, static_cast<int32_t>(siblings.size()));
    if (length > 0)
        memcpy(packet.data() + 9, option, static_cast<size_t>(length));
    for (size_t i = 0; i < siblings.size(); i++)
        memcpy(packet.data() + 9 + length + 6 * i, siblings[i].data(), 6);
    return packet;
}

std::vector<uint8_t> BuildMatchingMacPacket(int32_t opcode, const uint8_t mac[6]) {
    std::vector<uint8_t> packet(7);
    packet[0] = static_cast<uint8_t>(opcode);
    memcpy(packet.data() + 1, mac, 6);
    return packet;
}

bool ParseMatchingOptionPacket(const uint8_t *packet, size_t n, MatchingPacketView *view) {
    // This test comes first, or n - 5 below would wrap round to a huge unsigned number.
    if (n <= 4)
        return false;
    const int32_t length = GetS32(packet + 1);
    if (length < 0 || static_cast<size_t>(length) > n - 5)
        return false;
    view->length = length;
    // Points into the packet, so the view is good only as long as the receive buffer is unchanged.
    view->option = packet + 5;
    return true;
}

bool ParseMatchingAccept(const uint8_t *packet, size_t n, MatchingPacketView *view) {
    if (n <= 8)
        return false;
    const int32_t length = GetS32(packet + 1);
    const int32_t count = GetS32(packet + 5);
    if (length < 0 || count < 0 || static_cast<size_t>(length) > n - 9)
        return false;
    // Dividing the space left avoids the product 6 * count, which could overflow a 32-bit size_t.
    // With 25 bytes and an option of 4, (25 - 9 - 4) / 6 = 2 siblings fit.
    if (static_cast<size_t>(count) > (n - 9 - static_cast<size_t>(length)) / 6)
        return false;
    view->length = length;
    view->option = packet + 9;
    view->siblingCount = count;
    view->siblings = packet + 9 + length;
    return true;
}

bool ParseMatchingBulk(const uint8_t *packet, size_t n, MatchingPacketView *view) {
    if (n <= 5)
        return false;
    const int32_t length = GetS32(packet + 1);
    // Unlike the option of the other packets, bulk data may not be empty, so the shortest valid
    // packet has 6 bytes.
    if (length <= 0 || static_cast<size_t>(length) > n - 5)
        return false;
    view->length = length;
    view->option = packet + 5;
    return true;
}

MatchingMember *FindMember(MatchingContext *context, const uint8_t mac[6]) {
    for (MatchingMember &member : context->members)
        if (memcmp(member.mac, mac, 6) == 0)
            return &member;
    return nullptr;
}

MatchingMember *FindMemberInState(MatchingContext *context, int32_t state) {
    for (MatchingMember &member : context->members)
        if (member.state == state)
            return &member;
    return nullptr;
}

int CountMembersInState(MatchingContext *context, int32_t state) {
    return static_cast<int>(std::count_if(context->members.begin(), context->members.end(),
                                          [state](const MatchingMember &m) { return m.state == state; }));
}

int MatchingMemberCount(MatchingContext *context) {
    switch (context->mode) {
    case MATCHING_MODE_PARENT:
        return CountMembersInState(context, MEMBER_CHILD) + 1;
    case MATCHING_MODE_CHILD:
        // A child with a parent and 2 siblings counts 2 + 2 = 4: the siblings, the parent and
        // itself. Without a parent it counts just itself.
        return FindMemberInState(context, MEMBER_PARENT) ? CountMembersInState(context, MEMBER_CHILD) + 2 : 1;
    default:
        return FindMemberInState(context, MEMBER_P2P) ? 2 : 1;
    }
}

MatchingMember *AddMember(MatchingContext *context, const uint8_t mac[6], int32_t state, uint64_t lastPing) {
    MatchingMember member;
    memcpy(member.mac, mac, 6);
    member.state = state;
    member.lastPing = lastPing;
    // Inserting at the front moves the other entries, so earlier member pointers are stale
    // afterwards. Nothing here looks for a duplicate: the caller has to check with FindMember
    // first.
    context->members.insert(context->members.begin(), member);
    return &context->members.front();
}

void RemoveMember(MatchingContext *context, const uint8_t mac[6]) {
    for (auto it = context->members.begin(); it != context->members.end(); ++it) {
        if (memcmp(it->mac, mac, 6) == 0) {
            LogRemoval(mac);
            context->members.erase(it);
            return;
        }
    }
}

void ClearMembers(MatchingContext *context) {
    for (const MatchingMember &member : context->members)
        LogRemoval(member.mac);
    context->members.clear();
}

namespace {

// Copies address and data into the record before taking the lock, so the caller may reuse its
// buffer and the lock covers just the push. Null data or a length of 0 gives a record without
// data.
void PushRecord(std::recursive_mutex &lock, std::vector<MatchingQueueRecord> &queue, int32_t code,
                const uint8_t mac[6], const uint8_t *data, int32_t length) {
    MatchingQueueRecord record;
    record.code = code;
    memcpy(record.mac, mac, 6);
    if (data && length > 0)
        record.data.assign(data, data + length);
    std::lock_guard<std::recursive_mutex> guard(lock);
    queue.push_back(std::move(record));
}

}  // namespace

// May be called under the peer lock: the order is peer lock, then eventLock, as in
// FinishMatchingCall.
void PostMatchingEvent(MatchingContext *context, int32_t event, const uint8_t mac[6], const uint8_t *data,
                       int32_t length) {
    PushRecord(context->eventLock, context->eventQueue, event, mac, data, length);
}

void QueueMatchingPacket(MatchingContext *context, int32_t opcode, const uint8_t mac[6], const uint8_t *data,
                         int32_t length) {
    PushRecord(context->sendLock, context->sendQueue, opcode, mac, data, length);
}

void InputLoop(int32_t contextId) {
    MatchingContext *context = FindContextLocked(contextId);
    if (!context)
        return;
    NameCurrentThread("MatchingInput");
    INFO_LOG(Net, "InputLoop: Begin of InputLoop[%i] Thread", contextId);
    uint64_t lastHello = 0, lastPing = 0;
    while (context->inputRunning) {
        const uint64_t now = MatchingNow();

        std::vector<uint8_t> hello;
        bool wantHello = false;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            // An interval of 0 turns HELLO off. The packet is built under the peer lock and sent
            // after its release.
            wantHello = HasRoom(context) && context->helloInterval != 0 && now - lastHello >= context->helloInterval;
            if (wantHello)
                hello = BuildMatchingOptionPacket(MATCHING_PACKET_HELLO, context->hello.data(), context->helloLength);
        }
        if (wantHello) {
            SendPacket(context, kBroadcastMac, hello);
            lastHello = now;
        }
        if (context->keepaliveInterval != 0 && now - lastPing >= context->keepaliveInterval) {
            SendPacket(context, kBroadcastMac, std::vector<uint8_t>{MATCHING_PACKET_PING});
            lastPing = now;
        }

        std::vector<MatchingQueueRecord> toSend;
        {
            std::lock_guard<std::recursive_mutex> guard(context->sendLock);
            // Takes the whole queue at once, so the sends run without sendLock and packets queued
            // meanwhile wait for the next pass.
            toSend.swap(context->sendQueue);
        }
        // Walks from the newest record to the oldest: of two packets queued between passes, the
        // later one goes out first.
        for (auto it = toSend.rbegin(); it != toSend.rend(); ++it)
            SendQueuedPacket(context, *it);

        uint8_t sender[6] = {};
        uint16_t senderPort = 0;
        int32_t received = 0;
        int result = -1;
        {
            std::lock_guard<std::recursive_mutex> socket(context->socketLock);
            received = static_cast<int>(context->rxbuf.size());
            result = MatchingPdpRecv(context->socketId, sender, &senderPort, context->rxbuf.data(), &received);
        }
        if (result == 0 && received > 0 && senderPort == context->port) {
            const uint8_t opcode = context->rxbuf[0];
            if (opcode > 1)
                INFO_LOG(Net, "InputLoop[%d]: Received %d Bytes (Opcode[%d]=%s)", contextId, received, opcode,
                         MatchingOpcodeName(opcode));
            bool rejectJoin = false;
            {
                std::lock_guard<std::recursive_mutex> peers(peerLock);
                if (RelayPeer *peer = FindPeerByMac(sender)) {
                    DEBUG_LOG(Net, "Timestamp Delta: %llu (%llu - %llu)",
                              static_cast<unsigned long long>(now - peer->lastSeen),
                              static_cast<unsigned long long>(now), static_cast<unsigned long long>(peer->lastSeen));
                    // A packet must not make an inactive peer active again.
                    if (peer->lastSeen != 0)
                        peer->lastSeen = now;
                }
                HandlePacket(context, sender, context->rxbuf.data(), static_cast<size_t>(received), now, &rejectJoin);
            }
            if (rejectJoin) {
                SendPacket(context, sender, BuildMatchingOptionPacket(MATCHING_PACKET_CANCEL, nullptr, 0));
                std::lock_guard<std::recursive_mutex> peers(peerLock);
                RemoveMember(context, sender);
            }
        }

        // Runs after the receive, so a PING taken in this pass still saves its sender.
        ExpireMembers(context, now);
        if (!SleepOneRound(context->inputRunning))
            break;
    }

    // Only paired members hear of the end. Their addresses are copied under the lock, so that the
    // BYE packets go out without it; the list is cleared afterwards.
    std::vector<std::array<uint8_t, 6>> established;
    {
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        for (const MatchingMember &member : context->members) {
            if (member.state == MEMBER_PARENT || member.state == MEMBER_CHILD || member.state == MEMBER_P2P) {
                std::array<uint8_t, 6> mac;
                memcpy(mac.data(), member.mac, 6);
                established.push_back(mac);
            }
        }
    }
    const std::vector<uint8_t> bye{MATCHING_PACKET_BYE};
    for (const std::array<uint8_t, 6> &mac : established)
        SendPacket(context, mac.data(), bye);
    {
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        ClearMembers(context);
    }
    INFO_LOG(Net, "InputLoop: End of InputLoop[%i] Thread", contextId);
}

void DeliverMatchingEvent(MatchingContext *context, const MatchingQueueRecord &record, bool wait) {
    uint32_t *args = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> guard(deliveryLock);
        MatchingDelivery &delivery = deliveries.emplace_back();
        delivery.serial = serial = nextDelivery++;
        delivery.contextId = context->id;
        memcpy(delivery.mac, record.mac, 6);
        delivery.data = record.data;
        // Words 2 and 4 stay 0 until BeginMatchingCall has guest memory to point them at.
        delivery.args[0] = static_cast<uint32_t>(context->id);
        delivery.args[1] = static_cast<uint32_t>(record.code);
        delivery.args[3] = static_cast<uint32_t>(record.data.size());
        delivery.args[5] = context->callbackAddr;
        args = delivery.args;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(context->eventLock);
        // Set before the callback is posted: the guest may finish it at once, and a later store
        // would overwrite the false from FinishMatchingCall and cost the full wait.
        context->inCallback = true;
        context->awaitedDelivery = serial;
    }
    PostMatchingCallback(args);
    if (!wait)
        return;
    for (int slept = 0;; slept++) {
        {
            std::lock_guard<std::recursive_mutex> guard(context->eventLock);
            if (!context->inCallback)
                return;
        }
        // A stopping context's handler cannot run: the emulation thread is waiting for this one.
        if (!context->eventRunning)
            return;
        // Counts rounds of 1 ms. After the limit the loop goes on with the next event; the
        // delivery stays in the list until it is finished or dropped.
        if (slept >= kMatchingCallbackWaitMs) {
            ERROR_LOG(Net, "MatchingHandler: Callback Failed to Return within %dms!", slept);
            return;
        }
        SleepMilliseconds(1);
    }
}

void EventLoop(int32_t contextId) {
    MatchingContext *context = FindContextLocked(contextId);
    if (!context)
        return;
    NameCurrentThread("MatchingEvent");
    INFO_LOG(Net, "EventLoop: Begin of EventLoop[%i] Thread", contextId);
    auto takeAll = [context] {
        std::vector<MatchingQueueRecord> records;
        // The queue is emptied under the lock but worked through without it, so other threads can
        // post while a handler runs.
        std::lock_guard<std::recursive_mutex> guard(context->eventLock);
        records.swap(context->eventQueue);
        return records;
    };
    while (context->eventRunning) {
        const std::vector<MatchingQueueRecord> records = takeAll();
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            INFO_LOG(Net, "EventLoop[%d]: Matching Event [%d=%s] OptSize=%d", contextId, it->code,
                     MatchingEventName(it->code), static_cast<int>(it->data.size()));
            DeliverMatchingEvent(context, *it, true);
        }
        if (!SleepOneRound(context->eventRunning))
            break;
    }
    // Picks up what was posted up to the stop, such as events from InputLoop's last pass. There is
    // no waiting here, since the thread that stops the context is held in Join.
    const std::vector<MatchingQueueRecord> records = takeAll();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        INFO_LOG(Net, "EventLoop[%d]: Matching Event [EVENT=%d]\n", contextId, it->code);
        DeliverMatchingEvent(context, *it, false);
    }
    INFO_LOG(Net, "EventLoop: End of EventLoop[%i] Thread", contextId);
}

void StartMatchingThreads(MatchingContext *context) {
    // The threads get the id and look the context up themselves, so it must already be linked into
    // contexts when they start.
    const int32_t id = context->id;
    if (!context->eventRunning) {
        // Set before the start, or the new loop could read false and end at once.
        context->eventRunning = true;
        context->eventThread.Start([id] { EventLoop(id); });
    }
    if (!context->inputRunning) {
        context->inputRunning = true;
        context->inputThread.Start([id] { InputLoop(id); });
    }
}

void StopMatchingThreads(MatchingContext *context) {
    // The input thread goes first: it may still post events, and EventLoop can collect them only
    // while it has not ended. The caller must not hold the peer lock, which InputLoop needs to
    // finish, or the join would hang.
    context->inputRunning = false;
    context->inputThread.Join();
    context->eventRunning = false;
    context->eventThread.Join();
}

MatchingContext *FindMatchingContext(int32_t id) {
    for (MatchingContext *context = contexts; context; context = context->next)
        if (context->id == id)
            return context;
    return nullptr;
}

void DeleteMatchingContext(int32_t id) {
    MatchingContext *context = FindContextLocked(id);
    if (!context)
        return;
    if (context->running || context->inputThread.IsSet() || context->eventThread.IsSet()) {
        StopMatchingThreads(context);
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        ClearMembers(context);
        context->running = false;
    }
    {
        std::lock_guard<std::recursive_mutex> peers(peerLock);
        // link points at the pointer that leads to the entry, so the head and a middle entry are
        // unlinked alike. From then on FindMatchingContext no longer returns the context.
        for (MatchingContext **link = &contexts; *link; link = &(*link)->next) {
            if (*link == context) {
                *link = context->next;
                break;
            }
        }
        ClearMembers(context);
    }
    {
        // Unlinked first: the socket lock is never taken under the peer lock.
        std::lock_guard<std::recursive_mutex> socket(context->socketLock);
        MatchingPdpDelete(context->socketId);
    }
    DropUndelivered(id);
    { std::lock_guard<std::recursive_mutex> guard(context->eventLock); }
    { std::lock_guard<std::recursive_mutex> guard(context->sendLock); }
    // The two empty lock scopes above wait for a holder to leave, since destroying a locked mutex
    // is undefined. No new one can arrive through the context list, as the context is unlinked.
    delete context;
}

void DeleteAllMatchingContexts() {
    for (;;) {
        int32_t id = 0;
        {
            std::lock_guard<std::recursive_mutex> peers(peerLock);
            if (!contexts)
                return;
            // Only the id leaves the lock: DeleteMatchingContext joins threads that need the peer
            // lock. The head is read afresh each time until the list is empty.
            id = contexts->id;
        }
        DeleteMatchingContext(id);
    }
}

bool BeginMatchingCall(uint32_t *record, uint64_t *serial) {
    std::lock_guard<std::mutex> guard(deliveryLock);
    // A record that was dropped in the meantime is not found, and the caller gets false instead of
    // a stale delivery. The pointer is only compared, not read through.
    auto it = std::find_if(deliveries.begin(), deliveries.end(),
                           [record](const MatchingDelivery &d) { return d.args == record; });
    if (it == deliveries.end())
        return false;
    // Eight bytes for the address come before the data: 5 data bytes need 13.
    const uint32_t wanted = static_cast<uint32_t>(it->data.size()) + 8;
    uint32_t size = wanted;
    const uint32_t block = UserPartitionAllocator.Allocate(size, false, nullptr);
    INFO_LOG(Net, "MatchingHandler: Alloc(%i -> %i) = %08x", static_cast<int>(wanted), static_cast<int>(size), block);
    if (block == 0xFFFFFFFF || !IsValidGuestRange(block, wanted)) {
        ERROR_LOG(Net, "MatchingHandler: no guest memory for event %d of context %d", static_cast<int>(it->args[1]),
                  it->contextId);
        if (block != 0xFFFFFFFF)
            UserPartitionAllocator.Release(block);
        deliveries.erase(it);
        return false;
    }
    // The address fills 6 bytes; the other 2 stay 0, and the data starts at offset 8.
    uint8_t head[8] = {};
    memcpy(head, it->mac, 6);
    CopyHostToGuestChecked(block, head, sizeof(head));
    if (!it->data.empty())
        CopyHostToGuestChecked(block + 8, it->data.data(), static_cast<uint32_t>(it->data.size()));
    // A non-zero block marks the delivery as handed over, which keeps DropUndelivered away from
    // it.
    it->block = block;
    it->args[2] = block;
    it->args[4] = block + 8;
    *serial = it->serial;
    return true;
}

void FinishMatchingCall(int32_t contextId, uint64_t serial) {
    {
        std::lock_guard<std::mutex> guard(deliveryLock);
        auto it = std::find_if(deliveries.begin(), deliveries.end(),
                               [serial](const MatchingDelivery &d) { return d.serial == serial; });
        if (it != deliveries.end()) {
            if (it->block != 0)
                UserPartitionAllocator.Release(it->block);
            deliveries.erase(it);
        }
    }
    std::lock_guard<std::recursive_mutex> peers(peerLock);
    MatchingContext *context = FindMatchingContext(contextId);
    // The context may have been deleted while its handler ran; the guest memory has been dealt
    // with above all the same.
    if (!context)
        return;
    std::lock_guard<std::recursive_mutex> guard(context->eventLock);
    // If delivery 7 timed out and 8 is now awaited, the late return of 7 leaves the flag set.
    if (context->awaitedDelivery == serial)
        context->inCallback = false;
}

void DropMatchingDeliveries() {
    std::lock_guard<std::recursive_mutex> events(adhocEventLock);
    std::lock_guard<std::mutex> guard(deliveryLock);
    for (MatchingDelivery &delivery : deliveries) {
        // Unlike DropUndelivered, this covers all contexts and also deliveries already handed
        // over, so their guest blocks are freed here. A FinishMatchingCall that comes later finds
        // no delivery and frees nothing twice.
        std::erase(matchingEvents, delivery.args);
        if (delivery.block != 0)
            UserPartitionAllocator.Release(delivery.block);
    }
    deliveries.clear();
}

int PendingMatchingDeliveries() {
    std::lock_guard<std::mutex> guard(deliveryLock);
    return static_cast<int>(deliveries.size());
}
