// The once-per-identifier filter and the pre-formatted report path.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HLETestSupport.h"

namespace {

TEST(CompatReportTest, IdentifiersAreSeenOnceEachAndComparedByAddress) {
    static const char first[] = "same text";
    static const char second[] = "same text";
    EXPECT_TRUE(CompatReport::IsFirstReport(first));
    EXPECT_FALSE(CompatReport::IsFirstReport(first));
    EXPECT_TRUE(CompatReport::IsFirstReport(second));
    EXPECT_FALSE(CompatReport::IsFirstReport(second));
}

TEST(CompatReportTest, AFormattedMessageTravelsWithItsFormatUntouched) {
    hle_test::ReportRecorder reports;
    CompatReport::SendFormattedMessage("%08x=f(%s)", "80020001=f(100%)");
    CompatReport::SendMessage("%d%%", 5);
    const std::vector<std::pair<std::string, std::string>> expected = {{"%08x=f(%s)", "80020001=f(100%)"},
                                                                      {"%d%%", "5%"}};
    EXPECT_EQ(reports.reports(), expected);
}

}  // namespace
