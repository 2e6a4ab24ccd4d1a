/* Output held back while it cannot be written, and runs of repeated
 * failures: the one wording every output reports them in. */
#include "kqutil/kq_write.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "plugbase.h"

/* ---- output held back ----------------------------------------------------- */

static const char *Reason(int err) { return err != 0 ? strerror(err) : "nothing was written"; }

/* Writes a piece; true when all of it went.  The parts of an alert are
 * remembered until its end, for a failure later in the alert to take
 * them back. */
static bool WritePiece(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind, size_t *done)
{
    errno = 0;
    *done = h->write(h->owner, dest, buf, len);
    h->err = errno;
    if (*done < len)
        return false;
    if (kind == KQ_PIECE_PART)
        h->partial.append(buf, len);
    else
        h->partial.clear();
    return true;
}

/* After a short write of `done` bytes: the cut alert leaves its file and is
 * kept whole in `kept` (the piece's bytes), or, where nothing can be cut,
 * only its unwritten rest is. */
static void CutShort(KqHeld *h, const char *dest, std::string *kept, size_t done)
{
    size_t written = h->partial.size() + done;
    if (written > 0 && h->cut != nullptr && h->cut(h->owner, dest, written))
        kept->insert(0, h->partial);
    else
        kept->erase(0, done);
    h->partial.clear();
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
    size_t done;
    if (WritePiece(h, dest, buf, len, kind, &done))
        return true;
    h->what = std::string(h->kind) + " '" + dest + "'";
    ErrorMessage("ERROR: Unable to write to %s (%s); alerts are held back until it can be written\n",
                 h->what.c_str(), Reason(h->err));
    Keep(h, dest, buf, len, kind);
    CutShort(h, dest, &h->pieces.back().bytes, done);
    OutputHoldAdd(RetryFunc, h);
    return false;
}

bool KqHeldRetry(KqHeld *h)
{
    while (!h->pieces.empty()) {
        KqHeld::Piece &p = h->pieces.front();
        size_t done;
        if (!WritePiece(h, p.dest.c_str(), p.bytes.data(), p.bytes.size(), p.kind, &done)) {
            CutShort(h, p.dest.c_str(), &p.bytes, done);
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
    h->pieces.clear();
    h->alerts = 0;
    h->partial.clear();
}

size_t KqWriteStream(FILE *file, const char *buf, size_t len)
{
    fflush(file);
    return kq_write_all(fileno(file), buf, len);
}

bool KqCutStream(FILE *file, size_t written)
{
    off_t size = file != stdout ? lseek(fileno(file), 0, SEEK_END) : -1;
    return size >= (off_t)written && ftruncate(fileno(file), size - (off_t)written) == 0;
}

bool KqHeldCutPath(void *, const char *path, size_t written)
{
    struct stat st;
    return stat(path, &st) == 0 && (size_t)st.st_size >= written &&
           truncate(path, st.st_size - (off_t)written) == 0;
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

/* The end of a run, "works again" or "still fails at exit", with its count. */
static void FailRunClose(KqFailRun *r, const char *how)
{
    if (r->count == 0)
        return;
    FailRunReport(r, "%s %s; %llu %s were %s\n", r->subject, how, static_cast<unsigned long long>(r->count),
                  r->unit, r->outcome);
    r->count = 0;
}

void KqFailRunEnd(KqFailRun *r) { FailRunClose(r, "works again"); }

void KqFailRunExit(KqFailRun *r) { FailRunClose(r, "still fails at exit"); }
