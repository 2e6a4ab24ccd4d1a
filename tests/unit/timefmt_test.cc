/* Packet and event time stamps in UTC, with a zone offset and in other
 * time zones (set through TZ), and the two zone values. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>

#include "conf.h"
#include "timefmt.h"

namespace {

/* True when text has the shape: each '9' of shape is a digit, every other
 * character stands for itself. */
bool Shaped(const std::string &text, const std::string &shape)
{
    // The lengths must agree before the loop, which indexes both strings with the same i.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (shape[i] == '9' ? !isdigit((unsigned char)text[i]) : text[i] != shape[i])
            return false;
    return true;
}

/* 2024-03-05 12:34:56 UTC and 2024-03-05 23:30:00 UTC */
const time_t kNoon = 1709642096;
// Half an hour before midnight, so that a zone one hour east moves the date as well as the clock.
const time_t kLate = 1709681400;
/* 2023-12-31 23:30:00 UTC and 2024-01-01 00:30:00 UTC */
const time_t kNewYearsEve = 1704065400;
const time_t kNewYear = 1704069000;
/* 2024-07-01 12:00:00 UTC, daylight saving in force in the north */
const time_t kSummer = 1719835200;

// The global configuration is replaced by a zeroed record that Flags() fills, and TZ is set to
// UTC, so a test depends on neither the host's settings nor an earlier test. The static helpers
// wrap the functions under test and return strings, which lets one table drive several forms.
class TimeFmtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&record_, 0, sizeof(record_));
        saved_ = corvane_conf;
        corvane_conf = &record_;
        const char *tz = getenv("TZ");
        // Whether TZ was set at all is kept apart from its value, because TearDown must remove the
        // variable if it did not exist before. The value is copied, since a later setenv may
        // invalidate what getenv returned.
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
        Zone("UTC0");
    }
    void TearDown() override
    {
        corvane_conf = saved_;
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        // The C library reads TZ when tzset() runs, and localtime_r need not look at it again by
        // itself, so changing the variable alone may have no effect.
        tzset();
    }
    void Flags(int output_flags, int thiszone)
    {
        record_.output_flags = output_flags;
        record_.thiszone = thiszone;
    }
    static std::string Packet(time_t sec, long usec)
    {
        struct timeval tv = {sec, usec};
        char buf[TS_PRINT_BUFSIZE];
        // The filler makes a missing end of string visible: without its NUL the result would run
        // on into X characters.
        memset(buf, 'X', sizeof(buf));
        ts_print(&tv, buf);
        return buf;
    }
    static std::string Packet2(uint32_t sec, uint32_t usec)
    {
        char buf[TS_PRINT_BUFSIZE];
        ts_print2(sec, usec, buf);
        return buf;
    }
    static std::string Event(uint32_t sec, uint32_t usec, int tz)
    {
        // This form returns a string that the caller must free, so it is copied and released here.
        char *s = GetTimestampByComponent(sec, usec, tz);
        std::string r(s);
        free(s);
        return r;
    }

    CorvaneConfig record_;
    CorvaneConfig *saved_ = nullptr;
    bool had_tz_ = false;
    std::string old_tz_;
};

// One row runs through both ts_print and ts_print2. The zone is in seconds, positive to the east,
// and the expected text includes the blank that ends a stamp.
struct PacketCase {
    const char *name;
    int flags;
    int thiszone;
    time_t sec;
    long usec;
    std::string text;
};

