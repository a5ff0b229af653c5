// The real-time clock module: its rows called through their wrappers with the guest's registers,
// the calendar facts checked against Python's datetime, calendar, zipfile and email.utils
// (tests/core/oracles/rtc_calendar.py) and the local-time rows against GNU date, each under
// TZ=UTC, TZ=Asia/Kolkata and TZ=America/New_York; a guest program calls a few rows by their
// syscall words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceRtc.h"
#include "Core/MemMap.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

// Found by the assertions through the record's own namespace.
inline bool operator==(const ScePspDateTime &a, const ScePspDateTime &b) {
    // Compares raw bytes, so this relies on the record having no padding between its fields; a
    // stray padding byte would make two equal dates differ.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Lets a failed EXPECT_EQ show the two dates as numbers instead of a dump of their bytes.
inline std::ostream &operator<<(std::ostream &out, const ScePspDateTime &d) {
    return out << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute << ":" << d.second
               << "." << d.microsecond;
}

namespace {

using test_support::RunShell;
using kernel_test::Records;
using test_support::ShellQuote;

// The scratch addresses must not overlap: the date takes 16 bytes from 0x08800000, the two ticks 8
// bytes each from +0x20 and +0x28, and outputs start at +0x30. Text goes to +0x100. All of it lies
// in the 0x200 bytes that SetUp clears.
constexpr uint32_t kDate = 0x08800000;
constexpr uint32_t kTickA = 0x08800020;
constexpr uint32_t kTickB = 0x08800028;
constexpr uint32_t kOut = 0x08800030;
constexpr uint32_t kText = 0x08800100;
// An address the rows must refuse as unmapped. The log checks below expect it printed as 00000010,
// so changing it means changing those texts too.
constexpr uint32_t kInvalid = 0x00000010;
// One zone with no offset, one east of UTC with a half-hour part, and one west of UTC with
// daylight saving, so sign, minutes and summer time are each exercised.
const char *const kZones[] = {"UTC", "Asia/Kolkata", "America/New_York"};

// Cuts the compiled-in source path at its last "/core/", so "/x/tests/core/RtcTest.cpp" gives
// "/x/tests". If the build passes relative source paths, the result is relative too and depends on
// the working directory.
std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// A failing script is recorded as a test failure but its output is still returned, because a
// function with a return value can't use ASSERT. Callers then parse whatever came back.
std::string Oracle(const std::string &arguments) {
    int status = -1;
    const std::string out =
        RunShell("python3 " + ShellQuote(TestsDir() + "/core/oracles/rtc_calendar.py") + " " + arguments, &status);
    EXPECT_EQ(status, 0) << "python3 must be installed: " << out;
    return out;
}

// The host C library reads TZ; the previous value comes back at the end of the scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        // The string getenv returns may be overwritten by the setenv below, so the old value is
        // copied into saved_ first.
        const char *old = getenv("TZ");
        hadZone_ = old != nullptr;
        if (old)
            saved_ = old;
        setenv("TZ", zone, 1);
        // The C library caches the zone rules; without tzset some time functions could go on using
        // the previous zone after TZ has changed.
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one. The C library treats them differently, so the
    // destructor has to unset the variable rather than set it to an empty string.
    bool hadZone_ = false;
    std::string saved_;
};

// GNU date's output for the zone.
std::string GnuDate(const char *zone, const std::string &arguments) {
    int status = -1;
    // The zone is set in the child's environment alone, so asking about one zone leaves this
    // process's own TZ as ScopedTimeZone put it.
    std::string out = RunShell("TZ=" + ShellQuote(zone) + " date " + arguments, &status);
    EXPECT_EQ(status, 0) << out;
    // The shell output ends in a newline, which would spoil comparisons with text built by
    // snprintf.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Seconds east of UTC in the zone's standard (winter) time, from GNU date.
int64_t StandardOffsetEast(const char *zone) {
    // A January date gives standard time for the zones in kZones; a southern zone with daylight
    // saving would give its summer offset here.
    const std::string z = GnuDate(zone, "-d '2026-01-15 12:00 UTC' +%z");
    // %z prints sign, two hour digits and two minute digits. "+0530" gives 5 * 3600 + 30 * 60 =
    // 19800, and "-0500" gives 18000, negated below. The sign is applied last so that it covers
    // the minutes as well.
    const int64_t magnitude = std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60;
    return z[0] == '-' ? -magnitude : magnitude;
}

// Does no range check, so the tests can build broken records such as month 13 or hour 99. Values
// are cut to 16 bits; 10000 for the year still fits.
ScePspDateTime Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t us = 0) {
    return {static_cast<uint16_t>(y),  static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
            static_cast<uint16_t>(h),  static_cast<uint16_t>(mi), static_cast<uint16_t>(s), us};
}

// Copies straight into host memory behind the guest address with no validity check, so the address
// must be mapped for the whole record.
void PutDate(uint32_t address, const ScePspDateTime &date) {
    memcpy(GuestMemoryBase + address, &date, sizeof(date));
}
ScePspDateTime GetDate(uint32_t address) {
    ScePspDateTime date;
    memcpy(&date, GuestMemoryBase + address, sizeof(date));
    return date;
}
// Reads up to the first zero byte. When a test has filled the text area with 0xAA and a row
// forgets its terminator, the string runs on to the zeros SetUp left behind the filled part.
std::string GetText(uint32_t address) {
    return reinterpret_cast<const char *>(GuestMemoryBase + address);
}

// One line of the oracle's date table.
struct OracleDate {
    ScePspDateTime date;
    // Microseconds counted from 0001-01-01 00:00:00, the unit and origin the tick rows use; unix
    // below is whole seconds from 1970 and is negative for earlier dates.
    uint64_t tick;
    int64_t unix;
    int weekday, leap, days;
    // Kept as text because the script prints "-" for a date the format can't hold; otherwise they
    // are decimal numbers, converted where they are used.
    std::string dos, fileTime;
};

std::vector<OracleDate> OracleDates() {
    std::istringstream lines(Oracle("dates"));
    std::vector<OracleDate> out;
    int y, mo, d, h, mi, s;
    uint32_t us;
    OracleDate row;
    // One row object is reused, since each pass overwrites all its fields. Reading stops at the
    // first field that doesn't parse, so a malformed line would end the table early without any
    // message of its own.
    while (lines >> y >> mo >> d >> h >> mi >> s >> us >> row.tick >> row.unix >> row.weekday >> row.leap >> row.days >>
           row.dos >> row.fileTime) {
        row.date = Date(y, mo, d, h, mi, s, us);
        out.push_back(row);
    }
    // Catches empty or cut-off script output, which would otherwise let the conversion test pass
    // after checking little or nothing.
    EXPECT_GT(out.size(), 20u);
    return out;
}

class RtcTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        // Held by pointer so that capturing starts after the base fixture is set up and stops
        // before it is torn down.
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        // Call looks its rows up by name, so the table has to be registered before a test body
        // runs.
        RegisterHleTable_sceRtc();
        FillGuestMemory(kDate, 0, 0x200);
    }
    void TearDown() override {
        log_.reset();
        hle_test::HLETest::TearDown();
    }

    // A 64-bit result comes back with its low half in v0 and its high half in v1. i() rereads v0
    // as signed, so 0xFFFFFFFF compares as -1.
    struct Result {
        uint32_t v0, v1;
        int32_t i() const { return static_cast<int32_t>(v0); }
    };
    // Calls the row through its wrapper with the arguments in a0 upwards.
    static Result Call(const char *name, std::initializer_list<uint32_t> args = {}) {
        const HLETableEntry *row = FindHLEFunction("sceRtc", FindNIDByName("sceRtc", name));
        EXPECT_NE(row, nullptr) << name;
        // A missing row has already been recorded as a failure; returning a recognisable value
        // avoids calling through a null pointer and lets the test go on.
        if (!row || !row->func)
            return {0xBAD, 0xBAD};
        // Register 4 is a0. A 64-bit argument has to start at an even register, so callers whose
        // first argument is a pointer pass a 0 for a1 and the two halves then land in a2 and a3.
        int reg = 4;
        for (uint32_t arg : args)
            Reg(reg++) = arg;
        // Marks both result registers, so a row that sets no result shows up as 0xDEADBEEF instead
        // of a leftover value that might happen to match.
        Reg(2) = Reg(3) = 0xDEADBEEF;
        row->func();
        return {Reg(2), Reg(3)};
    }
    static uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
    static uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

    // The last address of RAM where a record of that size has one byte too few.
    static uint32_t Straddling(uint32_t size) { return kGuestRamBase + GuestRamSize - size + 1; }

    std::unique_ptr<test_support::LogCapture> log_;
};

