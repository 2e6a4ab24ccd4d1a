/* Writing output that must not be lost.
 *
 * kq_write_all: a write that reports exactly how many bytes reached the file.
 *
 * KqHeld: the output an output plugin could not write yet.  Every write of
 * an alert goes through KqHeldPut: with nothing held it is written at once;
 * an alert a write cut short is taken back out of its file and kept whole,
 * with every later alert, in order, while the spool reader waits (the
 * held-output registry of plugbase.h) and retries once a second.  The file
 * thus only ever holds whole alerts, and the next run, which reads the held
 * records again, glues nothing to a cut one.  The failure is reported when
 * holding starts, when it ends (with the count of units, alerts, packets or
 * records as the owner names them, written late), and at the end if still
 * holding (with the count not written). */
#ifndef CORVANE_HELD_OUTPUT_H
#define CORVANE_HELD_OUTPUT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "util.h"

/* Bytes written before the first failure; errno tells the failure. */
static inline size_t kq_write_all(int fd, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

/* Writes len bytes to dest (the owner's name of the place: a path, or the
 * name of the owner's one file or peer); returns the count that reached it,
 * errno telling why a count falls short.  The rest is offered again from
 * that byte on.  During a retry KqHeldHolding is true, at the first try of a
 * piece false. */
typedef size_t (*KqHeldWriteFunc)(void *owner, const char *dest, const char *buf, size_t len);

/* Takes the last `written` bytes, an alert cut short, back out of dest;
 * false when dest cannot be cut (a pipe, a socket): the rest of the alert
 * then follows what was written. */
typedef bool (*KqHeldCutFunc)(void *owner, const char *dest, size_t written);

/* Writers and cuts for the common places.  A stdio stream is written
 * through its descriptor, after whatever its own buffer holds (the standard
 * output is shared), so that the count of bytes that reached it is exact;
 * its file is cut at its end, which the standard output, a pipe or a
 * terminal cannot be.  A KqHeldCutFunc for owners whose dest is a path. */
size_t KqWriteStream(FILE *file, const char *buf, size_t len);
bool KqCutStream(FILE *file, size_t written);
bool KqHeldCutPath(void *owner, const char *path, size_t written);

/* What a piece of output is: part of a unit (an alert, a packet, a record)
 * with more to come, the end of a unit, or a whole piece that is none (a
 * file header). */
enum KqPiece { KQ_PIECE_PART, KQ_PIECE_UNIT, KQ_PIECE_FRAME };

struct KqHeld {
    /* Set by the owner, through KqHeldInit. */
    void *owner = nullptr;
    KqHeldWriteFunc write = nullptr;
    KqHeldCutFunc cut = nullptr; /* null: nothing can be cut (a stream) */
    const char *kind = "";       /* the messages name "<kind> '<dest>'" */
    const char *unit = "alert";  /* what the owner writes, counted in the messages */

    /* Kept while writing fails, in order. */
    struct Piece {
        std::string dest;
        std::string bytes;
        KqPiece kind;
    };
    std::deque<Piece> pieces;
    uint64_t units = 0;   /* units ended in pieces */
    std::string partial;  /* the parts written of the alert being written */
    std::string what;     /* the place named when holding started */
    int err = 0;           /* why the last write fell short */
};

/* The owner's fields: `kind` names the place in the messages, `unit` (one
 * of them, such as "alert"; the messages add an "s" for more) what is
 * counted; cut may be null. */
void KqHeldInit(KqHeld *h, void *owner, KqHeldWriteFunc write, KqHeldCutFunc cut, const char *kind,
                const char *unit);

/* Writes one piece at once, or keeps it behind what is held; true when it
 * was written whole now. */
bool KqHeldPut(KqHeld *h, const char *dest, const char *buf, size_t len, KqPiece kind);

static inline bool KqHeldHolding(const KqHeld *h) { return !h->pieces.empty(); }

/* Writes what is held; true once nothing is left (the end is reported). */
bool KqHeldRetry(KqHeld *h);

/* At the end or a restart: one last try, then the report of what is still
 * held, which is dropped; the held-output registry forgets h. */
void KqHeldEnd(KqHeld *h);

#endif
