/* The bookmark ("waldo") file: where continuous processing stands, so that
 * a restarted process resumes at the next record.  The file holds exactly
 * one WaldoData as it lies in memory (numbers in host order) and is
 * rewritten in place, never truncated. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.h"
#include "spooler.h"
#include "util.h"

int spoolerOpenWaldo(Waldo *waldo, uint8_t mode)
{
    if (waldo == NULL)
        return 10;
    if ((waldo->state & WALDO_STATE_OPEN) && waldo->fd != -1 && waldo->mode == mode)
        return 0;

    struct stat st;
    bool existed = stat(waldo->filepath, &st) == 0;

    int fd;
    if (mode == WALDO_MODE_WRITE)
        fd = open(waldo->filepath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    else
        fd = open(waldo->filepath, O_RDONLY | O_CLOEXEC);

    if (fd == -1) {
        waldo->fd = -1;
        ErrorMessage("WARNING: Unable to open waldo file '%s' (%s)\n", waldo->filepath,
                     strerror(errno));
        return 2;
    }
    /* the process mask is 077 while it runs; the bookmark is meant to be
     * readable by the tools that watch the spool */
    if (!existed)
        fchmod(fd, 0644);

    waldo->fd = fd;
    waldo->state |= WALDO_STATE_OPEN;
    waldo->mode = mode;
    return existed ? 0 : 1;
}

int spoolerCloseWaldo(Waldo *waldo)
{
    if (waldo == NULL)
        return 10;
    if (!(waldo->state & WALDO_STATE_OPEN))
        return 2;
    if (waldo->fd != -1)
        close(waldo->fd);
    waldo->fd = -1;
    waldo->state &= ~WALDO_STATE_OPEN;
    waldo->mode = WALDO_MODE_NULL;
    return 0;
}

/* Reads the whole record or reports how much there was. */
static ssize_t WaldoReadAll(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

int spoolerReadWaldo(Waldo *waldo)
{
    if (waldo == NULL)
        return 10;

    if (waldo->mode != WALDO_MODE_READ || !(waldo->state & WALDO_STATE_OPEN)) {
        if (corvane_conf != NULL)
            spoolerCloseWaldo(waldo);
        int ret = spoolerOpenWaldo(waldo, WALDO_MODE_READ);
        if (ret != 0)
            return ret;
    }

    /* read from offset 0 whatever the descriptor's position */
    WaldoData data;
    if (WaldoReadAll(waldo->fd, &data, sizeof(data)) < (ssize_t)sizeof(data))
        return 3;
    /* texts without their end would run into the numbers behind them */
    if (memchr(data.spool_dir, '\0', sizeof(data.spool_dir)) == NULL ||
        memchr(data.spool_filebase, '\0', sizeof(data.spool_filebase)) == NULL)
        return 3;

    waldo->data = data;
    DEBUG_MSG(DEBUG_SPOOLER, "Waldo read\n\tdir:  %s\n\tbase: %s\n\ttime: %lu\n\tidx:  %d\n",
              waldo->data.spool_dir, waldo->data.spool_filebase,
              (unsigned long)waldo->data.timestamp, waldo->data.record_idx);

    if (corvane_conf != NULL)
        spoolerCloseWaldo(waldo);
    return 0;
}

int spoolerWriteWaldo(Waldo *waldo, Spooler *spooler)
{
    if (waldo == NULL || spooler == NULL || !(waldo->state & WALDO_STATE_ENABLED))
        return 10;

    waldo->data.timestamp = (uint32_t)spooler->timestamp;
    waldo->data.record_idx = spooler->record_idx;

    if (!(waldo->state & WALDO_STATE_OPEN) || waldo->mode != WALDO_MODE_WRITE) {
        if (corvane_conf != NULL)
            spoolerCloseWaldo(waldo);
        spoolerOpenWaldo(waldo, WALDO_MODE_WRITE);
    }

    /* positioned write: rewinding and writing in one call */
    if (waldo->fd == -1 ||
        pwrite(waldo->fd, &waldo->data, sizeof(waldo->data), 0) != (ssize_t)sizeof(waldo->data))
        return 3;

    DEBUG_MSG(DEBUG_SPOOLER, "Waldo write\n\tdir:  %s\n\tbase: %s\n\ttime: %lu\n\tidx:  %d\n",
              waldo->data.spool_dir, waldo->data.spool_filebase,
              (unsigned long)waldo->data.timestamp, waldo->data.record_idx);
    return 0;
}
