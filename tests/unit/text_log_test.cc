/* The buffered text log: limits, appends at the edge of the buffer,
 * quoting, flushing (including short writes), the default alert file names
 * and rolling by size. */
#include "output-plugins/shared/text_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "conf.h"
#include "fixtures/harness.h"
#include "output-plugins/shared/held_output.h"
#include "parser.h"
#include "plugbase.h"

using corvane_test::CountOf;
using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

namespace {

// Every test gets a fresh global configuration whose log directory is the fixture's own temporary
// directory, so default alert names and relative file arguments land there and Path() finds them.
// The directory is a member, so it outlives TearDown and goes with the fixture object.
class TextLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane_conf = CorvaneConfNew();
        // The record gets a heap copy, so its log_dir does not depend on the string that path()
        // hands out.
        corvane_conf->log_dir = strdup(dir.path().c_str());
    }
    void TearDown() override
    {
        CorvaneConfFree(corvane_conf);
        // Cleared so that nothing that runs after this test can reach the freed record through the
        // global.
        corvane_conf = nullptr;
    }
    std::string Path(const char *name) const { return dir / name; }
    TempDir dir;
};

TEST_F(TextLogTest, InitRaisesBufferAndLimitToTheirMinimums)
{
    // The smallest buffer is 1024, and the smallest limit is the buffer size rather than a fixed
    // number: in the second row 2000 is above 1024 but still rises to 8192. The third row has both
    // values above their minimums and keeps them.
    struct {
        unsigned buf;
        size_t limit;
        unsigned want_buf;
        size_t want_limit;
    } cases[] = {{100, 10, 1024, 1024}, {8192, 2000, 8192, 8192}, {4096, 1 << 20, 4096, 1 << 20}};
    for (const auto &c : cases) {
        TextLog *log = TextLog_Init(Path("a").c_str(), c.buf, c.limit);
        EXPECT_EQ(log->maxBuf, c.want_buf);
        EXPECT_EQ(log->maxFile, c.want_limit);
        // One byte of the buffer is never offered for text, so an empty buffer of 1024 has 1023
        // free. The sums in the tests below start from this number.
        EXPECT_EQ(TextLog_Avail(log), (int)c.want_buf - 1);
        TextLog_Term(log);
    }
}

TEST_F(TextLogTest, StdoutInAnyCaseIsTheStandardOutputAndIsNeverClosed)
{
    for (const char *name : {"stdout", "STDOUT", "StdOut"}) {
        TextLog *log = TextLog_Init(name, 1024, 1024);
        EXPECT_EQ(log->file, stdout) << name;
        EXPECT_STREQ(log->name, name);
        TextLog_Term(log);
    }
    // F_GETFD fails with -1 on a closed descriptor, so this shows that none of the three
    // TextLog_Term calls above closed descriptor 1.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(TextLogTest, NullNameOpensTheDefaultAlertFileOfTheLogDirectory)
{
    TextLog *log = TextLog_Init(nullptr, 1024, 4096);
    TextLog_Puts(log, "one\n");
    TextLog_Flush(log);
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("alert")), "one\n");

    // The daemon flag changes the default name from "alert" to "corvane.alert". This second log is
    // not flushed by hand, so the text reaches the file only if TextLog_Term writes out what is
    // still buffered.
    corvane_conf->run_flags |= RUN_FLAG__DAEMON;
    log = TextLog_Init(nullptr, 1024, 4096);
    TextLog_Puts(log, "two\n");
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("corvane.alert")), "two\n");
}

