/* A spool file written by a real detection engine, through the whole
 * pipeline: six type-104 events, each followed by its packet. The sid-msg
 * map beside it does not list signature 1:498, so the alerts name the
 * generated entry. */
#include <gtest/gtest.h>

#include "fixtures/harness.h"

using namespace corvane_test;

namespace {

TEST(EngineSample, BatchModeAlertsEveryEventWithItsPacket)
{
    TempDir dir;
    const std::string shared = CORVANE_SHARED_DIR;
    if (!FileExists(shared + "/data/engine-sample.u2") || !FileExists(shared + "/data/engine-sample-sid-msg.map"))
        GTEST_SKIP() << "the engine samples are not there (" << shared << "/data): a clone without ../shared";
    WriteFile(dir / "corvane.conf", "config sid_file: " + shared + "/data/engine-sample-sid-msg.map\n"
                                    "input unified2\noutput alert_fast: alerts\n");
    RunResult r = RunCorvane({"-U", "-c", dir / "corvane.conf", "-l", dir.path(), "-o",
                              shared + "/data/engine-sample.u2"},
                             InDir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;

    /* Event seconds 0x51e46e5e.. are 2013-07-15 21:49 UTC; the ports come
     * from the event records (80 -> 39376, 39378, ...). */
    const char *times[] = {"18.307485", "18.803758", "18.987319", "19.364109", "19.579139", "19.747588"};
    std::string expected;
    for (int i = 0; i < 6; i++)
        expected += std::string("07/15-21:49:") + times[i] +
                    "  [**] [1:498:10] Tavik Alert [1:498:10] [**] [Classification ID: 3] [Priority ID: 2] "
                    "{TCP} 172.16.1.10:80 -> 172.16.1.11:" +
                    std::to_string(39376 + 2 * i) + "\n";
    EXPECT_EQ(ReadFile(dir / "alerts"), expected);
    EXPECT_NE(r.err.find("Closing spool file '" + shared + "/data/engine-sample.u2'. Read 12 records\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("   Events:           6"), std::string::npos) << r.err;
}

} // namespace
