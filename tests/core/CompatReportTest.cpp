// Problem reports: the once-per-identifier filter, the switch, the server address, the limit,
// and the forms as a real HTTP server (tests/core/oracles/report_peer.py, Python's own
// http.server and parse_qsl) receives them.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/ELF/ParamSFO.h"
#include "Core/HLE/SaveStateQueue.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/System.h"
#include "HLETestSupport.h"
#include "RecordingGpu.h"
#include "common/CPUDetect.h"
#include "common/Config.h"
#include "common/FormEncoder.h"
#include "framework/net/resolve.h"
#include "tests/support/TestSupport.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp below so that python3
// is looked up and run with this process's own environment.
extern char **environ;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the peer recorded it.
struct PeerRequest {
    std::string method;
    std::string path;
    // Each entry is a whole header line such as "Content-Type: application/x-www-form-urlencoded",
    // so tests look for exact strings rather than for a name and a value.
    std::vector<std::string> headers;
    std::string body;
    // Kept in the order they were sent and with duplicates, so comparing the whole vector also
    // checks order and catches extra fields.
    Fields fields;
    std::string error;

    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const auto &field : fields)
            keys.push_back(field.first);
        return keys;
    }
    // Returns the first value under the key, so a repeated key hides the later ones. A field sent
    // with an empty value gives "", while a field that was never sent gives nullopt; the rating
    // test relies on that difference for "gpu" and "message".
    std::optional<std::string> Field(const std::string &key) const {
        for (const auto &field : fields)
            if (field.first == key)
                return field.second;
        return std::nullopt;
    }
};

// Undoes the escaping of recorded fields, where a raw tab separates key from value and a raw
// newline ends the record. Backslash-t and backslash-n become those characters, and a backslash
// before any other character yields that character, so a doubled backslash becomes one. A lone
// backslash at the very end is kept as it is.
std::string Unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The report server: spawned on a port of its own choosing, killed at the end.
class ReportPeer {
public:
    ReportPeer() = default;
    // The destructor body runs before the members are destroyed, so the server has exited before
    // dir_, where it writes its records, goes away.
    ~ReportPeer() { Stop(); }
    // A copy would hold the same process id, and both objects would then signal and wait for one
    // child.
    ReportPeer(const ReportPeer &) = delete;
    ReportPeer &operator=(const ReportPeer &) = delete;

