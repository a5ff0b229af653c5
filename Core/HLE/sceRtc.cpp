// The real-time clock: current ticks and dates, conversions between ticks, calendar dates, Unix,
// DOS and Windows file times, tick arithmetic and the RFC 2822 / RFC 3339 texts.
//
// Calendar splitting goes through the host C library. Its UTC calendar is only trusted over
// [1970, 2370), so ticks and years outside are folded by whole 400-year Gregorian cycles, which
// repeat exactly.

#include "Core/HLE/sceRtc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Ticks here are microseconds counted from 0001-01-01 00:00:00, so this factor serves both tick
// arithmetic and Unix time in microseconds.
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kFileTimeTo1970 = 116444736000000000ULL;  // 100 ns units from 1601 to 1970
// sceRtcGetTick and sceRtcGetWin32FileTime return this for a year outside 1-9999. The file time
// call also returns it for a date before 1601 and for a bad output address.
constexpr uint32_t kErrorInvalidYear = 0x800001FE;
constexpr uint32_t kErrorInvalidValue = 0x800001FF;
constexpr uint64_t kLastAdjustedTick = 63428572800000000ULL;       // 2010-12-22 00:00:00
constexpr uint64_t kLastReincarnatedTick = 63397036800000000ULL;   // 2009-12-22 00:00:00
// Counts the terminator, so at most 31 characters of text fit.
constexpr int kRfcTextSize = 32;

// The start time of day, both taken at start-up.
uint32_t startSeconds = 0;
uint32_t startMicros = 0;
// The same instant as startSeconds and startMicros, but counted from year 1. The three must change
// together, or CurrentTick and NowUnixMicros drift apart.
uint64_t startTick = 0;

// Indexed by tm_wday, where Sunday is 0.
const char *const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where January is 0, one less than the month in a guest date.
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Emulated time: the host clock is read once at start-up and after that only the emulator's
// elapsed microseconds move this value.
uint64_t NowUnixMicros() {
    return static_cast<uint64_t>(startSeconds) * kMicrosPerSecond + startMicros + CoreTiming::ElapsedMicros();
}

// NowUnixMicros on the year 1 scale, with the constant distance already inside startTick.
uint64_t CurrentTick() {
    return startTick + CoreTiming::ElapsedMicros();
}

// Seconds west of UTC, daylight saving left out.
long HostZoneOffsetSeconds() {
    // tzset fills in `timezone` from the host's settings, so it has to run first. A zone one hour
    // east of UTC gives -3600.
    tzset();
    return timezone;
}

// The Gregorian rule: 1900 is no leap year, 2000 is one, and year 0 counts as one.
bool IsLeap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly; both callers check it first.
int DaysInMonth(int64_t year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// tm counts years from 1900 and months from 0. The microsecond comes separately because tm has no
// field for it.
ScePspDateTime DateFromTm(const tm &t, uint32_t microsecond) {
    ScePspDateTime date;
    date.year = static_cast<uint16_t>(t.tm_year + 1900);
    date.month = static_cast<uint16_t>(t.tm_mon + 1);
    date.day = static_cast<uint16_t>(t.tm_mday);
    date.hour = static_cast<uint16_t>(t.tm_hour);
    date.minute = static_cast<uint16_t>(t.tm_min);
    date.second = static_cast<uint16_t>(t.tm_sec);
    date.microsecond = microsecond;
    return date;
}

// The weekday stays 0, whatever the date, until timegm fills it in. The microsecond is dropped, so
// callers that need it must add it themselves.
tm TmFromDate(const ScePspDateTime &date) {
    tm t{};
    t.tm_year = date.year - 1900;
    t.tm_mon = date.month - 1;
    t.tm_mday = date.day;
    t.tm_hour = date.hour;
    t.tm_min = date.minute;
    t.tm_sec = date.second;
    return t;
}

// Adds tz minutes and normalises the fields. The minutes are folded into hours first: any
// 32-bit tz then fits the fields, where adding it to the minutes could overflow.
void ShiftByZone(tm &t, int tz) {
    const int64_t minutes = static_cast<int64_t>(t.tm_min) + tz;
    // Division rounded down, so that the minutes left are 0 to 59 for negative totals too: -1
    // gives -1 hour and 59 minutes, -60 gives -1 hour and 0 minutes.
    const int64_t hours = minutes >= 0 ? minutes / 60 : -((59 - minutes) / 60);
    t.tm_min = static_cast<int>(minutes - hours * 60);
    t.tm_hour += static_cast<int>(hours);
    // Called for its side effect: it carries the hours into day, month and year and fills in the
    // weekday. Hour 25 on 31 December becomes 01 on 1 January.
    timegm(&t);
}

// On a bad address the tick is left untouched and nothing is read.
bool ReadTick(uint32_t address, uint64_t &tick) {
    if (!IsValidGuestRange(address, 8))
        return false;
    tick = ReadGuestU64(address);
    return true;
}

// Copies the guest bytes as they are, with no check of the fields, so ScePspDateTime must keep the
// guest's layout.
bool ReadDate(uint32_t address, ScePspDateTime &date) {
    if (!IsValidGuestRange(address, sizeof(date)))
        return false;
    memcpy(&date, GuestMemoryBase + address, sizeof(date));
    return true;
}

// The caller has checked the whole record.
void WriteDate(uint32_t address, const ScePspDateTime &date) {
    // Bypasses the memory watches, unlike StoreDate; a caller that wants them told has to do it
    // itself.
    memcpy(GuestMemoryBase + address, &date, sizeof(date));
}

// The date of the tick written over the record; left as it was when the calendar fails.
void WriteDateOfTick(uint32_t address, uint64_t tick) {
    // Relies on the caller having checked the whole record, as WriteDate does.
    ScePspDateTime date;
    memcpy(&date, GuestMemoryBase + address, sizeof(date));
    if (__RtcTicksToPspTime(date, tick))
        WriteDate(address, date);
}

}  // namespace

