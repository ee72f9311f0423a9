// Serialized operations: the mutex between threads, the fcntl lock between
// processes, the retry rule and the run-mode pairs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim_fixture.h"

using SerializeTest = OpenBoardTest;

// Forty identical request frames and forty identical replies show that each request was answered
// before the other thread could send.
TEST_F(SerializeTest, ConcurrentKeepAlivesFromThreadsDoNotInterleave) {
  constexpr int kPerThread = 20;
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < kPerThread; ++i)
      if (pic24_keep_alive() != PIC24_OK) ++failures;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sent(), std::vector<std::string>(2 * kPerThread, "07 BC 6D"));
  EXPECT_EQ(received(), std::vector<std::string>(2 * kPerThread, "9E BF 3B"));
}

// Counting starts at zero, so after 40 keep-alives the counters are 20 frames of 3 bytes each way,
// 60 bytes or 0.060 kB.
TEST_F(SerializeTest, CountersCanBeReadWhileThreadsTalkToTheDevice) {
  reset_link_stats();
  std::atomic<bool> talking{true};
  std::string last;
  std::thread reader([&] {
    while (talking) last = pic24_statistics_text();
  });
  auto worker = [] {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pic24_keep_alive(), PIC24_OK);
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  talking = false;
  reader.join();
  EXPECT_FALSE(last.empty());
  EXPECT_STREQ(pic24_statistics_text(),
               "RX: 20 (0.060 kB), TX: 20 (0.060 kB), timeouts: 0, CRC16 errors: 0, non-recoverable comm errors: 0");
}

// Two threads write the same text 400 times in all; it must still read whole afterwards.
TEST_F(SerializeTest, FailuresOfSeveralThreadsWriteTheTextOneAtATime) {
  // Argument checks write the text without device_mutex.
  auto failing = [] {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(pic24_get_run_mode(nullptr), PIC24_ERR_INVALID_ARG);
  };
  std::thread a(failing), b(failing);
  a.join();
  b.join();
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
}

// The test thread holds the device mutex, so the other thread's try form must give up at once.
TEST_F(SerializeTest, TryFormIsBusyWhileAnotherThreadHoldsTheMutex) {
  ASSERT_EQ(lock_device(true), PIC24_OK);
  pic24_set_error("kept");
  pic24_status status = PIC24_OK;
  std::thread other([&] { status = pic24_try_keep_alive(); });
  other.join();
  unlock_device();
  EXPECT_EQ(status, PIC24_ERR_BUSY);
  // A busy result leaves the error text as it was and sends nothing.
  EXPECT_STREQ(pic24_last_error(), "kept");
  EXPECT_TRUE(sent().empty()) << "nothing is sent";
}

// The go pipe makes the child try only once the parent holds the lock, and the done pipe keeps the
// parent holding it until the child has tried.
TEST_F(SerializeTest, SecondProcessIsBusyWhileTheFirstHoldsTheFileLock) {
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // Set before fork, so the child starts with this text and can check that its own busy result
  // left it unchanged.
  pic24_set_error("kept");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    // Each child path ends in _exit so the child runs no atexit handlers or test teardown of its
    // own; codes 10 and 11 mark pipe failures apart from results 0 to 2.
    if (read(go[0], &byte, 1) != 1) _exit(10);
    const pic24_status status = pic24_try_keep_alive();
    const bool text_kept = strcmp(pic24_last_error(), "kept") == 0;
    if (write(done[1], "x", 1) != 1) _exit(11);
    _exit(status == PIC24_ERR_BUSY ? (text_kept ? 0 : 2) : 1);
  }
  ASSERT_EQ(lock_device(true), PIC24_OK);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char byte;
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  unlock_device();
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: not busy, 2: error text changed";
  // The child's busy attempt put nothing on the wire.
  EXPECT_TRUE(sent().empty());
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  // With the lock released, the blocking form goes through.
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK);
}

