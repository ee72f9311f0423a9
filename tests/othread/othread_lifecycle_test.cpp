// Record, start, stop, reaping, queries, cancellation settings,
// diagnostics.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "othread_internal.h"
#include "othread_test_support.h"

using namespace othread_test;
using Messages = std::vector<std::string>;

namespace {

// othread_thread_id(NULL) in the main thread before any thread was started.
const pthread_t kThreadIdBeforeAnyStart = othread_thread_id(nullptr);

// expect_idle checks the state of a record that holds nothing: not running, an empty name, all
// four pipe ends at -1, and no function or argument. Tests call it after every stop, reap or
// refused start.
void expect_idle(const othread_info &info) {
  EXPECT_EQ(0, info.running);
  EXPECT_EQ('\0', info.name[0]);
  EXPECT_EQ(-1, info.exit_pipe[0]);
  EXPECT_EQ(-1, info.exit_pipe[1]);
  EXPECT_EQ(-1, info.dead_pipe[0]);
  EXPECT_EQ(-1, info.dead_pipe[1]);
  EXPECT_EQ(nullptr, info.fn);
  EXPECT_EQ(nullptr, info.arg);
}

std::string text(int err) { return strerror(err); }

// Sets a flag when destroyed, also by the forced unwinding of cancellation.
struct FlagOnUnwind {
  std::atomic<bool> *flag;
  // The destructor also runs during the forced unwinding of cancellation or othread_exit. A true
  // flag therefore shows that the thread's stack was unwound and not simply abandoned.
  ~FlagOnUnwind() { flag->store(true); }
};

// A thread that waits in othread_check_wait until asked to end.
struct Waiter {
  Event waiting;
  std::atomic<int> result{99};
  // body captures this, so a Waiter must stay in place while a thread runs it. result keeps 99
  // until the loop ends, then holds the first non-zero check result.
  std::function<void()> body = [this] {
    waiting.set();
    int r;
    while ((r = othread_check_wait(10000)) == 0) {
    }
    result = r;
  };
};

// Measures the stack that a plain pthread gets for a given request. This gives the reference for
// othread_start_sz's stacks, whatever the platform does to the size. It returns 0 if the thread
// could not be created.
size_t raw_thread_stack(size_t requested) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, requested);
  size_t seen = 0;
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  auto fn = [](void *out) -> void * {
    *static_cast<size_t *>(out) = own_stack_size();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, fn, &seen) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return seen;
}

}  // namespace

TEST(othread_record, InitializerAndInitGiveIdleRecord) {
  othread_info from_macro = OTHREAD_INFO_INITIALIZER;
  expect_idle(from_macro);

  othread_info from_init;
  // Filling the record with 0x5a first shows that othread_init sets each checked field itself and
  // does not rely on zeroed memory.
  memset(&from_init, 0x5a, sizeof from_init);
  othread_init(&from_init);
  expect_idle(from_init);
  othread_init(nullptr);  // no effect, no crash

  // Field order of the public record.
  EXPECT_LT(offsetof(othread_info, running), offsetof(othread_info, thread));
  EXPECT_LT(offsetof(othread_info, thread), offsetof(othread_info, parent));
  EXPECT_LT(offsetof(othread_info, parent), offsetof(othread_info, name));
  EXPECT_LT(offsetof(othread_info, name), offsetof(othread_info, exit_pipe));
  EXPECT_LT(offsetof(othread_info, exit_pipe), offsetof(othread_info, dead_pipe));
  EXPECT_LT(offsetof(othread_info, dead_pipe), offsetof(othread_info, lock));
  EXPECT_LT(offsetof(othread_info, lock), offsetof(othread_info, fn));
  EXPECT_LT(offsetof(othread_info, fn), offsetof(othread_info, arg));
  // 25 bytes hold a name of 24 characters plus its terminator, which the long-name test relies on.
  EXPECT_EQ(25u, sizeof from_init.name);
}

