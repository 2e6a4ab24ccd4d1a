// The IP address type: every expectation is on the address bytes (made by
// the system's inet_pton), never on host-order words, so the tests hold on
// hosts of either byte order.
#include "kqutil/kq_ip.h"
#include "kqutil/ipv6_port.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using Bytes = std::array<uint8_t, 16>;

// Address bytes of a text as the platform parses it; IPv4 in the first four.
Bytes B(const char *text)
{
    // The array starts zeroed, so an IPv4 text leaves twelve zero bytes behind its four.
    // Comparisons over all sixteen bytes therefore also require the record's unused part to be
    // zero.
    Bytes b{};
    int family = strchr(text, ':') ? AF_INET6 : AF_INET;
    EXPECT_EQ(inet_pton(family, text, b.data()), 1) << text;
    return b;
}

Bytes bytes_of(const kqip_t &ip)
{
    // All sixteen bytes are copied whatever the family, so leftovers behind an IPv4 address show
    // up in a comparison.
    Bytes b;
    memcpy(b.data(), ip.ip.u6_addr8, 16);
    return b;
}

// Builds the operands of the other tests. A text that does not parse is reported, but the test
// goes on with whatever the record then holds.
kqip_t ip_of(const char *text)
{
    kqip_t ip;
    memset(&ip, 0, sizeof ip);
    EXPECT_EQ(kqip_pton(text, &ip), KQIP_SUCCESS) << text;
    return ip;
}

// A record filled with a pattern, to see what a failing parse writes.
kqip_t poisoned()
{
    kqip_t ip;
    memset(&ip, 0xAA, sizeof ip);
    return ip;
}

// One text with the status and record it must give. When addr is NULL the prefix is not compared
// either, only the status and the family.
struct PtonCase {
    const char *text;
    KQIP_RET rc;
    int family;
    int bits;
    const char *addr;  // expected bytes; NULL: not checked
};

