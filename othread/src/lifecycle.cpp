// Thread lifecycle: start, start routine and clean-up handler,
// stop, reaping, queries and cancellation settings.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "othread_internal.h"

namespace othread {
namespace {

// What the clean-up handler needs, taken by the thread when it starts, while
// the record certainly still describes it. Were the handler to read the name
// and the dead pipe's write end from the record when the thread ends: after
// a forced reap (othread_stop's cancellation without effect) the record is
// idle or even describes a new thread by then, and the handler would close
// -1 or another thread's descriptor and leak its own.
struct handler_context {
  othread_info *info;
  int dead_write;
  char name[OTHREAD_NAME_SIZE];
};

void make_idle(othread_info *info) {
  store_running(info, 0);
  memset(info->name, 0, sizeof info->name);
  info->exit_pipe[0] = info->exit_pipe[1] = -1;
  info->dead_pipe[0] = info->dead_pipe[1] = -1;
  info->fn = nullptr;
  info->arg = nullptr;
}

// Whether the calling thread holds the error-checking mutex. The clean-up
// handler and clean_up release `lock` for a thread that may still hold it; an
// error-checking mutex refuses (EPERM) an unlock by a thread that does not
// hold it. Skipping the call in exactly that case gives the same result
// without the misuse that ThreadSanitizer reports.
bool held_by_caller(pthread_mutex_t *mutex) {
#if defined(__GLIBC__) && !defined(__UCLIBC__)
  const int owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED);
  return owner != 0 && owner == static_cast<int>(syscall(SYS_gettid));
#else
  (void)mutex;
  return true;  // let pthread_mutex_unlock decide
#endif
}

void release_if_held(pthread_mutex_t *mutex) {
  if (held_by_caller(mutex)) (void)pthread_mutex_unlock(mutex);
}

// The dead pipe's read end has hung up: exactly one ready descriptor whose
// returned events are POLLHUP and nothing else.
bool hung_up(int poll_result, const struct pollfd &entry) {
  return poll_result == 1 && entry.revents == POLLHUP;
}

// Orders what an ending thread did to its record before the owner reaps it.
// The hang-up of the dead pipe orders the two in fact, but neither the C++
// memory model nor ThreadSanitizer knows that; the thread's clean-up handler
// releases through this counter before it closes the dead pipe, and clean_up
// acquires it. A side object, so that the record stays written by its owner
// alone (owners may read its fields without atomics).
std::atomic<unsigned> thread_end_sync{0};

int effective_timeout(int timeout_ms) { return timeout_ms < 0 ? OTHREAD_TIMEOUT_MAX : timeout_ms; }

}  // namespace

bool within_library_thread() {
  othread_info *self = othread_current;
  return self != nullptr && pthread_equal(self->thread, pthread_self());
}

void *othread_main(void *record) {
  auto *info = static_cast<othread_info *>(record);
  othread_current = info;

  handler_context context;
  context.info = info;
  context.dead_write = info->dead_pipe[1];
  memcpy(context.name, info->name, sizeof context.name);
  context.name[OTHREAD_NAME_SIZE - 1] = '\0';

  pthread_cleanup_push(othread_cancel_handler, &context);
  info->fn(info->arg);
  pthread_cleanup_pop(1);
  return nullptr;
}

void othread_cancel_handler(void *context_pointer) {
  auto *context = static_cast<handler_context *>(context_pointer);
  // The handler may run from pthread_cleanup_pop inside a destructor: a
  // cancellation acted upon in close() or in the log's write() would unwind
  // out of it. The thread is ending anyway.
  int previous_state;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state);

  char name[OTHREAD_NAME_SIZE];
  memcpy(name, context->name, sizeof name);
  othread_info *info = context->info;

  release_if_held(&info->lock);

  // Publish everything this thread did to the record before the dead pipe
  // hangs up; clean_up acquires it.
  thread_end_sync.fetch_add(1, std::memory_order_release);

  if (close(context->dead_write) != 0) {
    othread_log("(*E) - %s('%s'): close() on 'write end of pipe failed (%s)\n", "othread_cancel_handler", name,
                othread_strerror(errno));
  }
}

