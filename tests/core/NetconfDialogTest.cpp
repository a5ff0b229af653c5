// The network-configuration dialog as a guest program drives it through the utility calls: the
// Internet actions show their notice until the confirm button, the ad-hoc actions create or join
// the record's group through ad-hoc control (against the built-in relay server on loopback) and
// finish without drawing, and every other action leaves the dialog running. Parameter blocks and
// ad-hoc records are taken only as whole ranges.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AdhocRelayClientPeer.h"
#include "Core/Core.h"
#include "Core/Dialog/PSPDialog.h"
#include "Core/Dialog/PSPNetconfigDialog.h"
#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocServer.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::ButtonScript;
using dialog_test::CallAndRecord;

constexpr uint32_t kBlock = 0x08A00000;
constexpr uint32_t kRecord = 0x08A00100;
constexpr uint32_t kAdhocId = 0x08A00200;
constexpr uint32_t kState = 0x08A00300;
constexpr uint32_t kParam = 0x08A00400;
constexpr uint32_t kScratchpadEnd = 0x00014000;
constexpr uint32_t kWrongStatus = 0x80110001;
constexpr uint32_t kBadParamSize = 0x80110004;
constexpr uint32_t kAdhocFailed = 0xFFFFFFFF;
constexpr uint32_t circle = kDialogButtonCircle, cross = kDialogButtonCross;

// The guest's block: size word, action and ad-hoc record address, everything else 0xEE so that a
// byte read past the size shows.
void WriteBlock(uint32_t size, uint32_t action, uint32_t record = kRecord, uint32_t address = kBlock) {
    std::vector<uint8_t> bytes(kNetconfBlockBytes, 0xEE);
    auto word = [&](uint32_t offset, uint32_t value) { memcpy(&bytes[offset], &value, 4); };
    word(0, size);
    word(kNetconfOffsetAction, action);
    word(kNetconfOffsetAdhocRecord, record);
    memcpy(GetPointerRange(address, kNetconfBlockBytes), bytes.data(), kNetconfBlockBytes);
}

void WriteGroupName(const char (&name)[9], uint32_t address = kRecord) {
    memcpy(GetPointerRange(address, 8), name, 8);
}

// Ad-hoc control started, logging in to the relay server when one answers; its result recorded.
std::string StartControl() {
    return "    li $a0, 0\n    li $a1, 0\n    li $a2, " + std::to_string(kAdhocId) + "\n" +
           CallAndRecord("sceNetAdhocctl.sceNetAdhocctlInit");
}

// (): 1 once the friend finder has seen the relay server take this console into a group, waiting
// in host time; 0 when that did not come.
void WrapWaitConnected() {
    const bool met = relay_peer::WaitFor([] { return adhocctlState == ADHOCCTL_STATE_CONNECTED; });
    kernel_test::Return(met ? 1 : 0);
}

