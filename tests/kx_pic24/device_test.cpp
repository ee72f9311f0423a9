// The serialized operation pairs: open and close, the retry rule, argument
// checks before the lock, the busy forms and cancellation during a locked run.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "flash_file_seam.h"
#include "kx_fixture.h"
#include "other_process_holds.h"

using namespace kx;
using namespace std::chrono_literals;

// Opening only opens the bus: the transcript stays empty until the keep-alive. A second open keeps
// the same descriptor and clears no statistics, so `tx_frames` stays at the keep-alive's 1.
// Closing twice succeeds both times.
TEST_F(KxBoardTest, OpenIsTheBusOnlyAndIdempotent) {
  ASSERT_EQ(kx_pic24_open(), PIC24_OK);
  EXPECT_TRUE(board().transcript().empty());
  EXPECT_EQ(kx_pic24_keep_alive(), PIC24_OK);
  const int fd = kx_i2c_fd.load();
  ASSERT_EQ(kx_pic24_open(), PIC24_OK);
  EXPECT_EQ(kx_i2c_fd.load(), fd);
  EXPECT_EQ(stat(kx_link_stats.tx_frames), 1u) << "a second open resets nothing";
  EXPECT_EQ(kx_pic24_close(), PIC24_OK);
  EXPECT_FALSE(kx_is_open());
  EXPECT_EQ(kx_pic24_close(), PIC24_OK);
}

// The board fails the first open of /dev/i2c-0 with ENOENT, and the library's text joins the path
// with the system's message.
TEST_F(KxBoardTest, OpenFailsWithoutTheBus) {
  board().fail(sim::Call::Open, "/dev/i2c-0", ENOENT, 1);
  EXPECT_EQ(kx_pic24_open(), PIC24_ERR_FAILED);
  EXPECT_STREQ(kx_pic24_last_error(), "open(/dev/i2c-0) failed (No such file or directory)");
  EXPECT_FALSE(kx_is_open());
}

// Without an open, the operation still reaches the transfer, which fails on the closed descriptor.
// The retry rule sends 5 frames before counting a single nonrecoverable error.
TEST_F(KxBoardTest, OperationOnAClosedLibraryFailsInTheBusAndIsRetried) {
  EXPECT_EQ(kx_pic24_keep_alive(), PIC24_ERR_COMM);
  EXPECT_EQ(kx_pic24_last_error(), "could not write 3 bytes and then read 3 bytes (" + closed_bus_error() + ")");
  EXPECT_EQ(stat(kx_link_stats.tx_frames), 5u);
  EXPECT_EQ(stat(kx_link_stats.nonrecoverable_errors), 1u);
}

// Five attempts per operation. Four failed transfers still succeed on the fifth, so the case shows
// 5 frames and 0 nonrecoverable errors. Refusal 0x84 is retried like a link error, but refusal
// 0x83 ends the operation after its first frame with no nonrecoverable error counted.
TEST_F(KxOpenTest, LinkFailuresAreRetriedFiveTimes) {
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    pic24_status status;
    uint32_t frames;
    uint32_t nonrecoverable;
  };
  const Case cases[] = {
      {"five failed transfers", [](sim::Board &b) { b.i2c_fail_transfers(EIO, 5); }, PIC24_ERR_COMM, 5, 1},
      {"four failed transfers", [](sim::Board &b) { b.i2c_fail_transfers(EIO, 4); }, PIC24_OK, 5, 0},
      {"five bad CRCs", [](sim::Board &b) { b.kx_corrupt_reply_crc(5); }, PIC24_ERR_COMM, 5, 1},
      {"five garbled-data refusals", [](sim::Board &b) { b.kx_reply_status(CMD_KEEP_ALIVE, 0x84, 5); },
       PIC24_ERR_COMM, 5, 1},
      {"an invalid-argument refusal ends the attempts",
       [](sim::Board &b) { b.kx_reply_status(CMD_KEEP_ALIVE, 0x83, 5); }, PIC24_ERR_INVALID_ARG, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Statistics are cleared per case, so each expected count belongs to that case alone.
    reset_link_stats();
    c.prepare(board());
    EXPECT_EQ(kx_pic24_keep_alive(), c.status);
    EXPECT_EQ(stat(kx_link_stats.tx_frames), c.frames);
    EXPECT_EQ(stat(kx_link_stats.nonrecoverable_errors), c.nonrecoverable);
    // A count of 0 drops any override still pending. For example, the 0x83 case uses one of its
    // five refusals and would otherwise leave four for the next keep-alive.
    board().kx_reply_status(CMD_KEEP_ALIVE, 0x9E, 0);  // drop what is left of an override
  }
}

