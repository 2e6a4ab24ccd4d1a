/* Packet and event time-stamp texts and the local zone offsets. */
#include "timefmt.h"

#include <string.h>

#include "conf.h"
#include "util.h"

static const int SECS_PER_DAY = 86400;

/* Broken-down date of the last (zone-shifted) day a packet time stamp was
 * written for: packets come in time order, so gmtime runs about once a day
 * instead of once per alert. */
static struct {
    bool valid;
    time_t day_start;
    struct tm tm;
} packet_day;

static const struct tm *PacketDay(time_t day_start)
{
    if (!packet_day.valid || packet_day.day_start != day_start) {
        if (gmtime_r(&day_start, &packet_day.tm) == nullptr)
            memset(&packet_day.tm, 0, sizeof(packet_day.tm));
        packet_day.day_start = day_start;
        packet_day.valid = true;
    }
    return &packet_day.tm;
}

/* Two decimal digits of v (0 to 99); returns the position after them. */
static char *PutTwoDigits(char *p, int v)
{
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

/* The formatted form, for the fields that do not all have two digits (a
 * negative clock before 1970, a year outside 2000-2099, seven-digit
 * microseconds): the text then keeps the signs and widths of "%02d". */
static void FormatPacketTimeWide(const struct tm *tm, int64_t sec_of_day, uint32_t usec, char *timebuf)
{
    int hour = (int)(sec_of_day / 3600);
    int min = (int)((sec_of_day % 3600) / 60);
    int sec = (int)(sec_of_day % 60);

    if (CvOutputIncludeYear())
        TavikSnprintf(timebuf, TS_PRINT_BUFSIZE, "%02d/%02d/%02d-%02d:%02d:%02d.%06u ", tm->tm_mon + 1,
                      tm->tm_mday, tm->tm_year - 100, hour, min, sec, usec);
    else
        TavikSnprintf(timebuf, TS_PRINT_BUFSIZE, "%02d/%02d-%02d:%02d:%02d.%06u ", tm->tm_mon + 1,
                      tm->tm_mday, hour, min, sec, usec);
}

/* The date comes from the start of the (zone-shifted) day and the clock
 * from the second of the day, so the text never depends on the host's own
 * zone rules; only thiszone shifts it. Every alert prints one, so the
 * usual case is written digit by digit. */
static void FormatPacketTime(time_t day_start, int64_t sec_of_day, uint32_t usec, char *timebuf)
{
    const struct tm *tm = PacketDay(day_start);
    bool year = CvOutputIncludeYear();
    int yy = tm->tm_year - 100;
    if (sec_of_day < 0 || usec > 999999 || (year && (yy < 0 || yy > 99))) {
        FormatPacketTimeWide(tm, sec_of_day, usec, timebuf);
        return;
    }

    int r = (int)sec_of_day;
    char *p = PutTwoDigits(timebuf, tm->tm_mon + 1);
    *p++ = '/';
    p = PutTwoDigits(p, tm->tm_mday);
    if (year) {
        *p++ = '/';
        p = PutTwoDigits(p, yy);
    }
    *p++ = '-';
    p = PutTwoDigits(p, r / 3600);
    *p++ = ':';
    p = PutTwoDigits(p, r % 3600 / 60);
    *p++ = ':';
    p = PutTwoDigits(p, r % 60);
    *p++ = '.';
    for (int i = 5; i >= 0; i--, usec /= 10)
        p[i] = (char)('0' + usec % 10);
    p[6] = ' ';
    p[7] = '\0';
    /* The formatted form always terminates the last byte of the buffer. */
    timebuf[TS_PRINT_BUFSIZE - 1] = '\0';
}

static int PacketZone(void)
{
    return CvOutputUseUtc() ? 0 : corvane_conf->thiszone;
}

void ts_print(struct timeval *tvp, char *timebuf)
{
    struct timeval now;
    if (tvp == nullptr) {
        gettimeofday(&now, nullptr);
        tvp = &now;
    }

    int64_t s = (int64_t)tvp->tv_sec + PacketZone();
    int64_t r = s % SECS_PER_DAY;
    FormatPacketTime((time_t)(s - r), r, (uint32_t)tvp->tv_usec, timebuf);
}

void ts_print2(uint32_t sec, uint32_t usec, char *timebuf)
{
    /* Unsigned 32-bit on purpose: the spool records carry 32-bit seconds. */
    uint32_t s = sec + (uint32_t)PacketZone();
    uint32_t r = s % SECS_PER_DAY;
    FormatPacketTime((time_t)(s - r), r, usec, timebuf);
}

int gmt2local(time_t t)
{
    if (t == 0)
        t = time(nullptr);

    struct tm gmt, loc;
    if (gmtime_r(&t, &gmt) == nullptr || localtime_r(&t, &loc) == nullptr)
        return 0;

    int dt = (loc.tm_hour - gmt.tm_hour) * 3600 + (loc.tm_min - gmt.tm_min) * 60;
    int dir = loc.tm_year - gmt.tm_year;
    if (dir == 0)
        dir = loc.tm_yday - gmt.tm_yday;
    return dt + dir * SECS_PER_DAY;
}

int GetLocalTimezone(void)
{
    time_t now = time(nullptr);
    struct tm loc;
    localtime_r(&now, &loc); /* loads the zone rules into `timezone' */
    tzset();
    return (int)(timezone / 3600);
}

static void FormatEventTime(time_t sec, long msec, int tz, char *buf)
{
    struct tm tm;
    if (CvOutputUseUtc()) {
        if (gmtime_r(&sec, &tm) == nullptr)
            memset(&tm, 0, sizeof(tm));
        TavikSnprintf(buf, TIMESTAMP_BUFSIZE, "%04i-%02i-%02i %02i:%02i:%02i.%03i", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)msec);
        return;
    }
    if (localtime_r(&sec, &tm) == nullptr)
        memset(&tm, 0, sizeof(tm));
    TavikSnprintf(buf, TIMESTAMP_BUFSIZE, "%04i-%02i-%02i %02i:%02i:%02i.%03i+%03i", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)msec, tz);
}

