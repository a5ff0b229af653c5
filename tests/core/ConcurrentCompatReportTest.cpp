// Problem reports from several host threads at once: the limit, the seen set and the ring are
// shared by all of them. Run under ThreadSanitizer too (the suite name starts with "Concurrent").

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "common/Config.h"
#include "framework/net/resolve.h"

namespace {

constexpr int kThreads = 8;
constexpr int kReportsEach = 40;
constexpr int kIdentifiers = 100;

// Every post asks the resolver once; it fails, so nothing leaves the machine.
std::atomic<int> lookUps{0};
int CountingLookUp(const char *, const char *, const addrinfo *, addrinfo **list) {
    lookUps++;
    *list = nullptr;
    return EAI_NONAME;
}
void Release(addrinfo *) {}
void Describe(int, char *text, size_t size) {
    snprintf(text, size, "no such host");
}

TEST(ConcurrentCompatReportTest, ReportersOnManyThreadsShareOneLimitAndOneSeenSet) {
    static const AddressLookup counting{&CountingLookUp, &Release, &Describe};
    static const char identifiers[kIdentifiers] = {};
    const std::string savedHost = g_Config.sReportingHost;
    const AddressLookup *savedLookup = SetAddressLookup(&counting);
    g_Config.sReportingHost = "reports.invalid:8080";
    SetEmulatorRunFlags(false, false);
    CompatReport::Startup();
    lookUps = 0;

    std::atomic<int> firsts{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([t, &firsts] {
            for (int i = 0; i < kReportsEach; ++i) {
                // Each thread walks the identifiers from its own starting point.
                for (int k = 0; k < kIdentifiers / kReportsEach + 1; ++k) {
                    if (CompatReport::IsFirstReport(&identifiers[(t * 13 + i * 3 + k) % kIdentifiers]))
                        firsts++;
                }
                if (i % 2)
                    CompatReport::SendMessage("thread %d report %d", t, i);
                else
                    CompatReport::SendFormattedMessage("thread %d", "preformatted");
            }
            for (int k = 0; k < kIdentifiers; ++k)
                firsts += CompatReport::IsFirstReport(&identifiers[k]) ? 1 : 0;
        });
    }
    for (std::thread &reporter : reporters)
        reporter.join();
    EXPECT_TRUE(CompatReport::WaitForPendingJobs(60000));
    EXPECT_EQ(lookUps.load(), 99);
    EXPECT_EQ(firsts.load(), kIdentifiers);

    CompatReport::Teardown();
    CompatReport::SendMessage("after %s", "teardown");
    EXPECT_TRUE(CompatReport::WaitForPendingJobs(60000));
    EXPECT_EQ(lookUps.load(), 100);

    g_Config.sReportingHost = savedHost;
    SetAddressLookup(savedLookup);
}

}  // namespace
