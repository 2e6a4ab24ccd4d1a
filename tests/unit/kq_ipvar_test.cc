// IP variables: the list language, ordering and validation of entries,
// references, copies, membership and comparison. Entries are described with
// the platform's inet_ntop so the expectations do not depend on our printer.
#include "kqutil/kq_ipvar.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define KQ_FAILING_ALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test sits in its own #if, nested under the #elif, because a preprocessor without
// __has_feature could not parse the call even behind a defined() check on the same line.
#define KQ_FAILING_ALLOC 0
#endif
#endif
#ifndef KQ_FAILING_ALLOC
// Reached when neither sanitizer test above set the macro to 0. It switches on both the replaced
// allocator below and the out-of-memory test at the end, which needs fail_countdown.
#define KQ_FAILING_ALLOC 1
#endif

#if KQ_FAILING_ALLOC
// Allocation that can be made to fail at the n-th call, to walk every
// out-of-memory path of the library. Memory still comes from the C library,
// so its free() stays right. Not built under AddressSanitizer, which owns
// the allocator.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
// Negative means no failure is planned. A value n >= 0 lets n calls through and fails the one
// after them; malloc and calloc share the count.
static long fail_countdown = -1;

static bool kq_fail_now()
{
    if (fail_countdown < 0)
        return false;
    // The decrement happens after the comparison, so the failing call itself leaves -1 behind and
    // later calls succeed again. Armed with 2, three calls see 2, 1 and 0, and the third one
    // fails: each arming gives at most one failure.
    return fail_countdown-- == 0;
}

