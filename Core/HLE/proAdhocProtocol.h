#pragma once

#include <cstdint>

// Wire format between the ad-hoc relay client and a relay server (TCP). A packet is an opcode
// byte and fixed fields, no length prefix; its size follows from opcode and direction. Fields
// are byte arrays copied as they are, nothing is byte-swapped.

inline constexpr uint16_t kRelayServerPort = 27312;
// Bytes a receiver buffers per connection.
inline constexpr int kRelayReceiveBufferSize = 1024;

enum RelayOpcode : uint8_t {
    OPCODE_KEEPALIVE = 0,
    OPCODE_LOGIN_REQUEST = 1,
    OPCODE_CONNECT = 2,
    OPCODE_DISCONNECT = 3,
    OPCODE_SCAN = 4,
    OPCODE_SCAN_COMPLETE = 5,
    OPCODE_CONNECT_BSSID = 6,
    OPCODE_CHAT = 7,
};

#pragma pack(push, 1)

// First byte of the text form first.
struct RelayMacAddress {
    uint8_t data[6];
};
// NUL-terminated within the field, the rest zero.
struct RelayNickname {
    uint8_t data[128];
};
// '0'-'9', 'A'-'Z', 'a'-'z' up to the first NUL or the end; all NUL is a valid name.
struct RelayGroupName {
    uint8_t data[8];
};
// 'A'-'Z' or '0'-'9', no terminator.
struct RelayProductCode {
    char data[9];
};

// Client to server.
struct RelayLoginPacketC2S {
    uint8_t opcode;
    RelayMacAddress mac;
    RelayNickname name;
    RelayProductCode game;
};
struct RelayConnectPacketC2S {
    uint8_t opcode;
    RelayGroupName group;
};
struct RelayChatPacketC2S {
    uint8_t opcode;
    char message[64];
};

// Server to client.
struct RelayConnectPacketS2C {
    uint8_t opcode;
    RelayNickname name;
    RelayMacAddress mac;
    uint32_t ip;  // network order
};
struct RelayDisconnectPacketS2C {
    uint8_t opcode;
    uint32_t ip;
};
struct RelayScanPacketS2C {
    uint8_t opcode;
    RelayGroupName group;
    RelayMacAddress mac;  // the group's host
};
struct RelayConnectBssidPacketS2C {
    uint8_t opcode;
    RelayMacAddress mac;
};
struct RelayChatPacketS2C {
    uint8_t opcode;
    char message[64];
    RelayNickname name;
};

#pragma pack(pop)

static_assert(sizeof(RelayLoginPacketC2S) == 144);
static_assert(sizeof(RelayConnectPacketC2S) == 9);
static_assert(sizeof(RelayChatPacketC2S) == 65);
static_assert(sizeof(RelayConnectPacketS2C) == 139);
static_assert(sizeof(RelayDisconnectPacketS2C) == 5);
static_assert(sizeof(RelayScanPacketS2C) == 15);
static_assert(sizeof(RelayConnectBssidPacketS2C) == 7);
static_assert(sizeof(RelayChatPacketS2C) == 193);
