// Device-function tests: a board of either variant, opened, transcript
// cleared; the payloads the host sent, checked for their CRC; calls made
// while this thread holds the device locks.
#pragma once

#include <functional>
#include <future>
#include <thread>

#include "sim_fixture.h"

template <bool kQrv>
class BoardVariantTest : public OpenBoardTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c = board_config();
    c.variant = kQrv ? "QRV" : "STD";
    return c;
  }
  virtual sim::BoardConfig board_config() { return {}; }

  // Payloads of the frames the host sent, in order; every frame's CRC is checked.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto &record : board().transcript()) {
      if (record.direction != sim::Direction::HostToDevice) continue;
      EXPECT_TRUE(pic24_crc16_ok(record.bytes.data(), record.bytes.size())) << test_support::hex(record.bytes);
      out.push_back(test_support::hex(record.bytes.data(), record.bytes.size() - 2));
    }
    return out;
  }

  // Sizes of the frames the host sent, in order.
  std::vector<size_t> frame_sizes() {
    std::vector<size_t> out;
    for (const auto &record : board().transcript())
      if (record.direction == sim::Direction::HostToDevice) out.push_back(record.bytes.size());
    return out;
  }
};

using QrvBoardTest = BoardVariantTest<true>;
using StandardBoardTest = BoardVariantTest<false>;

// Runs the call on another thread while this one holds the device locks;
// true when it returned before they were released.
inline bool returns_while_locked(const std::function<pic24_status()> &call, pic24_status *status) {
  if (lock_device(true) != PIC24_OK) return false;
  std::promise<pic24_status> result;
  std::future<pic24_status> done = result.get_future();
  std::thread caller([&] { result.set_value(call()); });
  const bool returned = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  unlock_device();
  caller.join();
  *status = done.get();
  return returned;
}
