/*
 * Runs MaskSecrets over single configuration lines and compares the whole result, so that a secret
 * left visible and ordinary text wrongly masked both fail.
 */
#include <gtest/gtest.h>

#include "util.h"

namespace {

TEST(MaskSecrets, HidesPasswordsAndAgentKeysOnly)
{
    // A masked value becomes four asterisks whatever its length, and the rest of the line, spaces
    // and commas included, stays as it was. Words that merely contain "key" are left alone.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"database: log, mysql, user=ids password=s3cr3t dbname=ids host=db",
         "database: log, mysql, user=ids password=**** dbname=ids host=db"},
        {"database: alert, postgresql, PASSWD = hunter2, dbname=x", "database: alert, postgresql, PASSWD = ****, dbname=x"},
        {"output sguil: key=abc sensor_name=s1", "output sguil: key=**** sensor_name=s1"},
        {"alert_fwsam: 127.0.0.1:898/agentkey 10.0.0.2/other", "alert_fwsam: 127.0.0.1:898/**** 10.0.0.2/****"},
        {"alert_fast: /var/log/corvane/alert", "alert_fast: /var/log/corvane/alert"},
        {"monkey=1 keyboard", "monkey=1 keyboard"},
        /* an empty value must not hide the secret right after it */
        {"password=,key=abc passwd= x", "password=,key=**** passwd= ****"},
        {"alert_fwsam: a/ b/c", "alert_fwsam: a/ b/****"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

} // namespace