const PtonCase kPtonCases[] = {
    {"10.1.2.3/24", KQIP_SUCCESS, AF_INET, 24, "10.1.2.0"},
    {"10.1.2.3 / 24", KQIP_SUCCESS, AF_INET, 24, "10.1.2.0"},
    {"10.1.2.3\t/\t24", KQIP_SUCCESS, AF_INET, 24, "10.1.2.0"},
    {"10.0.0.0/255.255.0.0", KQIP_SUCCESS, AF_INET, 16, "10.0.0.0"},
    {"10.9.9.9/255.255.255.255", KQIP_SUCCESS, AF_INET, 32, "10.9.9.9"},
    {"10.9.9.9/0.0.0.0", KQIP_SUCCESS, AF_INET, 0, "0.0.0.0"},
    {"10.0.0.0/255.0.255.0", KQIP_INVALID_MASK, AF_INET, -1, "10.0.0.0"},
    {"10.0.0.0/255.255.255.0 ", KQIP_INVALID_MASK, AF_INET, -1, "10.0.0.0"},
    {"10.0.0.0/33", KQIP_INVALID_MASK, AF_INET, 33, "10.0.0.0"},
    {"10.1.2.3/99999999999999999999", KQIP_INVALID_MASK, AF_INET, 2147483647, "10.1.2.3"},
    {"10.0.0.0/", KQIP_CIDR_ERR, AF_INET, 0, NULL},
    {"10.0.0.0/x", KQIP_CIDR_ERR, AF_INET, 0, NULL},
    {"10.0.0.0/24x", KQIP_SUCCESS, AF_INET, 24, "10.0.0.0"},
    {"10.255.255.255/1", KQIP_SUCCESS, AF_INET, 1, "0.0.0.0"},
    {"192.168.1.1/31", KQIP_SUCCESS, AF_INET, 31, "192.168.1.0"},
    {"10.0.0.0/0", KQIP_SUCCESS, AF_INET, 0, "0.0.0.0"},
    {"0.0.0.0/0", KQIP_SUCCESS, AF_INET, 0, "0.0.0.0"},
    {"10.0.0.0 255.255.255.0", KQIP_SUCCESS, AF_INET, 24, "10.0.0.0"},
    {"10.0.0.0:255.255.255.0", KQIP_SUCCESS, AF_INET, 24, "10.0.0.0"},
    {"10.0.0.0  \t 255.255.255.0", KQIP_SUCCESS, AF_INET, 24, "10.0.0.0"},
    {"10.0.0.0 24", KQIP_INVALID_MASK, AF_INET, -1, "10.0.0.0"},
    {"10.0.0.0 abc", KQIP_SUCCESS, AF_INET, 32, "10.0.0.0"},
    {"10.0.0.0 ", KQIP_SUCCESS, AF_INET, 32, "10.0.0.0"},
    {"10.0.0.0\t", KQIP_INET_PARSE_ERR, AF_INET, 0, NULL},
    {"  10.0.0.1", KQIP_SUCCESS, AF_INET, 32, "10.0.0.1"},
    {" [10.0.0.0/8]", KQIP_SUCCESS, AF_INET, 8, "10.0.0.0"},
    {"[10.1.2.3]", KQIP_INET_PARSE_ERR, AF_INET, 0, NULL},
    {"[::1]", KQIP_INET_PARSE_ERR, AF_INET6, 0, NULL},
    {"10.0.0.256", KQIP_INET_PARSE_ERR, AF_INET, 0, NULL},
    {"abc", KQIP_INET_PARSE_ERR, 0, 0, NULL},
    {"", KQIP_INET_PARSE_ERR, 0, 0, NULL},
    {"fe80::1/64", KQIP_SUCCESS, AF_INET6, 64, "fe80::"},
    {"::1/ff", KQIP_SUCCESS, AF_INET6, 0, "::"},
    {"::1/", KQIP_CIDR_ERR, AF_INET6, 0, NULL},
    {"::1/g", KQIP_CIDR_ERR, AF_INET6, 0, NULL},
    {"2001:db8::/129", KQIP_INVALID_MASK, AF_INET6, 129, "2001:db8::"},
    {"2001:db8:1234:5678:9abc:def0:1234:5678/100", KQIP_SUCCESS, AF_INET6, 100,
     "2001:db8:1234:5678:9abc:def0:1000:0"},
    {"2001:db8:1234:5678:9abc:def0:1234:5678/96", KQIP_SUCCESS, AF_INET6, 96,
     "2001:db8:1234:5678:9abc:def0::"},
    {"::ffff:192.0.2.1/96", KQIP_SUCCESS, AF_INET6, 96, "::ffff:0:0"},
    {"2001:db8::1/ffff:ffff:ffff:ffff::", KQIP_SUCCESS, AF_INET6, 64, "2001:db8::"},
    {"fe80::1 64", KQIP_INVALID_MASK, AF_INET6, -1, "fe80::1"},
    {"fe80::1 ffff:ffff::", KQIP_SUCCESS, AF_INET6, 32, "fe80::"},
    {"fe80::1 ffff:0:ffff::", KQIP_INVALID_MASK, AF_INET6, -1, "fe80::1"},
    {"fe80::1 zz", KQIP_SUCCESS, AF_INET6, 128, "fe80::1"},
    {"::ffff:192.0.2.1", KQIP_SUCCESS, AF_INET6, 128, "::ffff:192.0.2.1"},
};

TEST(KqipPton, ParsesPrefixAndNetmaskForms)
{
    for (const PtonCase &c : kPtonCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // Starting from a pattern shows that the parser sets the fields itself and clears the
        // bytes an IPv4 address does not use.
        kqip_t ip = poisoned();
        ASSERT_EQ(kqip_pton(c.text, &ip), c.rc);
        EXPECT_EQ(ip.family, c.family);
        // These failures end before a prefix or address is stored, so the rest of the record is
        // still the pattern.
        if (c.addr == NULL)
            continue;
        EXPECT_EQ(ip.bits, c.bits);
        EXPECT_EQ(bytes_of(ip), B(c.addr));
    }
}

TEST(KqipPton, FailuresWriteOnlyWhatTheyReach)
{
    kqip_t ip = poisoned();
    // The untouched pattern is the reference for the whole test: a null text must leave every byte
    // of the record equal to it.
    const kqip_t before = ip;
    EXPECT_EQ(kqip_pton(NULL, &ip), KQIP_ARG_ERR);
    EXPECT_EQ(memcmp(&ip, &before, sizeof ip), 0);
    EXPECT_EQ(kqip_pton("10.0.0.1", NULL), KQIP_ARG_ERR);

    // A refused prefix or address leaves all but the family as it was.
    for (const char *text : {"10.0.0.0/x", "[10.1.2.3]", "abc"}) {
        SCOPED_TRACE(text);
        // The record is filled afresh for each text, so a write by one failing call cannot hide
        // behind an earlier one. The family is not compared, because the parser may already have
        // set it.
        ip = poisoned();
        EXPECT_NE(kqip_pton(text, &ip), KQIP_SUCCESS);
        EXPECT_EQ(ip.bits, before.bits);
        EXPECT_EQ(memcmp(ip.ip.u6_addr8, before.ip.u6_addr8, 16), 0);
    }

    // A refused mask stores the address and the rejected prefix unmasked.
    ip = poisoned();
    EXPECT_EQ(kqip_pton("10.1.2.3/40", &ip), KQIP_INVALID_MASK);
    EXPECT_EQ(ip.bits, 40);
    EXPECT_EQ(bytes_of(ip), B("10.1.2.3"));
}

