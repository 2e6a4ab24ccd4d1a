/* The sguil output's agent-line receiver and answer readers: lines split
 * across reads and several in one read, lines too long for the buffer, and
 * every kind of answer to an event line. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "output-plugins/sguil.h"

namespace {

/* Feeds each read in turn and collects the lines handed out. */
std::vector<std::string> LinesOf(const std::vector<std::string> &reads)
{
    SguilRecvState rs;
    memset(&rs, 0, sizeof(rs));
    std::vector<std::string> lines;
    char line[SGUIL_LINE_SIZE];
    // line and len live outside the loop over the reads because an unfinished line is carried from
    // one read to the next in them.
    memset(line, 0, sizeof(line));
    size_t len = 0;
    for (const std::string &r : reads) {
        // The copy has no bounds check, so a read in a test must fit rs.buf. The previous read has
        // been drained by the inner loop before it is overwritten here.
        memcpy(rs.buf, r.data(), r.size());
        rs.pos = 0;
        rs.len = r.size();
        while (SguilLineTake(&rs, line, &len)) {
            EXPECT_EQ(strlen(line), len);
            lines.emplace_back(line, len);
            // Reset only once a line has been handed out. Doing it per read would lose the "Con"
            // and "firm" that " 7\n" completes.
            memset(line, 0, sizeof(line));
            len = 0;
        }
    }
    return lines;
}

TEST(SguilLink, LinesAreCollectedAcrossReadsAndCutToTheBuffer)
{
    // The longest content is the buffer size less two: one byte is for the newline and one for the
    // terminating NUL.
    const std::string full(SGUIL_LINE_SIZE - 2, 'a');
    struct {
        const char *what;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    } cases[] = {
        {"two lines in one read", {"Confirm 1\nConfirm 2\n"}, {"Confirm 1\n", "Confirm 2\n"}},
        {"a line over three reads", {"Con", "firm", " 7\nNe"}, {"Confirm 7\n"}},
        {"an empty line", {"\n"}, {"\n"}},
        {"the longest line that fits", {full.substr(0, 1000), full.substr(1000) + "\n"}, {full + "\n"}},
        {"a line too long: cut, the rest up to its newline dropped",
         {std::string(SGUIL_LINE_SIZE, 'b'), std::string(SGUIL_LINE_SIZE, 'c'), "cc\nConfirm 3\n"},
         {std::string(SGUIL_LINE_SIZE - 2, 'b') + "\n", "Confirm 3\n"}},
    };
    // In the overlong row the first SGUIL_LINE_SIZE - 2 letters 'b' are kept and given a newline.
    // The last two, all the 'c's and the rest up to the real newline are dropped, and "Confirm 3"
    // then arrives whole. In the three-read row the trailing "Ne" has no newline and is not handed
    // out.
    for (const auto &c : cases)
        EXPECT_EQ(LinesOf(c.reads), c.lines) << c.what;
}

TEST(SguilLink, RegistrationAnswer)
{
    uint16_t sid = 0;
    uint32_t cid = 0;
    EXPECT_EQ(SguilParseSidCidResponse("SidCidResponse 3 1000\n", &sid, &cid), 0);
    EXPECT_EQ(sid, 3);
    EXPECT_EQ(cid, 1000u);
    // Leading blanks, the case of the keyword and text after the second number do not matter. The
    // first number is cut to 16 bits, 65539 - 65536 = 3, while the second uses all 32.
    EXPECT_EQ(SguilParseSidCidResponse("  sidcidresponse 65539 4294967295 more\n", &sid, &cid), 0);
    EXPECT_EQ(sid, 3) << "low 16 bits";
    EXPECT_EQ(cid, 4294967295u);
    // A missing second number, a longer keyword and an empty line are all refused with -1.
    for (const char *bad : {"SidCidResponse 3\n", "SidCidResponse 3 \n", "SidCidResponses 3 4\n", "\n", ""})
        EXPECT_EQ(SguilParseSidCidResponse(bad, &sid, &cid), -1) << bad;
}

TEST(SguilLink, AnswersToAnEventLine)
{
    struct {
        const char *line;
        bool late;
        SguilAnswer want;
    } cases[] = {
        {"Confirm 10\n", false, SGUIL_ANSWER_CONFIRM},
        {"confirm 10 and more\n", false, SGUIL_ANSWER_CONFIRM},
        {"Confirm 9\n", false, SGUIL_ANSWER_DELAYED_CONFIRM},
        {"Confirm 8\n", false, SGUIL_ANSWER_UNEXPECTED},
        {"Confirm x\n", false, SGUIL_ANSWER_UNEXPECTED},
        {"Confirm\n", false, SGUIL_ANSWER_MALFORMED},
        {"Confirm -10\n", false, SGUIL_ANSWER_MALFORMED},
        {"Notice 4\n", false, SGUIL_ANSWER_IGNORED},
        {"SidCidResponse 3 1000\n", true, SGUIL_ANSWER_LATE_SIDCID},
        {"SidCidResponse\n", true, SGUIL_ANSWER_LATE_SIDCID},
        {"SidCidResponse 3 1000\n", false, SGUIL_ANSWER_IGNORED},
        {"SidCidResponse\n", false, SGUIL_ANSWER_MALFORMED},
    };
    // With 10 and 9 passed in, "Confirm 10" is the confirmation and "Confirm 9" the delayed one; 8
    // equals neither and is unexpected. A missing or negative number is malformed instead. The
    // late flag changes how a SidCidResponse is classed: with it even one without numbers is a
    // late answer, without it that one is malformed and a complete one is ignored.
    for (const auto &c : cases)
        EXPECT_EQ(SguilParseAnswer(c.line, 10, 9, c.late), c.want) << c.line;
}

} // namespace
