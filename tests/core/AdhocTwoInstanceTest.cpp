// Two instances of the system, each in its own process at its own loopback address, meet through
// the built-in relay server: both log in, one creates a group and the other finds it by a scan
// and joins it, see each other in their peer lists,
// exchange PDP datagrams and a PTP stream directly, and leave. The guests are real MIPS programs;
// the second instance is this test program run again with a filter for the joiner's test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocServer.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "KernelTestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using kernel_test::Records;

constexpr const char *kPortVariable = "ADHOC_TWO_INSTANCE_PORT";
constexpr const char *kResultVariable = "ADHOC_TWO_INSTANCE_RESULT";
constexpr uint8_t kHostConsole = 105, kJoinerConsole = 106;
constexpr uint16_t kPdpPort = 0x1234, kPtpPort = 0x2345;

// Waits for the other process in real time: the guests' own clocks run far ahead of it.
void WrapPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CurrentCpuState->r[2] = 0;
}
const HLETableEntry kRows[] = {{0x5000, WrapPause, "pause", 'x', "", 0, 0}};

std::string MacBytes(uint8_t console) {
    return "2, 0, 0, 0, 0, " + std::to_string(console);
}

// Up to 2500 rounds of the body with a pause between; the body branches to `done` when it is.
std::string Retry(const std::string &name, const std::string &body) {
    return "    li $s7, 2500\n" + name + "_again:\n" + body + "    T(pause)\n    addiu $s7, $s7, -1\n    bnez $s7, " +
           name + "_again\n    nop\n" + name + "_done:\n";
}
std::string Record(const std::string &reg) {
    return "    move $a0, " + reg + "\n    SYS(record)\n";
}
std::string RecordWord(const std::string &label) {
    return "    la $t9, " + label + "\n    lw $a0, 0($t9)\n    SYS(record)\n";
}
std::string SetWord(const std::string &label, uint32_t value) {
    return "    la $t9, " + label + "\n    li $t8, " + std::to_string(value) + "\n    sw $t8, 0($t9)\n";
}

// The joiner finds the host's group by scanning and joins it from the scan record.
std::string ScanAndJoin() {
    std::string s = Retry("scanned", "    la $a0, word\n    CALL(sceNetAdhocctl.sceNetAdhocctlGetState)\n"
                                     "    la $t9, word\n    lw $t9, 0($t9)\n    bnez $t9, scanned_wait\n    nop\n" +
                                     SetWord("size", 0) + "    la $a0, size\n    li $a1, 0\n"
                                     "    CALL(sceNetAdhocctl.sceNetAdhocctlGetScanInfo)\n"
                                     "    la $t9, size\n    lw $t9, 0($t9)\n    bnez $t9, scanned_done\n    nop\n"
                                     "    CALL(sceNetAdhocctl.sceNetAdhocctlScan)\nscanned_wait:\n");
    s += SetWord("size", 28) + "    la $a0, size\n    la $a1, scan\n    CALL(sceNetAdhocctl.sceNetAdhocctlGetScanInfo)\n" +
         Record("$v0") + RecordWord("scan + 8") + "    la $t9, scan\n    lbu $a0, 21($t9)\n    SYS(record)\n";
    return s + "    la $a0, scan\n    CALL(sceNetAdhocctl.sceNetAdhocctlJoin)\n" + Record("$v0");
}

// Both consoles: start the libraries, log in, create "TWOINST" or join it, wait for the other one
// in the peer list and copy it to `peers`.
std::string JoinGroup(bool scan) {
    std::string s = "main:\n"
                    "    li $a0, 0x20000\n    li $a1, 0x20\n    li $a2, 0x1000\n    li $a3, 0x20\n    li $t0, 0x1000\n"
                    "    CALL(sceNet.sceNetInit)\n" + Record("$v0") +
                    "    CALL(sceNetAdhoc.sceNetAdhocInit)\n" + Record("$v0") +
                    "    li $a0, 0x2000\n    li $a1, 0x30\n    la $a2, adhocId\n"
                    "    CALL(sceNetAdhocctl.sceNetAdhocctlInit)\n" + Record("$v0");
    s += scan ? ScanAndJoin() : "    la $a0, group\n    CALL(sceNetAdhocctl.sceNetAdhocctlCreate)\n" + Record("$v0");
    s += Retry("connected", "    la $a0, word\n    CALL(sceNetAdhocctl.sceNetAdhocctlGetState)\n"
                            "    la $t9, word\n    lw $t9, 0($t9)\n    li $t8, 1\n    beq $t9, $t8, connected_done\n    nop\n");
    s += RecordWord("word");
    s += Retry("peer", SetWord("size", 0) + "    la $a0, size\n    li $a1, 0\n    CALL(sceNetAdhocctl.sceNetAdhocctlGetPeerList)\n"
                                            "    la $t9, size\n    lw $t9, 0($t9)\n    bnez $t9, peer_done\n    nop\n");
    s += RecordWord("size");
    s += SetWord("size", 152) + "    la $a0, size\n    la $a1, peers\n    CALL(sceNetAdhocctl.sceNetAdhocctlGetPeerList)\n" +
         Record("$v0") + RecordWord("peers") + "    la $t9, peers\n    lbu $a0, 137($t9)\n    SYS(record)\n";
    return s;
}

