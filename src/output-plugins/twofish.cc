/* Twofish message cipher: the agents' header, CBC with a zero initial
 * vector and ciphertext stealing around libnettle's block function. */
#include "output-plugins/twofish.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <memory>

#include "twofish_default_key.h"
#include "util.h"

// Enciphers and deciphers messages in memory. Encryption builds a header in the context, puts it
// before the message in the output buffer, runs CBC over both in place and, if asked, spreads the
// result into hex text. Decryption goes the other way through a scratch area and copies text out
// only once the magic bytes match. The raw calls skip the header but share the CBC routines. A
// context has to be created first: it carries the key schedule, the latest header and the output
// pointer, which successive operations overwrite.
enum { TF_BLOCK = 16, TF_KEY = 32, TF_STACK_WORK = 256 };

// The closing NUL counts as part of the magic: copying and comparing use sizeof, so all eight
// bytes must match.
static const uint8_t TwoFishMagic[8] = {'T', 'w', 'o', 'F', 'i', 's', 'h', '\0'};

/* ---- randomness --------------------------------------------------------- */

/* Salts, sequence numbers and key modifiers.  getrandom() blocks only until
 * the kernel pool is seeded once after boot. */
void TwoFishRandomBytes(void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        // A call may deliver fewer bytes than asked for, so the loop moves on by what arrived;
        // after an interrupted call it retries with pointer and length unchanged.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FatalError("getrandom failed: %s\n", strerror(errno));
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

/* ---- contexts ----------------------------------------------------------- */

const char *TwoFishDefaultKey(void)
{
    return TWOFISH_DEFAULT_KEY;
}

TWOFISH *TwoFishInitKeyBytes(const uint8_t *key)
{
    if (key == nullptr)
        return nullptr;
    // Zeroed memory leaves output null, so TwoFishFree is harmless before the first operation.
    TWOFISH *tf = static_cast<TWOFISH *>(calloc(1, sizeof(TWOFISH)));
    if (tf == nullptr)
        return nullptr;
    // Reads exactly 32 bytes with no regard to NULs; the caller must supply that many.
    memcpy(tf->key, key, TF_KEY);
    twofish256_set_key(&tf->schedule, tf->key);
    return tf;
}

TWOFISH *TwoFishInit(const char *userkey)
{
    if (userkey == nullptr)
        return nullptr;
    const char *text = userkey[0] != '\0' ? userkey : TwoFishDefaultKey();
    // Stops at 32 characters, so longer text is cut and its rest has no effect on the key. With
    // "abc" n is 3 and the key reads abcabc...ab, the last byte being text[31 % 3], a 'b'.
    size_t n = strnlen(text, TF_KEY);
    if (n == 0)
        return nullptr;
    /* A shorter key text is repeated from its start, as the agents do. */
    uint8_t key[TF_KEY];
    for (size_t i = 0; i < TF_KEY; i++)
        key[i] = static_cast<uint8_t>(text[i % n]);
    TWOFISH *tf = TwoFishInitKeyBytes(key);
    memset(key, 0, sizeof(key));
    return tf;
}

// The output buffer is not released here. If the context holds the only pointer to it, call
// TwoFishFree first.
void TwoFishDestroy(TWOFISH *tfdata)
{
    if (tfdata == nullptr)
        return;
    /* The schedule and key are the station's secret; leave nothing behind. */
    memset(tfdata, 0, sizeof(*tfdata));
    free(tfdata);
}

/* ---- buffers ------------------------------------------------------------ */

void *TwoFishAlloc(unsigned long len, int binhex, int decrypt, TWOFISH *tfdata)
{
    if (tfdata == nullptr)
        return nullptr;
    // Sizes follow the message format. Ten bytes to encrypt as hex need 2 * 10 + 32 = 52
    // characters; decrypting those 52 gives bin = 26 and size = 10. The spare block is added to
    // either figure at allocation.
    unsigned long size;
    if (decrypt) {
        unsigned long bin = binhex ? len / 2 : len;
        size = bin > TF_BLOCK ? bin - TF_BLOCK : 0;
    } else {
        size = binhex ? 2 * len + 2 * TF_BLOCK : len + TF_BLOCK;
    }
    void *buf = calloc(1, size + TF_BLOCK);
    tfdata->output = static_cast<uint8_t *>(buf);
    return buf;
}

// Passes whatever output points at to free(). Since the encrypt, decrypt and raw calls record the
// caller's buffer there too, use this only when that buffer came from the heap.
void TwoFishFree(TWOFISH *tfdata)
{
    if (tfdata == nullptr)
        return;
    free(tfdata->output);
    tfdata->output = nullptr;
}

void TwoFishSetOutput(char *outp, TWOFISH *tfdata)
{
    if (tfdata != nullptr)
        tfdata->output = reinterpret_cast<uint8_t *>(outp);
}

/* ---- CBC with ciphertext stealing --------------------------------------- */

static void Xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < TF_BLOCK; i++)
        dst[i] = a[i] ^ b[i];
}

