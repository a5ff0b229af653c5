/*
 * Runs an ad-hoc relay server: it accepts TCP clients, takes their logins, sorts them into games
 * and groups, and tells group members about each other. One thread does all the network work over
 * non-blocking sockets, so the user, group and game lists need no lock; only the product tables
 * and the thread handle have mutexes. Each round accepts waiting connections, then gives each user
 * one turn that sends held output, receives, and handles at most one packet. Every change of
 * membership also rewrites an XML status file. The running flag must be set before the server
 * function starts, and clearing it makes the loop say goodbye, drop everyone and end.
 */
#include "Core/HLE/proAdhocServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "framework/net/resolve.h"

// Doubles as the stop request: the serving loop polls it, StartAdhocServer sets it and
// StopAdhocServer clears it. RunAdhocServer also clears it on its way out, so it turns false when
// the port could not be opened.
std::atomic<bool> adhocServerRunning{false};

namespace {

// Counts connections, including those that have not logged in yet.
constexpr int kMaxUsers = 1024;
constexpr uint64_t kIdleSeconds = 15;
// Output held for a user whose socket takes no more. The largest answer, a join into a group of
// every other user, is about 139 KiB; a reader that falls further behind is dropped.
constexpr size_t kMaxHeldOutput = 256 * 1024;
const uint32_t kLoopbackAddress = htonl(INADDR_LOOPBACK);
const char kShutdownNotice[] = "VORIDODAZE HUB IS SHUTTING DOWN!";

struct Game;
struct Group;

// One connection, owned by the server's user list. It has two states: while game is null only a
// login is accepted, and after that the other requests are. The game and group pointers are
// borrowed from their owning lists.
struct User {
    RelayMacAddress mac{};
    // No two users share an address, because relay_add_connection refuses the second. Disconnect
    // packets name the leaver by this field alone.
    uint32_t ip = 0;                // network order
    uint8_t nickname[129] = {};     // the login's 128 bytes and a terminator
    Game *game = nullptr;
    Group *group = nullptr;
    int socket = -1;
    // Seconds on the clock that Now reads; set at accept, then moved on by every receive that
    // brings data.
    uint64_t lastReceived = 0;
    // The longest client packet is the 144-byte login, so a full buffer holds at least one whole
    // packet or an opcode that gets the user dropped. Either way the next turn makes room.
    uint8_t rx[kRelayReceiveBufferSize] = {};
    uint32_t rxLength = 0;
    std::vector<uint8_t> held;  // sent before anything newer, as the socket takes it
    size_t heldSent = 0;        // the front of held that has gone already
    bool fellBehind = false;    // held output would have passed kMaxHeldOutput
};

// Exists only while it has members: the first join creates it and LeaveGroup destroys it with the
// last one. playerCount is kept equal to the size of members by hand.
struct Group {
    Game *game = nullptr;
    RelayGroupName name{};
    uint32_t playerCount = 0;
    std::list<User *> members;  // newest first; the last is the host
};

// Created by the first login under its code and destroyed when its last player is dropped.
// playerCount includes players who are in no group.
struct Game {
    char code[10] = {};
    uint32_t playerCount = 0;
    uint32_t groupCount = 0;
    std::list<std::unique_ptr<Group>> groups;  // newest first
};

// Both codes are nine characters and a terminator, zero-filled, so that lookups can compare all
// ten bytes.
struct ProductLink {
    char source[10];
    char target[10];
};
struct ProductEntry {
    char code[10];
    char name[128];
};

// Appended on the emulation thread at start-up, read by the server thread.
std::mutex productMutex;
std::vector<ProductLink> productLinks;
std::vector<ProductEntry> productEntries;

// A local of RunAdhocServer, touched by the serving thread alone. userCount has to follow the
// length of users at every add and drop.
struct ServerState {
    AdhocServerOptions options;
    std::list<std::unique_ptr<User>> users;  // newest first
    std::list<std::unique_ptr<Game>> games;  // newest first
    uint32_t userCount = 0;
};

// Written by the serving thread and read by others through AdhocServerBoundPort; 0 means that
// nothing is listening.
std::atomic<uint16_t> boundPort{0};
// Guards serverThread. StopAdhocServer holds it during the join, so nothing that runs on the
// server thread may take it.
std::mutex threadMutex;
std::thread serverThread;

// A steady clock, so that a change of the system time cannot make every user look idle at once.
uint64_t HostClockSeconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t Now(const ServerState &state) {
    return state.options.clockSeconds ? state.options.clockSeconds() : HostClockSeconds();
}

// Log helpers: the address as four decimal bytes in network order, the MAC byte by byte.
#define IP_ARGS(ip) \
    unsigned((ip) & 0xFF), unsigned(((ip) >> 8) & 0xFF), unsigned(((ip) >> 16) & 0xFF), \
        unsigned(((ip) >> 24) & 0xFF)
#define MAC_ARGS(m) (m).data[0], (m).data[1], (m).data[2], (m).data[3], (m).data[4], (m).data[5]
#define USER_FMT "%s (MAC: %02X:%02X:%02X:%02X:%02X:%02X - IP: %u.%u.%u.%u)"
// Gives eleven arguments in the order USER_FMT wants them: the nickname, six MAC bytes and four
// address bytes. The argument is evaluated many times, so pass a plain pointer.
#define USER_ARGS(u) reinterpret_cast<const char *>((u)->nickname), MAC_ARGS((u)->mac), IP_ARGS((u)->ip)

// Game codes and group names are fixed fields without a terminator.
struct GroupText {
    // Eight name bytes and a ninth that stays zero, so even a name that fills its field can be
    // printed with %s.
    char text[9] = {};
    explicit GroupText(const RelayGroupName &name) { memcpy(text, name.data, 8); }
};

// The bytes the socket takes now (0 when it is full); -1 after an error, which is logged.
int64_t SendSome(const User *user, const uint8_t *data, size_t length, const char *what) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which ends the whole process by default.
    const ssize_t sent = send(user->socket, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return sent;
    // None of these mean a broken connection. Reporting 0 bytes taken makes the caller keep the
    // data and try again on a later turn.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    ERROR_LOG(Net, "AdhocServer: %s (Socket error %d)", what, errno);
    return -1;
}

// A socket that takes only part of a packet keeps the rest for later: a packet cut short would
// misalign everything after it.
void SendPacket(User *user, const void *data, size_t length, const char *what) {
    // One packet has already been left out for this user, so anything sent after it would leave a
    // gap in the stream.
    if (user->fellBehind)
        return;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    // A direct send is allowed only when nothing waits; otherwise this packet would overtake older
    // bytes.
    if (user->held.empty()) {
        const int64_t taken = SendSome(user, bytes, length, what);
        if (taken < 0)
            return;
        sent = size_t(taken);
    }
    if (sent == length)
        return;
    // Counts only bytes still to go. With 200000 held, 50000 of them sent, and a new packet of
    // 139, the sum is 150139, which is below the limit of 262144.
    if (user->held.size() - user->heldSent + (length - sent) > kMaxHeldOutput) {
        // Callers are often looping over a group's members or over all users, and dropping one
        // here would pull a list element out from under them. ServeUser acts on the flag.
        user->fellBehind = true;  // dropped at its next turn, not in the middle of another's
        return;
    }
    // Moving the unsent part to the front only when it is the smaller half keeps the copying
    // proportional to the bytes sent.
    if (user->heldSent > user->held.size() / 2) {
        user->held.erase(user->held.begin(), user->held.begin() + ptrdiff_t(user->heldSent));
        user->heldSent = 0;
    }
    user->held.insert(user->held.end(), bytes + sent, bytes + length);
}

void SendHeld(User *user) {
    if (user->held.empty())
        return;
    const int64_t taken = SendSome(user, user->held.data() + user->heldSent, user->held.size() - user->heldSent,
                                   "send_held[send user]");
    if (taken >= 0)
        user->heldSent += size_t(taken);
    // Once all is sent the buffer is emptied rather than left with heldSent at its end, because
    // SendPacket takes an empty buffer as the sign that it may send directly. After an error the
    // remainder is given up.
    if (taken < 0 || user->heldSent == user->held.size()) {
        user->held.clear();
        user->heldSent = 0;
    }
}

void relay_write_status(const ServerState &state);
void relay_drop_user(ServerState &state, User *user);

// A NUL fails as well, so all nine characters have to be filled.
bool ProductCodeValid(const RelayProductCode &code) {
    for (char c : code.data)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The check ends at the first NUL, so a name of eight NULs passes.
bool GroupNameValid(const RelayGroupName &name) {
    for (uint8_t c : name.data) {
        if (c == 0)
            break;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Rewrites the code in place when a link exists, so that players of different releases meet in one
// game: ULES01408 becomes ULUS10511. The first match wins and its target is not looked up again.
// Codes without a link stay as they are.
void relay_product_lookup(RelayProductCode &code) {
    char key[10] = {};
    memcpy(key, code.data, 9);
    std::lock_guard<std::mutex> lock(productMutex);
    for (const ProductLink &link : productLinks) {
        if (memcmp(link.source, key, 10) == 0) {
            memcpy(code.data, link.target, 9);
            INFO_LOG(Net, "AdhocServer: Crosslinked %s to %s", key, link.target);
            return;
        }
    }
    // Unknown codes are not stored: a client could fill the table with made-up codes, and the
    // status file shows a game without an entry under its code anyway.
}

void spread_message(ServerState &state, User *user, const char *message);

// Leaves the group as a disconnect does; the caller knows the user is in one.
void LeaveGroup(ServerState &state, User *user) {
    Group *group = user->group;
    Game *game = group->game;
    // Taken out before the loop below, so the leaver gets no notice about itself.
    group->members.remove(user);
    group->playerCount--;
    RelayDisconnectPacketS2C packet{};
    packet.opcode = OPCODE_DISCONNECT;
    packet.ip = user->ip;
    for (User *member : group->members)
        SendPacket(member, &packet, sizeof(packet), "disconnect_user[send peer]");
    GroupText name(group->name);
    INFO_LOG(Net, "AdhocServer: " USER_FMT " left %s group %s", USER_ARGS(user), game->code, name.text);
    // The last member has gone, so the group is destroyed here. From this point group dangles, and
    // user->group must be cleared before anyone reads it.
    if (group->playerCount == 0) {
        game->groups.remove_if([group](const std::unique_ptr<Group> &g) { return g.get() == group; });
        game->groupCount--;
    }
    user->group = nullptr;
    relay_write_status(state);
}

// A disconnect outside a group is treated as a protocol error and ends the connection. The user
// may therefore be destroyed when this returns, and callers must not touch it afterwards.
void disconnect_user(ServerState &state, User *user) {
    if (user->group) {
        LeaveGroup(state, user);
        return;
    }
    INFO_LOG(Net, "AdhocServer: " USER_FMT " attempted to leave %s group without joining one first",
             USER_ARGS(user), user->game->code);
    relay_drop_user(state, user);
}

// Introduces the newcomer and the members to each other, then names the host. If C joins a group
// listed as B, A, then B and A each get a packet about C, C gets one about B and one about A, and
// the BSSID packet carries A's address. The list is then C, B, A. An invalid name, or a join while
// still in a group, drops the user.
void connect_user(ServerState &state, User *user, const RelayGroupName &name) {
    GroupText text(name);
    if (!GroupNameValid(name)) {
        INFO_LOG(Net, "AdhocServer: " USER_FMT " attempted to join invalid %s group %s", USER_ARGS(user),
                 user->game->code, text.text);
        relay_drop_user(state, user);
        return;
    }
    if (user->group) {
        GroupText current(user->group->name);
        INFO_LOG(Net,
                 "AdhocServer: " USER_FMT " attempted to join %s group %s without disconnecting from %s first",
                 USER_ARGS(user), user->game->code, text.text, current.text);
        relay_drop_user(state, user);
        return;
    }
    Game *game = user->game;
    Group *group = nullptr;
    for (auto &g : game->groups)
        if (memcmp(g->name.data, name.data, 8) == 0)
            group = g.get();
    // Groups come into being on first join. Since one is created only when no name matches, a name
    // occurs at most once within a game.
    if (!group) {
        auto created = std::make_unique<Group>();
        created->game = game;
        created->name = name;
        group = created.get();
        game->groups.push_front(std::move(created));
        game->groupCount++;
    }
    RelayConnectPacketS2C aboutUser{};
    aboutUser.opcode = OPCODE_CONNECT;
    memcpy(aboutUser.name.data, user->nickname, 128);
    aboutUser.mac = user->mac;
    aboutUser.ip = user->ip;
    // Stands when the group is new: its creator is the host.
    RelayMacAddress host = user->mac;
    for (User *member : group->members) {
        SendPacket(member, &aboutUser, sizeof(aboutUser), "connect_user[send peer]");
        RelayConnectPacketS2C aboutMember{};
        aboutMember.opcode = OPCODE_CONNECT;
        memcpy(aboutMember.name.data, member->nickname, 128);
        aboutMember.mac = member->mac;
        aboutMember.ip = member->ip;
        SendPacket(user, &aboutMember, sizeof(aboutMember), "connect_user[send user]");
        host = member->mac;  // the last one visited is the oldest
    }
    // Added only after the loop, otherwise the user would be introduced to itself. Adding at the
    // front keeps the oldest member last, which is what makes back() the host.
    group->members.push_front(user);
    user->group = group;
    group->playerCount++;
    RelayConnectBssidPacketS2C bssid{};
    bssid.opcode = OPCODE_CONNECT_BSSID;
    bssid.mac = host;
    SendPacket(user, &bssid, sizeof(bssid), "connect_user[send user bssid]");
    INFO_LOG(Net, "AdhocServer: " USER_FMT " joined %s group %s", USER_ARGS(user), game->code, text.text);
    relay_write_status(state);
}

// Answers with one packet for each group of the user's own game, then a single byte that ends the
// list; a game without groups gives just that byte. Scanning while in a group drops the user.
void send_scan_result(ServerState &state, User *user) {
    Game *game = user->game;
    if (user->group) {
        GroupText current(user->group->name);
        INFO_LOG(Net,
                 "AdhocServer: " USER_FMT " attempted to scan for %s groups without disconnecting from %s first",
                 USER_ARGS(user), game->code, current.text);
        relay_drop_user(state, user);
        return;
    }
    for (auto &group : game->groups) {
        RelayScanPacketS2C packet{};
        packet.opcode = OPCODE_SCAN;
        packet.group = group->name;
        if (!group->members.empty())
            packet.mac = group->members.back()->mac;
        SendPacket(user, &packet, sizeof(packet), "send_scan_result[send user]");
    }
    const uint8_t complete = OPCODE_SCAN_COMPLETE;
    SendPacket(user, &complete, 1, "send_scan_result[send peer complete]");
    INFO_LOG(Net, "AdhocServer: " USER_FMT " requested information on %d %s groups", USER_ARGS(user),
             int(game->groupCount), game->code);
}

// Has two modes. With a null user it sends the shutdown notice, under an empty nickname, to
// everyone who is in a group, and takes the text from kShutdownNotice. With a user it passes the
// message to the other members of that user's group, and drops a sender who is in none.
void spread_message(ServerState &state, User *user, const char *message) {
    if (!user) {
        RelayChatPacketS2C packet{};
        packet.opcode = OPCODE_CHAT;
        memcpy(packet.message, kShutdownNotice, sizeof(kShutdownNotice));
        for (auto &u : state.users)
            if (u->group)
                SendPacket(u.get(), &packet, sizeof(packet), "spread_message[send user chat]");
        return;
    }
    if (!user->group) {
        INFO_LOG(Net, "AdhocServer: " USER_FMT " attempted to send a text message without joining a %s group first",
                 USER_ARGS(user), user->game->code);
        relay_drop_user(state, user);
        return;
    }
    RelayChatPacketS2C packet{};
    packet.opcode = OPCODE_CHAT;
    // Copies at most 63 bytes into a zeroed field, so the text stays terminated for the client and
    // for the log line below.
    memcpy(packet.message, message, strnlen(message, sizeof(packet.message) - 1));
    memcpy(packet.name.data, user->nickname, 128);
    int addressed = 0;
    for (User *member : user->group->members) {
        if (member == user)
            continue;
        SendPacket(member, &packet, sizeof(packet), "spread_message[send peer chat]");
        addressed++;
    }
    if (addressed > 0) {
        GroupText name(user->group->name);
        INFO_LOG(Net, "AdhocServer: " USER_FMT " sent \"%s\" to %d players in %s group %s", USER_ARGS(user),
                 packet.message, addressed, user->game->code, name.text);
    }
}

// Ends a connection and destroys the user, so the pointer is dead for the caller. The order
// matters: the group is left while the game that owns it still exists, and held output goes out
// before the socket closes. Only this user's list element is removed, so iterators to other users
// stay valid.
void relay_drop_user(ServerState &state, User *user) {
    if (user->group)
        LeaveGroup(state, user);
    SendHeld(user);  // what the socket takes now; the shutdown notice usually goes this way
    close(user->socket);
    if (Game *game = user->game) {
        INFO_LOG(Net, "AdhocServer: " USER_FMT " stopped playing %s", USER_ARGS(user), game->code);
        // The group was left above, so a game that loses its last player has no groups any more
        // when it is destroyed.
        if (--game->playerCount == 0)
            state.games.remove_if([game](const std::unique_ptr<Game> &g) { return g.get() == game; });
    } else {
        INFO_LOG(Net, "AdhocServer: Dropped Connection to %u.%u.%u.%u", IP_ARGS(user->ip));
    }
    state.users.remove_if([user](const std::unique_ptr<User> &u) { return u.get() == user; });
    state.userCount--;
    relay_write_status(state);
}

// Moves a user from the waiting state into a game. A bad product code, a broadcast or all-zero MAC
// address, or an empty nickname ends the connection instead.
void relay_accept_login(ServerState &state, User *user, RelayLoginPacketC2S &packet) {
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t kZero[6] = {};
    if (!ProductCodeValid(packet.game) || memcmp(packet.mac.data, kBroadcast, 6) == 0 ||
        memcmp(packet.mac.data, kZero, 6) == 0 || packet.name.data[0] == 0) {
        INFO_LOG(Net, "AdhocServer: Invalid Login Packet Contents from %u.%u.%u.%u", IP_ARGS(user->ip));
        relay_drop_user(state, user);
        return;
    }
    // Must come before the search, so that linked codes find the same Game.
    relay_product_lookup(packet.game);
    Game *game = nullptr;
    for (auto &g : state.games)
        if (memcmp(g->code, packet.game.data, 9) == 0)
            game = g.get();
    if (!game) {
        auto created = std::make_unique<Game>();
        memcpy(created->code, packet.game.data, 9);
        game = created.get();
        state.games.push_front(std::move(created));
    }
    user->mac = packet.mac;
    memcpy(user->nickname, packet.name.data, 128);
    user->nickname[128] = 0;  // a nickname that fills its field still ends
    game->playerCount++;
    // Setting this pointer is what marks the user as logged in; ServeUser chooses the state by it.
    user->game = game;
    INFO_LOG(Net, "AdhocServer: " USER_FMT " started playing %s", USER_ARGS(user), game->code);
    relay_write_status(state);
}

// Takes over the socket: it either ends up in a new User or is closed here without an answer, when
// the server is full or the address is already connected.
void relay_add_connection(ServerState &state, int socket, uint32_t ip) {
    if (state.userCount >= kMaxUsers) {
        close(socket);
        return;
    }
    for (auto &u : state.users) {
        if (u->ip == ip) {
            INFO_LOG(Net, "AdhocServer: Already Existing IP: %u.%u.%u.%u\n", IP_ARGS(ip));
            close(socket);
            return;
        }
    }
    auto user = std::make_unique<User>();
    user->socket = socket;
    user->ip = ip;
    // The idle time runs from the accept, so a client that connects and never sends is dropped
    // like a silent player.
    user->lastReceived = Now(state);
    state.users.push_front(std::move(user));
    INFO_LOG(Net, "AdhocServer: New Connection from %u.%u.%u.%u", IP_ARGS(ip));
    state.userCount++;
    relay_write_status(state);
}

// Takes count bytes off the front of the buffer.
void Consume(User *user, uint32_t count) {
    // The ranges overlap, hence memmove. The count must not exceed rxLength, or the unsigned
    // subtraction wraps; callers check the length of a packet first.
    memmove(user->rx, user->rx + count, user->rxLength - count);
    user->rxLength -= count;
}

// One turn of one user: held output, receive, the idle test, at most one packet.
void ServeUser(ServerState &state, User *user) {
    // Reached on the user's own turn, where dropping it disturbs no loop over group members.
    if (user->fellBehind) {
        INFO_LOG(Net, "AdhocServer: " USER_FMT " fell behind by more than %zu bytes", USER_ARGS(user),
                 kMaxHeldOutput);
        relay_drop_user(state, user);
        return;
    }
    SendHeld(user);
    int64_t received = 0;
    const uint32_t room = kRelayReceiveBufferSize - user->rxLength;
    // A full buffer is not read: a receive of 0 bytes would look like a closed connection.
    if (room > 0) {
        // The socket is non-blocking, so having no data shows up as EAGAIN. A result of 0 means
        // that the client closed its side.
        received = recv(user->socket, user->rx + user->rxLength, room, 0);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            relay_drop_user(state, user);
            return;
        }
    }
    const uint64_t now = Now(state);
    // Data that arrives now keeps the user, however long it was quiet before.
    if (received > 0) {
        user->rxLength += uint32_t(received);
        user->lastReceived = now;
    }
    // With data last received at second 100, the user is kept at 114 and dropped at 115.
    if (now - user->lastReceived >= kIdleSeconds) {
        relay_drop_user(state, user);
        return;
    }
    // Checked on rxLength, not on what just arrived: packets that came in together are worked off
    // one per turn, even when later receives bring nothing.
    if (user->rxLength == 0)
        return;

    const uint8_t opcode = user->rx[0];
    if (!user->game) {
        if (opcode != OPCODE_LOGIN_REQUEST) {
            INFO_LOG(Net, "AdhocServer: Invalid Opcode 0x%02X in Waiting State from %u.%u.%u.%u", opcode,
                     IP_ARGS(user->ip));
            relay_drop_user(state, user);
            return;
        }
        // An incomplete packet stays in the buffer until later turns have received the rest.
        if (user->rxLength < sizeof(RelayLoginPacketC2S))
            return;
        RelayLoginPacketC2S packet;
        memcpy(&packet, user->rx, sizeof(packet));
        // Taken off the buffer before the handler runs, because the handler may destroy the user.
        // The same order holds for the packets below, which is why each one is copied out first.
        Consume(user, sizeof(packet));
        relay_accept_login(state, user, packet);
        return;
    }
    switch (opcode) {
    // Receiving the byte has already renewed lastReceived, so it only needs removing.
    case OPCODE_KEEPALIVE:
        Consume(user, 1);
        break;
    case OPCODE_CONNECT: {
        if (user->rxLength < sizeof(RelayConnectPacketC2S))
            return;
        RelayConnectPacketC2S packet;
        memcpy(&packet, user->rx, sizeof(packet));
        Consume(user, sizeof(packet));
        connect_user(state, user, packet.group);
        break;
    }
    case OPCODE_DISCONNECT:
        Consume(user, 1);
        disconnect_user(state, user);
        break;
    case OPCODE_SCAN:
        Consume(user, 1);
        send_scan_result(state, user);
        break;
    case OPCODE_CHAT: {
        if (user->rxLength < sizeof(RelayChatPacketC2S))
            return;
        char message[64] = {};
        memcpy(message, user->rx + 1, 63);
        message[strnlen(message, 63)] = 0;
        Consume(user, sizeof(RelayChatPacketC2S));
        spread_message(state, user, message);
        break;
    }
    // The length of a packet follows from its opcode, so after an unknown one there is no telling
    // where the next begins. A second login also ends up here.
    default:
        INFO_LOG(Net, "AdhocServer: Invalid Opcode 0x%02X in Logged-In State from " USER_FMT, opcode,
                 USER_ARGS(user));
        relay_drop_user(state, user);
        break;
    }
}

// Returns a non-blocking listening socket and publishes its port, or returns -1 when the socket
// cannot be created or bound.
int relay_open_listen_socket(uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        ERROR_LOG(Net, "AdhocServer: Socket returned %i (Socket error %d)", -1, errno);
        return -1;
    }
    const int on = 1;
    // Lets a restarted server bind again while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int bound = bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    if (bound < 0) {
        ERROR_LOG(Net, "AdhocServer: Bind returned %i (Socket error %d)", bound, errno);
        close(listener);
        return -1;
    }
    listen(listener, 128);
    socklen_t length = sizeof(address);
    // Reads the real port back, because for port 0 the system picks a free one.
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    boundPort = ntohs(address.sin_port);
    return listener;
}

// The server's main loop, which runs until adhocServerRunning turns false; it then notifies and
// drops all users and closes the listener.
int relay_serve_clients(ServerState &state, int listener) {
    // The flag is set by whoever starts the thread, never here: a stop that comes before this
    // point would otherwise be lost and the thread would never end.
    relay_write_status(state);
    while (adhocServerRunning) {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            // SOCK_NONBLOCK is essential: one thread serves everyone, so a blocking receive or
            // send on one client would stall all the others.
            const int socket =
                accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0)
                break;
            // Answers are runs of small packets; each must not wait for the last one's
            // acknowledgement, which the client may delay.
            const int on = 1;
            setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            uint32_t ip = peer.sin_addr.s_addr;
            if (ip == kLoopbackAddress) {
                uint32_t own = 0;
                const bool found =
                    state.options.lookupOwnAddress ? state.options.lookupOwnAddress(&own) : LookupHostNameAddress(&own);
                if (found) {
                    WARN_LOG(Net, "AdhocServer: Replacing IP %s with %u.%u.%u.%u", "127.0.0.1", IP_ARGS(own));
                    ip = own;
                }
            }
            relay_add_connection(state, socket, ip);
        }
        for (auto it = state.users.begin(); it != state.users.end();) {
            User *user = (it++)->get();  // the turn may drop this user, never another
            ServeUser(state, user);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Serving stops while the emulator is stepping. The flag is tested here too, so that a
        // stop request gets through during a pause.
        while (adhocServerRunning && CoreControl::IsStepping())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The notice goes out before anyone is dropped, since dropping takes users out of the groups
    // it is addressed to.
    if (state.userCount > 0)
        spread_message(state, nullptr, kShutdownNotice);
    while (!state.users.empty())
        relay_drop_user(state, state.users.front().get());
    close(listener);
    return 0;
}

// Keeps only what XML 1.0 allows: tab, line feed, carriage return, U+0020-U+D7FF,
// U+E000-U+FFFD and U+10000-U+10FFFF, each in its shortest UTF-8 form. Returns the length of
// the sequence at text (0 at the end), with allowed = false for one to drop.
size_t NextXmlChar(const unsigned char *text, bool &allowed) {
    const unsigned char c = text[0];
    allowed = false;
    if (c == 0)
        return 0;
    if (c < 0x80) {
        allowed = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
        return 1;
    }
    size_t length;
    uint32_t code;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only codes past
    // U+10FFFF. These and stray continuation bytes are dropped singly by the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 1;
    }
    // Six bits are added per byte: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9. A terminator is no
    // continuation byte, so a sequence cut off by the end of the string is never read past it.
    for (size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return i;  // a truncated sequence; the byte that broke it starts the next one
        code = (code << 6) | (text[i] & 0x3F);
    }
    // The smallest code that needs this many bytes. E0 80 80 decodes to 0, which is below 0x800,
    // and is refused as overlong.
    const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    allowed = code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
              code != 0xFFFE && code != 0xFFFF;
    return length;
}

