/*
 * Turns problem reports raised on any thread into HTTP form posts without making the caller wait
 * for the network. A message is formatted, shown to the observer, tested against the settings and
 * the limit, then handed through a ring slot to a detached thread that gathers system and game
 * data and posts it. One lazily made state object holds the limit, the identifiers seen and the
 * number of running jobs. Startup and Teardown reset the first two but leave running jobs alone.
 */
#include "Core/HLE/CompatReport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/CwCheat.h"
#include "Core/ELF/ParamSFO.h"
#include "Core/HLE/SaveStateQueue.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/System.h"
#include "GPU/GPUInterface.h"
#include "common/CPUDetect.h"
#include "common/Config.h"
#include "common/FileUtil.h"
#include "common/FormEncoder.h"
#include "framework/base/buffer.h"
#include "framework/net/http_client.h"
#include "framework/net/resolve.h"

namespace CompatReport {

namespace {

constexpr int kReportLimit = 99;
constexpr size_t kRingSize = 100;
constexpr size_t kMessageBufferSize = 65536;
// Report threads still posting when the process ends get this long before globals go away.
constexpr int kExitWaitMs = 5000;

// Loaded once into a local before use, so clearing it from another thread cannot turn a tested
// pointer null before the call.
std::atomic<MessageObserver> messageObserver{nullptr};
std::atomic<bool> supportedAtStartup{false};

struct ReportState {
    // The counters, the seen set and the ring: any thread may report.
    std::mutex lock;
    int sentCount = 0;
    uint32_t ringPosition = 0;
    std::array<ReportSlot, kRingSize> ring;
    // Keyed by address: two equal texts at different addresses are different identifiers.
    std::unordered_set<const void *> seenIdentifiers;

    // Guards only the job count. StartJob takes it after releasing the other lock, so the two are
    // never held together and cannot deadlock.
    std::mutex jobsLock;
    std::condition_variable jobsDone;
    int runningJobs = 0;

