/* othread: named, detached POSIX threads that their owner can stop through
 * pipes, with a per-thread error-checking lock, exit checks and diagnostics
 * on standard error.
 *
 * Every thread gets two close-on-exec pipes of minimum capacity. The owner
 * closes the write end of the exit pipe to ask the thread to end; the thread
 * closes the write end of the dead pipe when it ends. Nothing is ever written
 * into them: only their hang-up (POLLHUP) carries information. */
#ifndef OTHREAD_OTHREAD_H
#define OTHREAD_OTHREAD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(PIC24_BUILDING_LIBRARY)
#define OTHREAD_API __attribute__((visibility("default")))
#else
#define OTHREAD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of othread_info.name: at most 24 characters and the NUL. */
#define OTHREAD_NAME_SIZE 25
/* Stack size used by othread_start. */
#define OTHREAD_DEFAULT_STACK_SIZE 500000u
/* Time-out in milliseconds that stands for a negative one. */
#define OTHREAD_TIMEOUT_MAX 2147483647

/* Thread function: called with the record's arg; its result is ignored. */
typedef void *(*othread_fn)(void *arg);

/* One record per thread, owned by the caller (in practice a static variable),
 * never allocated or freed by the library. Fields in this order. */
typedef struct othread_info {
  uint8_t running;         /* 1 from just before creation until reaped; 0 idle */
  pthread_t thread;        /* identity of the library thread; kept after reaping */
  pthread_t parent;        /* identity of the thread that called othread_start_sz */
  char name[OTHREAD_NAME_SIZE]; /* at most 24 characters, NUL-terminated */
  int exit_pipe[2];        /* read end, write end; -1 when absent */
  int dead_pipe[2];        /* read end, write end; -1 when absent */
  pthread_mutex_t lock;    /* error-checking mutex shared by thread and owner */
  othread_fn fn;           /* thread function */
  void *arg;               /* its argument */
} othread_info;

/* Static initializer of an idle record (running 0, empty name, all four
 * descriptors -1, fn and arg NULL). */
#define OTHREAD_INFO_INITIALIZER \
  { 0, 0, 0, "", {-1, -1}, {-1, -1}, PTHREAD_MUTEX_INITIALIZER, NULL, NULL }

/* ---- Lifecycle ---------------------------------------------- */

/* Makes the record idle (same values as OTHREAD_INFO_INITIALIZER). */
OTHREAD_API void othread_init(othread_info *info);

/* Starts fn(arg) in a new detached thread named name (NULL: "unnamed"; longer
 * names are cut to 24 characters) on a stack of stack_size bytes, at least
 * PTHREAD_STACK_MIN. The record must be idle. 0 started, -1 failed (logged). */
OTHREAD_API int othread_start_sz(othread_info *info, const char *name, othread_fn fn, void *arg,
                                 size_t stack_size);

/* othread_start_sz with a stack of OTHREAD_DEFAULT_STACK_SIZE bytes. */
OTHREAD_API int othread_start(othread_info *info, const char *name, othread_fn fn, void *arg);

/* Asks the thread to end, waits up to timeout_ms for it (negative: 2147483647),
 * then cancels it and waits as long again; always leaves the record idle. */
OTHREAD_API void othread_stop(othread_info *info, int timeout_ms);

/* 1 alive (also for NULL, and for a thread asking about itself), 0 not
 * running. Reaps a record whose thread has ended. */
OTHREAD_API int othread_is_alive(othread_info *info);

/* Ends the calling library thread (running its clean-up handler); outside a
 * library thread logs and returns. */
OTHREAD_API void othread_exit(void);

/* The caller's own record, or NULL with a message outside a library thread. */
OTHREAD_API othread_info *othread_self(void);

/* The caller's own name, or NULL with a message outside a library thread. */
OTHREAD_API const char *othread_name(void);

/* The record's name, or NULL with a message for a NULL record. */
OTHREAD_API const char *othread_thread_name(const othread_info *info);

/* Read end of the record's dead pipe (poll it for POLLHUP), -1 for NULL. */
OTHREAD_API int othread_thread_dead_fd(const othread_info *info);

/* The record's thread; for NULL the caller's own thread inside a library
 * thread, else the identity of the last non-library thread that started one
 * (0 before any start). */
OTHREAD_API pthread_t othread_thread_id(const othread_info *info);

/* Inside a library thread the thread that started it, else pthread_self(). */
OTHREAD_API pthread_t othread_parent_id(void);

/* 0 enable, 1 disable; previous state or -1. Only within a library thread. */
OTHREAD_API int othread_set_cancel_state(int state);

/* 0 deferred, 1 asynchronous; previous type or -1. Only within a library thread. */
OTHREAD_API int othread_set_cancel_type(int type);

/* Text of an error number, in a 256-byte buffer of the calling thread. */
OTHREAD_API const char *othread_strerror(int errnum);

/* ---- Locks and checks --------------------------------------- */

/* Locks on the caller's own record (only from a library thread) or on the
 * given one. 0 success (also: record not running, nothing locked, for lock
 * and trylock), -1 failure (logged), EBUSY (16) from trylock when held. */
OTHREAD_API int othread_lock(void);
OTHREAD_API int othread_trylock(void);
OTHREAD_API int othread_unlock(void);
OTHREAD_API int othread_lock_thread(othread_info *info);
OTHREAD_API int othread_trylock_thread(othread_info *info);
OTHREAD_API int othread_unlock_thread(othread_info *info);

/* Exit checks, only from within a library thread: 1 the descriptor is ready,
 * 0 time-out, -1 the owner asked the thread to end, -2 error (logged).
 * Negative time-outs mean 2147483647 ms; the forms without _wait on a
 * descriptor wait without limit. */
OTHREAD_API int othread_check(void);
OTHREAD_API int othread_check_wait(int timeout_ms);
OTHREAD_API int othread_check_read(int fd);
OTHREAD_API int othread_check_read_wait(int fd, int timeout_ms);
OTHREAD_API int othread_check_write(int fd);
OTHREAD_API int othread_check_write_wait(int fd, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