    // Spawns the script with its standard output on a pipe and takes the first line it prints as
    // the port it listens on. On false no child is left running. On true the server has already
    // announced its port, so Host() may be used.
    bool Start() {
        if (!dir_.ok())
            return false;
        // The path comes from __FILE__, so the source tree must still be where it was at build
        // time, and reachable from the working directory if the compiler was given a relative
        // path.
        const std::string script =
            (std::filesystem::path(__FILE__).parent_path() / "oracles" / "report_peer.py").string();
        int out[2];
        // Close-on-exec keeps the original pipe descriptors out of the child. The copy that
        // adddup2 makes on descriptor 1 does not carry the flag, so it survives as the child's
        // standard output.
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // posix_spawnp wants an array of non-const char pointers but does not change the strings,
        // which is why the cast below is acceptable. The array must end in a null pointer.
        const char *argv[] = {"python3", script.c_str(), dir_.path().c_str(), nullptr};
        const int spawned =
            posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end has to go before reading. While it is open, a child that dies
        // early gives no end of file, and the loop below would notice only when poll times out.
        close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            close(out[0]);
            return false;
        }
        std::string line;
        for (;;) {
            pollfd entry{out[0], POLLIN, 0};
            char c;
            // Reads one byte at a time up to the newline, waiting at most ten seconds for each. A
            // timeout, an end of file or a read error ends the loop too, leaving whatever has
            // arrived so far in line.
            if (poll(&entry, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        close(out[0]);
        // atoi gives 0 for empty or non-numeric text, so a child that printed no port ends up in
        // the same failure branch.
        port_ = atoi(line.c_str());
        if (port_ <= 0) {
            Stop();
            return false;
        }
        return true;
    }

    // Asks the child to end and blocks until it has, so no zombie process remains. Resetting pid_
    // makes a second call do nothing, which matters because the destructor calls this again after
    // a failed Start().
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Every request recorded so far, in arrival order.
    std::vector<PeerRequest> Requests() const {
        std::vector<PeerRequest> requests;
        // Records are named 1.txt, 2.txt and so on, and the first missing number ends the scan.
        // Call this only once the reports have finished, as Received() does, or a request still
        // under way may be left out.
        for (int n = 1;; ++n) {
            const std::string name = dir_ / (std::to_string(n) + ".txt");
            if (!test_support::Exists(name))
                break;
            std::istringstream in(test_support::ReadFile(name));
            PeerRequest request;
            for (std::string line; std::getline(in, line);) {
                const size_t space = line.find(' ');
                // With no space in the line, find gives npos and substr then takes the whole line
                // as the tag, so a tag without a value is read with an empty rest.
                const std::string tag = line.substr(0, space);
                const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
                if (tag == "method") {
                    request.method = rest;
                } else if (tag == "path") {
                    request.path = rest;
                } else if (tag == "header") {
                    request.headers.push_back(rest);
                } else if (tag == "body") {
                    request.body = rest;
                } else if (tag == "error") {
                    request.error = rest;
                } else if (tag == "field") {
                    const size_t tab = rest.find('\t');
                    // The split at the raw tab comes before unescaping. Done the other way round,
                    // a tab inside a key would be taken for the separator.
                    request.fields.emplace_back(Unescape(rest.substr(0, tab)), Unescape(rest.substr(tab + 1)));
                }
            }
            requests.push_back(std::move(request));
        }
        return requests;
    }

private:
    test_support::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Collects the pairs a form is given, unescaped, to set beside what the server read.
class PairCollector : public FormEncoder {
public:
    // The views are copied into owned strings, so the pairs stay valid after the exporter's own
    // buffers are gone.
    void Add(std::string_view key, std::string_view value) override { pairs.emplace_back(key, value); }
    Fields pairs;
};

// The settings, the game, the emulation parameters and the run flags that reports read, put
// back afterwards; the report limit and the seen set are fresh for every test.
class CompatReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything is saved before the first assertion, because GoogleTest runs TearDown() even
        // when SetUp() stops at a failed ASSERT, and TearDown() restores all of it
        // unconditionally.
        savedConfig_ = g_Config;
        savedParams_ = *CurrentEmulationParameters();
        savedSfo_ = LoadedParamSFO;
        savedSdkFlags_ = KernelSdkFlags;
        savedSdkVersion_ = KernelCompiledSdkVersion;
        ASSERT_TRUE(flash_.ok());
        // IsSupported() needs this font under the flash directory. Without it the baseline
        // configuration would count as unsupported.
        flash_.Write("font/jpn0.pgf", "font");
        g_Config.sFlashDirectory = flash_.path();
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bTimerHack = false;
        g_Config.iCPUSpeed = 0;
        g_Config.iShowFPSCounter = 0;
        SetEmulatorRunFlags(false, false);
        // Comes last because Startup() takes its answer about a supported configuration from the
        // settings above. A test that changes them must call Startup() again for the change to
        // count while the emulation runs.
        CompatReport::Startup();
    }
    void TearDown() override {
        // The report threads must be finished before anything is restored, since they may still be
        // reading the settings and game data put back below.
        EXPECT_TRUE(CompatReport::WaitForPendingJobs(20000));
        SetEmulatorRunFlags(false, false);
        g_Config = savedConfig_;
        *CurrentEmulationParameters() = savedParams_;
        LoadedParamSFO = savedSfo_;
        KernelSdkFlags = savedSdkFlags_;
        KernelCompiledSdkVersion = savedSdkVersion_;
        // SetUp() does not save this flag, so it goes back to false and not to an earlier value.
        SaveStateQueue::SetStateLoaded(false);
        CompatReport::Teardown();
    }

    // Waits for the report threads and hands back what the server got.
    static std::vector<PeerRequest> Received(const ReportPeer &peer) {
        // EXPECT is used because an ASSERT macro returns without a value and cannot stand in a
        // function that returns one. On a timeout the requests recorded so far are still handed
        // back.
        EXPECT_TRUE(CompatReport::WaitForPendingJobs(20000));
        return peer.Requests();
    }

    test_support::TempDir flash_;

private:
    Config savedConfig_;
    EmulationParameters savedParams_;
    ParamSFO savedSfo_;
    uint32_t savedSdkFlags_ = 0;
    uint32_t savedSdkVersion_ = 0;
};

TEST_F(CompatReportTest, IdentifiersAreSeenOnceEachAndComparedByAddressUntilTheNextStartup) {
    // Two named arrays are distinct objects with different addresses even though their text is
    // equal. Two equal string literals could be merged by the compiler and would not show the
    // comparison by address.
    static const char first[] = "same text";
    static const char second[] = "same text";
    EXPECT_TRUE(CompatReport::IsFirstReport(first));
    EXPECT_FALSE(CompatReport::IsFirstReport(first));
    EXPECT_TRUE(CompatReport::IsFirstReport(second));
    EXPECT_FALSE(CompatReport::IsFirstReport(second));
    CompatReport::Startup();
    EXPECT_TRUE(CompatReport::IsFirstReport(first));
    EXPECT_FALSE(CompatReport::IsFirstReport(first));
    CompatReport::Teardown();
    EXPECT_TRUE(CompatReport::IsFirstReport(second));
}

TEST_F(CompatReportTest, AFormattedMessageTravelsWithItsFormatUntouched) {
    hle_test::ReportRecorder reports;
    // The preformatted text holds a stray percent sign before a bracket, so it must never be run
    // through a formatter again. The second call does format, turning "%d%%" with 5 into "5%".
    CompatReport::SendFormattedMessage("%08x=f(%s)", "80020001=f(100%)");
    CompatReport::SendMessage("%d%%", 5);
    const std::vector<std::pair<std::string, std::string>> expected = {{"%08x=f(%s)", "80020001=f(100%)"},
                                                                      {"%d%%", "5%"}};
    EXPECT_EQ(reports.reports(), expected);
}

TEST_F(CompatReportTest, OnlyDefaultAndTheEmptyHostTurnReportingOff) {
    // The match is exact, case-sensitive and over the whole setting: "Default", " default" and
    // "default:80" are all ordinary host names and leave reporting on.
    const struct {
        const char *host;
        bool enabled;
    } cases[] = {
        {"", false},        {"default", false},  {"Default", true},     {"DEFAULT", true},
        {"defaults", true}, {"default:80", true}, {" default", true},   {"defaul", true},
        {"127.0.0.1", true}, {"report.example:8080", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        g_Config.sReportingHost = c.host;
        EXPECT_EQ(CompatReport::IsEnabled(), c.enabled);
        // The first flag says that the emulation runs, the second that it is quitting. SetUp()
        // left a supported configuration behind, so running makes no difference to any row here.
        SetEmulatorRunFlags(true, false);
        EXPECT_EQ(CompatReport::IsEnabled(), c.enabled) << "while the emulation runs";
        SetEmulatorRunFlags(false, false);
    }
}

TEST_F(CompatReportTest, AConfigurationUnsupportedAtStartupTurnsReportingOffWhileTheEmulationRuns) {
    g_Config.sReportingHost = "127.0.0.1";
    ASSERT_TRUE(CompatReport::IsSupported());
    g_Config.bTimerHack = true;
    EXPECT_FALSE(CompatReport::IsSupported());
    // The answer of the last start-up counts, not the settings as they are now.
    SetEmulatorRunFlags(true, false);
    EXPECT_TRUE(CompatReport::IsEnabled());
    CompatReport::Startup();
    // Only now does the timer hack take effect, since this Startup() stored a refusal. The refusal
    // applies only while the emulation runs, as the next checks show.
    EXPECT_FALSE(CompatReport::IsEnabled());
    SetEmulatorRunFlags(true, true);  // quitting: the emulation no longer runs
    EXPECT_TRUE(CompatReport::IsEnabled());
    SetEmulatorRunFlags(false, false);
    EXPECT_TRUE(CompatReport::IsEnabled());
    SetEmulatorRunFlags(true, false);
    g_Config.bTimerHack = false;
    // Turning the hack off again would not help by itself, because the stored answer is what
    // counts. After Teardown() the stored refusal no longer applies.
    CompatReport::Teardown();
    EXPECT_TRUE(CompatReport::IsEnabled());
}

TEST_F(CompatReportTest, RenderingTimerCpuSpeedAndTheSystemFontDecideWhetherAConfigurationIsSupported) {
    // The rows sit on both sides of each limit. Rendering modes up to 1 pass, even -1, while 2 and
    // 5 fail. A CPU speed passes when it is 0 or from 111 to 333 inclusive, so 110 and 334 fail,
    // and so do 1 and -1.
    const struct {
        int renderingMode;
        bool timerHack;
        int cpuSpeed;
        bool supported;
    } cases[] = {
        {0, false, 0, true},    {1, false, 0, true},    {2, false, 0, false},   {5, false, 0, false},
        {-1, false, 0, true},   {1, true, 0, false},    {1, false, 111, true},  {1, false, 333, true},
        {1, false, 222, true},  {1, false, 110, false}, {1, false, 334, false}, {1, false, -1, false},
        {1, false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.renderingMode << " " << c.timerHack << " " << c.cpuSpeed);
        g_Config.iRenderingMode = c.renderingMode;
        g_Config.bTimerHack = c.timerHack;
        g_Config.iCPUSpeed = c.cpuSpeed;
        EXPECT_EQ(CompatReport::IsSupported(), c.supported);
    }
    g_Config.iRenderingMode = 1;
    g_Config.bTimerHack = false;
    g_Config.iCPUSpeed = 0;
    EXPECT_TRUE(CompatReport::IsSupported());
    g_Config.sFlashDirectory = flash_ / "font";  // the font is looked for under font/ of it
    EXPECT_FALSE(CompatReport::IsSupported());
    // A trailing slash on the flash directory must not stop the font from being found.
    g_Config.sFlashDirectory = flash_.path() + "/";
    EXPECT_TRUE(CompatReport::IsSupported());
    EXPECT_STRNE(CompatReport::ProgramVersion(), "unknown");
}

TEST_F(CompatReportTest, TheServerAddressIsTakenApartIntoHostAndPort) {
    // The separator is the index of the colon before the port, or -1 when there is none and port
    // 80 is used. After a bracketed address only a colon directly behind the bracket counts, so
    // "[::1]:8080" gives 5 but "[::1]8080" gives -1. Otherwise the first colon wins: "a:b:c"
    // splits at 1, and "b:c" reads as port 0.
    const struct {
        const char *setting;
        int separator;
        const char *host;
        int port;
    } cases[] = {
        {"report.example", -1, "report.example", 80},
        {"report.example:8080", 14, "report.example", 8080},
        {"[::1]:8080", 5, "[::1]", 8080},
        {"[::1]", -1, "[::1]", 80},
        {"[::1]8080", -1, "[::1]8080", 80},
        {"[fe80::1:2]:81", 11, "[fe80::1:2]", 81},
        {"a:b:c", 1, "a", 0},
        {"host:", 4, "host", 0},
        {"host: 12x", 4, "host", 12},
        {"host:+7", 4, "host", 7},
        {"host:-5", 4, "host", -5},
        {"host:70000", 4, "host", 70000},
        {":99", 0, "", 99},
        {"Default:8", 7, "Default", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        g_Config.sReportingHost = c.setting;
        EXPECT_EQ(CompatReport::ServerHost(), c.setting);
        EXPECT_EQ(CompatReport::FindPortSeparator(), c.separator);
        // The optional tells an empty host from no host. ":99" gives a present but empty name,
        // while a switched-off setting below gives nullopt.
        EXPECT_EQ(CompatReport::ServerHostName(), std::optional<std::string>(c.host));
        // The number is read leniently and its range is not checked here: " 12x" gives 12, "+7"
        // gives 7, and -5 and 70000 come back unchanged. Unusable ports are turned away later, in
        // PostForm().
        EXPECT_EQ(CompatReport::ServerPort(), c.port);
    }
    for (const char *off : {"default", ""}) {
        SCOPED_TRACE(off);
        g_Config.sReportingHost = off;
        EXPECT_EQ(CompatReport::ServerHost(), "");
        EXPECT_EQ(CompatReport::FindPortSeparator(), -1);
        EXPECT_EQ(CompatReport::ServerHostName(), std::nullopt);
        EXPECT_EQ(CompatReport::ServerPort(), 0);
    }
    // Off for an unsupported configuration while running: no address at all.
    g_Config.sReportingHost = "report.example:8080";
    g_Config.iRenderingMode = 3;
    CompatReport::Startup();
    SetEmulatorRunFlags(true, false);
    EXPECT_EQ(CompatReport::FindPortSeparator(), -1);
    EXPECT_EQ(CompatReport::ServerHostName(), std::nullopt);
    EXPECT_EQ(CompatReport::ServerPort(), 0);
}

// Records what the post asks the resolver for, and fails every look-up.
struct LookupLog {
    // The look-up table holds plain function pointers with no object to carry state, so the log
    // has to be static. It therefore outlives a test and must be cleared before use.
    static std::vector<std::pair<std::string, std::string>> &Asked() {
        static std::vector<std::pair<std::string, std::string>> asked;
        return asked;
    }
    static int LookUp(const char *host, const char *service, const addrinfo *, addrinfo **list) {
        Asked().emplace_back(host ? host : "", service ? service : "");
        *list = nullptr;
        return EAI_NONAME;
    }
    static void Release(addrinfo *) {}
    static void Describe(int, char *text, size_t size) { snprintf(text, size, "no such host"); }
};

TEST_F(CompatReportTest, APostLooksUpTheHostAsWrittenAndSendsNothingWithoutAUsableAddress) {
    // Static storage keeps the table valid for every look-up made while it is installed.
    static const AddressLookup failing{&LookupLog::LookUp, &LookupLog::Release, &LookupLog::Describe};
    const AddressLookup *saved = SetAddressLookup(&failing);
    LookupLog::Asked().clear();
    // The host goes to the resolver with its brackets still on, and the port as decimal text, "80"
    // when none is given. Ports 1 to 65535 are usable; 0, 65536 and -1 fail before any look-up, as
    // does a switched-off setting.
    const struct {
        const char *setting;
        bool looksUp;
        const char *host;
        const char *service;
    } cases[] = {
        {"[::1]:8080", true, "[::1]", "8080"},
        {"reports.invalid", true, "reports.invalid", "80"},
        {"reports.invalid:65535", true, "reports.invalid", "65535"},
        {"reports.invalid:0", false, "", ""},
        {"reports.invalid:65536", false, "", ""},
        {"reports.invalid:-1", false, "", ""},
        {"default", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        g_Config.sReportingHost = c.setting;
        // Cleared for each row, so the comparison also proves that one post makes exactly one
        // look-up.
        LookupLog::Asked().clear();
        EXPECT_FALSE(CompatReport::PostForm("/report/message", "a=b", "application/x-www-form-urlencoded"));
        if (c.looksUp) {
            const std::vector<std::pair<std::string, std::string>> expected = {{c.host, c.service}};
            EXPECT_EQ(LookupLog::Asked(), expected);
        } else {
            EXPECT_TRUE(LookupLog::Asked().empty());
        }
    }
    // Without this, later tests would still use the failing resolver. The loop uses only EXPECT
    // checks, so a mismatch cannot leave the test before this line.
    SetAddressLookup(saved);
}

TEST_F(CompatReportTest, AMessageReportPostsTheSystemGameSettingsAndStatisticsInOrder) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    g_Config.iShowFPSCounter = 2;
    CurrentEmulationParameters()->pixelWidth = 960;
    CurrentEmulationParameters()->pixelHeight = 544;
    LoadedParamSFO.SetString("DISC_ID", "ULUS10041", 16);
    // The explicit length of 7 keeps the bytes after the embedded null in the string. The report
    // must stop at the null and send "1.01", and likewise drop "junk" from the title.
    LoadedParamSFO.SetString("DISC_VERSION", std::string("1.01\0xx", 7), 8);
    LoadedParamSFO.SetString("TITLE", std::string("A Game: Part 2 & more\0junk", 26), 128);
    KernelSdkFlags |= 0x1000;
    // The report writes this number in decimal: 0x06060010 is the 101056528 expected below.
    KernelCompiledSdkVersion = 0x06060010;
    gpu_test::RecordingGpu gpu;
    gpu.reportShortText = "GL 4.6";
    gpu.reportFullText = "Mesa Intel(R) UHD 630 (4.6 core) + extras=on";
    hle_test::ReportRecorder observed;

    CompatReport::SendMessage("Bad arg %d = %s (100%%)", 5, "x y");
    const std::vector<PeerRequest> requests = Received(peer);
    ASSERT_EQ(requests.size(), 1u);
    const PeerRequest &request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/report/message");
    EXPECT_EQ(request.error, "");
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                        "Content-Type: application/x-www-form-urlencoded"),
              request.headers.end());
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                        "Content-Length: " + std::to_string(request.body.size())),
              request.headers.end());

    // The middle of the expected form comes from the same exporter the report uses, so a newly
    // exported setting needs no change here. The check that it is not empty keeps that part of the
    // comparison from being meaningless.
    PairCollector settings;
    ExportSettingsForReport(settings);
    ASSERT_FALSE(settings.pairs.empty());
    Fields expected = {
        {"version", CompatReport::ProgramVersion()},
        {"gpu", "GL 4.6"},
        {"gpu_full", "Mesa Intel(R) UHD 630 (4.6 core) + extras=on"},
        {"cpu", g_ProcessorInfo.Summary()},
        {"platform", "Windows 64"},
        {"game", "ULUS10041_1.01"},
        {"game_title", "A Game: Part 2 & more"},
        {"sdkver", "101056528"},
        {"pixel_width", "960"},
        {"pixel_height", "544"},
    };
    expected.insert(expected.end(), settings.pairs.begin(), settings.pairs.end());
    const Fields tail = {
        {"ticks", std::to_string(CoreTiming::PublishedTicks())},
        {"vps", "0.000000"},
        {"fps", "0.000000"},
        {"savestate_used", "false"},
        {"message", "Bad arg %d = %s (100%%)"},
        {"value", "Bad arg 5 = x y (100%)"},
    };
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(request.fields, expected);

    // The settings keys run section and key together, and only flagged settings go.
    EXPECT_TRUE(request.Field("config.GeneralNumWorkerThreads"));
    EXPECT_TRUE(request.Field("config.CPUCPUSpeed"));
    EXPECT_FALSE(request.Field("config.GeneralReportingHost"));
    // Spaces are %20, never "+"; the unformatted text keeps its percent and equals signs.
    const std::string &body = request.body;
    // This has to be checked on the raw body, because a form parser turns both "+" and "%20" into
    // a space and the decoded fields would look the same.
    EXPECT_EQ(body.find('+'), std::string::npos) << body;
    // Each percent sign of the format is itself encoded: "%d" travels as "%25d" and "%%" as
    // "%25%25". In the formatted value the doubled sign has already become one, so only a single
    // "%25" remains.
    EXPECT_NE(body.find("&message=Bad%20arg%20%25d%20%3D%20%25s%20%28100%25%25%29&value="
                        "Bad%20arg%205%20%3D%20x%20y%20%28100%25%29"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("gpu_full=Mesa%20Intel%28R%29%20UHD%20630%20%284.6%20core%29%20%2B%20extras%3Don&"),
              std::string::npos)
        << body;
    EXPECT_EQ(observed.texts(), std::vector<std::string>{"Bad arg 5 = x y (100%)"});
}