namespace {

// Starts a thread that runs a keep-alive against a board that withholds every
// reply, and returns once the thread's first request is on the wire.
struct WithheldKeepAlive {
  // With replies withheld, the keep-alive blocks in its wait. The constructor polls the transcript
  // until the first request appears, so the test acts while the operation is in flight.
  explicit WithheldKeepAlive(sim::Board &board) : board_(board) {
    board_.withhold_irq(1000);
    // A raw pthread is used so that the test can call pthread_cancel on its handle.
    EXPECT_EQ(pthread_create(&thread, nullptr, run, this), 0);
    while (board_.transcript().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Saves the result and text for the test; if the cancel arrives only after the keep-alive has
  // returned, pthread_testcancel still ends the thread as cancelled.
  static void *run(void *self) {
    auto *me = static_cast<WithheldKeepAlive *>(self);
    me->status = pic24_keep_alive();
    me->text = pic24_last_error();
    pthread_testcancel();  // where a watcher would wait next
    return nullptr;
  }
  // Returns the thread's exit value, PTHREAD_CANCELED after a cancel, and then lets the board
  // answer again for later calls.
  void *join() {
    void *result = nullptr;
    EXPECT_EQ(pthread_join(thread, &result), 0);
    board_.withhold_irq(0);
    return result;
  }
  sim::Board &board_;
  pthread_t thread{};
  // Atomic, since the worker writes it and the test thread reads it; text is read only after join.
  std::atomic<pic24_status> status{PIC24_OK};
  std::string text;
};

}  // namespace

// A thread cancelled while it waits for a reply leaves neither lock behind:
// the next call of this process and of another one get through.
TEST_F(SerializeTest, CancellationInsideAnOperationReleasesBothLocks) {
  // fcntl record locks do not block their own process, so only the forked child can show that the
  // file lock was released; the try form in this process checks the mutex.
  WithheldKeepAlive worker(board());
  ASSERT_EQ(pthread_cancel(worker.thread), 0);
  EXPECT_EQ(worker.join(), PTHREAD_CANCELED);
  EXPECT_EQ(pic24_try_keep_alive(), PIC24_OK) << pic24_last_error();
  const pid_t child = fork();
  if (child == 0) _exit(pic24_try_keep_alive() == PIC24_OK ? 0 : 1);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the other process found a lock held";
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
}

// Close waits for an operation in flight on another thread, which ends on the
// link it started with.
TEST_F(SerializeTest, CloseWaitsForAnOperationInFlight) {
  WithheldKeepAlive worker(board());
  // Close is called while the worker still waits on its first request.
  EXPECT_EQ(pic24_close(), PIC24_OK);
  worker.join();
  EXPECT_EQ(worker.status, PIC24_ERR_COMM);
  EXPECT_EQ(worker.text, "select() on GPIO file timed out");
  std::vector<std::string> expected;
  // Each of the kAttempts attempts is a keep-alive followed by the recovery frame, as the reply
  // never comes.
  for (int i = 0; i < kAttempts; ++i) expected.insert(expected.end(), {"07 BC 6D", "FF 3E 7E"});
  EXPECT_EQ(sent(), expected);
}

// Each failed attempt is followed by the recovery frame before the next request; all five fail, so
// one operation is lost.
TEST_F(SerializeTest, RetriesLinkFailuresFiveTimesAndCountsOneLoss) {
  reset_link_stats();
  board().corrupt_reply_crc(5);
  EXPECT_EQ(pic24_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "CRC-16 checksum on received data incorrect");
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"07 BC 6D", "FF 3E 7E"});
  EXPECT_EQ(sent(), expected);
  // The CRC counter grows once per attempt, while the non-recoverable counter grows once per
  // operation that gave up.
  EXPECT_EQ(stat(link_stats.crc_errors), 5u);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 1u);
}

// The third attempt succeeds, so it needs no recovery frame after it.
TEST_F(SerializeTest, RecoveredAfterTwoFailuresCountsNoLoss) {
  reset_link_stats();
  board().corrupt_reply_crc(2);
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK);
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D", "FF 3E 7E", "07 BC 6D", "FF 3E 7E", "07 BC 6D"}));
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}

