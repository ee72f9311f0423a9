// kx_pic24ctl as a process on the simulated board's KX_PIC24: every
// subcommand once with its output, exit status and error text, --json output
// parsed, and a flash data file flashed from the shell.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "board_fixture.h"
#include "flash_data_builder.h"
#include "process_runner.h"

namespace {

using test_support::RunResult;

// Runs kx_pic24ctl as a separate process on each call, with an environment built from
// PIC24_SIM_PRELOAD and the fixture's temp_ path, so every run reaches the one simulated board
// that the test then inspects through board().
class KxToolsTest : public simtest::SimBoard {
 protected:
  // Each call starts a new process: nothing carries over from one call to the next except what the
  // simulated board keeps, such as its run mode.
  RunResult ctl(const std::vector<std::string> &arguments) {
    return test_support::run_program(KX_PIC24CTL, arguments,
                                     test_support::board_environment(PIC24_SIM_PRELOAD, temp_.path()));
  }
  // Counts transcript records on the "i2c" link; the comparison adds 0 or 1. Tests take a count
  // before and after a run, so only the growth matters.
  size_t i2c_frames() {
    size_t n = 0;
    for (const auto &record : board().transcript()) n += record.link == "i2c";
    return n;
  }
  // Holds the files the tests write, such as the flash image, apart from temp_, which belongs to
  // the board environment.
  test_support::TempDir files_{"kx-tools"};
};

// Returns the line that starts at the first occurrence of prefix, without its newline, or "" if
// prefix is absent; with no newline after it, the rest of text is taken. For "x\nkx buzzer:
// none\n" and "kx buzzer:" it gives "kx buzzer: none".
std::string line_of(const std::string &text, const std::string &prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

}  // namespace

TEST_F(KxToolsTest, EverySubcommandOnTheBoard) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char *out;
    const char *err;
    // Optional check of the board after the run; nullptr skips it.
    std::function<void(sim::Board &)> verify;
  };
  // The cases share one board and run in order. "start" puts it in run mode 2, so "version"
  // answers 0.8.0 and not the loader's 0.1.2. The bare "buzzer" is checked to clear the steps set
  // just before it, and "reset" brings the board back to run mode 1. The version word packs major,
  // minor and patch a byte each: 0 << 16 | 8 << 8 | 0 = 2048.
  const Case cases[] = {
      {{"mode"}, 0, "loader\n", "", nullptr},
      {{"--json", "mode"}, 0, "{\"mode\": \"loader\", \"value\": 1}\n", "", nullptr},
      {{"start"}, 0, "", "", [](sim::Board &b) { EXPECT_EQ(b.kx_run_mode(), 2u); }},
      {{"keep-alive"}, 0, "", "", nullptr},
      {{"version"}, 0, "0.8.0\n", "", nullptr},
      {{"--json", "version"}, 0, "{\"version\": \"0.8.0\", \"word\": 2048}\n", "", nullptr},
      {{"led-level", "5", "40"}, 0, "", "",
       [](sim::Board &b) { EXPECT_EQ(line_of(b.kx_state_text(), "kx led levels:"), "kx led levels: 40 0 40 0"); }},
      {{"buzzer", "7", "100:1", "250:2"}, 0, "", "",
       [](sim::Board &b) { EXPECT_NE(line_of(b.kx_state_text(), "kx buzzer:"), "kx buzzer: none"); }},
      {{"buzzer"}, 0, "", "",
       [](sim::Board &b) { EXPECT_EQ(line_of(b.kx_state_text(), "kx buzzer:"), "kx buzzer: none"); }},
      {{"supervised-open", "--no-flash"}, 0, "V0.8.0 (Loader: V0.1.2)\n", "", nullptr},
      {{"stats"}, 0, "RX: 0 (0.000 kB), TX: 0 (0.000 kB), CRC16 errors: 0, non-recoverable comm errors: 0\n", "",
       nullptr},
      {{"reset"}, 0, "", "", [](sim::Board &b) { EXPECT_EQ(b.kx_run_mode(), 1u); }},
      // Refusals: the library's text on standard error, exit status 1.
      {{"leds", "3", "color", "1,2,3"}, 1, "", "kx_pic24ctl: leds: invalid LED set\n", nullptr},
      {{"buzzer", "0", "5:1"}, 1, "", "kx_pic24ctl: buzzer: buzzer duration of 0 not allowed\n", nullptr},
      {{"flash", "/nonexistent.bin"}, 1, "",
       "kx_pic24ctl: flash: Can't open file to flash '/nonexistent.bin' for reading\n", nullptr},
      {{"--json", "start"}, 1, "", "kx_pic24ctl: start prints no result for --json (see kx_pic24ctl --help)\n",
       nullptr},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const auto &a : c.arguments) line += " " + a;
    // The trace names the full command line, so a failure shows which case it came from.
    SCOPED_TRACE("kx_pic24ctl" + line);
    const RunResult r = ctl(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // verify runs after the process has exited, on the state it left behind.
    if (c.verify) c.verify(board());
  }
}