TEST(othread_stop, EndsThreadWaitingInCheckWaitWithinOnePollAndRecordRestarts) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  StderrCapture capture;
  // Two rounds on the same static record show that stop leaves it ready for a new start.
  for (int round = 0; round < 2; ++round) {
    Waiter waiter;
    ASSERT_EQ(0, othread_start(&info, "waiter", call_body, &waiter.body));
    EXPECT_EQ(1, info.running);
    ASSERT_TRUE(waiter.waiting.wait());
    usleep(20000);  // well inside its poll()
    const double start = now_ms();
    othread_stop(&info, 500);
    // 400 ms is far below the 10000 ms wait and below the 500 ms stop allowance. Staying under it
    // shows the exit request woke the poll, rather than a time-out or cancellation.
    EXPECT_LT(now_ms() - start, 400.0);
    EXPECT_EQ(-1, waiter.result);
    expect_idle(info);
  }
  EXPECT_EQ("", capture.finish());
}

TEST(othread_stop, NegativeTimeoutStillEndsCheckingThread) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Waiter waiter;
  ASSERT_EQ(0, othread_start(&info, "waiter", call_body, &waiter.body));
  ASSERT_TRUE(waiter.waiting.wait());
  // A thread blocked in a check still ends with -1 when stop is given a negative time-out.
  othread_stop(&info, -1);
  EXPECT_EQ(-1, waiter.result);
  expect_idle(info);
}

TEST(othread_stop, CancelsThreadThatNeverChecksAfterTimeout) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::atomic<bool> unwound{false};
  Event started;
  std::function<void()> body = [&] {
    FlagOnUnwind guard{&unwound};
    started.set();
    // pause has no exit check and returns only for signals, so only cancellation can end this
    // loop.
    for (;;) pause();
  };
  StderrCapture capture;
  ASSERT_EQ(0, othread_start(&info, "deaf", call_body, &body));
  ASSERT_TRUE(started.wait());
  const double start = now_ms();
  othread_stop(&info, 100);
  const double elapsed = now_ms() - start;
  // At least 95 ms shows stop first gave the thread its whole 100 ms; unwound then shows the
  // cancellation unwound the body.
  EXPECT_GE(elapsed, 95.0);
  EXPECT_LT(elapsed, 1000.0);
  EXPECT_TRUE(unwound);
  expect_idle(info);
  EXPECT_EQ("", capture.finish());
}

TEST(othread_stop, WarnsWhenCancellationHasNoEffectAndReapsAnyway) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  static int release[2];
  ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
  // The count is taken after the release pipe exists, so the final comparison covers only
  // descriptors the library opened.
  const int before = open_descriptors();
  StderrCapture capture;
  Event started;
  std::atomic<int> cancel_state{99};
  static std::atomic<bool> released{false};
  std::function<void()> body = [&] {
    // In the cancel-state test, 1 returns the previous state, here 0, and disables cancellation,
    // which is why pthread_cancel has no effect on this body.
    cancel_state = othread_set_cancel_state(1);
    started.set();
    char byte;
    // read is retried on EINTR, so only the byte written below ends the body.
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    released = true;
  };
  ASSERT_EQ(0, othread_start(&info, "stubborn", call_body, &body));
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(0, cancel_state);
  const double start = now_ms();
  othread_stop(&info, 50);
  const double elapsed = now_ms() - start;
  // At least 95 ms for a 50 ms allowance expects stop to wait once before pthread_cancel and once
  // more after it.
  EXPECT_GE(elapsed, 95.0);
  EXPECT_LT(elapsed, 1000.0);
  // The record is idle although the thread may still run; stop reaps it anyway and only warns.
  expect_idle(info);
  EXPECT_EQ(Messages{"(*W) - othread_stop('stubborn'): pthread_cancel() had no observable effect, may still be "
                     "running\n"},
            messages(capture.finish()));

  // Let the thread end: its clean-up handler closes the dead pipe's write end
  // that it took at its start, so no descriptor is left behind.
  ASSERT_EQ(1, write(release[1], "x", 1));
  const double deadline = now_ms() + 5000;
  while (open_descriptors() != before && now_ms() < deadline) usleep(1000);
  EXPECT_EQ(before, open_descriptors());
  while (!released) usleep(1000);  // orders its read() before the close() below
  close(release[0]);
  close(release[1]);
}