// Moves the tick by whole 400-year cycles to where the host calendar can be used, splits it there
// and puts the years back afterwards. Returns false, with the date unchanged, only when gmtime_r
// fails.
bool __RtcTicksToPspTime(ScePspDateTime &date, uint64_t ticks) {
    // The first second of year 1 needs no calendar: the tick itself is the microsecond field.
    if (ticks < kMicrosPerSecond) {
        date = {1, 1, 1, 0, 0, 0, static_cast<uint32_t>(ticks)};
        return true;
    }
    uint64_t folded = ticks;
    int64_t yearShift = 0;
    if (ticks < kRtcTicksTo1970) {
        // The extra cycle lifts the tick past 1970. Year 1 is 1969 years short, which gives 4 + 1
        // = 5 cycles: it is split as year 2001, and a shift of -2000 brings it back to 1.
        const uint64_t periods = (kRtcTicksTo1970 - ticks) / kRtcTicksPer400Years + 1;
        folded += periods * kRtcTicksPer400Years;
        yearShift = -400 * static_cast<int64_t>(periods);
    } else if (ticks >= kRtcTicksTo1970 + kRtcTicksPer400Years) {
        // Rounds down here: the year 2400 is 430 years past 1970, so one cycle is removed, it is
        // split as 2000 and 400 is added back.
        const uint64_t periods = (ticks - kRtcTicksTo1970) / kRtcTicksPer400Years;
        folded -= periods * kRtcTicksPer400Years;
        yearShift = 400 * static_cast<int64_t>(periods);
    }
    // The folded tick is never below 1970 at this point, so the unsigned subtraction cannot wrap.
    const time_t seconds = static_cast<time_t>((folded - kRtcTicksTo1970) / kMicrosPerSecond);
    tm t;
    if (!gmtime_r(&seconds, &t)) {
        ERROR_LOG(SceRtc, "Date is too high/low to handle, pretending to work.");
        return false;
    }
    // The fraction can come from the unfolded tick because a 400-year cycle is a whole number of
    // seconds.
    date = DateFromTm(t, static_cast<uint32_t>(ticks % kMicrosPerSecond));
    // Replaces the folded year that DateFromTm has just stored.
    date.year = static_cast<uint16_t>(t.tm_year + 1900 + yearShift);
    return true;
}

// The inverse of __RtcTicksToPspTime, folding the year in place of the tick. The fields are not
// validated: timegm carries an excess onwards, so 30 February 2001 counts as 2 March. Callers that
// must refuse such dates check them first.
uint64_t __RtcPspTimeToTicks(const ScePspDateTime &date) {
    tm t = TmFromDate(date);
    int year = date.year;
    int64_t offset = 0;
    if (year < 1970) {
        // Rounds up, so the year lands in 1970 to 2369: 1969 moves by one cycle to 2369, 1570 by
        // one to 1970, and 1569 by two to 2369.
        const int periods = (1970 - year + 399) / 400;
        year += 400 * periods;
        offset -= periods * static_cast<int64_t>(kRtcTicksPer400Years);
    } else if (year >= 2370) {
        // Rounds down: 2370 becomes 1970 and 2400 becomes 2000, one cycle each.
        const int periods = (year - 1970) / 400;
        year -= 400 * periods;
        offset += periods * static_cast<int64_t>(kRtcTicksPer400Years);
    }
    // The folded year has to replace the one TmFromDate stored before timegm runs.
    t.tm_year = year - 1900;
    const int64_t seconds = timegm(&t);
    // The sum is unsigned on purpose of the wrap: a negative offset wraps round and comes back
    // once the other terms are added, so 0001-01-01 00:00:00 gives 0. A date in year 0 lies before
    // the scale and stays wrapped near the top of the 64-bit range.
    return static_cast<uint64_t>(offset) + date.microsecond + static_cast<uint64_t>(seconds) * kMicrosPerSecond +
           kRtcTicksTo1970;
}

