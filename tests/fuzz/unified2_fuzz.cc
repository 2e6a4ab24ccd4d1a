/* The unified2 record reader and the record dispatch on arbitrary spool
 * file contents: records are read with the input plugin's own functions
 * from a file holding the input, and each complete one is processed as the
 * batch loop would (events cached, packets decoded), without outputs. */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "conf.h"
#include "spooler.h"
#include "unified2.h"
#include "util.h"


static CorvaneConfig fuzz_conf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_conf.mpls_stack_depth = -1;
    fuzz_conf.event_cache_size = 8;
    fuzz_conf.logging_flags = LOGGING_FLAG__QUIET;
    corvane_conf = &fuzz_conf;

    int fd = memfd_create("unified2_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != (ssize_t)size)
        abort();
    lseek(fd, 0, SEEK_SET);

    Spooler *spooler = (Spooler *)TavikAlloc(sizeof(Spooler));
    spooler->fd = fd;
    spooler->state = SPOOLER_STATE_OPENED;

    /* a bounded number of turns: a partial record ends the file here */
    for (int turn = 0; turn < 10000; turn++) {
        int ret = Unified2ReadRecordHeader(spooler);
        if (ret != SPOOLER_READ_OK)
            break;
        ret = Unified2ReadRecord(spooler);
        if (ret != SPOOLER_READ_OK)
            break;
        spoolerProcessRecord(spooler, 0);
        spoolerFreeRecord(&spooler->record);
        spooler->record_idx++;
    }

    spoolerClose(spooler); /* closes fd and frees everything it holds */
    corvane_conf = nullptr;
    return 0;
}