TEST_F(KxToolsTest, QueriesLedsAndFlashingOnAProgram) {
  // The program is started first so that uptime and reset-info have something to answer.
  ASSERT_EQ(ctl({"start"}).status, 0);
  const RunResult uptime = ctl({"--json", "uptime"});
  ASSERT_EQ(uptime.status, 0) << uptime.err;
  // rfind at position 0 matches only at the start, so this checks the prefix without fixing the
  // uptime value.
  EXPECT_EQ(uptime.out.rfind("{\"uptime_ms\": ", 0), 0u) << uptime.out;
  const RunResult info = ctl({"reset-info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_FALSE(info.out.empty());

  for (const std::vector<std::string> &leds :
       {std::vector<std::string>{"leds", "1", "color", "0,255,0"},
        std::vector<std::string>{"leds", "2", "sequence", "0", "0", "1", "100:255,0,0", "100:0,0,255"},
        std::vector<std::string>{"leds", "8", "pattern", "1", "2", "3", "1,2,3", "4,5,6", "0"}}) {
    SCOPED_TRACE(leds[2]);
    // Each LED form must add at least one I2C frame; the count before is taken anew for each form.
    const size_t before = i2c_frames();
    const RunResult r = ctl(leds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(i2c_frames(), before);
  }

  using namespace flashtest;
  // One page header, two rows and an end record; the board must keep exactly these bytes.
  const Bytes image = join({page_with_rows(0, 2), end_record()});
  const std::string path = files_.path() + "/kx.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                             static_cast<std::streamsize>(image.size()));
  const RunResult flashed = ctl({"flash", path, "--start"});
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_EQ(board().kx_flashed_image(), image);
  EXPECT_EQ(board().kx_run_mode(), 2u);
}

// Without root: a member of the device group uses the bus; anybody else is
// told which file was refused and which group would have it.
TEST_F(KxToolsTest, GroupMemberWithoutRootAndOutsider) {
  board().set_caller(sim::Caller::GroupMember);
  RunResult r = ctl({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No start ran in this test, so the device answers with the loader's version.
  EXPECT_EQ(r.out, "0.1.2\n") << "the loader's version: the device has not been started";
  board().set_caller(sim::Caller::Outsider);
  r = ctl({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kx_pic24ctl: open: open(/dev/i2c-0) failed (Permission denied)\n"
            "kx_pic24ctl: access to /dev/i2c-0 was refused: run it as root or as a member of the group 'pic24'\n");
}

TEST_F(KxToolsTest, HelpForEverySubcommand) {
  const char *commands[] = {"mode", "start",    "reset",     "keep-alive", "version", "uptime", "reset-info",
                            "flash", "supervised-open", "leds", "led-level", "buzzer", "stats"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    const RunResult r = ctl({command, "--help"});
    EXPECT_EQ(r.status, 0);
    // Each subcommand's help must begin with its own usage line.
    EXPECT_EQ(r.out.rfind(std::string("Usage: kx_pic24ctl ") + command, 0), 0u) << r.out;
  }
  // Counted once after all the help runs, so a frame from any one of them fails here.
  EXPECT_EQ(i2c_frames(), 0u) << "help touches no device";
}