TEST_F(CompatReportTest, ARatingGoesToTheCompatPathWithoutFrameRatesAndOtherKindsPostNothing) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    g_Config.iShowFPSCounter = 0;

    // The kind of a slot picks the form: 1 posts a rating, an untouched slot posts a message, as
    // the frame rate test shows, and 2 posts nothing.
    CompatReport::ReportSlot rating;
    rating.kind = 1;
    rating.firstText = "Playable, 2x speed";
    rating.graphics = 3;
    rating.speed = -4;
    rating.gameplay = 5;
    CompatReport::RunJob(rating);
    CompatReport::ReportSlot unknown;
    unknown.kind = 2;
    unknown.firstText = "ignored";
    CompatReport::RunJob(unknown);
    // The flag is read when the job runs, so the same slot posted again now reports "true".
    SaveStateQueue::SetStateLoaded(true);
    CompatReport::RunJob(rating);

    // RunJob() posts on the calling thread and returns when done, so the requests can be read
    // without waiting for pending jobs.
    const std::vector<PeerRequest> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/report/compat");
    EXPECT_EQ(requests[0].Field("savestate_used"), "false");
    EXPECT_EQ(requests[1].path, "/report/compat");
    EXPECT_EQ(requests[1].Field("savestate_used"), "true");
    const std::vector<std::string> keys = requests[0].Keys();
    // Guards the step back by six from the end, which would be undefined on a shorter list.
    ASSERT_GE(keys.size(), 6u);
    const std::vector<std::string> lastKeys(keys.end() - 6, keys.end());
    EXPECT_EQ(lastKeys, (std::vector<std::string>{"ticks", "savestate_used", "compat", "graphics", "speed",
                                                  "gameplay"}));
    EXPECT_EQ(requests[0].Field("compat"), "Playable, 2x speed");
    EXPECT_EQ(requests[0].Field("speed"), "-4");
    EXPECT_EQ(requests[0].Field("gameplay"), "5");
    EXPECT_FALSE(requests[0].Field("message"));
    // No GPU object: both descriptions are empty.
    EXPECT_EQ(requests[0].Field("gpu"), "");
    EXPECT_EQ(requests[0].Field("gpu_full"), "");
}

