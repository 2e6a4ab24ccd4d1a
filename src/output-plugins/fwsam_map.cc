/* The block map of alert_fwsam: one signature id per line with whom to
 * block, in which direction and for how long, e.g.
 *
 *   1000 : src[in], 1 day     # comment
 *
 * One table shared by every alert_fwsam line, loaded by the first of them
 * and released by the plugin's teardown. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "conf.h"
#include "output-plugins/alert_fwsam.h"
#include "parser.h"
#include "util.h"

// Turns the map text into an array of options sorted by sid and answers lookups in it.
// FWsamLoadMap opens the file and hands it to FWsamReadMapFile, which takes cleaned lines from
// FWsamReadLine, has FWsamParseLine fill one entry per non-empty line and publishes the sorted
// result in two globals. FWsamGetOption returns pointers into that array, so they hold only until
// FWsamFreeMap releases it.
FWsamOptions *FWsamOptionField = nullptr;
// Zero means no load has run yet. One beside a null table means a load found no file or no
// entries; with a table it is the number of entries.
unsigned long FWsamMaxOptions = 0;

enum { FWSAM_LINE_BUF = 1024, FWSAM_PATH_BUF = 1024 };

/* ---- lines -------------------------------------------------------------- */

int FWsamReadLine(char *buf, unsigned long bufsize, FILE *fp)
{
    /* bufsize - 2 characters at most: a longer line goes on as the next. */
    if (bufsize < 3 || fgets(buf, static_cast<int>(bufsize - 1), fp) == nullptr)
        return 0;
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamReadLine) Line: %s\n", buf);

    // Trimming comes before the comment test so that an indented '#' or ';' still lands in buf[0].
    char *start = buf;
    while (isspace(static_cast<unsigned char>(*start)))
        start++;
    memmove(buf, start, strlen(start) + 1);
    size_t len = strlen(buf);
    while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1])))
        buf[--len] = '\0';

    if (buf[0] == '#' || buf[0] == ';') {
        // A comment line comes back as empty text with 1, since 0 would end the caller's loop as
        // at end of file.
        buf[0] = '\0';
        return 1;
    }
    /* A backslash keeps the next '#' or ';' as an ordinary character. */
    for (char *p = buf + (buf[0] != '\0' ? 1 : 0); *p != '\0'; p++) {
        if (*p != '#' && *p != ';')
            continue;
        // p starts at the second character at the earliest, so p[-1] stays inside buf. "a\#b"
        // becomes "a#b".
        if (p[-1] == '\\') {
            memmove(p - 1, p, strlen(p) + 1);
            p--; /* the kept character; the scan goes on after it */
            continue;
        }
        *p = '\0';
        break;
    }
    return 1;
}

/* ---- durations and options ---------------------------------------------- */

unsigned long FWsamParseDuration(char *p)
{
    unsigned long sum = 0;
    // Sums number and unit pairs: "2h30m" gives 7200 + 1800 = 9000. A trailing number without a
    // unit counts as seconds.
    while (*p != '\0') {
        unsigned long number = 0;
        while (isdigit(static_cast<unsigned char>(*p)))
            number = number * 10 + static_cast<unsigned long>(*p++ - '0');
        if (*p == '\0') {
            sum += number;
            break;
        }
        char unit = static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
        // The unit's second letter is needed just to tell months from minutes: "1mo" gives
        // 2592000, "1min" and "1m" give 60.
        char after = isdigit(static_cast<unsigned char>(*p)) ? '\0' : *p;
        while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        unsigned long factor;
        switch (unit) {
        case 'd': factor = 86400; break;
        case 'h': factor = 3600; break;
        case 'm': factor = tolower(static_cast<unsigned char>(after)) == 'o' ? 2592000 : 60; break;
        case 'w': factor = 604800; break;
        case 'y': factor = 31536000; break;
        default: factor = 1; break;
        }
        sum += number * factor;
    }
    return sum;
}