// Five error replies are queued, but an error status from the device ends the operation after the
// first frame, with no recovery.
TEST_F(SerializeTest, DeviceErrorsAreNotRetried) {
  board().reply_status(CMD_KEEP_ALIVE, 0x83, 5);
  EXPECT_EQ(pic24_keep_alive(), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(sent().size(), 1u);
}

// Before open there is no descriptor to lock, so fcntl fails with EBADF; the text names SETLKW for
// the blocking form and SETLK for the try form.
TEST_F(SimBoardTest, OperationBeforeOpenIsAFileLockFailure) {
  struct Case {
    pic24_status (*operation)();
    const char *text;
  };
  for (const Case &c : {Case{pic24_keep_alive, "fcntl(SETLKW, F_WRLCK) failed (Bad file descriptor)"},
                        Case{pic24_try_keep_alive, "fcntl(SETLK, F_WRLCK) failed (Bad file descriptor)"}}) {
    EXPECT_EQ(c.operation(), PIC24_ERR_FILE_LOCK);
    EXPECT_STREQ(pic24_last_error(), c.text);
  }
  // The mutex was released again: a later open and operation work.
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EXPECT_EQ(pic24_try_keep_alive(), PIC24_OK);
}

// --- Run modes -------------------------------------------------------------------

using RunModeTest = OpenBoardTest;

// In the transcript, each mode change (01 to start the program, 00 to reset) is followed by a 06
// run-mode query; try_reset from loader mode still sends both.
TEST_F(RunModeTest, ProgramModeResetAndQuery) {
  unsigned mode = 0;
  ASSERT_EQ(pic24_get_run_mode(&mode), PIC24_OK);
  EXPECT_EQ(mode, PIC24_MODE_LOADER);
  ASSERT_EQ(pic24_enter_program_mode(), PIC24_OK) << pic24_last_error();
  ASSERT_EQ(pic24_try_get_run_mode(&mode), PIC24_OK);
  EXPECT_EQ(mode, PIC24_MODE_PROGRAM);
  // Already in program mode: start, query, success.
  ASSERT_EQ(pic24_try_enter_program_mode(), PIC24_OK);
  ASSERT_EQ(pic24_reset(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_run_mode(), PIC24_MODE_LOADER);
  ASSERT_EQ(pic24_try_reset(), PIC24_OK);
  EXPECT_EQ(sent(), (std::vector<std::string>{"06 3C 68", "01 BC 79", "06 3C 68", "06 3C 68", "01 BC 79",
                                               "06 3C 68", "00 3C 7C", "06 3C 68", "00 3C 7C", "06 3C 68"}));
}

// The board starts in loader mode, so the second reply carries mode byte 0x01; the expected frame
// is sealed with frame_seal rather than written out.
TEST_F(RunModeTest, RunModeReplyBytes) {
  board().clear_transcript();
  unsigned mode = 0;
  ASSERT_EQ(pic24_get_run_mode(&mode), PIC24_OK);
  const std::vector<std::string> replies = received();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "9E BF 3B");
  uint8_t frame[3] = {0x01, 0, 0};
  pic24::frame_seal(frame, 3);
  char expected[16];
  snprintf(expected, sizeof expected, "01 %02X %02X", frame[1], frame[2]);
  EXPECT_EQ(replies[1], expected);
}

// The board answers the query with mode 2 up to five times, but reset sends its request and query
// only once and then fails.
TEST_F(RunModeTest, ResetRefusedWhenTheDeviceStaysInProgramMode) {
  board().reply_run_mode(2, 5);
  EXPECT_EQ(pic24_reset(), PIC24_ERR_MODE_SWITCH);
  EXPECT_STREQ(pic24_last_error(), "PIC24 failed to reset");
  EXPECT_EQ(sent(), (std::vector<std::string>{"00 3C 7C", "06 3C 68"})) << "one attempt only";
}

// Mode 0 counts as a bad reply: each of the five attempts is followed by the recovery frame, and
// the caller's value stays untouched.
TEST_F(RunModeTest, NonsenseRunModeCostsARecoveryAndIsRetried) {
  reset_link_stats();
  board().reply_run_mode(0, 5);
  unsigned mode = 99;
  EXPECT_EQ(pic24_get_run_mode(&mode), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "Invalid reply from PIC24 to request for its run mode");
  EXPECT_EQ(mode, 99u);
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"06 3C 68", "FF 3E 7E"});
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 1u);
}

