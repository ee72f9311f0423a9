// Test fixture: a simulated board served in a temporary directory, with the
// library's platform seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "link.h"

class SimBoardTest : public ::testing::Test {
 protected:
  virtual sim::BoardConfig config() { return {}; }

  void SetUp() override {
    char pattern[] = "/tmp/pic24-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    board_ = std::make_unique<sim::Board>(config());
    server_ = std::make_unique<sim::Server>(*board_, dir_);
    // The protocol's fixed pauses are skipped; waits for the IRQ line are real.
    sim::install_client(dir_, 0.0);
  }

  void TearDown() override {
    pic24_close();
    sim::uninstall_client();
    server_.reset();
    board_.reset();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  sim::Board &board() { return *board_; }

  // The frames of one direction as "07 BC 6D" strings, in order.
  std::vector<std::string> frames(sim::Direction direction) const {
    std::vector<std::string> out;
    for (const auto &record : board_->transcript()) {
      if (record.direction != direction) continue;
      std::string text;
      for (uint8_t byte : record.bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", byte);
        text += hex;
      }
      out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> sent() const { return frames(sim::Direction::HostToDevice); }
  std::vector<std::string> received() const { return frames(sim::Direction::DeviceToHost); }

  static uint32_t stat(const std::atomic<uint32_t> &counter) { return counter.load(); }

  std::string dir_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
};

// Opened on a QRV board in program mode, transcript cleared.
class OpenBoardTest : public SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
  }
};
