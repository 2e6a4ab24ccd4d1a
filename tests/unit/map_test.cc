// Classification, reference and signature maps, read from small map files
// written in the layouts detection engines ship.
#include "map.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conf.h"

namespace {

// One expected entry of a signature's reference list. ExpectRefs compares by position, so rows
// stand in list order, which is the reverse of the map line: a line naming nessus, then cve, then
// bugtraq is expected as bugtraq, cve, nessus.
struct RefExpect {
    const char *system;
    const char *id;
    const char *url;  // null: the system has no URL
};

// Gives each test a fresh configuration record and a private directory for its map files. The
// helpers write a text to a file, name it in the record, run the real reader and hand back what it
// wrote to standard error, so a test can check the resulting lists and the messages together.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the template is copied to a
        // writable buffer and ended with a NUL by hand.
        std::string tmpl = testing::TempDir() + "corvane_map_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        cv_ = CorvaneConfNew();
        // GetSigByGidSid and ParseGenMapLine take no record as an argument and work on this
        // global. It has to be the same record the readers fill, or the look-ups would search
        // another list.
        corvane_conf = cv_;
    }

    void TearDown() override
    {
        // The lists and strings hang off the record, and free(cv_) releases just the struct
        // itself, so they have to go first.
        FreeSigNodes(&cv_->sigHead);
        FreeClassifications(&cv_->classifications);
        FreeReferences(&cv_->references);
        free(cv_->class_file);
        free(cv_->sid_msg_file);
        free(cv_->gen_msg_file);
        free(cv_);
        corvane_conf = nullptr;
        // A test that writes the same map name twice leaves its path here twice. The second unlink
        // then fails, which does no harm; what counts is that the directory is empty before rmdir.
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    // Writes text under name in the test's directory and returns the path. Writing the same name
    // again replaces the earlier content.
    std::string Write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // disk before a reader opens the path. Binary mode keeps CR LF line ends as the test wrote
        // them.
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
        return path;
    }

    // Reads text as the sid-msg map and returns what the reader logged.
    std::string ReadSid(const std::string &text, int expect_rc = 0)
    {
        // The previous path is freed because a test may read several maps. The signature list and
        // sidmap_version are left as they are: a test that wants a fresh start or a new version
        // detection has to clear them itself.
        free(cv_->sid_msg_file);
        cv_->sid_msg_file = strdup(Write("sid-msg.map", text).c_str());
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function returning
        // a string cannot do, and the capture below has to be ended even when the return code is
        // wrong.
        EXPECT_EQ(ReadSidFile(cv_), expect_rc);
        return testing::internal::GetCapturedStderr();
    }

    // Reads text as the gen-msg map. Entries join those already on the list, and the defaults they
    // get depend on the sidmap_version left by an earlier ReadSid, so the order of the two calls
    // matters.
    std::string ReadGen(const std::string &text)
    {
        free(cv_->gen_msg_file);
        cv_->gen_msg_file = strdup(Write("gen-msg.map", text).c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadGenFile(cv_), 0);
        return testing::internal::GetCapturedStderr();
    }

    std::string ReadClasses(const std::string &text)
    {
        free(cv_->class_file);
        cv_->class_file = strdup(Write("classification.config", text).c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadClassificationFile(cv_), 0);
        return testing::internal::GetCapturedStderr();
    }

    std::string ReadRefs(const std::string &text)
    {
        // The reference reader takes its path as an argument instead of from a field of the
        // record, so there is no earlier string to free. It wants a char *, hence data().
        std::string path = Write("reference.config", text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadReferenceFile(cv_, path.data()), 0);
        return testing::internal::GetCapturedStderr();
    }

    // Counts the nodes on the list now. GetSigByGidSid appends a node when it finds none, so a
    // count that is unchanged after look-ups proves that each of them hit an entry that was there
    // before.
    size_t SigCount() const
    {
        size_t n = 0;
        for (SigNode *sn = cv_->sigHead; sn != nullptr; sn = sn->next)
            n++;
        return n;
    }

    size_t ClassCount() const
    {
        size_t n = 0;
        for (ClassType *ct = cv_->classifications; ct != nullptr; ct = ct->next)
            n++;
        return n;
    }

    // Walks the list and the expected rows in step, then checks that nothing is left over. A
    // failed ASSERT ends this helper but not the test that called it.
    static void ExpectRefs(const SigNode *sn, const std::vector<RefExpect> &want)
    {
        const ReferenceNode *ref = sn->refs;
        for (const RefExpect &w : want) {
            ASSERT_NE(ref, nullptr) << "missing reference " << w.system << "," << w.id;
            // An entry has a system node even when no reference file defined that system; the node
            // then carries the name and no URL.
            ASSERT_NE(ref->system, nullptr);
            EXPECT_STREQ(ref->system->name, w.system);
            EXPECT_STREQ(ref->id, w.id);
            if (w.url == nullptr)
                EXPECT_EQ(ref->system->url, nullptr) << w.system;
            else
                EXPECT_STREQ(ref->system->url, w.url);
            ref = ref->next;
        }
        EXPECT_EQ(ref, nullptr) << "more references than expected";
    }

    std::string dir_;
    std::vector<std::string> files_;
    CorvaneConfig *cv_ = nullptr;
};

// ---- classification file -------------------------------------------------

struct ClassRow {
    // Label of the row, shown by SCOPED_TRACE when a check fails.
    const char *form;
    const char *line;
    const char *type;  // null: nothing is added
    const char *name;
    // Leading digits of the third field: "4 or so" gives 4, "2,extra" gives 2, and a word such as
    // "high" gives 0.
    uint32_t priority;
    const char *log;   // expected in the messages, or ""
};

// Fields are split at commas and trimmed; a comma after a backslash stays in the text and the
// backslash goes, so "Policy\\, Corporate" reads as "Policy, Corporate". Too few fields give a
// message, while a line with no colon, or with nothing after it, is passed over silently. The
// message for the short line has two blanks because the text after the colon is quoted with its
// own leading blank.
const ClassRow kClassRows[] = {
    {"plain", "config classification: web-attack,Web Application Attack,1\n", "web-attack",
     "Web Application Attack", 1, ""},
    {"leading blanks and tabs", " \t config classification: unknown,Unknown Traffic,3\n", "unknown",
     "Unknown Traffic", 3, ""},
    {"blanks around fields", "config classification:  bad-unknown , Potentially Bad Traffic ,  2 \n",
     "bad-unknown", "Potentially Bad Traffic", 2, ""},
    {"escaped comma in description",
     "config classification: policy,Policy\\, Corporate Violation,1\n", "policy",
     "Policy, Corporate Violation", 1, ""},
    {"priority word", "config classification: odd,Odd Priority,high\n", "odd", "Odd Priority", 0, ""},
    {"digits then text", "config classification: mixed,Mixed,4 or so\n", "mixed", "Mixed", 4, ""},
    {"third field takes the rest", "config classification: rest,Rest,2,extra\n", "rest", "Rest", 2,
     ""},
    {"CR LF line end", "config classification: win,Windows Line,5\r\n", "win", "Windows Line", 5, ""},
    {"two fields", "config classification: short,Only Two\n", nullptr, nullptr, 0,
     ": Invalid classification config:  short,Only Two\n"},
    {"comment", "# config classification: no,Not Read,1\n", nullptr, nullptr, 0, ""},
    {"indented comment", "\t# config classification: no,Not Read,1\n", nullptr, nullptr, 0, ""},
    {"empty line", "\n", nullptr, nullptr, 0, ""},
    {"no colon", "config classification web,Web,1\n", nullptr, nullptr, 0, ""},
    {"nothing after the colon", "config classification:   \n", nullptr, nullptr, 0, ""},
};

