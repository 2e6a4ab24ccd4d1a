// The maps as the real binary reads them at start-up: signature messages,
// classifications and references in the alerts of a batch run, and the
// start-up failures of missing or unresolvable maps.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;

namespace {

// The "#v2" first line marks the eight-field format, which the second test's map lacks. Only a
// double bar separates fields, so the single bar, comma and quotes in the first message must come
// through unchanged.
const char kSidMapV2[] =
    "#v2\n"
    "# gid || sid || rev || classification || priority || msg || references\n"
    "1 || 2000 || 3 || attempted-recon || 0 || ET SCAN NMAP -sS, \"stealth\" | fast || "
    "cve,2001-0001 || url,doc.test/2000\n"
    "1 || 2001 || 1 || NOCLASS || 2 || ET POLICY 'curl' User-Agent || osvdb,42\n";

// Events name a class by its one-based position among these entries, not counting the comment
// line: id 1 gives Not Suspicious Traffic, id 2 gives Attempted Information Leak. Reordering the
// entries breaks the expected alerts.
const char kClassifications[] =
    "# config classification:shortname,short description,priority\n"
    "config classification: not-suspicious,Not Suspicious Traffic,3\n"
    "config classification: attempted-recon,Attempted Information Leak,2\n";

const char kReferences[] =
    "# config reference: system URL\n"
    "config reference: cve http://cve.mitre.org/cgi-bin/cvename.cgi?name=\n"
    "config reference: url http://\n";

const char kGenMap[] =
    "# generator || id || message\n"
    "116 || 1 || (engine_decoder) WARNING: Not IPv4 datagram\n";

RunOptions Isolated(const TempDir &dir)
{
    return InDir(dir.path());
}

// The text in maps must be empty or end in a newline, because the input line is appended straight
// after it. Alerts go to stdout, which is why the tests search r.out for them.
std::string Conf(const TempDir &dir, const std::string &maps)
{
    return "config logdir: " + dir.path() + "\n" + maps + "input unified2\noutput alert_full: stdout\n";
}

// One event with its packet per (gid, sid, rev, class id).
void WriteSpool(const std::string &path,
                const std::vector<std::array<uint32_t, 4>> &events)
{
    u2w::Bytes spool;
    uint32_t event_id = 1;
    for (const auto &e : events) {
        u2w::Event ev;
        ev.event_id = event_id;
        ev.generator_id = e[0];
        ev.signature_id = e[1];
        ev.signature_revision = e[2];
        ev.classification_id = e[3];
        // The same for every event, and equal to the priority of attempted-recon, so "[Priority:
        // 2]" in an alert does not tell which of the two supplied it.
        ev.priority_id = 2;
        spool += u2w::EventRecord(ev);
        u2w::PacketInfo info;
        // The packet carries the id of the event written just before it, which ties the two
        // records together; the id moves on only after both are appended.
        info.event_id = event_id;
        spool += u2w::PacketRecord(info, u2w::TcpFrame4("10.0.0.1", "10.0.0.2", {}, "GET / HTTP/1.0\r\n"));
        event_id++;
    }
    // The qualifier selects the fixture's function that takes finished bytes, not this one of the
    // same name.
    u2w::WriteSpool(path, spool);
}

TEST(Maps, AlertsCarryMessagesClassesAndReferencesOfTheMaps)
{
    TempDir dir;
    WriteFile(dir / "sid-msg.map", kSidMapV2);
    WriteFile(dir / "gen-msg.map", kGenMap);
    WriteFile(dir / "classification.config", kClassifications);
    WriteFile(dir / "reference.config", kReferences);
    WriteFile(dir / "corvane.conf",
              Conf(dir, "config reference_file: " + (dir / "reference.config") + "\n" +
                            "config classification_file: " + (dir / "classification.config") + "\n" +
                            "config sid_file: " + (dir / "sid-msg.map") + "\n" +
                            "config gen_file: " + (dir / "gen-msg.map") + "\n"));
    // In order: a full match; a NOCLASS map row whose class comes from the event's id 1; a
    // generator 116 event looked up in gen-msg.map; and revision 9 of a signature mapped only at
    // revision 3, which gets the fallback message.
    WriteSpool(dir / "spool.u2", {{1, 2000, 3, 2}, {1, 2001, 1, 1}, {116, 1, 1, 0}, {1, 2000, 9, 0}});

    RunResult r = RunCorvane({"-q", "-c", dir / "corvane.conf", "-o", dir / "spool.u2"}, Isolated(dir));
    ASSERT_EQ(r.status, 0) << r.err;

    // Each text is searched for on its own, so the order of the alerts is not checked. Within the
    // first alert the references are expected in reverse of the map's order, url before cve.
    for (const char *want : {
             "[**] [1:2000:3] ET SCAN NMAP -sS, \"stealth\" | fast [**]\n"
             "[Classification: Attempted Information Leak] [Priority: 2] \n",
             "[Xref => http://doc.test/2000][Xref => http://cve.mitre.org/cgi-bin/cvename.cgi?name=2001-0001]",
             "[**] [1:2001:1] ET POLICY 'curl' User-Agent [**]\n"
             "[Classification: Not Suspicious Traffic] ",
             "[Xref => osvdb 42]",
             "[**] [116:1:1] (engine_decoder) WARNING: Not IPv4 datagram [**]\n",
             // version 2 maps match the revision exactly
             "[**] [1:2000:9] Tavik Alert [1:2000:9] [**]\n",
         })
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << r.out;
}

TEST(Maps, CommandLineOptionsReadTheMaps)
{
    TempDir dir;
    // Without the "#v2" line this is version 1: signature id, message, references. The reference's
    // second comma belongs to its id, as only the first one ends the system name.
    WriteFile(dir / "sid-msg.map", "2000 || ET WEB_SERVER SELECT, UNION in URI || url,doc.test/a,b\n");
    WriteFile(dir / "reference.config", kReferences);
    WriteFile(dir / "classification.config", kClassifications);
    // No map is named in the configuration, so whatever the alert shows of them must come from -S,
    // -R and -C.
    WriteFile(dir / "corvane.conf", Conf(dir, ""));
    WriteSpool(dir / "spool.u2", {{3, 2000, 1, 2}});

    RunResult r = RunCorvane({"-q", "-c", dir / "corvane.conf", "-S", dir / "sid-msg.map", "-R",
                              dir / "reference.config", "-C", dir / "classification.config", "-o",
                              dir / "spool.u2"},
                             Isolated(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // version 1 takes generator 3 as 1 for the look-up
    EXPECT_NE(r.out.find("ET WEB_SERVER SELECT, UNION in URI [**]\n"
                         "[Classification: Attempted Information Leak] [Priority: 2] \n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[Xref => http://doc.test/a,b]"), std::string::npos) << r.out;
}

TEST(Maps, StartUpFailures)
{
    struct Case {
        const char *form;
        // Whether the configuration names the classification file; the file itself is written in
        // every case.
        bool class_file;
        const char *sid_map;  // null: the named file does not exist
        const char *message;
    } cases[] = {
        {"missing sid map", true, nullptr, "ERROR: Unable to open SID file '"},
        {"version 2 without classification file", false, kSidMapV2,
         "ERROR: [CorvaneInit()], Call to SignatureResolveClassification failed \n"},
        {"blank field", true, "2000 ||  \t || msg\n", "Error in map definition [2000 ||  \t || msg]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.form);
        // A new directory for each case, so that a map written for one case cannot satisfy the
        // missing-file case.
        TempDir dir;
        WriteFile(dir / "classification.config", kClassifications);
        if (c.sid_map != nullptr)
            WriteFile(dir / "sid-msg.map", c.sid_map);
        // The path is configured even when the file was not written, which is what makes the open
        // fail.
        std::string maps = "config sid_file: " + (dir / "sid-msg.map") + "\n";
        if (c.class_file)
            maps += "config classification_file: " + (dir / "classification.config") + "\n";
        WriteFile(dir / "corvane.conf", Conf(dir, maps));
        RunResult r = RunCorvane({"-T", "-c", dir / "corvane.conf"}, Isolated(dir));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Fatal Error, Quitting..\n"), std::string::npos) << r.err;
        // A file that cannot be opened is also reported by the path being processed, in addition
        // to the case's own message.
        if (c.sid_map == nullptr) {
            EXPECT_NE(r.err.find("ERROR: [CorvaneInit()], failed while processing [" + (dir / "sid-msg.map") +
                                 "] \n"),
                      std::string::npos)
                << r.err;
        }
    }
}

} // namespace