// Uses the base fixture alone, without the log capture, registration and memory clearing that
// RtcTest adds.
class RtcTableTest : public hle_test::HLETest {};

TEST_F(RtcTableTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListing) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("rtc/rtc_table.txt");
    // Indexing the map with a module that wasn't seen inserts a zero, so a missing table fails
    // here and leaves the loop below with nothing to do.
    EXPECT_EQ(rowsSeen["sceRtc"], 46);
    const HLETableEntry *rows = GetModuleRecord(FindModuleIndex("sceRtc"))->funcTable;
    for (int i = 0; i < rowsSeen["sceRtc"]; i++)
        EXPECT_EQ(rows[i].stackBytesToClear, 0u) << rows[i].name;
    // The misspelt name is the same function.
    EXPECT_EQ(rows[2].func, rows[3].func);
}

// Every date both ways through every conversion, in each zone: the UTC rows must not depend on it.
TEST_F(RtcTest, ConversionsAgreeWithPythonInEveryZone) {
    // The table doesn't depend on the host zone, so Python runs once, before the first zone is
    // set.
    const std::vector<OracleDate> dates = OracleDates();
    for (const char *zone : kZones) {
        ScopedTimeZone tz(zone);
        for (const OracleDate &row : dates) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(row.tick));
            const ScePspDateTime &date = row.date;
            EXPECT_EQ(__RtcPspTimeToTicks(date), row.tick);
            ScePspDateTime back{};
            // Asserted rather than expected, since a refused tick leaves the date zeroed and the
            // rest of this row's checks would mean nothing.
            ASSERT_TRUE(__RtcTicksToPspTime(back, row.tick));
            EXPECT_EQ(back, date);

            PutDate(kDate, date);
            EXPECT_EQ(Call("sceRtcCheckValid", {kDate}).i(), 0);
            EXPECT_EQ(Call("sceRtcGetTick", {kDate, kTickA}).v0, 0u);
            EXPECT_EQ(ReadGuestU64(kTickA), row.tick);
            // Overwrites the date with an unrelated one, so the check after sceRtcSetTick can't
            // pass on the value already there.
            PutDate(kDate, Date(5, 5, 5));
            EXPECT_EQ(Call("sceRtcSetTick", {kDate, kTickA}).v0, 0u);
            EXPECT_EQ(GetDate(kDate), date);

            EXPECT_EQ(Call("sceRtcGetTime64_t", {kDate, kOut}).i(), 0);
            // Dates before 1970 have negative seconds; both sides are compared as the same 64-bit
            // pattern.
            EXPECT_EQ(ReadGuestU64(kOut), static_cast<uint64_t>(row.unix));
            EXPECT_EQ(Call("sceRtcGetTime_t", {kDate, kOut}).i(), 0);
            // The 32-bit row stores the low word of the seconds, so dates before 1970 or after
            // early 2106 are expected to wrap rather than fail.
            EXPECT_EQ(ReadGuestU32(kOut), static_cast<uint32_t>(row.unix));
            // The set rows take whole seconds, so a date with microseconds could not come back
            // unchanged.
            if (date.microsecond == 0) {
                const uint64_t seconds = static_cast<uint64_t>(row.unix);
                EXPECT_EQ(Call("sceRtcSetTime64_t", {kDate, 0, Lo(seconds), Hi(seconds)}).i(), 0);
                EXPECT_EQ(GetDate(kDate), date);
                // The 32-bit row reads its seconds as unsigned: 0 to 4294967295, which reaches
                // into 2106. Earlier and later dates have no such argument.
                if (row.unix >= 0 && row.unix <= 0xFFFFFFFFLL) {
                    PutDate(kDate, Date(5, 5, 5));
                    EXPECT_EQ(Call("sceRtcSetTime_t", {kDate, static_cast<uint32_t>(seconds)}).i(), 0);
                    EXPECT_EQ(GetDate(kDate), date);
                }
            }

            EXPECT_EQ(Call("sceRtcGetDayOfWeek", {date.year, date.month, date.day}).i(), row.weekday);
            EXPECT_EQ(Call("sceRtcIsLeapYear", {date.year}).v0, static_cast<uint32_t>(row.leap));
            EXPECT_EQ(Call("sceRtcGetDaysInMonth", {date.year, date.month}).v0, static_cast<uint32_t>(row.days));

            PutDate(kDate, date);
            // A marker that no case here expects, so the checks below show that the row wrote its
            // output even when it returned an error.
            WriteGuestU32(0x12345678, kOut);
            if (row.dos != "-") {
                const uint32_t dos = static_cast<uint32_t>(std::stoul(row.dos));
                EXPECT_EQ(Call("sceRtcGetDosTime", {kDate, kOut}).i(), 0);
                EXPECT_EQ(ReadGuestU32(kOut), dos);
                EXPECT_EQ(Call("sceRtcSetDosTime", {kDate, dos}).i(), 0);
                ScePspDateTime expected = date;
                // DOS time counts seconds in steps of two and has no fraction: 23:59:59.999999
                // comes back as 23:59:58.000000.
                expected.second &= ~1;
                expected.microsecond = 0;
                EXPECT_EQ(GetDate(kDate), expected);
            } else {
                EXPECT_EQ(Call("sceRtcGetDosTime", {kDate, kOut}).i(), -1);
                // A refused date still has its output written: zero for years before 1980 and this
                // fixed word for later ones. The -1 result alone does not tell the two apart.
                EXPECT_EQ(ReadGuestU32(kOut), date.year < 1980 ? 0u : 0xFF9FBF7Du);
            }

            PutDate(kDate, date);
            // Filled with a marker because a refused date must leave zero here, not the old
            // contents.
            WriteGuestU64(0x1122334455667788ULL, kOut);
            if (row.fileTime != "-") {
                const uint64_t fileTime = std::stoull(row.fileTime);
                EXPECT_EQ(Call("sceRtcGetWin32FileTime", {kDate, kOut}).i(), 0);
                // File times count 100-nanosecond units, ten to a microsecond, so unlike DOS time
                // the way back at the end of this branch restores the date in full.
                EXPECT_EQ(ReadGuestU64(kOut), fileTime);
                PutDate(kDate, Date(5, 5, 5));
                EXPECT_EQ(Call("sceRtcSetWin32FileTime", {kDate, 0, Lo(fileTime), Hi(fileTime)}).i(), 0);
                EXPECT_EQ(GetDate(kDate), date);
            } else {
                EXPECT_EQ(Call("sceRtcGetWin32FileTime", {kDate, kOut}).v0, 0x800001FEu);
                EXPECT_EQ(ReadGuestU64(kOut), 0u);
            }
        }
    }
}