// This replaces malloc for the whole test program, gtest and the C++ strings included. A test must
// therefore put the countdown back to -1 straight after the library call, or the failure could
// land in an expectation instead.
extern "C" void *malloc(size_t n)
{
    if (kq_fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (kq_fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(n, size);
}
#endif

namespace {

std::string describe(const kqip_node_t *n)
{
    std::string s = (n->flags & KQIP_NEGATED) ? "!" : "";
    // Returns before n->ip is read, so an "any" entry does not have to carry an address.
    if (n->flags & KQIP_ANY)
        return s + "any";
    char buf[INET6_ADDRSTRLEN];
    // The family field is handed to inet_ntop as it is, which requires it to hold AF_INET or
    // AF_INET6. The buffer has the IPv6 size, which is long enough for IPv4 text too.
    inet_ntop(n->ip->family, n->ip->ip.u6_addr8, buf, sizeof buf);
    return s + buf + "/" + std::to_string(n->ip->bits);
}

// Keeps the list's own order, so comparing the result checks sorting as well as content. A NULL
// list gives an empty vector, which is what {} in the case tables stands for.
std::vector<std::string> entries(const kqip_node_t *list)
{
    std::vector<std::string> out;
    for (; list != NULL; list = list->next)
        out.push_back(describe(list));
    return out;
}

using Strings = std::vector<std::string>;

// For loops that define the same name again and again: the first round returns KQIP_SUCCESS, the
// following ones KQIP_DUPLICATE, and both mean the new value is in place.
bool defined(KQIP_RET rc)
{
    return rc == KQIP_SUCCESS || rc == KQIP_DUPLICATE;
}

// Gives each test an empty table. TearDown frees whatever the member points to at that moment, so
// a test may swap in a new table as long as it frees the old one itself.
class IpVar : public ::testing::Test {
protected:
    void SetUp() override { table = kqvt_alloc_table(); ASSERT_NE(table, nullptr); }
    void TearDown() override { kqvt_free_table(table); }

    // Looks the name up on each call, so an expectation written after a redefinition sees the
    // table's current variable rather than a pointer kept from before.
    kqip_var_t *var(const char *name) { return kqvt_lookup_var(table, name); }

    vartable_t *table = nullptr;
};

// One definition of X with its expected result. pos and neg are compared in list order, and only
// when rc is KQIP_SUCCESS; the other rows leave them empty.
struct ListCase {
    const char *a_value;  // definition of A made first, or NULL
    const char *value;
    KQIP_RET rc;
    Strings pos;
    Strings neg;
};

const ListCase kListCases[] = {
    // negated networks inside and over positive ones
    {NULL, "[10.0.0.0/8,!10.1.0.0/16]", KQIP_SUCCESS, {"10.0.0.0/8"}, {"!10.1.0.0/16"}},
    {NULL, "[10.1.0.0/16,!10.0.0.0/8]", KQIP_CONFLICT, {}, {}},
    {NULL, "[10.0.0.0/8,!10.0.0.0/8]", KQIP_CONFLICT, {}, {}},
    {NULL, "[10.0.0.1,!0.0.0.0/0]", KQIP_CONFLICT, {}, {}},
    {NULL, "[10.0.0.0/8,!10.1.0.0/16,!10.0.0.0/8]", KQIP_CONFLICT, {}, {}},
    {NULL, "[10.0.0.0/8,!11.0.0.0/8]", KQIP_SUCCESS, {"10.0.0.0/8"}, {"!11.0.0.0/8"}},
    {NULL, "[any,!10.0.0.0/8]", KQIP_SUCCESS, {"any"}, {"!10.0.0.0/8"}},
    {NULL, "[2001:db8::/32,!2001:db8::/32]", KQIP_CONFLICT, {}, {}},
    // families never conflict, not even an IPv4 network over a mapped address
    {NULL, "[::ffff:10.1.1.1,!10.0.0.0/8]", KQIP_SUCCESS, {"::ffff:10.1.1.1/128"}, {"!10.0.0.0/8"}},
    {NULL, "[2001:db8::1,!0.0.0.0/0]", KQIP_SUCCESS, {"2001:db8::1/128"}, {"!0.0.0.0/0"}},
    // separators and ordering
    {NULL, "10.0.0.3,10.0.0.1,,10.0.0.2", KQIP_SUCCESS,
     {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}, {}},
    {NULL, " 10.0.0.3 , ,10.0.0.1\t10.0.0.2 ", KQIP_SUCCESS,
     {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}, {}},
    {NULL, "128.0.0.1,127.0.0.1,10.0.0.0/8,10.0.0.0", KQIP_SUCCESS,
     {"10.0.0.0/8", "10.0.0.0/32", "127.0.0.1/32", "128.0.0.1/32"}, {}},
    {NULL, "2001:db8::2,10.0.0.1,2001:db8::1", KQIP_SUCCESS,
     {"2001:db8::1/128", "2001:db8::2/128", "10.0.0.1/32"}, {}},
    {NULL, "10.0.0.1,any", KQIP_SUCCESS, {"any", "10.0.0.1/32"}, {}},
    {NULL, "", KQIP_SUCCESS, {}, {}},
    {NULL, " , ,\t,", KQIP_SUCCESS, {}, {}},
    {NULL, "[[10.0.0.2,[10.0.0.1]],!10.0.9.0/24]", KQIP_SUCCESS,
     {"10.0.0.1/32", "10.0.0.2/32"}, {"!10.0.9.0/24"}},
    // any
    {NULL, "any", KQIP_SUCCESS, {"any"}, {}},
    {NULL, "anyhost", KQIP_SUCCESS, {"any"}, {}},
    {NULL, "Any", KQIP_SUCCESS, {"any"}, {}},
    {NULL, "!any", KQIP_NOT_ANY, {}, {}},
    {NULL, "!ANY", KQIP_NOT_ANY, {}, {}},
    {NULL, "![any]", KQIP_NOT_ANY, {}, {}},
    {NULL, "[!any]", KQIP_NOT_ANY, {}, {}},
    {NULL, "!anyhost", KQIP_NOT_ANY, {}, {}},
    {NULL, "!0.0.0.0", KQIP_NOT_ANY, {}, {}},
    {NULL, "!::", KQIP_NOT_ANY, {}, {}},
    {NULL, "!0.0.0.0/0", KQIP_SUCCESS, {}, {"!0.0.0.0/0"}},
    // negation
    {NULL, "!!10.0.0.1", KQIP_SUCCESS, {"10.0.0.1/32"}, {}},
    {NULL, "![10.0.0.1,!10.0.0.2]", KQIP_SUCCESS, {"10.0.0.2/32"}, {"!10.0.0.1/32"}},
    {NULL, "!![!10.0.0.1]", KQIP_SUCCESS, {}, {"!10.0.0.1/32"}},
    {NULL, "! 10.0.0.1", KQIP_SUCCESS, {}, {"!10.0.0.1/32"}},
    {NULL, "!  10.0.0.1", KQIP_INET_PARSE_ERR, {}, {}},
    {NULL, "10.0.0.1,!", KQIP_INET_PARSE_ERR, {}, {}},
    // brackets
    {NULL, "[10.0.0.1", KQIP_UNMATCHED_BRACKET, {}, {}},
    {NULL, "[[10.0.0.1]", KQIP_UNMATCHED_BRACKET, {}, {}},
    {NULL, "10.0.0.1]", KQIP_SUCCESS, {"10.0.0.1/32"}, {}},
    {NULL, "[10.0.0.1]]", KQIP_SUCCESS, {"10.0.0.1/32"}, {}},
    {NULL, "[10.0.0.1]]]", KQIP_UNMATCHED_BRACKET, {}, {}},
    {NULL, "]x", KQIP_UNMATCHED_BRACKET, {}, {}},
    // bad addresses
    {NULL, "10.0.0.0/33", KQIP_INET_PARSE_ERR, {}, {}},
    {NULL, "10.0.0.0-10.0.0.9", KQIP_INET_PARSE_ERR, {}, {}},
    {NULL, "10.0.0.0/x", KQIP_INET_PARSE_ERR, {}, {}},
    {NULL, "[10.0.0.1,host]", KQIP_INET_PARSE_ERR, {}, {}},
    // references
    {NULL, "$B", KQIP_LOOKUP_FAILURE, {}, {}},
    {"[10.0.0.1,10.0.0.2]", "!$A", KQIP_SUCCESS, {}, {"!10.0.0.1/32", "!10.0.0.2/32"}},
    {"[10.0.0.0/8,!10.1.0.0/16]", "!$A", KQIP_CONFLICT, {}, {}},
    {"[10.0.0.0/8,!10.1.0.0/16]", "$A", KQIP_SUCCESS, {"10.0.0.0/8"}, {"!10.1.0.0/16"}},
    {"!10.0.0.1", "!$A", KQIP_SUCCESS, {"10.0.0.1/32"}, {}},
    {"192.0.2.200", "[192.0.2.9,$A]", KQIP_SUCCESS, {"192.0.2.200/32", "192.0.2.9/32"}, {}},
    {"192.0.2.200", "[$A,192.0.2.9]", KQIP_SUCCESS, {"192.0.2.9/32", "192.0.2.200/32"}, {}},
    {"192.0.2.200", "$A,10.0.0.5", KQIP_SUCCESS, {"10.0.0.5/32", "192.0.2.200/32"}, {}},
    {"192.0.2.200", "[$A,$A]", KQIP_SUCCESS, {"192.0.2.200/32", "192.0.2.200/32"}, {}},
    {"192.0.2.200", "[$A,!192.0.2.0/24]", KQIP_CONFLICT, {}, {}},
    {"any", "$A", KQIP_SUCCESS, {"any"}, {}},
    {"any", "!$A", KQIP_NOT_ANY, {}, {}},
    {"any", "[10.0.0.1,![$A]]", KQIP_NOT_ANY, {}, {}},
};

TEST_F(IpVar, ListLanguage)
{
    for (const ListCase &c : kListCases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"" +
                     (c.a_value ? std::string(" with A = ") + c.a_value : ""));
        // A new table for each row: X is then always a first definition, returning KQIP_SUCCESS
        // and not KQIP_DUPLICATE, and an A left by an earlier row cannot satisfy a later "$A".
        kqvt_free_table(table);
        table = kqvt_alloc_table();
        ASSERT_NE(table, nullptr);
        if (c.a_value != NULL) {
            ASSERT_EQ(kqvt_define(table, "A", c.a_value), KQIP_SUCCESS);
        }

        ASSERT_EQ(kqvt_define(table, "X", c.value), c.rc);
        kqip_var_t *x = var("X");
        // A definition that fails must leave no X behind, not even an empty one. The row ends here
        // because there are no lists to compare.
        if (c.rc != KQIP_SUCCESS) {
            EXPECT_EQ(x, nullptr);
            continue;
        }
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(entries(x->head), c.pos);
        EXPECT_EQ(entries(x->neg_head), c.neg);
        EXPECT_EQ(x->mode, KQIP_LIST);
    }
}

TEST_F(IpVar, ReferencedVariableIsCopiedNotShared)
{
    ASSERT_EQ(kqvt_define(table, "A", "[10.0.0.1,!10.0.0.0/31]"), KQIP_CONFLICT);
    ASSERT_EQ(kqvt_define(table, "A", "[10.0.0.0/8,!10.1.0.0/16]"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "X", "!$A"), KQIP_CONFLICT);
    ASSERT_EQ(kqvt_define(table, "Y", "[$A,192.0.2.1]"), KQIP_SUCCESS);
    // Redefining A leaves Y's copy alone (ASan would see a shared entry).
    ASSERT_EQ(kqvt_define(table, "A", "172.16.0.0/12"), KQIP_DUPLICATE);
    EXPECT_EQ(entries(var("Y")->head), (Strings{"10.0.0.0/8", "192.0.2.1/32"}));
    EXPECT_EQ(entries(var("Y")->neg_head), (Strings{"!10.1.0.0/16"}));
    EXPECT_EQ(entries(var("A")->head), (Strings{"172.16.0.0/12"}));
    // The old A had a negated entry. Its absence shows that a redefinition replaces both lists and
    // does not add to them.
    EXPECT_EQ(var("A")->neg_head, nullptr);
}

TEST_F(IpVar, NamesOfTheDefinitionText)
{
    struct { const char *text; KQIP_RET rc; const char *name; } cases[] = {
        {"HOME_NET 10.0.0.1", KQIP_SUCCESS, "HOME_NET"},
        {"  \\\\X 10.0.0.1", KQIP_SUCCESS, "X"},
        {"9net 10.0.0.1", KQIP_SUCCESS, "9net"},
        {"$v 10.0.0.1", KQIP_SUCCESS, "$v"},
        {"_x 10.0.0.1", KQIP_ARG_ERR, NULL},
        {"#x 10.0.0.1", KQIP_ARG_ERR, NULL},
        {"   ", KQIP_ARG_ERR, NULL},
        {"", KQIP_ARG_ERR, NULL},
        {"Y\\10.0.0.1", KQIP_INET_PARSE_ERR, NULL},
        {"Z", KQIP_SUCCESS, "Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with a code that no row expects, so a call that forgot to write rc would be
        // noticed.
        KQIP_RET rc = KQIP_FAILURE;
        kqip_var_t *v = kqvar_alloc(table, c.text, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.name == NULL) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->name, c.name);
        // kqvar_alloc takes the table for resolving references but does not put the variable into
        // it, so the caller has to free the result; TearDown would not reach it.
        kqvar_free(v);
    }
    KQIP_RET rc = KQIP_SUCCESS;
    EXPECT_EQ(kqvar_alloc(table, NULL, &rc), nullptr);
    EXPECT_EQ(rc, KQIP_ARG_ERR);
    EXPECT_EQ(kqvar_alloc(NULL, "X 10.0.0.1", &rc), nullptr);
    EXPECT_EQ(rc, KQIP_ARG_ERR);
}

TEST_F(IpVar, EntriesAndLowLevelCalls)
{
    KQIP_RET rc = KQIP_FAILURE;
    kqip_node_t *n = kqipnode_alloc("!10.0.0.0/8", &rc);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(rc, KQIP_SUCCESS);
    EXPECT_EQ(n->flags, KQIP_NEGATED);
    EXPECT_EQ(n->addr_flags, 0);  // a leading '!' marks only flags
    EXPECT_EQ(kqvar_flags(n), KQIP_NEGATED);

    kqip_var_t *v = kqvar_alloc(table, "V", &rc);
    ASSERT_NE(v, nullptr);
    // The variable takes over the entry here. The test never frees n on its own; the kqvar_free(v)
    // further down releases it.
    EXPECT_EQ(kqvar_add_node(v, n, 1), KQIP_SUCCESS);
    EXPECT_EQ(kqvar_add_node(v, NULL, 0), KQIP_ARG_ERR);
    EXPECT_EQ(kqvar_add_node(NULL, n, 0), KQIP_ARG_ERR);
    EXPECT_EQ(kqvar_add(v, NULL), KQIP_ARG_ERR);

    // "!any" is KQIP_ARG_ERR at this level, while the same text in a list definition is
    // KQIP_NOT_ANY. The two all-zero addresses give KQIP_NOT_ANY at both levels.
    struct { const char *text; KQIP_RET rc; } bad[] = {
        {"!any", KQIP_ARG_ERR}, {"!0.0.0.0", KQIP_NOT_ANY}, {"!::", KQIP_NOT_ANY},
        {"10.0.0.0/40", KQIP_INET_PARSE_ERR}, {"", KQIP_INET_PARSE_ERR},
    };
    for (const auto &c : bad) {
        EXPECT_EQ(kqipnode_alloc(c.text, &rc), nullptr) << c.text;
        EXPECT_EQ(rc, c.rc) << c.text;
    }
    EXPECT_EQ(kqipnode_alloc(NULL, &rc), nullptr);
    EXPECT_EQ(rc, KQIP_ARG_ERR);
    // The result pointer is optional: both a failing and a succeeding call have to cope with NULL
    // for it.
    EXPECT_EQ(kqipnode_alloc("bad", NULL), nullptr);
    // Only the first three letters decide, so "anything" is taken as "any", just like "anyhost" in
    // the list cases.
    kqip_node_t *any = kqipnode_alloc("anything", NULL);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->flags, KQIP_ANY);
    EXPECT_EQ(kqvar_add_node(v, any, 0), KQIP_SUCCESS);
    EXPECT_EQ(kqvar_flags(NULL), -1);

    EXPECT_EQ(kqvar_parse_iplist(table, v, "10.0.0.1,!10.0.0.0/8", 0), KQIP_SUCCESS);
    EXPECT_EQ(kqvar_validate(v), KQIP_CONFLICT);
    EXPECT_EQ(kqvar_parse_iplist(NULL, v, "10.0.0.1", 0), KQIP_ARG_ERR);
    EXPECT_EQ(kqvar_parse_iplist(table, NULL, "10.0.0.1", 0), KQIP_ARG_ERR);
    EXPECT_EQ(kqvar_parse_iplist(table, v, NULL, 0), KQIP_ARG_ERR);
    kqvar_free(v);
    kqvar_free(NULL);

    const char *text = "[a,[b]]c]";
    // Offset 6 is the bracket that closes the first '['. The one at offset 5 closes the inner [b],
    // and the one at offset 8 is past the end of the token. With an outer bracket left open, as in
    // the next line, there is no end to return.
    EXPECT_EQ(_find_end_token(text), text + 6);
    EXPECT_EQ(_find_end_token("[a,[b]"), nullptr);
    EXPECT_EQ(_find_end_token(NULL), nullptr);
}

TEST_F(IpVar, DeepCopyHasNoNameAndOwnEntries)
{
    ASSERT_EQ(kqvt_define(table, "A", "[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]"),
              KQIP_SUCCESS);
    // The copy belongs to the test and not to the table, so it needs its own kqvar_free.
    kqip_var_t *copy = kqvar_deep_copy(var("A"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(entries(copy->head), entries(var("A")->head));
    EXPECT_EQ(entries(copy->neg_head), entries(var("A")->neg_head));
    EXPECT_EQ(copy->neg_head->addr_flags, var("A")->neg_head->addr_flags);
    // Different pointers with equal text: the address itself was duplicated, not only the list
    // entry. That is what lets the copy outlive the redefinition of A below.
    EXPECT_NE(copy->head->ip, var("A")->head->ip);
    ASSERT_EQ(kqvt_define(table, "A", "any"), KQIP_DUPLICATE);
    EXPECT_EQ(entries(copy->head), (Strings{"10.0.0.0/8", "2001:db8::/32"}));
    kqvar_free(copy);
    EXPECT_EQ(kqvar_deep_copy(NULL), nullptr);
}

struct MemberCase {
    const char *value;
    const char *ip;
    int in;
};

const MemberCase kMemberCases[] = {
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "10.2.3.4", 1},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "10.1.255.255", 0},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "10.0.255.255", 1},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "11.0.0.0", 0},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "2001:db8::5", 1},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "2001:db9::", 0},
    {"[10.0.0.0/8,!10.1.0.0/16,2001:db8::/32]", "::ffff:10.2.3.4", 0},
    {"", "192.0.2.1", 1},
    {"any", "2001:db8::1", 1},
    {"[any,!10.0.0.0/8]", "10.9.9.9", 0},
    {"[any,!10.0.0.0/8]", "::ffff:10.9.9.9", 1},
    {"!10.0.0.0/8", "10.0.0.1", 0},
    {"!10.0.0.0/8", "11.0.0.1", 1},
    {"[2001:db8::/127,!2001:db8::1]", "2001:db8::", 1},
    {"[2001:db8::/127,!2001:db8::1]", "2001:db8::1", 0},
    {"0.0.0.0/0", "255.255.255.255", 1},
    {"::/0", "10.0.0.1", 0},
};