TEST_F(TimeFmtTest, PacketTimeStamps)
{
    // A stamp with year and six digits takes 25 characters, just what the buffer holds beside the
    // NUL. A seventh digit makes 26, so the last row loses its closing blank; without the year it
    // would be 23, and the blank stays.
    const int year = OUTPUT_FLAG__INCLUDE_YEAR, utc = OUTPUT_FLAG__USE_UTC;
    const PacketCase cases[] = {
        {"year", year, 0, kNoon, 789, "03/05/24-12:34:56.000789 "},
        {"no year", 0, 0, kNoon, 789, "03/05-12:34:56.000789 "},
        {"zone crosses midnight", 0, 3600, kLate, 0, "03/06-00:30:00.000000 "},
        {"zone west", 0, -5 * 3600, kNoon, 1, "03/05-07:34:56.000001 "},
        {"utc ignores the zone", utc, 3600, kLate, 0, "03/05-23:30:00.000000 "},
        {"year and zone into the new year", year, 3600, kNewYearsEve, 5, "01/01/24-00:30:00.000005 "},
        {"seven-digit usec still fits", 0, 0, kNoon, 1000000, "03/05-12:34:56.1000000 "},
        {"seven-digit usec is cut with the year", year, 0, kNoon, 1000000, "03/05/24-12:34:56.1000000"},
    };
    for (const PacketCase &c : cases) {
        SCOPED_TRACE(c.name);
        Flags(c.flags, c.thiszone);
        EXPECT_EQ(Packet(c.sec, c.usec), c.text);
        EXPECT_EQ(Packet2((uint32_t)c.sec, (uint32_t)c.usec), c.text);
    }
    /* The host's own zone never enters the packet time stamp. */
    Zone("XXX-9");
    // The zone in the record is 0 while the host is nine hours east, so an unchanged 12:34:56
    // shows that only the record counts.
    Flags(0, 0);
    EXPECT_EQ(Packet(kNoon, 789), "03/05-12:34:56.000789 ");
}

/* The text from the broken-down time of the whole shifted second, for
 * every sum of seconds and zone from 1970 to 2106: random seconds in
 * random order (each a new day), then a walk in small steps across the
 * turn of a year (day after day in order), with zones east and west that
 * are no whole number of hours. */
TEST_F(TimeFmtTest, PacketTimeStampsMatchTheBrokenDownTime)
{
    // The reference applies gmtime_r to the already shifted second, so it depends on neither TZ
    // nor the code under test.
    auto expected = [](int64_t shifted, uint32_t usec, bool year) {
        time_t t = (time_t)shifted;
        struct tm tm;
        gmtime_r(&t, &tm);
        char buf[64];
        // The year is printed as tm_year - 100, which is negative before 2000: 1970 gives -30,
        // three characters instead of two. Such a text is 26 long and loses its blank to the cut
        // below, and ts_print has to agree with that too.
        if (year)
            snprintf(buf, sizeof(buf), "%02d/%02d/%02d-%02d:%02d:%02d.%06u ", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year - 100, tm.tm_hour, tm.tm_min, tm.tm_sec, usec);
        else
            snprintf(buf, sizeof(buf), "%02d/%02d-%02d:%02d:%02d.%06u ", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, usec);
        return std::string(buf).substr(0, TS_PRINT_BUFSIZE - 1);
    };
    const int flags[] = {0, OUTPUT_FLAG__INCLUDE_YEAR, OUTPUT_FLAG__USE_UTC,
                         OUTPUT_FLAG__USE_UTC | OUTPUT_FLAG__INCLUDE_YEAR};
    auto check = [&](int64_t sec, uint32_t usec, int zone, int f) {
        Flags(f, zone);
        int64_t shifted = sec + ((f & OUTPUT_FLAG__USE_UTC) ? 0 : zone);
        // Sums before 1970 or beyond 32 bits are left out. The seconds are held in 64 bits, so
        // that adding a zone here cannot wrap and slip back into the range.
        if (shifted < 0 || shifted > 0xFFFFFFFFLL)
            return;
        std::string want = expected(shifted, usec, (f & OUTPUT_FLAG__INCLUDE_YEAR) != 0);
        // A failed ASSERT_EQ returns from this lambda only, so the loops below go on with their
        // next values.
        ASSERT_EQ(Packet((time_t)sec, (long)usec), want) << sec << " " << usec << " " << zone << " " << f;
        ASSERT_EQ(Packet2((uint32_t)sec, usec), want) << sec << " " << usec << " " << zone << " " << f;
    };

    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 gen(20240305);
    for (int i = 0; i < 200000; i++) {
        int64_t sec = gen();
        /* one microsecond count in eight of seven digits */
        uint32_t usec = gen() % 8 == 0 ? 1000000 + gen() % 9000000 : gen() % 1000000;
        // The remainder runs from 0 to 100800, so the zone lies between -50400 and 50400 seconds,
        // 14 hours either way.
        int zone = (int)(gen() % 100801) - 50400;
        check(sec, usec, zone, flags[gen() % 4]);
    }
    // Four days and an hour in steps of 61 seconds change second and minute together. As 61 leaves
    // 1 when divided by 4, sec % 4 also takes the four flag sets in turn.
    for (int64_t sec = kNewYearsEve - 2 * 86400; sec < kNewYear + 2 * 86400; sec += 61)
        for (int zone : {-12601, 0, 19800, 50399})
            check(sec, (uint32_t)(sec % 1000000), zone, flags[sec % 4]);
}

