/*
 * Feeds short configuration texts to the parser and checks what becomes of the variables in them.
 * A definition ends up in one of two tables of the configuration record, text or IP, and the tests
 * look into those tables or expand references against the record. The fixture keeps the record
 * parsed last, so definitions have to come before expansions. Where exit status or printed notes
 * matter, the text is parsed in a child process.
 */
#include "vars.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fixtures/config_text.h"
#include "fixtures/harness.h"
#include "kqutil/kq_ipvar.h"
#include "parser.h"

using corvane_test::ChildResult;
using corvane_test::ConfigText;
using corvane_test::CountOf;
using corvane_test::RunInChild;

namespace {

enum Kind { TEXT, IP };

/* A definitions text followed by expansions checked against the record. */
class VarsTest : public ::testing::Test {
protected:
    CorvaneConfig *Define(const std::string &text) { return cv_ = conf_.Parse(text); }
    std::string Expand(const std::string &in)
    {
        // ExpandVars takes a writable string and may return that same pointer, so the result is
        // copied into the returned string before the local goes away.
        std::string copy = in;
        return ExpandVars(cv_, copy.data());
    }
    ConfigText conf_;
    CorvaneConfig *cv_ = nullptr;
};

// Under var the value decides: two ranges need brackets to be a list, and any stays text unless
// ipvar is used. A reference takes the kind of what it names, so Y is IP through $N and text
// through $T.
TEST_F(VarsTest, ValuesThatReadAsAddressListsBecomeIpVariables)
{
    struct Case {
        const char *defs;
        const char *name;
        Kind kind;
    } cases[] = {
        {"var X 10.1.0.0/16", "X", IP},
        {"ipvar X 10.1.0.0/16", "X", IP},
        {"var X 10.1.0.0/16,10.2.0.0/16", "X", TEXT},
        {"var X [10.1.0.0/16,10.2.0.0/16]", "X", IP},
        {"var X ![10.1.2.0/24,10.3.0.0/16]", "X", IP},
        {"var X 1.2.3", "X", TEXT},
        {"var X any", "X", TEXT},
        {"ipvar X any", "X", IP},
        {"var X fe80::1", "X", IP},
        {"var X 1:2", "X", TEXT},
        {"ipvar N 10.0.0.0/8\nvar Y $N", "Y", IP},
        {"ipvar N 10.0.0.0/8\nvar Y [$N,192.0.2.1]", "Y", IP},
        {"var T abc\nvar Y $T", "Y", TEXT},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        CorvaneConfig *cv = conf.Parse(std::string(c.defs) + "\n");
        bool ip = kqvt_lookup_var(cv->ip_vartable, c.name) != nullptr;
        VarEntry *e = cv->var_table;
        bool text = false;
        // The text table is a ring, so the walk ends on coming back to its head; an empty table is
        // null and has to be tested first.
        if (e != nullptr)
            do {
                text |= strcmp(e->name, c.name) == 0;
                e = e->next;
            } while (e != cv->var_table);
        EXPECT_EQ(ip, c.kind == IP) << c.defs;
        EXPECT_EQ(text, c.kind == TEXT) << c.defs;
    }
}

TEST_F(VarsTest, TextVariablesAreOnePerNameWhateverTheCase)
{
    ChildResult r = conf_.ParseInChild("var Port 80\nvar PORT 81\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Var 'Port' redefined\n"), std::string::npos) << r.err;

    // The second definition replaces the value and keeps the first spelling of the name. Two
    // entries form the ring, so next and prev of the head are the same.
    Define("var Port 80\nvar PORT 81\nvar other 1\n");
    ASSERT_NE(cv_->var_table, nullptr);
    EXPECT_STREQ(cv_->var_table->name, "Port");
    EXPECT_STREQ(cv_->var_table->value, "81");
    EXPECT_STREQ(cv_->var_table->next->name, "other");
    EXPECT_EQ(cv_->var_table->next->next, cv_->var_table);
    EXPECT_EQ(cv_->var_table->prev, cv_->var_table->next);
    /* a reference is stored as written */
    Define("var T abc\nvar Y $T\n");
    EXPECT_EQ(Expand("$Y"), "$T");
}

