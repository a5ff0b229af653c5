#pragma once

// The Python relay server stand-in (tests/core/oracles/relay_peer.py) as a child process, the
// server-to-client packets the relay client tests send through it, and the reset of the state
// the client shares between tests.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocProtocol.h"
#include "PythonPeerProcess.h"

namespace relay_peer {

using Bytes = std::string;

inline std::string Hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text.empty() ? "-" : text;
}

inline Bytes Unhex(const std::string &text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

template <typename T>
Bytes AsBytes(const T &packet) {
    return Bytes(reinterpret_cast<const char *>(&packet), sizeof(packet));
}

// 127.0.0.n in network order.
inline uint32_t Loopback(uint8_t n) {
    const uint8_t bytes[4] = {127, 0, 0, n};
    uint32_t ip;
    memcpy(&ip, bytes, 4);
    return ip;
}

inline RelayMacAddress Mac(uint8_t last) { return RelayMacAddress{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, last}}; }

inline Bytes PeerConnect(const std::string &nickname, const RelayMacAddress &mac, uint32_t ip) {
    RelayConnectPacketS2C packet{};
    packet.opcode = OPCODE_CONNECT;
    memcpy(packet.name.data, nickname.data(), std::min<size_t>(nickname.size(), 128));
    packet.mac = mac;
    packet.ip = ip;
    return AsBytes(packet);
}
inline Bytes PeerDisconnect(uint32_t ip) {
    RelayDisconnectPacketS2C packet{};
    packet.opcode = OPCODE_DISCONNECT;
    packet.ip = ip;
    return AsBytes(packet);
}
inline Bytes Bssid(const RelayMacAddress &mac) {
    RelayConnectBssidPacketS2C packet{};
    packet.opcode = OPCODE_CONNECT_BSSID;
    packet.mac = mac;
    return AsBytes(packet);
}
inline Bytes ScanResult(const std::string &group, const RelayMacAddress &host) {
    RelayScanPacketS2C packet{};
    packet.opcode = OPCODE_SCAN;
    memcpy(packet.group.data, group.data(), std::min<size_t>(group.size(), 8));
    packet.mac = host;
    return AsBytes(packet);
}
inline const Bytes kScanComplete(1, char(OPCODE_SCAN_COMPLETE));
inline Bytes Chat(const std::string &message, const std::string &nickname) {
    RelayChatPacketS2C packet{};
    packet.opcode = OPCODE_CHAT;
    memcpy(packet.message, message.data(), std::min<size_t>(message.size(), 64));
    memcpy(packet.name.data, nickname.data(), std::min<size_t>(nickname.size(), 128));
    return AsBytes(packet);
}

// prefix + n, built in place: GCC 12 warns falsely about the copy of a concatenation.
inline std::string Numbered(const char *prefix, unsigned n) {
    std::string text(prefix);
    text.append(std::to_string(n));
    return text;
}

// Polls in real time, 1 ms apart, until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()> &condition, int milliseconds = 5000) {
    for (int i = 0; i < milliseconds; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class Peer : public test_support::PythonPeerProcess {
public:
    Peer() : PythonPeerProcess("relay_peer.py", {}) {}

    // The port it listens on at 127.0.0.<n>; 0 on failure.
    uint16_t Listen(uint8_t n) {
        const std::string answer = Command("listen 127.0.0." + std::to_string(n));
        return answer.rfind("port ", 0) == 0 ? uint16_t(std::stoi(answer.substr(5))) : 0;
    }
    // The client's source address, or "" when none came.
    std::string Accept(int milliseconds = 5000) {
        const std::string answer = Command("accept " + std::to_string(milliseconds));
        return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : "";
    }
    bool Send(const Bytes &bytes) { return Command("send " + Hex(bytes)) == "ok"; }
    bool SendParts(const Bytes &bytes, int size, int milliseconds) {
        return Command("sendparts " + Hex(bytes) + " " + std::to_string(size) + " " + std::to_string(milliseconds)) ==
               "ok";
    }
    // The next packet other than a keep-alive; "" when none came, "closed" when the client closed.
    Bytes Packet(int milliseconds = 5000) {
        const std::string answer = Command("packet " + std::to_string(milliseconds));
        if (answer == "closed")
            return "closed";
        return answer.rfind("packet ", 0) == 0 ? Unhex(answer.substr(7)) : "";
    }
    int KeepAlives() {
        const std::string answer = Command("keepalives");
        return answer.rfind("count ", 0) == 0 ? std::stoi(answer.substr(6)) : -1;
    }
    bool ClosedByClient(int milliseconds = 5000) { return Command("closed " + std::to_string(milliseconds)) == "closed"; }
    bool Close() { return Command("close") == "ok"; }
};

inline void ResetShared() {
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    relayPeers.clear();
    relayGroups.clear();
    relayScanGroups.clear();
    adhocctlParameter = {};
    adhocctlState = ADHOCCTL_STATE_DISCONNECTED;
    std::lock_guard<std::recursive_mutex> events(adhocEventLock);
    adhocctlEvents.clear();
}

}  // namespace relay_peer