TEST_F(TextLogTest, AppendingToAnExistingFileCountsItsSize)
{
    WriteFile(Path("a"), std::string(300, 'x'));
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 4096);
    // The size starts at the 300 bytes already on disk, not at zero, because the roll limit
    // applies to the whole file and not just to what this log wrote.
    EXPECT_EQ(log->size, 300u);
    TextLog_Puts(log, "abc");
    EXPECT_TRUE(TextLog_Flush(log));
    EXPECT_EQ(log->size, 303u);
    // A false result does not always mean a failed write: it is also the answer when there was
    // nothing to write, and the size stays 303.
    EXPECT_FALSE(TextLog_Flush(log)) << "an empty buffer writes nothing";
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("a")), std::string(300, 'x') + "abc");
}

TEST_F(TextLogTest, WriteFlushesOnlyWhenTheStringWouldFillTheFreeSpace)
{
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 1 << 20);
    TextLog_Puts(log, "head");
    // After "head" 1019 of the 1023 characters are free, so this string has 1018. It goes in
    // without a flush and leaves 1022 buffered and one free.
    std::string fits(TextLog_Avail(log) - 1, 'f');
    EXPECT_TRUE(TextLog_Write(log, fits.c_str(), (int)fits.size()));
    EXPECT_EQ(log->size, 0u) << "no flush for a string of Avail - 1 characters";
    EXPECT_EQ(TextLog_Avail(log), 1);

    // Two characters do not fit in the one that is free, so the 1022 buffered ones go to the file
    // first, which is the size checked next, and "xy" starts the emptied buffer.
    EXPECT_TRUE(TextLog_Write(log, "xy", 2)) << "one more than fits flushes first";
    EXPECT_EQ(log->size, 1022u);
    EXPECT_EQ(TextLog_Tell(log), 2);
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("a")), "head" + fits + "xy");
}

TEST_F(TextLogTest, TextLongerThanTheWholeBufferIsCutAndNoNulReachesTheFile)
{
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 1 << 20);
    std::string big(3000, 'p');
    // False tells the caller that the text was cut. The first 1023 characters stay in the buffer
    // and are still written later, so the result does not mean that nothing was added.
    EXPECT_FALSE(TextLog_Print(log, "%s", big.c_str()));
    EXPECT_EQ(TextLog_Tell(log), 1023);
    EXPECT_EQ(TextLog_Avail(log), 0);
    EXPECT_TRUE(TextLog_Putc(log, 'z')) << "a full buffer is flushed before the next character";
    TextLog_Term(log);

    std::string out = ReadFile(Path("a"));
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(out, std::string(1023, 'p') + "z");

    log = TextLog_Init(Path("b").c_str(), 1024, 1 << 20);
    // TextLog_Write must cut in the same way as TextLog_Print: false, 1023 characters kept, and no
    // more than those in the file.
    EXPECT_FALSE(TextLog_Write(log, big.c_str(), (int)big.size()));
    EXPECT_EQ(TextLog_Tell(log), 1023);
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("b")), std::string(1023, 'p'));
}

TEST_F(TextLogTest, QuoteEscapesQuotesAndBackslashes)
{
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 1 << 20);
    EXPECT_TRUE(TextLog_Quote(log, "a\"b\\c"));
    // Five characters of text, one backslash each before the quote and the backslash, and the two
    // enclosing quotes make nine.
    EXPECT_EQ(TextLog_Tell(log), 9);
    // An empty text still yields its pair of quotes, which is why the file ends in two quotes
    // after the closing one of the first text.
    EXPECT_TRUE(TextLog_Quote(log, ""));
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("a")), "\"a\\\"b\\\\c\"\"\"");
}