TEST(othread_stop, FailedCloseOfExitPipeGoesStraightToCancellation) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event started;
  std::function<void()> body = [&] {
    started.set();
    for (;;) pause();
  };
  ASSERT_EQ(0, othread_start(&info, "badclose", call_body, &body));
  ASSERT_TRUE(started.wait());
  // Make the close of step 4 fail: the write end is gone already.
  ASSERT_EQ(0, close(info.exit_pipe[1]));
  // Setting -1 makes stop's own close fail with EBADF every time, which the message below expects,
  // instead of touching a reused descriptor number.
  info.exit_pipe[1] = -1;
  StderrCapture capture;
  const double start = now_ms();
  othread_stop(&info, 2000);
  // Under 1000 ms with 2000 allowed shows that the failed close skipped the first wait.
  EXPECT_LT(now_ms() - start, 1000.0);  // no first wait
  expect_idle(info);
  EXPECT_EQ(Messages{"(*E) - othread_stop('badclose'): close() on write end of pipe failed (" + text(EBADF) + ")\n"},
            messages(capture.finish()));
}

// An ended thread is reaped at once. It takes under 500 ms of the 2000 allowed and prints nothing.
TEST(othread_stop, ReapsThreadThatHasAlreadyEndedWithoutWaiting) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::function<void()> body = [] {};
  ASSERT_EQ(0, othread_start(&info, "done", call_body, &body));
  ASSERT_TRUE(wait_dead(info));
  StderrCapture capture;
  const double start = now_ms();
  othread_stop(&info, 2000);
  EXPECT_LT(now_ms() - start, 500.0);
  expect_idle(info);
  EXPECT_EQ("", capture.finish());
}

// A null record logs one line, while an idle record is a silent no-op and stays idle.
TEST(othread_stop, NullRecordLogsAndIdleRecordIsSilent) {
  othread_info idle = OTHREAD_INFO_INITIALIZER;
  StderrCapture capture;
  othread_stop(nullptr, 10);
  othread_stop(&idle, 10);
  EXPECT_EQ(Messages{"(*E) - NULL othread_info argument\n"}, messages(capture.finish()));
  expect_idle(idle);
}

TEST(othread_stop, ThreadStoppingItselfIsRefusedAndKeepsRunning) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::atomic<int> alive_after{99};
  std::atomic<bool> ended_normally{false};
  std::function<void()> body = [&] {
    // A thread calling stop on its own record only gets an error message; it stays alive and
    // reaches its normal end.
    othread_stop(othread_self(), 10);
    alive_after = othread_is_alive(othread_self());
    ended_normally = true;
  };
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "selfish", body));
  EXPECT_EQ(1, alive_after);
  EXPECT_TRUE(ended_normally);
  EXPECT_EQ(Messages{"(*E) - othread_stop('selfish'): called from thread on itself\n"}, messages(capture.finish()));
}

// After the body returns, running stays 1 until someone reaps the record. So start refuses and
// keeps the old name. Then is_alive returns 0, reaps, and leaves the record idle; a second
// is_alive on the idle record also returns 0.
TEST(othread_start, EndedButNotReapedRefusesRestartUntilIsAliveReaps) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::function<void()> body = [] {};
  ASSERT_EQ(0, othread_start(&info, "quick", call_body, &body));
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(1, info.running);

  StderrCapture capture;
  EXPECT_EQ(-1, othread_start(&info, "again", call_body, &body));
  EXPECT_EQ(Messages{"(*E) - othread_start_sz('again'): thread is already running\n"}, messages(capture.finish()));
  EXPECT_STREQ("quick", info.name);

  EXPECT_EQ(0, othread_is_alive(&info));
  expect_idle(info);
  EXPECT_EQ(0, othread_is_alive(&info));
  ASSERT_EQ(0, othread_start(&info, "again", call_body, &body));
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, othread_is_alive(&info));
  expect_idle(info);
}