TEST_F(IpVar, Membership)
{
    for (const MemberCase &c : kMemberCases) {
        SCOPED_TRACE(std::string(c.ip) + " in " + c.value);
        // M is redefined in each round within one table, so from the second row on the result is
        // KQIP_DUPLICATE.
        ASSERT_TRUE(defined(kqvt_define(table, "M", c.value)));
        kqip_t ip;
        ASSERT_EQ(kqip_pton(c.ip, &ip), KQIP_SUCCESS);
        EXPECT_EQ(kqvar_ip_in(var("M"), &ip), c.in);
    }
    kqip_t ip;
    ASSERT_EQ(kqip_pton("10.0.0.1", &ip), KQIP_SUCCESS);
    EXPECT_EQ(kqvar_ip_in(NULL, &ip), 0);
    EXPECT_EQ(kqvar_ip_in(var("M"), NULL), 0);
}

TEST_F(IpVar, CompareIgnoresOrderNegationAndFlags)
{
    struct { const char *one; const char *two; KQIP_RET rc; } cases[] = {
        {"[10.0.0.1,10.0.0.2]", "[10.0.0.2,10.0.0.1]", KQIP_EQUAL},
        {"[10.0.0.1,!10.9.0.0/16]", "10.0.0.1", KQIP_EQUAL},
        {"[10.0.0.1,10.0.0.1]", "[10.0.0.1,10.0.0.2]", KQIP_FAILURE},
        {"[10.0.0.1,10.0.0.2]", "10.0.0.1", KQIP_FAILURE},
        {"10.0.0.1", "[10.0.0.1,10.0.0.2]", KQIP_FAILURE},
        {"10.0.0.0/8", "10.0.0.0/16", KQIP_EQUAL},
        {"10.0.0.1", "::1", KQIP_FAILURE},
        {"", "", KQIP_EQUAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.one) + " vs " + c.two);
        ASSERT_TRUE(defined(kqvt_define(table, "P", c.one)));
        ASSERT_TRUE(defined(kqvt_define(table, "Q", c.two)));
        EXPECT_EQ(kqvar_compare(var("P"), var("Q")), c.rc);
    }
    EXPECT_EQ(kqvar_compare(NULL, NULL), KQIP_EQUAL);
    // P still holds the last row's empty value here, so an existing variable without entries is
    // not the same as no variable.
    EXPECT_EQ(kqvar_compare(var("P"), NULL), KQIP_FAILURE);
    EXPECT_EQ(kqvar_compare(NULL, var("P")), KQIP_FAILURE);
}