TEST_F(MapTest, ClassificationLineForms)
{
    for (const ClassRow &row : kClassRows) {
        SCOPED_TRACE(row.form);
        // Starting from an empty list makes the numbering begin again, which is why id 1 is
        // expected for each row that adds an entry.
        FreeClassifications(&cv_->classifications);
        std::string log = ReadClasses(row.line);
        EXPECT_EQ(log, row.log);
        if (row.type == nullptr) {
            EXPECT_EQ(cv_->classifications, nullptr);
            continue;
        }
        ASSERT_EQ(ClassCount(), 1u);
        ClassType *ct = cv_->classifications;
        EXPECT_STREQ(ct->type, row.type);
        EXPECT_STREQ(ct->name, row.name);
        EXPECT_EQ(ct->priority, row.priority);
        EXPECT_EQ(ct->id, 1u);
        // The node that had id 1 in an earlier row has been freed by now, so the look-up must give
        // the new node and nothing it remembered from before.
        EXPECT_EQ(ClassTypeLookupById(cv_, 1), ct);
    }
}

TEST_F(MapTest, ClassificationFileAsShippedNumbersInOrderAndRefusesDuplicates)
{
    // Seven definitions, of which one repeats a type in other letter case. The repeat is refused
    // and uses up no number: attempted-recon has id 4, trojan-activity 5 and
    // web-application-attack 6.
    std::string log = ReadClasses(
        "#\n"
        "# config classification:shortname,short description,priority\n"
        "#\n"
        "\n"
        "config classification: not-suspicious,Not Suspicious Traffic,3\n"
        "config classification: unknown,Unknown Traffic,3\n"
        "config classification: bad-unknown,Potentially Bad Traffic, 2\n"
        "config classification: attempted-recon,Attempted Information Leak,2\n"
        "config classification: ATTEMPTED-RECON,Shadowing Definition,1\n"
        "config classification: trojan-activity,A Network Trojan was Detected, 1\n"
        "config classification: web-application-attack,Web Application Attack,1\n");
    EXPECT_EQ(log, ": Duplicate classification \"ATTEMPTED-RECON\"found, ignoring this line\n");
    ASSERT_EQ(ClassCount(), 6u);

    // The type is compared without regard to case. The text and priority are those of the first
    // definition, so the refused line changed nothing.
    ClassType *recon = ClassTypeLookupByType(cv_, (char *)"Attempted-Recon");
    ASSERT_NE(recon, nullptr);
    EXPECT_STREQ(recon->name, "Attempted Information Leak");
    EXPECT_EQ(recon->id, 4u);
    EXPECT_EQ(recon->priority, 2u);

    ClassType *web = ClassTypeLookupById(cv_, 6);
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web->type, "web-application-attack");
    EXPECT_EQ(cv_->classifications, web);  // newest first
    // Ids run from 1 to 6 here, so the numbers on either side find nothing and return null instead
    // of a made-up entry.
    EXPECT_EQ(ClassTypeLookupById(cv_, 7), nullptr);
    EXPECT_EQ(ClassTypeLookupById(cv_, 0), nullptr);

    // A classification pushed later, as the config option does, is found
    // by id although the list was looked up before.
    ClassType *extra = (ClassType *)calloc(1, sizeof(ClassType));
    // The node joins the record's list, which TearDown releases, so the node and its strings come
    // from the heap and are not freed here.
    extra->type = strdup("policy-violation");
    extra->name = strdup("Potential Corporate Privacy Violation");
    extra->priority = 1;
    // The return value is the id given to the new entry, one above the highest in use: 6 + 1 = 7.
    EXPECT_EQ(AddClassificationConfig(cv_, extra), 7);
    EXPECT_EQ(ClassTypeLookupById(cv_, 7), extra);
    EXPECT_EQ(ClassTypeLookupByTypePure(cv_->classifications, nullptr), nullptr);
    EXPECT_EQ(ClassTypeLookupByTypePure(nullptr, (char *)"unknown"), nullptr);
}

