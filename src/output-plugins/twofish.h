/* Twofish message cipher of the firewall-agent protocol.
 *
 * A message goes out as a 16-byte header (salt, length least significant
 * byte first, "TwoFish\0") followed by the message, enciphered in CBC mode
 * with a zero initial vector; a last partial block is handled by ciphertext
 * stealing, so the ciphertext is exactly 16 bytes longer than the message.
 * The agents speak the same format, byte for byte.  The block function is
 * libnettle's Twofish with a 256-bit key. */
#ifndef CORVANE_TWOFISH_H
#define CORVANE_TWOFISH_H

#include <stddef.h>
#include <stdint.h>

#include <nettle/twofish.h>

typedef struct _TwoFishHeader {
    uint32_t salt;     /* random, never checked */
    uint8_t length[4]; /* message length, least significant byte first */
    uint8_t magic[8];  /* "TwoFish" and a NUL: how a wrong key shows */
} TwoFishHeader;

typedef struct _TWOFISH {
    struct twofish_ctx schedule; /* nettle's key schedule of key */
    uint8_t key[32];
    uint8_t *output; /* buffer of the running (or last) operation */
    TwoFishHeader header;
} TWOFISH;

/* Random bytes for salts, sequence numbers and key modifiers. */
void TwoFishRandomBytes(void *buf, size_t len);

/* The key of agents configured without a password: a build setting, empty
 * unless the build names one (then exactly 32 printable characters). */
const char *TwoFishDefaultKey(void);

/* A context keyed from the first 32 characters of userkey, repeated from
 * its start to fill 32 bytes; an empty text selects the default key.  Null
 * when memory is exhausted, or for an empty text when the build has no
 * default key. */
TWOFISH *TwoFishInit(const char *userkey);
/* A context keyed with 32 raw key bytes, for checks against published
 * block vectors. */
TWOFISH *TwoFishInitKeyBytes(const uint8_t *key);
void TwoFishDestroy(TWOFISH *tfdata);

/* Output buffer for one operation on len input bytes, made the context's
 * output and returned; 16 spare bytes beyond the result. */
void *TwoFishAlloc(unsigned long len, int binhex, int decrypt, TWOFISH *tfdata);
/* Frees the buffer at the output cursor, if any. */
void TwoFishFree(TWOFISH *tfdata);
void TwoFishSetOutput(char *outp, TWOFISH *tfdata);

/* len -1: the text length of in.  Result: bytes of ciphertext (twice as
 * many hex characters with binhex), or 0 for null or empty arguments. */
unsigned long TwoFishEncrypt(const char *in, char **out, signed long len, int binhex, TWOFISH *tfdata);
/* Result: message bytes copied into *out; 0 for null or empty arguments,
 * fewer than 16 bytes, bad hex text (odd length, a non-hex character), or
 * a header whose magic text does not match (wrong key, damaged data). */
unsigned long TwoFishDecrypt(const char *in, char **out, signed long len, int binhex, TWOFISH *tfdata);

/* Without a header: up to 16 bytes are zero-padded into one block (result
 * 16), longer input goes through CBC with stealing (result len). */
unsigned long TwoFishEncryptRaw(const char *in, char *out, unsigned long len, TWOFISH *tfdata);
unsigned long TwoFishDecryptRaw(const char *in, char *out, unsigned long len, TWOFISH *tfdata);

#endif
