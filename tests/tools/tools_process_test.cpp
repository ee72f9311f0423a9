// pic24ctl and pic24_flashdata as processes on the simulated board: every
// subcommand once with its output, exit status and error text, --json output
// parsed, --no-wait on a busy device, and hex -> flash data -> flashed image.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "board_fixture.h"
#include "hex_builder.h"
#include "process_runner.h"

namespace {

using test_support::RunResult;

// A flat JSON object (string, number and boolean values) as key -> value;
// strings without their quotes. Fails the test on anything else.
std::map<std::string, std::string> parse_json_object(const std::string &text) {
  // Scans text with one cursor, at, which the lambdas below share and advance. Any unexpected
  // character records a failure and the function returns an empty map, so the comparison against
  // the expected fields fails as well.
  std::map<std::string, std::string> out;
  size_t at = 0;
  // Skips whitespace; the cast to unsigned char keeps isspace defined for bytes above 0x7F.
  auto skip = [&] {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  // Consumes ch after any whitespace, or records where it was missing and returns false so that
  // each caller can stop at once.
  auto expect = [&](char ch) {
    skip();
    if (at >= text.size() || text[at] != ch) {
      ADD_FAILURE() << "expected '" << ch << "' at " << at << " in " << text;
      return false;
    }
    ++at;
    return true;
  };
  // Reads a quoted string into value. A backslash is dropped and the character after it is kept as
  // it is, so \" gives " and \n gives the letter n.
  auto string = [&](std::string &value) {
    if (!expect('"')) return false;
    while (at < text.size() && text[at] != '"') {
      if (text[at] == '\\') ++at;
      value += text[at++];
    }
    return expect('"');
  };
  // "{}" and "{ }" give an empty map; otherwise each pass of the loop reads one key:value pair.
  if (!expect('{')) return {};
  skip();
  if (at < text.size() && text[at] == '}') return out;
  for (;;) {
    std::string key, value;
    if (!string(key) || !expect(':')) return {};
    skip();
    // A value is a quoted string, an array kept as raw text, or a bare token of letters, digits,
    // '-' and '.', which covers numbers, true and false.
    if (text[at] == '"') {
      if (!string(value)) return {};
    } else if (text[at] == '[') {
      while (at < text.size() && text[at] != ']') value += text[at++];
      if (!expect(']')) return {};
      value += ']';
    } else {
      while (at < text.size() && (isalnum(static_cast<unsigned char>(text[at])) || text[at] == '-' || text[at] == '.'))
        value += text[at++];
      // The comma expression records the failure and then returns the pairs read so far.
      if (value.empty()) return ADD_FAILURE() << "no value for " << key << " in " << text, out;
    }
    // A key given twice keeps its last value.
    out[key] = value;
    skip();
    // A comma leads to the next pair; otherwise the object must close here.
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (!expect('}')) return {};
    skip();
    // Text after the closing brace fails the test, but the parsed map is still returned.
    if (at != text.size()) ADD_FAILURE() << "text after the object: " << text;
    return out;
  }
}

// Runs pic24ctl with the board environment built from PIC24_SIM_PRELOAD and temp_, and runs
// pic24_flashdata without it. Each call is a new process, so only the board's own state links one
// call to the next.
class ToolsTest : public simtest::SimBoard {
 protected:
  RunResult ctl(const std::vector<std::string> &arguments) {
    return test_support::run_program(PIC24CTL, arguments,
                                     test_support::board_environment(PIC24_SIM_PRELOAD, temp_.path()));
  }
  RunResult flashdata(const std::vector<std::string> &arguments) {
    return test_support::run_program(PIC24_FLASHDATA, arguments);
  }
  // Writes contents into files_ and returns the path. The temporary stream closes at the end of
  // the statement, so the file is complete once the path is returned.
  std::string file(const std::string &name, const std::string &contents) {
    const std::string path = files_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  test_support::TempDir files_{"pic24-tools"};
};

// What pic24ctl prints on standard error when --no-wait finds the device file locked.
const char kBusy[] = "pic24ctl: keep-alive: device busy (another thread or process is using it)\n";

}  // namespace

TEST_F(ToolsTest, EverySubcommandOnTheBoard) {
  struct Case {
    std::vector<std::string> arguments;
    // prepare sets the board up before the run and verify checks it after; either may be nullptr.
    std::function<void(sim::Board &)> prepare;
    int status;
    const char *out;
    const char *err;
    std::function<void(sim::Board &)> verify;
  };
  // Serves as the verify of the refused "start", so that the board has a program again for the
  // cases after it.
  const auto in_program = [](sim::Board &b) { b.set_pic24_has_program(true); };
  // The cases share one board in order, so state carries over: "start" sets run mode 2 for the
  // first uptime, and the second uptime runs right after "reset" has set run mode 1 and is refused
  // with invalid command. The rtc array is year minus 2000, month, day, hours, minutes, seconds
  // and weekday, so {31, 12, 24, ...} prints 2031-12-24. On set the tool fills in the weekday, 0
  // for Sunday, so Tuesday 2042-03-04 gives 2 and Thursday 2099-12-31 gives 4. "--stats" prints on
  // standard error: one 3-byte frame each way is 0.003 kB.
  const Case cases[] = {
      {{"mode"}, nullptr, 0, "loader\n", "", nullptr},
      {{"start"}, nullptr, 0, "", "", [](sim::Board &b) { EXPECT_EQ(b.pic24_run_mode(), 2u); }},
      {{"keep-alive"}, nullptr, 0, "", "", nullptr},
      {{"version"}, nullptr, 0, "2.0.1\n", "", nullptr},
      {{"variant-byte"}, [](sim::Board &b) { b.set_pic24_variant_byte(7); }, 0, "7\n", "",
       [](sim::Board &b) { b.set_pic24_variant_byte(1); }},
      {{"uptime"}, [](sim::Board &b) { b.script_pic24_uptime({123456}); }, 0, "123456\n", "", nullptr},
      {{"reset-info"}, [](sim::Board &b) { b.set_pic24_reset_info(-4); }, 0, "-4\n", "", nullptr},
      {{"rtc", "get"}, [](sim::Board &b) { b.set_pic24_rtc({31, 12, 24, 23, 59, 58, 2}); }, 0, "2031-12-24 23:59:58\n",
       "", nullptr},
      {{"rtc", "set", "2042-03-04", "05:06:07"}, nullptr, 0, "", "",
       [](sim::Board &b) { EXPECT_EQ(b.pic24_rtc(), (std::array<uint8_t, 7>{42, 3, 4, 5, 6, 7, 2})); }},
      {{"rtc", "set", "2099-12-31T23:59:59"}, nullptr, 0, "", "",
       [](sim::Board &b) { EXPECT_EQ(b.pic24_rtc(), (std::array<uint8_t, 7>{99, 12, 31, 23, 59, 59, 4})); }},
      {{"rtc", "set-system"}, nullptr, 0, "", "",
       [](sim::Board &b) {
         // Only year and month are compared with the host's UTC time, so seconds passing between
         // the tool's run and this check do not matter. tm_year counts from 1900, so tm_year - 100
         // is years since 2000.
         const time_t now = time(nullptr);
         struct tm utc{};
         gmtime_r(&now, &utc);
         EXPECT_EQ(b.pic24_rtc()[0], utc.tm_year - 100);
         EXPECT_EQ(b.pic24_rtc()[1], utc.tm_mon + 1);
       }},
      {{"rtc", "source"}, [](sim::Board &b) { b.set_pic24_rtc_source(1); }, 0, "LPRC\n", "", nullptr},
      {{"rtc", "source", "LPRC"}, nullptr, 0, "", "", [](sim::Board &b) { EXPECT_EQ(b.pic24_rtc_source(), 1); }},
      {{"reset"}, nullptr, 0, "", "", [](sim::Board &b) { EXPECT_EQ(b.pic24_run_mode(), 1u); }},
      // A refusal: the library's text on standard error, exit status 1.
      {{"uptime"}, nullptr, 1, "", "pic24ctl: uptime: PIC24 reports invalid command\n", nullptr},
      {{"supervised-open", "--no-flash"}, nullptr, 0, "V2.0.1 (Loader: V1.2.3)\n", "",
       [](sim::Board &b) { EXPECT_EQ(b.pic24_run_mode(), 2u); }},
      {{"stats"}, nullptr, 0,
       "RX: 0 (0.000 kB), TX: 0 (0.000 kB), timeouts: 0, CRC16 errors: 0, non-recoverable comm errors: 0\n", "",
       nullptr},
      {{"--stats", "keep-alive"}, nullptr, 0, "",
       "RX: 1 (0.003 kB), TX: 1 (0.003 kB), timeouts: 0, CRC16 errors: 0, non-recoverable comm errors: 0\n", nullptr},
      // More refusals, of the library and of the command line.
      {{"rtc", "set", "1999-12-31", "00:00:00"}, nullptr, 1, "", "pic24ctl: rtc set: invalid argument\n", nullptr},
      {{"rtc", "source", "XTAL"}, nullptr, 1, "",
       "pic24ctl: rtc source: 'XTAL' is no clock source (SOSC or LPRC) (see pic24ctl --help)\n", nullptr},
      {{"rtc", "set", "2042-02-30", "00:00:00"}, nullptr, 1, "",
       "pic24ctl: rtc set: expected a date and time as YYYY-MM-DD HH:MM:SS (see pic24ctl --help)\n", nullptr},
      {{"start"}, [](sim::Board &b) { b.set_pic24_has_program(false); }, 1, "",
       "pic24ctl: start: PIC24 reports no program to start available\n", in_program},
      {{"frobnicate"}, nullptr, 1, "", "pic24ctl: unknown command 'frobnicate' (see pic24ctl --help)\n", nullptr},
      {{"rtc", "now"}, nullptr, 1, "", "pic24ctl: unknown command 'rtc now' (see pic24ctl --help)\n", nullptr},
      {{"mode", "now"}, nullptr, 1, "", "pic24ctl: usage: pic24ctl mode (see pic24ctl --help)\n", nullptr},
      {{"--json", "reset"}, nullptr, 1, "", "pic24ctl: reset prints no result for --json (see pic24ctl --help)\n",
       nullptr},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const auto &a : c.arguments) line += " " + a;
    // The trace names the full command line, so a failure shows which case it came from.
    SCOPED_TRACE("pic24ctl" + line);
    // prepare runs before the process starts; verify runs after it exits.
    if (c.prepare) c.prepare(board());
    const RunResult r = ctl(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.verify) c.verify(board());
    // Every run, refusals included, must leave pin 16 unexported by the time the tool exits.
    EXPECT_FALSE(board().pin_exported(16)) << "the device is closed";
  }
}

TEST_F(ToolsTest, OpenFailureIsReported) {
  // Makes the board's open of /dev/spidev0.2 fail with ENOENT; the tool must name the file and the
  // system's error text.
  board().fail(sim::Call::Open, "/dev/spidev0.2", ENOENT, 1);
  const RunResult r = ctl({"mode"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pic24ctl: open: Opening SPI device file '/dev/spidev0.2' failed (No such file or directory)\n");
}

// Without root: a member of the device group uses the device (the pin's
// files handed over by udev after the export); anybody else is told which
// file was refused and which group would have it.
TEST_F(ToolsTest, GroupMemberWithoutRootAndOutsider) {
  // The board now treats the caller as a member of the device group rather than as root.
  board().set_caller(sim::Caller::GroupMember, std::chrono::milliseconds(20));
  RunResult r = ctl({"keep-alive"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the one keep-alive frame went to the device.
  const auto frames = test_support::frames(board(), sim::Direction::HostToDevice);
  EXPECT_EQ(frames, (std::vector<std::string>{"07 BC 6D"}));
  EXPECT_FALSE(board().pin_exported(16)) << "the tool's own export is undone";
  // An outsider gets the failing open and then a second line naming the file and the group.
  board().set_caller(sim::Caller::Outsider);
  r = ctl({"keep-alive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pic24ctl: open: Opening SPI device file '/dev/spidev0.2' failed (Permission denied)\n"
            "pic24ctl: access to /dev/spidev0.2 was refused: run it as root or as a member of the group 'pic24'\n");
}

TEST_F(ToolsTest, JsonOfEveryQuery) {
  // Every query runs with --json put in front of its arguments, and its output is parsed and
  // compared as a whole map, so a missing or extra field fails. The program is started first so
  // that uptime answers from the script. The version word packs major, minor and patch a byte
  // each: 2 << 16 | 0 << 8 | 1 = 131073. The rtc weekday 6 comes from the last byte set here.
  board().set_pic24_rtc({30, 6, 15, 12, 0, 1, 6});
  ASSERT_EQ(ctl({"start"}).status, 0);
  board().script_pic24_uptime({5000});
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {{"mode"}, {{"mode", "program"}, {"value", "2"}}},
      {{"version"}, {{"version", "2.0.1"}, {"word", "131073"}}},
      {{"variant-byte"}, {{"variant_byte", "1"}}},
      {{"uptime"}, {{"uptime_ms", "5000"}}},
      {{"reset-info"}, {{"reset_info", "0"}}},
      {{"rtc", "get"}, {{"date_time", "2030-06-15 12:00:01"}, {"weekday", "6"}}},
      {{"rtc", "source"}, {{"clock_source", "SOSC"}, {"value", "0"}}},
      {{"supervised-open", "--no-flash"}, {{"version_text", "V2.0.1 (Loader: V1.2.3)"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> arguments{"--json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = ctl(arguments);
    // ASSERT ends the test at the first failing run, before its output is parsed.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json_object(r.out), c.fields) << r.out;
  }
  const RunResult stats = ctl({"--json", "stats"});
  // Only the presence of the statistics key is checked, not its text.
  EXPECT_EQ(parse_json_object(stats.out).count("statistics"), 1u) << stats.out;
}

TEST_F(ToolsTest, NoWaitOnABusyDeviceExitsWithItsOwnStatus) {
  // This process holds the lock on the SPI device file, as another user would
  // for the length of one operation.
  const int fd = open("/dev/spidev0.2", O_RDWR);
  // This process takes a write lock on the simulated device file through simtest::os(), as another
  // user would during one operation.
  ASSERT_GE(fd, 0);
  // Zero-initialised, so l_start 0 and l_len 0 cover the whole file.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(simtest::os().fcntl_lock(fd, F_SETLK, &lock), 0);
  const size_t frames_before = board().transcript().size();
  // With --no-wait the tool gives up at once with exit status 2 instead of waiting for the lock.
  const RunResult busy = ctl({"--no-wait", "keep-alive"});
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(busy.err, kBusy);
  // No frame was added, so the lock was found before any transfer.
  EXPECT_EQ(board().transcript().size(), frames_before) << "no traffic while busy";
  // Once this descriptor and its lock are gone, the same call succeeds.
  close(fd);
  EXPECT_EQ(ctl({"--no-wait", "keep-alive"}).status, 0);
}

TEST_F(ToolsTest, HelpForEverySubcommand) {
  const RunResult all = ctl({"--help"});
  EXPECT_EQ(all.status, 0);
  // Each entry must appear in the general help as "  " + usage + "\n" and must also begin that
  // subcommand's own help.
  const char *usages[] = {"mode", "start", "reset", "keep-alive", "version", "variant-byte", "uptime", "reset-info",
                          "rtc get", "rtc set YYYY-MM-DD HH:MM:SS", "rtc set-system", "rtc source [SOSC|LPRC]",
                          "flash FILE [--skip-loader-check] [--start]", "supervised-open [--no-flash]",
                          "leds SET color|sequence|pattern ARGUMENTS", "led-level MASK LEVEL",
                          "buzzer [BYTE [DURATION:KIND]...]", "uart send [TEXT]...", "uart receive", "word-0a",
                          "word-0b", "flag-12 A", "pair-13 A B", "byte-14 A", "byte-15 A", "command-16",
                          "command-17", "percent-22 VALUE", "percent-23 VALUE",
                          "currents [--ticks N] [--voltage V] [--frequency F]",
                          "powers [--ticks N] [--voltage V] [--frequency F]",
                          "energies [--ticks N] [--voltage V] [--frequency F]",
                          "sampled-powers [--voltage V] [--frequency F]", "samples [--raw]",
                          "phase-state", "stats"};
  for (const char *usage : usages) {
    SCOPED_TRACE(usage);
    EXPECT_NE(all.out.find(std::string("  ") + usage + "\n"), std::string::npos);
    std::vector<std::string> arguments;
    // The subcommand is made of the words before the first placeholder, which is a word starting
    // with '[', '-' or a capital. So "rtc set YYYY-MM-DD HH:MM:SS" gives rtc set --help, and "leds
    // SET color|..." gives leds --help.
    std::istringstream words(usage);
    for (std::string w; words >> w && w[0] != '[' && w[0] != '-' && !isupper(static_cast<unsigned char>(w[0]));)
      arguments.push_back(w);
    arguments.push_back("--help");
    const RunResult r = ctl(arguments);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Usage: pic24ctl ") + usage + "\n", 0), 0u) << r.out;
    // The subcommand's help must run at least 10 characters past its usage line, so a description
    // follows it.
    EXPECT_GT(r.out.size(), strlen("Usage: pic24ctl \n") + strlen(usage) + 10) << "a description follows";
  }
  // Checked once after all the help runs: the board's transcript must still be empty.
  EXPECT_TRUE(board().transcript().empty()) << "help touches no device";
  const RunResult version = ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  // Adjacent string literals join at compile time, so PIC24_PROJECT_VERSION must expand to a
  // string literal.
  EXPECT_EQ(version.out, "pic24ctl " PIC24_PROJECT_VERSION "\n");
}

TEST_F(ToolsTest, HexToFlashDataToTheBoardRoundTrip) {
  // Three pages, one of them full (8 rows) and the next row opening a page,
  // gaps inside rows, and configuration words that are left out.
  hextest::Program program;
  // 0x480 / 2 = 576 words at program addresses 0 to 0x47E, which is 9 rows of 64 words. Page 0 is
  // full with 8 rows, and the ninth row, at 0x400, opens the next page. The mask keeps each value
  // to 24 bits.
  for (uint32_t address = 0x0000; address < 0x0480; address += 2) program[address] = (address * 0x9E37u) & 0xFFFFFF;
  // 0x1F00 and 0x1F7E share the row at 0x1F00 in the page at 0x1C00, with the words between them
  // left unwritten.
  program[0x1F00] = 0x000001;
  // Its zero phantom byte makes FF FF FF 00, so program_of keeps it as a word and does not skip it
  // as a gap.
  program[0x1F7E] = 0xFFFFFF;
  // The last word below the firmware loader, in the row at 0x9F80 of the page at 0x9C00.
  program[0x9FFE] = 0x060000;
  hextest::Program with_config = program;
  // A configuration word: without --omit-reserved the whole conversion is refused.
  with_config[0xF80000] = 0x00CF7F;
  const std::string hex = file("app.hex", hextest::hex_of(with_config));
  const std::string data = files_.path() + "/app.bin";

  // Refused with the first such address and the count, followed by a hint at --omit-reserved.
  const RunResult refused = flashdata({"from-hex", hex, data});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pic24_flashdata: " + hex +
                             ": Hex file has data outside program memory (configuration space) from program address "
                             "0xF80000, 1 word\npic24_flashdata: --omit-reserved leaves such data out of the flash data\n");
  struct stat st;
  // stat must fail: no output file was made, not even an empty one.
  EXPECT_NE(stat(data.c_str(), &st), 0) << "nothing written";

  const RunResult converted = flashdata({"from-hex", hex, data, "--omit-reserved"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_EQ(converted.err,
            "pic24_flashdata: left out 1 word at or above the firmware loader or outside program memory\n");
  // 4 page headers of 4 bytes, 11 rows of 4 + 64 × 4 = 260 bytes and a 4-byte end record: 16 +
  // 2860 + 4 = 2880 bytes for the 576 + 3 = 579 words.
  const size_t bytes = 4 * 4 + 11 * 260 + 4;  // pages 0, 0x400, 0x1C00, 0x9C00 with 8, 1, 1, 1 rows
  EXPECT_EQ(converted.out, data + ": " + std::to_string(program.size()) + " words, " + std::to_string(bytes) +
                               " bytes of flash data\n");

  const RunResult info = flashdata({"info", data, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  // last_address is 0x9FFF, one below the loader at 0xA000, because the last row ends at 0x9F80 +
  // 0x80.
  EXPECT_EQ(parse_json_object(info.out),
            (std::map<std::string, std::string>{{"pages", "4"},
                                                {"rows", "11"},
                                                {"end_records", "1"},
                                                {"first_address", "0"},
                                                {"last_address", std::to_string(0x9FFF)},
                                                {"programmed_words", std::to_string(program.size())},
                                                {"bytes", std::to_string(bytes)}}))
      << info.out;
  EXPECT_EQ(flashdata({"check", data}).out, data + ": flash data OK\n");

  // The tool flashes and starts the program and prints nothing on success.
  const RunResult flashed = ctl({"flash", data, "--start"});
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_EQ(flashed.out, "");
  EXPECT_EQ(board().pic24_run_mode(), 2u);
  const std::vector<uint8_t> image = board().pic24_flashed_image();
  // 0xFFFFFF with its zero phantom byte is a programmed word, not a gap.
  EXPECT_EQ(hextest::program_of(image), program);
  // The board must hold exactly the bytes of the file, headers included.
  std::ifstream in(data, std::ios::binary);
  const std::vector<uint8_t> file_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(image, file_bytes);
}

namespace {

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string &directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  if (DIR *d = opendir(directory.c_str())) {
    while (const dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Sorted because readdir returns names in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::string &path) {
  // A missing or unreadable file reads as "".
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// from-hex writes a file of its own next to OUT and renames it: a file or
// link that happens to have a fixed temporary name is neither written nor
// followed, and a failure leaves nothing behind.
TEST_F(ToolsTest, FromHexWritesAFileOfItsOwnAndRenamesIt) {
  const std::string hex = file("app.hex", hextest::hex_of({{0x0000, 0x040200}}));
  const std::string victim = file("victim", "keep me");
  const std::string data = files_.path() + "/app.bin";
  // A link with the name of a fixed temporary file for OUT points at victim; writing through it
  // would change victim.
  ASSERT_EQ(symlink(victim.c_str(), (data + ".tmp").c_str()), 0);

  const RunResult converted = flashdata({"from-hex", hex, data});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_EQ(contents(victim), "keep me");
  struct stat st{};
  ASSERT_EQ(lstat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // umask can only be read by setting it, so the second call puts the old mask back.
  const mode_t mask = umask(0);
  umask(mask);
  // 0666 & ~mask: with a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the permissions of a newly created file";
  // One page header, one row of 260 bytes and an end record.
  EXPECT_EQ(contents(data).size(), 4 + 260 + 4u);
  ASSERT_EQ(lstat((data + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link is still there, and no other file was left behind.
  EXPECT_EQ(entries(files_.path()), (std::vector<std::string>{"app.bin", "app.bin.tmp", "app.hex", "victim"}));

  // The rename fails (OUT is a directory): the file written is removed.
  const std::string directory = files_.path() + "/out";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  // OUT is a directory here, so replacing it fails after the data has been written.
  const RunResult refused = flashdata({"from-hex", hex, directory});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pic24_flashdata: Can't write '" + directory + "': Is a directory\n");
  // The only new name is the directory itself, so the written file was removed.
  EXPECT_EQ(entries(files_.path()),
            (std::vector<std::string>{"app.bin", "app.bin.tmp", "app.hex", "out", "victim"}));
}

// from-hex into what OUT is: a regular file, or a link to one, is replaced
// whole (the link stays a link), and a missing one is created; a FIFO, a
// device or a descriptor's link is written through and stays what it is.
TEST_F(ToolsTest, FromHexReplacesRegularFilesAndWritesThroughTheRest) {
  const std::string hex = file("app.hex", hextest::hex_of({{0x0000, 0x040200}}));
  const std::string dir = files_.path();
  // A first conversion to a plain file gives the bytes and the summary that every case below must
  // match. The summary is cut from the first ": ", so it can follow any OUT path.
  const RunResult reference = flashdata({"from-hex", hex, dir + "/reference.bin"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string data = contents(dir + "/reference.bin");
  ASSERT_EQ(data.size(), 4 + 260 + 4u);
  const std::string summary = reference.out.substr(reference.out.find(": "));  // ": 1 words, ..."

  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/links").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/sub/fifo").c_str(), 0600), 0);
  file("sub/regular.bin", "old contents");
  file("sub/linked.bin", "old contents");
  // /dev/null's device number, kept to show later that it was written through and not replaced.
  struct stat null_before{};
  ASSERT_EQ(stat("/dev/null", &null_before), 0);

  struct Case {
    const char *name;
    std::string out;
    const char *link;     // the link made at out to the target, or nullptr
    std::string target;   // where the data goes, "" for standard output
    mode_t type;          // the target's type before and after
  };
  // Each case gives OUT, the link made there and the file that must end up with the data. For
  // /proc/self/fd/1 that file is the tool's standard output, so the data goes there and the
  // summary moves to standard error.
  const Case cases[] = {
      {"regular file", dir + "/sub/regular.bin", nullptr, dir + "/sub/regular.bin", S_IFREG},
      {"relative link to a regular file", dir + "/links/linked", "../sub/linked.bin", dir + "/sub/linked.bin",
       S_IFREG},
      {"missing file", dir + "/sub/new.bin", nullptr, dir + "/sub/new.bin", S_IFREG},
      {"dangling link", dir + "/links/dangling", "../sub/created.bin", dir + "/sub/created.bin", S_IFREG},
      {"FIFO", dir + "/sub/fifo", nullptr, dir + "/sub/fifo", S_IFIFO},
      {"link to a FIFO", dir + "/links/fifo", "../sub/fifo", dir + "/sub/fifo", S_IFIFO},
      {"link to a character device", dir + "/links/null", "/dev/null", "/dev/null", S_IFCHR},
      {"link to standard output", dir + "/links/stdout", "/proc/self/fd/1", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      ASSERT_EQ(symlink(c.link, c.out.c_str()), 0);
    }
    struct stat before{};
    // existed is set only for targets present before the run; for those the inode must change
    // below.
    const bool existed = !c.target.empty() && stat(c.target.c_str(), &before) == 0;
    // The FIFO's reader is there before the writer comes.
    const int reader = c.type == S_IFIFO ? open(c.target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.type == S_IFIFO) {
      ASSERT_GE(reader, 0) << strerror(errno);
    }

    const RunResult converted = flashdata({"from-hex", hex, c.out});
    EXPECT_EQ(converted.status, 0) << converted.err;
    // Flash data on standard output, the summary on standard error.
    EXPECT_EQ(converted.out, c.target.empty() ? data : c.out + summary);
    EXPECT_EQ(converted.err, c.target.empty() ? c.out + summary : "");
    struct stat st{};
    ASSERT_EQ(lstat(c.out.c_str(), &st), 0);
    if (c.link) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
      char target[256] = {};
      // readlink adds no terminator, so the buffer starts zeroed and one byte is held back; the
      // returned length must equal the link text's length.
      EXPECT_EQ(readlink(c.out.c_str(), target, sizeof target - 1), static_cast<ssize_t>(strlen(c.link)));
      EXPECT_STREQ(target, c.link);
    }
    // The standard-output case has no file to stat.
    if (c.target.empty()) continue;
    ASSERT_EQ(lstat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFREG) {
      EXPECT_EQ(contents(c.target), data);
      if (existed) {
        // A new inode shows that the file was replaced through a rename, not truncated and
        // rewritten.
        EXPECT_NE(st.st_ino, before.st_ino) << "replaced whole, not written into";
      }
    } else if (c.type == S_IFIFO) {
      // The FIFO held what the tool wrote until this read.
      EXPECT_EQ(test_support::read_all(reader), data);
      close(reader);
    } else {
      // The same device number shows that /dev/null is still the same character device.
      EXPECT_EQ(st.st_rdev, null_before.st_rdev);
    }
  }
  // sub holds only the names the cases made, with created.bin made through the dangling link; no
  // file of a unique name remains.
  EXPECT_EQ(entries(dir + "/sub"),
            (std::vector<std::string>{"created.bin", "fifo", "linked.bin", "new.bin", "regular.bin"}))
      << "no file of a unique name left";
  EXPECT_EQ(entries(dir + "/links"), (std::vector<std::string>{"dangling", "fifo", "linked", "null", "stdout"}));
}

TEST_F(ToolsTest, FlashRefusals) {
  // A row header for address 0 (type 0x40, the row type that program_of reads) with none of its 64
  // words after it.
  const std::string bad = file("bad.bin", std::string("\x00\x00\x00\x40", 4));
  const RunResult r = ctl({"flash", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pic24ctl: flash: Invalid flash data\n");
  // pic24ctl refuses the file before any frame reaches the board.
  EXPECT_TRUE(board().transcript().empty()) << "checked before the device is touched";

  // pic24_flashdata puts the path in front of the library's text.
  const RunResult missing = flashdata({"check", files_.path() + "/none.bin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pic24_flashdata: " + files_.path() + "/none.bin: Can't open file to flash '" +
                             files_.path() + "/none.bin' for reading\n");
  const RunResult invalid = flashdata({"info", bad});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "pic24_flashdata: " + bad + ": Invalid flash data\n");
  // A page at the loader: refused, accepted without the loader check.
  const std::string high = file("high.bin", std::string("\x00\xA0\x00\x80\x00\x00\x00\x10", 8));
  EXPECT_EQ(flashdata({"check", high}).err,
            "pic24_flashdata: " + high + ": Can't flash, program would overwrite firmware loader\n");
  EXPECT_EQ(flashdata({"check", high, "--skip-loader-check"}).status, 0);
  // from-hex has no such option and refuses it.
  const RunResult option = flashdata({"from-hex", "a", "b", "--skip-loader-check"});
  EXPECT_EQ(option.status, 1);
  EXPECT_EQ(option.err, "pic24_flashdata: unknown option '--skip-loader-check' for from-hex\n");
}

namespace {

// RMS amperes of a sine of this many millivolts at the converter.
double rms_amperes(double millivolts) { return millivolts / std::sqrt(2.0) * 0.030003000300030006; }

// Uses the "OVR" variant, which samples currents. L1 is set to 1000 mV and L2 to 500 mV shifted by
// 1 rad; L3 is left unset and reads 0.
class MeteringToolsTest : public ToolsTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.variant = "OVR";  // the variant that samples currents
    return c;
  }
  void SetUp() override {
    // The base SetUp runs first, so that board() exists before the currents are set.
    ToolsTest::SetUp();
    sim::PhaseCurrent l1, l2;
    l1.amplitude_mv = 1000;
    l2.amplitude_mv = 500;
    l2.phase_rad = 1.0;
    board().set_phase_current(0, l1);
    board().set_phase_current(1, l2);
  }
};

double value(const std::map<std::string, std::string> &fields, const std::string &key) {
  const auto it = fields.find(key);
  // A missing key gives NAN, which fails any EXPECT_NEAR or comparison; a value that is no number
  // makes std::stod throw.
  return it == fields.end() ? NAN : std::stod(it->second);
}

}  // namespace

TEST_F(MeteringToolsTest, MeterQuantitiesAfterOneTick) {
  // Each process runs the meter for one 5-second tick. One after the other:
  // processes that open the device at the same moment race for the IRQ pin's
  // export.
  const RunResult c = ctl({"--json", "currents"});
  ASSERT_EQ(c.status, 0) << c.err;
  const auto cf = parse_json_object(c.out);
  EXPECT_NEAR(value(cf, "L1"), rms_amperes(1000), 0.05) << c.out;
  EXPECT_NEAR(value(cf, "L2"), rms_amperes(500), 0.05);
  EXPECT_EQ(value(cf, "L3"), 0);
  EXPECT_NEAR(value(cf, "total"), rms_amperes(1500), 0.1);
  EXPECT_EQ(cf.at("unit"), "A");

  const RunResult p = ctl({"--json", "powers", "--voltage", "100"});
  ASSERT_EQ(p.status, 0) << p.err;
  const auto pf = parse_json_object(p.out);
  // 100 V × 21.2 A ≈ 2121 W for L1, within 5 W.
  EXPECT_NEAR(value(pf, "L1"), 100 * rms_amperes(1000), 5) << p.out;
  EXPECT_EQ(pf.at("unit"), "W");

  const RunResult e = ctl({"energies"});
  ASSERT_EQ(e.status, 0) << e.err;
  double l1 = 0, l2 = 0, l3 = -1, total = 0;
  // Plain text output, read back with sscanf; all four values must parse.
  ASSERT_EQ(sscanf(e.out.c_str(), "L1: %lf kWh\nL2: %lf kWh\nL3: %lf kWh\ntotal: %lf kWh\n", &l1, &l2, &l3, &total), 4)
      << e.out;
  EXPECT_GT(l1, 0);
  // Both phases share the same voltage and tick, so L1's energy is twice L2's, as its current is.
  EXPECT_NEAR(l1, 2 * l2, 0.00001);
  EXPECT_EQ(l3, 0);
  EXPECT_NEAR(total, l1 + l2, 0.000002);
}

TEST_F(MeteringToolsTest, SampledPowersSamplesAndRefusals) {
  const RunResult powers = ctl({"sampled-powers", "--voltage", "110"});
  ASSERT_EQ(powers.status, 0) << powers.err;
  double l1 = 0, l2 = 0, l3 = -1, total = 0;
  ASSERT_EQ(sscanf(powers.out.c_str(), "L1: %lf W\nL2: %lf W\nL3: %lf W\ntotal: %lf W\n", &l1, &l2, &l3, &total), 4)
      << powers.out;
  // 110 V × 21.2 A ≈ 2334 W for L1 and half of that for L2, within 3 W.
  EXPECT_NEAR(l1, 110 * rms_amperes(1000), 3);
  EXPECT_NEAR(l2, 110 * rms_amperes(500), 3);
  EXPECT_EQ(l3, 0);

  const RunResult raw = ctl({"--json", "samples", "--raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const auto fields = parse_json_object(raw.out);
  // A 50 Hz sine of 1000 mV from phase 0, 64 samples per period.
  EXPECT_EQ(fields.at("L1").substr(0, 16), "[0, 98, 195, 290") << raw.out;
  // L3 carries no current: 64 zeros, built by a lambda called in place.
  EXPECT_EQ(fields.at("L3"), "[" + [] {
    std::string zeros;
    for (int i = 0; i < 64; ++i) zeros += i ? ", 0" : "0";
    return zeros;
  }() + "]");
  EXPECT_EQ(fields.at("unit"), "mV");
  const RunResult amperes = ctl({"samples"});
  ASSERT_EQ(amperes.status, 0) << amperes.err;
  // Without --raw the samples are in amperes: 98 mV × 0.030003 ≈ 2.940 A.
  EXPECT_EQ(amperes.out.substr(0, 16), "L1: 0.000 2.940 ") << amperes.out;

  // The phase check belongs to the other variant; --ticks only to the meter.
  const RunResult phase = ctl({"phase-state"});
  EXPECT_EQ(phase.status, 1);
  EXPECT_EQ(phase.err, "pic24ctl: phase-state: unsupported function\n");
  // The command line refuses --ticks for sampled-powers.
  const RunResult ticks = ctl({"sampled-powers", "--ticks", "2"});
  EXPECT_EQ(ticks.status, 1);
  EXPECT_EQ(ticks.err, "pic24ctl: --ticks does not belong to sampled-powers (see pic24ctl --help)\n");
}

TEST_F(ToolsTest, PhaseStateOnTheQrvBoard) {
  // The fixture's default board, where phase-state answers. Each of the three mains phases is a
  // wave, with falling edges at the increasing values 10, 23 and 37.
  const int edges[] = {10, 23, 37};
  for (int k = 0; k < 3; ++k) {
    sim::MainsPhase m;
    m.input = sim::MainsPhase::Input::Wave;
    m.falling_edge = edges[k];
    board().set_mains_phase(k, m);
  }
  const RunResult r = ctl({"phase-state"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7 correct rotation direction\n");
  const RunResult json = ctl({"--json", "phase-state"});
  EXPECT_EQ(parse_json_object(json.out),
            (std::map<std::string, std::string>{{"phase_state", "7"}, {"text", "correct rotation direction"}}));

  // The check runs at 50 Hz: the grid settings that would change it belong
  // to the meter of the other variant, so they are refused before the device
  // is touched.
  const size_t frames = board().transcript().size();
  for (const char *option : {"--frequency", "--voltage"}) {
    SCOPED_TRACE(option);
    const RunResult refused = ctl({"phase-state", option, "60"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("pic24ctl: ") + option + " does not belong to phase-state (see pic24ctl --help)\n");
    EXPECT_EQ(board().transcript().size(), frames);
  }
}

namespace {

// The simulated firmware's device-function state after a run.
using Functions = sim::Pic24Functions;

// Like the board cases, except that verify gets a snapshot of the simulated firmware's functions.
struct FunctionCase {
  std::vector<std::string> arguments;
  int status;
  const char *out;
  const char *err;
  std::function<void(const Functions &)> verify;
};

// Runs each case through ctl and, after it, calls functions() for a fresh snapshot to verify. The
// lambdas let each fixture pass its own ctl and board.
void run_function_cases(ToolsTest &test, const std::vector<FunctionCase> &cases,
                        const std::function<RunResult(const std::vector<std::string> &)> &ctl,
                        const std::function<Functions()> &functions) {
  for (const FunctionCase &c : cases) {
    std::string line;
    for (const auto &a : c.arguments) line += " " + a;
    SCOPED_TRACE("pic24ctl" + line);
    const RunResult r = ctl(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.verify) c.verify(functions());
  }
  (void)test;
}

}  // namespace

TEST_F(ToolsTest, LedsBuzzerAndCommandsOnTheQrvBoard) {
  ASSERT_EQ(ctl({"start"}).status, 0);
  // Flag 5 is set, so flag-12 5 prints 1 while flag-12 6 prints 0.
  board().update_pic24_functions([](Functions &f) { f.flags[5] = 1; });
  // Numbers are decimal or 0x: "0x10" is 0x10 and "050" is 50. A negative value is stored as its
  // two's complement byte, so -10 becomes 0xF6 and -1 becomes 0xFF. percent-23 accepts 100, but
  // the library refuses 101. The last three refusals come from the command line.
  const std::vector<FunctionCase> cases = {
      {{"leds", "1", "color", "255,0,0x10"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(f.leds[0], "colour FF 00 10"); }},
      {{"leds", "1", "sequence", "0x100", "3", "0", "500:255,0,0", "250:0,255,0"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(f.leds[0], "sequence of 2 steps, first colour FF 00 00"); }},
      {{"leds", "1", "pattern", "1", "2", "3", "1,2,3", "4,5,6", "0"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(f.leds[0].substr(0, 11), "two colours"); }},
      {{"led-level", "1", "40"}, 0, "", "",
       [](const Functions &f) {
         EXPECT_EQ(f.led_level_mask, 1u);
         EXPECT_EQ(f.led_level, 40u);
       }},
      // A leading zero is decimal (the help says decimal or 0x), not octal.
      {{"led-level", "0x1", "050"}, 0, "", "",
       [](const Functions &f) {
         EXPECT_EQ(f.led_level_mask, 1u);
         EXPECT_EQ(f.led_level, 50u);
       }},
      {{"byte-15", "-010"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.settings.at(0x15)[0], 0xF6); }},
      {{"buzzer", "7", "10:1", "20:2", "30:3"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(f.buzzer, "sequence of 3 steps"); }},
      {{"buzzer"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.buzzer, "silent"); }},
      {{"flag-12", "5"}, 0, "1\n", "", nullptr},
      {{"--json", "flag-12", "6"}, 0, "{\"flag\": 0}\n", "", nullptr},
      {{"pair-13", "-1", "2"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(f.settings.at(0x13), (std::vector<uint8_t>{0xFF, 0x02})); }},
      {{"byte-14", "0x33"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.settings.at(0x14)[0], 0x33); }},
      {{"byte-15", "4"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.settings.at(0x15)[0], 4); }},
      {{"percent-22", "50"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.settings.at(0x22)[0], 50); }},
      {{"percent-23", "100"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.settings.at(0x23)[0], 100); }},
      // Refusals: the library's checks, and what the command line cannot say.
      {{"leds", "2", "color", "1,2,3"}, 1, "", "pic24ctl: leds: invalid LED set\n", nullptr},
      {{"percent-23", "101"}, 1, "", "pic24ctl: percent-23: invalid argument\n", nullptr},
      {{"uart", "receive"}, 1, "", "pic24ctl: uart receive: unsupported function\n", nullptr},
      {{"word-0a"}, 1, "", "pic24ctl: word-0a: unsupported function\n", nullptr},
      {{"command-16"}, 1, "", "pic24ctl: command-16: unsupported function\n", nullptr},
      {{"leds", "1", "color", "1,2"}, 1, "", "pic24ctl: leds color: expected C0,C1,C2 (0 to 255 each) (see pic24ctl --help)\n",
       nullptr},
      {{"leds", "1", "sequence", "0", "0", "0", "500-1,2,3"}, 1, "",
       "pic24ctl: leds sequence: step '500-1,2,3' is not DURATION:C0,C1,C2 (see pic24ctl --help)\n", nullptr},
      {{"buzzer", "7", "256:1"}, 1, "", "pic24ctl: buzzer: step '256:1' is not DURATION:KIND (see pic24ctl --help)\n",
       nullptr},
  };
  // The lambdas bind this fixture's ctl and board to the shared helper.
  run_function_cases(*this, cases, [this](const std::vector<std::string> &a) { return ctl(a); },
                     [this] { return board().pic24_functions(); });
}

// The OVR variant with "reading 42\n", 11 bytes, waiting on the PIC24's UART input.
class StandardBoardToolsTest : public ToolsTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.variant = "OVR";
    c.pic24_uart_input = "reading 42\n";
    return c;
  }
};

TEST_F(StandardBoardToolsTest, UartAndCommandsOfTheStandardBoard) {
  ASSERT_EQ(ctl({"start"}).status, 0);
  board().update_pic24_functions([](Functions &f) {
    // Both words are read back as signed: 0xFFFFFFFE prints -2, and 0x12345678 prints 305419896.
    f.words[0x0A] = 0xFFFFFFFE;
    f.words[0x0B] = 0x12345678;
  });
  // The first receive takes the queued bytes, and the second finds none and prints nothing. buzzer
  // is refused as unsupported on this board.
  const std::vector<FunctionCase> cases = {
      {{"uart", "receive"}, 0, "reading 42\n", "", nullptr},
      {{"uart", "receive"}, 0, "", "", nullptr},
      {{"uart", "send", "hello", "world"}, 0, "", "",
       [](const Functions &f) { EXPECT_EQ(std::string(f.uart_output.begin(), f.uart_output.end()), "hello world"); }},
      {{"word-0a"}, 0, "-2\n", "", nullptr},
      {{"--json", "word-0b"}, 0, "{\"value\": 305419896}\n", "", nullptr},
      {{"command-16"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.commands_16, 1u); }},
      {{"command-17"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.commands_17, 1u); }},
      {{"leds", "4", "color", "9,8,7"}, 0, "", "", [](const Functions &f) { EXPECT_EQ(f.leds[2], "colour 09 09 09"); }},
      {{"buzzer"}, 1, "", "pic24ctl: buzzer: unsupported function\n", nullptr},
  };
  run_function_cases(*this, cases, [this](const std::vector<std::string> &a) { return ctl(a); },
                     [this] { return board().pic24_functions(); });
}

namespace {

// pic24ctl with standard output on /dev/full, where every write fails with
// ENOSPC; standard error is kept.
RunResult ctl_to_full_disk(const std::vector<std::string> &arguments, const std::string &board_dir) {
  int err[2];
  // The pipe's own descriptors close on exec. dup2 makes a copy at descriptor 2 without that flag,
  // so only standard error reaches the tool.
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  const auto environment = test_support::board_environment(PIC24_SIM_PRELOAD, board_dir);
  const pid_t child = fork();
  // In the child, standard output goes to /dev/full and standard error to the pipe. The board
  // environment is set with setenv, which execv passes on. Exit 126 marks a failed setup and 127 a
  // failed execv.
  if (child == 0) {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(PIC24CTL)};
    for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(PIC24CTL, argv.data());
    _exit(127);
  }
  // The parent closes its write end, so read_all reaches end of file once the child exits.
  close(err[1]);
  RunResult result;
  result.err = test_support::read_all(err[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  // A child ended by a signal gives -1.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace

// Standard output on a full disk: the bytes are not acknowledged, the
// failure is reported, and the next receive gets them.
TEST_F(StandardBoardToolsTest, UartReceiveToAFullDiskKeepsTheBytes) {
  ASSERT_EQ(ctl({"start"}).status, 0);
  const RunResult full = ctl_to_full_disk({"uart", "receive"}, temp_.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "pic24ctl: uart receive: standard output: No space left on device\n");
  // "reading 42\n" is 11 bytes, and all of them still wait on the device because none was
  // acknowledged.
  EXPECT_EQ(board().pic24_functions().uart_input.size(), 11u) << "not acknowledged: still with the device";
  const RunResult again = ctl({"uart", "receive"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "reading 42\n");
}

TEST_F(StandardBoardToolsTest, UartSendTakesStandardInputInPieces) {
  ASSERT_EQ(ctl({"start"}).status, 0);
  // A slow serial port: 644 bytes take 322 ms.
  board().update_pic24_functions([](Functions &f) { f.uart_byte_time = std::chrono::microseconds(500); });
  // 1500 bytes: pieces of 644, 644 and 212, each offered again while the
  // device still sends the one before.
  std::string data;
  for (int i = 0; i < 1500; ++i) data += static_cast<char>('a' + i % 26);
  const std::string input = file("input.txt", data);
  // The file is passed as run_program's input, the data that the tool reads on standard input.
  const RunResult r = test_support::run_program(PIC24CTL, {"uart", "send"},
                                                test_support::board_environment(PIC24_SIM_PRELOAD, temp_.path()),
                                                input);
  ASSERT_EQ(r.status, 0) << r.err;
  const Functions f = board().pic24_functions();
  EXPECT_EQ(std::string(f.uart_output.begin(), f.uart_output.end()), data);
  std::vector<size_t> pieces;
  // The messages of each request, in order: a 2-byte length message before each piece, and pieces
  // of 644 + 644 + 212 = 1500 bytes.
  for (const sim::Pic24Request &request : board().pic24_requests())
    for (const auto &message : request.messages) pieces.push_back(message.size());
  // Each piece: its length, then its bytes.
  EXPECT_EQ(pieces, (std::vector<size_t>{2, 644, 2, 644, 2, 212}));
  // The next piece found the device busy at least once and was offered again.
  size_t offers = 0;
  // Three-byte frames ("18 xx xx", 8 characters) count as offers. Three pieces need three offers,
  // so more than three means at least one piece was offered again.
  for (const std::string &frame : test_support::frames(board(), sim::Direction::HostToDevice))
    if (frame.substr(0, 2) == "18" && frame.size() == 8) ++offers;
  EXPECT_GT(offers, 3u);
}