// The 30-character name is cut to its first 24 characters, with the terminator at index 24. The
// thread's own othread_name sees the same cut name.
TEST(othread_start, LongNameIsCutTo24Characters) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  const char *name30 = "abcdefghijklmnopqrstuvwxyz0123";
  ASSERT_EQ(30u, strlen(name30));
  Event go;
  std::string seen;
  std::function<void()> body = [&] {
    seen = othread_name();
    // go keeps the thread alive while the main thread reads the name from the record.
    go.wait();
  };
  ASSERT_EQ(0, othread_start(&info, name30, call_body, &body));
  EXPECT_STREQ("abcdefghijklmnopqrstuvwx", othread_thread_name(&info));
  EXPECT_EQ('\0', info.name[24]);
  go.set();
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, othread_is_alive(&info));
  EXPECT_EQ("abcdefghijklmnopqrstuvwx", seen);
}

// A null name appears as "unnamed", both inside the thread and in the message for a null record.
TEST(othread_start, NullNameIsUnnamed) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::string seen;
  ASSERT_TRUE(run_in_thread(info, nullptr, [&] { seen = othread_name(); }));
  EXPECT_EQ("unnamed", seen);

  StderrCapture capture;
  EXPECT_EQ(-1, othread_start_sz(nullptr, nullptr, call_body, nullptr, 0));
  EXPECT_EQ(Messages{"(*E) - othread_start_sz('unnamed'): othread_info argument is NULL\n"},
            messages(capture.finish()));
}

// Requests of 0 and of 1000 bytes both give the stack a raw pthread gets for PTHREAD_STACK_MIN. A
// plain othread_start gives what a raw pthread gets for 500000. Comparing with raw_thread_stack
// rather than with literal sizes absorbs what the platform does to a requested size.
TEST(othread_start, StackSizeZeroOrSmallGivesMinimumAndDefaultIs500000) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  const size_t minimum_reference = raw_thread_stack(PTHREAD_STACK_MIN);
  const size_t default_reference = raw_thread_stack(500000);
  for (size_t requested : {size_t{0}, size_t{1000}}) {
    std::atomic<size_t> seen{0};
    std::function<void()> body = [&] { seen = own_stack_size(); };
    ASSERT_EQ(0, othread_start_sz(&info, "small", call_body, &body, requested));
    ASSERT_TRUE(wait_dead(info));
    EXPECT_EQ(0, othread_is_alive(&info));
    EXPECT_EQ(minimum_reference, seen) << "requested " << requested;
#if !OTHREAD_TEST_TSAN  // ThreadSanitizer enlarges small stacks
    EXPECT_EQ(static_cast<size_t>(PTHREAD_STACK_MIN), seen.load());
#endif
  }
  std::atomic<size_t> seen{0};
  ASSERT_TRUE(run_in_thread(info, "default", [&] { seen = own_stack_size(); }));
  EXPECT_EQ(default_reference, seen);
}