    // Made on first use, so it goes before the settings and the other globals its threads read.
    ~ReportState() {
        std::unique_lock<std::mutex> guard(jobsLock);
        jobsDone.wait_for(guard, std::chrono::milliseconds(kExitWaitMs), [this] { return runningJobs == 0; });
    }
};

ReportState &State() {
    static ReportState state;
    return state;
}

std::string CutAtNul(const std::string &text) {
    return text.substr(0, text.find('\0'));
}

void Reset() {
    // Worked out before the lock is taken, because the check can reach the file system and
    // reporting threads would wait on it.
    const bool supported = IsSupported();
    ReportState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.sentCount = 0;
    state.seenIdentifiers.clear();
    supportedAtStartup = supported;
}

// Counts the report against the limit; false once the limit is passed.
bool Accept() {
    ReportState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Past the limit the count stops, so that endless reports cannot overflow it.
    if (state.sentCount > kReportLimit)
        return false;
    // The 99th call raises the count to 99 and passes; the 100th raises it to 100 and fails, and
    // later calls stop at the test above.
    return ++state.sentCount <= kReportLimit;
}

void StartJob(std::string format, std::string text) {
    ReportState &state = State();
    ReportSlot job;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // The slot is filled and emptied under one hold of the lock, so an index that comes round
        // never lands on a pending report.
        ReportSlot &slot = state.ring[state.ringPosition++ % kRingSize];
        slot.kind = 0;
        slot.firstText = std::move(format);
        slot.secondText = std::move(text);
        // The thread gets its own copy; the slot is empty again as soon as it is handed over.
        job = std::move(slot);
        slot.firstText.clear();
        slot.secondText.clear();
    }
    {
        std::lock_guard<std::mutex> guard(state.jobsLock);
        // Counted before the thread exists; counting inside it would let a waiter see zero while a
        // job is about to start.
        state.runningJobs++;
    }
    auto finish = [&state] {
        std::lock_guard<std::mutex> guard(state.jobsLock);
        state.runningJobs--;
        // Notified with the lock held, so a waiting destructor cannot finish and take the
        // condition variable away during the call.
        state.jobsDone.notify_all();
    };
    try {
        std::thread([job = std::move(job), finish]() mutable {
            {
                // Gone before the count drops, so that nothing of the job outlives a waiter.
                const ReportSlot mine = std::move(job);
                RunJob(mine);
            }
            finish();
        }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the report is dropped like any other that cannot be sent.
        finish();
    }
}

}  // namespace

const char *ProgramVersion() {
    return "1.0.0";
}

void Startup() {
    Reset();
}

void Teardown() {
    Reset();
}

bool IsEnabled() {
    const std::string &host = g_Config.sReportingHost;
    if (host.empty())
        return false;
    if (!supportedAtStartup && IsEmulatorRunning())
        return false;
    return host != "default";
}

bool IsSupported() {
    if (g_Config.iRenderingMode >= 2)
        return false;
    if (g_Config.bTimerHack)
        return false;
    if (CheatEngineActive())
        return false;
    const int cpuSpeed = g_Config.iCPUSpeed;
    // Zero passes as well as 111 to 333 inclusive; 110 and 334 do not.
    if (cpuSpeed != 0 && (cpuSpeed < 111 || cpuSpeed > 333))
        return false;
    if (std::string(ProgramVersion()) == "unknown")
        return false;
    // Without the system fonts games misbehave in ways nobody should hear about.
    return File::PathExists(g_Config.sFlashDirectory + "/font/jpn0.pgf");
}

void SetMessageObserver(MessageObserver observer) {
    messageObserver = observer;
}

// The address is recorded even while reporting is off. Identifiers need a lasting address of their
// own: a reused buffer would pass for a problem already seen.
bool IsFirstReport(const char *identifier) {
    ReportState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.seenIdentifiers.insert(identifier).second;
}

void SendFormattedMessage(const char *format, const char *text) {
    MessageObserver observer = messageObserver.load();
    if (observer)
        observer(format, text);
    // Accept comes last because it uses up one of the allowed reports; a call made while reporting
    // is off costs nothing.
    if (!IsEnabled() || !Accept())
        return;
    StartJob(format, text);
}

void SendMessage(const char *format, ...) {
    MessageObserver observer = messageObserver.load();
    const bool enabled = IsEnabled();
    if (!observer && !enabled)
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass consumes args, so the writing pass needs its own copy.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // Holds at least the terminating NUL, so a formatting error yields an empty text and size() -
    // 1 below cannot wrap.
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    if (observer)
        observer(format, text.data());
    if (!enabled || !Accept())
        return;
    // The observer has seen the full text; only the posted one is cut, 70000 characters to 65535.
    const size_t kept = std::min(text.size() - 1, kMessageBufferSize - 1);
    StartJob(format, std::string(text.data(), kept));
}

std::string ServerHost() {
    const std::string &host = g_Config.sReportingHost;
    return host == "default" ? std::string() : host;
}

int FindPortSeparator() {
    if (!IsEnabled())
        return -1;
    const std::string host = ServerHost();
    size_t position;
    if (!host.empty() && host[0] == '[') {
        // A bracketed address has colons of its own, so the search is for "]:" and then steps on
        // to the colon: "[::1]:8080" gives 5.
        position = host.find("]:");
        if (position != std::string::npos)
            position++;
    } else {
        position = host.find(':');
    }
    return position == std::string::npos ? -1 : static_cast<int>(position);
}

std::optional<std::string> ServerHostName() {
    if (!IsEnabled())
        return std::nullopt;
    const std::string host = ServerHost();
    const int separator = FindPortSeparator();
    return separator < 0 ? host : host.substr(0, static_cast<size_t>(separator));
}

int ServerPort() {
    if (!IsEnabled())
        return 0;
    const int separator = FindPortSeparator();
    if (separator < 0)
        return 80;
    // The temporary string lives until the end of the full expression, long enough for atoi.
    // Nothing numeric after the colon gives 0, not 80.
    return atoi(ServerHost().c_str() + separator + 1);
}

bool PostForm(const char *path, const std::string &form, const char *mimeType) {
    InitNetworking();
    bool sent = false;
    {
        // The inner scope destroys the client and the buffer before networking is shut down.
        HttpClient http;
        Buffer response;
        const std::optional<std::string> host = ServerHostName();
        if (host && http.LookUpHost(host->c_str(), ServerPort())) {
            // Neither the connection nor the answer is looked at: a report is sent once or lost.
            http.Connect(2);
            http.Post(path, form, mimeType, &response, nullptr);
            http.Disconnect();
            sent = true;
        }
    }
    ShutdownNetworking();
    return sent;
}

// Reads the game, the settings and the statistics when the thread runs, so they describe that
// moment and not the one of the report.
void RunJob(const ReportSlot &slot) {
    FormEncoder form;
    form.AddText("version", ProgramVersion());
    std::string gpuShort, gpuFull;
    if (CurrentGpuEngine)
        CurrentGpuEngine->DescribeForReport(gpuShort, gpuFull);
    form.Add("gpu", gpuShort);
    form.Add("gpu_full", gpuFull);
    form.Add("cpu", g_ProcessorInfo.Summary());
    form.AddText("platform", "Windows 64");

    // Each part is cut before joining, since a NUL left in the id would end up ahead of the
    // underscore: "ABCD\0" and "1.00" give "ABCD_1.00".
    form.Add("game", CutAtNul(LoadedParamSFO.GetString("DISC_ID")) + "_" +
                         CutAtNul(LoadedParamSFO.GetString("DISC_VERSION")));
    form.Add("game_title", CutAtNul(LoadedParamSFO.GetString("TITLE")));
    form.AddFormattedInt("sdkver", "%d", static_cast<int>(sceKernelGetCompiledSdkVersion()));

    const EmulationParameters *params = CurrentEmulationParameters();
    form.AddFormattedInt("pixel_width", "%d", params->pixelWidth);
    form.AddFormattedInt("pixel_height", "%d", params->pixelHeight);
    ExportSettingsForReport(form);

    // This is not the emulation thread: the clock as published at the last slice boundary.
    char ticks[32];
    snprintf(ticks, sizeof(ticks), "%llu", static_cast<unsigned long long>(CoreTiming::PublishedTicks()));
    form.AddText("ticks", ticks);
    const int fpsCounter = g_Config.iShowFPSCounter;
    // For other settings the two rates are left out of the form instead of being sent as zero.
    if (fpsCounter >= 1 && fpsCounter <= 3) {
        float vps = 0.0f, fps = 0.0f;
        __DisplayMeanFps(&vps, &fps);
        form.AddFormattedFloat("vps", "%f", vps);
        form.AddFormattedFloat("fps", "%f", fps);
    }
    form.AddText("savestate_used", SaveStateQueue::WasStateLoaded() ? "true" : "false");

    switch (slot.kind) {
    case 0:
        form.Add("message", slot.firstText);
        form.Add("value", slot.secondText);
        form.Finish();
        PostForm("/report/message", form.Body(), form.MimeType());
        break;
    case 1:
        form.Add("compat", slot.firstText);
        form.AddFormattedInt("graphics", "%d", slot.graphics);
        form.AddFormattedInt("speed", "%d", slot.speed);
        form.AddFormattedInt("gameplay", "%d", slot.gameplay);
        form.Finish();
        PostForm("/report/compat", form.Body(), form.MimeType());
        break;
    default:
        break;
    }
}

bool WaitForPendingJobs(int timeoutMs) {
    ReportState &state = State();
    std::unique_lock<std::mutex> guard(state.jobsLock);
    // The wait releases jobsLock, which lets finishing threads lower the count. After a timeout
    // the count is tested once more, so a job ending just in time still gives true.
    return state.jobsDone.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [&state] { return state.runningJobs == 0; });
}

}  // namespace CompatReport