#if KQ_FAILING_ALLOC
// Every allocation of a definition with references, brackets, negation and
// "any" is made to fail in turn. Each failure must be reported (never a
// success with entries missing) and leave the table as it was. A failure
// inside an address token's parse is reported as a parse error; one while
// copying a referenced variable as KQIP_ALLOC_ERR.
TEST_F(IpVar, ExhaustedMemoryIsReportedAtEveryStep)
{
    ASSERT_EQ(kqvt_define(table, "A", "[10.0.0.0/8,!10.1.0.0/16]"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "B", "[192.0.2.1,192.0.2.2]"), KQIP_SUCCESS);
    // X exists before the loop for two reasons: its old value can be checked after each failure,
    // and the run that finally succeeds is recognised by KQIP_DUPLICATE.
    ASSERT_EQ(kqvt_define(table, "X", "172.16.0.1"), KQIP_SUCCESS);
    const char *text = "X [$A,!$B,2001:db8::1,any]";

    KQIP_RET rc = KQIP_ALLOC_ERR;
    int alloc_errors = 0;
    long n = 0;
    // Run n fails allocation n, counted from 0, so the loop moves through the definition one
    // allocation at a time. It ends at the first result that is neither of the two failure codes;
    // 1000 only stops a loop that would never get there.
    for (; (rc == KQIP_ALLOC_ERR || rc == KQIP_INET_PARSE_ERR) && n < 1000; n++) {
        fail_countdown = n;
        rc = kqvt_add_str(table, text);
        // Disarmed before anything else runs. In the final round the call needed fewer allocations
        // than n allows, so the countdown is still active and would hit the strings built below.
        fail_countdown = -1;
        alloc_errors += rc == KQIP_ALLOC_ERR;
        if (rc != KQIP_DUPLICATE) {
            EXPECT_EQ(entries(var("X")->head), (Strings{"172.16.0.1/32"})) << n;
        }
    }
    ASSERT_EQ(rc, KQIP_DUPLICATE) << "after " << n << " allocations";
    // Makes sure that the copying of $A and $B was really reached, and that the loop did not pass
    // on parse errors alone.
    EXPECT_GT(alloc_errors, 10);
    EXPECT_EQ(entries(var("X")->head),
              (Strings{"any", "10.0.0.0/8", "2001:db8::1/128"}));
    // $B comes after $A in the text, so its two entries stand in front of A's, and within each
    // reference the order is kept.
    EXPECT_EQ(entries(var("X")->neg_head),
              (Strings{"!192.0.2.1/32", "!192.0.2.2/32", "!10.1.0.0/16"}));

    // A reference alone: every failure is an allocation error.
    for (n = 0, rc = KQIP_ALLOC_ERR; rc == KQIP_ALLOC_ERR && n < 1000; n++) {
        fail_countdown = n;
        rc = kqvt_add_str(table, "Y $A");
        fail_countdown = -1;
        if (rc != KQIP_SUCCESS) {
            // Y was never defined before, so a failed attempt must leave no trace of it, whereas X
            // above had an old value to keep.
            EXPECT_EQ(var("Y"), nullptr);
        }
    }
    ASSERT_EQ(rc, KQIP_SUCCESS);
    EXPECT_EQ(entries(var("Y")->head), (Strings{"10.0.0.0/8"}));

    // The joined definition text is the one allocation reported otherwise.
    fail_countdown = 0;
    // With the countdown at 0 the first allocation fails, the one that joins name and value. The
    // loops above call kqvt_add_str with text already joined and so never meet this case.
    rc = kqvt_define(table, "X", "10.0.0.1");
    fail_countdown = -1;
    EXPECT_EQ(rc, KQIP_FAILURE);

    for (n = 0; n < 8; n++) {
        fail_countdown = n;
        kqip_var_t *copy = kqvar_deep_copy(var("A"));
        fail_countdown = -1;
        // NULL is the only acceptable sign of failure; a copy that is returned must have both
        // lists complete. Rounds whose n lies beyond the allocations needed simply succeed.
        if (copy == NULL)
            continue;
        EXPECT_EQ(entries(copy->head), (Strings{"10.0.0.0/8"})) << n;
        EXPECT_EQ(entries(copy->neg_head), (Strings{"!10.1.0.0/16"})) << n;
        kqvar_free(copy);
    }
}
#endif

}  // namespace