// Each refusal returns -1 and logs one line, and changes no record: idle stays idle and the
// running record keeps its name. Without a name, "unnamed" is logged.
TEST(othread_start, ArgumentErrors) {
  static othread_info running = OTHREAD_INFO_INITIALIZER;
  othread_info idle = OTHREAD_INFO_INITIALIZER;
  Event go;
  std::function<void()> body = [&] { go.wait(); };
  ASSERT_EQ(0, othread_start(&running, "busy", call_body, &body));

  StderrCapture capture;
  EXPECT_EQ(-1, othread_start_sz(nullptr, "rec", call_body, nullptr, 0));
  EXPECT_EQ(-1, othread_start(&running, "other", call_body, &body));
  EXPECT_EQ(-1, othread_start(&idle, "nofn", nullptr, nullptr));
  EXPECT_EQ(-1, othread_start(&idle, nullptr, nullptr, nullptr));
  EXPECT_EQ((Messages{
                "(*E) - othread_start_sz('rec'): othread_info argument is NULL\n",
                "(*E) - othread_start_sz('other'): thread is already running\n",
                "(*E) - othread_start_sz('nofn'): thread function is NULL\n",
                "(*E) - othread_start_sz('unnamed'): thread function is NULL\n",
            }),
            messages(capture.finish()));
  expect_idle(idle);
  EXPECT_STREQ("busy", running.name);
  go.set();
  othread_stop(&running, 1000);
  expect_idle(running);
}

// running is cleared to get past the already-running refusal, so the -1 comes from the check
// against overwriting the caller's own record.
TEST(othread_start, ThreadStartingOnItsOwnRecordIsRefused) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::atomic<int> result{99};
  std::function<void()> nothing = [] {};
  std::function<void()> body = [&] {
    othread_info *self = othread_self();
    // Only reachable while the own record does not look running.
    __atomic_store_n(&self->running, 0, __ATOMIC_RELAXED);
    result = othread_start(self, "child", call_body, &nothing);
    // The flag is set back to 1 before the body returns, restoring the state the record had.
    __atomic_store_n(&self->running, 1, __ATOMIC_RELAXED);
  };
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "parent", body));
  EXPECT_EQ(-1, result);
  EXPECT_EQ(Messages{"(*E) - othread_start_sz('parent'): thread attempts to start new thread 'child', overwriting "
                     "its own information\n"},
            messages(capture.finish()));
}

TEST(othread_start, PipeFailureClosesWhatWasCreatedAndLeavesRecordIdle) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::function<void()> body = [] {};
  tzset();
  StderrCapture capture;
  const int before = open_descriptors();

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  std::vector<int> results;
  // Each pipe takes two descriptors. With 0 free slots the first pipe2 fails. With 2 free slots
  // the first pipe is created and the second fails, so the test also covers closing the pipe
  // already made.
  for (int free_slots : {0, 2}) {
    // Leave exactly free_slots descriptors below the limit.
    int highest = 0;
    // F_GETFD succeeds only on open descriptors, which gives the highest one below 4096.
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    struct rlimit tight = saved;
    // The limit is set 4 above the highest open descriptor. dup then fills every free slot, and
    // free_slots of them are closed again.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 4);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    std::vector<int> fillers;
    int fd;
    while ((fd = dup(0)) >= 0) fillers.push_back(fd);
    for (int i = 0; i < free_slots && !fillers.empty(); ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
    results.push_back(othread_start(&info, "nopipe", call_body, &body));
    for (int filler : fillers) close(filler);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    expect_idle(info);
  }
  EXPECT_EQ((std::vector<int>{-1, -1}), results);
  // The unchanged count shows that the pipe created in the second round was closed again.
  EXPECT_EQ(before, open_descriptors());
  const std::string line = "(*E) - othread_start_sz('nopipe'): pipe2() failed (" + text(EMFILE) + ")\n";
  EXPECT_EQ((Messages{line, line}), messages(capture.finish()));
}

TEST(othread_start, ThreadCreationFailureUnwindsEverything) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::function<void()> body = [] {};
  StderrCapture capture;
  const int before = open_descriptors();
  // A stack size this close to SIZE_MAX makes pthread_create fail. The pipes opened before it must
  // be closed and the record left idle. Only the message prefix is compared, since the error text
  // is not fixed here.
  EXPECT_EQ(-1, othread_start_sz(&info, "huge", call_body, &body, std::numeric_limits<size_t>::max() - 0xFFFFF));
  expect_idle(info);
  EXPECT_EQ(before, open_descriptors());
  const Messages got = messages(capture.finish());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].find("(*E) - othread_start_sz('huge'): pthread_create() failed (")) << got[0];
  // The record starts normally afterwards.
  ASSERT_TRUE(run_in_thread(info, "fine", [] {}));
}