// The simulated device reports run mode 1 and version 0x102 in its program, then mode 2 and
// version 0x800 after entering program mode. Its reset cause changes from power-on to software
// after a reset, and the final reset brings it back to run mode 1. `sent()` holds the host frames
// of every call here.
TEST_F(KxOpenTest, PairsRunTheirTransactions) {
  int mode = 0;
  uint32_t version = 0, uptime = 0;
  int32_t info = 0;
  EXPECT_EQ(kx_pic24_get_run_mode(&mode), PIC24_OK);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(kx_pic24_get_version(&version), PIC24_OK);
  EXPECT_EQ(version, 0x00000102u);
  EXPECT_EQ(kx_pic24_try_enter_program_mode(), PIC24_OK);
  EXPECT_EQ(kx_pic24_try_get_run_mode(&mode), PIC24_OK);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(kx_pic24_try_get_version(&version), PIC24_OK);
  EXPECT_EQ(version, 0x00000800u);
  EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK);
  EXPECT_EQ(kx_pic24_keep_alive(), PIC24_OK);
  EXPECT_EQ(kx_pic24_get_uptime(&uptime), PIC24_OK);
  EXPECT_EQ(kx_pic24_try_get_uptime(&uptime), PIC24_OK);
  EXPECT_EQ(kx_pic24_get_reset_info(&info), PIC24_OK);
  EXPECT_EQ(info, sim::KxModel::kPowerOnReset);
  EXPECT_EQ(kx_pic24_try_reset(), PIC24_OK);
  EXPECT_EQ(kx_pic24_try_get_reset_info(&info), PIC24_OK);
  EXPECT_EQ(info, sim::KxModel::kSoftwareReset);
  EXPECT_EQ(kx_pic24_enter_program_mode(), PIC24_OK);
  EXPECT_EQ(kx_pic24_reset(), PIC24_OK);
  EXPECT_EQ(board().kx_run_mode(), 1u);
  EXPECT_EQ(sent().size(), 18u);
}

