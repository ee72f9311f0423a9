// kx_pic24_buzzer as a process on the simulated board: every message, the
// argument rules and the frames it sends.
#include "frame.h"
#include "program_fixture.h"

using namespace program_test;

namespace {

// The program-mode and get-run-mode frames that open every run which gets past the command line;
// the loop below puts them in front of each such case's expected frames.
constexpr const char *kProgramMode = "01 BC 79";
constexpr const char *kGetRunMode = "06 3C 68";

// Grows the payload by two zero bytes and hands the whole buffer to pic24::frame_seal, then
// returns it as spaced hex, the form sent() yields. Expected frames can then be written as bare
// payloads, e.g. sealed({0x26}) is a three-byte frame whose first byte is 26.
std::string sealed(std::vector<uint8_t> payload) {
  payload.resize(payload.size() + 2);
  pic24::frame_seal(payload.data(), payload.size());
  return test_support::hex(payload);
}

// The sealed one-byte request that each accepted run sends right after the two start frames.
const std::string kBuzzer = sealed({0x26});

class KxBuzzerTest : public ProgramTest {
 protected:
  KxBuzzerTest() : ProgramTest(KX_PIC24_BUZZER, PIC24_SIM_PRELOAD) {}
};

// One command line with its exit status, its standard-error text and the frames sent after the two
// start frames.
struct Case {
  std::vector<std::string> arguments;
  int status;
  const char *err;
  bool starts_program;              // gets past the command line
  std::vector<std::string> frames;  // after the program start
};

TEST_F(KxBuzzerTest, ArgumentsMessagesAndFrames) {
  serve();
  // The library's message for every duration it refuses. Such runs still send both start frames,
  // so their starts_program is true, but they send no buzzer frames.
  const std::string refused = "KX_PIC24 failed to set buzzer: buzzer duration of 0 not allowed\n";
  // Arguments come as DURATION KIND pairs with an optional last parameter. The frame after kBuzzer
  // carries the pair count and 0, and the last frame carries the pairs and the parameter, which is
  // 0 when it is left out. For example, '4' '1' '7' gives sealed({1, 0}) and then sealed({4, 1,
  // 7}). A leading space and trailing text after a number are accepted (' 255', '3abc'), a single
  // argument is a count error, and a bad last parameter is reported as "argument 2".
  const Case cases[] = {
      {{}, 0, "", true, {kBuzzer, sealed({0, 0})}},
      {{"4"}, 1, "Invalid number of arguments\n", false, {}},
      {{"4", "1"}, 0, "", true, {kBuzzer, sealed({1, 0}), sealed({4, 1, 0})}},
      {{"4", "1", "7"}, 0, "", true, {kBuzzer, sealed({1, 0}), sealed({4, 1, 7})}},
      {{" 255", "3abc", "255"}, 0, "", true, {kBuzzer, sealed({1, 0}), sealed({255, 3, 255})}},
      {{"4", "5"}, 1, "Invalid argument\n", false, {}},
      {{"x", "1"}, 1, "Invalid argument\n", false, {}},
      {{"4", "1", "x", "1"}, 1, "Invalid argument\n", false, {}},
      {{"4", "1", "x"}, 1, "Invalid argument 2\n", false, {}},
      // Refused in the library before its request goes out.
      {{"0", "1"}, 1, refused.c_str(), true, {}},
      {{"256", "1"}, 1, refused.c_str(), true, {}},
      // 2622 * 25 and 65535 * 25 do not fit 16 bits: they are refused, not
      // wrapped round to 14 ms or 65509 ms.
      {{"2622", "1"}, 1, refused.c_str(), true, {}},
      {{"65535", "1"}, 1, refused.c_str(), true, {}},
      // Numbers that do not fit their field are refused before the device is
      // touched, not wrapped round (65537 and -65535 to one unit, 300 to 0x2C).
      {{"65537", "1"}, 1, "Invalid argument\n", false, {}},
      {{"-65535", "1"}, 1, "Invalid argument\n", false, {}},
      {{"-1", "1"}, 1, "Invalid argument\n", false, {}},
      {{"4", "4294967296"}, 1, "Invalid argument\n", false, {}},
      {{"4", "-1"}, 1, "Invalid argument\n", false, {}},
      {{"4", "1", "300"}, 1, "Invalid argument 2\n", false, {}},
      {{"4", "1", "-1"}, 1, "Invalid argument 2\n", false, {}},
      {{"4", "1", "256"}, 1, "Invalid argument 2\n", false, {}},
  };
  // Each case starts from a cleared transcript, so sent() holds only that run's frames.
  for (const Case &c : cases) {
    std::string line;
    // The quotes make leading spaces visible in the trace, e.g. "' 255' '3abc' '255' ".
    for (const auto &a : c.arguments) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    board_->clear_transcript();
    const ProcessResult r = run(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> expected;
    if (c.starts_program) expected = {kProgramMode, kGetRunMode};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(sent(*board_), expected);
  }
}

// 128 pairs plus the parameter (257 arguments) are accepted, and one argument more is refused
// before any frame is sent.
TEST_F(KxBuzzerTest, LongestCommandLine) {
  serve();
  std::vector<std::string> arguments;
  // Durations run 1..128, and kinds cycle 0, 1, 2, 3 so the last four kinds are 00 01 02 03.
  for (int i = 0; i < 128; ++i) {
    arguments.push_back(std::to_string(i + 1));
    arguments.push_back(std::to_string(i % 4));
  }
  arguments.push_back("9");
  ProcessResult r = run(arguments);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto frames = sent(*board_);
  // Two start frames, the buzzer request and the count frame sealed({128, 0}) at index 3 come
  // first. Frames 4 to 6 then carry the pairs and the parameter: frame 4 begins with the first
  // durations, and frame 6 ends its data with the last four kinds and 9.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[3], sealed({128, 0}));
  EXPECT_EQ(frames[4].substr(0, 12), "01 02 03 04 ");
  EXPECT_EQ(frames[6].substr(0, 15), "00 01 02 03 09 ") << "the last four kinds and the parameter byte";

  board_->clear_transcript();
  // The 258th argument makes the count invalid.
  arguments.push_back("1");
  r = run(arguments);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid number of arguments\n");
  EXPECT_TRUE(sent(*board_).empty());
}

// Each case serves a new board built from a changed configuration, then checks the message and how
// far the run got on the bus.
TEST_F(KxBuzzerTest, DeviceFailures) {
  struct Failure {
    const char *what;
    std::function<void(sim::BoardConfig &)> configure;
    const char *err;
    std::vector<std::string> frames;
  };
  const Failure cases[] = {
      {"no program: the buzzer is not set", [](sim::BoardConfig &c) { c.kx_has_program = false; },
       "KX_PIC24 failed to switch to program mode: KX_PIC24 reports no program to start available\n",
       {kProgramMode}},
      {"no bus", [](sim::BoardConfig &c) { c.i2c_present = false; },
       "Failed to open KX_PIC24: open(/dev/i2c-0) failed (No such file or directory)\n", {}},
  };
  for (const Failure &c : cases) {
    SCOPED_TRACE(c.what);
    sim::BoardConfig config;
    c.configure(config);
    // The old server is dropped before serve() builds the board from this case's configuration.
    server_.reset();
    serve(config);
    const ProcessResult r = run({"4", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(sent(*board_), c.frames);
  }
}

}  // namespace