TEST(othread_start, PipesAreCloseOnExecAndOfMinimalCapacity) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event go;
  std::function<void()> body = [&] { go.wait(); };
  ASSERT_EQ(0, othread_start(&info, "pipes", call_body, &body));
  const long page = sysconf(_SC_PAGESIZE);
  for (int fd : {info.exit_pipe[0], info.exit_pipe[1], info.dead_pipe[0], info.dead_pipe[1]}) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    // F_GETPIPE_SZ reports each pipe's capacity, which is expected to equal one page.
    EXPECT_EQ(page, fcntl(fd, F_GETPIPE_SZ)) << fd;
  }
  EXPECT_EQ(info.dead_pipe[0], othread_thread_dead_fd(&info));
  go.set();
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, othread_is_alive(&info));
}

// A null record counts as alive, with a message. A thread asking about its own record gets 1.
TEST(othread_is_alive, NullRecordIsAliveWithMessageAndSelfIsAlive) {
  StderrCapture capture;
  EXPECT_EQ(1, othread_is_alive(nullptr));
  EXPECT_EQ(Messages{"(*E) - othread_is_alive():invalid NULL argument\n"}, messages(capture.finish()));

  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event go;
  std::atomic<int> self_alive{99};
  std::function<void()> body = [&] {
    self_alive = othread_is_alive(&info);
    go.wait();
  };
  ASSERT_EQ(0, othread_start(&info, "alive", call_body, &body));
  EXPECT_EQ(1, othread_is_alive(&info));
  go.set();
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(1, self_alive);
  EXPECT_EQ(0, othread_is_alive(&info));
}

TEST(othread_exit, EndsLibraryThreadThroughHandlerAndLogsOutsideOne) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::atomic<bool> unwound{false};
  std::atomic<bool> after{false};
  ASSERT_TRUE(run_in_thread(info, "leaver", [&] {
    FlagOnUnwind guard{&unwound};
    // othread_exit unwinds the library thread, so the guard's destructor runs and the line after
    // it never does. Outside such a thread it only logs and returns.
    othread_exit();
    after = true;
  }));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(after);

  StderrCapture capture;
  othread_exit();
  EXPECT_EQ(Messages{"(*E) - othread_exit():not called from within thread\n"}, messages(capture.finish()));
}

TEST(othread_queries, ThreadIdBeforeAnyStartIsZero) {
  // The constant is computed during static initialisation, before any test starts a thread, and
  // equals a zero-initialised pthread_t.
  EXPECT_TRUE(pthread_equal(kThreadIdBeforeAnyStart, pthread_t{}));
}