TEST(KqipStrToFam, LooksAtTheWholeText)
{
    struct { const char *text; int family; } cases[] = {
        {"1.2.3.4", AF_INET}, {"::1", AF_INET6}, {"a:b", 0},
        {"10.0.0.0:255.255.255.0", AF_INET}, {"1.2.3.4/ffff::", AF_INET6},
        {"1:2.3", AF_INET}, {"", 0}, {"abc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kqip_str_to_fam(c.text), c.family) << c.text;
    EXPECT_EQ(kqip_str_to_fam(NULL), 0);
}

TEST(KqipCidrMask, RefusesPrefixesOutsideTheFamily)
{
    kqip_t v4 = ip_of("255.255.255.255");
    kqip_t v6 = ip_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // A record of no known family is still held to the widest limit, so 129 is refused for it as
    // well.
    kqip_t other = v6;
    other.family = 0;

    EXPECT_EQ(kqip_cidr_mask(NULL, 8), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_cidr_mask(&v4, -1), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_cidr_mask(&v4, 33), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_cidr_mask(&v6, 129), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_cidr_mask(&other, 129), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_cidr_mask(&other, 4000), KQIP_ARG_ERR);
    // The refused call must not have masked anything, so the all-ones address is still whole.
    EXPECT_EQ(bytes_of(v6), B("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));

    // The lengths sit on and next to the borders of 32-bit words. A prefix of 33 keeps two full
    // groups and the top bit of the third, which gives ffff:ffff:8000::.
    struct { int val; const char *expect; } cases[] = {
        {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {96, "ffff:ffff:ffff:ffff:ffff:ffff::"},
        {33, "ffff:ffff:8000::"},
        {32, "ffff:ffff::"},
        {1, "8000::"},
        {0, "::"},
    };
    for (const auto &c : cases) {
        // Masking only clears bits, so each length needs a fresh all-ones address; reusing one
        // would carry over the zeros of the case before.
        kqip_t ip = ip_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        EXPECT_EQ(kqip_cidr_mask(&ip, c.val), KQIP_SUCCESS);
        EXPECT_EQ(bytes_of(ip), B(c.expect)) << c.val;
    }
    EXPECT_EQ(kqip_cidr_mask(&v4, 32), KQIP_SUCCESS);
    EXPECT_EQ(bytes_of(v4), B("255.255.255.255"));
    // 20 bits are two full bytes and the top four bits of the third, and 0xF0 is 240.
    EXPECT_EQ(kqip_cidr_mask(&v4, 20), KQIP_SUCCESS);
    EXPECT_EQ(bytes_of(v4), B("255.255.240.0"));
}

// IPv6 is printed with all eight groups at four digits and no "::", and a mapped address keeps its
// last 32 bits in hex. A record without a family prints as the empty text, while a null pointer
// gives null.
TEST(KqipPrint, FixedWidthTextAndUnusableArguments)
{
    kqip_t v6 = ip_of("2001:db8::1");
    EXPECT_STREQ(kqip_to_str(&v6), "2001:0db8:0000:0000:0000:0000:0000:0001");
    kqip_t mapped = ip_of("::ffff:192.0.2.1");
    EXPECT_STREQ(kqip_to_str(&mapped), "0000:0000:0000:0000:0000:ffff:c000:0201");
    kqip_t v4 = ip_of("10.1.2.3/8");
    EXPECT_STREQ(kqip_to_str(&v4), "10.0.0.0");  // the prefix is never printed
    kqip_t none;
    memset(&none, 0, sizeof none);
    EXPECT_STREQ(kqip_to_str(&none), "");
    EXPECT_EQ(kqip_to_str(NULL), nullptr);

    const uint8_t b4[4] = {255, 255, 255, 255};
    const Bytes b6 = B("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // The sizes lie on either side of the exact need. The longest IPv4 text has 15 characters plus
    // the terminator, so 16 fits and 15 does not; IPv6 needs 8 * 4 digits, 7 colons and the
    // terminator, which is 40.
    struct { int family; const void *raw; int size; const char *expect; } cases[] = {
        {AF_INET, b4, 16, "255.255.255.255"},
        {AF_INET, b4, 15, ""},
        {AF_INET6, b6.data(), 40, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {AF_INET6, b6.data(), 39, ""},
        {0, b6.data(), 64, ""},
        {AF_INET, NULL, 64, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The filler has no terminator, so an expected empty text proves that the call wrote one
        // when it refused.
        memset(buf, 'x', sizeof buf);
        kqip_raw_ntop(c.family, c.raw, buf, c.size);
        EXPECT_STREQ(buf, c.expect) << c.family << "/" << c.size;
    }
    // With size 0 not even a terminator may be written. The null buffer on the last line gives
    // nothing to compare; the call just has to return.
    char untouched = 'x';
    kqip_raw_ntop(AF_INET, b4, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
    kqip_raw_ntop(AF_INET, b4, NULL, 16);
}

// Random addresses, with runs of zero and small bytes, against the
// system's dotted text for IPv4 and four-digit groups for IPv6.
TEST(KqipPrint, RandomAddressesMatchTheirReferenceText)
{
    // The fixed seed gives the same addresses on every run, so a failure can be repeated.
    std::mt19937 gen(101);
    for (int i = 0; i < 100000; i++) {
        uint8_t raw[16];
        for (uint8_t &b : raw) {
            // A quarter of the bytes are zero, a quarter are below 100 and the rest take any
            // value. This makes one-digit and two-digit decimals frequent, where the width of the
            // printed number changes.
            unsigned kind = gen() % 4;
            b = static_cast<uint8_t>(kind == 0 ? 0 : kind == 1 ? gen() % 100 : gen());
        }
        kqip_t ip;
        ASSERT_EQ(kqip_set_raw(&ip, raw, AF_INET), KQIP_SUCCESS);
        char want[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, raw, want, sizeof want), nullptr);
        ASSERT_STREQ(kqip_to_str(&ip), want);

        // The same sixteen bytes serve both families; the IPv4 pass above used only the first
        // four.
        ASSERT_EQ(kqip_set_raw(&ip, raw, AF_INET6), KQIP_SUCCESS);
        std::string want6;
        // The reference is put together by hand because inet_ntop shortens runs of zeros, which
        // kqip_to_str does not. Taking the high byte first makes 0x20 and 0x01 into "2001" on any
        // host.
        for (int g = 0; g < 8; g++) {
            char group[8];
            snprintf(group, sizeof group, g == 0 ? "%04x" : ":%04x", raw[2 * g] << 8 | raw[2 * g + 1]);
            want6 += group;
        }
        ASSERT_STREQ(kqip_to_str(&ip), want6.c_str());
    }
}

// The status is that of a measured against b, so KQIP_LESSER means that a comes first.
struct CompareCase {
    const char *a;
    const char *b;
    KQIP_RET rc;
};

const CompareCase kCompareCases[] = {
    {"0.0.0.0", "10.0.0.1", KQIP_EQUAL},
    {"10.0.0.1", "10.0.0.2", KQIP_LESSER},
    {"10.0.0.2", "10.0.0.1", KQIP_GREATER},
    {"10.0.0.1", "::1", KQIP_FAILURE},
    {"9.255.255.255", "10.0.0.0", KQIP_LESSER},
    {"128.0.0.0", "127.255.255.255", KQIP_GREATER},
    {"255.0.0.0", "1.0.0.0", KQIP_GREATER},
    {"10.0.0.0/8", "10.0.0.0", KQIP_EQUAL},
    {"::1", "::2", KQIP_LESSER},
    {"8000::", "7fff:ffff::", KQIP_GREATER},
    {"::1:0:0:0", "::ffff:ffff:ffff", KQIP_GREATER},
    {"2001:db8::/64", "2001:db8::", KQIP_EQUAL},
    {"::", "2001::", KQIP_EQUAL},
    {"0.0.0.0/0", "10.0.0.1", KQIP_LESSER},
};

TEST(KqipCompare, OrdersByAddressBytes)
{
    for (const CompareCase &c : kCompareCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        kqip_t a = ip_of(c.a), b = ip_of(c.b);
        KQIP_RET rc = kqip_compare(&a, &b);
        EXPECT_EQ(rc, c.rc);
        // The second comparison gives no wildcard meaning to an unset side: it returns
        // KQIP_FAILURE there and otherwise agrees with the first.
        bool unset = !kqip_is_set(&a) || !kqip_is_set(&b);
        EXPECT_EQ(kqip_compare_unset(&a, &b), unset ? KQIP_FAILURE : c.rc);
        // The fast paths agree with the checked comparison on set addresses.
        if (unset || rc == KQIP_FAILURE)
            continue;
        // The fast forms are split by family and return no status, so they are tried only on two
        // set addresses of one family.
        if (a.family == AF_INET) {
            EXPECT_EQ(kqip_fast_lt4(&a, &b), rc == KQIP_LESSER);
            EXPECT_EQ(kqip_fast_gt4(&a, &b), rc == KQIP_GREATER);
            EXPECT_EQ(kqip_fast_eq4(&a, &b), rc == KQIP_EQUAL);
        } else {
            EXPECT_EQ(kqip_fast_lt6(&a, &b), rc == KQIP_LESSER);
            EXPECT_EQ(kqip_fast_gt6(&a, &b), rc == KQIP_GREATER);
            EXPECT_EQ(kqip_fast_eq6(&a, &b), rc == KQIP_EQUAL);
        }
    }
    kqip_t a = ip_of("10.0.0.1");
    EXPECT_EQ(kqip_compare(NULL, &a), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_compare(&a, NULL), KQIP_ARG_ERR);
}

// Zero bytes count as unset only with the full prefix of the family, 32 or 128, which a text
// without a prefix gets. With a shorter one, as in ::/64, the record is a network and counts as
// set.
TEST(KqipIsSet, UnsetOnlyForTheHostFormOfZero)
{
    struct { const char *text; int set; } cases[] = {
        {"0.0.0.0", 0}, {"0.0.0.0/0", 1}, {"::", 0}, {"::/0", 1},
        {"::/64", 1}, {"0.0.0.1", 1}, {"::1", 1}, {"1::", 1},
    };
    for (const auto &c : cases) {
        kqip_t ip = ip_of(c.text);
        EXPECT_EQ(kqip_is_set(&ip), c.set) << c.text;
    }
    // Without a known family the prefix is ignored and the address bytes alone decide, so 5 bits
    // over zeros are still unset.
    kqip_t other;
    memset(&other, 0, sizeof other);
    other.bits = 5;
    EXPECT_EQ(kqip_is_set(&other), 0);
    other.ip.u6_addr8[0] = 1;
    EXPECT_EQ(kqip_is_set(&other), 1);
}

// The network is the first argument of kqip_contains and the address the second; swapping them
// asks a different question.
struct ContainsCase {
    const char *net;
    const char *ip;
    KQIP_RET rc;
};

const ContainsCase kContainsCases[] = {
    {"0.0.0.0/0", "1.2.3.4", KQIP_CONTAINS},
    {"0.0.0.0/0", "255.255.255.255", KQIP_CONTAINS},
    {"0.0.0.0/0", "::ffff:192.0.2.1", KQIP_CONTAINS},
    {"10.0.0.0/8", "10.0.0.0", KQIP_CONTAINS},
    {"10.0.0.0/8", "10.255.255.255", KQIP_CONTAINS},
    {"10.0.0.0/8", "11.0.0.0", KQIP_NOT_CONTAINS},
    {"10.0.0.0/8", "9.255.255.255", KQIP_NOT_CONTAINS},
    {"192.0.2.1", "192.0.2.1", KQIP_CONTAINS},
    {"192.0.2.1", "192.0.2.0", KQIP_NOT_CONTAINS},
    {"192.0.2.0/31", "192.0.2.1", KQIP_CONTAINS},
    {"192.0.2.0/31", "192.0.2.2", KQIP_NOT_CONTAINS},
    {"128.0.0.0/1", "255.1.1.1", KQIP_CONTAINS},
    {"128.0.0.0/1", "127.1.1.1", KQIP_NOT_CONTAINS},
    {"10.0.0.0/8", "::ffff:10.9.8.7", KQIP_CONTAINS},
    {"10.0.0.0/8", "::10.9.8.7", KQIP_CONTAINS},
    {"10.0.0.0/8", "::ffff:11.0.0.1", KQIP_NOT_CONTAINS},
    {"192.0.2.1", "::ffff:192.0.2.1", KQIP_CONTAINS},
    {"10.0.0.0/8", "2001:db8::1", KQIP_ARG_ERR},
    {"2001:db8::/32", "10.0.0.1", KQIP_ARG_ERR},
    {"2001:db8::/32", "2001:db8:ffff:ffff::", KQIP_CONTAINS},
    {"2001:db8::/32", "2001:db9::", KQIP_NOT_CONTAINS},
    {"fe80::/64", "fe80::ffff:ffff:ffff:ffff", KQIP_CONTAINS},
    {"fe80::/64", "fe80:0:0:1::", KQIP_NOT_CONTAINS},
    {"2001:db8::/127", "2001:db8::1", KQIP_CONTAINS},
    {"2001:db8::/127", "2001:db8::2", KQIP_NOT_CONTAINS},
    {"2001:db8::/100", "2001:db8::fff:ffff", KQIP_CONTAINS},
    {"2001:db8::/100", "2001:db8::1000:0", KQIP_NOT_CONTAINS},
    {"::1", "::1", KQIP_CONTAINS},
    {"::1", "::2", KQIP_NOT_CONTAINS},
    {"::1", "1::1", KQIP_NOT_CONTAINS},
    {"::/0", "ffff::", KQIP_CONTAINS},
};

TEST(KqipContains, BoundariesOfEachPrefix)
{
    for (const ContainsCase &c : kContainsCases) {
        SCOPED_TRACE(std::string(c.net) + " holds " + c.ip);
        kqip_t net = ip_of(c.net), ip = ip_of(c.ip);
        EXPECT_EQ(kqip_contains(&net, &ip), c.rc);
        // The fast tests exist per family, so mixed pairs are checked only through kqip_contains.
        if (net.family != ip.family)
            continue;
        int fast = net.family == AF_INET ? kqip_fast_cont4(&net, &ip)
                                         : kqip_fast_cont6(&net, &ip);
        EXPECT_EQ(fast, c.rc == KQIP_CONTAINS);
    }
    kqip_t any = ip_of("10.0.0.0/8");
    // A null on either side counts as contained, so a caller cannot use this result to notice a
    // missing address.
    EXPECT_EQ(kqip_contains(NULL, &any), KQIP_CONTAINS);
    EXPECT_EQ(kqip_contains(&any, NULL), KQIP_CONTAINS);

    // A /0 set by hand on a host address holds every address in both tests.
    kqip_t host = ip_of("10.1.2.3"), other = ip_of("192.0.2.9");
    kqip_set_bits(&host, 0);
    EXPECT_EQ(kqip_contains(&host, &other), KQIP_CONTAINS);
    EXPECT_EQ(kqip_fast_cont4(&host, &other), 1);
}

// A prefix outside the family's width (a rejected netmask left in a record
// whose result was ignored, or one set by hand) is taken as the full width:
// no shift past a word and no word past the address (UBSan checks this).
TEST(KqipContains, PrefixOutsideTheFamilyIsClamped)
{
    for (int bits : {-1, 33, 64, 129, 200, 255}) {
        SCOPED_TRACE(bits);
        kqip_t net4 = ip_of("10.1.2.3"), in4 = ip_of("10.1.2.3"), out4 = ip_of("10.1.2.4");
        kqip_t map_in = ip_of("::ffff:10.1.2.3"), map_out = ip_of("::ffff:10.1.2.4");
        net4.bits = bits;
        EXPECT_EQ(kqip_contains(&net4, &in4), KQIP_CONTAINS);
        EXPECT_EQ(kqip_contains(&net4, &out4), KQIP_NOT_CONTAINS);
        EXPECT_EQ(kqip_contains(&net4, &map_in), KQIP_CONTAINS);
        EXPECT_EQ(kqip_contains(&net4, &map_out), KQIP_NOT_CONTAINS);
        EXPECT_EQ(kqip_fast_cont4(&net4, &in4), 1);
        EXPECT_EQ(kqip_fast_cont4(&net4, &out4), 0);

        kqip_t net6 = ip_of("2001:db8::7"), in6 = ip_of("2001:db8::7"), out6 = ip_of("2001:db8::8");
        net6.bits = bits;
        // Of the listed values only 33 and 64 are valid IPv6 prefixes and leave here. -1, 129, 200
        // and 255 go on and must act as 128.
        if (bits >= 0 && bits < 128 && (bits & 0xFF) < 128)
            continue;  // an ordinary IPv6 prefix; covered above
        EXPECT_EQ(kqip_contains(&net6, &in6), KQIP_CONTAINS);
        EXPECT_EQ(kqip_contains(&net6, &out6), KQIP_NOT_CONTAINS);
        EXPECT_EQ(kqip_fast_cont6(&net6, &in6), 1);
        EXPECT_EQ(kqip_fast_cont6(&net6, &out6), 0);
    }
}

TEST(KqipMapped, MappedCompatibleAndLoopback)
{
    struct { const char *text; int mapped; int loopback; } cases[] = {
        {"127.0.0.1", 0, 1},
        {"127.255.0.9", 0, 1},
        {"128.0.0.1", 0, 0},
        {"::1", 1, 1},
        {"::127.0.0.1", 1, 1},
        {"::ffff:127.0.0.2", 1, 1},
        {"::ffff:10.0.0.1", 1, 0},
        {"::10.0.0.1", 1, 0},
        {"::2", 1, 0},
        {"::1:ffff:127.0.0.1", 0, 0},
        {"0:0:0:1::1", 0, 0},
        {"2001::1", 0, 0},
        {"fe80::1", 0, 0},
    };
    for (const auto &c : cases) {
        kqip_t ip = ip_of(c.text);
        EXPECT_EQ(kqip_ismapped(&ip), c.mapped) << c.text;
        EXPECT_EQ(kqip_is_loopback(&ip), c.loopback) << c.text;
    }
    EXPECT_EQ(kqip_ismapped(NULL), 0);
    EXPECT_EQ(kqip_is_loopback(NULL), 0);
}

TEST(KqipObfuscate, ReplacesTheNetworkPart)
{
    struct { const char *ob; const char *ip; const char *expect; } cases[] = {
        {"10.0.0.0/8", "192.168.1.5", "10.168.1.5"},
        {"192.168.0.0/16", "10.1.2.3", "192.168.2.3"},
        {"172.16.0.0/12", "10.255.2.3", "172.31.2.3"},
        {"0.0.0.0/0", "10.1.2.3", "10.1.2.3"},
        {"192.0.2.77", "10.1.2.3", "192.0.2.77"},
        {"2001:db8::/32", "fe80::1234", "2001:db8::1234"},
        {"2001:db8:aaaa::/40", "ffff:ffff:ffff:ffff::1", "2001:db8:aaff:ffff::1"},
    };
    for (const auto &c : cases) {
        kqip_t ob = ip_of(c.ob), ip = ip_of(c.ip);
        // The call rewrites the address in place, so family and prefix are saved first to show
        // that they do not change.
        int family = ip.family, bits = ip.bits;
        kqip_obfuscate(&ob, &ip);
        EXPECT_EQ(bytes_of(ip), B(c.expect)) << c.ob << " over " << c.ip;
        EXPECT_EQ(ip.family, family);
        EXPECT_EQ(ip.bits, bits);
    }
    // A prefix past the width is taken as the full width.
    kqip_t ob = ip_of("10.0.0.0/8"), ip = ip_of("192.168.1.5");
    ob.bits = 255;
    kqip_obfuscate(&ob, &ip);
    EXPECT_EQ(bytes_of(ip), B("10.0.0.0"));
    kqip_obfuscate(NULL, &ip);
    kqip_obfuscate(&ob, NULL);
}

TEST(KqipRaw, SetAndAllocFromHeaderBytes)
{
    const Bytes v4 = B("192.0.2.1");
    const Bytes v6 = B("2001:db8::9");

    kqip_t ip = poisoned();
    EXPECT_EQ(kqip_set_raw(&ip, v4.data(), AF_INET), KQIP_SUCCESS);
    EXPECT_EQ(ip.family, AF_INET);
    EXPECT_EQ(ip.bits, 32);
    EXPECT_EQ(bytes_of(ip), v4);  // the other twelve bytes are zeroed

    EXPECT_EQ(kqip_set_raw(&ip, v6.data(), AF_INET6), KQIP_SUCCESS);
    EXPECT_EQ(ip.bits, 128);
    EXPECT_EQ(bytes_of(ip), v6);

    // An unknown family is stored before the call refuses it, while the prefix and address keep
    // their IPv6 values. A caller that ignores the status is left with a mixed record.
    EXPECT_EQ(kqip_set_raw(&ip, v4.data(), 99), KQIP_ARG_ERR);
    EXPECT_EQ(ip.family, 99);
    EXPECT_EQ(ip.bits, 128);
    EXPECT_EQ(bytes_of(ip), v6);

    // Null arguments are refused earlier than a bad family: not a single byte of the record
    // changes.
    kqip_t before = ip;
    EXPECT_EQ(kqip_set_raw(&ip, NULL, AF_INET), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_set_raw(NULL, v4.data(), AF_INET), KQIP_ARG_ERR);
    EXPECT_EQ(memcmp(&ip, &before, sizeof ip), 0);

    // The status starts as a failure, so the success seen below must have been written by the
    // call.
    KQIP_RET rc = KQIP_FAILURE;
    kqip_t *p = kqip_alloc_raw(v4.data(), AF_INET, &rc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rc, KQIP_SUCCESS);
    EXPECT_EQ(p->bits, 32);
    EXPECT_EQ(bytes_of(*p), v4);
    // The caller owns each record it gets and returns it through kqip_free, which also accepts
    // null.
    kqip_free(p);
    p = kqip_alloc_raw(v6.data(), AF_INET6, &rc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bits, 128);
    EXPECT_EQ(bytes_of(*p), v6);
    kqip_free(p);
    EXPECT_EQ(kqip_alloc_raw(NULL, AF_INET, &rc), nullptr);
    EXPECT_EQ(rc, KQIP_ARG_ERR);
    kqip_free(NULL);
}

// The text goes through the same rules as in kqip_pton, so /16 clears the last two bytes. A
// failure returns null and leaves the reason in the status.
TEST(KqipAlloc, StatusOfEachOutcome)
{
    KQIP_RET rc = KQIP_FAILURE;
    kqip_t *p = kqip_alloc("10.1.2.3/16", &rc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rc, KQIP_SUCCESS);
    EXPECT_EQ(p->bits, 16);
    EXPECT_EQ(bytes_of(*p), B("10.1.0.0"));

    // Every byte of the copy starts different from the pattern's source, so equality over the
    // whole record shows a full copy.
    kqip_t copy = poisoned();
    EXPECT_EQ(kqip_set_ip(&copy, p), KQIP_SUCCESS);
    EXPECT_EQ(memcmp(&copy, p, sizeof copy), 0);
    EXPECT_EQ(kqip_set_ip(NULL, p), KQIP_ARG_ERR);
    EXPECT_EQ(kqip_set_ip(&copy, NULL), KQIP_ARG_ERR);
    kqip_free(p);

    EXPECT_EQ(kqip_alloc(NULL, &rc), nullptr);
    EXPECT_EQ(rc, KQIP_ARG_ERR);
    EXPECT_EQ(kqip_alloc("10.0.0.0/x", &rc), nullptr);
    EXPECT_EQ(rc, KQIP_CIDR_ERR);
    // The status pointer is optional; without it a refused text is still reported by the null
    // result.
    EXPECT_EQ(kqip_alloc("10.0.0.0/40", NULL), nullptr);
}

TEST(KqipInline, PrefixAccessorsSizeAndEquality)
{
    kqip_t ip = ip_of("10.0.0.1");
    EXPECT_EQ(kqip_bits(&ip), 32);
    EXPECT_EQ(kqip_bits(NULL), 0);
    // The accessor returns only the low eight bits of the field, so 300 reads back as 44.
    ip.bits = 300;
    EXPECT_EQ(kqip_bits(&ip), 300 & 0xFF);

    // The setter checks against 0 to 128 only and not against the family, so this IPv4 record
    // takes 64 and 128 as well. Values outside that range are ignored, which is why 128 remains
    // below.
    for (int bits : {0, 64, 128}) {
        kqip_set_bits(&ip, bits);
        EXPECT_EQ(ip.bits, bits);
    }
    kqip_set_bits(&ip, 129);
    kqip_set_bits(&ip, -1);
    EXPECT_EQ(ip.bits, 128);
    kqip_set_bits(NULL, 8);

    // An IPv4 record counts only up to its fourth address byte, so copying this many bytes leaves
    // the other twelve behind.
    EXPECT_EQ(kqip_size(&ip), offsetof(kqip_t, ip) + 4);
    kqip_t v6 = ip_of("::1");
    EXPECT_EQ(kqip_size(&v6), sizeof(kqip_t));

    kqip_t a = ip_of("10.0.0.1/32"), b = ip_of("10.0.0.1/32"), c = ip_of("10.0.0.2");
    b.bits = 8;  // prefixes are not considered
    EXPECT_EQ(kqip_equal(a, b), 1);
    EXPECT_EQ(kqip_equal(a, c), 0);
    kqip_t x = ip_of("2001:db8::1"), y = ip_of("2001:db8::1"), z = ip_of("2001:db8::2");
    EXPECT_EQ(kqip_equal(x, y), 1);
    EXPECT_EQ(kqip_equal(x, z), 0);
    EXPECT_EQ(kqip_equal(a, x), 0);
    // Two identical records without a family are not equal, so equality here also means that both
    // hold a usable address.
    kqip_t none1, none2;
    memset(&none1, 0, sizeof none1);
    memset(&none2, 0, sizeof none2);
    EXPECT_EQ(kqip_equal(none1, none2), 0);
}

}  // namespace