/* In place is allowed.  A partial last block of r bytes is padded with
 * zeros and chained onto C(k-1); its cipher X takes C(k-1)'s position and
 * the first r bytes of C(k-1) follow.  A whole last block is not swapped. */
static void CbcEncrypt(const TWOFISH *tf, const uint8_t *in, uint8_t *out, size_t len)
{
    uint8_t chain[TF_BLOCK] = {0};
    size_t whole = len / TF_BLOCK, r = len % TF_BLOCK;
    for (size_t i = 0; i < whole; i++) {
        uint8_t b[TF_BLOCK];
        // The sum goes into a local block before the output block is written, which is what makes
        // in-place use work.
        Xor16(b, in + TF_BLOCK * i, chain);
        twofish_encrypt(&tf->schedule, TF_BLOCK, out + TF_BLOCK * i, b);
        memcpy(chain, out + TF_BLOCK * i, TF_BLOCK);
    }
    if (r == 0)
        return;
    // This path needs at least one whole block before the tail, because X is written at whole - 1.
    // Callers pass more than 16 bytes.
    uint8_t last[TF_BLOCK] = {0};
    memcpy(last, in + TF_BLOCK * whole, r);
    Xor16(last, last, chain);
    uint8_t x[TF_BLOCK];
    twofish_encrypt(&tf->schedule, TF_BLOCK, x, last);
    // chain still holds C(k-1), so both writes may overwrite its old place. For 26 bytes, whole is
    // 1 and r is 10: ten bytes of C(k-1) land at 16 to 25 and X at 0 to 15.
    memcpy(out + TF_BLOCK * whole, chain, r);
    memcpy(out + TF_BLOCK * (whole - 1), x, TF_BLOCK);
}

/* in and out must not overlap; len is at least 16. */
static void CbcDecrypt(const TWOFISH *tf, const uint8_t *in, uint8_t *out, size_t len)
{
    uint8_t chain[TF_BLOCK] = {0};
    size_t whole = len / TF_BLOCK, r = len % TF_BLOCK;
    // With a partial tail the last whole block is the displaced X and must stay out of the
    // ordinary loop. For 42 bytes, whole is 2, r is 10 and plain is 1, so X starts at 16 and the
    // tail at 32.
    size_t plain = r != 0 ? whole - 1 : whole;
    for (size_t i = 0; i < plain; i++) {
        uint8_t d[TF_BLOCK];
        twofish_decrypt(&tf->schedule, TF_BLOCK, d, in + TF_BLOCK * i);
        Xor16(out + TF_BLOCK * i, d, chain);
        memcpy(chain, in + TF_BLOCK * i, TF_BLOCK);
    }
    if (r == 0)
        return;
    const uint8_t *x = in + TF_BLOCK * plain;
    const uint8_t *tail = x + TF_BLOCK;
    uint8_t d[TF_BLOCK], prev[TF_BLOCK];
    // D is the zero-padded last plaintext XORed with C(k-1). The stored tail supplies the first r
    // bytes of C(k-1) and D the others, which rebuilds the block.
    twofish_decrypt(&tf->schedule, TF_BLOCK, d, x);
    /* Past r, D equals C(k-1): the plain tail was padded with zeros. */
    memcpy(prev, tail, r);
    memcpy(prev + r, d + r, TF_BLOCK - r);
    for (size_t j = 0; j < r; j++)
        out[TF_BLOCK * whole + j] = tail[j] ^ d[j];
    // The rebuilt C(k-1) yields the last whole plaintext block, chained to the ciphertext block
    // before it, or to the zero vector if there is none.
    twofish_decrypt(&tf->schedule, TF_BLOCK, d, prev);
    Xor16(out + TF_BLOCK * plain, d, chain);
}

// Records out as the context's output. The buffer needs 16 bytes even for shorter input, as a full
// block is written.
static unsigned long CryptRaw(const char *in, char *out, unsigned long len, int decrypt, TWOFISH *tf)
{
    if (in == nullptr || out == nullptr || len == 0 || tf == nullptr)
        return 0;
    tf->output = reinterpret_cast<uint8_t *>(out);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
    uint8_t *dst = reinterpret_cast<uint8_t *>(out);
    if (len <= TF_BLOCK) {
        uint8_t block[TF_BLOCK] = {0};
        memcpy(block, src, len);
        if (decrypt)
            twofish_decrypt(&tf->schedule, TF_BLOCK, dst, block);
        else
            twofish_encrypt(&tf->schedule, TF_BLOCK, dst, block);
        return TF_BLOCK;
    }
    if (!decrypt) {
        CbcEncrypt(tf, src, dst, len);
        return len;
    }
    // CbcDecrypt reads ciphertext again after writing plaintext, so a copy is taken to let callers
    // pass the same buffer as in and out.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
    memcpy(copy.get(), src, len);
    CbcDecrypt(tf, copy.get(), dst, len);
    return len;
}

unsigned long TwoFishEncryptRaw(const char *in, char *out, unsigned long len, TWOFISH *tfdata)
{
    return CryptRaw(in, out, len, 0, tfdata);
}