TEST(othread_queries, InsideAndOutsideLibraryThread) {
  StderrCapture capture;
  EXPECT_EQ(nullptr, othread_self());
  EXPECT_EQ(nullptr, othread_name());
  EXPECT_EQ(nullptr, othread_thread_name(nullptr));
  EXPECT_EQ(-1, othread_thread_dead_fd(nullptr));
  // Outside a library thread the parent id is the caller itself.
  EXPECT_TRUE(pthread_equal(pthread_self(), othread_parent_id()));
  EXPECT_EQ((Messages{
                "(*E) - othread_self():not called from within a thread\n",
                "(*E) - othread_name():not called from within a thread\n",
                "(*E) - othread_thread_name():invalid NULL argument\n",
            }),
            messages(capture.finish()));

  static othread_info info = OTHREAD_INFO_INITIALIZER;
  const pthread_t main_id = pthread_self();
  struct Seen {
    othread_info *self = nullptr;
    std::string name;
    bool id_null_is_self = false, id_record_is_self = false, parent_is_main = false;
    int dead_fd = -2;
  } seen;
  ASSERT_TRUE(run_in_thread(info, "asker", [&] {
    seen.self = othread_self();
    seen.name = othread_name();
    seen.id_null_is_self = pthread_equal(othread_thread_id(nullptr), pthread_self());
    seen.id_record_is_self = pthread_equal(othread_thread_id(&info), pthread_self());
    seen.parent_is_main = pthread_equal(othread_parent_id(), main_id);
    seen.dead_fd = othread_thread_dead_fd(&info);
  }));
  EXPECT_EQ(&info, seen.self);
  EXPECT_EQ("asker", seen.name);
  EXPECT_TRUE(seen.id_null_is_self);
  EXPECT_TRUE(seen.id_record_is_self);
  EXPECT_TRUE(seen.parent_is_main);
  EXPECT_GE(seen.dead_fd, 0);
  // The starting non-library thread is remembered; the reaped record keeps its thread.
  EXPECT_TRUE(pthread_equal(main_id, othread_thread_id(nullptr)));
  EXPECT_FALSE(pthread_equal(main_id, othread_thread_id(&info)));
  EXPECT_EQ(-1, othread_thread_dead_fd(&info));
}

TEST(othread_queries, ThreadStartedByLibraryThreadHasItAsParent) {
  static othread_info outer = OTHREAD_INFO_INITIALIZER;
  static othread_info inner = OTHREAD_INFO_INITIALIZER;
  std::atomic<bool> parent_ok{false};
  std::atomic<bool> main_id_kept{false};
  const pthread_t main_id = pthread_self();
  ASSERT_TRUE(run_in_thread(outer, "outer", [&] {
    const pthread_t outer_id = pthread_self();
    run_in_thread(inner, "inner", [&] { parent_ok = pthread_equal(othread_parent_id(), outer_id); });
    main_id_kept = true;
  }));
  EXPECT_TRUE(parent_ok);
  EXPECT_TRUE(main_id_kept);
  // A start from a library thread does not replace the remembered main thread.
  EXPECT_TRUE(pthread_equal(main_id, othread_thread_id(nullptr)));
}

TEST(othread_cancel, StateAndTypeInsideAndOutsideLibraryThread) {
  StderrCapture capture;
  EXPECT_EQ(-1, othread_set_cancel_state(0));
  EXPECT_EQ(-1, othread_set_cancel_type(0));

  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::vector<int> got;
  ASSERT_TRUE(run_in_thread(info, "canceller", [&] {
    got.push_back(othread_set_cancel_state(1));
    got.push_back(othread_set_cancel_state(1));
    got.push_back(othread_set_cancel_state(0));
    got.push_back(othread_set_cancel_state(0));
    got.push_back(othread_set_cancel_state(2));
    got.push_back(othread_set_cancel_state(-1));
    got.push_back(othread_set_cancel_type(1));
    got.push_back(othread_set_cancel_type(0));
    got.push_back(othread_set_cancel_type(0));
    got.push_back(othread_set_cancel_type(7));
  }));
  // Each setter returns the previous value: state 1 from 0 gives 0, 1 again gives 1, 0 gives 1, 0
  // again gives 0. Values 2 and -1 give -1 with a message. The type follows the same pattern, with
  // 7 rejected.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 0, -1, -1, 0, 1, 0, -1}), got);
  EXPECT_EQ((Messages{
                "(*E) - othread_set_cancel_state():not called from within thread\n",
                "(*E) - othread_set_cancel_type():not called from within thread\n",
                "(*E) - othread_set_cancel_state():invalid argument\n",
                "(*E) - othread_set_cancel_state():invalid argument\n",
                "(*E) - othread_set_cancel_type():invalid argument\n",
            }),
            messages(capture.finish()));
}