TEST_F(RtcTest, SmallTicksLeapYearsAndMonthLengths) {
    WriteGuestU64(500, kTickA);
    EXPECT_EQ(Call("sceRtcSetTick", {kDate, kTickA}).v0, 0u);
    // Tick 0 is midnight on 0001-01-01, so 500 ticks are 500 microseconds into that day. The next
    // case, 999999, is the last tick before the seconds move.
    EXPECT_EQ(GetDate(kDate), Date(1, 1, 1, 0, 0, 0, 500));
    WriteGuestU64(999999, kTickA);
    Call("sceRtcSetTick", {kDate, kTickA});
    EXPECT_EQ(GetDate(kDate), Date(1, 1, 1, 0, 0, 0, 999999));

    // Covers both century rules: 1900 and 2100 divide by 100 but not by 400 and are common years,
    // while 2000 and 400 are leap years.
    const std::map<uint32_t, uint32_t> leap = {{2000, 1}, {2004, 1}, {1900, 0}, {2100, 0}, {2023, 0}, {400, 1}};
    for (const auto &[year, expected] : leap)
        EXPECT_EQ(Call("sceRtcIsLeapYear", {year}).v0, expected) << year;

    struct MonthCase {
        uint32_t year, month, result;
    };
    // Months outside 1 to 12 and year 0 return an error code in place of a length; 1900 and 2000
    // check that the February length follows the century rule too.
    const MonthCase months[] = {{2016, 2, 29}, {2015, 2, 28}, {2000, 2, 29}, {1900, 2, 28}, {2016, 4, 30},
                                {2016, 12, 31}, {2016, 13, 0x800001FF}, {2016, 0, 0x800001FF},
                                {0, 1, 0x800001FF}};
    for (const MonthCase &c : months)
        EXPECT_EQ(Call("sceRtcGetDaysInMonth", {c.year, c.month}).v0, c.result) << c.year << "-" << c.month;
}

TEST_F(RtcTest, DayOfWeekFoldsOddMonthsAndYearsLikeTheConsole) {
    for (const char *zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        // %w numbers the days from 0 for Sunday, as the row does. The date is always read in UTC,
        // so the expected value stays the same while the row runs under each host zone.
        const auto gnuWeekday = [&](const char *day) { return std::stoi(GnuDate("UTC", std::string("-d ") + day + " +%w")); };
        // Month 0 reads as August; month 13 as the next January.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {1980, 0, 1}).i(), gnuWeekday("1980-08-01"));
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {2037, 13, 19}).i(), gnuWeekday("2038-01-19"));
        // Day 0 is the last of the month before.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {2016, 3, 0}).i(), gnuWeekday("2016-02-29"));
        // Years far outside the host calendar keep their weekday through the 400-year cycle.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {1, 1, 1}).i(), 1);
        // In the Gregorian calendar carried backwards, 1 January of year 1 is a Monday (1) and 31
        // December 9999 a Friday (5).
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {9999, 12, 31}).i(), 5);
        // 400 years are 146097 days, exactly 20871 weeks, so the weekday repeats. Taking off 400 *
        // 5000000 years turns 2147483647 into 147483647. In the same way year -399 below must
        // match year 1, a Monday.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {0x7FFFFFFF, 1, 1}).i(),
                  Call("sceRtcGetDayOfWeek", {0x7FFFFFFF - 400 * 5000000, 1, 1}).i());
        // Negative years, and a day count no calendar record holds.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {static_cast<uint32_t>(-399), 1, 1}).i(), 1);
        // Weekdays run from 0 to 6, so -1 can't be mistaken for one.
        EXPECT_EQ(Call("sceRtcGetDayOfWeek", {2000, 0xFFFFFFFF, 1}).i(), -1);
    }
}

TEST_F(RtcTest, CheckValidNamesTheFirstBadField) {
    struct ValidCase {
        ScePspDateTime date;
        int result;
    };
    // Fields are checked from year to microsecond and the result is minus the position of the
    // first bad one. The last case has a bad month, day and hour and must give -2 for the month.
    const ValidCase cases[] = {
        {Date(2016, 2, 29, 23, 59, 59, 999999), 0}, {Date(0, 1, 1), -1},           {Date(10000, 1, 1), -1},
        {Date(2016, 0, 1), -2},                      {Date(2016, 13, 1), -2},       {Date(2016, 1, 0), -3},
        {Date(2015, 2, 29), -3},                     {Date(2016, 4, 31), -3},       {Date(2016, 1, 32), -3},
        {Date(2016, 1, 1, 24), -4},                  {Date(2016, 1, 1, 0, 60), -5}, {Date(2016, 1, 1, 0, 0, 60), -6},
        {Date(2016, 1, 1, 0, 0, 0, 1000000), -7},    {Date(2016, 13, 0, 99), -2},
    };
    for (const ValidCase &c : cases) {
        PutDate(kDate, c.date);
        EXPECT_EQ(Call("sceRtcCheckValid", {kDate}).i(), c.result) << c.date;
    }
    // A record that can't be read gives the same -1 as a bad year, so callers can't tell these two
    // apart by the result.
    EXPECT_EQ(Call("sceRtcCheckValid", {kInvalid}).i(), -1);
    EXPECT_EQ(Call("sceRtcCheckValid", {Straddling(16)}).i(), -1);
}

