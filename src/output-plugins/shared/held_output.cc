/* Output held back while it cannot be written: the one wording every output
 * reports it in. */
#include "output-plugins/shared/held_output.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "plugbase.h"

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

/* "1 alert", "3 alerts". */
static std::string Count(const KqHeld *h, uint64_t n)
{
    return std::to_string(n) + " " + h->unit + (n == 1 ? "" : "s");
}

void KqHeldInit(KqHeld *h, void *owner, KqHeldWriteFunc write, KqHeldCutFunc cut, const char *kind,
                const char *unit)
{
    h->owner = owner;
    h->write = write;
    h->cut = cut;
    h->kind = kind;
    h->unit = unit;
}

static int RetryFunc(void *arg) { return KqHeldRetry(static_cast<KqHeld *>(arg)) ? 0 : 1; }

static void Keep(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind)
{
    h->pieces.push_back({dest, std::string(buf, len), kind});
    if (kind == KQ_PIECE_UNIT)
        h->units++;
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
    ErrorMessage("ERROR: Unable to write to %s (%s); %ss are held back until it can be written\n",
                 h->what.c_str(), Reason(h->err), h->unit);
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
    /* A hold of a file header alone has no unit to count. */
    if (h->units == 0)
        ErrorMessage("Writing to %s works again; its file header was written\n", h->what.c_str());
    else
        ErrorMessage("Writing to %s works again; %s held back %s written\n", h->what.c_str(),
                     Count(h, h->units).c_str(), h->units == 1 ? "was" : "were");
    h->units = 0;
    return true;
}

void KqHeldEnd(KqHeld *h)
{
    OutputHoldRemove(h);
    if (!KqHeldHolding(h) || KqHeldRetry(h))
        return;
    /* The bookmark names the last record whose alerts were written, so the
     * next run reads the held ones again. */
    if (h->units == 0)
        ErrorMessage("ERROR: the file header held back for %s was not written (%s)\n", h->what.c_str(),
                     Reason(h->err));
    else
        ErrorMessage("ERROR: %s held back for %s %s not written (%s)\n", Count(h, h->units).c_str(),
                     h->what.c_str(), h->units == 1 ? "was" : "were", Reason(h->err));
    h->pieces.clear();
    h->units = 0;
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