// Each getter given a null target fails with "invalid argument" before the lock, so the transcript
// stays empty and `tx_frames` stays at 0.
TEST_F(KxOpenTest, NullTargetsAreRefusedBeforeTheLockAndFailuresLeaveTargetsAlone) {
  const std::function<pic24_status()> calls[] = {
      [] { return kx_pic24_get_run_mode(nullptr); },    [] { return kx_pic24_try_get_run_mode(nullptr); },
      [] { return kx_pic24_get_version(nullptr); },     [] { return kx_pic24_try_get_version(nullptr); },
      [] { return kx_pic24_get_uptime(nullptr); },      [] { return kx_pic24_try_get_uptime(nullptr); },
      [] { return kx_pic24_get_reset_info(nullptr); },  [] { return kx_pic24_try_get_reset_info(nullptr); },
  };
  for (const auto &call : calls) {
    kx_clear_error();
    EXPECT_EQ(call(), PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(kx_pic24_last_error(), "invalid argument");
  }
  EXPECT_TRUE(board().transcript().empty());
  EXPECT_EQ(stat(kx_link_stats.tx_frames), 0u);

  uint32_t word = 0x5A5A5A5A;
  int32_t info = 0x5A5A;
  int mode = 9;
  // 15 failures cover the five attempts of each of the three calls below. The sentinel values then
  // show that a failed exchange writes nothing to its target.
  board().i2c_fail_transfers(EIO, 15);
  EXPECT_EQ(kx_pic24_get_version(&word), PIC24_ERR_COMM);
  EXPECT_EQ(kx_pic24_get_reset_info(&info), PIC24_ERR_COMM);
  EXPECT_EQ(kx_pic24_get_run_mode(&mode), PIC24_ERR_COMM);
  EXPECT_EQ(word, 0x5A5A5A5Au);
  EXPECT_EQ(info, 0x5A5A);
  EXPECT_EQ(mode, 9);
}

namespace {

// Holds kx_device_mutex in a thread of its own until released.
class LockHolder {
 public:
  // The constructor spins until the worker thread is inside `kx_run_serialized`, so the lock is
  // already held when the test body goes on.
  LockHolder()
      : thread_([this] {
          kx_run_serialized(true, [this] {
            held_ = true;
            while (!release_) std::this_thread::sleep_for(1ms);
            return PIC24_OK;
          });
        }) {
    while (!held_) std::this_thread::sleep_for(1ms);
  }
  // Setting `release_` ends the locked run, and joining waits for the unlock. The holder's scope
  // is therefore exactly the time the lock is held.
  ~LockHolder() {
    release_ = true;
    thread_.join();
  }

 private:
  // These flags are atomic because one thread sets them and the other polls them.
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

}  // namespace

// Every try form returns PIC24_ERR_BUSY at once while the lock is held. None touches the error
// text or the bus, and the same call succeeds once the holder is gone.
TEST_F(KxOpenTest, TryFormsReturnBusyWithoutTextWhileAnotherThreadHoldsTheLock) {
  int mode = 0;
  uint32_t word = 0;
  int32_t info = 0;
  const std::function<pic24_status()> tries[] = {
      [&] { return kx_pic24_try_get_run_mode(&mode); }, [] { return kx_pic24_try_enter_program_mode(); },
      [] { return kx_pic24_try_reset(); },              [] { return kx_pic24_try_keep_alive(); },
      [&] { return kx_pic24_try_get_version(&word); },  [&] { return kx_pic24_try_get_uptime(&word); },
      [&] { return kx_pic24_try_get_reset_info(&info); },
  };
  {
    LockHolder holder;
    // The error text is seeded first, to show that a busy result leaves it as it was.
    kx_set_error("before");
    for (const auto &attempt : tries) EXPECT_EQ(attempt(), PIC24_ERR_BUSY);
    EXPECT_STREQ(kx_pic24_last_error(), "before");
    EXPECT_TRUE(board().transcript().empty());
  }
  EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK);
}

// Processes are kept apart by an fcntl write lock on the bus: while another
// process holds it, a try form returns PIC24_ERR_BUSY at once with the error
// text unchanged, and a blocking form waits; neither sends a frame meanwhile.
TEST_F(KxOpenTest, AnotherProcessHoldingTheBusKeepsOperationsApart) {
  kx_set_error("earlier failure");
  // The other process takes the bus's fcntl lock in its blocking form; `holding()` reports whether
  // it got it.
  test_support::OtherProcessHolds other([] { return lock_device(true) == PIC24_OK; }, unlock_device);
  ASSERT_TRUE(other.holding());
  EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_ERR_BUSY);
  EXPECT_EQ(kx_pic24_try_set_led_level(1, 50), PIC24_ERR_BUSY);
  EXPECT_STREQ(kx_pic24_last_error(), "earlier failure");
  EXPECT_TRUE(sent().empty());

  std::atomic<pic24_status> status{PIC24_ERR_FAILED};
  {
    // While installed, the seam raises `lock_waited` when a lock call blocks. This shows that the
    // waiter is stuck on the fcntl lock and not merely late.
    flash_seam::Installed seam("");
    std::thread waiter([&] { status = kx_pic24_keep_alive(); });
    const bool waited = flash_seam::wait_for(seam->lock_waited);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(sent().empty()) << "frames sent while another process held the bus";
    // The waiter may only run after the other process lets go; it then sends exactly one
    // keep-alive with no errors.
    EXPECT_TRUE(other.release());
    waiter.join();
  }
  EXPECT_EQ(status.load(), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sent(), std::vector<std::string>{kxwire::kKeepAlive});
  EXPECT_EQ(stat(kx_link_stats.nonrecoverable_errors), 0u);
}