// Every record is checked as a whole: a record that runs off the end of RAM is refused as an
// invalid pointer is, and nothing is written.
TEST_F(RtcTest, InvalidAndStraddlingRecordsAreRefusedWithoutWriting) {
    hle_test::ReportRecorder reports;
    // The last 16 bytes of RAM. A 16-byte record at Straddling(16), 0x09FFFFF1, would touch 15 of
    // them, so a partial write disturbs the 0x5A fill checked further down.
    const uint32_t tail = kGuestRamBase + GuestRamSize - 16;
    FillGuestMemory(tail, 0x5A, 16);
    PutDate(kDate, Date(2016, 5, 6, 7, 8, 9, 10));
    WriteGuestU64(63592300800000000ULL, kTickA);
    for (uint32_t bad : {kInvalid, Straddling(16)}) {
        SCOPED_TRACE(bad);
        // The rows don't share one failure value: the time_t rows and sceRtcSetDosTime return 1,
        // sceRtcGetDosTime and the file time rows -1, and the tick and clock rows 0 as on success.
        // Guest programs can see these values, so they must not be unified.
        EXPECT_EQ(Call("sceRtcSetTime_t", {bad, 0}).i(), 1);
        EXPECT_EQ(Call("sceRtcSetTime64_t", {bad, 0, 0, 0}).i(), 1);
        EXPECT_EQ(Call("sceRtcGetTime_t", {bad, kOut}).i(), 1);
        EXPECT_EQ(Call("sceRtcGetTime64_t", {bad, kOut}).i(), 1);
        EXPECT_EQ(Call("sceRtcSetDosTime", {bad, 0}).i(), 1);
        EXPECT_EQ(Call("sceRtcGetDosTime", {bad, kOut}).i(), -1);
        // The 0 fills a1, so the 64-bit file time 5 sits in a2 and a3; that is the 5 in the
        // expected log line.
        EXPECT_EQ(Call("sceRtcSetWin32FileTime", {bad, 0, 5, 0}).i(), -1);
        EXPECT_EQ(Call("sceRtcGetWin32FileTime", {bad, kOut}).i(), -1);
        EXPECT_EQ(Call("sceRtcSetTick", {bad, kTickA}).v0, 0u);
        EXPECT_EQ(Call("sceRtcGetTick", {bad, kOut}).v0, 0u);
        EXPECT_EQ(Call("sceRtcGetCurrentClock", {bad, 0}).v0, 0u);
        EXPECT_EQ(Call("sceRtcGetCurrentClockLocalTime", {bad}).v0, 0u);
    }
    EXPECT_TRUE(log_->Contains("sceRtcSetWin32FileTime(00000010, 5): invalid address"));
    EXPECT_TRUE(log_->Contains("sceRtcGetWin32FileTime(00000010, 08800030): invalid address"));
    // The full list is compared, so it also shows that the other rows in the loop send no report.
    // The order follows the loop: first the unmapped address, then the one at the end of RAM.
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"sceRtcSetWin32FileTime(00000010, 5): invalid address",
                                                         "sceRtcGetWin32FileTime(00000010, 08800030): invalid address",
                                                         "sceRtcSetWin32FileTime(09fffff1, 5): invalid address",
                                                         "sceRtcGetWin32FileTime(09fffff1, 08800030): invalid address"}));

    // Outputs that do not fit leave the guest alone.
    WriteGuestU32(0x0BADF00D, kOut);
    // These are 0x09FFFFFD and 0x09FFFFF9, each one byte too far up for its value. The words that
    // hold them are read before the calls, rounded down to a multiple of four, to compare
    // afterwards.
    const uint32_t bad4 = Straddling(4), bad8 = Straddling(8);
    const uint32_t before4 = ReadGuestU32(bad4 & ~3u), before8 = ReadGuestU32(bad8 & ~3u);
    EXPECT_EQ(Call("sceRtcGetTime_t", {kDate, bad4}).i(), 1);
    EXPECT_EQ(Call("sceRtcGetTime64_t", {kDate, bad8}).i(), 1);
    EXPECT_EQ(Call("sceRtcGetDosTime", {kDate, bad4}).i(), -1);
    // With a good date but a bad output pointer this row returns its date error code, not the -1
    // it gives for a bad date pointer.
    EXPECT_EQ(Call("sceRtcGetWin32FileTime", {kDate, bad8}).v0, 0x800001FEu);
    EXPECT_EQ(Call("sceRtcGetTick", {kDate, bad8}).v0, 0u);
    EXPECT_EQ(Call("sceRtcSetTick", {kDate, bad8}).v0, 0u);
    EXPECT_EQ(Call("sceRtcGetCurrentTick", {bad8}).v0, 0u);
    EXPECT_EQ(Call("sceRtcGetLastAdjustedTime", {bad8}).v0, 0u);
    EXPECT_EQ(ReadGuestU32(bad4 & ~3u), before4);
    EXPECT_EQ(ReadGuestU32(bad8 & ~3u), before8);
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(ReadGuestU8(tail + i), 0x5A) << i;
    // The get rows must leave their source alone, and sceRtcSetTick with an unreadable tick must
    // not touch the date.
    EXPECT_EQ(GetDate(kDate), Date(2016, 5, 6, 7, 8, 9, 10));

    // Dates the tick rows refuse.
    PutDate(kDate, Date(0, 1, 1));
    WriteGuestU64(77, kOut);
    // The two rows refuse year 0 with the same code but treat the output differently:
    // sceRtcGetTick leaves the 77, sceRtcGetWin32FileTime replaces it with zero.
    EXPECT_EQ(Call("sceRtcGetTick", {kDate, kOut}).v0, 0x800001FEu);
    EXPECT_EQ(ReadGuestU64(kOut), 77u);
    EXPECT_EQ(Call("sceRtcGetWin32FileTime", {kDate, kOut}).v0, 0x800001FEu);
    EXPECT_EQ(ReadGuestU64(kOut), 0u);
}

TEST_F(RtcTest, FixedUnitAdditionsAndComparisons) {
    const uint64_t base = 63592300800000000ULL;  // 2016-02-29
    WriteGuestU64(base, kTickA);
    struct AddCase {
        const char *name;
        uint32_t lo, hi;
        uint64_t expected;
    };
    // The tick, microsecond, second and minute rows take a 64-bit count, so minus one needs both
    // words set. The hour, day and week rows take a signed 32-bit count: -2 with a high word of 0
    // must still mean two hours back.
    const AddCase cases[] = {
        {"sceRtcTickAddTicks", 5, 1, base + 0x100000005ULL},
        {"sceRtcTickAddMicroseconds", 7, 0, base + 7},
        {"sceRtcTickAddSeconds", 3, 0, base + 3000000},
        {"sceRtcTickAddSeconds", 0, 1, base + 0x100000000ULL * 1000000},
        {"sceRtcTickAddMinutes", 2, 0, base + 120000000},
        {"sceRtcTickAddMinutes", 0xFFFFFFFF, 0xFFFFFFFF, base - 60000000},
        {"sceRtcTickAddHours", 5, 0, base + 5 * 3600000000ULL},
        {"sceRtcTickAddHours", static_cast<uint32_t>(-2), 0, base - 2 * 3600000000ULL},
        {"sceRtcTickAddDays", static_cast<uint32_t>(-1), 0, base - 86400000000ULL},
        {"sceRtcTickAddWeeks", 3, 0, base + 3 * 604800000000ULL},
    };
    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.name);
        WriteGuestU64(0, kTickB);
        // The 64-bit count sits in a2/a3; the 32-bit ones in a2.
        EXPECT_EQ(Call(c.name, {kTickB, kTickA, c.lo, c.hi}).i(), 0);
        EXPECT_EQ(ReadGuestU64(kTickB), c.expected);
        // These rows return 0 even when a pointer is bad. The unchanged destination, still holding
        // the sum from the good call above, is the sole sign that nothing was added.
        EXPECT_EQ(Call(c.name, {kTickB, kInvalid, 1, 0}).i(), 0);
        EXPECT_EQ(Call(c.name, {Straddling(8), kTickA, 1, 0}).i(), 0);
        EXPECT_EQ(ReadGuestU64(kTickB), c.expected);
    }
    // The destination may be the source.
    Call("sceRtcTickAddDays", {kTickA, kTickA, 1});
    // The row has to read the source before it stores the sum; adding one day in place gives
    // 86400000000 microseconds more.
    EXPECT_EQ(ReadGuestU64(kTickA), base + 86400000000ULL);

    WriteGuestU64(10, kTickA);
    // The low word of this tick is 0, less than 10, so a comparison that looked at the low halves
    // alone would order the two the wrong way round.
    WriteGuestU64(0x100000000ULL, kTickB);
    EXPECT_EQ(Call("sceRtcCompareTick", {kTickA, kTickB}).i(), -1);
    EXPECT_EQ(Call("sceRtcCompareTick", {kTickB, kTickA}).i(), 1);
    EXPECT_EQ(Call("sceRtcCompareTick", {kTickA, kTickA}).i(), 0);
    // A pointer that can't be read gives 0, the same result as two equal ticks.
    EXPECT_EQ(Call("sceRtcCompareTick", {kTickB, kInvalid}).i(), 0);
    EXPECT_EQ(Call("sceRtcCompareTick", {Straddling(8), kTickA}).i(), 0);
}