namespace {

uint32_t sceRtcGetTickResolution() {
    return 1000000;
}

uint32_t sceRtcGetCurrentTick(uint32_t tickAddress) {
    if (IsValidGuestRange(tickAddress, 8))
        WriteGuestU64(CurrentTick(), tickAddress);
    // Reached for a bad address too: the time charged and the reschedule do not depend on the
    // write, and the result is 0 either way.
    ChargeCycles(300);
    RequestReschedule("rtc current tick");
    return 0;
}

uint64_t sceRtcGetAccumulativeTime() {
    // Read before the cycles are charged, so the cost of this call is not part of the value
    // returned.
    const uint64_t tick = CurrentTick();
    ChargeCycles(300);
    RequestReschedule("rtc accumulative time");
    return tick;
}

// Writes the date and reports it to the memory watches.
void StoreDate(uint32_t address, const ScePspDateTime &date) {
    // A bad address is skipped silently; the clock calls that use this return 0 all the same.
    if (IsValidGuestRange(address, sizeof(date)))
        StoreRecordToGuest(address, &date, sizeof(date));
}

// tz is in minutes and is added to UTC, so 60 gives the time one hour east. When the calendar
// fails, 0 is returned with nothing written and no cycles charged.
uint32_t sceRtcGetCurrentClock(uint32_t dateAddress, int tz) {
    const uint64_t now = NowUnixMicros();
    const time_t seconds = static_cast<time_t>(now / kMicrosPerSecond);
    tm t;
    if (!gmtime_r(&seconds, &t)) {
        ERROR_LOG(SceRtc, "Date is too high/low to handle, pretending to work.");
        return 0;
    }
    // Must come before DateFromTm, which copies the fields as they stand. The microseconds can
    // still be taken from `now`, as a shift by whole minutes leaves them alone.
    ShiftByZone(t, tz);
    StoreDate(dateAddress, DateFromTm(t, static_cast<uint32_t>(now % kMicrosPerSecond)));
    ChargeCycles(1900);
    RequestReschedule("rtc current clock");
    return 0;
}

uint32_t sceRtcGetCurrentClockLocalTime(uint32_t dateAddress) {
    const uint64_t now = NowUnixMicros();
    const time_t seconds = static_cast<time_t>(now / kMicrosPerSecond);
    tm t;
    // Applies the host's zone with daylight saving, where the tick conversions below use
    // HostZoneOffsetSeconds, which leaves it out.
    if (!localtime_r(&seconds, &t)) {
        ERROR_LOG(SceRtc, "Date is too high/low to handle, pretending to work.");
        return 0;
    }
    StoreDate(dateAddress, DateFromTm(t, static_cast<uint32_t>(now % kMicrosPerSecond)));
    ChargeCycles(2000);
    RequestReschedule("rtc current clock local");
    return 0;
}

// Both addresses are checked before anything is written; either one being bad returns 1.
int sceRtcConvertUtcToLocalTime(uint32_t utcAddress, uint32_t localAddress) {
    uint64_t utc = 0;
    if (!ReadTick(utcAddress, utc) || !IsValidGuestRange(localAddress, 8))
        return 1;
    // The offset is positive west of UTC, hence the subtraction: one hour east is -3600 seconds,
    // which adds 3,600,000,000 ticks.
    WriteGuestU64(utc - static_cast<int64_t>(HostZoneOffsetSeconds()) * 1000000, localAddress);
    return 0;
}

int sceRtcConvertLocalTimeToUTC(uint32_t localAddress, uint32_t utcAddress) {
    uint64_t local = 0;
    if (!ReadTick(localAddress, local) || !IsValidGuestRange(utcAddress, 8))
        return 1;
    // The opposite sign to sceRtcConvertUtcToLocalTime, with the same offset, so a tick converted
    // there and back is unchanged while the host's zone stays the same.
    WriteGuestU64(local + static_cast<int64_t>(HostZoneOffsetSeconds()) * 1000000, utcAddress);
    return 0;
}

uint32_t sceRtcIsLeapYear(uint32_t year) {
    return IsLeap(year) ? 1 : 0;
}

// The month has to be refused here because DaysInMonth indexes its table with it. Year 0 is
// refused as well, although sceRtcIsLeapYear answers for it.
uint32_t sceRtcGetDaysInMonth(uint32_t year, uint32_t month) {
    if (year == 0 || month < 1 || month > 12)
        return kErrorInvalidValue;
    return static_cast<uint32_t>(DaysInMonth(year, static_cast<int>(month)));
}

// Years outside [1900, 2300] are moved into it by whole 400-year cycles, which keeps the weekday.
uint32_t sceRtcGetDayOfWeek(int year, uint32_t month, int day) {
    // Days for the 0 to 4 months left over once whole groups of five months are taken out. The
    // pattern is fixed and does not look at real month lengths.
    static const int kExtraDays[5] = {0, 31, 62, 92, 123};
    int64_t mday = day;
    if (month == 0) {
        // Month 0 is answered as August of the same year.
        month = 8;
    } else if (month > 12) {
        const uint32_t extra = month - 12;
        // Months past December become days counted from December, at 153 for each five months.
        // Month 20 is 8 extra: 153 + 92 = 245 days. The sum is 64-bit because a month close to the
        // 32-bit limit gives far more days than an int holds.
        mday += static_cast<int64_t>(extra / 5) * 153 + kExtraDays[extra % 5];
        month = 12;
    }
    // A 400-year cycle is 146097 days, exactly 20871 weeks, which is why the weekday survives the
    // move: 1899 becomes 2299, 1499 also 2299, and 2301 becomes 1901. The 64-bit copy keeps the
    // subtractions from overflowing at the extremes of int.
    int64_t y = year;
    if (y < 1900)
        y = 2299 - (1899 - y) % 400;
    else if (y > 2300)
        y -= (y - 2300 + 399) / 400 * 400;
    // A day count the host's calendar record cannot hold fails as the calendar would.
    if (mday < INT_MIN || mday > INT_MAX)
        return static_cast<uint32_t>(-1);
    tm t{};
    t.tm_mday = static_cast<int>(mday);
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_year = static_cast<int>(y) - 1900;
    // Leaves it to the host to decide whether daylight saving applies on that day.
    t.tm_isdst = -1;
    // Run for the weekday it fills in: mktime first normalises the fields, so a day of 0 or below,
    // or past the month's end, counts on into the neighbouring months.
    if (mktime(&t) == static_cast<time_t>(-1))
        return static_cast<uint32_t>(-1);
    return static_cast<uint32_t>(t.tm_wday);
}

// The result names the first field that fails, from -1 for the year to -7 for the microsecond. A
// bad address also gives -1.
int sceRtcCheckValid(uint32_t dateAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date) || date.year < 1 || date.year > 9999)
        return -1;
    if (date.month < 1 || date.month > 12)
        return -2;
    // Safe to look up only after the month check above. 29 February 2001 fails here with -3, while
    // 29 February 2000 passes.
    if (date.day < 1 || date.day > DaysInMonth(date.year, date.month))
        return -3;
    if (date.hour > 23)
        return -4;
    if (date.minute >= 60)
        return -5;
    if (date.second >= 60)
        return -6;
    if (date.microsecond >= 1000000)
        return -7;
    return 0;
}

