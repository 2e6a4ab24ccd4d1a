/* The message cipher: published block vectors, ciphertexts of the agents'
 * format, round trips, and a decipher written here from nettle's block
 * functions alone, so the module's CBC and stealing are checked against
 * something that does not share its code. */
#include <gtest/gtest.h>

#include <nettle/twofish.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "output-plugins/twofish.h"

namespace {

// Reads two digits at a time. The bound leaves a lone last digit out, and std::stoi throws on a
// pair such as zz, so this is for well-formed vectors.
std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const std::string &bin)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bin) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Owns one cipher handle for the length of a scope. The pointer type picks the constructor: char
// means key text, uint8_t means 32 raw key bytes. tf may be null when the key is refused. Do not
// copy a Fish, since both copies would destroy the same handle.
struct Fish {
    TWOFISH *tf;
    explicit Fish(const char *key) : tf(TwoFishInit(key)) {}
    explicit Fish(const uint8_t *raw) : tf(TwoFishInitKeyBytes(raw)) {}
    ~Fish() { TwoFishDestroy(tf); }
};

std::string Encrypt(TWOFISH *tf, const std::string &msg, int binhex = 0)
{
    char *out = nullptr;
    // The result buffer is the caller's to free, so it is copied out first. The copy goes by n and
    // not strlen, since ciphertext may hold zero bytes; a null buffer has to come with n = 0.
    unsigned long n = TwoFishEncrypt(msg.data(), &out, static_cast<long>(msg.size()), binhex, tf);
    std::string s(out != nullptr ? out : "", n);
    free(out);
    return s;
}

/* Result length and the message, or "" when refused. */
std::pair<unsigned long, std::string> Decrypt(TWOFISH *tf, const std::string &in, int binhex = 0)
{
    char *out = nullptr;
    unsigned long n = TwoFishDecrypt(in.data(), &out, static_cast<long>(in.size()), binhex, tf);
    std::string s(out != nullptr ? out : "", n);
    free(out);
    return {n, s};
}

/* The key the agents derive from a key text. */
std::string KeyBytes(const std::string &text)
{
    std::string k;
    // The index wraps at the text length, capped at 32: abc is repeated and ends in b, as 31 % 3
    // is 1, while a longer text keeps its first 32 characters. The text must not be empty, or the
    // remainder would divide by zero.
    for (size_t i = 0; i < 32; i++)
        k.push_back(text[i % std::min<size_t>(text.size(), 32)]);
    return k;
}

/* CBC with a zero IV and CS2 stealing, written from the format alone. */
std::string RefCrypt(const std::string &key_text, const std::string &in, bool decrypt)
{
    twofish_ctx ctx;
    twofish256_set_key(&ctx, reinterpret_cast<const uint8_t *>(KeyBytes(key_text).data()));
    auto E = [&](std::string b) {
        std::string o(16, '\0');
        twofish_encrypt(&ctx, 16, reinterpret_cast<uint8_t *>(o.data()), reinterpret_cast<const uint8_t *>(b.data()));
        return o;
    };
    auto D = [&](std::string b) {
        std::string o(16, '\0');
        twofish_decrypt(&ctx, 16, reinterpret_cast<uint8_t *>(o.data()), reinterpret_cast<const uint8_t *>(b.data()));
        return o;
    };
    auto X = [](std::string a, const std::string &b) {
        for (size_t i = 0; i < a.size(); i++)
            a[i] ^= b[i];
        return a;
    };
    // k counts blocks rounded up and r the bytes in a short last one: 36 bytes give k = 3, r = 4.
    // A nonzero r needs k of at least 2, because stealing borrows from the block before.
    size_t k = (in.size() + 15) / 16, r = in.size() % 16;
    std::vector<std::string> blocks;
    for (size_t i = 0; i < k; i++)
        blocks.push_back(in.substr(16 * i, 16));
    std::string iv(16, '\0');
    if (r != 0 && decrypt) {
        /* undo the swap: X, tail -> C(k-1), last plain bytes */
        std::string d = D(blocks[k - 2]);
        // The last block was enciphered from zero-padded plaintext, so the final 16 - r bytes of d
        // are the bytes cut off C(k-1); joined to the r bytes kept they restore that block. The
        // first r bytes of d are the last plaintext XOR those kept bytes.
        std::string ck1 = blocks[k - 1] + d.substr(r);
        std::string plast = X(blocks[k - 1], d.substr(0, r));
        blocks[k - 2] = ck1;
        blocks.pop_back();
        std::string out, chain = iv;
        for (auto &b : blocks) {
            out += X(D(b), chain);
            chain = b;
        }
        return out + plast;
    }
    std::string out, chain = iv;
    if (decrypt) {
        for (auto &b : blocks) {
            out += X(D(b), chain);
            chain = b;
        }
        return out;
    }
    std::vector<std::string> c;
    for (auto b : blocks) {
        // Pads a short last block with zeros, which the decipher branch relies on to recover the
        // stolen bytes; a full block is unchanged.
        b.resize(16, '\0');
        chain = E(X(b, chain));
        c.push_back(chain);
    }
    // Stealing swaps the last two blocks and cuts the one now last to r bytes, so output is as
    // long as input: 20 bytes become 16 + 4. With r = 0 the order stays.
    if (r != 0)
        std::swap(c[k - 2], c[k - 1]), c[k - 1].resize(r);
    for (auto &b : c)
        out += b;
    return out;
}

