/* Payload encodings: exact texts, the caller-buffer contract and its size
 * limits, and a round trip of base64 through the system's decoder. */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "encode.h"
#include "fixtures/harness.h"

namespace {

using Bytes = std::vector<u_char>;

Bytes B(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

/* A caller buffer filled with a marker, so writes and clears show. */
struct Buffer {
    std::vector<char> data = std::vector<char>(ENCODE_BUFFER_SIZE, '\xAA');
    char *get() { return data.data(); }
    bool Untouched() const
    {
        for (char c : data)
            if (c != '\xAA')
                return false;
        return true;
    }
    /* Every byte after the text's terminator is zero. */
    bool ZeroPastText() const
    {
        size_t len = strnlen(data.data(), data.size());
        for (size_t i = len; i < data.size(); i++)
            if (data[i] != 0)
                return false;
        return true;
    }
};

using StaticEncoder = u_int32_t (*)(u_char *, int, char *);
using AllocEncoder = char *(*)(u_char *, int);

/* Never a null pointer, also for no bytes: null input is refused. */
u_char *Data(Bytes &in)
{
    static u_char none;
    return in.empty() ? &none : in.data();
}

std::string Alloc(AllocEncoder f, Bytes in)
{
    char *s = f(Data(in), (int)in.size());
    if (s == nullptr)
        return "<null>";
    std::string r(s);
    free(s);
    return r;
}

std::string Static(StaticEncoder f, Bytes in)
{
    Buffer buf;
    if (f(Data(in), (int)in.size(), buf.get()) != 0)
        return "<refused>";
    EXPECT_TRUE(buf.ZeroPastText());
    return std::string(buf.get());
}

struct TextCase {
    const char *name;
    Bytes in;
    std::string base64, ascii;
};

TEST(EncodeTest, ExactTextsOfEveryEncoder)
{
    std::string line; /* 72 characters: 18 full groups of "xxx" */
    for (int i = 0; i < 18; i++)
        line += "eHh4";
    const TextCase cases[] = {
        {"empty", {}, "", ""},
        {"one byte", {0x4D}, "TQ==", "M"},
        {"two bytes", B("Ma"), "TWE=", "Ma"},
        {"three bytes", B("Man"), "TWFu", "Man"},
        {"54 bytes end with a line feed", Bytes(54, 'x'), line + "\n", std::string(54, 'x')},
        {"55 bytes", Bytes(55, 'x'), line + "\neA==", std::string(55, 'x')},
        {"specials", {'a', '<', 'b', '&', 'c', '>', 0x01, 0x7F}, "YTxiJmM+AX8=", "a&lt;b&amp;c&gt;.."},
        {"binary", {0x00, 0xAB, 0x7F}, "AKt/", "..."},
        {"quotes and blank", B("\"' ~"), "Iicgfg==", "\"' ~"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Alloc(base64, c.in), c.base64);
        EXPECT_EQ(Static(base64_STATIC, c.in), c.base64);
        EXPECT_EQ(Alloc(ascii, c.in), c.ascii);
        EXPECT_EQ(Static(ascii_STATIC, c.in), c.ascii);
    }
    /* Hex is checked on its own cases: two upper-case digits a byte. */
    const std::pair<Bytes, std::string> hex_cases[] = {
        {{}, ""},
        {{0x00, 0xAB, 0x7F}, "00AB7F"},
        {{0xFF, 0x10, 0x09}, "FF1009"},
        {B("a<"), "613C"},
    };
    for (const auto &[in, text] : hex_cases) {
        EXPECT_EQ(Alloc(fasthex, in), text);
        EXPECT_EQ(Alloc(hex, in), text);
        EXPECT_EQ(Static(fasthex_STATIC, in), text);
    }
}

/* The caller-buffer encoders accept exactly up to their bound. */
TEST(EncodeTest, CallerBufferLimits)
{
    struct Limit {
        const char *name;
        StaticEncoder f;
        int longest;
    };
    const Limit limits[] = {
        {"base64", base64_STATIC, 90109},
        {"fasthex", fasthex_STATIC, 67583},
        {"ascii", ascii_STATIC, 135167},
    };
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.name);
        Bytes in(l.longest + 1, 'z');
        Buffer ok;
        EXPECT_EQ(l.f(in.data(), l.longest, ok.get()), 0u);
        EXPECT_TRUE(ok.ZeroPastText());
        Buffer refused;
        EXPECT_EQ(l.f(in.data(), l.longest + 1, refused.get()), 1u);
        EXPECT_TRUE(refused.Untouched());
    }

