/* C callers are compiled with the same definitions as the libraries: a C
 * translation unit sees 64-bit time and file offsets as well. */
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64)");
_Static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (_FILE_OFFSET_BITS=64)");

/* Referenced from the C++ test so that this unit is linked in. */
int platform_c_time_bits(void) { return (int)(sizeof(time_t) * 8); }
