// The variable table: name order, redefinition in place, look-up by name
// and the debugging prints.
#include "kqutil/kq_ipvar.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Holds one empty table per test and two helpers that turn its state into plain values: the names
// in link order, and the text that a print function writes.
class VarTable : public ::testing::Test {
protected:
    void SetUp() override { table = kqvt_alloc_table(); ASSERT_NE(table, nullptr); }
    void TearDown() override { kqvt_free_table(table); }

    // Walks the links from head to the end, so comparing the result checks the order and also that
    // no variable was lost or left in twice.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (kqip_var_t *v = table->head; v != NULL; v = v->next)
            out.push_back(v->name);
        return out;
    }

    // What a print function writes, read back through a memory stream.
    template <typename F> std::string printed(F print)
    {
        char *buf = NULL;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        print(f);
        // The stream must be closed before buf and len are read: open_memstream sets them only on
        // a flush or close. The buffer then belongs to the caller, so it is freed once the string
        // has its copy.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    }

    vartable_t *table = nullptr;
};

TEST_F(VarTable, KeepsNamesSortedAndCaseSensitive)
{
    // Defined out of order on purpose. Upper case sorts before lower case, and a name sorts before
    // a longer one that starts with it, so A precedes A_2. "home" and "HOME" both return
    // KQIP_SUCCESS because they are different names.
    for (const char *name : {"B", "A", "C", "home", "HOME", "A_2"})
        EXPECT_EQ(kqvt_define(table, name, "10.0.0.1"), KQIP_SUCCESS) << name;
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "A_2", "B", "C", "HOME", "home"}));
}

TEST_F(VarTable, RedefinitionReplacesInPlace)
{
    // Three names give X a neighbour on each side, while A and Z cover the two ends of the list
    // later on.
    for (const char *name : {"A", "X", "Z"})
        ASSERT_EQ(kqvt_define(table, name, "10.0.0.1"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "X", "[192.0.2.1,192.0.2.2]"), KQIP_DUPLICATE);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "X", "Z"}));
    kqip_var_t *x = kqvt_lookup_var(table, "X");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(kqip_to_str(x->head->ip), "192.0.2.1");
    EXPECT_STREQ(kqip_to_str(x->head->next->ip), "192.0.2.2");

    // A failing redefinition keeps the old variable.
    EXPECT_EQ(kqvt_define(table, "X", "[10.0.0.1"), KQIP_UNMATCHED_BRACKET);
    // The same pointer as before: the new text is parsed in full before the table is touched, so
    // an unclosed bracket cannot cost the old variable.
    EXPECT_EQ(kqvt_lookup_var(table, "X"), x);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "X", "Z"}));

    // Redefining the first and the last variable keeps the links whole.
    EXPECT_EQ(kqvt_define(table, "A", "any"), KQIP_DUPLICATE);
    EXPECT_EQ(kqvt_define(table, "Z", "any"), KQIP_DUPLICATE);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "X", "Z"}));
}

TEST_F(VarTable, DefineArguments)
{
    EXPECT_EQ(kqvt_define(table, NULL, "10.0.0.1"), KQIP_ARG_ERR);
    EXPECT_EQ(kqvt_define(table, "X", NULL), KQIP_ARG_ERR);
    // A missing table is KQIP_FAILURE, while a missing name or value is KQIP_ARG_ERR. kqvt_add_str
    // answers KQIP_FAILURE for either argument.
    EXPECT_EQ(kqvt_define(NULL, "X", "10.0.0.1"), KQIP_FAILURE);
    EXPECT_EQ(kqvt_add_str(NULL, "X 10.0.0.1"), KQIP_FAILURE);
    EXPECT_EQ(kqvt_add_str(table, NULL), KQIP_FAILURE);
    EXPECT_EQ(kqvt_define(table, "-X", "10.0.0.1"), KQIP_ARG_ERR);
    EXPECT_EQ(kqvt_define(table, "X", ""), KQIP_SUCCESS);
    EXPECT_EQ(kqvt_lookup_var(table, "X")->head, nullptr);
    // The failed definitions above left nothing behind; X is here only because an empty value is a
    // valid one.
    EXPECT_EQ(names(), (std::vector<std::string>{"X"}));
}

