// Fixture of the life-cycle tests: a simulated board, the local time zone UTC,
// and a seam in front of the board's that shows the library a chosen system
// time and records the sleeps it asks for.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lifecycle.h"
#include "sim_fixture.h"

class LifecycleTest : public SimBoardTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    SimBoardTest::SetUp();
    inner_ = &pic24::platform();
    table_ = *inner_;
    table_.gettimeofday = fixed_time;
    table_.sleep_us = recorded_sleep;
    system_time_.tv_sec = 1700000000;  // 2023-11-14
    sleeps_.clear();
    pic24_platform_install(&table_);
  }
  void TearDown() override {
    pic24_close();
    pic24_platform_install(inner_);
    SimBoardTest::TearDown();
  }

  // The frame with its CRC, as hex: sealed("08") is "08 BC 4F".
  static std::string sealed(const std::string &payload) {
    std::vector<uint8_t> frame = simtest::from_hex(payload);
    frame.resize(frame.size() + 2);
    pic24::frame_seal(frame.data(), frame.size());
    return simtest::hex(frame);
  }

  // Host-to-device frames that begin with the opcode and are `size` bytes long.
  size_t count_sent(uint8_t opcode, size_t size = 3) {
    size_t n = 0;
    for (const auto &record : board().transcript())
      if (record.direction == sim::Direction::HostToDevice && record.bytes.size() == size && record.bytes[0] == opcode)
        ++n;
    return n;
  }

  static timeval system_time_;
  static std::vector<long> sleeps_;

 private:
  static int fixed_time(struct timeval *tv) {
    *tv = system_time_;
    return 0;
  }
  static int recorded_sleep(long usec) {
    sleeps_.push_back(usec);
    return 0;
  }

  const pic24_platform *inner_ = nullptr;
  pic24_platform table_{};
};

inline timeval LifecycleTest::system_time_{};
inline std::vector<long> LifecycleTest::sleeps_;
