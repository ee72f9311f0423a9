// The per-thread error-checking lock (behaviour that involves no
// unlock of a mutex the caller does not hold; that is in othread_misuse_test).
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "othread_test_support.h"

using namespace othread_test;
using Messages = std::vector<std::string>;

// The mutex checks errors per caller, so the thread's second lock fails instead of hanging.
// Traced: lock 0; second lock -1 with one EDEADLK message; trylock on the held lock EBUSY with no
// message; unlock 0; trylock on the now free lock 0; unlock 0.
TEST(othread_lock, OwnLockTwiceFailsInsteadOfDeadlocking) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::vector<int> got;
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "locker", [&] {
    got.push_back(othread_lock());
    got.push_back(othread_lock());
    got.push_back(othread_trylock());
    got.push_back(othread_unlock());
    got.push_back(othread_trylock());
    got.push_back(othread_unlock());
  }));
  EXPECT_EQ((std::vector<int>{0, -1, EBUSY, 0, 0, 0}), got);
  EXPECT_EQ(Messages{"(*E) - othread_lock('locker'): pthread_mutex_lock() failed (" + std::string(strerror(EDEADLK)) +
                     ")\n"},
            messages(capture.finish()));
}

// The same rule from the owner's side: a second lock through the record fails with EDEADLK. The
// body blocks on go so the thread stays alive while the owner locks, because a record with no
// running thread locks nothing.
TEST(othread_lock, OwnerLockingTwiceFailsWithThreadForm) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event go;
  std::function<void()> body = [&] { go.wait(); };
  ASSERT_EQ(0, othread_start(&info, "owned", call_body, &body));
  StderrCapture capture;
  EXPECT_EQ(0, othread_lock_thread(&info));
  EXPECT_EQ(-1, othread_lock_thread(&info));
  EXPECT_EQ(0, othread_unlock_thread(&info));
  EXPECT_EQ(Messages{"(*E) - othread_lock_thread('owned'): pthread_mutex_lock() failed (" +
                     std::string(strerror(EDEADLK)) + ")\n"},
            messages(capture.finish()));
  go.set();
  othread_stop(&info, 1000);
}

// Handshake order: the thread takes the lock, both of the owner's trylocks find it held, the
// thread unlocks, and the owner takes it. The thread's own trylock then finds the owner's hold.
// Both sides get EBUSY, and nothing reaches stderr.
TEST(othread_lock, TrylockOnHeldLockReturnsEbusySilently) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event held, owner_tried, owner_holds, thread_tried;
  std::atomic<int> thread_try{99};
  std::function<void()> body = [&] {
    othread_lock();
    held.set();
    owner_tried.wait();
    othread_unlock();
    owner_holds.wait();
    thread_try = othread_trylock();
    thread_tried.set();
  };
  StderrCapture capture;
  ASSERT_EQ(0, othread_start(&info, "holder", call_body, &body));
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(EBUSY, othread_trylock_thread(&info));
  EXPECT_EQ(16, othread_trylock_thread(&info));
  owner_tried.set();
  // The thread releases it: then the owner gets it.
  int r;
  // Polls instead of taking a blocking lock, so a release that never comes fails the test after
  // five seconds rather than hanging it.
  const double deadline = now_ms() + 5000;
  while ((r = othread_trylock_thread(&info)) == EBUSY && now_ms() < deadline) usleep(1000);
  EXPECT_EQ(0, r);
  owner_holds.set();
  ASSERT_TRUE(thread_tried.wait());
  EXPECT_EQ(EBUSY, thread_try);
  EXPECT_EQ(0, othread_unlock_thread(&info));
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, othread_is_alive(&info));
  EXPECT_EQ("", capture.finish());
}

// The record was never started, so every call returns 0 without touching its mutex and even a
// second lock cannot deadlock. The raw trylock below proves the mutex is still free.
TEST(othread_lock, IdleRecordLocksNothing) {
  othread_info idle = OTHREAD_INFO_INITIALIZER;
  StderrCapture capture;
  EXPECT_EQ(0, othread_lock_thread(&idle));
  EXPECT_EQ(0, othread_trylock_thread(&idle));
  EXPECT_EQ(0, othread_lock_thread(&idle));
  // Still free.
  EXPECT_EQ(0, pthread_mutex_trylock(&idle.lock));
  EXPECT_EQ(0, pthread_mutex_unlock(&idle.lock));
  EXPECT_EQ("", capture.finish());
}