// Writes the whole state as XML: games, their groups, and the members' nicknames. It runs after
// every accept, login, join, leave and drop. When the file cannot be opened, the old one stays and
// the server carries on.
void relay_write_status(const ServerState &state) {
    // Written beside and renamed over, so that a page reading the file never sees half of it.
    const std::string temporary = state.options.statusPath + ".tmp";
    FILE *file = File::OpenStdioFile(temporary, "w");
    if (!file)
        return;
    fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(file, "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n");
    fprintf(file, "<voridodaze usercount=\"%u\">\n", state.userCount);
    char escaped[128];
    for (const auto &game : state.games) {
        const char *name = game->code;
        {
            // Held through the escaping as well, because name may point into productEntries, and
            // an append could move its elements.
            std::lock_guard<std::mutex> lock(productMutex);
            for (const ProductEntry &entry : productEntries) {
                if (memcmp(entry.code, game->code, 10) == 0) {
                    name = entry.name;
                    break;
                }
            }
            relay_escape_xml(escaped, name, sizeof(escaped));
        }
        fprintf(file, "\t<game name=\"%s\" usercount=\"%u\">\n", escaped, game->playerCount);
        uint32_t grouped = 0;
        for (const auto &group : game->groups) {
            GroupText text(group->name);
            relay_escape_xml(escaped, text.text, sizeof(escaped));
            fprintf(file, "\t\t<group name=\"%s\" usercount=\"%u\">\n", escaped, group->playerCount);
            for (const User *member : group->members) {
                relay_escape_xml(escaped, reinterpret_cast<const char *>(member->nickname), sizeof(escaped));
                fprintf(file, "\t\t\t<user>%s</user>\n", escaped);
            }
            fprintf(file, "\t\t</group>\n");
            grouped += group->playerCount;
        }
        // Players who are in no group get a line of their own: with 5 players and groups of 2 and
        // 1, it shows 2. Users who have not logged in appear only in the total at the top.
        if (game->playerCount > grouped)
            fprintf(file, "\t\t<group name=\"Groupless\" usercount=\"%u\" />\n", game->playerCount - grouped);
        fprintf(file, "\t</game>\n");
    }
    fprintf(file, "</voridodaze>");
    // Buffered output may fail only at the close, for instance on a full disk. In that case the
    // temporary file is removed and the previous status stays in place.
    if (fclose(file) == 0)
        rename(temporary.c_str(), state.options.statusPath.c_str());
    else
        remove(temporary.c_str());
}

}  // namespace