TEST_F(TimeFmtTest, PacketTimeStampOfNowIsTheCurrentTime)
{
    Flags(OUTPUT_FLAG__INCLUDE_YEAR, 0);
    time_t before = time(nullptr);
    char buf[TS_PRINT_BUFSIZE];
    // A null time means now, so the exact text cannot be known beforehand, only its shape and its
    // range.
    ts_print(nullptr, buf);
    time_t after = time(nullptr);

    std::string text(buf);
    ASSERT_TRUE(Shaped(text, "99/99/99-99:99:99.999999 ")) << text;
    bool matches = false;
    // The first 17 characters are the date and the time to the second; the microseconds are left
    // out. Every second between the two clock readings is accepted, since the stamp may fall into
    // any of them.
    for (time_t t = before; t <= after; t++)
        matches |= Packet(t, 0).substr(0, 17) == text.substr(0, 17);
    EXPECT_TRUE(matches) << text;
}

struct ZoneCase {
    const char *tz;
    time_t at;
    int offset;  /* gmt2local: seconds east, daylight saving included */
    int hours;   /* GetLocalTimezone: hours west of standard time */
};

TEST_F(TimeFmtTest, ZoneOffsetsInOtherTimeZones)
{
    // In a TZ string the number counts hours west, so XXX-1 lies one hour east. The hour value
    // drops a half hour towards zero: 5:30 east gives -5 and 3:30 west gives 3. It also stays 5
    // for EST5EDT in summer, when the offset is only four hours.
    const ZoneCase cases[] = {
        {"UTC0", kNoon, 0, 0},
        {"XXX-1", kNewYearsEve, 3600, -1},      /* local year already differs */
        {"XXX+1", kNewYear, -3600, 1},          /* local year still the old one */
        {"XXX-1", kNoon, 3600, -1},
        {"EST5EDT,M3.2.0,M11.1.0", kSummer, -4 * 3600, 5},
        {"EST5EDT,M3.2.0,M11.1.0", kNoon, -5 * 3600, 5},
        {"IST-5:30", kNoon, 19800, -5},
        {"NST3:30", kNoon, -12600, 3},
        {"XXX-14", kNoon, 14 * 3600, -14},
    };
    for (const ZoneCase &c : cases) {
        SCOPED_TRACE(c.tz);
        Zone(c.tz);
        EXPECT_EQ(gmt2local(c.at), c.offset);
        EXPECT_EQ(GetLocalTimezone(), c.hours);
    }
    Zone("XXX-2");
    // The zone has no daylight saving, so the answer is 7200 whenever the test runs.
    EXPECT_EQ(gmt2local(0), 7200); /* 0 means now */
}

// zone_field is the number printed behind the stamp and has no effect on the clock, which follows
// tz. A row may therefore pair a UTC clock with +005.
struct EventCase {
    const char *name;
    const char *tz;
    int flags;
    uint32_t sec, usec;
    int zone_field;
    std::string text;
};

