/* Output held back while it cannot be written, and runs of repeated
 * failures: the one wording every output reports them in. */
#include "kqutil/kq_write.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "plugbase.h"

/* ---- output held back ----------------------------------------------------- */

static const char *Reason(int err) { return err != 0 ? strerror(err) : "nothing was written"; }

/* Keeps track of the alert being written, so that the end can cut it back
 * out: a part adds to it, the end of an alert or a frame closes it. */
static void Track(KqHeld *h, const char *dest, size_t done, bool whole, KqPiece kind)
{
    if (whole && kind != KQ_PIECE_PART) {
        h->cut_bytes = 0;
        return;
    }
    if (done == 0)
        return;
    if (h->cut_bytes == 0)
        h->cut_dest = dest;
    h->cut_bytes += done;
}

static size_t WritePiece(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind)
{
    errno = 0;
    size_t done = h->write(h->owner, dest, buf, len);
    h->err = errno;
    Track(h, dest, done, done == len, kind);
    return done;
}

static int RetryFunc(void *arg) { return KqHeldRetry(static_cast<KqHeld *>(arg)) ? 0 : 1; }

static void Keep(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind)
{
    h->pieces.push_back({dest, std::string(buf, len), kind});
    if (kind == KQ_PIECE_ALERT)
        h->alerts++;
}

bool KqHeldPut(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind)
{
    if (KqHeldHolding(h)) {
        Keep(h, dest, buf, len, kind);
        return false;
    }
    size_t done = WritePiece(h, dest, buf, len, kind);
    if (done == len)
        return true;
    h->what = std::string(h->kind) + " '" + dest + "'";
    ErrorMessage("ERROR: Unable to write to %s (%s); alerts are held back until it can be written\n",
                 h->what.c_str(), Reason(h->err));
    Keep(h, dest, buf + done, len - done, kind);
    OutputHoldAdd(RetryFunc, h);
    return false;
}

bool KqHeldRetry(KqHeld *h)
{
    while (!h->pieces.empty()) {
        KqHeld::Piece &p = h->pieces.front();
        size_t done = WritePiece(h, p.dest.c_str(), p.bytes.data(), p.bytes.size(), p.kind);
        if (done < p.bytes.size()) {
            p.bytes.erase(0, done);
            return false;
        }
        h->pieces.pop_front();
    }
    ErrorMessage("Writing to %s works again; %llu alerts held back were written\n", h->what.c_str(),
                 static_cast<unsigned long long>(h->alerts));
    h->alerts = 0;
    return true;
}

void KqHeldEnd(KqHeld *h)
{
    OutputHoldRemove(h);
    if (!KqHeldHolding(h) || KqHeldRetry(h))
        return;
    /* The bookmark names the last record whose alerts were written, so the
     * next run reads the held ones again. */
    ErrorMessage("ERROR: %llu alerts held back for %s were not written (%s)\n",
                 static_cast<unsigned long long>(h->alerts), h->what.c_str(), Reason(h->err));
    if (h->cut != nullptr && h->cut_bytes > 0)
        h->cut(h->owner, h->cut_dest.c_str(), h->cut_bytes);
    h->pieces.clear();
    h->alerts = 0;
    h->cut_bytes = 0;
}

/* ---- runs of repeated failures ------------------------------------------- */

#define FailRunReport(r, ...)                                                                      \
    do {                                                                                           \
        if ((r)->info)                                                                             \
            LogMessage(__VA_ARGS__);                                                               \
        else                                                                                       \
            ErrorMessage(__VA_ARGS__);                                                             \
    } while (0)

void KqFailRunFail(KqFailRun *r, const char *reason)
{
    if (r->count++ == 0)
        FailRunReport(r, "%s fails (%s); %s are %s until it works again\n", r->subject, reason,
                      r->unit, r->outcome);
}

void KqFailRunFailWith(KqFailRun *r, const char *format, ...)
{
    if (r->count++ != 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    FailRunReport(r, "%s", text);
}

void KqFailRunEnd(KqFailRun *r)
{
    if (r->count == 0)
        return;
    FailRunReport(r, "%s works again; %llu %s were %s\n", r->subject,
                  static_cast<unsigned long long>(r->count), r->unit, r->outcome);
    r->count = 0;
}

void KqFailRunExit(KqFailRun *r)
{
    if (r->count == 0)
        return;
    FailRunReport(r, "%s still fails at exit; %llu %s were %s\n", r->subject,
                  static_cast<unsigned long long>(r->count), r->unit, r->outcome);
    r->count = 0;
}