// The record forms reject NULL. The forms without arguments are called here from the test's own
// thread, which is not a library thread, so they have no thread to act for. Each call returns -1
// and writes one message.
TEST(othread_lock, NullRecordAndCallsOutsideLibraryThread) {
  StderrCapture capture;
  EXPECT_EQ(-1, othread_lock_thread(nullptr));
  EXPECT_EQ(-1, othread_trylock_thread(nullptr));
  EXPECT_EQ(-1, othread_unlock_thread(nullptr));
  EXPECT_EQ(-1, othread_lock());
  EXPECT_EQ(-1, othread_trylock());
  EXPECT_EQ(-1, othread_unlock());
  EXPECT_EQ((Messages{
                "(*E) - othread_lock_thread():invalid NULL argument\n",
                "(*E) - othread_trylock_thread():invalid NULL argument\n",
                "(*E) - othread_unlock_thread():invalid NULL argument\n",
                "(*E) - othread_lock():not called from within a thread\n",
                "(*E) - othread_trylock():not called from within a thread\n",
                "(*E) - othread_unlock():not called from within a thread\n",
            }),
            messages(capture.finish()));
}

// The body returns while holding the lock, yet the owner's trylock succeeds afterwards. The owner
// then still holds that lock when othread_is_alive reaps the record.
TEST(othread_lock, EndingThreadReleasesItsLockAndReapingReleasesOwners) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::atomic<int> locked{99};
  StderrCapture capture;
  std::function<void()> body = [&] { locked = othread_lock(); };  // ends holding it
  ASSERT_EQ(0, othread_start(&info, "keeper", call_body, &body));
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, locked);
  EXPECT_EQ(0, othread_trylock_thread(&info));  // released by the clean-up handler
  EXPECT_EQ(0, othread_is_alive(&info));        // reaps while the owner holds it
  EXPECT_EQ(0, info.running);
  EXPECT_EQ("", capture.finish());
  // The record starts again with a fresh lock.
  ASSERT_TRUE(run_in_thread(info, "keeper2", [&] { locked = othread_trylock(); }));
  EXPECT_EQ(0, locked);
}

TEST(othread_lock, CancelledThreadReleasesItsLock) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event held;
  std::function<void()> body = [&] {
    othread_lock();
    held.set();
    // Cancelled at pthread_testcancel(): ThreadSanitizer loses track of the
    // clean-up handler's unlock when cancellation hits inside one of its
    // intercepted blocking calls (pause, usleep, poll).
    for (;;) {
      pthread_testcancel();
      sched_yield();
    }
  };
  ASSERT_EQ(0, othread_start(&info, "cancelled", call_body, &body));
  ASSERT_TRUE(held.wait());
  // EBUSY confirms that the thread holds the lock before the stop, so the silent stop below shows
  // the lock was released before teardown.
  EXPECT_EQ(EBUSY, othread_trylock_thread(&info));
  StderrCapture capture;
  othread_stop(&info, 50);
  EXPECT_EQ(0, info.running);
  EXPECT_EQ("", capture.finish());  // no pthread_mutex_destroy() failure: released
}

TEST(othread_lock, GuardsDataSharedByThreadAndOwner) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  long counter = 0;  // plain: only the lock orders the accesses
  std::function<void()> body = [&] {
    for (int i = 0; i < 2000; ++i) {
      othread_lock();
      ++counter;
      othread_unlock();
    }
    // Keeps the thread alive until it is stopped, so the owner's locks below act on a running
    // record and not on an idle one that locks nothing.
    while (othread_check_wait(1000) == 0) {
    }
  };
  ASSERT_EQ(0, othread_start(&info, "sharer", call_body, &body));
  for (int i = 0; i < 2000; ++i) {
    othread_lock_thread(&info);
    ++counter;
    othread_unlock_thread(&info);
  }
  othread_stop(&info, 1000);
  // 2000 increments from the thread plus 2000 from the owner; any lost update would leave the
  // count lower.
  EXPECT_EQ(4000, counter);
}