TEST_F(TimeFmtTest, EventTimeStamps)
{
    const int utc = OUTPUT_FLAG__USE_UTC;
    // Microseconds are cut to milliseconds, not rounded: 999999 gives .999 and 1500 gives .001.
    // The plus sign is fixed and the zone fills three places, so -1 comes out as "+-01". With the
    // UTC flag the zone is left out.
    const EventCase cases[] = {
        {"utc", "XXX-3", utc, 0, 999999, 5, "1970-01-01 00:00:00.999"},
        {"local on a utc host", "UTC0", 0, 0, 999999, 5, "1970-01-01 00:00:00.999+005"},
        {"local one hour east", "XXX-1", 0, 0, 0, -1, "1970-01-01 01:00:00.000+-01"},
        {"zone field 0", "UTC0", 0, (uint32_t)kNoon, 1500, 0, "2024-03-05 12:34:56.001+000"},
        {"zone field 10", "UTC0", 0, (uint32_t)kNoon, 0, 10, "2024-03-05 12:34:56.000+010"},
        {"daylight saving moves the clock only", "EST5EDT,M3.2.0,M11.1.0", 0, (uint32_t)kSummer, 0, 5,
         "2024-07-01 08:00:00.000+005"},
        {"largest seconds", "UTC0", utc, 0xFFFFFFFFu, 0, 0, "2106-02-07 06:28:15.000"},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        Zone(c.tz);
        Flags(c.flags, 0);
        EXPECT_EQ(Event(c.sec, c.usec, c.zone_field), c.text);

        char buf[TIMESTAMP_BUFSIZE];
        ASSERT_EQ(GetTimestampByComponent_STATIC(c.sec, c.usec, c.zone_field, buf), 0u);
        EXPECT_EQ(std::string(buf), c.text);

        // The same instant goes through the forms that take a struct, which must give the same
        // text as the component forms.
        struct timeval tv = {(time_t)c.sec, (suseconds_t)c.usec};
        ASSERT_EQ(GetTimestampByStruct_STATIC(&tv, c.zone_field, buf), 0u);
        EXPECT_EQ(std::string(buf), c.text);
        char *s = GetTimestampByStruct(&tv, c.zone_field);
        EXPECT_EQ(std::string(s), c.text);
        free(s);
    }
}

TEST_F(TimeFmtTest, CurrentTimeStampCarriesTheLocalZoneValue)
{
    Zone("XXX+5");
    Flags(0, 0);
    char buf[TIMESTAMP_BUFSIZE];
    time_t before = time(nullptr);
    ASSERT_EQ(GetCurrentTimestamp_STATIC(buf), 0u);
    std::string text(buf);
    ASSERT_TRUE(Shaped(text, "9999-99-99 99:99:99.999+005")) << text;
    // Sixteen characters reach to the minute. The second text, two seconds later, covers a clock
    // that passes into the next minute between the two calls.
    std::string expect = Event((uint32_t)before, 0, 5).substr(0, 16); /* to the minute */
    std::string later = Event((uint32_t)before + 2, 0, 5).substr(0, 16);
    EXPECT_TRUE(text.substr(0, 16) == expect || text.substr(0, 16) == later) << text;

    char *s = GetCurrentTimestamp();
    // 23 characters of date, time and milliseconds plus four for the sign and zone; in UTC, below,
    // only the 23 remain.
    EXPECT_EQ(strlen(s), 27u);
    free(s);

    Flags(OUTPUT_FLAG__USE_UTC, 0);
    ASSERT_EQ(GetCurrentTimestamp_STATIC(buf), 0u);
    EXPECT_EQ(strlen(buf), 23u);
}

TEST_F(TimeFmtTest, CallerBufferFormsRefuseANullBuffer)
{
    struct timeval tv = {kNoon, 0};
    EXPECT_EQ(GetTimestampByComponent_STATIC(1, 2, 0, nullptr), 1u);
    EXPECT_EQ(GetTimestampByStruct_STATIC(&tv, 0, nullptr), 1u);
    EXPECT_EQ(GetCurrentTimestamp_STATIC(nullptr), 1u);

    char buf[TIMESTAMP_BUFSIZE] = "untouched";
    // A null time is refused before anything is written, so the caller's buffer keeps its old
    // text.
    EXPECT_EQ(GetTimestampByStruct_STATIC(nullptr, 0, buf), 1u);
    EXPECT_STREQ(buf, "untouched");
}

} // namespace