TEST_F(RtcTest, MonthAndYearAdditionsFollowTheCalendar) {
    struct CalendarCase {
        const char *name;
        ScePspDateTime from;
        int n;
        ScePspDateTime to;
    };
    // Two rules for days that don't exist are pinned down. 31 January 2016 plus one month is 31
    // February, two days past the 29th, so 2 March. But 29 February moved to a common year becomes
    // 28 February and does not run on into March.
    const CalendarCase cases[] = {
        // 31 February runs on into March.
        {"sceRtcTickAddMonths", Date(2016, 1, 31, 10, 0, 0, 5), 1, Date(2016, 3, 2, 10, 0, 0, 5)},
        {"sceRtcTickAddMonths", Date(2016, 2, 29), 12, Date(2017, 2, 28)},
        {"sceRtcTickAddMonths", Date(2016, 1, 15), -1, Date(2015, 12, 15)},
        {"sceRtcTickAddMonths", Date(2016, 2, 10), 11, Date(2017, 1, 10)},
        {"sceRtcTickAddMonths", Date(2016, 3, 10), -14, Date(2015, 1, 10)},
        {"sceRtcTickAddMonths", Date(2016, 12, 1), -12, Date(2015, 12, 1)},
        {"sceRtcTickAddYears", Date(2016, 2, 29, 1, 2, 3), 1, Date(2017, 2, 28, 1, 2, 3)},
        {"sceRtcTickAddYears", Date(2016, 2, 29), 4, Date(2020, 2, 29)},
        {"sceRtcTickAddYears", Date(1601, 6, 1), -1600, Date(1, 6, 1)},
        {"sceRtcTickAddYears", Date(1969, 12, 31), 431, Date(2400, 12, 31)},
    };
    for (const CalendarCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
        // The cases are written as dates and turned into ticks by the module's own conversion,
        // which the Python comparison test checks separately.
        WriteGuestU64(__RtcPspTimeToTicks(c.from), kTickA);
        EXPECT_EQ(Call(c.name, {kTickB, kTickA, static_cast<uint32_t>(c.n)}).i(), 0);
        ScePspDateTime got{};
        ASSERT_TRUE(__RtcTicksToPspTime(got, ReadGuestU64(kTickB)));
        EXPECT_EQ(got, c.to);
    }
    // A year outside 1-9999 leaves the destination as it was.
    WriteGuestU64(__RtcPspTimeToTicks(Date(9999, 6, 1)), kTickA);
    WriteGuestU64(123, kTickB);
    // The row returns 0 even though the year would be 10000. Twelve months from June 9999 reach
    // the same limit through the month row, so the marker 123 has to survive both calls.
    EXPECT_EQ(Call("sceRtcTickAddYears", {kTickB, kTickA, 1}).i(), 0);
    EXPECT_EQ(Call("sceRtcTickAddMonths", {kTickB, kTickA, 12}).i(), 0);
    EXPECT_EQ(ReadGuestU64(kTickB), 123u);

    // Unlike the fixed-unit additions, which return 0, the calendar additions return -1 for a bad
    // pointer and log it.
    EXPECT_EQ(Call("sceRtcTickAddMonths", {kTickB, kInvalid, 1}).i(), -1);
    EXPECT_EQ(Call("sceRtcTickAddYears", {Straddling(8), kTickA, 1}).i(), -1);
    EXPECT_TRUE(log_->Contains("sceRtcTickAddMonths(08800028, 00000010, 1): invalid address"));
    EXPECT_TRUE(log_->Contains("sceRtcTickAddYears("));
}

// The shifted date gives every field, the year included, as Python shows it.
TEST_F(RtcTest, RfcTextsAgreeWithPython) {
    struct RfcCase {
        ScePspDateTime date;
        int tz;
    };
    // The offset is in minutes east of UTC. 23:30 on 31 December 1999 with +60 becomes 00:30 on 1
    // January 2000, and 00:30 on that day with -90 becomes 23:00 the day before, so the shift must
    // carry through day, month and year.
    const RfcCase cases[] = {
        {Date(2000, 1, 1, 12, 0, 0, 999999), 0}, {Date(1999, 12, 31, 23, 30), 60}, {Date(2000, 1, 1, 0, 30), -90},
        {Date(2016, 2, 29, 18, 45, 7), 330},     {Date(2026, 7, 4, 3, 0), -300},   {Date(1, 1, 1, 12, 0, 1), 0},
        {Date(1601, 1, 1), 840},                 {Date(9999, 12, 31, 10, 11, 12), -720},
        {Date(2400, 2, 29, 23, 59, 59), 1},
        // Offsets of thousands of years, up to both ends of 32 bits.
        {Date(2016, 2, 29, 12, 34, 56), 2147483613}, {Date(2016, 2, 29, 12, 34, 56), 2147483614},
        {Date(2016, 2, 29, 12, 34, 56), 2147483647}, {Date(5000, 2, 29, 12, 34, 56), INT32_MIN},
    };
    for (const RfcCase &c : cases) {
        const uint64_t tick = __RtcPspTimeToTicks(c.date);
        SCOPED_TRACE(std::to_string(tick) + " " + std::to_string(c.tz));
        // The script prints two lines for a tick and an offset, the RFC 2822 text first and the
        // RFC 3339 text second; the two getline calls depend on that order.
        std::istringstream lines(Oracle("rfc " + std::to_string(tick) + " " + std::to_string(c.tz)));
        std::string rfc2822, rfc3339;
        std::getline(lines, rfc2822);
        std::getline(lines, rfc3339);

        WriteGuestU64(tick, kTickA);
        FillGuestMemory(kText, 0xAA, 64);
        EXPECT_EQ(Call("sceRtcFormatRFC2822", {kText, kTickA, static_cast<uint32_t>(c.tz)}).i(), 0);
        // The cut to 40 characters keeps the failure message short when a terminator is missing
        // and the 0xAA fill is read as text.
        EXPECT_EQ(GetText(kText).substr(0, 40), rfc2822);
        // The terminator belongs at offset size(), so the byte after it is the first that the row
        // must not touch.
        EXPECT_EQ(ReadGuestU8(kText + static_cast<uint32_t>(rfc2822.size()) + 1), 0xAA);
        FillGuestMemory(kText, 0xAA, 64);
        EXPECT_EQ(Call("sceRtcFormatRFC3339", {kText, kTickA, static_cast<uint32_t>(c.tz)}).i(), 0);
        EXPECT_EQ(GetText(kText).substr(0, 40), rfc3339);
        EXPECT_EQ(ReadGuestU8(kText + static_cast<uint32_t>(rfc3339.size()) + 1), 0xAA);
    }
}