const HLETableEntry kNetconfTestRows[] = {
    {0x4100, WrapWaitConnected, "waitConnected", 'x', "", 0, 0},
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The start and a status query, then per turn the turn's buttons, an update and a status query one
// frame of time apart, then the shutdown and one more query.
std::string DialogProgram(int turns, const std::string &prologue = "") {
    return "main:\n" + prologue + "    li $s0, " + std::to_string(kBlock) + "\n    move $a0, $s0\n" +
           CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
           CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") + "    li $s1, 0\n    li $s2, " +
           std::to_string(turns) +
           "\n"
           "loop:\n"
           "    move $a0, $s1\n"
           "    CALL(DialogTest.frame)\n"
           "    li $a0, 1\n" +
           CallAndRecord("sceUtility.sceUtilityNetconfUpdate") +
           CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") +
           "    li $a0, 16666\n"
           "    CALL(ThreadManForUser.sceKernelDelayThread)\n"
           "    addiu $s1, $s1, 1\n"
           "    bne $s1, $s2, loop\n"
           "    nop\n" +
           CallAndRecord("sceUtility.sceUtilityNetconfShutdownStart") +
           CallAndRecord("sceUtility.sceUtilityNetconfGetStatus");
}

struct DialogRun {
    uint32_t startResult = 0, firstStatus = 0, shutdownResult = 0, statusAfterShutdown = 0;
    std::vector<uint32_t> updates, statuses;
};

class NetconfDialogTest : public dialog_test::UtilityTest {
protected:
    void SetUp() override {
        UtilityTest::SetUp();
        RegisterModuleTable("NetconfTest", sizeof(kNetconfTestRows) / sizeof(kNetconfTestRows[0]), kNetconfTestRows);
        // The friend finder pauses while the core is not running.
        savedCoreState_ = CurrentCoreState.load();
        CurrentCoreState = CoreRunState::Running;
        savedWlan_ = g_Config.bEnableWlan;
        savedServer_ = g_Config.bEnableAdhocServer;
        savedButtons_ = g_Config.iButtonPreference;
        savedHost_ = g_Config.sproAdhocServer;
        savedNick_ = g_Config.sNickName;
        savedMac_ = g_Config.sMacAddress;
        savedOptions_ = adhocHostOptions;
        g_Config.bEnableWlan = true;
        g_Config.bEnableAdhocServer = false;
        g_Config.iButtonPreference = 0;
        g_Config.sproAdhocServer = "127.0.0.1";
        g_Config.sNickName = "Netconf74";
        g_Config.sMacAddress = "02:00:00:00:00:4a";
        adhocHostOptions.instanceAddress = relay_peer::Loopback(74);
        relay_peer::ResetShared();
        __NetAdhocStartup();
    }
    void TearDown() override {
        __NetAdhocTeardown();
        friendFinderRunning = false;
        friendFinderThread.Join();
        CloseRelaySocket();
        StopAdhocServer();
        relay_peer::ResetShared();
        adhocHostOptions = savedOptions_;
        g_Config.bEnableWlan = savedWlan_;
        g_Config.bEnableAdhocServer = savedServer_;
        g_Config.iButtonPreference = savedButtons_;
        g_Config.sproAdhocServer = savedHost_;
        g_Config.sNickName = savedNick_;
        g_Config.sMacAddress = savedMac_;
        CurrentCoreState = savedCoreState_;
        UtilityTest::TearDown();
    }

    DialogRun RunDialog(int turns, const std::map<uint32_t, uint32_t> &script = {}) {
        ButtonScript() = script;
        RunMain(DialogProgram(turns));
        const std::vector<uint32_t> values = RecordedValues();
        DialogRun run;
        EXPECT_EQ(values.size(), 4 + 2 * static_cast<size_t>(turns));
        if (values.size() != 4 + 2 * static_cast<size_t>(turns))
            return run;
        run.startResult = values[0];
        run.firstStatus = values[1];
        for (int i = 0; i < turns; i++) {
            run.updates.push_back(values[2 + 2 * i]);
            run.statuses.push_back(values[3 + 2 * i]);
        }
        run.shutdownResult = values[values.size() - 2];
        run.statusAfterShutdown = values.back();
        return run;
    }

private:
    CoreRunState savedCoreState_ = CoreRunState::Stepping;
    bool savedWlan_ = false, savedServer_ = false;
    int savedButtons_ = 0;
    std::string savedHost_, savedNick_, savedMac_;
    AdhocHostOptions savedOptions_;
};

// The notice answers only the confirm button of the button preference, and only once the fade-in
// is over; that frame is still drawn, the next one moves to Shutdown and the query after it to None.
TEST_F(NetconfDialogTest, TheInternetNoticeWaitsForTheConfirmButtonOfTheButtonPreference) {
    struct Case {
        const char *name;
        uint32_t action;
        int buttonPreference;
        std::map<uint32_t, uint32_t> script;
        int confirmedTurn;
    };
    const Case cases[] = {
        {"circle confirms", 0, 0, {{33, cross}, {34, 0}, {40, circle}}, 40},
        {"cross confirms with preference 1", 1, 1, {{33, circle}, {34, 0}, {40, cross}}, 40},
        {"a press during the fade-in is not seen", 0, 0, {{5, circle}, {6, 0}, {45, circle}}, 45},
    };
    constexpr int kTurns = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.iButtonPreference = c.buttonPreference;
        WriteBlock(kNetconfBlockBytes, c.action);
        const DialogRun run = RunDialog(kTurns, c.script);
        EXPECT_EQ(run.startResult, 0u);
        // The query sees Initialize once and moves it on, so the first update already draws.
        EXPECT_EQ(run.firstStatus, 1u);
        ASSERT_EQ(run.statuses.size(), static_cast<size_t>(kTurns));
        for (int i = 0; i < kTurns; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run.updates[i], 0u);
            const uint32_t expected = i < c.confirmedTurn ? 2 : i == c.confirmedTurn ? 3 : i == c.confirmedTurn + 1 ? 4 : 0;
            EXPECT_EQ(run.statuses[i], expected);
        }
        EXPECT_EQ(QueuedLists(), c.confirmedTurn + 1) << "one list per frame while the notice shows";
        // Nothing is left to shut down once the status is back at None.
        EXPECT_EQ(run.shutdownResult, kWrongStatus);
        EXPECT_EQ(run.statusAfterShutdown, 0u);
        Restart();
    }
}

