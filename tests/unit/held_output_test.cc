/* Output held back while its place cannot take it: order, alerts cut short
 * taken back out whole or completed where nothing can be cut, the counts and
 * the one wording. */
#include "output-plugins/shared/held_output.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "conf.h"
#include "fixtures/harness.h"
#include "plugbase.h"

using corvane_test::CountOf;

namespace {

/* A place that takes `room` more bytes, then fails as a full disk does. */
struct Sink {
    std::string bytes;
    size_t room = SIZE_MAX;
    bool cuttable = true;
    std::string cut_dest;
};

size_t SinkWrite(void *owner, const char *, const char *buf, size_t len)
{
    Sink *s = static_cast<Sink *>(owner);
    size_t n = std::min(len, s->room);
    s->bytes.append(buf, n);
    s->room -= n;
    if (n < len)
        errno = ENOSPC;
    return n;
}

bool SinkCut(void *owner, const char *dest, size_t written)
{
    Sink *s = static_cast<Sink *>(owner);
    if (!s->cuttable)
        return false;
    s->bytes.resize(s->bytes.size() - written);
    s->room += written;
    s->cut_dest = dest;
    return true;
}

class KqHeldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane_conf = CorvaneConfNew();
        KqHeldInit(&held, &sink, SinkWrite, SinkCut, "test file", "alert");
    }
    void TearDown() override
    {
        KqHeldEnd(&held);
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
    }
    /* An alert in two parts, as a text log flushes one longer than its
     * buffer, then two short ones; the room runs out inside the second
     * part of the first. */
    void PutAlerts()
    {
        sink.room = 5;
        EXPECT_TRUE(KqHeldPut(&held, "f", "aaa", 3, KQ_PIECE_PART));
        EXPECT_FALSE(KqHeldPut(&held, "f", "bbb\n", 4, KQ_PIECE_UNIT));
        EXPECT_FALSE(KqHeldPut(&held, "f", "cc\n", 3, KQ_PIECE_UNIT));
        EXPECT_FALSE(KqHeldPut(&held, "f", "dd\n", 3, KQ_PIECE_UNIT));
        EXPECT_EQ(OutputHeldCount(), 1);
    }
    Sink sink;
    KqHeld held;
};

TEST_F(KqHeldTest, CutAlertLeavesThePlaceAndFollowsWholeWithTheRest)
{
    testing::internal::CaptureStderr();
    PutAlerts();
    EXPECT_EQ(sink.bytes, "") << "both parts of the cut alert were taken back";
    EXPECT_EQ(sink.cut_dest, "f");
    sink.room = 4;
    EXPECT_NE(OutputHoldRetry(), 0) << "the retry cuts the same alert again";
    EXPECT_EQ(sink.bytes, "");
    sink.room = SIZE_MAX;
    EXPECT_EQ(OutputHoldRetry(), 0);
    EXPECT_EQ(sink.bytes, "aaabbb\ncc\ndd\n");
    EXPECT_TRUE(KqHeldPut(&held, "f", "ee\n", 3, KQ_PIECE_UNIT)) << "written at once again";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: Unable to write to test file 'f' (No space left on device); alerts are held back until "
                   "it can be written\n"
                   "Writing to test file 'f' works again; 3 alerts held back were written\n");
}

TEST_F(KqHeldTest, WhereNothingCanBeCutOnlyTheRestFollows)
{
    sink.cuttable = false;
    testing::internal::CaptureStderr();
    PutAlerts();
    EXPECT_EQ(sink.bytes, "aaabb");
    sink.room = SIZE_MAX;
    EXPECT_EQ(OutputHoldRetry(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink.bytes, "aaabbb\ncc\ndd\n") << "no byte twice";
}

TEST_F(KqHeldTest, WhatIsStillHeldAtTheEndIsCountedAndDropped)
{
    testing::internal::CaptureStderr();
    PutAlerts();
    KqHeldEnd(&held);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "ERROR: 3 alerts held back for test file 'f' were not written (No space left on "
                           "device)\n"),
              1u)
        << err;
    EXPECT_EQ(OutputHeldCount(), 0);
    EXPECT_FALSE(KqHeldHolding(&held));
    EXPECT_EQ(sink.bytes, "");
}

} // namespace