TEST_F(VarTable, LookupEndsTheNameWhereAReferenceEnds)
{
    // HOME is the beginning of HOME_NET and differs from home only in case, so a look-up that
    // compared just a prefix, or ignored case, would find the wrong one.
    ASSERT_EQ(kqvt_define(table, "HOME", "10.0.0.0/8"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "HOME_NET", "10.1.0.0/16"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "home", "10.2.0.0/16"), KQIP_SUCCESS);
    kqip_var_t *home = kqvt_lookup_var(table, "HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home->name, "HOME");

    // One leading '$' is skipped, and the name ends at a blank, a tab, ']' or a backslash. A comma
    // does not end it, so "$HOME,x" finds nothing and a caller must cut a list item off before
    // looking it up.
    struct { const char *name; const char *found; } cases[] = {
        {"$HOME", "HOME"}, {"HOME", "HOME"}, {"HOME]", "HOME"}, {"HOME x", "HOME"},
        {"HOME\tx", "HOME"}, {"HOME\\x", "HOME"}, {"$HOME_NET]]", "HOME_NET"},
        {"home", "home"}, {"$HOME,x", NULL}, {"$$HOME", NULL}, {"HOM", NULL},
        {"HOMEX", NULL}, {"$", NULL}, {"", NULL}, {" HOME", NULL}, {"Home", NULL},
    };
    for (const auto &c : cases) {
        kqip_var_t *v = kqvt_lookup_var(table, c.name);
        if (c.found == NULL) {
            EXPECT_EQ(v, nullptr) << c.name;
        } else {
            ASSERT_NE(v, nullptr) << c.name;
            EXPECT_STREQ(v->name, c.found) << c.name;
        }
    }
    EXPECT_EQ(kqvt_lookup_var(NULL, "HOME"), nullptr);
    EXPECT_EQ(kqvt_lookup_var(table, NULL), nullptr);
}

TEST_F(VarTable, AddToVarParsesThenValidates)
{
    ASSERT_EQ(kqvt_define(table, "A", "192.0.2.0/24"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "V", "10.0.0.0/8"), KQIP_SUCCESS);
    kqip_var_t *v = kqvt_lookup_var(table, "V");
    EXPECT_EQ(kqvt_add_to_var(table, v, "[$A,!10.9.0.0/16]"), KQIP_SUCCESS);
    EXPECT_STREQ(kqip_to_str(v->head->ip), "192.0.2.0");
    EXPECT_EQ(kqvt_add_to_var(table, v, "!192.0.0.0/8"), KQIP_CONFLICT);
    EXPECT_EQ(kqvt_add_to_var(table, v, "$NOPE"), KQIP_LOOKUP_FAILURE);
    EXPECT_EQ(kqvt_add_to_var(NULL, v, "10.0.0.1"), KQIP_ARG_ERR);
    EXPECT_EQ(kqvt_add_to_var(table, NULL, "10.0.0.1"), KQIP_ARG_ERR);
    EXPECT_EQ(kqvt_add_to_var(table, v, NULL), KQIP_ARG_ERR);
}

TEST_F(VarTable, DebuggingPrints)
{
    ASSERT_EQ(kqvt_define(table, "N", "[10.0.0.2,!10.0.0.0/31,10.0.0.1]"), KQIP_CONFLICT);
    ASSERT_EQ(kqvt_define(table, "N", "[10.0.0.2,!10.0.0.3,10.0.0.1]"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "E", ", ,"), KQIP_SUCCESS);
    ASSERT_EQ(kqvt_define(table, "Y", "any"), KQIP_SUCCESS);
    kqip_var_t *n = kqvt_lookup_var(table, "N");
    kqip_var_t *y = kqvt_lookup_var(table, "Y");

    // Negated entries are not printed with their variable, only by the
    // list printer.
    EXPECT_EQ(printed([&](FILE *f) { kqvar_print(f, n); }),
              "Name: N\n\t 10.0.0.1\n\t 10.0.0.2\n");
    EXPECT_EQ(printed([&](FILE *f) { kqip_set_print(f, n->neg_head); }), "\t!10.0.0.3\n");
    EXPECT_EQ(printed([&](FILE *f) { kqvar_print(f, kqvt_lookup_var(table, "E")); }),
              "[no variable]\n");
    EXPECT_EQ(printed([&](FILE *f) { kqvar_print(f, NULL); }), "[no variable]\n");

    char any_line[64];
    // An "any" entry is printed with its pointer, which changes from run to run and whose %p form
    // depends on the C library. The expected line is therefore built with the same format from the
    // real entry.
    snprintf(any_line, sizeof any_line, "\t%p: <any>\n", static_cast<void *>(y->head));
    EXPECT_EQ(printed([&](FILE *f) { kqvar_print(f, y); }), std::string("Name: Y\n") + any_line);

    char head[64];
    snprintf(head, sizeof head, "(Table %p)\n", static_cast<void *>(table));
    // The order is by name, E, N, Y, with an empty line after each. E has no entries, so its place
    // shows "[no variable]" without its name.
    EXPECT_EQ(printed([&](FILE *f) { kqip_print_table(f, table); }),
              std::string(head) + "[no variable]\n\n" + "Name: N\n\t 10.0.0.1\n\t 10.0.0.2\n\n" +
                  "Name: Y\n" + any_line + "\n");

    // A NULL stream must simply be put up with, as there is no output to compare. A NULL table, in
    // contrast to a NULL variable, prints nothing at all, not even the heading.
    kqvar_print(NULL, n);
    kqip_print_table(NULL, table);
    EXPECT_EQ(printed([&](FILE *f) { kqip_print_table(f, NULL); }), "");
    kqvt_free_table(NULL);
}

}  // namespace