// A failing fcntl lock ends the operation before any frame, with the system's
// text; a failing unlock only replaces the text.
TEST_F(KxOpenTest, FcntlLockFailures) {
  // `type` is appended to the bus path to pick which fcntl call fails. The blocking form locks
  // with SETLKW and the try form with SETLK, and either failing ends the operation before any
  // frame. A failing unlock still returns PIC24_OK after its frame and only sets the text.
  struct Case {
    const char *what;
    const char *type;
    std::function<pic24_status()> operation;
    pic24_status status;
    const char *text;
    size_t frames;
  };
  const Case cases[] = {
      {"blocking lock", " F_WRLCK", kx_pic24_keep_alive, PIC24_ERR_FILE_LOCK,
       "fcntl(SETLKW, F_WRLCK) failed (No locks available)", 0},
      {"non-blocking lock", " F_WRLCK", kx_pic24_try_keep_alive, PIC24_ERR_FILE_LOCK,
       "fcntl(SETLK, F_WRLCK) failed (No locks available)", 0},
      {"unlock", " F_UNLCK", kx_pic24_keep_alive, PIC24_OK, "fcntl(SETLK, F_UNLCK) failed (No locks available)", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().clear_transcript();
    board().fail(sim::Call::Fcntl, std::string("/dev/i2c-0") + c.type, ENOLCK, 1);
    EXPECT_EQ(c.operation(), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_EQ(sent().size(), c.frames);
    // After each case, a try form must succeed, which shows the failure left no lock or mutex
    // held.
    EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK) << "nothing left held";
  }
  // The next three fcntl calls are interrupted, and the lock call must be repeated until it goes
  // through.
  board().interrupt(sim::Call::Fcntl, 3);
  EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK) << "an interrupted lock call is repeated";
}

// The blocking keep-alive must still be waiting after 20 ms while the holder has the lock, and
// must finish once the holder's scope ends.
TEST_F(KxOpenTest, BlockingFormWaitsForTheLock) {
  std::atomic<bool> done{false};
  std::thread waiter;
  {
    LockHolder holder;
    waiter = std::thread([&] {
      EXPECT_EQ(kx_pic24_keep_alive(), PIC24_OK);
      done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
  }
  waiter.join();
  EXPECT_TRUE(done);
}

// Close must wait for the locked run: during it the descriptor is still valid, and only after the
// holder leaves is it -1 with the library closed.
TEST_F(KxOpenTest, CloseWaitsForAnOperationInFlight) {
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    LockHolder holder;
    closer = std::thread([&] {
      EXPECT_EQ(kx_pic24_close(), PIC24_OK);
      closed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed);
    EXPECT_GE(kx_i2c_fd.load(), 0) << "the bus stays open while the operation runs";
  }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(kx_i2c_fd.load(), -1);
  EXPECT_FALSE(kx_is_open());
}

namespace {

// `inside` and `release` form the handshake with the test thread. The states stay at -1 until the
// caller records them, and `status` stays failed unless the run returns.
struct CancelRun {
  std::atomic<bool> inside{false}, release{false};
  int state_during = -1, state_after = -1;
  pic24_status status = PIC24_ERR_FAILED;
};

// Inside the locked run, the caller reads the cancel state by disabling and restoring it at once,
// which changes nothing. After the run, enabling cancellation returns the state left by the
// library. The pending cancel then acts at `pthread_testcancel`, not inside the run.
void *cancelled_caller(void *arg) {
  auto *run = static_cast<CancelRun *>(arg);
  run->status = kx_run_serialized(true, [run] {
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    run->state_during = ignored;
    pthread_setcancelstate(ignored, nullptr);
    run->inside = true;
    while (!run->release) usleep(1000);  // a cancellation point
    // This is reached only after the test sets `release`, so the exchange proves the run went on
    // despite the pending cancel.
    return kx_request_keep_alive();
  });
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  run->state_after = state;
  pthread_testcancel();
  return nullptr;
}

}  // namespace

// The cancel is sent while the thread sits in `usleep` inside the run. The 20 ms pause gives it
// time to act if cancellation were enabled there. The thread must end cancelled only after
// finishing its keep-alive and restoring the enabled state.
TEST_F(KxOpenTest, CancellationWaitsUntilTheLockedRunIsOver) {
  CancelRun run;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cancelled_caller, &run), 0);
  while (!run.inside) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pthread_cancel(thread), 0);
  std::this_thread::sleep_for(20ms);
  run.release = true;
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(run.state_during, PTHREAD_CANCEL_DISABLE);
  EXPECT_EQ(run.status, PIC24_OK) << "the run finished its exchange";
  EXPECT_EQ(run.state_after, PTHREAD_CANCEL_ENABLE) << "the caller's state is restored";
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kKeepAlive}));
  EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK) << "the mutex was released";
}