TEST_F(TextLogTest, QuoteFlushesWhenFewerThanThreeBytesAreFreeAndRefusesWhatCannotFit)
{
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 1 << 20);
    // 1021 of 1023 characters leave two free. Even "q" needs three with its quotes, so
    // TextLog_Quote has to flush the 1021 before it starts.
    std::string fill(1021, 'f');
    TextLog_Write(log, fill.c_str(), (int)fill.size());
    ASSERT_EQ(TextLog_Avail(log), 2);
    EXPECT_TRUE(TextLog_Quote(log, "q"));
    EXPECT_EQ(TextLog_Tell(log), 3) << "the quoted text starts the emptied buffer";
    EXPECT_EQ(log->size, 1021u);

    // With its quotes this text needs 1102 characters, more than even an empty buffer offers.
    // Unlike Print and Write, Quote adds no cut text, which would lack its closing quote, and the
    // "q" buffered before stays intact.
    std::string huge(1100, 'h');
    EXPECT_FALSE(TextLog_Quote(log, huge.c_str()));
    EXPECT_EQ(TextLog_Tell(log), 3) << "a refused text adds nothing";
    TextLog_Term(log);
    EXPECT_EQ(ReadFile(Path("a")), fill + "\"q\"");
}

/* A write the file refuses keeps the text held back, frees the buffer for
 * the next alert and registers the log with the spool reader's wait; the
 * end reports what could not be written. */
TEST_F(TextLogTest, FailedWriteHoldsTheTextAndReportsOnce)
{
    // Linux lets /dev/full be opened but fails each write to it with "No space left on device", so
    // every flush here fails in the same way.
    TextLog *log = TextLog_Init("/dev/full", 1024, 1 << 20);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        TextLog_Puts(log, "kept\n");
        EXPECT_FALSE(TextLog_Flush(log));
        EXPECT_EQ(TextLog_Tell(log), 0);
        // The registry counts logs, not failures: three failed flushes of one log still make one
        // entry.
        EXPECT_EQ(OutputHeldCount(), 1);
    }
    EXPECT_TRUE(KqHeldHolding(log->held));
    EXPECT_EQ(log->size, 0u);
    // Non-zero means that something is still held after the retry. The short write test below gets
    // 0 once the pipe has room.
    EXPECT_NE(OutputHoldRetry(), 0);
    // The log must end while stderr is still captured, because the message about the three
    // unwritten alerts is printed here. The first failure is reported once, though three flushes
    // failed.
    TextLog_Term(log);
    EXPECT_EQ(OutputHeldCount(), 0) << "a log that goes leaves the registry";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "ERROR: Unable to write to alert file '/dev/full' (No space left on device); "
                           "alerts are held back until it can be written\n"),
              1u)
        << err;
    EXPECT_NE(err.find("ERROR: 3 alerts held back for alert file '/dev/full' were not written"), std::string::npos)
        << err;
}

/* A pipe with little room left takes only part of a flush: the retry must
 * send the rest and then what later alerts added, in order and no byte
 * twice. */