// Both consoles: close everything and end the libraries.
std::string Leave() {
    return "    move $a0, $s2\n    li $a1, 0\n    CALL(sceNetAdhoc.sceNetAdhocPtpClose)\n" + Record("$v0") +
           "    move $a0, $s1\n    li $a1, 0\n    CALL(sceNetAdhoc.sceNetAdhocPdpDelete)\n" + Record("$v0") +
           "    CALL(sceNetAdhocctl.sceNetAdhocctlDisconnect)\n" + Record("$v0") +
           "    CALL(sceNetAdhocctl.sceNetAdhocctlTerm)\n" + Record("$v0") +
           "    CALL(sceNetAdhoc.sceNetAdhocTerm)\n" + Record("$v0") +
           "    CALL(sceNet.sceNetTerm)\n" + Record("$v0") + "    SYS(done)\n";
}

std::string Data(uint8_t console) {
    return "    .align 4\nadhocId:\n    .word 0\n    .ascii \"ULUS10000\"\n    .space 3\n"
           "group:\n    .ascii \"TWOINST\"\n    .byte 0\n"
           "ownMac:\n    .byte " + MacBytes(console) + "\n    .align 4\n"
           "word:\n    .word 0\nsize:\n    .word 0\nlength:\n    .word 0\nfromPort:\n    .word 0\n"
           "fromMac:\n    .space 8\nping:\n    .ascii \"PING\"\npong:\n    .ascii \"PONG\"\n"
           "stream:\n    .ascii \"STREAMDATA12\"\nreply:\n    .ascii \"OK!!\"\n"
           "buffer:\n    .space 64\npeers:\n    .space 160\nscan:\n    .space 32\n";
}

// A non-blocking PDP receive into buffer on the socket in $s1.
std::string PdpReceive() {
    return SetWord("length", 64) +
           "    move $a0, $s1\n    la $a1, fromMac\n    la $a2, fromPort\n    la $a3, buffer\n    la $t0, length\n"
           "    li $t1, 0\n    li $t2, 1\n    CALL(sceNetAdhoc.sceNetAdhocPdpRecv)\n";
}

// The host: answers the joiner's PING with PONG, accepts its stream and answers "OK!!".
std::string HostProgram() {
    std::string s = JoinGroup(false);
    s += "    la $a0, ownMac\n    li $a1, " + std::to_string(kPdpPort) +
         "\n    li $a2, 0x2000\n    li $a3, 0\n    CALL(sceNetAdhoc.sceNetAdhocPdpCreate)\n    move $s1, $v0\n" + Record("$v0");
    // Listening before the PONG goes out, so that the joiner's connect finds the port open.
    s += "    la $a0, ownMac\n    li $a1, " + std::to_string(kPtpPort) +
         "\n    li $a2, 0x2000\n    li $a3, 200000\n    li $t0, 5\n    li $t1, 1\n    li $t2, 0\n"
         "    CALL(sceNetAdhoc.sceNetAdhocPtpListen)\n    move $s3, $v0\n" + Record("$v0");
    s += Retry("ping", PdpReceive() + "    beqz $v0, ping_done\n    nop\n");
    s += Record("$v0") + RecordWord("buffer") + RecordWord("length") + "    la $t9, fromMac\n    lbu $a0, 5($t9)\n    SYS(record)\n";
    for (int i = 0; i < 5; i++)
        s += "    move $a0, $s1\n    la $a1, fromMac\n    la $t9, fromPort\n    lhu $a2, 0($t9)\n    la $a3, pong\n"
             "    li $t0, 4\n    li $t1, 0\n    li $t2, 0\n    CALL(sceNetAdhoc.sceNetAdhocPdpSend)\n    move $s6, $v0\n    T(pause)\n";
    s += Record("$s6");
    s += Retry("accept", "    move $a0, $s3\n    la $a1, fromMac\n    la $a2, fromPort\n    li $a3, 0\n    li $t0, 1\n"
                         "    CALL(sceNetAdhoc.sceNetAdhocPtpAccept)\n    move $s2, $v0\n    bgtz $v0, accept_done\n    nop\n");
    s += "    sltu $a0, $zero, $s2\n    SYS(record)\n    la $t9, fromMac\n    lbu $a0, 5($t9)\n    SYS(record)\n";
    s += Retry("stream", SetWord("length", 64) + "    move $a0, $s2\n    la $a1, buffer\n    la $a2, length\n    li $a3, 0\n"
                                                 "    li $t0, 1\n    CALL(sceNetAdhoc.sceNetAdhocPtpRecv)\n    beqz $v0, stream_done\n    nop\n");
    s += Record("$v0") + RecordWord("length") + RecordWord("buffer");
    s += SetWord("length", 4) + "    move $a0, $s2\n    la $a1, reply\n    la $a2, length\n    li $a3, 0\n    li $t0, 0\n"
                                "    CALL(sceNetAdhoc.sceNetAdhocPtpSend)\n" + Record("$v0");
    // The joiner closes first; the host's end then reads the close.
    s += Retry("closed", SetWord("length", 64) + "    move $a0, $s2\n    la $a1, buffer\n    la $a2, length\n    li $a3, 0\n"
                                                 "    li $t0, 1\n    CALL(sceNetAdhoc.sceNetAdhocPtpRecv)\n"
                                                 "    li $t8, 0x8041070C\n    beq $v0, $t8, closed_done\n    nop\n");
    s += Record("$v0");
    s += "    move $a0, $s3\n    li $a1, 0\n    CALL(sceNetAdhoc.sceNetAdhocPtpClose)\n" + Record("$v0");
    return s + Leave() + Data(kHostConsole);
}