// Copies source with the XML special characters replaced and the characters XML forbids left out,
// cut to fit size. The result is terminated, since the buffer is zeroed first and its last byte is
// never written. Returns null for a null pointer or a size of 0.
char *relay_escape_xml(char *destination, const char *source, size_t size) {
    if (!destination || !source || size == 0)
        return nullptr;
    memset(destination, 0, size);
    const auto *text = reinterpret_cast<const unsigned char *>(source);
    size_t used = 0;
    for (;;) {
        bool allowed;
        const size_t length = NextXmlChar(text, allowed);
        if (length == 0)
            break;
        const char *replacement = nullptr;
        switch (text[0]) {
        case '"': replacement = "&quot;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '&': replacement = "&amp;"; break;
        default: break;
        }
        if (replacement) {
            const size_t n = strlen(replacement);
            // An entity goes in whole or not at all, with one byte spared for the terminator:
            // &amp; needs 6 free bytes. Half an entity would make the document malformed.
            if (size - used <= n)
                break;
            memcpy(destination + used, replacement, n);
            used += n;
        } else if (allowed && size - used > length) {
            memcpy(destination + used, text, length);
            used += length;
        }
        text += length;
    }
    return destination;
}

// Fills the tables that relay_product_lookup and relay_write_status read. Each call appends the
// rows again, so one call is enough.
void relay_load_product_links() {
    struct Row {
        const char *code;
        const char *value;
    };
    static const Row kLinks[] = {{"ULES01408", "ULUS10511"}, {"NPJH50263", "ULUS10511"}};
    static const Row kProducts[] = {{"ULUS10511", "Ace Combat X2 - Joint Assault"},
                                    {"NPUH10023", "Armored Core 3 Portable"}};
    std::lock_guard<std::mutex> lock(productMutex);
    for (const Row &row : kLinks) {
        ProductLink link{};
        // Copies nine characters into a zeroed field of ten, which leaves the terminator in place.
        strncpy(link.source, row.code, 9);
        strncpy(link.target, row.value, 9);
        productLinks.push_back(link);
    }
    for (const Row &row : kProducts) {
        ProductEntry entry{};
        strncpy(entry.code, row.code, 9);
        strncpy(entry.name, row.value, sizeof(entry.name) - 1);
        productEntries.push_back(entry);
    }
}