int sceRtcSetTime_t(uint32_t dateAddress, uint32_t seconds) {
    if (!IsValidGuestRange(dateAddress, sizeof(ScePspDateTime)))
        return 1;
    // The constant is 64-bit, so the product does not overflow; the largest 32-bit count reaches
    // into the year 2106. The microsecond field becomes 0.
    WriteDateOfTick(dateAddress, seconds * kMicrosPerSecond + kRtcTicksTo1970);
    return 0;
}

int sceRtcSetTime64_t(uint32_t dateAddress, uint64_t seconds) {
    if (!IsValidGuestRange(dateAddress, sizeof(ScePspDateTime)))
        return 1;
    // Works for negative times passed as unsigned: -1 wraps in the product and back in the sum,
    // giving 1969-12-31 23:59:59.
    WriteDateOfTick(dateAddress, seconds * kMicrosPerSecond + kRtcTicksTo1970);
    // WriteDateOfTick copies straight into guest memory, so the watches are told here, after the
    // write.
    CheckMemoryWatches(dateAddress, true, sizeof(ScePspDateTime), CurrentCpuState->pc);
    return 0;
}

// Signed: a date before 1970 gives a negative Unix time. A fraction of a second rounds down, as
// it does after 1970.
int64_t UnixSecondsOfDate(const ScePspDateTime &date) {
    // The unsigned difference wraps for dates before 1970, and reading it as signed gives the
    // negative distance.
    const int64_t micros = static_cast<int64_t>(__RtcPspTimeToTicks(date) - kRtcTicksTo1970);
    const int64_t perSecond = static_cast<int64_t>(kMicrosPerSecond);
    // Plain division would round towards zero. One microsecond before 1970 gives -(1000000 /
    // 1000000) = -1, and exactly one second before gives -(1999999 / 1000000) = -1 as well.
    return micros >= 0 ? micros / perSecond : -((perSecond - 1 - micros) / perSecond);
}

int sceRtcGetTime_t(uint32_t dateAddress, uint32_t timeAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date) || !IsValidGuestRange(timeAddress, 4))
        return 1;
    // Keeps the low 32 bits, so 1969-12-31 23:59:59 is stored as 0xFFFFFFFF.
    WriteGuestU32(static_cast<uint32_t>(UnixSecondsOfDate(date)), timeAddress);
    return 0;
}

int sceRtcGetTime64_t(uint32_t dateAddress, uint32_t timeAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date) || !IsValidGuestRange(timeAddress, 8))
        return 1;
    // The same value as sceRtcGetTime_t at full width, so eight bytes of guest memory must be
    // valid.
    WriteGuestU64(static_cast<uint64_t>(UnixSecondsOfDate(date)), timeAddress);
    return 0;
}

// Unpacks, from the top, 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute
// and 5 of second in steps of two. 0x3B9653CA gives 2009-12-22 10:30:20. The fields are stored
// unchecked, so a month of 0 passes through.
int sceRtcSetDosTime(uint32_t dateAddress, uint32_t dosTime) {
    if (!IsValidGuestRange(dateAddress, sizeof(ScePspDateTime)))
        return 1;
    ScePspDateTime date;
    date.year = static_cast<uint16_t>(((dosTime >> 25) & 0x7F) + 1980);
    date.month = static_cast<uint16_t>((dosTime >> 21) & 0x0F);
    date.day = static_cast<uint16_t>((dosTime >> 16) & 0x1F);
    date.hour = static_cast<uint16_t>((dosTime >> 11) & 0x1F);
    date.minute = static_cast<uint16_t>((dosTime >> 5) & 0x3F);
    date.second = static_cast<uint16_t>((dosTime & 0x1F) * 2);
    date.microsecond = 0;
    WriteDate(dateAddress, date);
    return 0;
}

// The packing that sceRtcSetDosTime undoes. A bad address gives -1 here, not 1 as in that call.
int sceRtcGetDosTime(uint32_t dateAddress, uint32_t dosAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date) || !IsValidGuestRange(dosAddress, 4))
        return -1;
    // Seven bits of year cover 1980 to 2107. A year on either side still writes a fixed value to
    // the output before -1 is returned.
    if (date.year < 1980) {
        WriteGuestU32(0, dosAddress);
        return -1;
    }
    if (date.year > 2107) {
        WriteGuestU32(0xFF9FBF7D, dosAddress);
        return -1;
    }
    // Halving the seconds loses an odd one: 21 is stored as 10 and reads back as 20.
    const uint32_t dos = static_cast<uint32_t>(date.year - 1980) << 25 | static_cast<uint32_t>(date.month) << 21 |
                         static_cast<uint32_t>(date.day) << 16 | static_cast<uint32_t>(date.hour) << 11 |
                         static_cast<uint32_t>(date.minute) << 5 | static_cast<uint32_t>(date.second) / 2;
    WriteGuestU32(dos, dosAddress);
    return 0;
}

int sceRtcSetWin32FileTime(uint32_t dateAddress, uint64_t fileTime) {
    if (!IsValidGuestRange(dateAddress, sizeof(ScePspDateTime))) {
        ERROR_LOG(SceRtc, "sceRtcSetWin32FileTime(%08x, %lld): invalid address", dateAddress,
                  static_cast<long long>(fileTime));
        CompatReport::SendMessage("sceRtcSetWin32FileTime(%08x, %lld): invalid address", dateAddress,
                                  static_cast<long long>(fileTime));
        return -1;
    }
    // Ten units of 100 ns make one tick, and the remainder is dropped. A file time of 0 gives
    // 1601-01-01 00:00:00.
    WriteDateOfTick(dateAddress, fileTime / 10 + kRtcTicksTo1601);
    return 0;
}