// The joiner: PINGs the host until it hears PONG, then streams to it and reads the answer.
std::string JoinerProgram() {
    std::string s = JoinGroup(true);
    s += "    la $a0, ownMac\n    li $a1, " + std::to_string(kPdpPort) +
         "\n    li $a2, 0x2000\n    li $a3, 0\n    CALL(sceNetAdhoc.sceNetAdhocPdpCreate)\n    move $s1, $v0\n" + Record("$v0");
    s += Retry("pong", "    move $a0, $s1\n    la $a1, peers + 132\n    li $a2, " + std::to_string(kPdpPort) +
                           "\n    la $a3, ping\n    li $t0, 4\n    li $t1, 0\n    li $t2, 1\n    CALL(sceNetAdhoc.sceNetAdhocPdpSend)\n" +
                           PdpReceive() + "    beqz $v0, pong_done\n    nop\n");
    s += Record("$v0") + RecordWord("buffer") + "    la $t9, fromMac\n    lbu $a0, 5($t9)\n    SYS(record)\n";
    s += "    la $a0, ownMac\n    li $a1, 0\n    la $a2, peers + 132\n    li $a3, " + std::to_string(kPtpPort) +
         "\n    li $t0, 0x2000\n    li $t1, 200000\n    li $t2, 5\n    li $t3, 0\n"
         "    CALL(sceNetAdhoc.sceNetAdhocPtpOpen)\n    move $s2, $v0\n    sltu $a0, $zero, $v0\n    SYS(record)\n";
    s += "    move $a0, $s2\n    li $a1, 2000000\n    li $a2, 0\n    CALL(sceNetAdhoc.sceNetAdhocPtpConnect)\n" + Record("$v0");
    s += SetWord("length", 12) + "    move $a0, $s2\n    la $a1, stream\n    la $a2, length\n    li $a3, 0\n    li $t0, 0\n"
                                 "    CALL(sceNetAdhoc.sceNetAdhocPtpSend)\n" + Record("$v0") + RecordWord("length");
    s += Retry("answer", SetWord("length", 64) + "    move $a0, $s2\n    la $a1, buffer\n    la $a2, length\n    li $a3, 0\n"
                                                 "    li $t0, 1\n    CALL(sceNetAdhoc.sceNetAdhocPtpRecv)\n    beqz $v0, answer_done\n    nop\n");
    s += Record("$v0") + RecordWord("length") + RecordWord("buffer");
    return s + Leave() + Data(kJoinerConsole);
}

uint32_t Word(const char *text) {
    uint32_t w;
    memcpy(&w, text, 4);
    return w;
}

class AdhocTwoInstanceTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        RegisterModuleTable("TwoInstance", 1, kRows);
        saved_ = g_Config;
        savedOffset_ = portOffset;
        g_Config.bEnableWlan = true;
        g_Config.bEnableAdhocServer = false;
        g_Config.sproAdhocServer = "127.0.0.1";
    }
    void TearDown() override {
        __NetAdhocTeardown();
        adhocHostOptions = AdhocHostOptions{};
        {
            std::lock_guard<std::recursive_mutex> guard(peerLock);
            relayPeers.clear();
        }
        g_Config = saved_;
        portOffset = savedOffset_;
        KernelTest::TearDown();
    }
    // This process as the given console, logging in to the relay server on the port.
    void BeConsole(uint8_t console, const char *nickname, uint16_t relayPort) {
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", console);
        g_Config.sMacAddress = mac;
        g_Config.sNickName = nickname;
        adhocHostOptions.instanceAddress = inet_addr(("127.0.0." + std::to_string(console)).c_str());
        adhocHostOptions.relayPort = relayPort;
        __NetStartup();
        __NetAdhocStartup();
    }
    void RunConsole(const std::string &program) {
        RunMain(kernel_test::WithModuleCalls(program, "T", "TwoInstance"), 20000000);
    }

    Config saved_;
    uint16_t savedOffset_ = 0;
};

// The second process's part; it runs only when the host's test starts it.
TEST_F(AdhocTwoInstanceTest, JoinerConsole) {
    const char *port = getenv(kPortVariable);
    const char *result = getenv(kResultVariable);
    if (!port || !result)
        GTEST_SKIP() << "run by TwoConsolesMeetThroughTheRelayServerAndTalkDirectly";
    BeConsole(kJoinerConsole, "JOINER", uint16_t(atoi(port)));
    RunConsole(JoinerProgram());
    std::ofstream out(result);
    for (uint32_t value : RecordedValues())
        out << value << "\n";
}

TEST_F(AdhocTwoInstanceTest, TwoConsolesMeetThroughTheRelayServerAndTalkDirectly) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    AdhocServerOptions options;
    options.port = 0;
    options.statusPath = dir / "status.xml";
    StartAdhocServer(options);
    for (int i = 0; i < 2000 && AdhocServerBoundPort() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint16_t relayPort = AdhocServerBoundPort();
    ASSERT_NE(relayPort, 0);

    const std::string resultPath = dir / "joiner.txt";
    const std::string portText = std::to_string(relayPort);
    setenv(kPortVariable, portText.c_str(), 1);
    setenv(kResultVariable, resultPath.c_str(), 1);
    const std::string filter = "--gtest_filter=AdhocTwoInstanceTest.JoinerConsole";
    const char *argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    pid_t joiner = -1;
    const int spawned = posix_spawn(&joiner, "/proc/self/exe", nullptr, nullptr, const_cast<char **>(argv), environ);
    unsetenv(kPortVariable);
    unsetenv(kResultVariable);
    ASSERT_EQ(spawned, 0);

    BeConsole(kHostConsole, "HOST", relayPort);
    RunConsole(HostProgram());
    int status = 0;
    waitpid(joiner, &status, 0);
    StopAdhocServer();

    // Both logged in and joined; each saw the other as its one peer.
    const std::vector<uint32_t> host = RecordedValues();
    const std::vector<uint32_t> common = {0, 0, 0, 0, 1, 152, 0, 0, kJoinerConsole};
    std::vector<uint32_t> expectHost = common;
    expectHost.insert(expectHost.end(), {
        1, 1,                              // PDP socket, PTP listener
        0, Word("PING"), 4, kJoinerConsole,  // the joiner's datagram
        0,                                 // the last PONG sent
        1, kJoinerConsole,                 // the joiner's connection
        0, 12, Word("STRE"),               // its stream
        0,                                 // the answer sent
        0x8041070C,                        // then its close
        0,                                 // the listener closed
        0, 0, 0, 0, 0, 0});                // the libraries ended
    expectHost[8] = kJoinerConsole;
    EXPECT_EQ(host, expectHost);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the joiner's process failed";
    std::ifstream in(resultPath);
    std::vector<uint32_t> joinerSeen;
    for (uint32_t value; in >> value;)
        joinerSeen.push_back(value);
    // The joiner found the group by a scan, with the host as its BSSID, and joined it.
    std::vector<uint32_t> expectJoiner = common;
    expectJoiner[8] = kHostConsole;
    expectJoiner.erase(expectJoiner.begin() + 3);
    expectJoiner.insert(expectJoiner.begin() + 3, {0, Word("TWOI"), kHostConsole, 0});
    expectJoiner.insert(expectJoiner.end(), {
        1,                                 // PDP socket
        0, Word("PONG"), kHostConsole,     // the host's answer
        1, 0,                              // PTP socket opened and connected
        0, 12,                             // the stream sent
        0, 4, Word("OK!!"),                // the answer read
        0, 0, 0, 0, 0, 0});                // socket closed, libraries ended
    EXPECT_EQ(joinerSeen, expectJoiner);
}

}  // namespace
