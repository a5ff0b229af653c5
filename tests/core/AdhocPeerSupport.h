#pragma once

// What the PDP, PTP and poll tests share: the instance at its own loopback address with the
// library started, other consoles as Python processes (oracles/adhoc_peer.py) on theirs, known
// to the instance through its peer list, and calls of the guest rows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/HLE/sceNetAdhocSocket.h"
#include "KernelTestSupport.h"
#include "PythonPeerProcess.h"
#include "common/Config.h"

namespace adhoc_test {

// This instance is console 80; peers are 81 and up; 89 is never a peer.
inline constexpr uint8_t kOwn = 80;
inline constexpr uint8_t kStranger = 89;

inline std::string Address(uint8_t console) {
    return "127.0.0." + std::to_string(console);
}
inline uint32_t Ip(uint8_t console) {
    return inet_addr(Address(console).c_str());
}
inline std::string MacText(uint8_t console) {
    char text[18];
    snprintf(text, sizeof(text), "02:00:00:00:00:%02x", console);
    return text;
}
inline std::vector<uint8_t> Mac(uint8_t console) {
    return {0x02, 0, 0, 0, 0, console};
}

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}
inline std::vector<uint8_t> Unhex(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// One Python console at its loopback address.
class PeerProcess : public test_support::PythonPeerProcess {
public:
    explicit PeerProcess(uint8_t console) : PythonPeerProcess("adhoc_peer.py", {Address(console)}) {}
    // The port bound, 0 on failure.
    uint16_t BindUdp() { return Port(Command("udp")); }
    uint16_t Listen() { return Port(Command("listen")); }
    static uint16_t Port(const std::string &answer) { return uint16_t(strtoul(answer.c_str(), nullptr, 10)); }
};

// Host steps a guest program asks for by number through the "STEP(step)" row, e.g. a peer
// sending while the guest waits.
inline std::vector<std::function<void()>> &Steps() {
    static std::vector<std::function<void()>> steps;
    return steps;
}
inline void WrapStep() {
    const uint32_t n = CurrentCpuState->r[4];
    if (n < Steps().size())
        Steps()[n]();
    CurrentCpuState->r[2] = 0;
}
inline const HLETableEntry kStepRows[] = {{0x4000, WrapStep, "step", 'x', "x", 0, 0}};

inline std::string CallAndRecord(const std::string &call) {
    return "    CALL(" + call + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The instance with the library started and a guest program's data area at kDataBase.
class AdhocSocketTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        RegisterModuleTable("AdhocStep", 1, kStepRows);
        Steps().clear();
        savedWlan_ = g_Config.bEnableWlan;
        savedServer_ = g_Config.bEnableAdhocServer;
        savedMac_ = g_Config.sMacAddress;
        savedOffset_ = portOffset;
        g_Config.bEnableWlan = true;
        g_Config.bEnableAdhocServer = false;
        g_Config.sMacAddress = MacText(kOwn);
        portOffset = 0;
        adhocHostOptions.instanceAddress = Ip(kOwn);
        __NetAdhocStartup();
        netAdhocInited = true;
    }
    void TearDown() override {
        __NetAdhocTeardown();
        {
            // Also what a test that ended the library itself left open.
            std::lock_guard<std::recursive_mutex> table(pdpTableLock);
            CloseAdhocSockets();
        }
        netAdhocInited = false;
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            relayPeers.clear();
        }
        adhocHostOptions.instanceAddress = 0;
        portOffset = savedOffset_;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.bEnableAdhocServer = savedServer_;
        g_Config.sMacAddress = savedMac_;
        KernelTest::TearDown();
    }

    // A known peer; lastSeen 0 makes it inactive.
    static void AddPeer(uint8_t console, uint64_t lastSeen = 1) {
        RelayConnectPacketS2C packet = {};
        std::vector<uint8_t> mac = Mac(console);
        memcpy(packet.mac.data, mac.data(), 6);
        packet.ip = Ip(console);
        AddOrUpdatePeer(packet);
        std::lock_guard<std::recursive_mutex> guard(peerLock);
        FindPeerByMac(mac.data())->lastSeen = lastSeen;
    }

    // Guest data at kDataBase + offset.
    static uint32_t Put(uint32_t offset, const std::vector<uint8_t> &bytes) {
        memcpy(GetPointer(kDataBase + offset), bytes.data(), bytes.size());
        return kDataBase + offset;
    }
    static std::vector<uint8_t> Get(uint32_t address, size_t size) {
        const uint8_t *p = GetPointer(address);
        return std::vector<uint8_t>(p, p + size);
    }
    // A guest row called directly from the host, as a syscall with these arguments would.
    template <typename... Args>
    static uint32_t Row(void (*row)(), Args... args) {
        const uint32_t values[] = {uint32_t(args)...};
        for (size_t i = 0; i < sizeof...(Args); i++)
            CurrentCpuState->r[4 + i] = values[i];
        row();
        return CurrentCpuState->r[2];
    }
    // The host port of a socket of the tables.
    static uint16_t PdpHostPort(int id) { return adhoc_socket::LocalHostPort(pdpSockets[id - 1]->socket); }
    static uint16_t PtpHostPort(int id) { return adhoc_socket::LocalHostPort(ptpSockets[id - 1]->socket); }

    // Guest source with "CALL(Module.name)" and "STEP(step)" rows, run from main to its done call.
    void RunGuest(const std::string &source) { RunMain(kernel_test::WithModuleCalls(source, "STEP", "AdhocStep")); }
    // Starts "worker" at priority 40, below main's, so it runs only while main waits.
    static std::string StartWorker() {
        return "    la $a0, worker\n    li $a1, 40\n    li $a2, 0\n    li $a3, 0\n    SYS(startThread)\n";
    }

private:
    bool savedWlan_ = false;
    bool savedServer_ = false;
    std::string savedMac_;
    uint16_t savedOffset_ = 0;
};

}  // namespace adhoc_test