int sceRtcGetWin32FileTime(uint32_t dateAddress, uint32_t fileTimeAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date)) {
        ERROR_LOG(SceRtc, "sceRtcGetWin32FileTime(%08x, %08x): invalid address", dateAddress, fileTimeAddress);
        CompatReport::SendMessage("sceRtcGetWin32FileTime(%08x, %08x): invalid address", dateAddress,
                                  fileTimeAddress);
        return -1;
    }
    if (!IsValidGuestRange(fileTimeAddress, 8))
        return static_cast<int>(kErrorInvalidYear);
    const uint64_t tick = __RtcPspTimeToTicks(date);
    // The 1601 test keeps the subtraction below from wrapping. It cannot catch year 0, whose tick
    // has wrapped to a huge number, so the year is tested too. The guest gets a 0 along with the
    // error.
    if (date.year < 1 || date.year > 9999 || tick < kRtcTicksTo1601) {
        WriteGuestU64(0, fileTimeAddress);
        return static_cast<int>(kErrorInvalidYear);
    }
    WriteGuestU64((tick - kRtcTicksTo1601) * 10, fileTimeAddress);
    return 0;
}

// Returns 0 whether or not the date was written.
uint32_t sceRtcSetTick(uint32_t dateAddress, uint32_t tickAddress) {
    uint64_t tick = 0;
    if (IsValidGuestRange(dateAddress, sizeof(ScePspDateTime)) && ReadTick(tickAddress, tick))
        WriteDateOfTick(dateAddress, tick);
    return 0;
}

uint32_t sceRtcGetTick(uint32_t dateAddress, uint32_t tickAddress) {
    ScePspDateTime date;
    if (!ReadDate(dateAddress, date) || !IsValidGuestRange(tickAddress, 8))
        return 0;
    // Only the year is checked; other fields out of range are carried over by __RtcPspTimeToTicks.
    // A bad address, by contrast, returns 0 with nothing written.
    if (date.year < 1 || date.year > 9999)
        return kErrorInvalidYear;
    WriteGuestU64(__RtcPspTimeToTicks(date), tickAddress);
    return 0;
}

int sceRtcCompareTick(uint32_t aAddress, uint32_t bAddress) {
    uint64_t a = 0, b = 0;
    if (!ReadTick(aAddress, a) || !ReadTick(bAddress, b))
        return 0;
    // Compared, not subtracted, since a 64-bit difference would not fit the int result. An
    // unreadable tick returns 0 above, the same answer as for equal ticks.
    return a > b ? 1 : a < b ? -1 : 0;
}

// destination = source + amount, written only when both ticks are valid.
int AddToTick(uint32_t destination, uint32_t source, uint64_t amount) {
    // The source is read in full before the write, so both addresses may be the same. The sum
    // wraps at 64 bits, which is what lets a negative amount move the tick back.
    uint64_t tick = 0;
    if (ReadTick(source, tick) && IsValidGuestRange(destination, 8))
        WriteGuestU64(tick + amount, destination);
    return 0;
}

int sceRtcTickAddTicks(uint32_t destination, uint32_t source, uint64_t n) {
    return AddToTick(destination, source, n);
}
int sceRtcTickAddMicroseconds(uint32_t destination, uint32_t source, uint64_t n) {
    return AddToTick(destination, source, n);
}
// n is unsigned, yet a guest's -1 still works: the product wraps to -1000000 and the sum goes back
// one second.
int sceRtcTickAddSeconds(uint32_t destination, uint32_t source, uint64_t n) {
    return AddToTick(destination, source, n * 1000000ULL);
}
int sceRtcTickAddMinutes(uint32_t destination, uint32_t source, uint64_t n) {
    return AddToTick(destination, source, n * 60000000ULL);
}
// A signed count: -1 goes back one hour. The product fits 64 bits for every int, as 2^31 times
// 3,600,000,000 is about 7.7e18.
int sceRtcTickAddHours(uint32_t destination, uint32_t source, int n) {
    return AddToTick(destination, source, static_cast<uint64_t>(n * 3600000000LL));
}
int sceRtcTickAddDays(uint32_t destination, uint32_t source, int n) {
    return AddToTick(destination, source, static_cast<uint64_t>(n * 86400000000LL));
}
int sceRtcTickAddWeeks(uint32_t destination, uint32_t source, int n) {
    return AddToTick(destination, source, static_cast<uint64_t>(n * 604800000000LL));
}

// The date moved by whole months or years; a 29 February that the new year lacks becomes the 28th.
int AddCalendarUnits(const char *name, uint32_t destination, uint32_t source, int n, bool months) {
    // Goes from tick to date and back, replacing only year and month, so the time of day and
    // microsecond are kept. The name is there for the log line.
    uint64_t tick = 0;
    if (!ReadTick(source, tick) || !IsValidGuestRange(destination, 8)) {
        WARN_LOG(SceRtc, "%s(%08x, %08x, %d): invalid address", name, destination, source, n);
        return -1;
    }
    ScePspDateTime date{};
    __RtcTicksToPspTime(date, tick);
    int64_t year = date.year;
    int64_t month = date.month;
    if (months) {
        // Division and remainder both take the sign of n, so the month ends between -10 and 23 and
        // one correction is enough. January 2010 with n = -14 gives 2009 and month -1, corrected
        // to November 2008.
        year += n / 12;
        month += n % 12;
        if (month <= 0) {
            month += 12;
            year--;
        } else if (month > 12) {
            month -= 12;
            year++;
        }
    } else {
        year += n;
    }
    // A result outside years 1 to 9999 leaves the destination as it was, and the call still
    // returns 0.
    if (year >= 1 && year <= 9999) {
        date.year = static_cast<uint16_t>(year);
        date.month = static_cast<uint16_t>(month);
        // 2008-02-29 plus one year becomes 2009-02-28. Without this timegm would carry it on to 1
        // March.
        if (date.month == 2 && date.day == 29 && !IsLeap(year))
            date.day = 28;
        WriteGuestU64(__RtcPspTimeToTicks(date), destination);
    }
    return 0;
}

