/* A write that reports exactly how many bytes reached the file, for the
 * outputs that keep what a failed write left behind. */
#ifndef CORVANE_KQ_WRITE_H
#define CORVANE_KQ_WRITE_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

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

#endif