// Without a record or a file name the classification reader returns 1 and tries no file; a named
// file that cannot be opened gives -1 and an error with the system's reason. The sid and gen
// readers use other codes for these cases, see MissingSidAndGenFiles.
TEST_F(MapTest, MissingClassificationAndReferenceFiles)
{
    EXPECT_EQ(ReadClassificationFile(nullptr), 1);
    EXPECT_EQ(ReadClassificationFile(cv_), 1);  // none named

    cv_->class_file = strdup((dir_ + "/absent.config").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadClassificationFile(cv_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Unable to open Classification file '" + dir_ +
                  "/absent.config' (No such file or directory)\n");

    std::string ref = dir_ + "/absent-ref.config";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadReferenceFile(cv_, ref.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Unable to open Reference file '" + ref + "' (No such file or directory)\n");
}

TEST_F(MapTest, ClassTypeLookupByIdWithoutConfigurationIsFatal)
{
    // The call ends the process, so it runs in a child. The test wants exit status 1 and this text
    // somewhere on the child's standard error.
    EXPECT_EXIT(ClassTypeLookupById(nullptr, 1), testing::ExitedWithCode(1), "Corvane config is NULL");
}

// ---- reference file --------------------------------------------------------

struct RefSysRow {
    const char *form;
    const char *line;
    const char *name;  // null: nothing is added
    // Null when the line names a system without a URL, or when it adds nothing.
    const char *url;
};

const RefSysRow kRefSysRows[] = {
    {"name and URL", "config reference: bugtraq   http://www.securityfocus.com/bid/\n", "bugtraq",
     "http://www.securityfocus.com/bid/"},
    {"URL with query", "config reference: cve http://cve.mitre.org/cgi-bin/cvename.cgi?name=\n",
     "cve", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="},
    {"URL with blank inside", "config reference: odd http://x.test/a b\n", "odd",
     "http://x.test/a b"},
    {"name only", "config reference: local\n", "local", nullptr},
    {"name and trailing blanks", "config reference: local   \n", "local", nullptr},
    {"indented", "\tconfig reference: url http://\n", "url", "http://"},
    {"CR LF line end", "config reference: nessus http://cgi.nessus.org/plugins/dump.php3?id=\r\n",
     "nessus", "http://cgi.nessus.org/plugins/dump.php3?id="},
    {"comment", "#config reference: no http://no/\n", nullptr, nullptr},
    {"no colon", "config reference cve cve.test/\n", nullptr, nullptr},
    {"first colon splits", "config reference cve http://x/\n", "//x/", nullptr},
    {"nothing after the colon", "config reference:\n", nullptr, nullptr},
};

TEST_F(MapTest, ReferenceLineForms)
{
    for (const RefSysRow &row : kRefSysRows) {
        SCOPED_TRACE(row.form);
        FreeReferences(&cv_->references);
        // No form gives a message, not even those whose line adds nothing.
        EXPECT_EQ(ReadRefs(row.line), "");
        if (row.name == nullptr) {
            EXPECT_EQ(cv_->references, nullptr);
            continue;
        }
        ReferenceSystemNode *rs = cv_->references;
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(rs->next, nullptr);
        EXPECT_STREQ(rs->name, row.name);
        if (row.url == nullptr)
            EXPECT_EQ(rs->url, nullptr);
        else
            EXPECT_STREQ(rs->url, row.url);
    }
}

// New systems go to the head of the list, and the look-up ignores case and takes the first match.
// A second definition therefore does not replace the first: both nodes stay, and the older one is
// just no longer reached by name.
TEST_F(MapTest, LaterReferenceSystemHidesEarlierOne)
{
    ReadRefs("config reference: cve http://old.test/\n"
             "config reference: CVE http://new.test/\n");
    ReferenceSystemNode *rs = ReferenceSystemLookup(cv_->references, (char *)"cve");
    ASSERT_NE(rs, nullptr);
    EXPECT_STREQ(rs->url, "http://new.test/");
    ASSERT_NE(rs->next, nullptr);
    EXPECT_STREQ(rs->next->url, "http://old.test/");
    EXPECT_EQ(ReferenceSystemLookup(cv_->references, nullptr), nullptr);
    EXPECT_EQ(ReferenceSystemLookup(cv_->references, (char *)"nessus"), nullptr);
}

// A missing name is reported and adds nothing; a missing list head returns null as well. The
// record's list has to stay empty after both calls.
TEST_F(MapTest, ReferenceSystemAddArguments)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReferenceSystemAdd(&cv_->references, nullptr, (char *)"http://x/"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NULL reference system name\n");
    EXPECT_EQ(ReferenceSystemAdd(nullptr, (char *)"cve", nullptr), nullptr);
    EXPECT_EQ(cv_->references, nullptr);
}

TEST_F(MapTest, FPrintReferenceForms)
{
    // These two systems are on the record's list and are released in TearDown. The references
    // below live on the stack and are attached to no signature, so nothing tries to free them or
    // their literals.
    ReferenceSystemNode *with_url = ReferenceSystemAdd(&cv_->references, (char *)"cve",
                                                       (char *)"http://cve.test/?name=");
    ReferenceSystemNode *without = ReferenceSystemAdd(&cv_->references, (char *)"local", nullptr);
    // The three output forms: URL and id joined without a blank, system name and id with a blank
    // when there is no URL, and the id alone when there is no system.
    ReferenceNode refs[3] = {{(char *)"2001-0001", with_url, nullptr},
                             {(char *)"1234", without, nullptr},
                             {(char *)"orphan", nullptr, nullptr}};
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    for (ReferenceNode &r : refs)
        FPrintReference(fp, &r);
    // A null reference or a null stream is ignored; the comparison below would show any output the
    // first of these calls added.
    FPrintReference(fp, nullptr);
    FPrintReference(nullptr, &refs[0]);
    // open_memstream guarantees text and len only after a flush or close, so the stream is closed
    // before text is read. The buffer then belongs to the caller.
    fclose(fp);
    EXPECT_STREQ(text, "[Xref => http://cve.test/?name=2001-0001][Xref => local 1234][Xref => orphan]");
    free(text);
}

// ---- sid-msg map, version 1 -----------------------------------------------

struct SidRow {
    const char *form;
    const char *line;
    // Taken from the leading digits of the first field: "2010x" gives 2010, and "abc" gives 0 yet
    // still adds an entry.
    uint32_t sid;
    const char *msg;  // null: the line adds nothing
    // In list order, last one on the line first. The URL comes from the reference systems that the
    // test reads before the map.
    std::vector<RefExpect> refs;
    const char *log;
};

// Fields are separated by a double bar, so a single bar is part of the message, and a tab inside a
// message comes back as a blank. In a reference the first comma splits system from text, and a run
// of commas counts as one: ",cve,,2009-0009" is cve with 2009-0009, while "url,example.test/a,b"
// keeps its second comma. A reference lacking one of the two parts is dropped with a warning, but
// its signature stays.
const std::vector<SidRow> kSidV1Rows = {
    {"message only", "2000 || A plain message\n", 2000, "A plain message", {}, ""},
    {"one reference", "648 || GPL SHELLCODE x86 NOOP || arachnids,181\n", 648,
     "GPL SHELLCODE x86 NOOP", {{"arachnids", "181", nullptr}}, ""},
    {"several systems, newest first",
     "2351 || GPL NETBIOS DCERPC ISystemActivator path overflow attempt little endian unicode || "
     "url,www.microsoft.com/technet/security/bulletin/MS03-026.mspx || nessus,11808 || "
     "cve,2003-0352 || bugtraq,8205\n",
     2351, "GPL NETBIOS DCERPC ISystemActivator path overflow attempt little endian unicode",
     {{"bugtraq", "8205", "http://www.securityfocus.com/bid/"},
      {"cve", "2003-0352", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="},
      {"nessus", "11808", nullptr},
      {"url", "www.microsoft.com/technet/security/bulletin/MS03-026.mspx", "http://"}},
     ""},
    {"single bar in message", "2001219 || ET SCAN Potential SSH Scan | OUTBOUND || url,a.test/x\n",
     2001219, "ET SCAN Potential SSH Scan | OUTBOUND", {{"url", "a.test/x", "http://"}}, ""},
    {"commas in message", "2002 || ET WEB_SERVER SELECT, UNION, FROM in URI\n", 2002,
     "ET WEB_SERVER SELECT, UNION, FROM in URI", {}, ""},
    {"quotes in message", "2003 || ET POLICY \"Suspicious\" User-Agent 'curl'\n", 2003,
     "ET POLICY \"Suspicious\" User-Agent 'curl'", {}, ""},
    {"percent in message", "2000012 || ET DELETED Cisco %u IDS evasion\n", 2000012,
     "ET DELETED Cisco %u IDS evasion", {}, ""},
    {"tabs and padding", "  2004\t||\tTabbed\tmessage \t||  cve,2004-0001  \n", 2004,
     "Tabbed message", {{"cve", "2004-0001", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="}}, ""},
    {"CR LF line end", "2005 || Windows line || cve,2005-0005\r\n", 2005, "Windows line",
     {{"cve", "2005-0005", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="}}, ""},
    {"comma inside reference text", "2006 || msg || url,example.test/a,b\n", 2006, "msg",
     {{"url", "example.test/a,b", "http://"}}, ""},
    {"blank after the comma", "2007 || msg || cve, 2007-0007\n", 2007, "msg",
     {{"cve", "2007-0007", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="}}, ""},
    {"system never defined", "2008 || msg || osvdb,2001-0001\n", 2008, "msg",
     {{"osvdb", "2001-0001", nullptr}}, ""},
    {"reference without comma", "2009 || msg || nocomma\n", 2009, "msg", {},
     "WARNING: invalid Reference spec 'nocomma'. Ignored\n"},
    {"reference without text", "2009 || msg || cve,  \n", 2009, "msg", {},
     "WARNING: invalid Reference spec 'cve,'. Ignored\n"},
    {"leading and doubled commas", "2009 || msg || ,cve,,2009-0009\n", 2009, "msg",
     {{"cve", "2009-0009", "http://cve.mitre.org/cgi-bin/cvename.cgi?name="}}, ""},
    {"blanks around the system", "2009 || msg ||  nessus  , 10009\n", 2009, "msg",
     {{"nessus", "10009", nullptr}}, ""},
    {"id that is no number", "abc || msg\n", 0, "msg", {}, ""},
    {"id with trailing text", "2010x || msg\n", 2010, "msg", {}, ""},
    {"one field", "2011\n", 0, nullptr, {}, "WARNING: Ignoring bad line in SID file: '2011'\n"},
    {"comment", "# 2012 || commented out\n", 0, nullptr, {}, ""},
    {"indented comment", " \t# 2013 || commented out\n", 0, nullptr, {}, ""},
};

TEST_F(MapTest, SidMapVersion1LineForms)
{
    for (const SidRow &row : kSidV1Rows) {
        SCOPED_TRACE(row.form);
        // Signatures go before the reference systems because their references point at those
        // systems.
        FreeSigNodes(&cv_->sigHead);
        FreeReferences(&cv_->references);
        // The systems are read before the map, so that references find their URL when the map is
        // read. nessus is defined without one here, and arachnids and osvdb are left undefined;
        // for these three the rows expect no URL.
        ReadRefs("config reference: bugtraq http://www.securityfocus.com/bid/\n"
                 "config reference: cve http://cve.mitre.org/cgi-bin/cvename.cgi?name=\n"
                 "config reference: url http://\n"
                 "config reference: nessus\n");
        // 0 stands for a version not settled yet. Without the reset, the version found for the
        // previous row would still be in the record.
        cv_->sidmap_version = 0;
        // the first line settles the version, so the row follows a data line
        std::string log = ReadSid("1 || first\n" + std::string(row.line));
        EXPECT_EQ(log, row.log);
        EXPECT_EQ(cv_->sidmap_version, 1);
        if (row.msg == nullptr) {
            EXPECT_EQ(SigCount(), 1u);
            continue;
        }
        ASSERT_EQ(SigCount(), 2u);
        // The list keeps file order, so the helper line "1 || first" is the head and the row's own
        // entry comes second. No row uses id 1, which would make it a duplicate of the helper
        // line.
        SigNode *sn = cv_->sigHead->next;
        EXPECT_EQ(sn->generator, 1u);
        EXPECT_EQ(sn->id, row.sid);
        // A version 1 line has no revision, class or priority field, so these stay 0.
        EXPECT_EQ(sn->rev, 0u);
        EXPECT_EQ(sn->class_id, 0u);
        EXPECT_EQ(sn->priority, 0u);
        EXPECT_EQ(sn->source_file, SOURCE_SID_MSG);
        EXPECT_STREQ(sn->msg, row.msg);
        ExpectRefs(sn, row.refs);
        // Revision 9 occurs nowhere in the map. Version 1 look-ups leave the revision out of the
        // match, so the entry is found all the same.
        EXPECT_EQ(GetSigByGidSid(1, row.sid, 9), sn);
    }
}

struct VersionRow {
    const char *form;
    const char *text;
    // Version expected in the record after reading. Whichever it is, the data line has to yield
    // signature 100 with the message "msg", so a wrong version would also show as fields taken
    // from the wrong places.
    short version;
};

// The marker counts when it stands alone on a comment line, in either case, with other comments
// allowed before it. An empty line or a data line ahead of it settles version 1, and the later
// "#v2" is then an ordinary comment.
const VersionRow kVersionRows[] = {
    {"marker", "#v2\n1 || 100 || 1 || NOCLASS || 0 || msg\n", 2},
    {"marker in capitals", "#V2\n1 || 100 || 1 || NOCLASS || 0 || msg\n", 2},
    {"marker after comments", "# sid-msg.map\n#\n#v2\n1 || 100 || 1 || NOCLASS || 0 || msg\n", 2},
    {"indented marker", "  #v2\n1 || 100 || 1 || NOCLASS || 0 || msg\n", 2},
    {"marker with CR LF", "#v2\r\n1 || 100 || 1 || NOCLASS || 0 || msg\r\n", 2},
    {"blank inside marker", "# v2\n100 || msg\n", 1},
    {"marker with more text", "#v2 map\n100 || msg\n", 1},
    {"empty line before marker", "\n#v2\n100 || msg\n", 1},
    {"data line first", "100 || msg\n#v2\n", 1},
};

TEST_F(MapTest, SidMapVersionDetection)
{
    for (const VersionRow &row : kVersionRows) {
        SCOPED_TRACE(row.form);
        FreeSigNodes(&cv_->sigHead);
        cv_->sidmap_version = 0;
        // None of the forms is reported, including the markers that are not recognised.
        EXPECT_EQ(ReadSid(row.text), "");
        EXPECT_EQ(cv_->sidmap_version, row.version);
        ASSERT_EQ(SigCount(), 1u);
        EXPECT_EQ(cv_->sigHead->id, 100u);
        EXPECT_STREQ(cv_->sigHead->msg, "msg");
    }
}

TEST_F(MapTest, SidMapVersion2LineForms)
{
    std::string log = ReadSid(
        "#v2\n"
        "# gid || sid || rev || classification || priority || msg || references\n"
        "1 || 2000 || 3 || attempted-recon || 0 || ET SCAN NMAP -sS, \"stealth\" | fast || "
        "cve,2001-0001 || url,doc.test/2000\n"
        "1 || 2001 || 1 || attempted-recon || 2 || Own priority\n"
        "1 || 2002 || 1 || noclass || 0 || No class\n"
        "1 || 2003 || 1 || no-such-class || 0 || Unknown class\n"
        "116 || 45 || 2 || bad-unknown || 0 || (decoder) Bad packet\n"
        "1 || 2004 || 1 || attempted-recon || 0\n"
        "1 || 2000 || 3 || attempted-recon || 0 || Same revision again\n"
        "1 || 2000 || 4 || attempted-recon || 0 || Next revision\n");
    EXPECT_EQ(log, "WARNING: Ignoring bad line in SID file: '1 || 2004 || 1 || attempted-recon || 0'\n");
    EXPECT_EQ(cv_->sidmap_version, 2);
    // Eight data lines make six entries: the one without a message is refused with a warning, and
    // the second line for 1:2000 revision 3 is dropped silently. Revision 4 of the same id is an
    // entry of its own.
    ASSERT_EQ(SigCount(), 6u);

    SigNode *first = cv_->sigHead;
    EXPECT_EQ(first->generator, 1u);
    EXPECT_EQ(first->id, 2000u);
    EXPECT_EQ(first->rev, 3u);
    // The map gives the class by name. The name is kept as text until
    // SignatureResolveClassification turns it into an id, because the classification file may be
    // read after the map.
    EXPECT_STREQ(first->classLiteral, "attempted-recon");
    EXPECT_STREQ(first->msg, "ET SCAN NMAP -sS, \"stealth\" | fast");
    // No reference file was read in this test, so both systems exist by name alone.
    ExpectRefs(first, {{"url", "doc.test/2000", nullptr}, {"cve", "2001-0001", nullptr}});

    // Ids follow the order of these lines: attempted-recon is 1 with priority 2, bad-unknown is 2
    // with priority 3.
    ReadClasses("config classification: attempted-recon,Attempted Information Leak,2\n"
                "config classification: bad-unknown,Potentially Bad Traffic,3\n");
    ASSERT_EQ(SignatureResolveClassification(cv_->classifications, cv_->sigHead,
                                             cv_->sid_msg_file, cv_->class_file),
              0);

    // An entry whose map priority is 0 takes that of its class: 116:45 has class 2 and so priority
    // 3. "noclass" and a name the classification file does not hold both end as class 0 with
    // priority 0, without failing the resolution.
    struct {
        uint32_t gid, sid, rev, class_id, priority;
        const char *msg;
    } want[] = {
        {1, 2000, 3, 1, 2, "ET SCAN NMAP -sS, \"stealth\" | fast"},
        {1, 2001, 1, 1, 2, "Own priority"},
        {1, 2002, 1, 0, 0, "No class"},
        {1, 2003, 1, 0, 0, "Unknown class"},
        {116, 45, 2, 2, 3, "(decoder) Bad packet"},
        {1, 2000, 4, 1, 2, "Next revision"},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.msg);
        SigNode *sn = GetSigByGidSid(w.gid, w.sid, w.rev);
        EXPECT_EQ(sn->source_file, SOURCE_SID_MSG);
        EXPECT_EQ(sn->class_id, w.class_id);
        EXPECT_EQ(sn->priority, w.priority);
        EXPECT_STREQ(sn->msg, w.msg);
        // Resolution drops the class name once the entry has been handled, also where no class was
        // found.
        EXPECT_EQ(sn->classLiteral, nullptr);
    }
    // Still six: each look-up above hit a map entry, for a miss would have appended one.
    EXPECT_EQ(SigCount(), 6u);

    // version 2 matches the revision exactly
    SigNode *other = GetSigByGidSid(1, 2001, 2);
    // Revision 2 of 2001 is not in the map, so the look-up makes an entry with a message built
    // from generator, id and revision.
    EXPECT_EQ(other->source_file, SOURCE_LOOKUP);
    EXPECT_STREQ(other->msg, "Tavik Alert [1:2001:2]");
}

TEST_F(MapTest, PriorityOfTheMapWinsOverTheClass)
{
    // The map says 2 and the class says 1, so the result shows which one was used. In the test
    // above both were 2 for the entry with its own priority.
    ReadSid("#v2\n1 || 10 || 1 || attempted-recon || 2 || Own priority\n");
    ReadClasses("config classification: attempted-recon,Attempted Information Leak,1\n");
    ASSERT_EQ(SignatureResolveClassification(cv_->classifications, cv_->sigHead,
                                             cv_->sid_msg_file, cv_->class_file),
              0);
    EXPECT_EQ(cv_->sigHead->class_id, 1u);
    EXPECT_EQ(cv_->sigHead->priority, 2u);
}

TEST_F(MapTest, ResolutionNeedsEveryArgument)
{
    ReadSid("#v2\n1 || 10 || 1 || attempted-recon || 0 || msg\n");
    ReadClasses("config classification: attempted-recon,Attempted Information Leak,1\n");
    ClassType *classes = cv_->classifications;
    // Each call leaves out one argument and has to return 1 before it touches an entry. The class
    // name still being there at the end shows that none of them began to resolve.
    EXPECT_EQ(SignatureResolveClassification(nullptr, cv_->sigHead, cv_->sid_msg_file, cv_->class_file), 1);
    EXPECT_EQ(SignatureResolveClassification(classes, nullptr, cv_->sid_msg_file, cv_->class_file), 1);
    EXPECT_EQ(SignatureResolveClassification(classes, cv_->sigHead, nullptr, cv_->class_file), 1);
    EXPECT_EQ(SignatureResolveClassification(classes, cv_->sigHead, cv_->sid_msg_file, nullptr), 1);
    EXPECT_STREQ(cv_->sigHead->classLiteral, "attempted-recon");
}

// Version 1 lines have no revision, so two lines with one id count as the same signature at
// revision 0, and the later one adds nothing.
TEST_F(MapTest, SameRevisionTwiceKeepsTheFirstLine)
{
    ReadSid("2000 || First message\n"
            "2000 || Second message\n");
    ASSERT_EQ(SigCount(), 1u);
    EXPECT_STREQ(GetSigByGidSid(1, 2000, 0)->msg, "First message");
}

// ---- malformed lines that end the process -----------------------------------

struct FatalRow {
    const char *form;
    const char *text;
    // Matched anywhere in the output. Bars and brackets are escaped twice, once for C++ and once
    // for the regular expression.
    const char *message;  // regular expression over standard error
};

// A field of blanks ends the process, whereas a line with too few fields is only warned about.
// Numbers have to fit 32 bits, and the largest such value, 4294967295, is refused as well;
// 4294967296 is one too many for the type.
const FatalRow kFatalRows[] = {
    {"blank field", "2000 ||   \t || msg\n", "Error in map definition \\[2000 \\|\\|"},
    {"empty reference field", "2000 || msg || \t ||cve,1\n", "Error in map definition"},
    {"sid overflows", "99999999999 || msg\n", "\\[ParseSidMapLine\\(\\)\\], error converting integer"},
    {"sid of all ones", "4294967295 || msg\n", "error converting integer \\[.*\\] for line \\[4294967295"},
    {"v2 revision overflows", "#v2\n1 || 2 || 4294967296 || NOCLASS || 0 || msg\n",
     "error converting integer"},
};

TEST_F(MapTest, MalformedFieldsAreFatal)
{
    for (const FatalRow &row : kFatalRows) {
        SCOPED_TRACE(row.form);
        free(cv_->sid_msg_file);
        cv_->sid_msg_file = strdup(Write("fatal.map", row.text).c_str());
        cv_->sidmap_version = 0;
        // The reader runs in a child process, so entries it adds before it exits do not reach the
        // record of this process, and the list needs no clearing between rows.
        EXPECT_EXIT(ReadSidFile(cv_), testing::ExitedWithCode(1), row.message);
    }
}

// For the sid and gen readers a map that is not named is no error and returns 0, while a named one
// that cannot be opened returns 1. The classification reader answers 1 and -1 in these two cases.
TEST_F(MapTest, MissingSidAndGenFiles)
{
    EXPECT_EQ(ReadSidFile(nullptr), 1);
    EXPECT_EQ(ReadSidFile(cv_), 0);  // none named
    EXPECT_EQ(ReadGenFile(cv_), 0);

    cv_->sid_msg_file = strdup((dir_ + "/absent-sid.map").c_str());
    cv_->gen_msg_file = strdup((dir_ + "/absent-gen.map").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadSidFile(cv_), 1);
    EXPECT_EQ(ReadGenFile(cv_), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Unable to open SID file '" + dir_ + "/absent-sid.map' (No such file or directory)\n"
              "ERROR: Unable to open Generator file \"" + dir_ +
                  "/absent-gen.map\": No such file or directory\n");
}

// ---- gen-msg map -------------------------------------------------------------

TEST_F(MapTest, GenMapMergesIntoTheSignatureList)
{
    ReadSid("2000 || Rule message\n");
    std::string log = ReadGen("# gen-msg.map\n"
                              "\n"
                              "1 || 2000 || Generator message\n"
                              "116 || 1 || (engine_decoder) WARNING: Not IPv4 datagram\n"
                              "116 || 1 || (engine_decoder) later duplicate\n"
                              "119 || 4 || (http_inspect) BARE BYTE UNICODE ENCODING || extra\n"
                              "117 || 5\n"
                              "118\n");
    // One field is too few and gives a warning. Two fields are enough: "117 || 5" becomes an entry
    // without a message.
    EXPECT_EQ(log, "WARNING: Ignoring bad line in SID file: \"118\"\n");
    // 1:2000 from the sid map, and 116:1, 119:4 and 117:5 from this one. The second 116:1 line
    // adds nothing and leaves the first message in place.
    ASSERT_EQ(SigCount(), 4u);

    SigNode *rule = GetSigByGidSid(1, 2000, 0);
    // The gen map replaces the message of an entry the sid map made, but the entry keeps its
    // source and is not doubled.
    EXPECT_EQ(rule->source_file, SOURCE_SID_MSG);
    EXPECT_STREQ(rule->msg, "Generator message");

    // The message of 119:4 ends at the next double bar, and the blank before that bar is kept.
    struct {
        uint32_t gid, sid;
        const char *msg;
    } want[] = {
        {116, 1, "(engine_decoder) WARNING: Not IPv4 datagram"},
        {119, 4, "(http_inspect) BARE BYTE UNICODE ENCODING "},
        {117, 5, nullptr},
    };
    for (const auto &w : want) {
        // The entries have revision 1 and are asked for with 0. That works because the sid map
        // above settled version 1, where the revision is not compared.
        SigNode *sn = GetSigByGidSid(w.gid, w.sid, 0);
        SCOPED_TRACE(w.sid);
        EXPECT_EQ(sn->source_file, SOURCE_GEN_MSG);
        EXPECT_EQ(sn->rev, 1u);
        EXPECT_EQ(sn->priority, 0u);
        EXPECT_STREQ(sn->classLiteral, "NOCLASS");
        if (w.msg == nullptr)
            EXPECT_EQ(sn->msg, nullptr);
        else
            EXPECT_STREQ(sn->msg, w.msg);
    }
}

TEST_F(MapTest, GenMapDefaultsFollowTheSidMapVersion)
{
    // A gen-msg line carries no revision, class or priority, so the reader fills them in according
    // to the version in the record. Priority is 3 under version 2 and 0 under version 1; with no
    // sid map read, the entry gets no class name and revision 0.
    struct {
        const char *form;
        const char *sid_map;  // null: no sid-msg map
        uint32_t rev, priority;
        const char *literal;
    } rows[] = {
        {"version 1", "1 || msg\n", 1, 0, "NOCLASS"},
        {"version 2", "#v2\n1 || 1 || 1 || NOCLASS || 0 || msg\n", 1, 3, "NOCLASS"},
        {"no sid map", nullptr, 0, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.form);
        FreeSigNodes(&cv_->sigHead);
        cv_->sidmap_version = 0;
        if (row.sid_map != nullptr)
            ReadSid(row.sid_map);
        ReadGen("105 || 1 || (spp_bo) Back Orifice Traffic Detected\n");
        // The sid map's own entry comes first on the list, so the first one with the gen-map
        // source is searched for.
        SigNode *sn = cv_->sigHead;
        while (sn != nullptr && sn->source_file != SOURCE_GEN_MSG)
            sn = sn->next;
        ASSERT_NE(sn, nullptr);
        EXPECT_EQ(sn->generator, 105u);
        EXPECT_EQ(sn->rev, row.rev);
        EXPECT_EQ(sn->priority, row.priority);
        if (row.literal == nullptr)
            EXPECT_EQ(sn->classLiteral, nullptr);
        else
            EXPECT_STREQ(sn->classLiteral, row.literal);
    }
}

TEST_F(MapTest, ParseGenMapLineWorksOnTheActiveRecord)
{
    // An array and not a literal, because the parser takes a writable char *. No record is passed:
    // the entry lands in cv_ because SetUp made it the active one.
    char line[] = "129 || 12 || (stream5) TCP Small Segment Threshold Exceeded";
    ParseGenMapLine(line);
    ASSERT_EQ(SigCount(), 1u);
    EXPECT_EQ(cv_->sigHead->generator, 129u);
    EXPECT_EQ(cv_->sigHead->id, 12u);
}

// ---- look-ups ------------------------------------------------------------------

TEST_F(MapTest, Version1LookupTakesGenerator3AsGenerator1)
{
    ReadSid("5 || Five\n");
    EXPECT_STREQ(GetSigByGidSid(3, 5, 7)->msg, "Five");
    // The mapping from generator 3 to 1 also holds for an entry the look-up makes: it is stored as
    // 1:6 and its message names generator 1. Asking for 1:6 afterwards finds the same node,
    // whatever the revision.
    SigNode *made = GetSigByGidSid(3, 6, 7);
    EXPECT_EQ(made->generator, 1u);
    EXPECT_EQ(made->source_file, SOURCE_LOOKUP);
    EXPECT_STREQ(made->msg, "Tavik Alert [1:6:7]");
    EXPECT_EQ(GetSigByGidSid(1, 6, 0), made);
}

TEST_F(MapTest, WithoutMapsLookupsMakeOneEntryEach)
{
    // With no map read the version stays 0. The first look-up makes an entry, the same event finds
    // it again, and another revision makes a second one, so the list grows by one for each
    // distinct event.
    SigNode *a = GetSigByGidSid(1, 900, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->msg, "Tavik Alert [1:900:1]");
    EXPECT_EQ(a->class_id, 0u);
    EXPECT_EQ(a->priority, 0u);
    EXPECT_EQ(GetSigByGidSid(1, 900, 1), a);
    SigNode *b = GetSigByGidSid(1, 900, 2);
    EXPECT_NE(b, a);
    EXPECT_EQ(SigCount(), 2u);

    SigNode *wide = GetSigByGidSid(4294967294u, 4294967294u, 4294967294u);
    // The full text would have 46 characters: 13 up to the bracket, three numbers of 10 digits,
    // two colons and the closing bracket. The message is cut at 41, six digits into the revision.
    EXPECT_EQ(strlen(wide->msg), 41u);
    EXPECT_STREQ(wide->msg, "Tavik Alert [4294967294:4294967294:429496");
}

TEST_F(MapTest, SigLookupFindsByGeneratorIdAndSource)
{
    ReadSid("7 || Seven\n");
    ReadGen("1 || 8 || Eight\n");
    // A pointer value that is no real node and is never followed. It serves to tell an output that
    // was written from one left untouched.
    SigNode *found = (SigNode *)1;
    EXPECT_EQ(SigLookup(cv_->sigHead, 1, 7, SOURCE_SID_MSG, &found), 1u);
    EXPECT_STREQ(found->msg, "Seven");
    EXPECT_EQ(SigLookup(cv_->sigHead, 1, 7, SOURCE_GEN_MSG, &found), 0u);
    // A miss in a list that has nodes sets the output to null, so a result from an earlier call
    // cannot be taken for a hit.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(SigLookup(cv_->sigHead, 1, 8, SOURCE_GEN_MSG, &found), 1u);
    EXPECT_STREQ(found->msg, "Eight");
    // from a node in the middle, earlier nodes are not seen
    EXPECT_EQ(SigLookup(cv_->sigHead->next, 1, 7, SOURCE_SID_MSG, &found), 0u);
    found = (SigNode *)1;
    EXPECT_EQ(SigLookup(nullptr, 1, 7, SOURCE_SID_MSG, &found), 0u);
    // With a null list the call returns before it writes the output, so the caller's value is
    // still there.
    EXPECT_EQ(found, (SigNode *)1);
    EXPECT_EQ(SigLookup(cv_->sigHead, 1, 7, SOURCE_SID_MSG, nullptr), 0u);
}

TEST_F(MapTest, ListsKeepInsertionOrderAcrossRecords)
{
    // Two records in turn, as a HUP re-initialisation builds a new one while
    // the old one is released.
    ReadSid("10 || ten\n11 || eleven\n");
    // This record is never made the active one: corvane_conf points at cv_ throughout, so
    // GetSigByGidSid below must not see these entries.
    CorvaneConfig *other = CorvaneConfNew();
    other->sidmap_version = 1;
    SigNode *o1 = CreateSigNode(&other->sigHead, SOURCE_SID_MSG);
    o1->generator = 1;
    o1->id = 10;
    SigNode *o2 = CreateSigNode(&other->sigHead, SOURCE_SID_MSG);
    o2->generator = 1;
    o2->id = 12;
    EXPECT_EQ(other->sigHead, o1);
    EXPECT_EQ(o1->next, o2);
    SigNode *r = nullptr;
    EXPECT_EQ(SigLookup(other->sigHead, 1, 12, SOURCE_SID_MSG, &r), 1u);
    EXPECT_EQ(r, o2);
    // Id 12 was just found in the other record. Asking this list for it shows that what was
    // remembered for one list does not answer for another.
    EXPECT_EQ(SigLookup(cv_->sigHead, 1, 12, SOURCE_SID_MSG, &r), 0u);
    FreeSigNodes(&other->sigHead);
    EXPECT_EQ(other->sigHead, nullptr);
    free(other);

    // The other record's nodes are freed by now, so the look-ups have to work from the active list
    // alone.
    EXPECT_STREQ(GetSigByGidSid(1, 11, 0)->msg, "eleven");
    SigNode *made = GetSigByGidSid(1, 12, 0);
    // ten and eleven come first, so the entry made for the missing id 12 is third: new nodes go to
    // the tail of the active record's list.
    EXPECT_EQ(cv_->sigHead->next->next, made);
}

// The look-ups answer what a walk of the list in order answers: random
// maps of both versions (and none) with repeated ids, revisions, gen-map
// entries and generator 3, read through the real readers, then looked up
// from every position of the list and by every event.
TEST_F(MapTest, LookupsMatchAWalkOfTheList)
{
    // The first node from `head` on that `match` accepts, as a plain walk.
    auto walk = [](SigNode *head, auto match) -> SigNode * {
        for (SigNode *sn = head; sn != nullptr; sn = sn->next)
            if (match(sn))
                return sn;
        return nullptr;
    };
    // A fixed seed gives the same maps and look-ups on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    auto pick = [&rng](uint32_t n) { return (uint32_t)(rng() % n); };

    // 0 stands for a round without a sid map, where just the gen map is read.
    for (short version : {1, 2, 0}) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(testing::Message() << "version " << version << " round " << round);
            FreeSigNodes(&cv_->sigHead);
            cv_->sidmap_version = 0;
            if (version != 0) {
                std::string sid = version == 2 ? "#v2\n" : "";
                for (int i = 0; i < 300; i++) {
                    // 300 lines share 60 ids, so repeats are certain. Version 1 lines carry the id
                    // alone; the generator and revision are drawn there too but not used.
                    uint32_t gid = 1 + pick(3), id = 1 + pick(60), rev = pick(4);
                    if (version == 2)
                        sid += std::to_string(gid) + " || " + std::to_string(id) + " || " +
                               std::to_string(rev) + " || NOCLASS || 1 || s" + std::to_string(i) +
                               "\n";
                    else
                        sid += std::to_string(id) + " || s" + std::to_string(i) + "\n";
                }
                ReadSid(sid);
            }
            std::string gen;
            for (int i = 0; i < 100; i++)
                gen += std::to_string(1 + pick(3)) + " || " + std::to_string(1 + pick(60)) +
                       " || g" + std::to_string(i) + "\n";
            ReadGen(gen);

            // SigLookup from every node of the list on, for every source
            std::vector<SigNode *> nodes;
            for (SigNode *sn = cv_->sigHead; sn != nullptr; sn = sn->next)
                nodes.push_back(sn);
            for (int i = 0; i < 400; i++) {
                SigNode *from = nodes[pick((uint32_t)nodes.size())];
                // The maps hold ids 1 to 60, so 61 and 62 are sure misses, for which the walk and
                // SigLookup both have to give null.
                uint32_t gid = 1 + pick(3), id = 1 + pick(62);
                uint8_t src = pick(2) ? SOURCE_SID_MSG : SOURCE_GEN_MSG;
                SigNode *want = walk(from, [&](SigNode *sn) {
                    return sn->source_file == src && sn->generator == gid && sn->id == id;
                });
                SigNode *got = (SigNode *)1;
                EXPECT_EQ(SigLookup(from, gid, id, src, &got), want != nullptr ? 1u : 0u);
                ASSERT_EQ(got, want) << gid << ":" << id << " source " << (int)src;
            }

            for (int i = 0; i < 2000; i++) {
                // Ids up to 70 and revision 4 lie outside what the maps hold, so misses happen in
                // each round. A miss adds an entry, and a later draw of the same event has to find
                // that one.
                uint32_t gid = 1 + pick(3), id = 1 + pick(70), rev = pick(5);
                uint32_t eff = version == 1 && gid == 3 ? 1 : gid;
                // The expected node is searched before GetSigByGidSid runs, because that call may
                // change the list.
                SigNode *want = walk(cv_->sigHead, [&](SigNode *sn) {
                    if (sn->generator != eff || sn->id != id)
                        return false;
                    // Version 1 ignores the revision, so the first node with the generator and id
                    // is the answer.
                    if (version == 1)
                        return true;
                    // Version 2 also wants the exact revision, from any source. With no sid map,
                    // just entries made by earlier look-ups count, so a gen-map entry is passed
                    // over even when its revision fits.
                    return sn->rev == rev && (version == 2 || sn->source_file == SOURCE_LOOKUP);
                });
                // Taken before the look-up as well: a new entry has to be linked right behind this
                // node, or become the head if the list was empty.
                SigNode *tail = walk(cv_->sigHead, [](SigNode *sn) { return sn->next == nullptr; });
                SigNode *got = GetSigByGidSid(gid, id, rev);
                if (want != nullptr) {
                    ASSERT_EQ(got, want) << gid << ":" << id << ":" << rev;
                    continue;
                }
                // a new entry at the tail of the list
                ASSERT_EQ(tail != nullptr ? tail->next : cv_->sigHead, got) << gid << ":" << id;
                EXPECT_EQ(got->next, nullptr);
                EXPECT_EQ(got->source_file, SOURCE_LOOKUP);
                EXPECT_EQ(got->generator, eff);
                EXPECT_EQ(got->id, id);
                EXPECT_EQ(got->rev, rev);
            }
        }
    }
}

TEST_F(MapTest, ClassLookupByIdMatchesAWalkOfTheList)
{
    ReadClasses("config classification: a,A,1\n"
                "config classification: b,B,2\n");
    // These look-ups come before the list is changed by hand below, so an index built now and not
    // brought up to date would give wrong answers afterwards.
    EXPECT_STREQ(ClassTypeLookupById(cv_, 2)->type, "b");
    EXPECT_EQ(ClassTypeLookupById(cv_, 3), nullptr);

    // The command-line merge hangs the file's classifications, numbered
    // from 1 again, onto the last node of its own list: the first node of
    // an id in list order still wins, and ids only the added nodes have
    // are found.
    ClassType *more = nullptr;
    // Each node is put in front of the last, so ids 3 and 1 give a chain of 1, then 3. With the
    // file's own entries newest first, the whole list becomes b, a, file-1, file-3.
    for (uint32_t id : {3, 1}) {
        ClassType *ct = (ClassType *)calloc(1, sizeof(ClassType));
        ct->type = strdup(("file-" + std::to_string(id)).c_str());
        ct->name = strdup("from the file");
        ct->id = id;
        ct->next = more;
        more = ct;
    }
    ClassType *last = cv_->classifications;
    while (last->next != nullptr)
        last = last->next;
    // The nodes are linked in directly, without AddClassificationConfig, so no function is told
    // about the change. TearDown frees them with the rest of the list.
    last->next = more;
    // a and file-1 both have id 1, and a stands earlier in the list.
    EXPECT_STREQ(ClassTypeLookupById(cv_, 1)->type, "a");
    ASSERT_NE(ClassTypeLookupById(cv_, 3), nullptr);
    EXPECT_STREQ(ClassTypeLookupById(cv_, 3)->type, "file-3");
}

// Enough entries that the index grows several times, with several
// revisions of one id spread over the map.
TEST_F(MapTest, LargeVersion2MapFindsEveryEntry)
{
    std::string text = "#v2\n";
    const uint32_t kIds = 5000;
    // The revision is the outer loop, so the three entries of one id lie 5000 lines apart instead
    // of side by side.
    for (uint32_t rev = 1; rev <= 3; rev++) {
        for (uint32_t i = 0; i < kIds; i++) {
            uint32_t gid = i % 3 == 0 ? 3 : 1;
            // Ids go up in steps of 7 from 1000000, which leaves gaps: 1000001 is free for the
            // miss at the end.
            text += std::to_string(gid) + " || " + std::to_string(1000000 + i * 7) + " || " +
                    std::to_string(rev) + " || NOCLASS || 1 || msg " + std::to_string(i) + "/" +
                    std::to_string(rev) + "\n";
        }
    }
    ReadSid(text);
    ASSERT_EQ(SigCount(), 3 * kIds);
    for (uint32_t rev = 1; rev <= 3; rev++) {
        for (uint32_t i = 0; i < kIds; i++) {
            uint32_t gid = i % 3 == 0 ? 3 : 1;
            SigNode *sn = GetSigByGidSid(gid, 1000000 + i * 7, rev);
            // Checked before the message, because a failed look-up would also return a node, one
            // made on the spot with another source.
            ASSERT_EQ(sn->source_file, SOURCE_SID_MSG) << i << "/" << rev;
            ASSERT_EQ(std::string(sn->msg), "msg " + std::to_string(i) + "/" + std::to_string(rev));
        }
    }
    EXPECT_EQ(SigCount(), 3 * kIds);
    // The first look-up makes the entry, and the second has to return that same node instead of
    // making another.
    SigNode *missing = GetSigByGidSid(1, 1000001, 1);
    EXPECT_EQ(missing->source_file, SOURCE_LOOKUP);
    EXPECT_EQ(GetSigByGidSid(1, 1000001, 1), missing);
}

TEST_F(MapTest, EngineSampleSidMap)
{
    std::string path = std::string(CORVANE_SHARED_DIR) + "/data/engine-sample-sid-msg.map";
    // The sample lies outside the source tree proper, so its absence skips the test and does not
    // fail it.
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the engine samples are not there (" << path << "): a clone without ../shared";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    // Counts the lines that are neither blank nor comments, independently of the reader. An equal
    // number of entries later shows that no line was dropped and that no id occurs twice.
    size_t data_lines = 0;
    for (std::string line; std::getline(in, line);) {
        size_t p = line.find_first_not_of(" \t");
        if (p != std::string::npos && line[p] != '#')
            data_lines++;
    }

    // Copied to the heap because TearDown frees the path.
    cv_->sid_msg_file = strdup(path.c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(ReadSidFile(cv_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv_->sidmap_version, 1);
    EXPECT_EQ(SigCount(), data_lines);

    SigNode *sn = GetSigByGidSid(1, 2351, 0);
    EXPECT_EQ(sn->source_file, SOURCE_SID_MSG);
    EXPECT_STREQ(sn->msg,
                 "GPL NETBIOS DCERPC ISystemActivator path overflow attempt little endian unicode");
    // No reference file is read here, so the systems carry their names and no URLs.
    ExpectRefs(sn, {{"bugtraq", "8205", nullptr},
                    {"cve", "2003-0352", nullptr},
                    {"nessus", "11808", nullptr},
                    {"url", "www.microsoft.com/technet/security/bulletin/MS03-026.mspx", nullptr}});
    EXPECT_EQ(GetSigByGidSid(1, 653, 0)->refs, nullptr);
    EXPECT_STREQ(GetSigByGidSid(1, 2000012, 0)->msg, "ET DELETED Cisco %u IDS evasion");
    // Look-ups that missed would have added entries, so the same count proves that 653 and the
    // others came from the file. For 653 this matters: an entry made by a look-up could have no
    // references either.
    EXPECT_EQ(SigCount(), data_lines);
}

} // namespace
