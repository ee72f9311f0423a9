// A thread cancelled inside a supervised open of the KX_PIC24, at chosen
// times of the board's clock (during the start-up handshake, the firmware
// update): no lock stays held, no descriptor or watcher thread is left behind,
// and the process opens the library again as if nothing had happened.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cancel_seam.h"
#include "kx_fixture.h"
#include "other_process_holds.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

class KxCancelOpenTest : public KxBoardTest {
 protected:
  bool simulated_time() override { return true; }
  double time_scale() override { return 1.0; }

  // A device without a program, which the open flashes, or one whose
  // program it only starts.
  void prepare(bool flashing) { board().set_kx_has_program(!flashing); }
};

struct Opener {
  int allow_flash = 0;
  bool returned = false;             // the open returned to its caller
  bool requested_at_return = false;  // the cancellation was asked for before that
};

void *open_supervised(void *arg) {
  auto *opener = static_cast<Opener *>(arg);
  cancel_seam::target = true;
  kx_pic24_open_supervised(opener->allow_flash);
  opener->returned = true;
  opener->requested_at_return = cancel_seam::state().requested.load();
  pthread_testcancel();
  return nullptr;
}

using cancel_seam::eventually;
using cancel_seam::require;

}  // namespace

TEST_F(KxCancelOpenTest, CancelledOpenLeavesNothingHeldOrOpen) {
  // On the board's clock the handshake resets the device (0 to 60 ms) and
  // starts the program (60 to 180 ms); the run mode is asked at 180 ms. A
  // device without a program is flashed at 60 ms, in no time, and given 10 ms
  // to write its last page; the open starts its program at 70 ms.
  struct Moment {
    bool flashing;
    int ms;  // after the open began
  };
  const Moment moments[] = {{false, 0}, {false, 30}, {false, 100}, {false, 180},
                            {true, 30}, {true, 65},  {true, 70}};
  for (const Moment &m : moments) {
    SCOPED_TRACE((m.flashing ? "flashing, cancelled at " : "cancelled at ") + std::to_string(m.ms) + " ms");
    prepare(m.flashing);
    const int before = test_support::open_descriptors();
    Opener opener;
    opener.allow_flash = m.flashing;
    void *result = nullptr;
    {
      cancel_seam::Installed seam(now() + std::chrono::milliseconds(m.ms));
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, open_supervised, &opener), 0);
      ASSERT_EQ(pthread_join(thread, &result), 0);
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    ASSERT_TRUE(!opener.returned || opener.requested_at_return) << "the moment lies after the open";
    EXPECT_FALSE(opener.returned) << "the cancellation did not act inside the open";

    EXPECT_FALSE(kx_is_open()) << "the cancelled open left the library open";
    EXPECT_FALSE(kx_reset_watcher_alive()) << "the cancelled open left its watcher running";
    EXPECT_EQ(test_support::open_descriptors(), before) << "descriptor left open";
    const pic24_status tried = kx_pic24_try_keep_alive();
    EXPECT_NE(tried, PIC24_ERR_BUSY) << "device lock left held";
    require(tried != PIC24_ERR_BUSY, "the cancelled open left the device mutex held");
    {
      test_support::OtherProcessHolds other(
          [] { return kx_pic24_open() == PIC24_OK && lock_device(false) == PIC24_OK; }, unlock_device);
      EXPECT_TRUE(other.holding()) << "another process cannot take the bus";
    }
    EXPECT_EQ(kx_pic24_close(), PIC24_OK);
    // The board's server drops the other process's connections on its own time.
    EXPECT_TRUE(eventually([before] { return test_support::open_descriptors() == before; }));

    // The process opens again as usual.
    prepare(m.flashing);
    EXPECT_EQ(kx_pic24_open_supervised(m.flashing), PIC24_OK) << kx_pic24_last_error();
    EXPECT_EQ(kx_pic24_keep_alive(), PIC24_OK) << kx_pic24_last_error();
    EXPECT_TRUE(kx_reset_watcher_alive());
    EXPECT_EQ(kx_pic24_close(), PIC24_OK);
    EXPECT_EQ(test_support::open_descriptors(), before);
  }
}