// A shutdown while the dialog is Finished is taken, and the next query sees Shutdown.
TEST_F(NetconfDialogTest, AShutdownOfTheFinishedNoticeIsTaken) {
    WriteBlock(kNetconfBlockBytes, 0);
    ButtonScript() = {{35, circle}};
    RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
            CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
            "    li $s1, 0\n"
            "loop:\n"
            "    move $a0, $s1\n"
            "    CALL(DialogTest.frame)\n"
            "    li $a0, 1\n"
            "    CALL(sceUtility.sceUtilityNetconfUpdate)\n"
            "    addiu $s1, $s1, 1\n"
            "    li $t0, 36\n"
            "    bne $s1, $t0, loop\n"
            "    nop\n" +
            CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") +
            CallAndRecord("sceUtility.sceUtilityNetconfShutdownStart") +
            CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") +
            CallAndRecord("sceUtility.sceUtilityNetconfGetStatus"));
    // Turn 0 moved Initialize on; the press at turn 35 finished it.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 3, 0, 4, 0}));
    EXPECT_FALSE(__UtilityDialogActive());
}

// Ad-hoc control refuses the group without a network, before control is started, for a name with
// a hyphen, and when there is no relay connection to send it on: the update fails, the status is
// None at once, nothing is drawn.
TEST_F(NetconfDialogTest, AGroupThatAdhocControlRefusesFailsTheUpdate) {
    struct Case {
        const char *name;
        bool wlan, startControl;
        char group[9];
    };
    const Case cases[] = {
        {"no network", false, true, "GROUP1\0\0"},
        {"control not started", true, false, "GROUP1\0\0"},
        {"a hyphen", true, true, "BAD-NAME"},
        {"no relay connection", true, true, "GROUP1\0\0"},
    };
    constexpr int kTurns = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bEnableWlan = c.wlan;
        // A port that takes no connection: control starts without a relay server.
        const int closed = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(closed, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
        socklen_t length = sizeof(local);
        ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&local), &length), 0);
        adhocHostOptions.relayPort = ntohs(local.sin_port);

        WriteBlock(kNetconfBlockBytes, 2);
        WriteGroupName(c.group);
        memcpy(GetPointerRange(kAdhocId + 4, 9), "ULUS10511", 9);
        ButtonScript() = {};
        RunMain(DialogProgram(kTurns, c.startControl ? StartControl() : ""));
        close(closed);
        const std::vector<uint32_t> values = RecordedValues();
        const size_t skip = c.startControl ? 1 : 0;
        ASSERT_EQ(values.size(), skip + 4 + 2 * kTurns);
        if (c.startControl) {
            EXPECT_EQ(values[0], 0u) << "control starts even without a relay connection";
        }
        EXPECT_EQ(std::vector<uint32_t>(values.begin() + skip, values.end()),
                  (std::vector<uint32_t>{0, 1, kAdhocFailed, 0, 0, 0, 0, 0, kWrongStatus, 0}));
        EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
        EXPECT_EQ(QueuedLists(), 0);
        Restart();
    }
}