TEST_F(VarsTest, DefinitionErrors)
{
    struct Case {
        const char *text;
        int line;
        const char *message;
    } cases[] = {
        {"var X", 1, "Missing argument to X"},
        {"ipvar X a b", 1, "Missing argument to X"},
        {"ipvar X 1.2.3.4\nvar X 5", 2, "Can not redefine variable name X to be of type 'var'. Use a different name."},
        {"var x 5\nipvar X 1.2.3.4", 2, "Can not redefine variable name X to be of type 'ipvar'. Use a different name."},
        {"var X [10.0.0.0/8,!10.0.0.0/8]", 1,
         "Negated IP ranges that are more general than non-negated ranges are not allowed. Consider inverting the logic in X."},
        {"var X 10.0.0.0/33", 1, "Failed to parse the IP address: 10.0.0.0/33."},
        /* ipvar lines and references get the same checks as var lines */
        {"ipvar X [10.0.0.0/8,!10.0.0.0/8]", 1,
         "Negated IP ranges that are more general than non-negated ranges are not allowed. Consider inverting the logic in X."},
        {"ipvar X !any", 1, "!any is not allowed in X."},
        {"ipvar X 10.0.0.0/33", 1, "Failed to parse the IP address: 10.0.0.0/33."},
        {"ipvar X [10.0.0.1", 1, "Failed to parse the IP address: [10.0.0.1."},
        {"ipvar A any\nvar X !$A", 2, "!any is not allowed in X."},
        {"ipvar A [10.0.0.0/8,!10.1.0.0/16]\nvar X !$A", 2,
         "Negated IP ranges that are more general than non-negated ranges are not allowed. Consider inverting the logic in X."},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        EXPECT_TRUE(conf.FailsAt(std::string(c.text) + "\n", c.line, c.message));
    }
}

TEST_F(VarsTest, IpRedefinitionIsOnlyANote)
{
    // The third line is a var, but its value is an address, so it redefines the IP variable X;
    // plain text would be a type clash.
    ChildResult r = conf_.ParseInChild("ipvar X 1.2.3.4\nipvar X 5.6.7.8\nvar X 9.9.9.9\nipvar x 1.1.1.1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(conf_.path() + "(2) Var 'X' redefined.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(conf_.path() + "(3) Var 'X' redefined.\n"), std::string::npos) << r.err;
    /* the IP table compares with regard to case */
    Define("ipvar X 1.2.3.4\nvar x 5\n");
    EXPECT_EQ(Expand("$x"), "5");
}

// An undefined name takes the default after :- and a defined one ignores it. Double quotes hold
// references back, even when the closing quote is missing; a backslash does not. An IP variable
// expands to its own name, not its addresses.
TEST_F(VarsTest, Expansion)
{
    Define("var T abc\nipvar HOME_NET 10.0.0.0/8\n");
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"$T/x", "abc/x"},
        {"$(T)x", "abcx"},
        {"$(NOPE:-dflt)", "dflt"},
        {"$(T:-dflt)", "abc"},
        {"$(T:x)", "abc"},
        {"$(T:)", "abc"},
        {"$(T", "abc"},
        {"a \"$T\" $T", "a \"$T\" abc"},
        {"\"odd $T", "\"odd $T"},
        {"a\\$T", "a\\abc"},
        {"$HOME_NET", "HOME_NET"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Expand(c.in), c.out) << c.in;

    // Text without a dollar sign comes back as the same pointer; with one, even in quotes, the
    // result is in another buffer.
    char plain[] = "no references";
    EXPECT_EQ(ExpandVars(cv_, plain), plain);
    char quoted[] = "\"$T\"";
    char *q = ExpandVars(cv_, quoted);
    EXPECT_NE(q, quoted);
    EXPECT_STREQ(q, "\"$T\"");
}

TEST_F(VarsTest, BareNamesRunOverLettersDigitsAndUnderscores)
{
    // The longest run is the name, so a$T_b finds T_b and not T followed by _b.
    Define("var T abc\nvar T_b tb\n");
    EXPECT_EQ(Expand("a$T_b"), "atb");
    EXPECT_EQ(Expand("$T-b"), "abc-b");
}