TEST_F(CompatReportTest, FrameRatesGoOnlyWhileTheCounterIsShown) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    // Counter values 1 to 3 add "vps" and "fps" right after "ticks"; 0, 4 and -1 leave them out.
    const struct {
        int counter;
        bool shown;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {-1, false}};
    CompatReport::ReportSlot message;
    message.firstText = "m";
    message.secondText = "m";
    for (const auto &c : cases) {
        g_Config.iShowFPSCounter = c.counter;
        CompatReport::RunJob(message);
    }
    const std::vector<PeerRequest> requests = peer.Requests();
    // Must stop the test on a mismatch, because the loop below uses the request index to look into
    // cases. The order matches since each job finishes before the next begins.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(cases[i].counter);
        std::vector<std::string> keys = requests[i].Keys();
        const auto ticks = std::find(keys.begin(), keys.end(), "ticks");
        ASSERT_NE(ticks, keys.end());
        const std::vector<std::string> after(ticks + 1, keys.end());
        if (cases[i].shown)
            EXPECT_EQ(after, (std::vector<std::string>{"vps", "fps", "savestate_used", "message", "value"}));
        else
            EXPECT_EQ(after, (std::vector<std::string>{"savestate_used", "message", "value"}));
    }
}

TEST_F(CompatReportTest, NinetyNineReportsGoOutBetweenTwoStartupsAndTheObserverSeesThemAll) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    hle_test::ReportRecorder observed;
    // Sixty reports go through one entry point and fifty through the other, which shows that both
    // draw on one shared limit. Numbers 0 to 98 are posted, and the last eleven, 99 to 109, reach
    // only the observer.
    for (int i = 0; i < 60; ++i)
        CompatReport::SendMessage("report %d", i);
    for (int i = 60; i < 110; ++i)
        CompatReport::SendFormattedMessage("report %d", ("report " + std::to_string(i)).c_str());
    std::vector<PeerRequest> requests = Received(peer);
    ASSERT_EQ(requests.size(), 99u);
    std::vector<std::string> values;
    for (const PeerRequest &request : requests)
        values.push_back(request.Field("value").value_or("?"));
    // Reports are posted by threads of their own and may arrive in any order, so both lists are
    // sorted. The order is textual, with "report 10" before "report 2", which does no harm as both
    // sides are sorted alike.
    std::sort(values.begin(), values.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 99; ++i)
        expected.push_back("report " + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
    EXPECT_EQ(observed.reports().size(), 110u);

    CompatReport::Startup();
    CompatReport::SendMessage("after %s", "start-up");
    requests = Received(peer);
    ASSERT_EQ(requests.size(), 100u);
    // The first 99 had all arrived before this report was sent, so it is certain to be the last
    // record.
    EXPECT_EQ(requests[99].Field("value"), "after start-up");
}