int sceRtcTickAddMonths(uint32_t destination, uint32_t source, int n) {
    return AddCalendarUnits("sceRtcTickAddMonths", destination, source, n, true);
}
int sceRtcTickAddYears(uint32_t destination, uint32_t source, int n) {
    return AddCalendarUnits("sceRtcTickAddYears", destination, source, n, false);
}

enum class RfcForm { Rfc2822, Rfc3339 };

// The text of the tick's date with tz minutes applied, every field taken after the shift, cut
// to the guest's 32-byte buffer.
void FormatRfcText(char (&text)[kRfcTextSize], RfcForm form, uint64_t tick, int tz) {
    ScePspDateTime date{};
    __RtcTicksToPspTime(date, tick);
    tm t = TmFromDate(date);
    // Also sets the weekday, which TmFromDate left at 0 and the RFC 2822 text prints.
    ShiftByZone(t, tz);
    // Widened before the sign is changed, because the negative of the lowest int does not fit an
    // int.
    const int64_t magnitude = tz < 0 ? -static_cast<int64_t>(tz) : tz;
    const int zoneHours = static_cast<int>(magnitude / 60);
    const int zoneMinutes = static_cast<int>(magnitude % 60);
    // Kept apart from the hours: with tz = -30 they are 0 and could not show the minus.
    const char sign = tz < 0 ? '-' : '+';
    const int year = t.tm_year + 1900;
    // Room for any field values; only the first 31 characters reach the guest.
    char full[160];
    if (form == RfcForm::Rfc2822) {
        // For 2009-12-22 00:00:00 and tz = 0 this gives "Tue, 22 Dec 2009 00:00:00 +0000", 31
        // characters, which fills the buffer exactly with its terminator.
        snprintf(full, sizeof(full), "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                 kWeekdayNames[static_cast<unsigned>(t.tm_wday) % 7], t.tm_mday,
                 kMonthNames[static_cast<unsigned>(t.tm_mon) % 12], year, t.tm_hour, t.tm_min, t.tm_sec, sign,
                 zoneHours, zoneMinutes);
    } else if (tz == 0) {
        // A zero shift is written as Z, as in "2009-12-22T00:00:00.00Z". The two decimals are
        // fixed text, not the tick's fraction.
        snprintf(full, sizeof(full), "%04d-%02d-%02dT%02d:%02d:%02d.00Z", year, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec);
    } else {
        // The zone has a colon here, unlike in RFC 2822: the same tick with tz = 60 gives
        // "2009-12-22T01:00:00.00+01:00".
        snprintf(full, sizeof(full), "%04d-%02d-%02dT%02d:%02d:%02d.00%c%02d:%02d", year, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, sign, zoneHours, zoneMinutes);
    }
    // Stops at 31 to leave room for the terminator; a five-digit year or three-digit zone hours
    // can make the text longer.
    const size_t length = strnlen(full, kRfcTextSize - 1);
    memcpy(text, full, length);
    text[length] = '\0';
}

// The text is formatted first so that the guest range checked is the one written.
int FormatRfc(const char *name, RfcForm form, uint32_t textAddress, uint32_t tickAddress, int tz, bool local) {
    char text[kRfcTextSize];
    uint64_t tick = 0;
    const bool tickValid = ReadTick(tickAddress, tick);
    if (tickValid)
        FormatRfcText(text, form, tick, tz);
    // The order of the tests matters: text is filled only for a valid tick, so strlen must not run
    // otherwise.
    if (!tickValid || !IsValidGuestRange(textAddress, static_cast<uint32_t>(strlen(text) + 1))) {
        // Only the log differs: the local time calls were given no tz by the guest, so none is
        // printed.
        if (local)
            ERROR_LOG(SceRtc, "%s(%08x, %08x): invalid address", name, textAddress, tickAddress);
        else
            ERROR_LOG(SceRtc, "%s(%08x, %08x, %d): invalid address", name, textAddress, tickAddress, tz);
        return -1;
    }
    memcpy(GuestMemoryBase + textAddress, text, strlen(text) + 1);
    return 0;
}

// Turns seconds west into minutes east, the sign that ShiftByZone expects: -3600 becomes 60.
int LocalZoneMinutes() {
    return static_cast<int>(-HostZoneOffsetSeconds() / 60);
}

int sceRtcFormatRFC2822(uint32_t textAddress, uint32_t tickAddress, int tz) {
    return FormatRfc("sceRtcFormatRFC2822", RfcForm::Rfc2822, textAddress, tickAddress, tz, false);
}
int sceRtcFormatRFC2822LocalTime(uint32_t textAddress, uint32_t tickAddress) {
    return FormatRfc("sceRtcFormatRFC2822LocalTime", RfcForm::Rfc2822, textAddress, tickAddress, LocalZoneMinutes(),
                     true);
}
int sceRtcFormatRFC3339(uint32_t textAddress, uint32_t tickAddress, int tz) {
    return FormatRfc("sceRtcFormatRFC3339", RfcForm::Rfc3339, textAddress, tickAddress, tz, false);
}
int sceRtcFormatRFC3339LocalTime(uint32_t textAddress, uint32_t tickAddress) {
    return FormatRfc("sceRtcFormatRFC3339LocalTime", RfcForm::Rfc3339, textAddress, tickAddress, LocalZoneMinutes(),
                     true);
}

