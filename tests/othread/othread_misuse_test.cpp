// Unlocks of a lock that the caller does not hold. The library
// reports them with its messages; ThreadSanitizer would report the same misuse
// as a mutex bug, so this binary alone switches those reports off.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "othread_test_support.h"

extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options() {
  return "report_mutex_bugs=0";
}

using namespace othread_test;
using Messages = std::vector<std::string>;

TEST(othread_misuse, UnlockByNonOwnerFails) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event held, go;
  std::function<void()> body = [&] {
    othread_lock();
    held.set();
    go.wait();
    othread_unlock();
  };
  ASSERT_EQ(0, othread_start(&info, "holder", call_body, &body));
  ASSERT_TRUE(held.wait());
  StderrCapture capture;
  EXPECT_EQ(-1, othread_unlock_thread(&info));
  EXPECT_EQ(Messages{"(*E) - othread_unlock_thread('holder'): pthread_mutex_unlock() failed (" +
                     std::string(strerror(EPERM)) + ")\n"},
            messages(capture.finish()));
  go.set();
  othread_stop(&info, 1000);
}

TEST(othread_misuse, UnlockOfOwnLockNotHeldFails) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::vector<int> got;
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "unheld", [&] {
    got.push_back(othread_unlock());
    got.push_back(othread_unlock_thread(othread_self()));
  }));
  EXPECT_EQ((std::vector<int>{-1, -1}), got);
  const std::string eperm = strerror(EPERM);
  EXPECT_EQ((Messages{
                "(*E) - othread_unlock('unheld'): pthread_mutex_unlock() failed (" + eperm + ")\n",
                "(*E) - othread_unlock('unheld'): pthread_mutex_unlock() failed (" + eperm + ")\n",
            }),
            messages(capture.finish()));
}