void clean_up(othread_info *info) {
  static const char kFn[] = "clean_up";
  // Pairs with the release in othread_cancel_handler.
  (void)thread_end_sync.load(std::memory_order_acquire);

  if (close(info->exit_pipe[0]) != 0) {
    othread_log("(*E) - %s('%s'): close() on exit pipe read end failed (%s)\n", kFn, info->name,
                othread_strerror(errno));
  }
  if (close(info->dead_pipe[0]) != 0) {
    othread_log("(*E) - %s('%s'): close() on dead pipe read end failed (%s)\n", kFn, info->name,
                othread_strerror(errno));
  }
  release_if_held(&info->lock);
  int err = pthread_mutex_destroy(&info->lock);
  if (err != 0) {
    othread_log("(*E) - %s('%s'): pthread_mutex_destroy() failed (%s)\n", kFn, info->name, othread_strerror(err));
  }
  make_idle(info);
}

}  // namespace othread

using namespace othread;

extern "C" {

OTHREAD_API void othread_init(othread_info *info) {
  if (info == nullptr) return;
  static const othread_info kIdle = OTHREAD_INFO_INITIALIZER;
  *info = kIdle;
}

OTHREAD_API int othread_start_sz(othread_info *info, const char *name, othread_fn fn, void *arg,
                                 size_t stack_size) {
  static const char kFn[] = "othread_start_sz";
  const char *given = name != nullptr ? name : "unnamed";

  // 1 to 4: arguments and state.
  if (info == nullptr) {
    othread_log("(*E) - %s('%s'): othread_info argument is NULL\n", kFn, given);
    return -1;
  }
  if (load_running(info) != 0) {
    othread_log("(*E) - %s('%s'): thread is already running\n", kFn, given);
    return -1;
  }
  if (fn == nullptr) {
    othread_log("(*E) - %s('%s'): thread function is NULL\n", kFn, given);
    return -1;
  }
  if (othread_current == info) {
    othread_log("(*E) - %s('%s'): thread attempts to start new thread '%s', overwriting its own information\n", kFn,
                othread_current->name, given);
    return -1;
  }

  // 5: the name, at most 24 characters.
  memset(info->name, 0, sizeof info->name);
  memcpy(info->name, given, strnlen(given, OTHREAD_NAME_SIZE - 1));

  // 6: the two pipes.
  info->exit_pipe[0] = -1;
  if (pipe2(info->exit_pipe, O_CLOEXEC) != 0 || pipe2(info->dead_pipe, O_CLOEXEC) != 0) {
    othread_log("(*E) - %s('%s'): pipe2() failed (%s)\n", kFn, info->name, othread_strerror(errno));
    if (info->exit_pipe[0] != -1) {
      if (close(info->exit_pipe[0]) != 0 || close(info->exit_pipe[1]) != 0) {
        othread_log("(*W) - %s('%s'): close() on pipe failed (%s)\n", kFn, info->name, othread_strerror(errno));
      }
    }
    make_idle(info);
    return -1;
  }

  // 7: smallest capacity; results ignored.
  (void)fcntl(info->exit_pipe[0], F_SETPIPE_SZ, 0);
  (void)fcntl(info->dead_pipe[0], F_SETPIPE_SZ, 0);

  pthread_mutexattr_t mutex_attr;
  pthread_attr_t thread_attr;
  bool mutex_attr_ready = false;
  bool lock_ready = false;
  bool thread_attr_ready = false;
  int err = 0;

  do {
    // 8: the error-checking lock.
    if ((err = pthread_mutexattr_init(&mutex_attr)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_mutexattr_init() failed (%s)\n", kFn, info->name, othread_strerror(err));
      break;
    }
    mutex_attr_ready = true;
    if ((err = pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_ERRORCHECK)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_mutexattr_settype() failed (%s)\n", kFn, info->name,
                  othread_strerror(err));
      break;
    }
    if ((err = pthread_mutex_init(&info->lock, &mutex_attr)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_mutex_init() failed (%s)\n", kFn, info->name, othread_strerror(err));
      break;
    }
    lock_ready = true;

    // 9: stack size (unsigned comparison: 0 gives the minimum) and detached.
    if ((err = pthread_attr_init(&thread_attr)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_attr_init() failed (%s)\n", kFn, info->name, othread_strerror(err));
      break;
    }
    thread_attr_ready = true;
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    if ((err = pthread_attr_setstacksize(&thread_attr, stack_size < minimum ? minimum : stack_size)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_attr_setstacksize() failed (%s)\n", kFn, info->name,
                  othread_strerror(err));
      break;
    }
    if ((err = pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_attr_setdetachstate() failed (%s)\n", kFn, info->name,
                  othread_strerror(err));
      break;
    }

    // 10: the thread; its identity goes into `thread` before it runs.
    info->fn = fn;
    info->arg = arg;
    if (othread_current == nullptr) othread_main_id.store(pthread_self(), std::memory_order_relaxed);
    info->parent = pthread_self();
    store_running(info, 1);
    if ((err = pthread_create(&info->thread, &thread_attr, othread_main, info)) != 0) {
      othread_log("(*E) - %s('%s'): pthread_create() failed (%s)\n", kFn, info->name, othread_strerror(err));
      store_running(info, 0);
      break;
    }

    // 11: started; attribute clean-up failures do not change the result.
    if ((err = pthread_attr_destroy(&thread_attr)) != 0) {
      othread_log("(*E) - %s('%s'_: pthread_attr_destroy() failed (%s)\n", kFn, info->name, othread_strerror(err));
    }
    if ((err = pthread_mutexattr_destroy(&mutex_attr)) != 0) {
      othread_log("(*W) - %s('%s'): pthread_mutexattr_destroy() failed (%s)\n", kFn, info->name,
                  othread_strerror(err));
    }
    return 0;
  } while (false);

  // Unwinding of a failure from step 8 on.
  if (thread_attr_ready && (err = pthread_attr_destroy(&thread_attr)) != 0) {
    othread_log("(*E) - %s('%s'_: pthread_attr_destroy() failed (%s)\n", kFn, info->name, othread_strerror(err));
  }
  if (lock_ready && (err = pthread_mutex_destroy(&info->lock)) != 0) {
    othread_log("(*E) - %s('%s'): pthread_mutex_destroy() failed (%s)\n", kFn, info->name, othread_strerror(err));
  }
  if (mutex_attr_ready && (err = pthread_mutexattr_destroy(&mutex_attr)) != 0) {
    othread_log("(*W) - %s('%s'): pthread_mutexattr_destroy() failed (%s)\n", kFn, info->name,
                othread_strerror(err));
  }
  const int pipe_ends[4] = {info->exit_pipe[0], info->exit_pipe[1], info->dead_pipe[0], info->dead_pipe[1]};
  for (int fd : pipe_ends) {
    if (close(fd) != 0) {
      othread_log("(*W) - %s('%s'): close() on pipes failed (%s)\n", kFn, info->name, othread_strerror(errno));
      break;
    }
  }
  make_idle(info);
  return -1;
}

OTHREAD_API int othread_start(othread_info *info, const char *name, othread_fn fn, void *arg) {
  return othread_start_sz(info, name, fn, arg, OTHREAD_DEFAULT_STACK_SIZE);
}

OTHREAD_API int othread_is_alive(othread_info *info) {
  if (info == nullptr) {
    othread_log("(*E) - %s():invalid NULL argument\n", "othread_is_alive");
    return 1;
  }
  if (info == othread_current && within_library_thread()) return 1;
  if (load_running(info) == 0) return 0;

  struct pollfd entry = {info->dead_pipe[0], POLLIN, 0};
  if (hung_up(poll_restart(&entry, 1, 0), entry)) {
    // othread_stop may have closed the exit pipe's write end already; it
    // records the closed end as -1, so that the descriptor number, maybe
    // reused by then, is not closed twice.
    if (info->exit_pipe[1] != -1) (void)close(info->exit_pipe[1]);
    info->exit_pipe[1] = -1;
    clean_up(info);
    return 0;
  }
  return 1;
}

OTHREAD_API void othread_stop(othread_info *info, int timeout_ms) {
  static const char kFn[] = "othread_stop";
  if (info == nullptr) {
    othread_log("(*E) - NULL othread_info argument\n");
    return;
  }
  if (load_running(info) == 0) return;
  if (info == othread_current && within_library_thread()) {
    othread_log("(*E) - %s('%s'): called from thread on itself\n", kFn, othread_current->name);
    return;
  }

  // 4: the request to end.
  int close_errno = 0;
  if (close(info->exit_pipe[1]) != 0) close_errno = errno;
  info->exit_pipe[1] = -1;

  // 5: already ended and now reaped?
  if (othread_is_alive(info) == 0) return;

  const int timeout = effective_timeout(timeout_ms);
  struct pollfd entry = {info->dead_pipe[0], POLLIN, 0};
  if (close_errno != 0) {
    othread_log("(*E) - %s('%s'): close() on write end of pipe failed (%s)\n", kFn, info->name,
                othread_strerror(close_errno));
  } else {
    // 8: wait for the thread to end by itself.
    if (hung_up(poll_restart(&entry, 1, timeout), entry)) {
      clean_up(info);
      return;
    }
  }

  // 9: cancellation.
  int err = pthread_cancel(info->thread);
  if (err != 0) {
    othread_log("(*E) - %s('%s'): pthread_cancel() failed (%s), be very afraid!\n", kFn, info->name,
                othread_strerror(err));
    clean_up(info);
    return;
  }

  // 10: one more wait, a single poll() not repeated on EINTR.
  entry.revents = 0;
  if (hung_up(poll(&entry, 1, timeout), entry)) {
    clean_up(info);
    return;
  }
  othread_log("(*W) - %s('%s'): pthread_cancel() had no observable effect, may still be running\n", kFn,
              info->name);
  clean_up(info);
}

OTHREAD_API void othread_exit(void) {
  if (within_library_thread()) pthread_exit(nullptr);
  othread_log("(*E) - %s():not called from within thread\n", "othread_exit");
}

OTHREAD_API othread_info *othread_self(void) {
  if (othread_current == nullptr) {
    othread_log("(*E) - %s():not called from within a thread\n", "othread_self");
    return nullptr;
  }
  return othread_current;
}

OTHREAD_API const char *othread_name(void) {
  if (othread_current == nullptr) {
    othread_log("(*E) - %s():not called from within a thread\n", "othread_name");
    return nullptr;
  }
  return othread_current->name;
}

OTHREAD_API const char *othread_thread_name(const othread_info *info) {
  if (info == nullptr) {
    othread_log("(*E) - %s():invalid NULL argument\n", "othread_thread_name");
    return nullptr;
  }
  return info->name;
}

OTHREAD_API int othread_thread_dead_fd(const othread_info *info) {
  return info == nullptr ? -1 : info->dead_pipe[0];
}

OTHREAD_API pthread_t othread_thread_id(const othread_info *info) {
  if (info != nullptr) return info->thread;
  if (othread_current != nullptr) return othread_current->thread;
  return othread_main_id.load(std::memory_order_relaxed);
}

OTHREAD_API pthread_t othread_parent_id(void) {
  return othread_current != nullptr ? othread_current->parent : pthread_self();
}

OTHREAD_API int othread_set_cancel_state(int state) {
  static const char kFn[] = "othread_set_cancel_state";
  if (!within_library_thread()) {
    othread_log("(*E) - %s():not called from within thread\n", kFn);
    return -1;
  }
  if (static_cast<unsigned>(state) > 1u) {
    othread_log("(*E) - %s():invalid argument\n", kFn);
    return -1;
  }
  int previous = 0;
  int err = pthread_setcancelstate(state == 0 ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &previous);
  if (err != 0) {
    othread_log("(*E) - %s():pthread_setcancelstate() failed (%s)\n", kFn, strerror(err));
    return -1;
  }
  return previous == PTHREAD_CANCEL_DISABLE ? 1 : 0;
}

OTHREAD_API int othread_set_cancel_type(int type) {
  static const char kFn[] = "othread_set_cancel_type";
  if (!within_library_thread()) {
    othread_log("(*E) - %s():not called from within thread\n", kFn);
    return -1;
  }
  if (static_cast<unsigned>(type) > 1u) {
    othread_log("(*E) - %s():invalid argument\n", kFn);
    return -1;
  }
  int previous = 0;
  int err = pthread_setcanceltype(type == 0 ? PTHREAD_CANCEL_DEFERRED : PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
  if (err != 0) {
    othread_log("(*E) - %s():pthread_setcanceltype() failed (%s)\n", kFn, strerror(err));
    return -1;
  }
  return previous == PTHREAD_CANCEL_ASYNCHRONOUS ? 1 : 0;
}

}  // extern "C"