int FWsamParseOption(FWsamOptions *optp, char *ap)
{
    // Defaults go in first, so an entry is usable even when 1 is returned for doubtful text.
    // "src[in],1day" sets source, in and 86400, and returns 0.
    optp->duration = 300;
    optp->who = FWSAM_WHO_SRC;
    optp->how = FWSAM_HOW_INOUT;
    optp->loglevel = FWSAM_LOG_LEVEL;
    LogMessage("DEBUG => [Alert_FWsam](AlertFWamOptionInit) Parse Options Args: %s\n", ap);

    if (*ap == '\0')
        return 1;
    // Text that starts with a digit is a duration alone; who and how keep their defaults.
    if (isdigit(static_cast<unsigned char>(*ap))) {
        optp->duration = FWsamParseDuration(ap);
        return 0;
    }
    int problem = 0;
    switch (*ap) {
    case 'd': optp->who = FWSAM_WHO_DST; break;
    case 's': optp->who = FWSAM_WHO_SRC; break;
    case 'f':
    case 'i':
    case 'p': optp->duration = 0; break;
    default: problem = 1; break;
    }
    // Whichever of '[' and ',' comes first decides: "src,1day" has no direction, so how stays
    // FWSAM_HOW_INOUT.
    char *p = strpbrk(ap, "[,");
    if (p != nullptr && *p == '[') {
        switch (p[1]) {
        case 'b':
        case 'e': optp->how = FWSAM_HOW_INOUT; break;
        case 'c':
        case 't': optp->how = FWSAM_HOW_THIS; break;
        case 'd':
        case 'o': optp->how = FWSAM_HOW_OUT; break;
        case 'i':
        case 's': optp->how = FWSAM_HOW_IN; break;
        default: problem = 1; break;
        }
        p = strchr(p, ',');
    }
    // No comma means no duration part: the duration set so far stays, and the caller is told of a
    // problem.
    if (p == nullptr)
        return 1;
    p++;
    if (isdigit(static_cast<unsigned char>(*p)))
        optp->duration = FWsamParseDuration(p);
    else if (*p == 'p' || *p == 'f' || *p == 'i')
        optp->duration = 0;
    else
        problem = 1;
    return problem;
}

void FWsamParseLine(FWsamOptions *optp, char *buf)
{
    // Squeezes out white space and lowers case in place; w never overtakes r. FWsamParseOption
    // relies on this, as it compares lower-case letters and skips no blanks.
    char *w = buf;
    for (char *r = buf; *r != '\0'; r++) {
        unsigned char c = static_cast<unsigned char>(*r);
        if (!isspace(c))
            *w++ = static_cast<char>(tolower(c));
    }
    *w = '\0';
    if (buf[0] == '\0') {
        optp->sid = 0;
        return;
    }

    optp->sid = strtoul(buf, nullptr, 10);
    // strtoul would also accept a leading sign, so text that does not begin with a digit gets sid
    // 0.
    if (!isdigit(static_cast<unsigned char>(buf[0])))
        optp->sid = 0;
    char *ap = strpbrk(buf, ":|");
    if (ap == nullptr)
        ap = w; /* the empty text at the end */
    while (*ap == ':' || *ap == '|')
        ap++;

    // A doubtful entry is only warned about; it stays in the table with the values chosen.
    if (FWsamParseOption(optp, ap) != 0)
        LogMessage("WARNING %s (%d) => [Alert_FWsam](AlertFWamOptionInit) Possible option problem. "
                   "Using %s[%s],%lu.\n",
                   file_name != nullptr ? file_name : "", file_line,
                   optp->who == FWSAM_WHO_SRC ? "src" : "dst",
                   optp->how == FWSAM_HOW_IN ? "in" : optp->how == FWSAM_HOW_OUT ? "out" : "either",
                   optp->duration);
}

/* ---- the table ---------------------------------------------------------- */