int sceRtcParseDateTime(uint32_t destination, uint32_t source) {
    ERROR_LOG(SceRtc, "UNIMPL sceRtcParseDateTime(%d,%d)", static_cast<int>(destination), static_cast<int>(source));
    CompatReport::SendMessage("UNIMPL sceRtcParseDateTime(%d,%d)", static_cast<int>(destination),
                              static_cast<int>(source));
    return 0;
}

// The answer is a constant, independent of the running clock. A bad address is ignored and still
// returns 0.
int sceRtcGetLastAdjustedTime(uint32_t tickAddress) {
    if (IsValidGuestRange(tickAddress, 8))
        WriteGuestU64(kLastAdjustedTick, tickAddress);
    return 0;
}

int sceRtcGetLastReincarnatedTime(uint32_t tickAddress) {
    if (IsValidGuestRange(tickAddress, 8))
        WriteGuestU64(kLastReincarnatedTick, tickAddress);
    return 0;
}

int sceRtcSetAlarmTick(uint32_t a, uint32_t b) {
    ERROR_LOG(SceRtc, "UNIMPL sceRtcSetAlarmTick(%x, %x)", a, b);
    CompatReport::SendMessage("UNIMPL sceRtcSetAlarmTick(%x, %x)", a, b);
    return 0;
}

// Each row ties a call's number to its wrapper, name, result letter and one letter per parameter;
// X marks a 64-bit value, as in the amount of sceRtcTickAddTicks. A change to a handler's
// parameters needs its letters changed too. Two numbers, with names spelled differently, lead to
// sceRtcGetAccumulativeTime, and rows with nullptr have no handler.
const HLETableEntry kSceRtcTable[] = {
    {0xC41C2853, &WrapHle<&sceRtcGetTickResolution>, "sceRtcGetTickResolution", 'x', "", 0, 0},
    {0x3F7AD767, &WrapHle<&sceRtcGetCurrentTick>, "sceRtcGetCurrentTick", 'x', "x", 0, 0},
    {0x011F03C1, &WrapHle<&sceRtcGetAccumulativeTime>, "sceRtcGetAccumulativeTime", 'X', "", 0, 0},
    {0x029CA3B3, &WrapHle<&sceRtcGetAccumulativeTime>, "sceRtcGetAccumlativeTime", 'X', "", 0, 0},
    {0x4CFA57B0, &WrapHle<&sceRtcGetCurrentClock>, "sceRtcGetCurrentClock", 'x', "xi", 0, 0},
    {0xE7C27D1B, &WrapHle<&sceRtcGetCurrentClockLocalTime>, "sceRtcGetCurrentClockLocalTime", 'x', "x", 0, 0},
    {0x34885E0D, &WrapHle<&sceRtcConvertUtcToLocalTime>, "sceRtcConvertUtcToLocalTime", 'i', "xx", 0, 0},
    {0x779242A2, &WrapHle<&sceRtcConvertLocalTimeToUTC>, "sceRtcConvertLocalTimeToUTC", 'i', "xx", 0, 0},
    {0x42307A17, &WrapHle<&sceRtcIsLeapYear>, "sceRtcIsLeapYear", 'x', "x", 0, 0},
    {0x05EF322C, &WrapHle<&sceRtcGetDaysInMonth>, "sceRtcGetDaysInMonth", 'x', "xx", 0, 0},
    {0x57726BC1, &WrapHle<&sceRtcGetDayOfWeek>, "sceRtcGetDayOfWeek", 'x', "iii", 0, 0},
    {0x4B1B5E82, &WrapHle<&sceRtcCheckValid>, "sceRtcCheckValid", 'i', "x", 0, 0},
    {0x3A807CC8, &WrapHle<&sceRtcSetTime_t>, "sceRtcSetTime_t", 'i', "xx", 0, 0},
    {0x27C4594C, &WrapHle<&sceRtcGetTime_t>, "sceRtcGetTime_t", 'i', "xx", 0, 0},
    {0xF006F264, &WrapHle<&sceRtcSetDosTime>, "sceRtcSetDosTime", 'i', "xx", 0, 0},
    {0x36075567, &WrapHle<&sceRtcGetDosTime>, "sceRtcGetDosTime", 'i', "xx", 0, 0},
    {0x7ACE4C04, &WrapHle<&sceRtcSetWin32FileTime>, "sceRtcSetWin32FileTime", 'i', "xX", 0, 0},
    {0xCF561893, &WrapHle<&sceRtcGetWin32FileTime>, "sceRtcGetWin32FileTime", 'i', "xx", 0, 0},
    {0x7ED29E40, &WrapHle<&sceRtcSetTick>, "sceRtcSetTick", 'x', "xx", 0, 0},
    {0x6FF40ACC, &WrapHle<&sceRtcGetTick>, "sceRtcGetTick", 'x', "xx", 0, 0},
    {0x9ED0AE87, &WrapHle<&sceRtcCompareTick>, "sceRtcCompareTick", 'i', "xx", 0, 0},
    {0x44F45E05, &WrapHle<&sceRtcTickAddTicks>, "sceRtcTickAddTicks", 'i', "xxX", 0, 0},
    {0x26D25A5D, &WrapHle<&sceRtcTickAddMicroseconds>, "sceRtcTickAddMicroseconds", 'i', "xxX", 0, 0},
    {0xF2A4AFE5, &WrapHle<&sceRtcTickAddSeconds>, "sceRtcTickAddSeconds", 'i', "xxX", 0, 0},
    {0xE6605BCA, &WrapHle<&sceRtcTickAddMinutes>, "sceRtcTickAddMinutes", 'i', "xxX", 0, 0},
    {0x26D7A24A, &WrapHle<&sceRtcTickAddHours>, "sceRtcTickAddHours", 'i', "xxi", 0, 0},
    {0xE51B4B7A, &WrapHle<&sceRtcTickAddDays>, "sceRtcTickAddDays", 'i', "xxi", 0, 0},
    {0xCF3A2CA8, &WrapHle<&sceRtcTickAddWeeks>, "sceRtcTickAddWeeks", 'i', "xxi", 0, 0},
    {0xDBF74F1B, &WrapHle<&sceRtcTickAddMonths>, "sceRtcTickAddMonths", 'i', "xxi", 0, 0},
    {0x42842C77, &WrapHle<&sceRtcTickAddYears>, "sceRtcTickAddYears", 'i', "xxi", 0, 0},
    {0xC663B3B9, &WrapHle<&sceRtcFormatRFC2822>, "sceRtcFormatRFC2822", 'i', "xxi", 0, 0},
    {0x7DE6711B, &WrapHle<&sceRtcFormatRFC2822LocalTime>, "sceRtcFormatRFC2822LocalTime", 'i', "xx", 0, 0},
    {0x0498FB3C, &WrapHle<&sceRtcFormatRFC3339>, "sceRtcFormatRFC3339", 'i', "xxi", 0, 0},
    {0x27F98543, &WrapHle<&sceRtcFormatRFC3339LocalTime>, "sceRtcFormatRFC3339LocalTime", 'i', "xx", 0, 0},
    {0xDFBC5F16, &WrapHle<&sceRtcParseDateTime>, "sceRtcParseDateTime", 'i', "xx", 0, 0},
    {0x28E1E988, nullptr, "sceRtcParseRFC3339", '?', "", 0, 0},
    {0xE1C93E47, &WrapHle<&sceRtcGetTime64_t>, "sceRtcGetTime64_t", 'i', "xx", 0, 0},
    {0x1909C99B, &WrapHle<&sceRtcSetTime64_t>, "sceRtcSetTime64_t", 'i', "xX", 0, 0},
    {0x62685E98, &WrapHle<&sceRtcGetLastAdjustedTime>, "sceRtcGetLastAdjustedTime", 'i', "x", 0, 0},
    {0x203CEB0D, &WrapHle<&sceRtcGetLastReincarnatedTime>, "sceRtcGetLastReincarnatedTime", 'i', "x", 0, 0},
    {0x7D1FBED3, &WrapHle<&sceRtcSetAlarmTick>, "sceRtcSetAlarmTick", 'i', "xx", 0, 0},
    {0xF5FCC995, nullptr, "sceRtcGetCurrentNetworkTick", '?', "", 0, 0},
    {0x81FCDA34, nullptr, "sceRtcIsAlarmed", '?', "", 0, 0},
    {0xFB3B18CD, nullptr, "sceRtcRegisterCallback", '?', "", 0, 0},
    {0x6A676D2D, nullptr, "sceRtcUnregisterCallback", '?', "", 0, 0},
    {0xC2DDBEB5, nullptr, "sceRtcGetAlarmTick", '?', "", 0, 0},
};

}  // namespace

