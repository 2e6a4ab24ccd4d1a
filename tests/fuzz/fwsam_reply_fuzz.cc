// What a firewall agent sends back: the 48 bytes of a reply through the
// station's decipher (with the fall-back to the initial key), the key
// derivation that NEWKEY and RESYNC replies drive, and a second reply
// under the derived key.  The first input byte picks the key state the
// station is in; any rest is also fed to TwoFishDecrypt as hex text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "output-plugins/alert_fwsam.h"

namespace {

const char kPassword[] = "fuzz-station-key";
const char kLongPassword[] = "0123456789abcdefghijklmnopqrstuvwxyz";

/* The reply the derived state was keyed from (a NEWKEY at check-in). */
void DeriveOnce(FWsamStation *st)
{
    FWsamPacket reply;
    memset(&reply, 0, sizeof(reply));
    reply.endiancheck = 1;
    reply.tavikseqno[0] = 0x34;
    reply.tavikseqno[1] = 0x12;
    reply.fwseqno[0] = 0x00;
    reply.fwseqno[1] = 0x01;
    reply.protocol[0] = 0x3c;
    reply.protocol[1] = 0x5a;
    reply.version = FWSAM_VERSION;
    reply.status = FWSAM_STATUS_NEWKEY;
    memcpy(st->fwkeymod, "\x21\x43\x65\x87", 4);
    FWsamNewStationKey(st, &reply);
}

/* 0: the configured key; 1: a derived key (fall-back matters); 2: a
 * password cut to 32 characters; 3: a derived key whose modifiers zero
 * bytes of it. */
void MakeStation(FWsamStation *st, unsigned state)
{
    memset(st, 0, sizeof(*st));
    const char *pw = state == 2 ? kLongPassword : kPassword;
    strncpy(st->initialkey, pw, 32);
    memcpy(st->stationkey, st->initialkey, sizeof(st->stationkey));
    memcpy(st->mykeymod, "\x0a\x0b\x0c\x0d", 4);
    if (state == 3)
        memcpy(st->mykeymod, "\x34\x12\x00\x01", 4);
    st->stationfish = TwoFishInit(st->stationkey);
    if (state == 1 || state == 3)
        DeriveOnce(st);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FWsamStation st;
    MakeStation(&st, data[0] % 4);
    data++;
    size--;

    if (size >= FWSAM_WIRE_SIZE) {
        FWsamPacket reply;
        int fell_back = 0;
        if (FWsamDecipherReply(&st, data, &reply, 1, &fell_back)) {
            if (reply.status == FWSAM_STATUS_RESYNC) {
                memcpy(st.stationkey, st.initialkey, sizeof(st.stationkey));
                memcpy(st.fwkeymod, reply.duration, 4);
            }
            if (reply.status == FWSAM_STATUS_NEWKEY || reply.status == FWSAM_STATUS_RESYNC)
                FWsamNewStationKey(&st, &reply);
            if (size >= 2 * FWSAM_WIRE_SIZE)
                FWsamDecipherReply(&st, data + FWSAM_WIRE_SIZE, &reply, 1, &fell_back);
        }
    }

    /* the message layer itself, on binary and on hex text of any length */
    char out[64];
    char *outp = out;
    if (size <= 2 * (sizeof(out) + 16)) {
        TwoFishDecrypt(reinterpret_cast<const char *>(data), &outp, static_cast<long>(size), 1, st.stationfish);
        if (size <= sizeof(out) + 16)
            TwoFishDecrypt(reinterpret_cast<const char *>(data), &outp, static_cast<long>(size), 0, st.stationfish);
    }
    TwoFishDestroy(st.stationfish);
    return 0;
}