TEST_F(RtcTest, RfcTextsNeedBothPointersAndRoomForTheWholeText) {
    WriteGuestU64(__RtcPspTimeToTicks(Date(2000, 1, 1, 12, 0)), kTickA);
    // Noon shifted by -90 minutes is 10:30. The text has 28 characters, 29 bytes with its
    // terminator, which makes the address below 0x09FFFFE3.
    const std::string text = "2000-01-01T10:30:00.00-01:30";
    // Exactly room for the text and its terminator.
    const uint32_t fits = kGuestRamBase + GuestRamSize - static_cast<uint32_t>(text.size() + 1);
    EXPECT_EQ(Call("sceRtcFormatRFC3339", {fits, kTickA, static_cast<uint32_t>(-90)}).i(), 0);
    EXPECT_EQ(GetText(fits), text);
    FillGuestMemory(fits, 0x55, static_cast<uint32_t>(text.size() + 1));
    // One byte further on the terminator no longer fits. The row must refuse the whole text rather
    // than cut it short, so the first byte keeps its fill.
    EXPECT_EQ(Call("sceRtcFormatRFC3339", {fits + 1, kTickA, static_cast<uint32_t>(-90)}).i(), -1);
    EXPECT_EQ(ReadGuestU8(fits + 1), 0x55);
    char line[96];
    snprintf(line, sizeof(line), "sceRtcFormatRFC3339(%08x, 08800020, -90): invalid address", fits + 1);
    EXPECT_TRUE(log_->Contains(line));

    // Drops the lines logged so far, so the checks below can be met only by the four calls that
    // follow.
    log_->Clear();
    EXPECT_EQ(Call("sceRtcFormatRFC2822", {kText, kInvalid, 0}).i(), -1);
    EXPECT_EQ(Call("sceRtcFormatRFC2822", {kInvalid, kTickA, 60}).i(), -1);
    EXPECT_EQ(Call("sceRtcFormatRFC2822LocalTime", {kText, Straddling(8)}).i(), -1);
    EXPECT_EQ(Call("sceRtcFormatRFC3339LocalTime", {kInvalid, kTickA}).i(), -1);
    EXPECT_TRUE(log_->Contains("sceRtcFormatRFC2822(08800100, 00000010, 0): invalid address"));
    EXPECT_TRUE(log_->Contains("sceRtcFormatRFC2822(00000010, 08800020, 60): invalid address"));
    EXPECT_TRUE(log_->Contains("sceRtcFormatRFC2822LocalTime(08800100, "));
    EXPECT_TRUE(log_->Contains("sceRtcFormatRFC3339LocalTime(00000010, 08800020): invalid address"));
}

// Local time: the conversions and the "LocalTime" texts use the zone's standard offset, the local
// clock the host's full rules (daylight saving included), each checked against GNU date.
TEST_F(RtcTest, LocalTimeRowsFollowTheHostZone) {
    // A summer date, so that New York's two offsets differ: the standard offset gives 10:30:45 and
    // the daylight-saving clock 11:30:45. A January date would not tell the two rules apart.
    const int64_t july = 1783179045;  // 2026-07-04 15:30:45 UTC
    for (const char *zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        const int64_t east = StandardOffsetEast(zone);
        const uint64_t utc = __RtcPspTimeToTicks(Date(2026, 7, 4, 15, 30, 45, 123456));

        WriteGuestU64(utc, kTickA);
        EXPECT_EQ(Call("sceRtcConvertUtcToLocalTime", {kTickA, kTickB}).i(), 0);
        // east may be negative; it is converted to unsigned and the addition wraps, which gives
        // the right tick. For New York, -18000 seconds takes off 18000000000 microseconds.
        EXPECT_EQ(ReadGuestU64(kTickB), utc + east * 1000000);
        EXPECT_EQ(Call("sceRtcConvertLocalTimeToUTC", {kTickB, kOut}).i(), 0);
        EXPECT_EQ(ReadGuestU64(kOut), utc);
        EXPECT_EQ(Call("sceRtcConvertUtcToLocalTime", {kInvalid, kTickB}).i(), 1);
        EXPECT_EQ(Call("sceRtcConvertUtcToLocalTime", {kTickA, Straddling(8)}).i(), 1);
        EXPECT_EQ(Call("sceRtcConvertLocalTimeToUTC", {kTickA, kInvalid}).i(), 1);

        // The script takes minutes, so Kolkata's 19800 seconds are passed as 330.
        std::istringstream lines(Oracle("rfc " + std::to_string(utc) + " " + std::to_string(east / 60)));
        std::string rfc2822, rfc3339;
        std::getline(lines, rfc2822);
        std::getline(lines, rfc3339);
        EXPECT_EQ(Call("sceRtcFormatRFC2822LocalTime", {kText, kTickA}).i(), 0);
        EXPECT_EQ(GetText(kText), rfc2822);
        EXPECT_EQ(Call("sceRtcFormatRFC3339LocalTime", {kText, kTickA}).i(), 0);
        EXPECT_EQ(GetText(kText), rfc3339);

        // Emulated time goes back to zero before the start time is set, so the first clock call
        // sees exactly the start time and its microseconds can be compared with 123456.
        CoreTiming::ResetForNewRun();
        __RtcStartupAt(static_cast<uint64_t>(july) * 1000000 + 123456);
        EXPECT_EQ(Call("sceRtcGetCurrentClockLocalTime", {kDate}).v0, 0u);
        const ScePspDateTime local = GetDate(kDate);
        char shown[64];
        snprintf(shown, sizeof(shown), "%04d %02d %02d %02d %02d %02d", local.year, local.month, local.day, local.hour,
                 local.minute, local.second);
        EXPECT_EQ(shown, GnuDate(zone, "-d @" + std::to_string(july) + " '+%Y %m %d %H %M %S'"));
        EXPECT_EQ(local.microsecond, 123456u);

        // The UTC clock with its own offset does not depend on the zone.
        for (int minutes : {0, 330, -300, -1440}) {
            // Each call's cycles move the clock on.
            const uint64_t elapsed = CoreTiming::ElapsedMicros();
            // The row charges its cycles to the run, so elapsed has to be read before the call;
            // read afterwards it would already include the cost of this one.
            EXPECT_EQ(Call("sceRtcGetCurrentClock", {kDate, static_cast<uint32_t>(minutes)}).v0, 0u);
            const ScePspDateTime d = GetDate(kDate);
            snprintf(shown, sizeof(shown), "%04d %02d %02d %02d %02d %02d", d.year, d.month, d.day, d.hour, d.minute,
                     d.second);
            // -1440 minutes is a full day back, so the date changes while the time of day stays
            // the same.
            EXPECT_EQ(shown, GnuDate("UTC", "-d @" + std::to_string(july + minutes * 60) + " '+%Y %m %d %H %M %S'"))
                << minutes;
            // No carry into the seconds is expected, as the few calls made here take far less than
            // the 876544 microseconds left in this second.
            EXPECT_EQ(d.microsecond, 123456u + elapsed);
        }
    }
}

// Advances emulated time through the scheduler by whole slices.
void AdvanceCycles(int64_t cycles) {
    // downcount is what remains of the current slice. When it is used up AdvanceSlice has to grant
    // a new one, or the loop would not end. With 1000 left and 3000 to spend, 1000 are taken, a
    // slice is granted, and the rest comes from there.
    CpuState *cpu = CurrentCpuState;
    while (cycles > 0) {
        if (cpu->downcount <= 0) {
            CoreTiming::AdvanceSlice();
            continue;
        }
        const int step = static_cast<int>(std::min<int64_t>(cpu->downcount, cycles));
        cpu->downcount -= step;
        cycles -= step;
    }
    // Lets the scheduler account for the last, partly used slice before a test reads the elapsed
    // time.
    CoreTiming::AdvanceSlice();
}

