/* The public headers name no type whose size depends on the caller's
 * _TIME_BITS or _FILE_OFFSET_BITS: a caller built with other settings than
 * the libraries sees the same interface. The system headers they include come
 * first; any later use of these names in the public headers fails to compile. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#pragma GCC poison time_t off_t timeval timespec suseconds_t blkcnt_t ino_t fsblkcnt_t fsfilcnt_t

#if __has_include("othread/othread.h")
#include "othread/othread.h"
#endif
#include "pic24/pic24.h"
#include "pic24/text.h"
#include "pic24_common/pic24_common.h"

int public_headers_checked(void) { return 1; }