// Runs the server on the calling thread and returns after shutdown. The caller must have set
// adhocServerRunning, or the loop ends before its first round. The result is 0 even when the port
// could not be opened.
int RunAdhocServer(const AdhocServerOptions &options) {
    INFO_LOG(Net, "AdhocServer: Begin of AdhocServer Thread");
    const int listener = relay_open_listen_socket(options.port);
    if (listener >= 0) {
        INFO_LOG(Net, "AdhocServer: Listening for Connections on TCP Port %u", unsigned(boundPort.load()));
        ServerState state;
        state.options = options;
        relay_serve_clients(state, listener);
        INFO_LOG(Net, "AdhocServer: Shutdown complete");
    }
    // Reset on both paths, so that AdhocServerBoundPort no longer reports a port after the end.
    boundPort = 0;
    adhocServerRunning = false;
    INFO_LOG(Net, "AdhocServer: End of AdhocServer Thread");
    return 0;
}

int relay_server_thread(uint16_t port) {
    AdhocServerOptions options;
    options.port = port;
    return RunAdhocServer(options);
}

uint16_t AdhocServerBoundPort() { return boundPort; }

// Does nothing while a thread is still to be joined. That includes one that ended by itself, for
// example because its port was taken, so StopAdhocServer has to come before another start.
void StartAdhocServer(const AdhocServerOptions &options) {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (serverThread.joinable())
        return;
    // Set before the thread exists, so that a stop arriving right after the start is not
    // overwritten by the thread.
    adhocServerRunning = true;
    serverThread = std::thread([options] { RunAdhocServer(options); });
}

// Waits until the server has dropped its users and ended, so it must not be called from the server
// thread. Without a running server it only clears the flag.
void StopAdhocServer() {
    std::lock_guard<std::mutex> lock(threadMutex);
    adhocServerRunning = false;
    if (serverThread.joinable())
        serverThread.join();
}