// A new run whose clock starts at the Unix microseconds given.
void StartClockAt(uint64_t start) {
    CoreTiming::ResetForNewRun();
    // Nothing is left of an earlier slice, so AdvanceSlice starts the new run with a fresh one.
    // The clock is set last, once emulated time has been reset.
    CurrentCpuState->downcount = 0;
    CoreTiming::AdvanceSlice();
    __RtcStartupAt(start);
}

TEST_F(RtcTest, CurrentTimeRunsWithEmulatedTimeFromTheStartTime) {
    // Starts 100 microseconds before a full second, so the time advanced below must carry into the
    // seconds.
    const uint64_t start = 1700000000ULL * 1000000 + 999900;
    StartClockAt(start);
    // 250 microseconds at 222 cycles each. The assertion that follows asks for at least 200,
    // enough for the carry to be certain.
    AdvanceCycles(222 * 250);
    const uint64_t elapsed = CoreTiming::ElapsedMicros();
    ASSERT_GE(elapsed, 200u);

    EXPECT_EQ(Call("sceRtcGetCurrentTick", {kTickA}).v0, 0u);
    EXPECT_EQ(ReadGuestU64(kTickA), start + elapsed + kRtcTicksTo1970);
    // The charged cycles move the clock on.
    const uint64_t later = CoreTiming::ElapsedMicros();
    EXPECT_GT(later, elapsed);
    const Result accumulated = Call("sceRtcGetAccumulativeTime");
    // The shift binds tighter than the or, so v1 becomes the high word. The expected value uses
    // the time after the previous call, since that call's cycles have been charged by then.
    EXPECT_EQ(accumulated.v0 | static_cast<uint64_t>(accumulated.v1) << 32, start + later + kRtcTicksTo1970);
    EXPECT_EQ(Call("sceRtcGetTickResolution").v0, 1000000u);

    // The time of day carries the microseconds into the seconds.
    const uint64_t now = CoreTiming::ElapsedMicros();
    uint32_t timeval[2] = {};
    __RtcFillTimeval(reinterpret_cast<uint8_t *>(timeval));
    // The start second plus one. With 260 microseconds elapsed, 999900 + 260 - 1000000 leaves 160
    // in the second word.
    EXPECT_EQ(timeval[0], 1700000001u);
    EXPECT_EQ(timeval[1], static_cast<uint32_t>(999900 + now - 1000000));

    EXPECT_EQ(Call("sceRtcGetLastAdjustedTime", {kTickA}).i(), 0);
    // A constant that does not follow the running clock; the check at the end of the test shows it
    // as 22 December 2010. The other row's constant is 365 days earlier.
    EXPECT_EQ(ReadGuestU64(kTickA), 63428572800000000ULL);
    EXPECT_EQ(Call("sceRtcGetLastReincarnatedTime", {kTickA}).i(), 0);
    EXPECT_EQ(ReadGuestU64(kTickA), 63397036800000000ULL);
    ScePspDateTime adjusted{};
    __RtcTicksToPspTime(adjusted, 63428572800000000ULL);
    EXPECT_EQ(adjusted, Date(2010, 12, 22));
}

// The clock's date shifted by an offset of any 32-bit size is the one Python's datetime gives.
TEST_F(RtcTest, CurrentClockShiftsByAnyZoneAsPythonDoes) {
    const uint64_t start = 1700000000ULL * 1000000 + 250000;
    StartClockAt(start);
    // The large offsets move the 2023 start by roughly 4083 years forward and 1901 years back,
    // which still lands within the years 1 to 9999 that a date can show.
    for (const int tz : {0, -90, 2147483613, 2147483647, -1000000000}) {
        SCOPED_TRACE(tz);
        // Taken before the row runs, because the row's own cycles move the clock on for the next
        // pass.
        const uint64_t now = start + CoreTiming::ElapsedMicros();
        std::istringstream lines(Oracle("rfc " + std::to_string(now + kRtcTicksTo1970) + " " + std::to_string(tz)));
        std::string rfc2822, rfc3339;
        std::getline(lines, rfc2822);
        std::getline(lines, rfc3339);
        EXPECT_EQ(Call("sceRtcGetCurrentClock", {kDate, static_cast<uint32_t>(tz)}).v0, 0u);
        const ScePspDateTime d = GetDate(kDate);
        char shown[64];
        snprintf(shown, sizeof(shown), "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                 d.second);
        // The first 19 characters of the RFC 3339 text are the date and the time to the second;
        // the fraction and offset after them have no counterpart in the record.
        EXPECT_EQ(shown, rfc3339.substr(0, 19));
        // An offset is a whole number of minutes, so it can't change the microseconds.
        EXPECT_EQ(d.microsecond, now % 1000000);
    }
}

// The clock rows cost guest time and let other threads run; the pure conversions do neither.
TEST_F(RtcTest, ClockRowsChargeCyclesAndReschedule) {
    struct CostCase {
        const char *name;
        std::initializer_list<uint32_t> args;
        int cycles;
        bool reschedules;
    };
    WriteGuestU64(kRtcTicksTo1970, kTickA);
    // The cost does not depend on success: the call with an unmapped pointer is charged the same
    // 300 cycles and still asks for a reschedule.
    const CostCase cases[] = {
        {"sceRtcGetCurrentTick", {kTickA}, 300, true},
        {"sceRtcGetCurrentTick", {kInvalid}, 300, true},
        {"sceRtcGetAccumulativeTime", {}, 300, true},
        {"sceRtcGetAccumlativeTime", {}, 300, true},
        {"sceRtcGetCurrentClock", {kDate, 60}, 1900, true},
        {"sceRtcGetCurrentClockLocalTime", {kDate}, 2000, true},
        {"sceRtcGetTick", {kDate, kTickB}, 0, false},
        {"sceRtcFormatRFC3339", {kText, kTickA, 0}, 0, false},
        {"sceRtcTickAddMonths", {kTickB, kTickA, 1}, 0, false},
    };
    for (const CostCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Carries out whatever the previous case left pending. Otherwise its reschedule request
        // would still be set and a row that asks for none would seem to have done so.
        RunAfterSyscallActions(nullptr);
        ASSERT_EQ(PendingAfterSyscallFlags(), 0u);
        CurrentCpuState->downcount = 10000;
        Call(c.name, c.args);
        // The charge is taken straight from the slice, so a cost of 1900 leaves 8100.
        EXPECT_EQ(CurrentCpuState->downcount, 10000 - c.cycles);
        EXPECT_EQ(PendingAfterSyscallFlags() != 0, c.reschedules);
    }
}

// The rows that write a whole date on the guest's behalf tell the debugger's memory watches.
TEST_F(RtcTest, DateWritesOfTheClockAndTheUnixTimeReachTheMemoryWatches) {
    // The watch spans the 16 bytes of the date and logs writes. One hit is expected for a whole
    // date, so the rows must announce the record once and not field by field.
    AddMemoryWatch({kDate, kDate + 16, kWatchWrite, kWatchLog, 0});
    const auto hits = [] { return ListMemoryWatches()[0].hits; };
    Call("sceRtcGetCurrentClock", {kDate, 0});
    EXPECT_EQ(hits(), 1u);
    Call("sceRtcGetCurrentClockLocalTime", {kDate});
    EXPECT_EQ(hits(), 2u);
    Call("sceRtcSetTime64_t", {kDate, 0, 1000, 0});
    EXPECT_EQ(hits(), 3u);
    // 1000 seconds are 16 minutes and 40 seconds after the start of 1970.
    EXPECT_EQ(GetDate(kDate), Date(1970, 1, 1, 0, 16, 40));
    Call("sceRtcGetCurrentClock", {kInvalid, 0});
    // A refused address must not be announced as a write, so the count stays at three.
    EXPECT_EQ(hits(), 3u);
    // The watch list does not belong to the fixture, so it is emptied here to keep it out of later
    // tests.
    ClearMemoryWatches();
}

TEST_F(RtcTest, StartupTakesTheHostClock) {
    // Drops the part below a microsecond, so a start time taken between the two readings can't lie
    // outside them through rounding.
    const auto hostMicros = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    };
    const uint64_t before = hostMicros();
    __RtcStartup();
    const uint64_t after = hostMicros();
    // With emulated time back at zero, the time of day read below is the start time itself and can
    // be held against the two host readings.
    CoreTiming::ResetForNewRun();
    uint32_t timeval[2] = {};
    __RtcFillTimeval(reinterpret_cast<uint8_t *>(timeval));
    const uint64_t started = static_cast<uint64_t>(timeval[0]) * 1000000 + timeval[1];
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);
    EXPECT_LT(timeval[1], 1000000u);
    Call("sceRtcGetCurrentTick", {kTickA});
    EXPECT_EQ(ReadGuestU64(kTickA), started + kRtcTicksTo1970);
}