TEST_F(TextLogTest, ShortWriteKeepsOnlyTheUnwrittenTail)
{
    std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first and without blocking: opening a FIFO for writing waits for a
    // reader, so TextLog_Init would hang without this one.
    int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    TextLog *log = TextLog_Init(fifo.c_str(), 16384, 1 << 30);
    int wfd = fileno(log->file);
    // With the write end non-blocking, a full pipe makes a write come back short or fail. A
    // blocking write would wait forever, as the reader is in this same thread.
    fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);

    /* The kernel tops up the last page of the pipe with the odd part of a
     * write: 10000 bytes leave 1808 over whole pages, which fit there. */
    std::string junk(fcntl(wfd, F_GETPIPE_SZ) - 3000, 'j');
    // In a pipe of 65536 bytes with pages of 4096 the junk has 62536 bytes: 15 full pages and 1096
    // bytes in the last one. That leaves 3000 bytes there, enough for the odd 1808 but not for
    // another page.
    ASSERT_EQ(write(wfd, junk.data(), junk.size()), (ssize_t)junk.size());

    std::string text;
    // Running numbers make the text differ along its length, so a lost, repeated or misplaced
    // piece shows in the final comparison; a text of one letter would hide it.
    for (int i = 0; text.size() < 10000; i++)
        text += std::to_string(i) + ",";
    text.resize(10000);
    testing::internal::CaptureStderr();
    TextLog_Puts(log, text.c_str());
    EXPECT_FALSE(TextLog_Flush(log));
    EXPECT_GT(log->size, 0u) << "the pipe took part of the text";
    EXPECT_LT(log->size, text.size());
    EXPECT_TRUE(KqHeldHolding(log->held));
    TextLog_Puts(log, "second");
    EXPECT_FALSE(TextLog_Flush(log)) << "nothing is written past held text";

    std::string got;
    char buf[8192];
    auto drain = [&] {
        ssize_t n;
        // The read end does not block either, so read() returns -1 once the pipe is empty and the
        // loop ends, although the writer is still open.
        while ((n = read(rfd, buf, sizeof(buf))) > 0)
            got.append(buf, (size_t)n);
    };
    drain();
    // The first drain made the room that this retry needs. 0 means that nothing is held any more,
    // and the second drain then collects the tail and "second".
    EXPECT_EQ(OutputHoldRetry(), 0);
    drain();
    EXPECT_EQ(log->size, text.size() + 6);
    EXPECT_EQ(got, junk + text + "second");
    std::string err = testing::internal::GetCapturedStderr();
    // The count is of flushes held back, not of bytes or retries: the cut text is one and "second"
    // the other.
    EXPECT_NE(err.find("Writing to alert file '" + fifo + "' works again; 2 alerts held back were written\n"),
              std::string::npos)
        << err;
    TextLog_Puts(log, "third");
    EXPECT_TRUE(TextLog_Flush(log));
    TextLog_Term(log);
    close(rfd);
}

/* Start-up opens the alert files before the process takes the configured
 * mask, a roll after: both files must get the configured mode. */