// One bad query reply after the start makes the library send the recovery frame and then repeat
// the start as well as the query.
TEST_F(RunModeTest, FailedQueryAfterStartResendsTheStart) {
  board().reply_run_mode(7, 1);
  ASSERT_EQ(pic24_enter_program_mode(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"01 BC 79", "06 3C 68", "FF 3E 7E", "01 BC 79", "06 3C 68"}));
}

// When the device says it has no program, no run-mode query follows the start request.
TEST_F(RunModeTest, NoProgramToStart) {
  board().set_pic24_has_program(false);
  EXPECT_EQ(pic24_enter_program_mode(), PIC24_ERR_NO_PROGRAM);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports no program to start available");
  EXPECT_EQ(sent(), (std::vector<std::string>{"01 BC 79"}));
}

// The query after the start answers mode 1 once, which the start treats as a failed switch.
TEST_F(RunModeTest, ProgramThatDoesNotStart) {
  board().reply_run_mode(1, 1);
  EXPECT_EQ(pic24_enter_program_mode(), PIC24_ERR_MODE_SWITCH);
  EXPECT_STREQ(pic24_last_error(), "failed to switch to program mode");
}

TEST_F(RunModeTest, MissingRunModeTarget) {
  EXPECT_EQ(pic24_get_run_mode(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  EXPECT_EQ(pic24_try_get_run_mode(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_TRUE(sent().empty());
}

// --- Lock failures -----------------------------------------------------------------

using LockFailureTest = OpenBoardTest;

// On the lock of the device file, EDEADLK and ENOLCK give a file-lock error with the system's
// text; EAGAIN and EACCES, which F_SETLK returns when another process holds a conflicting lock,
// mean busy and leave the text alone.
TEST_F(LockFailureTest, FileLockFailuresReleaseTheMutexAndSendNothing) {
  struct Case {
    pic24_status (*operation)();
    int err;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {pic24_keep_alive, EDEADLK, PIC24_ERR_FILE_LOCK, "fcntl(SETLKW, F_WRLCK) failed (Resource deadlock avoided)"},
      {pic24_keep_alive, ENOLCK, PIC24_ERR_FILE_LOCK, "fcntl(SETLKW, F_WRLCK) failed (No locks available)"},
      {pic24_try_keep_alive, ENOLCK, PIC24_ERR_FILE_LOCK, "fcntl(SETLK, F_WRLCK) failed (No locks available)"},
      // Another process holds it: busy, and no text.
      {pic24_try_keep_alive, EAGAIN, PIC24_ERR_BUSY, "kept"},
      {pic24_try_keep_alive, EACCES, PIC24_ERR_BUSY, "kept"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    pic24_set_error("kept");
    board().fail(sim::Call::Fcntl, "/dev/spidev0.2 F_WRLCK", c.err, 1);
    EXPECT_EQ(c.operation(), c.status);
    EXPECT_STREQ(pic24_last_error(), c.text);
    EXPECT_TRUE(sent().empty());
    // device_mutex was released: another thread's non-blocking call gets through.
    pic24_status next = PIC24_ERR_BUSY;
    std::thread other([&] { next = pic24_try_keep_alive(); });
    other.join();
    EXPECT_EQ(next, PIC24_OK);
    // Clearing the transcript means the next case's sent() check sees only that case's frames.
    board().clear_transcript();
  }
}

// Three EINTR failures of the blocking lock are retried until it succeeds, and the keep-alive goes
// out once.
TEST_F(LockFailureTest, BlockingLockRepeatsAfterAnInterruption) {
  board().fail(sim::Call::Fcntl, "/dev/spidev0.2 F_WRLCK", EINTR, 3);
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
}

// A failed unlock keeps the operation's OK status but replaces the error text; the mutex is still
// released, so the try form that follows succeeds.
TEST_F(LockFailureTest, FailedUnlockKeepsTheStatusAndReplacesTheText) {
  board().fail(sim::Call::Fcntl, "/dev/spidev0.2 F_UNLCK", EIO, 1);
  pic24_set_error("kept");
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK);
  EXPECT_STREQ(pic24_last_error(), "fcntl(SETLK, F_UNLCK) failed (Input/output error)");
  EXPECT_EQ(pic24_try_keep_alive(), PIC24_OK) << "the mutex was released";
  EXPECT_EQ(sent().size(), 2u);
}