TEST_F(CompatReportTest, ADisabledReportSendsNothingButIsStillObserved) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    g_Config.iCPUSpeed = 500;
    // Stores the refusal for the CPU speed of 500, which holds back the first two reports while
    // the run flag is set. The third is held back by the "default" setting instead.
    CompatReport::Startup();
    SetEmulatorRunFlags(true, false);
    hle_test::ReportRecorder observed;
    CompatReport::SendMessage("while %s", "unsupported");
    CompatReport::SendFormattedMessage("x", "while unsupported");
    g_Config.sReportingHost = "default";
    SetEmulatorRunFlags(false, false);
    CompatReport::SendMessage("with %s", "default");
    EXPECT_TRUE(Received(peer).empty());
    EXPECT_EQ(observed.texts(), (std::vector<std::string>{"while unsupported", "while unsupported", "with default"}));
    // Nothing was counted against the limit either.
    g_Config.sReportingHost = peer.Host();
    // There has been no Startup() since the three suppressed reports, so if they had used up
    // places only 96 of these would arrive.
    for (int i = 0; i < 99; ++i)
        CompatReport::SendFormattedMessage("n", "n");
    EXPECT_EQ(Received(peer).size(), 99u);
}

TEST_F(CompatReportTest, AMessageIsCutAt65535CharactersWhileAPreformattedOneTravelsWhole) {
    ReportPeer peer;
    ASSERT_TRUE(peer.Start());
    g_Config.sReportingHost = peer.Host();
    const std::string longText(70000, 'q');
    CompatReport::SendMessage("%s", longText.c_str());
    // Waiting here before the second send fixes the arrival order, so index 0 below is the
    // formatted message and index 1 the preformatted one.
    ASSERT_EQ(Received(peer).size(), 1u);
    CompatReport::SendFormattedMessage("%s", longText.c_str());
    const std::vector<PeerRequest> requests = Received(peer);
    ASSERT_EQ(requests.size(), 2u);
    // Formatting keeps the first 65535 of the 70000 characters and drops the other 4465, while the
    // preformatted text goes through without that limit.
    EXPECT_EQ(requests[0].Field("value"), longText.substr(0, 65535));
    EXPECT_EQ(requests[1].Field("value"), longText);
}

}  // namespace