unsigned long TwoFishDecryptRaw(const char *in, char *out, unsigned long len, TWOFISH *tfdata)
{
    return CryptRaw(in, out, len, 1, tfdata);
}

/* ---- messages ----------------------------------------------------------- */

static const char HexDigits[] = "0123456789abcdef";

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

unsigned long TwoFishEncrypt(const char *in, char **out, signed long len, int binhex, TWOFISH *tfdata)
{
    if (in == nullptr || out == nullptr || tfdata == nullptr)
        return 0;
    // Other negative lengths turn into huge values here, but the next test refuses them before n
    // is used.
    size_t n = len == -1 ? strlen(in) : static_cast<size_t>(len);
    if (len < -1 || n == 0 || n > UINT32_MAX - TF_BLOCK)
        return 0;
    // A buffer supplied by the caller must hold n + 16 bytes, or twice that for hex. One allocated
    // here is handed over through *out for the caller to free.
    if (*out == nullptr && TwoFishAlloc(n, binhex, 0, tfdata) != nullptr)
        *out = reinterpret_cast<char *>(tfdata->output);
    if (*out == nullptr)
        return 0;
    uint8_t *buf = reinterpret_cast<uint8_t *>(*out);
    tfdata->output = buf;

    TwoFishRandomBytes(&tfdata->header.salt, sizeof(tfdata->header.salt));
    uint32_t n32 = static_cast<uint32_t>(n);
    // Shifting fixes the byte order whatever the host's: 300 is stored as 44, 1, 0, 0.
    for (int i = 0; i < 4; i++)
        tfdata->header.length[i] = static_cast<uint8_t>(n32 >> (8 * i));
    memcpy(tfdata->header.magic, TwoFishMagic, sizeof(TwoFishMagic));

    memcpy(buf, &tfdata->header, TF_BLOCK);
    // The message may already lie in the output buffer from byte 16 on. Text in the first 16 bytes
    // would by now be replaced by the header.
    memmove(buf + TF_BLOCK, in, n);
    size_t total = n + TF_BLOCK;
    CbcEncrypt(tfdata, buf, buf, total);
    if (!binhex)
        return total;
    /* From the end forwards, so the expansion never overwrites a byte it
     * has yet to read. */
    for (size_t i = total; i-- > 0;) {
        uint8_t b = buf[i];
        buf[2 * i] = static_cast<uint8_t>(HexDigits[b >> 4]);
        buf[2 * i + 1] = static_cast<uint8_t>(HexDigits[b & 0xf]);
    }
    // No NUL is written after the hex text; in a buffer from TwoFishAlloc the zeroed spare bytes
    // supply one.
    return 2 * total;
}

unsigned long TwoFishDecrypt(const char *in, char **out, signed long len, int binhex, TWOFISH *tfdata)
{
    if (in == nullptr || out == nullptr || tfdata == nullptr)
        return 0;
    size_t n = len == -1 ? strlen(in) : static_cast<size_t>(len);
    if (len < -1 || n == 0)
        return 0;
    if (binhex && n % 2 != 0)
        return 0;
    size_t bin = binhex ? n / 2 : n;
    /* Below 16 bytes there is no header to check. */
    if (bin < TF_BLOCK)
        return 0;
    // Bad hex or a wrong magic found later returns 0 with this buffer still in *out, so the caller
    // has to free it on failure as well.
    if (*out == nullptr && TwoFishAlloc(n, binhex, 1, tfdata) != nullptr)
        *out = reinterpret_cast<char *>(tfdata->output);
    if (*out == nullptr)
        return 0;

    /* Ciphertext and plaintext side by side; replies fit on the stack. */
    uint8_t stack[2 * TF_STACK_WORK];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t *cipher = stack;
    // Two areas of bin bytes are needed, so 256 is the largest size that fits the 512-byte array.
    if (bin > TF_STACK_WORK) {
        heap.reset(new uint8_t[2 * bin]);
        cipher = heap.get();
    }
    uint8_t *plain = cipher + bin;
    if (binhex) {
        for (size_t i = 0; i < bin; i++) {
            int hi = HexValue(in[2 * i]), lo = HexValue(in[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return 0;
            cipher[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    } else {
        memcpy(cipher, in, bin);
    }

    CbcDecrypt(tfdata, cipher, plain, bin);
    memcpy(&tfdata->header, plain, TF_BLOCK);
    tfdata->output = reinterpret_cast<uint8_t *>(*out);
    unsigned long result = 0;
    if (memcmp(tfdata->header.magic, TwoFishMagic, sizeof(TwoFishMagic)) == 0) {
        uint32_t m = 0;
        for (int i = 0; i < 4; i++)
            m |= static_cast<uint32_t>(tfdata->header.length[i]) << (8 * i);
        size_t avail = bin - TF_BLOCK;
        // The length field cannot reach past the deciphered data. With bin at 42, avail is 26: a
        // stated 20 gives 20, a stated 1000 gives 26. A stated 0 returns 0, just as a failure
        // does.
        result = m < avail ? m : avail;
        memcpy(*out, plain + TF_BLOCK, result);
    }
    memset(plain, 0, bin);
    return result;
}