std::string Header(uint32_t length, uint32_t salt = 0)
{
    // Salt in bytes 0 to 3, message length low byte first in 4 to 7, then the tag with its
    // terminating zero filling 8 to 15. A length of 300 gives bytes 44, 1, 0, 0.
    std::string h(16, '\0');
    memcpy(h.data(), &salt, 4);
    for (int i = 0; i < 4; i++)
        h[4 + i] = static_cast<char>(length >> (8 * i));
    memcpy(h.data() + 8, "TwoFish", 8);
    return h;
}

// With a zero IV the first CBC block is the bare block cipher, so published single-block vectors
// can be checked through the raw calls.
TEST(TwoFish, PublishedBlockVectors)
{
    struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "57ff739d4dc92c1bd7fc01700cc8216f"},
        {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "00000000000000000000000000000000",
         "37527be0052334b89f0cfccae87cfa20"},
    };
    for (const auto &c : cases) {
        std::string key = FromHex(c.key), plain = FromHex(c.plain);
        Fish f(reinterpret_cast<const uint8_t *>(key.data()));
        ASSERT_NE(f.tf, nullptr);
        char out[16];
        EXPECT_EQ(TwoFishEncryptRaw(plain.data(), out, 16, f.tf), 16u);
        EXPECT_EQ(ToHex(std::string(out, 16)), c.cipher) << c.key;
        char back[16];
        EXPECT_EQ(TwoFishDecryptRaw(out, back, 16, f.tf), 16u);
        EXPECT_EQ(std::string(back, 16), plain);
    }
}

// Each ciphertext is a 16-byte header plus the message, so 48, 17 and 36 bytes cover no tail, a
// one-byte tail and a four-byte tail.
TEST(TwoFish, AgentCiphertextsDecipher)
{
    std::string bytes32;
    for (int i = 0; i < 32; i++)
        bytes32.push_back(static_cast<char>(i));
    struct {
        const char *key, *cipher;
        std::string message;
    } cases[] = {
        {"abcdefghijklmnopqrstuvwxyz012345",
         "4f3d8b86cfd2c56ef9c74299bbd43439906d68045cfc34de0eb8a8fe6ef3f5829ba947bc50209cb4dd1d42a4567f853c", bytes32},
        {"secret", "9574bf052eeb445d353508a92eafb624c3", "A"},
        {"secret", "e04f2266cba59809b2467e85eebce7b9091e1b2c74c1613c6ed05fe5806a5b5f85c35d2e",
         "0123456789abcdefghij"},
    };
    for (const auto &c : cases) {
        Fish f(c.key);
        std::string hex = c.cipher, upper = hex;
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(Decrypt(f.tf, FromHex(hex)).second, c.message) << c.cipher;
        EXPECT_EQ(Decrypt(f.tf, hex, 1).second, c.message) << c.cipher;
        EXPECT_EQ(Decrypt(f.tf, upper, 1).second, c.message) << c.cipher;
        /* the reference decipher reads the same header and message */
        EXPECT_EQ(RefCrypt(c.key, FromHex(hex), true), Header(c.message.size()) + c.message);
        // Another key garbles the header, and the module is expected to refuse with length 0
        // instead of handing back noise.
        Fish wrong("another key");
        EXPECT_EQ(Decrypt(wrong.tf, FromHex(hex)).first, 0u);
    }
}

