// KX_PIC24 library tests run the library against a simulated board served in
// a temporary directory, with the library's platform seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "models/kx_model.h"
#include "kx_link.h"
#include "test_support.h"

class KxBoardTest : public simtest::SimBoard {
 protected:
  void TearDown() override {
    kx_pic24_close();
    simtest::SimBoard::TearDown();
  }

  std::vector<std::string> sent() { return test_support::frames(board(), sim::Direction::HostToDevice); }
  std::vector<std::string> received() { return test_support::frames(board(), sim::Direction::DeviceToHost); }

  static uint32_t stat(const std::atomic<uint32_t> &counter) { return counter.load(); }
};

// The library open (bus only), transcript cleared.
class KxOpenTest : public KxBoardTest {
 protected:
  void SetUp() override {
    KxBoardTest::SetUp();
    ASSERT_EQ(kx_pic24_open(), PIC24_OK) << kx_pic24_last_error();
    board().clear_transcript();
  }
};

// The system's text for an I2C_RDWR on a closed descriptor: EBADF's on Linux
// (user-mode emulators may refuse the request itself before they look at the
// descriptor).
inline std::string closed_bus_error() {
  i2c_rdwr_ioctl_data none{nullptr, 0};
  if (ioctl(-1, I2C_RDWR, &none) == 0) return "no error";
  return strerror(errno);
}

// Frames on the wire, as the transcript shows them.
namespace kxwire {
constexpr const char *kKeepAlive = "07 BC 6D";
constexpr const char *kGetRunMode = "06 3C 68";
constexpr const char *kGetVersion = "08 BC 4F";
constexpr const char *kReset = "00 3C 7C";
constexpr const char *kRunProgram = "01 BC 79";
constexpr const char *kAck = "9E BF 3B";
}  // namespace kxwire