// The ad-hoc actions against the built-in relay server on loopback: the update that creates or
// joins the record's group answers 0 and finishes the dialog without drawing; the relay server
// then lists this console in that group and ad-hoc control reports it connected, with this console
// as the group's host.
TEST_F(NetconfDialogTest, TheAdhocActionsJoinTheRecordsGroupOnTheRelayServer) {
    struct Case {
        const char *name;
        uint32_t action;
        char group[9];
        const char *listed;
    };
    const Case cases[] = {
        {"create", 2, "GROUP1\0\0", "GROUP1"},
        {"join", 4, "Abc12345", "Abc12345"},
        // What follows the first NUL is not the name.
        {"action 5", 5, "G7\0XY-\0\0", "G7"},
    };
    constexpr int kTurns = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        ASSERT_TRUE(dir.ok());
        AdhocServerOptions options;
        options.port = 0;
        options.statusPath = dir / "status.xml";
        StartAdhocServer(options);
        ASSERT_TRUE(relay_peer::WaitFor([] { return AdhocServerBoundPort() != 0; }));
        adhocHostOptions.relayPort = AdhocServerBoundPort();

        WriteBlock(kNetconfBlockBytes, c.action);
        WriteGroupName(c.group);
        memcpy(GetPointerRange(kAdhocId + 4, 9), "ULUS10511", 9);
        ButtonScript() = {};
        RunMain(DialogProgram(kTurns, StartControl()) + "    CALL(NetconfTest.waitConnected)\n    move $a0, $v0\n"
                "    SYS(record)\n    li $a0, " + std::to_string(kState) + "\n" +
                CallAndRecord("sceNetAdhocctl.sceNetAdhocctlGetState") + "    li $a0, " + std::to_string(kParam) +
                "\n" + CallAndRecord("sceNetAdhocctl.sceNetAdhocctlGetParameter"));
        const std::vector<uint32_t> values = RecordedValues();
        EXPECT_EQ(values, (std::vector<uint32_t>{0, 0, 1, 0, 3, 0, 4, 0, 0, kWrongStatus, 0, 1, 0, 0}));
        EXPECT_EQ(QueuedLists(), 0);
        EXPECT_EQ(ReadGuestU32(kState), static_cast<uint32_t>(ADHOCCTL_STATE_CONNECTED));
        EXPECT_EQ(memcmp(GetPointerRange(kParam + 4, 8), c.group, 8), 0);
        const uint8_t ownMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x4A};
        EXPECT_EQ(memcmp(GetPointerRange(kParam + 12, 6), ownMac, 6), 0) << "the first member hosts the group";

        const std::string listing = std::string("<group name=\"") + c.listed + "\" usercount=\"1\">\n\t\t\t<user>Netconf74</user>";
        std::string status;
        relay_peer::WaitFor([&] {
            status = ReadFile(dir / "status.xml");
            return status.find(listing) != std::string::npos;
        });
        EXPECT_NE(status.find(listing), std::string::npos) << status;

        NetAdhocctl_Term();
        StopAdhocServer();
        Restart();
    }
}

