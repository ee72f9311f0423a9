// Mains phase check: the classification of edge positions and captures, the
// requests on the simulated QRV board, the texts and the code list.
#include <gtest/gtest.h>

#include <string>

#include "metering_impl.h"
#include "sim_fixture.h"

namespace {

// A 60-sample capture of square waves (20 samples active, 20 inactive) whose
// falling edges lie at the given samples; -1 for a detector that stays
// inactive, -2 for one stuck active.
std::vector<uint8_t> capture_of(int l1, int l2, int l3) {
  // Each phase's detector has its own bit in a capture byte: L1 0x01, L2 0x04, L3 0x02.
  const uint8_t masks[3] = {0x01, 0x04, 0x02};
  const int edges[3] = {l1, l2, l3};
  std::vector<uint8_t> capture(60, 0);
  // The double modulo keeps the offset into the 40-sample period non-negative before the edge. For
  // an edge at 10, sample 5 gives (5-10)%40 = -5, then 35, so it is active. Sample 9 gives offset
  // 39, active, and sample 10 gives 0, inactive: that is the falling edge at 10.
  for (int i = 0; i < 60; ++i)
    for (int p = 0; p < 3; ++p)
      if (edges[p] == -2 || (edges[p] >= 0 && ((i - edges[p]) % 40 + 40) % 40 >= 20)) capture[i] |= masks[p];
  return capture;
}

}  // namespace

// Every case is checked twice: as edge positions, and as a synthetic capture that must pass
// through the edge search to the same state. The cases show that edges one or two samples apart
// count as the same phase, and three apart do not. Any cyclic shift of 10, 23, 37 keeps the
// rotation correct.
TEST(PhaseClassificationTest, States) {
  struct Case {
    int l1, l2, l3;
    int state;
  };
  const Case cases[] = {
      {10, 23, 37, PHASE_ROTATION_CORRECT}, {10, 37, 23, PHASE_ROTATION_REVERSE},
      {23, 37, 10, PHASE_ROTATION_CORRECT}, {37, 10, 23, PHASE_ROTATION_CORRECT},
      {23, 10, 37, PHASE_ROTATION_REVERSE}, {10, 11, 37, PHASE_L1_L2_SAME},
      {10, 12, 10, PHASE_ALL_SAME},         {10, 12, 11, PHASE_L1_L2_SAME},
      {10, 23, 12, PHASE_L1_L3_SAME},       {10, 23, 25, PHASE_L2_L3_SAME},
      {10, 13, 37, PHASE_ROTATION_CORRECT},  // 3 samples apart: not in phase
      {-1, -1, -1, PHASE_NONE},             {10, -1, -1, PHASE_L1_ONLY},
      {-1, 10, -1, PHASE_L2_ONLY},          {-1, -1, 10, PHASE_L3_ONLY},
      {10, 23, -1, PHASE_L1_L2},            {10, -1, 23, PHASE_L1_L3},
      {-1, 10, 23, PHASE_L2_L3},
  };
  for (const Case &c : cases) {
    const int positions[3] = {c.l1, c.l2, c.l3};
    EXPECT_EQ(classify_phases(positions), c.state) << c.l1 << " " << c.l2 << " " << c.l3;
    // The same edges as captures, through the edge search.
    EXPECT_EQ(classify_capture(capture_of(c.l1, c.l2, c.l3).data(), 50), c.state)
        << c.l1 << " " << c.l2 << " " << c.l3;
  }
}

// The cases show that a high run needs more than four samples and that a capture with no falling
// edge, all clear or all set, finds nothing. A low run may start at sample 55 but not at 56, where
// only four samples remain. An edge at 50 is moved back one 40-sample period to 10.
TEST(PhaseClassificationTest, EdgeSearch) {
  struct Case {
    const char *what;
    std::vector<uint8_t> capture;
    int state;
  };
  std::vector<uint8_t> late(60, 0);
  // Samples 40 to 49 are high and 50 onwards low, so the only falling edge is at 50.
  for (int i = 40; i < 50; ++i) late[i] = 0x01;  // first high run at 40, edge at 50
  std::vector<uint8_t> short_high(60, 0);
  for (int i = 10; i < 14; ++i) short_high[i] = 0x01;  // four samples: no high run
  std::vector<uint8_t> last_low(60, 0x01);
  for (int i = 55; i < 60; ++i) last_low[i] = 0;  // low run starting at 55, the last start
  std::vector<uint8_t> too_late(60, 0x01);
  for (int i = 56; i < 60; ++i) too_late[i] = 0;
  const Case cases[] = {
      {"all clear", std::vector<uint8_t>(60, 0), PHASE_NONE},
      {"all set", std::vector<uint8_t>(60, 0x07), PHASE_NONE},
      {"L3 stuck high", capture_of(10, 23, -2), PHASE_L1_L2},
      {"edge at 50 counts as 10", late, PHASE_L1_ONLY},
      {"four high samples", short_high, PHASE_NONE},
      {"low run at 55", last_low, PHASE_L1_ONLY},
      {"low run of four at the end", too_late, PHASE_NONE},
  };
  for (const Case &c : cases) EXPECT_EQ(classify_capture(c.capture.data(), 50), c.state) << c.what;
  // The edge at 50 lies at 10 after one period: in phase with an L2 edge at 12.
  std::vector<uint8_t> with_l2 = late;
  const auto l2 = capture_of(-1, 12, -1);
  for (int i = 0; i < 60; ++i) with_l2[i] |= l2[i];
  const int positions_in_phase[3] = {10, 12, -1};
  EXPECT_EQ(classify_capture(with_l2.data(), 50), classify_phases(positions_in_phase));
}