    /* Escapes count toward the room: far fewer '&' than plain bytes fit. */
    Bytes amps(30000, '&');
    Buffer ok, refused;
    EXPECT_EQ(ascii_STATIC(amps.data(), 22527, ok.get()), 0u); /* room 6 * 22527 + 1 */
    EXPECT_EQ(std::string(ok.get()).size(), 22527u * 5);
    EXPECT_EQ(ascii_STATIC(amps.data(), 22528, refused.get()), 1u);
    EXPECT_TRUE(refused.Untouched());
}

/* Lengths that would wrap 32-bit size arithmetic, negative lengths and null
 * pointers are all refused without touching the buffer. */
TEST(EncodeTest, BadArgumentsAreRefusedAndNothingIsWritten)
{
    u_char small[4] = {1, 2, 3, 4};
    const int lengths[] = {-1, INT_MIN, INT_MAX, INT_MAX / 2 + 1};
    for (StaticEncoder f : {base64_STATIC, fasthex_STATIC, ascii_STATIC}) {
        for (int len : lengths) {
            SCOPED_TRACE(len);
            Buffer buf;
            EXPECT_EQ(f(small, len, buf.get()), 1u);
            EXPECT_TRUE(buf.Untouched());
        }
        Buffer buf;
        EXPECT_EQ(f(nullptr, 4, buf.get()), 1u);
        EXPECT_TRUE(buf.Untouched());
        EXPECT_EQ(f(small, 4, nullptr), 1u);
    }
    EXPECT_EQ(ascii(nullptr, 3), nullptr);
    EXPECT_EQ(hex(nullptr, 3), nullptr);
    /* The allocating forms give the empty text for a negative length. */
    EXPECT_EQ(Alloc(base64, {}), "");
    for (AllocEncoder f : {base64, fasthex, ascii, hex}) {
        char *s = f(small, -5);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
        free(s);
    }
}

std::string DecodeWithSystemTool(const std::string &text)
{
    corvane_test::TempDir dir;
    corvane_test::WriteFile(dir / "in", text);
    std::string cmd = "base64 -d < '" + dir / "in" + "' > '" + dir / "out" + "'";
    if (system(cmd.c_str()) != 0)
        return "<decoder failed>";
    return corvane_test::ReadFile(dir / "out");
}

/* Random payloads of many lengths decode back to themselves with the
 * system's decoder, and every line has exactly 72 characters but the last. */
TEST(EncodeTest, Base64RoundTripsThroughTheSystemDecoder)
{
    std::mt19937 rng(7);
    for (int len : {1, 2, 3, 53, 54, 55, 56, 107, 108, 109, 1000, 4096, 90109}) {
        SCOPED_TRACE(len);
        Bytes in(len);
        for (auto &b : in)
            b = (u_char)rng();
        std::string text = Static(base64_STATIC, in);
        ASSERT_NE(text, "<refused>");
        EXPECT_EQ(Alloc(base64, in), text);
        EXPECT_EQ(DecodeWithSystemTool(text), std::string(in.begin(), in.end()));

        size_t start = 0;
        for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            EXPECT_EQ(nl - start, 72u);
            start = nl + 1;
        }
        EXPECT_LE(text.size() - start, 72u);
    }
}

} // namespace