// Without a whole group name in guest memory an ad-hoc action does nothing, and so does an action
// the dialog does not know: it stays Running, draws nothing and refuses an unforced shutdown and a
// second start.
TEST_F(NetconfDialogTest, AnUnknownActionOrARecordOutsideMemoryLeavesTheDialogRunning) {
    struct Case {
        const char *name;
        uint32_t action, record;
    };
    const Case cases[] = {
        {"action 3", 3, kRecord},
        {"action 6", 6, kRecord},
        {"no record", 2, 0},
        {"the name runs past the scratchpad", 2, kScratchpadEnd - 4},
    };
    constexpr int kTurns = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBlock(kNetconfBlockBytes, c.action, c.record);
        WriteGroupName("GROUP1\0\0");
        const DialogRun run = RunDialog(kTurns);
        EXPECT_EQ(run.startResult, 0u);
        EXPECT_EQ(run.updates, (std::vector<uint32_t>{0, 0, 0}));
        EXPECT_EQ(run.statuses, (std::vector<uint32_t>{2, 2, 2}));
        EXPECT_EQ(run.shutdownResult, kWrongStatus);
        EXPECT_EQ(run.statusAfterShutdown, 2u);
        EXPECT_EQ(QueuedLists(), 0);
        EXPECT_EQ(adhocctlState.load(), ADHOCCTL_STATE_DISCONNECTED);
        Restart();
    }

    // A second start finds it running; the module's teardown forces it down.
    WriteBlock(kNetconfBlockBytes, 3);
    RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
            CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
            CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") + "    li $a0, " + std::to_string(kBlock) + "\n" +
            CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
            CallAndRecord("sceUtility.sceUtilityNetconfGetStatus"));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 1, kWrongStatus, 2}));

    // Only a forced shutdown ends it, straight to None.
    PSPNetconfigDialog dialog;
    ASSERT_EQ(dialog.InitStart(kBlock), 0);
    EXPECT_EQ(dialog.UpdateFrame(1), 0);
    EXPECT_EQ(dialog.UpdateFrame(1), 0);
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(dialog.ShutdownStart(false), static_cast<int32_t>(kWrongStatus));
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(dialog.ShutdownStart(true), 0);
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::None);
}

// The block is read only up to its size word, at most 68 bytes, and only when all of that lies in
// guest memory; a refused block leaves the status at None.
TEST_F(NetconfDialogTest, TheParameterBlockIsTakenOnlyAsAWholeRangeUpToItsSize) {
    struct Case {
        const char *name;
        uint32_t address, size;
        uint32_t startResult;
        // Whether the action 2 at offset 48 was taken, which fails without ad-hoc control
        // started; else the cleared copy gives the notice.
        bool adhoc;
    };
    const Case cases[] = {
        {"whole block", kBlock, kNetconfBlockBytes, 0, true},
        {"a larger size reads 68 bytes", kScratchpadEnd - kNetconfBlockBytes, 0x1000, 0, true},
        {"a size that stops before the action", kBlock, kNetconfOffsetAction, 0, false},
        {"68 bytes that leave the scratchpad", kScratchpadEnd - 64, kNetconfBlockBytes, kBadParamSize, false},
        {"no size word", kScratchpadEnd - 2, 4, kBadParamSize, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block(kNetconfBlockBytes, 0);
        auto word = [&](uint32_t offset, uint32_t value) { memcpy(&block[offset], &value, 4); };
        word(0, c.size);
        word(kNetconfOffsetAction, 2);
        word(kNetconfOffsetAdhocRecord, kRecord);
        // Whatever of the block lies in memory.
        for (uint32_t i = 0; i < kNetconfBlockBytes && IsValidGuestAddress(c.address + i); i++)
            WriteGuestU8(block[i], c.address + i);
        WriteGroupName("GROUP1\0\0");
        RunMain("main:\n    li $a0, " + std::to_string(c.address) + "\n" +
                CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
                CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") + "    li $a0, 1\n" +
                CallAndRecord("sceUtility.sceUtilityNetconfUpdate") +
                CallAndRecord("sceUtility.sceUtilityNetconfGetStatus"));
        const bool started = c.startResult == 0;
        const uint32_t update = started && c.adhoc ? kAdhocFailed : 0;
        const uint32_t afterUpdate = started && !c.adhoc ? 2 : 0;
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{c.startResult, started ? 1u : 0u, update, afterUpdate}));
        EXPECT_EQ(QueuedLists(), started && !c.adhoc ? 1 : 0);
        Restart();
    }
}