TEST_F(TextLogTest, FilesAtStartUpAndAfterARollGetTheConfiguredMode)
{
    corvane_conf->file_mask = 027;
    // With no process mask in force, 0640 can only come from the configured 027 applied to the
    // usual 0666 of a new file.
    mode_t saved = umask(0);
    TextLog *log = TextLog_Init(Path("m").c_str(), 1024, 1024);
    struct stat st;
    ASSERT_EQ(stat(Path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    umask(027);
    log->last = 0;    /* a roll is due at once */
    log->size = 2000; /* past the limit */
    // The flush rolls first and writes afterwards, so this line is the whole content of the new
    // file.
    TextLog_Puts(log, "after the roll\n");
    EXPECT_TRUE(TextLog_Flush(log));
    ASSERT_EQ(stat(Path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(Path("m")), "after the roll\n");
    TextLog_Term(log);
    umask(saved);
}

TEST_F(TextLogTest, FileOverTheLimitRollsToATimeStampedNameAtMostOnceASecond)
{
    WriteFile(Path("a"), std::string(5000, 'o'));
    TextLog *log = TextLog_Init(Path("a").c_str(), 1024, 4096);

    // 5000 bytes are already past the limit of 4096, but the log was opened in this second, so the
    // twelve new bytes go to the same file and make 5012.
    TextLog_Puts(log, "same second\n");
    EXPECT_TRUE(TextLog_Flush(log));
    EXPECT_EQ(log->size, 5012u) << "no roll in the second of the open";

    log->last -= 1; /* as if the file had been opened a second ago */
    // Taken before the roll, so that the seconds in the rolled name must lie between this and the
    // time read at the end.
    time_t before = time(nullptr);
    TextLog_Puts(log, "fresh\n");
    EXPECT_TRUE(TextLog_Flush(log));
    TextLog_Term(log);

    EXPECT_EQ(ReadFile(Path("a")), "fresh\n");
    std::string rolled;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != "a")
            rolled = e.path().filename();
    ASSERT_FALSE(rolled.empty());
    // The name is "a." followed by the seconds since 1970, so the number starts at the third
    // character.
    unsigned long secs = strtoul(rolled.c_str() + 2, nullptr, 10);
    EXPECT_EQ(rolled.substr(0, 2), "a.");
    EXPECT_GE(secs, (unsigned long)before);
    EXPECT_LE(secs, (unsigned long)time(nullptr));
    EXPECT_EQ(ReadFile(Path(rolled.c_str())), std::string(5000, 'o') + "same second\n");
}

TEST_F(TextLogTest, RollingNeverOverwritesAnEarlierRolledFile)
{
    std::string base = Path("a");
    time_t now = time(nullptr);
    /* Names of this and the next second are taken, whichever the roll
     * falls into. */
    for (time_t t = now; t <= now + 1; t++) {
        // Both the plain stamped name and its ".1" form are occupied, so the roll has to go on to
        // a further name instead of stopping at the first alternative.
        WriteFile(base + "." + std::to_string(t), "older");
        WriteFile(base + "." + std::to_string(t) + ".1", "oldest");
    }
    WriteFile(base, "current");
    EXPECT_EQ(RollAlertFile(base.c_str()), 0);
    EXPECT_FALSE(FileExists(base));

    int kept = 0, rolled = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        std::string content = ReadFile(e.path());
        // The files are told apart by content, as the name chosen by the roll is not fixed here.
        // Two seconds with two names each make four that must survive, and "current" must turn up
        // exactly once.
        kept += content == "older" || content == "oldest";
        rolled += content == "current";
    }
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(rolled, 1);
}

TEST_F(TextLogTest, StandardOutputIsNeverRolled)
{
    TextLog *log = TextLog_Init("stdout", 1024, 1024);
    log->size = 5000;
    // Size and age both call for a roll, so only the log being standard output can prevent it. The
    // size is not reset either.
    log->last -= 5;
    TextLog_Roll(log);
    EXPECT_EQ(log->file, stdout);
    EXPECT_EQ(log->size, 5000u);
    TextLog_Term(log);
}

TEST_F(TextLogTest, SizeLimitTokens)
{
    // The suffixes k, m and g count in either case and in powers of 1024, so 2M is 2 * 1048576. An
    // unknown suffix is ignored, and "10x" is 10.
    struct {
        const char *token;
        size_t want;
    } cases[] = {{"1k", 1024}, {"2M", 2097152}, {"1g", 1073741824}, {"10x", 10}, {"4096", 4096}};
    for (const auto &c : cases)
        EXPECT_EQ(TextLog_SizeLimit(c.token, "alert_fast"), c.want) << c.token;
}

TEST_F(TextLogTest, UnreadableSizeLimitIsFatalAndNamesTheLine)
{
    file_name = (char *)"f.conf";
    file_line = 7;
    // One token without a leading digit, one negative and one too large. EXPECT_EXIT runs each
    // call in a child process, so the exit with code 1 does not end the test program.
    for (const char *token : {"x10", "-5", "99999999999999999999"})
        EXPECT_EXIT(TextLog_SizeLimit(token, "alert_full"), ::testing::ExitedWithCode(1),
                    std::string("alert_full error in f.conf\\(7\\): ") + (token[0] == '9' ? "9+" : token));
    file_name = nullptr;
    file_line = 0;
}

TEST_F(TextLogTest, FileArgumentKeepsStdoutAndPlacesOtherNamesUnderTheLogDirectory)
{
    // Each result is a string that the caller frees, also where the argument comes back unchanged.
    // A name with ".." ends the program instead of returning.
    char *a = TextLog_FileArg("StdOut");
    char *b = TextLog_FileArg("fast.log");
    char *c = TextLog_FileArg("/abs/x.log");
    EXPECT_STREQ(a, "StdOut");
    EXPECT_EQ(std::string(b), Path("fast.log"));
    EXPECT_STREQ(c, "/abs/x.log");
    free(a);
    free(b);
    free(c);
    EXPECT_EXIT(TextLog_FileArg("../x"), ::testing::ExitedWithCode(1), "contains \"\\.\\.\"");
}

} // namespace