TEST(TwoFish, EncryptRoundTripsAndMatchesTheReference)
{
    Fish f("secret");
    for (size_t n : {1, 15, 16, 17, 20, 31, 32, 33, 100}) {
        std::string msg;
        for (size_t i = 0; i < n; i++)
            msg.push_back(static_cast<char>('a' + i % 26));
        std::string a = Encrypt(f.tf, msg), b = Encrypt(f.tf, msg);
        ASSERT_EQ(a.size(), n + 16);
        EXPECT_NE(a, b) << "salt must differ, n=" << n;
        EXPECT_EQ(Decrypt(f.tf, a), std::make_pair(static_cast<unsigned long>(n), msg));
        // The salt in the first four bytes changes from call to call, so the comparison starts
        // behind it.
        std::string plain = RefCrypt("secret", a, true);
        EXPECT_EQ(plain.substr(4), Header(n).substr(4) + msg) << n;
        /* and what the reference enciphers, the module deciphers */
        EXPECT_EQ(Decrypt(f.tf, RefCrypt("secret", Header(n, 7) + msg, false)).second, msg) << n;
    }
    std::string hex = Encrypt(f.tf, std::string(32, 'x'), 1);
    EXPECT_EQ(hex.size(), 96u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Decrypt(f.tf, hex, 1).second, std::string(32, 'x'));
}

TEST(TwoFish, KeyTextIsRepeatedOrCut)
{
    struct {
        const char *text;
        std::string key;
    } cases[] = {
        {"abc", KeyBytes("abc")},
        {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuv"},
    };
    const std::string block(16, '\x5a');
    for (const auto &c : cases) {
        // The handles are compared by what they do: two keys count as equal when the same block
        // enciphers alike. The second text has 36 characters and is cut after v, its 32nd.
        Fish text(c.text), raw(reinterpret_cast<const uint8_t *>(c.key.data()));
        char a[16], b[16];
        TwoFishEncryptRaw(block.data(), a, 16, text.tf);
        TwoFishEncryptRaw(block.data(), b, 16, raw.tf);
        EXPECT_EQ(std::string(a, 16), std::string(b, 16)) << c.text;
    }
    Fish empty("");
    if (TwoFishDefaultKey()[0] == '\0')
        EXPECT_EQ(empty.tf, nullptr) << "no default key is built in";
    else
        EXPECT_NE(empty.tf, nullptr);
}

TEST(TwoFish, RefusedInputs)
{
    Fish f("secret");
    std::string good = "9574bf052eeb445d353508a92eafb624c3";
    struct {
        std::string in;
        int binhex;
    } cases[] = {
        {"", 0},
        {std::string(15, '\1'), 0},             /* no room for a header */
        {good.substr(0, good.size() - 1), 1},   /* odd hex length */
        {"95ea777313a84c291fa9170cbe66fde0zz", 1}, /* not hex */
        {std::string(30, '0'), 1},              /* 15 bytes */
    };
    for (const auto &c : cases)
        EXPECT_EQ(Decrypt(f.tf, c.in, c.binhex).first, 0u) << c.in;
    // Zero length, no message, nowhere to put the result and no handle are each refused, and out
    // stays null so there is nothing to free.
    char *out = nullptr;
    EXPECT_EQ(TwoFishEncrypt("x", &out, 0, 0, f.tf), 0u);
    EXPECT_EQ(TwoFishEncrypt(nullptr, &out, 1, 0, f.tf), 0u);
    EXPECT_EQ(TwoFishEncrypt("x", nullptr, 1, 0, f.tf), 0u);
    EXPECT_EQ(TwoFishEncrypt("x", &out, 1, 0, nullptr), 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(TwoFish, HeaderLengthBoundsTheMessage)
{
    Fish f("secret");
    std::string data = "01234567890123456789";
    /* states 100 bytes, carries 20: the 20 present */
    EXPECT_EQ(Decrypt(f.tf, RefCrypt("secret", Header(100) + data, false)).second, data);
    /* states 5: the rest is dropped */
    EXPECT_EQ(Decrypt(f.tf, RefCrypt("secret", Header(5) + data, false)).second, data.substr(0, 5));
}

TEST(TwoFish, RawCbcRoundTrip)
{
    Fish f("secret");
    std::string in = "twenty bytes of text";
    // There is no header and no salt here: 20 bytes in give 20 out, one full block and a four-byte
    // tail, and the result can be compared with the reference directly.
    char out[20], back[20];
    EXPECT_EQ(TwoFishEncryptRaw(in.data(), out, 20, f.tf), 20u);
    EXPECT_EQ(std::string(out, 20), RefCrypt("secret", in, false));
    EXPECT_EQ(TwoFishDecryptRaw(out, back, 20, f.tf), 20u);
    EXPECT_EQ(std::string(back, 20), in);
}

} // namespace