// One faded-in frame of the notice, decoded from guest memory by the drawing library's list
// reader and compared with the banner, the notice wrapped at 254 pixels, the confirm symbol and OK.
TEST_F(NetconfDialogTest, TheNoticeFrameDrawsTheBannerTheWrappedNoticeAndTheConfirmButton) {
    for (int preference : {0, 1}) {
        SCOPED_TRACE(preference);
        g_Config.iButtonPreference = preference;
        WriteBlock(kNetconfBlockBytes, 0);
        RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
                CallAndRecord("sceUtility.sceUtilityNetconfInitStart") +
                CallAndRecord("sceUtility.sceUtilityNetconfGetStatus") +
                "    li $s1, 31\nframes:\n    li $a0, 1\n    CALL(sceUtility.sceUtilityNetconfUpdate)\n"
                "    addiu $s1, $s1, -1\n    bnez $s1, frames\n    nop\n");
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 1}));
        ASSERT_EQ(QueuedLists(), 31);

        const uint32_t white = 0xFFFFFFFF;
        std::vector<std::string> calls;
        char text[512];
        auto rect = [&](float x1, float y1, float x2, float y2, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "rect", "x1": %.6f, "y1": %.6f, "x2": %.6f, "y2": %.6f, "color": %u})", x1, y1, x2,
                     y2, color);
            calls.push_back(text);
        };
        auto words = [&](const char *name, const std::string &lines, float x, float y, int align, float scale) {
            snprintf(text, sizeof(text),
                     R"({"kind": "text", "name": "%s", "x": %.6f, "y": %.6f, "align": %d, "scale": %.6f, "color": %u, "lines": [%s]})",
                     name, x, y, align, scale, white, lines.c_str());
            calls.push_back(text);
        };
        rect(0, 0, 480, 272, 0x20000000);  // the base's veil at full fade
        rect(0, 0, 480, 23, 0x65636358);
        // Normalised (1, 10) on a 10 x 10 texture: texel (9.5, 99.5) at both corners.
        calls.push_back(
            R"({"kind": "texels", "x": 10, "y": 6, "w": 12, "h": 12, "u1": 9.5, "v1": 99.5, "u2": 9.5, "v2": 99.5, "color": 4294967295})");
        words("title", R"("Network Connection")", 30, 11, 8, 0.6f);
        rect(0, 0, 480, 272, 0x63636363);
        // Each line keeps the space it ended on.
        words("notice",
              R"("ZANTOR currently does not ", "support connecting to the ", "Internet for DLC, PSN, or ", "game updates.")",
              241, 132, 12, 0.5f);
        snprintf(text, sizeof(text),
                 R"({"kind": "image", "image": %d, "x": 195, "y": 250, "w": 20, "h": 20, "color": %u})",
                 preference == 1 ? kDialogImageCross : kDialogImageCircle, white);
        calls.push_back(text);
        words("OK", R"("OK")", 225, 252, 0, 0.5f);

        int status = -1;
        const std::string report = dabo_test::CheckFrameWithReader(calls, &status);
        EXPECT_EQ(status, 0) << report;
        Restart();
    }
}

// The copy of the block and the base's state survive a save and load; the restored dialog goes on
// with the same action and answers the confirm button.
TEST_F(NetconfDialogTest, ItsStateRoundTripsMidNotice) {
    WriteBlock(kNetconfBlockBytes, 1);
    PSPNetconfigDialog dialog;
    ASSERT_EQ(dialog.InitStart(kBlock), 0);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(dialog.UpdateFrame(1), 0);
    std::vector<uint8_t> saved = dialog_test::SaveDialogState(dialog);
    PSPNetconfigDialog restored;
    dialog_test::LoadDialogState(restored, saved);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(restored.Action(), 1u);
    EXPECT_EQ(restored.FadeValue(), dialog.FadeValue());
    EXPECT_TRUE(restored.IsFading());

    // The rest of the fade-in, then a press.
    for (int i = 0; i < 19; i++)
        ASSERT_EQ(restored.UpdateFrame(1), 0);
    EXPECT_FALSE(restored.IsFading());
    __CtrlHostSetButtons(circle);
    __CtrlSampleNow();
    EXPECT_EQ(restored.UpdateFrame(1), 0);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Finished);
    EXPECT_EQ(restored.ShutdownStart(false), 0);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Shutdown);
}

}  // namespace
