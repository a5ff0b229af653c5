#pragma once

// The Python relay server stand-in (tests/core/oracles/relay_peer.py) as a child process, and the
// server-to-client packets the relay client tests send through it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "Core/HLE/proAdhocProtocol.h"

extern char **environ;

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

class Peer {
public:
    Peer() {
        const std::string script =
            (std::filesystem::path(__FILE__).parent_path() / "oracles" / "relay_peer.py").string();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const char *argv[] = {"python3", script.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Peer() {
        close(toChild_);
        close(fromChild_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    std::string Command(const std::string &line) {
        const std::string text = line + "\n";
        if (write(toChild_, text.data(), text.size()) != ssize_t(text.size()))
            return "error write";
        std::string answer;
        for (;;) {
            pollfd entry{fromChild_, POLLIN, 0};
            char c;
            if (poll(&entry, 1, 20000) <= 0 || read(fromChild_, &c, 1) != 1)
                return "error no answer";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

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

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace relay_peer