TEST_F(VarsTest, ReferenceLengthLimit)
{
    // 126 characters is the longest name replaced wherever it stands. Beyond it, bracketed
    // references come through unchanged and raise no error.
    std::string n126(126, 'n');
    std::string n127(127, 'n');
    Define("var " + n126 + " short\nvar " + n127 + " long\n");
    EXPECT_EQ(Expand("$" + n126 + " x"), "short x");
    EXPECT_EQ(Expand("$(" + n126 + ")x"), "shortx");
    /* 127 characters are a reference only when the text ends right there */
    EXPECT_EQ(Expand("$" + n127), "long");
    EXPECT_EQ(Expand("$(" + n127 + ")x"), "$(" + n127 + ")x");
    EXPECT_EQ(Expand("$(" + n127 + "n)"), "$(" + n127 + "n)");
}

TEST_F(VarsTest, ResultIsCutAtTheBuffer)
{
    // Three values make 90000 characters; two fit whole and the third is cut after 5534.
    std::string value(30000, 'v');
    Define("var V " + value + "\n");
    std::string out = Expand("$V$V$V");
    EXPECT_EQ(out.size(), 65534u);
    EXPECT_EQ(out, std::string(65534, 'v'));
}

// The text behind :? is the message, with a standard one when it is empty, and an empty :- default
// counts as none. The name %s%n has to appear as written, not act as a format.
TEST_F(VarsTest, ExpansionErrors)
{
    struct Case {
        const char *in;
        const char *message;
    } cases[] = {
        {"$(NOPE:?no NOPE here)", "no NOPE here"},
        {"$(NOPE:?)", "Undefined variable \"NOPE\"."},
        {"$(NOPE:-)", "Undefined variable name: NOPE."},
        {"$NOPE", "Undefined variable name: NOPE."},
        {"x $", "Undefined variable name: ."},
        {"$ x", "Undefined variable name: ."},
        {"$(%s%n)", "Undefined variable name: %s%n."},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        ChildResult r = conf.ParseInChild(std::string("var T abc\nconfig logdir: ") + c.in + "\n");
        EXPECT_EQ(r.status, 1) << c.in;
        EXPECT_NE(r.err.find(conf.ErrorAt(2, c.message)), std::string::npos) << c.in << "\n" << r.err;
        /* the position is named once, by the error line itself */
        EXPECT_EQ(CountOf(r.err, conf.path() + "(2)"), 1u) << c.in << "\n" << r.err;
    }
}

TEST_F(VarsTest, VarGetLooksInTheRecordBeingConfigured)
{
    Define("var T abc\nipvar N 10.0.0.0/8\n");
    EXPECT_EQ(VarGet("T"), nullptr);

    // VarGet takes no record; it reads this global and gives null while that is unset. An
    // undefined name ends the process, hence the child, which has to run before the global is
    // cleared again.
    corvane_conf_for_parsing = cv_;
    EXPECT_STREQ(VarGet("t"), "abc");
    EXPECT_STREQ(VarGet("N"), "N");
    ChildResult r = RunInChild([] { VarGet("NOPE"); });
    corvane_conf_for_parsing = nullptr;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Undefined variable name: NOPE.\n"), std::string::npos) << r.err;
}

TEST_F(VarsTest, TablesAreRebuiltAndFreed)
{
    Define("var T abc\nipvar N 10.0.0.0/8\n");
    // A filled record can be initialised again, which leaves no text variables and an empty IP
    // table. Both calls accept a null record.
    InitVarTables(cv_);
    EXPECT_EQ(cv_->var_table, nullptr);
    ASSERT_NE(cv_->ip_vartable, nullptr);
    EXPECT_EQ(cv_->ip_vartable->head, nullptr);
    VarTablesFree(cv_);
    EXPECT_EQ(cv_->ip_vartable, nullptr);
    VarTablesFree(nullptr);
    InitVarTables(nullptr);
}

// The result is 1 when the outer brackets, after an optional !, close around the whole value: [a]b
// is balanced but runs on past its bracket, and [a]] closes one too many.
TEST(VarsHelpersTest, ListShapes)
{
    struct Case {
        const char *value;
        int brackets;
    } cases[] = {
        {"[a]", 1}, {"![a,b]", 1}, {"[[a],[b]]", 1}, {"[a]]", 0}, {"a]", 0}, {"[a", 0}, {"[a]b", 0}, {"]a[", 0},
    };
    for (const Case &c : cases) {
        std::string v = c.value;
        EXPECT_EQ(CheckBrackets(v.data()), c.brackets) << c.value;
    }
}

} // namespace