void FWsamReadMapFile(FILE *fp)
{
    /* One pass into a growing table: a file that changes while it is read
     * cannot leave counted entries unset. */
    char buf[FWSAM_LINE_BUF];
    FWsamOptions *table = nullptr;
    unsigned long count = 0, capacity = 0;
    while (FWsamReadLine(buf, sizeof(buf), fp)) {
        if (buf[0] == '\0')
            continue;
        if (count == capacity) {
            // Capacity goes 64, 128, 256 and so on; the first realloc gets a null table and so
            // acts as malloc.
            capacity = capacity != 0 ? 2 * capacity : 64;
            void *grown = realloc(table, capacity * sizeof(FWsamOptions));
            if (grown == nullptr)
                FatalError("ERROR => [Alert_FWsam](AlertFWsamSetup) malloc failed for OptionField!\n");
            table = static_cast<FWsamOptions *>(grown);
        }
        memset(&table[count], 0, sizeof(FWsamOptions));
        FWsamParseLine(&table[count], buf);
        count++;
    }
    // With no entries nothing was allocated. The count of 1 marks the load as done, so
    // FWsamLoadMap does not read the file again.
    if (count == 0) {
        FWsamOptionField = nullptr;
        FWsamMaxOptions = 1;
        return;
    }
    /* Stable: equal sids keep their file order. */
    std::stable_sort(table, table + count,
                     [](const FWsamOptions &a, const FWsamOptions &b) { return a.sid < b.sid; });
    FWsamOptionField = table;
    FWsamMaxOptions = count;
}

void FWsamLoadMap(void)
{
    if (FWsamOptionField != nullptr || FWsamMaxOptions != 0)
        return;
    // The directory must end in a slash, as "./" does, because the file name is joined to it
    // without one.
    const char *dir = corvane_conf != nullptr && corvane_conf->config_dir != nullptr ? corvane_conf->config_dir : "./";
    char dir_cut[FWSAM_PATH_BUF];
    TavikStrncpy(dir_cut, dir, sizeof(dir_cut));

    char path[FWSAM_PATH_BUF];
    TavikSnprintf(path, sizeof(path), "%ssid-block.map", dir_cut);
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamSetup) Using file: %s\n", path);
    FILE *fp = fopen(path, "rt");
    if (fp == nullptr) {
        TavikSnprintf(path, sizeof(path), "%ssid-fwsam.map", dir_cut);
        LogMessage("DEBUG => [Alert_FWsam](AlertFWsamSetup) Using alternative file: %s\n", path);
        fp = fopen(path, "rt");
    }
    if (fp == nullptr) {
        // Neither file opened: this too counts as loaded, and lookups find nothing.
        FWsamMaxOptions = 1;
        return;
    }
    LogMessage("INFO => [Alert_FWsam](AlertFWsamSetup) Using sid-map file: %s\n", path);
    FWsamReadMapFile(fp);
    fclose(fp);
}

void FWsamFreeMap(void)
{
    // Resetting both globals lets a later FWsamLoadMap read the file afresh.
    free(FWsamOptionField);
    FWsamOptionField = nullptr;
    FWsamMaxOptions = 0;
}

/* Halving steps from the middle of the sorted table; once the step is 1
 * the walk moves one entry at a time, and an absent sid shows when it
 * turns back onto the index it came from. */
FWsamOptions *FWsamGetOption(unsigned long sid)
{
    // The null test also covers the loaded but empty state, where the count is 1.
    if (FWsamOptionField == nullptr || FWsamMaxOptions == 0)
        return nullptr;
    long n = static_cast<long>(FWsamMaxOptions);
    // With sids 10, 20, 30, 40, 50 the walk starts at index 2. For 35 it goes to index 3, then
    // back towards 2, which equals before, and ends. With a single entry the step is 0, so a miss
    // ends on the second pass.
    long step = n / 2, i = step, before = -1;
    for (;;) {
        // Among equal sids the one reached first is returned: for 5, 5, 7 that is index 1.
        if (FWsamOptionField[i].sid == sid)
            return &FWsamOptionField[i];
        if (step > 1)
            step /= 2;
        long next = sid < FWsamOptionField[i].sid ? i - step : i + step;
        if (next < 0 || next >= n || next == before)
            return nullptr;
        before = i;
        i = next;
    }
}
