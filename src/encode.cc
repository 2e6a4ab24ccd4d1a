/* Payload encodings: base64, escaped ASCII and upper-case hex. Every size
 * test is done in 64 bits, so no length can wrap a buffer bound. */
#include "encode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util.h"

static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char hex_digits[] = "0123456789ABCDEF";

/* Full groups are followed by a line feed every 72 characters; a short
 * final group is padded and never followed by one. */
static void Base64Encode(const u_char *in, int length, char *out)
{
    int col = 0;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t g = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *out++ = b64_alphabet[(g >> 18) & 0x3f];
        *out++ = b64_alphabet[(g >> 12) & 0x3f];
        *out++ = b64_alphabet[(g >> 6) & 0x3f];
        *out++ = b64_alphabet[g & 0x3f];
        col += 4;
        if (col == 72) {
            *out++ = '\n';
            col = 0;
        }
    }
    int rest = length - i;
    if (rest > 0) {
        uint32_t g = (uint32_t)in[i] << 16 | (rest == 2 ? (uint32_t)in[i + 1] << 8 : 0);
        *out++ = b64_alphabet[(g >> 18) & 0x3f];
        *out++ = b64_alphabet[(g >> 12) & 0x3f];
        *out++ = rest == 2 ? b64_alphabet[(g >> 6) & 0x3f] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

/* 1.5 * length + 4, the room the encoders reserve for base64. */
static int64_t Base64Room(int length)
{
    return (int64_t)length * 3 / 2 + 4;
}

char *base64(u_char *xdata, int length)
{
    if (xdata == nullptr || length < 0)
        length = 0;
    char *out = static_cast<char *>(TavikAlloc((unsigned long)Base64Room(length)));
    Base64Encode(xdata, length, out);
    return out;
}

u_int32_t base64_STATIC(u_char *xdata, int length, char *output)
{
    if (xdata == nullptr || output == nullptr || length < 0)
        return 1;
    /* Compared doubled, so the half of 1.5 * length needs no floating point. */
    if ((int64_t)length * 3 + 8 > (int64_t)ENCODE_BUFFER_SIZE * 2)
        return 1;
    memset(output, 0, ENCODE_BUFFER_SIZE);
    Base64Encode(xdata, length, output);
    return 0;
}

/* Room for the escaped text: each escape is counted at its full length on
 * top of its input byte, so the room is one byte per escape too large. */
static int64_t AsciiRoom(const u_char *in, int length)
{
    int64_t room = (int64_t)length + 1;
    for (int i = 0; i < length; i++) {
        switch (in[i]) {
        case '<':
        case '>':
            room += 4;
            break;
        case '&':
            room += 5;
            break;
        default:
            break;
        }
    }
    return room;
}

static void AsciiEncode(const u_char *in, int length, char *out, size_t room)
{
    size_t pos = 0;
    for (int i = 0; i < length && pos + 1 < room; i++) {
        const char *esc = nullptr;
        switch (in[i]) {
        case '<':
            esc = "&lt;";
            break;
        case '>':
            esc = "&gt;";
            break;
        case '&':
            esc = "&amp;";
            break;
        default:
            out[pos++] = (in[i] < 0x20 || in[i] > 0x7e) ? '.' : (char)in[i];
            continue;
        }
        TavikStrncpy(out + pos, esc, room - pos);
        pos += strlen(out + pos);
    }
    out[pos] = '\0';
}

char *ascii(u_char *xdata, int length)
{
    if (xdata == nullptr)
        return nullptr;
    if (length < 0)
        length = 0;
    int64_t room = AsciiRoom(xdata, length);
    char *out = static_cast<char *>(calloc(1, (size_t)room));
    if (out == nullptr) {
        LogMessage("plugbase: ascii(): Out of memory, can't log anything!\n");
        return nullptr;
    }
    AsciiEncode(xdata, length, out, (size_t)room);
    return out;
}

u_int32_t ascii_STATIC(u_char *xdata, int length, char *ret_val)
{
    if (xdata == nullptr || ret_val == nullptr || length < 0)
        return 1;
    /* Refuse before scanning: the input cannot be longer than the room. */
    if ((int64_t)length + 1 > ENCODE_BUFFER_SIZE)
        return 1;
    int64_t room = AsciiRoom(xdata, length);
    if (room > ENCODE_BUFFER_SIZE)
        return 1;
    memset(ret_val, 0, ENCODE_BUFFER_SIZE);
    AsciiEncode(xdata, length, ret_val, (size_t)room);
    return 0;
}

static void HexEncode(const u_char *in, int length, char *out)
{
    for (int i = 0; i < length; i++) {
        *out++ = hex_digits[in[i] >> 4];
        *out++ = hex_digits[in[i] & 0x0f];
    }
    *out = '\0';
}

char *fasthex(u_char *xdata, int length)
{
    if (xdata == nullptr || length < 0)
        length = 0;
    char *out = static_cast<char *>(TavikAlloc((unsigned long)((int64_t)length * 2 + 1)));
    HexEncode(xdata, length, out);
    return out;
}

u_int32_t fasthex_STATIC(u_char *xdata, int length, char *retbuf)
{
    if (xdata == nullptr || retbuf == nullptr || length < 0)
        return 1;
    if ((int64_t)length * 2 + 1 > ENCODE_BUFFER_SIZE)
        return 1;
    memset(retbuf, 0, ENCODE_BUFFER_SIZE);
    HexEncode(xdata, length, retbuf);
    return 0;
}

char *hex(u_char *xdata, int length)
{
    if (xdata == nullptr)
        return nullptr;
    if (length < 0)
        length = 0;
    size_t size = (size_t)((int64_t)length * 2 + 1);
    char *out = static_cast<char *>(calloc(1, size));
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < length; i++)
        TavikSnprintf(out + 2 * i, 3, "%02X", xdata[i]);
    out[2 * (size_t)length] = '\0';
    return out;
}
