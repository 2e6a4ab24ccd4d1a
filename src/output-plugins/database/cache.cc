/* The database caches of classifications, signatures and references.
 *
 * This version keeps no caches yet: nothing is built from the maps, the
 * start-up synchronisation has nothing to merge, and there is nothing to
 * release. */
#include "output-plugins/database/database.h"

u_int32_t ConvertDefaultCache(CorvaneConfig *cv, DatabaseData *data)
{
    return cv != nullptr && data != nullptr ? 0 : 1;
}

u_int32_t CacheSynchronize(DatabaseData *data)
{
    return data != nullptr ? 0 : 1;
}

void MasterCacheFlush(DatabaseData *data, u_int32_t flushFlag)
{
    (void)data;
    (void)flushFlag;
}
