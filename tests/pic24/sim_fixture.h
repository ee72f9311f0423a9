// Link-layer tests run the library against a simulated board served in a
// temporary directory, with the library's platform seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "link.h"
#include "test_support.h"

class SimBoardTest : public simtest::SimBoard {
 protected:
  void TearDown() override {
    pic24_close();
    simtest::SimBoard::TearDown();
  }

  std::vector<std::string> sent() { return test_support::frames(board(), sim::Direction::HostToDevice); }
  std::vector<std::string> received() { return test_support::frames(board(), sim::Direction::DeviceToHost); }

  static uint32_t stat(const std::atomic<uint32_t> &counter) { return counter.load(); }
};

// Opened on a QRV board in loader mode, transcript cleared.
class OpenBoardTest : public SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
  }
};