static void FormatCurrentTime(char *buf)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int tz = CvOutputUseUtc() ? 0 : GetLocalTimezone();
    FormatEventTime(now.tv_sec, now.tv_usec / 1000, tz, buf);
}

char *GetTimestampByComponent(uint32_t sec, uint32_t usec, int tz)
{
    char *buf = static_cast<char *>(TavikAlloc(TIMESTAMP_BUFSIZE));
    FormatEventTime((time_t)sec, usec / 1000, tz, buf);
    return buf;
}

u_int32_t GetTimestampByComponent_STATIC(uint32_t sec, uint32_t usec, int tz, char *buf)
{
    if (buf == nullptr)
        return 1;
    FormatEventTime((time_t)sec, usec / 1000, tz, buf);
    return 0;
}

char *GetTimestampByStruct(struct timeval *tvp, int tz)
{
    char *buf = static_cast<char *>(TavikAlloc(TIMESTAMP_BUFSIZE));
    if (tvp != nullptr)
        FormatEventTime(tvp->tv_sec, tvp->tv_usec / 1000, tz, buf);
    return buf;
}

u_int32_t GetTimestampByStruct_STATIC(struct timeval *tvp, int tz, char *buf)
{
    if (buf == nullptr || tvp == nullptr)
        return 1;
    FormatEventTime(tvp->tv_sec, tvp->tv_usec / 1000, tz, buf);
    return 0;
}

char *GetCurrentTimestamp(void)
{
    char *buf = static_cast<char *>(TavikAlloc(TIMESTAMP_BUFSIZE));
    FormatCurrentTime(buf);
    return buf;
}

u_int32_t GetCurrentTimestamp_STATIC(char *buf)
{
    if (buf == nullptr)
        return 1;
    FormatCurrentTime(buf);
    return 0;
}