TEST(PhaseTextTest, TextsAndCodes) {
  const char *const texts[] = {
      "none of the three mains connected",
      "only L1 of mains connected",
      "only L2 of mains connected",
      "only L3 of mains connected",
      "only L1 and L2 of mains connected",
      "only L1 and L3 of mains connected",
      "only L2 and L3 of mains connected",
      "correct rotation direction",
      "reverse rotation direction",
      "all three mains connected but all with same phase",
      "all three mains connected but L1 and L2 with the same phase",
      "all three mains connected but L1 and L3 with the same phase",
      "all three mains connected but L2 and L3 with the same phase",
  };
  for (int code = 0; code < 13; ++code) EXPECT_STREQ(pic24_phase_state_text(code), texts[code]) << code;
  EXPECT_EQ(pic24_phase_state_text(13), nullptr);
  EXPECT_EQ(pic24_phase_state_text(-1), nullptr);
  struct Code {
    int value, index;
  };
  for (const Code &c : {Code{29, 5}, Code{64, 25}, Code{4, -1}, Code{1, 0}, Code{6, 4}, Code{0, -1}, Code{65, -1}})
    EXPECT_EQ(pic24_code_index(c.value), c.index) << c.value;
}

class PhaseBoardTest : public OpenBoardTest {  // QRV board
 protected:
  void set_mains(int phase, sim::MainsPhase::Input input, int edge = 0) {
    sim::MainsPhase m;
    m.input = input;
    m.falling_edge = edge;
    board().set_mains_phase(phase, m);
  }
};

// The first exchange checks the wire traffic. Two requests go out, and three frames come back: two
// acknowledgements, then the capture.
TEST_F(PhaseBoardTest, StatesOfCapturesFromTheBoard) {
  using Input = sim::MainsPhase::Input;
  set_mains(0, Input::Wave, 10);
  set_mains(1, Input::Wave, 23);
  set_mains(2, Input::Wave, 37);
  int32_t state = -1;
  ASSERT_EQ(pic24_get_phase_state(&state), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(state, PHASE_ROTATION_CORRECT);
  EXPECT_EQ(sent(), (std::vector<std::string>{"24 3C A4", "25 BC A1"}));
  const auto in = received();
  ASSERT_EQ(in.size(), 3u);  // acknowledge, acknowledge, capture
  // The capture frame holds 62 bytes in the transcript's hex form: 62 digit pairs joined by 61
  // spaces, so 124 + 61 = 185 characters.
  EXPECT_EQ(in[2].size(), 62u * 3 - 1);

  struct Case {
    Input l1, l2, l3;
    int e1, e2, e3;
    int state;
  };
  const Case cases[] = {
      {Input::Wave, Input::Wave, Input::Wave, 10, 37, 23, PHASE_ROTATION_REVERSE},
      {Input::Wave, Input::Wave, Input::StuckHigh, 10, 23, 0, PHASE_L1_L2},
      {Input::Absent, Input::Wave, Input::Absent, 0, 5, 0, PHASE_L2_ONLY},
      {Input::Wave, Input::Wave, Input::Wave, 30, 31, 30, PHASE_ALL_SAME},
      {Input::Absent, Input::Absent, Input::StuckHigh, 0, 0, 0, PHASE_NONE},
  };
  // The later cases use the try variant on the same open board, one capture per case.
  for (const Case &c : cases) {
    set_mains(0, c.l1, c.e1);
    set_mains(1, c.l2, c.e2);
    set_mains(2, c.l3, c.e3);
    ASSERT_EQ(pic24_try_get_phase_state(&state), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(state, c.state) << c.e1 << " " << c.e2 << " " << c.e3;
  }
}

TEST_F(PhaseBoardTest, FailuresLeaveTheStateAlone) {
  int32_t state = 77;
  EXPECT_EQ(pic24_get_phase_state(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  // A reply status of 0x83 to the capture fetch is returned as an invalid-argument error, and the
  // output is not written.
  board().reply_status(CMD_GET_MAINS_CAPTURE, 0x83, 1);
  EXPECT_EQ(pic24_get_phase_state(&state), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(state, 77);
  // A link failure repeats the whole sequence, capture included.
  board().clear_transcript();
  // A status of 0x80 on the first request is a link failure. The whole sequence is resent, so the
  // frame before the final fetch is the first request again.
  board().reply_status(CMD_CAPTURE_MAINS, 0x80, 1);
  EXPECT_EQ(pic24_get_phase_state(&state), PIC24_OK) << pic24_last_error();
  const auto out = sent();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front().substr(0, 2), "24");
  EXPECT_EQ(out[out.size() - 2].substr(0, 2), "24");
  EXPECT_EQ(out.back().substr(0, 2), "25");

  // After reopening as a standard board ("OVR"), both calls are refused as unsupported, and the
  // state keeps its old value.
  state = 77;
  pic24_close();
  board().set_variant("OVR");
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EXPECT_EQ(pic24_get_phase_state(&state), PIC24_ERR_UNSUPPORTED);
  EXPECT_EQ(pic24_try_get_phase_state(&state), PIC24_ERR_UNSUPPORTED);
  EXPECT_STREQ(pic24_last_error(), "unsupported function");
  EXPECT_EQ(state, 77);
}
