/* Writes unified2 spools with the test fixture writer.
 *
 *   spoolgen sample DIR   the bundled sample: DIR/corvane.u2.1700000000
 *                         (300 events of mixed kinds with their packets)
 */
#include <cstdio>
#include <string>

#include "fixtures/unified2_writer.h"

static int Usage()
{
    fprintf(stderr, "usage: spoolgen sample DIR\n");
    return 2;
}

static int WriteSample(const std::string &dir)
{
    u2w::MixedSpoolCounts c;
    u2w::Bytes spool = u2w::MixedSpool(300, 1, &c);
    std::string path = dir + "/corvane.u2.1700000000";
    u2w::WriteSpool(path, spool);
    printf("%s: %llu records, %llu events, %llu packets, %llu other\n", path.c_str(),
           (unsigned long long)c.records, (unsigned long long)c.events, (unsigned long long)c.packets,
           (unsigned long long)c.unknown);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "sample")
        return WriteSample(argv[2]);
    return Usage();
}
