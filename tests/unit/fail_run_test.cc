/* Runs of repeated failures: reported when they start, end and at exit. */
#include "output-plugins/shared/fail_run.h"

#include <gtest/gtest.h>

#include "conf.h"

namespace {

// Takes one record through two runs of failures. The first failure of a run is printed, later ones
// are only counted, and the end or the exit prints the count and closes the run.
TEST(KqFailRun, ARunIsToldWhenItStartsEndsAndIsStillOpenAtExit)
{
    corvane_conf = CorvaneConfNew();
    KqFailRun run;
    run.subject = "test: sending to 'peer'";
    run.unit = "records";
    run.unit_one = "record";
    testing::internal::CaptureStderr();
    // Ending with no run open prints nothing, nor do the repeated end and exit below; an extra
    // line would break the text comparison.
    KqFailRunEnd(&run);
    for (int i = 0; i < 3; i++)
        KqFailRunFail(&run, "Connection refused");
    EXPECT_TRUE(KqFailRunOpen(&run));
    KqFailRunEnd(&run);
    KqFailRunEnd(&run);
    KqFailRunFailWith(&run, "test: a fixed first text %d\n", 7);
    KqFailRunFailWith(&run, "test: a fixed first text %d\n", 8);
    KqFailRunExit(&run);
    KqFailRunExit(&run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test: sending to 'peer' fails (Connection refused); records are dropped until it works again\n"
              "test: sending to 'peer' works again; 3 records were dropped\n"
              "test: a fixed first text 7\n"
              "test: sending to 'peer' still fails at exit; 2 records were dropped\n");
    CorvaneConfFree(corvane_conf);
    corvane_conf = nullptr;
}

} // namespace