TEST(othread_diagnostics, StampAndMessageAreTwoWritesInLocalTime) {
  int pair[2];
  // A SOCK_SEQPACKET socket keeps every write as its own record, so the test can see that the
  // stamp and the text are written separately.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
  auto stamp_of = [] {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(now.tv_nsec / 1000000));
    return std::string(buffer);
  };
  // Buffered output is flushed first so it does not land in the socket.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const std::string before = stamp_of();
  dup2(pair[0], STDERR_FILENO);
  othread_stop(nullptr, 0);
  dup2(saved, STDERR_FILENO);
  const std::string after = stamp_of();
  close(saved);

  std::vector<std::string> records;
  char buffer[512];
  ssize_t got;
  while ((got = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) records.emplace_back(buffer, got);
  close(pair[0]);
  close(pair[1]);
  ASSERT_EQ(2u, records.size());
  // "HH:MM:SS.mmm " is 2+1+2+1+2+1+3+1 = 13 bytes.
  EXPECT_EQ(13u, records[0].size());
  // Fixed-width stamps compare correctly as strings, except across midnight, when that check is
  // skipped.
  if (before <= after) {  // not across midnight
    EXPECT_LE(before, records[0]);
    EXPECT_LE(records[0], after);
  }
  EXPECT_EQ("(*E) - NULL othread_info argument\n", records[1]);
}

TEST(othread_strerror, TextLivesInTheCallersBuffer) {
  const char *text = othread_strerror(EBUSY);
  EXPECT_STREQ(strerror(EBUSY), text);
  // Within one thread the same buffer is returned and overwritten by the next call. Another thread
  // gets a different buffer, and an unknown number gives the same text as strerror.
  EXPECT_EQ(text, othread_strerror(EPERM));
  EXPECT_STREQ(strerror(EPERM), text);
  const char *other = nullptr;
  std::thread([&] { other = othread_strerror(EBUSY); }).join();
  EXPECT_NE(text, other);
  EXPECT_STREQ(strerror(12345), othread_strerror(12345));
}

// 40 cycles, each with a stop and an is_alive reap, leave the descriptor count unchanged.
TEST(othread_leak, ManyCyclesLeaveNoDescriptorOpen) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  const int before = open_descriptors();
  std::function<void()> quick = [] {};
  for (int i = 0; i < 40; ++i) {
    Waiter waiter;
    ASSERT_EQ(0, othread_start(&info, "cycle", call_body, &waiter.body));
    ASSERT_TRUE(waiter.waiting.wait());
    othread_stop(&info, 500);
    ASSERT_EQ(-1, waiter.result);
    ASSERT_EQ(0, othread_start_sz(&info, "cycle2", call_body, &quick, 0));
    ASSERT_TRUE(wait_dead(info));
    ASSERT_EQ(0, othread_is_alive(&info));
  }
  EXPECT_EQ(before, open_descriptors());
}

namespace {
std::atomic<int> signals_seen{0};
// The counter is atomic because the signal handler updates it on the polling thread.
void count_signal(int) { signals_seen.fetch_add(1); }
}  // namespace

TEST(othread_poll_restart, RepeatsPollInterruptedBySignal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // Without SA_RESTART, the signal interrupts poll with EINTR, which poll_restart must handle
  // itself.
  action.sa_handler = count_signal;  // no SA_RESTART
  struct sigaction saved;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  std::atomic<int> result{99};
  std::atomic<bool> polling{false};
  std::thread poller([&] {
    struct pollfd entry = {fds[0], POLLIN, 0};
    polling = true;
    result = othread::poll_restart(&entry, 1, 300);
  });
  while (!polling) usleep(1000);
  // The 50 ms pause lets the poller enter poll before the signal arrives.
  usleep(50000);
  pthread_kill(poller.native_handle(), SIGUSR1);
  poller.join();
  // 0 means poll_restart resumed after the interruption and ended at its 300 ms time-out; the
  // count shows the handler ran exactly once.
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, signals_seen);
  close(fds[0]);
  close(fds[1]);
  // The saved action is restored so SIGUSR1 behaves as before in later tests.
  sigaction(SIGUSR1, &saved, nullptr);
}