TEST_F(RtcTest, UnimplementedRowsLogAndReport) {
    hle_test::ReportRecorder reports;
    EXPECT_EQ(Call("sceRtcParseDateTime", {1, 2}).v0, 0u);
    EXPECT_EQ(Call("sceRtcSetAlarmTick", {0x10, 0xab}).v0, 0u);
    // This row prints its arguments in decimal with no space after the comma; the next prints
    // hexadecimal without a prefix, so 0x10 appears as 10.
    EXPECT_TRUE(log_->Contains("UNIMPL sceRtcParseDateTime(1,2)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceRtcSetAlarmTick(10, ab)"));
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"UNIMPL sceRtcParseDateTime(1,2)",
                                                         "UNIMPL sceRtcSetAlarmTick(10, ab)"}));
}

TEST_F(RtcTest, SavedStateRoundTripsByteForByte) {
    CoreTiming::ResetForNewRun();
    __RtcStartupAt(1234567890ULL * 1000000 + 654321);
    // The same function measures, saves and loads depending on the stream's mode. The measuring
    // pass gives the size for both buffers, so it has to come first.
    StateStream measure(StateStreamMode::Measure);
    __RtcSerializeState(measure);
    std::vector<uint8_t> first(measure.Position()), second(measure.Position());
    StateStream save(first.data(), first.size(), StateStreamMode::Save);
    __RtcSerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);

    // Replaces the start time, so the load has something to undo; without this, a load that did
    // nothing would pass.
    __RtcStartupAt(42);
    StateStream load(first.data(), first.size(), StateStreamMode::Load);
    __RtcSerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    StateStream again(second.data(), second.size(), StateStreamMode::Save);
    __RtcSerializeState(again);
    // Saving the loaded state again must give the same bytes, which also catches a field that is
    // saved but not read back.
    EXPECT_EQ(first, second);

    uint32_t timeval[2] = {};
    // Emulated time has not moved since the reset, so the time of day is exactly the restored
    // start time.
    __RtcFillTimeval(reinterpret_cast<uint8_t *>(timeval));
    EXPECT_EQ(timeval[0], 1234567890u);
    EXPECT_EQ(timeval[1], 654321u);
    Call("sceRtcGetCurrentTick", {kTickA});
    EXPECT_EQ(ReadGuestU64(kTickA), 1234567890654321ULL + kRtcTicksTo1970);
}

// A guest program reaches the rows by their syscall words, 64-bit arguments and results included.
class RtcGuestTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_sceRtc();
    }
    // "RTC(name)" becomes the syscall of that row.
    static std::string WithRtcCalls(std::string source) {
        return kernel_test::WithModuleCalls(std::move(source), "RTC", "sceRtc");
    }
};

TEST_F(RtcGuestTest, GuestCallsTicksArithmeticAndTexts) {
    __RtcStartupAt(951782400ULL * 1000000);  // 2000-02-29 00:00:00 UTC
    // The program leaves seven records: a zero as a starting mark, the resolution, the
    // current-tick result, the low and high words of the accumulated time, the format result and
    // the month length. $v1 is moved to $s0 first because the record call in between may overwrite
    // it.
    ASSERT_TRUE(Load(WithRtcCalls(R"(
main:
    li $a0, 0
    SYS(record)
    li $a0, 0x08A00000
    RTC(sceRtcGetTickResolution)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00000
    RTC(sceRtcGetCurrentTick)
    move $a0, $v0
    SYS(record)
    RTC(sceRtcGetAccumulativeTime)
    move $s0, $v1
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    SYS(record)
    li $a0, 0x08A00008
    li $a1, 0x08A00000
    li $a2, 0x89ABCDEF
    li $a3, 0x1
    RTC(sceRtcTickAddTicks)
    li $a0, 0x08A00100
    li $a1, 0x08A00000
    li $a2, -90
    RTC(sceRtcFormatRFC3339)
    move $a0, $v0
    SYS(record)
    li $a0, 2016
    li $a1, 2
    RTC(sceRtcGetDaysInMonth)
    move $a0, $v0
    SYS(record)
    SYS(done)
)")));
    StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 7u);
    // The same ops around a row that charges nothing give the baseline.
    EXPECT_EQ(Records()[1].value, 1000000u);
    // Records 0 to 1 and 1 to 2 are separated by the same four steps, including a load of $a0 that
    // the resolution row doesn't need. Their difference is therefore the 300 cycles charged by
    // sceRtcGetCurrentTick.
    const int64_t baseline = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks);
    EXPECT_EQ(static_cast<int64_t>(Records()[2].ticks - Records()[1].ticks) - baseline, 300);
    EXPECT_EQ(Records()[2].value, 0u);

    const uint64_t start = 951782400ULL * 1000000 + kRtcTicksTo1970;
    const uint64_t tick = ReadGuestU64(0x08A00000);
    EXPECT_GE(tick, start);
    // The clock was read before record 2 was made, so that record's time is an upper limit; the
    // extra 1 allows for the division rounding down.
    EXPECT_LE(tick, start + Records()[2].ticks / kCyclesPerUs + 1);
    const uint64_t accumulated = Records()[3].value | static_cast<uint64_t>(Records()[4].value) << 32;
    // The first clock call's 300 cycles are more than one microsecond, so the second reading must
    // be strictly later.
    EXPECT_GT(accumulated, tick);
    // $a2 holds the low word 0x89ABCDEF and $a3 the high word 1, which together make the 64-bit
    // count added here.
    EXPECT_EQ(ReadGuestU64(0x08A00008), tick + 0x189ABCDEFULL);
    EXPECT_EQ(Records()[5].value, 0u);
    // Midnight on 29 February minus 90 minutes is 22:30 on the 28th, so the guest's negative
    // offset arrived with its sign.
    EXPECT_EQ(GetText(0x08A00100), "2000-02-28T22:30:00.00-01:30");
    EXPECT_EQ(Records()[6].value, 29u);
}

}  // namespace