// Sets all three start values from one instant. 1,500,000 becomes 1 second and 500,000
// microseconds.
void __RtcStartupAt(uint64_t unixMicros) {
    startSeconds = static_cast<uint32_t>(unixMicros / kMicrosPerSecond);
    startMicros = static_cast<uint32_t>(unixMicros % kMicrosPerSecond);
    // Built from the two parts just stored, so the tick and Unix clocks start from the same
    // instant.
    startTick = static_cast<uint64_t>(startSeconds) * kMicrosPerSecond + startMicros + kRtcTicksTo1970;
}

void __RtcStartup() {
    // The host's UTC time as a Windows file time (100 ns units since 1601).
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t fileTime =
        static_cast<uint64_t>(now.tv_sec) * 10000000 + static_cast<uint64_t>(now.tv_nsec) / 100 + kFileTimeTo1970;
    // The constant divides evenly by 10, so the result is exactly Unix time in microseconds; only
    // digits below a microsecond are lost.
    __RtcStartupAt(fileTime / 10 - kFileTimeTo1970 / 10);
}

// Fills eight bytes at a host pointer, seconds and then microseconds; the caller must provide the
// room.
void __RtcFillTimeval(uint8_t *record) {
    // The start fraction is added before splitting so that it can carry: 900,000 plus 200,000
    // elapsed gives one more second and 100,000 microseconds.
    const uint64_t micros = startMicros + CoreTiming::ElapsedMicros();
    const uint32_t fields[2] = {static_cast<uint32_t>(startSeconds + micros / kMicrosPerSecond),
                                static_cast<uint32_t>(micros % kMicrosPerSecond)};
    memcpy(record, fields, sizeof(fields));
}

// One routine for both directions. Without a section the current start values stay as they are.
void __RtcSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceRtc", 1);
    if (!section)
        return;
    // Order and sizes make up the saved layout, so a change here has to go with the section's
    // version. Loading replaces the start taken from the host, and the clock counts from the saved
    // one.
    p.Transfer(&startSeconds, sizeof(startSeconds));
    p.Transfer(&startMicros, sizeof(startMicros));
    p.Transfer(&startTick, sizeof(startTick));
}

void RegisterHleTable_sceRtc() {
    // The row count is worked out from the table, so adding a row needs no change here.
    RegisterModuleTable("sceRtc", static_cast<int>(sizeof(kSceRtcTable) / sizeof(kSceRtcTable[0])), kSceRtcTable);
}
