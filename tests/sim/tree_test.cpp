// The board's device tree seen through the client seam: the variant file,
// device nodes, GPIO sysfs export, attributes and value-file edges.
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "board_fixture.h"

namespace simtest {
namespace {

using sim_tree = SimBoard;
using sim_gpio = SimBoard;

// The file holds exactly the text the board was given, at any length; once it is removed, both
// open and stat report ENOENT.
TEST_F(sim_tree, VariantFileHoldsWhatTheBoardSays) {
  EXPECT_EQ(read_file("/dev/ovra_variant"), "QRV");
  board().set_variant("QR");
  EXPECT_EQ(read_file("/dev/ovra_variant"), "QR");
  board().set_variant("XYZW");
  EXPECT_EQ(read_file("/dev/ovra_variant"), "XYZW");
  board().remove_variant();
  EXPECT_EQ(open("/dev/ovra_variant", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat_path("/dev/ovra_variant"), ENOENT);
}

TEST_F(sim_tree, StatShowsTheKindOfEachPath) {
  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  struct Case {
    const char *path;
    int err;
    mode_t type;
  };
  // Repeated and trailing slashes still resolve, and only pin 16 was exported. A path below a
  // regular file gives ENOTDIR, and of the bus nodes only spidev0.2 and i2c-0 exist.
  const Case cases[] = {
      {"/sys/class/gpio", 0, S_IFDIR},
      {"/sys/class/gpio/", 0, S_IFDIR},
      {"/sys/class/gpio/export", 0, S_IFREG},
      {"/sys/class/gpio/unexport", 0, S_IFREG},
      {"/sys/class/gpio/pioA16", 0, S_IFDIR},
      {"/sys/class/gpio//pioA16/", 0, S_IFDIR},
      {"/sys/class/gpio/pioA16/value", 0, S_IFREG},
      {"/sys/class/gpio/pioA16/edge", 0, S_IFREG},
      {"/sys/class/gpio/pioA16/direction", 0, S_IFREG},
      {"/dev/spidev0.2", 0, S_IFCHR},
      {"/dev/ovra_variant", 0, S_IFCHR},
      {"/sys/class/gpio/pioA17", ENOENT, 0},
      {"/sys/class/gpio/gpio16", ENOENT, 0},
      {"/sys/class/gpio/pioA16/label", ENOENT, 0},
      {"/sys/class/gpio/export/x", ENOTDIR, 0},
      {"/dev/spidev0.0", ENOENT, 0},
      {"/dev/i2c-0", 0, S_IFCHR},
      {"/dev/i2c-1", ENOENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    mode_t type = 0;
    EXPECT_EQ(stat_path(c.path, &type), c.err);
    if (c.err == 0) {
      EXPECT_EQ(type, c.type);
    }
  }
}

// The fixture builds its board from config(); this one leaves out the SPI node and starts with pin
// 17 already exported.
class sim_tree_no_spidev : public SimBoard {
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.spidev_present = false;
    c.preexported_pins = {17};
    return c;
  }
};

TEST_F(sim_tree_no_spidev, MissingDeviceAndPreexportedPin) {
  EXPECT_EQ(open("/dev/spidev0.2", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat_path("/dev/spidev0.2"), ENOENT);
  mode_t type = 0;
  EXPECT_EQ(stat_path("/sys/class/gpio/pioA17", &type), 0);
  EXPECT_EQ(type, S_IFDIR);
  EXPECT_TRUE(board().pin_exported(17));
  // Exporting a pin that is already exported fails with EBUSY, as it does for a pin the test
  // exported itself.
  EXPECT_EQ(write_file("/sys/class/gpio/export", "17"), EBUSY);
}

// Paths outside the simulated tree reach the real file system: after writing 5 bytes and seeking
// to offset 1, a read of up to 8 bytes returns the remaining 4.
TEST_F(sim_tree, OtherPathsAreTheRealFileSystem) {
  const std::string path = dir_ + "/real-file";
  const int fd = open(path, O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(os().write(fd, "flash", 5), 5);
  ASSERT_EQ(os().lseek(fd, 1, SEEK_SET), 1);
  char buffer[8] = {};
  ASSERT_EQ(os().read(fd, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "lash");
  mode_t type = 0;
  EXPECT_EQ(stat_path(path, &type), 0);
  EXPECT_EQ(type, S_IFREG);
  EXPECT_EQ(stat_path("/dev/null", &type), 0);
  EXPECT_EQ(type, S_IFCHR);
}

TEST_F(sim_gpio, ExportCreatesTheDirectoryTheKernelNames) {
  struct Case {
    unsigned pin;
    const char *dir;
  };
  // The cases expect 32 pins per bank: 45 - 32 = 13 gives pioB13, 95 - 64 = 31 gives pioC31, and
  // pin 100 gets the plain gpio100 name.
  const Case cases[] = {{16, "/sys/class/gpio/pioA16"},
                        {17, "/sys/class/gpio/pioA17"},
                        {45, "/sys/class/gpio/pioB13"},
                        {95, "/sys/class/gpio/pioC31"},
                        {100, "/sys/class/gpio/gpio100"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(write_file("/sys/class/gpio/export", std::to_string(c.pin)), 0);
    EXPECT_TRUE(board().pin_exported(c.pin));
    EXPECT_EQ(stat_path(c.dir), 0);
    // A newly exported pin starts as an input with edge reporting off.
    EXPECT_EQ(read_file(std::string(c.dir) + "/direction"), "in\n");
    EXPECT_EQ(read_file(std::string(c.dir) + "/edge"), "none\n");
    EXPECT_EQ(write_file("/sys/class/gpio/export", std::to_string(c.pin)), EBUSY);
    ASSERT_EQ(write_file("/sys/class/gpio/unexport", std::to_string(c.pin)), 0);
    EXPECT_FALSE(board().pin_exported(c.pin));
    EXPECT_EQ(stat_path(c.dir), ENOENT);
    // Unexporting a pin that is not exported gives EINVAL.
    EXPECT_EQ(write_file("/sys/class/gpio/unexport", std::to_string(c.pin)), EINVAL);
  }
}

TEST_F(sim_gpio, ExportTakesOnlyANumber) {
  // Only plain decimal digits are taken; a leading space, a sign, a suffix, empty text and the
  // out-of-range 99999 are all refused, and none of them exports a pin.
  for (const char *text : {"abc", "", "16x", "-1", " 16", "99999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write_file("/sys/class/gpio/export", text), EINVAL);
  }
  EXPECT_TRUE(board().exported_pins().empty());
  EXPECT_EQ(write_file("/sys/class/gpio/export", "16\n"), 0);
  EXPECT_EQ(board().exported_pins(), std::vector<unsigned>{16});
}

TEST_F(sim_gpio, AttributesTakeTheKernelsValues) {
  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  const std::string pin = "/sys/class/gpio/pioA16/";
  struct Case {
    const char *attr;
    const char *text;
    int err;
    const char *shown;  // pin_attribute afterwards
  };
  // A refused write leaves the previous setting in place, and a trailing newline is accepted.
  // Writing the value fails with EPERM while the pin is an input and succeeds once it is an
  // output. Writing high sets the direction to out.
  const Case cases[] = {
      {"direction", "out", 0, "out"},   {"direction", "sideways", EINVAL, "out"}, {"direction", "in", 0, "in"},
      {"value", "1", EPERM, "0"},       {"edge", "rising", 0, "rising"},          {"edge", "up", EINVAL, "rising"},
      {"edge", "both\n", 0, "both"},    {"direction", "high", 0, "out"},          {"value", "0", 0, "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.attr) + " " + c.text);
    EXPECT_EQ(write_file(pin + c.attr, c.text), c.err);
    EXPECT_EQ(board().pin_attribute(16, c.attr), c.shown);
    // Reading an attribute gives its setting followed by a newline.
    EXPECT_EQ(read_file(pin + c.attr), std::string(c.shown) + "\n");
  }
}

TEST_F(sim_gpio, RegularFileInPlaceOfAPinDirectory) {
  // A regular file stands where the pin directory would be, so any path below it fails with
  // ENOTDIR.
  board().make_regular_file("/sys/class/gpio/pioA17");
  mode_t type = 0;
  EXPECT_EQ(stat_path("/sys/class/gpio/pioA17", &type), 0);
  EXPECT_EQ(type, S_IFREG);
  EXPECT_EQ(open("/sys/class/gpio/pioA17/value", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(sim_gpio, ValueFileReadsLikeASysfsAttribute) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  ASSERT_EQ(os().lseek(value_, 0, SEEK_SET), 0);
  std::string seen;
  char byte;
  while (os().read(value_, &byte, 1) == 1) seen += byte;
  EXPECT_EQ(seen, "0\n");
  // After the two bytes of 0 and a newline, reads return 0 until the file is rewound.
  EXPECT_EQ(os().read(value_, &byte, 1), 0);
  ASSERT_EQ(os().lseek(value_, 0, SEEK_SET), 0);
  ASSERT_EQ(os().read(value_, &byte, 1), 1);
  EXPECT_EQ(byte, '0');
  // The PIC24 toggles the line for a ready frame.
  send(from_hex(kKeepAlive));
  ASSERT_EQ(os().lseek(value_, 0, SEEK_SET), 0);
  ASSERT_EQ(os().read(value_, &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  EXPECT_EQ(board().pin_attribute(16, "value"), "1");
}

TEST_F(sim_gpio, EdgeIsReportedUntilTheValueIsReadAgain) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  // A freshly opened value file reports a condition until its first read.
  const int fresh = open("/sys/class/gpio/pioA16/value", O_RDONLY);
  // A newly opened value file reports a pending edge until it is rearmed, and the two descriptors
  // are tracked apart.
  EXPECT_EQ(wait_edge(0, fresh), 1);
  rearm(fresh);
  EXPECT_EQ(wait_edge(0, fresh), 0);

  EXPECT_EQ(wait_edge(0), 0) << "drained at open";
  send(from_hex(kKeepAlive));
  EXPECT_EQ(wait_edge(0), 1);
  // One toggle marks an edge on every open value file, and each stays pending until that
  // descriptor is rearmed; rearming value_ leaves fresh pending.
  EXPECT_EQ(wait_edge(0, fresh), 1) << "every open value file sees the edge";
  EXPECT_EQ(wait_edge(0), 1) << "still pending: nothing was read";
  rearm();
  EXPECT_EQ(wait_edge(0), 0);
  EXPECT_EQ(wait_edge(0, fresh), 1);
}

TEST_F(sim_gpio, EdgeSettingFiltersTheToggles) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  struct Case {
    const char *edge;
    int first, second;  // edge reported after the first and the second toggle
  };
  // Each keep-alive toggles the line, so the first toggle rises from 0 to 1 and the second falls
  // back to 0; the line then ends at 0 again, as the next case asserts.
  for (const Case &c : {Case{"none", 0, 0}, Case{"rising", 1, 0}, Case{"falling", 0, 1}, Case{"both", 1, 1}}) {
    SCOPED_TRACE(c.edge);
    ASSERT_EQ(board().pin_attribute(16, "value"), "0");
    ASSERT_EQ(write_file("/sys/class/gpio/pioA16/edge", c.edge), 0);
    for (int expected : {c.first, c.second}) {
      send(from_hex(kKeepAlive));
      EXPECT_EQ(wait_edge(0), expected);
      rearm();
      Bytes reply(3);
      // The acknowledgement is read each round before the next toggle.
      ASSERT_EQ(os().read(spi_, reply.data(), 3), 3);
      EXPECT_EQ(hex(reply), kAck);
    }
  }
}

// Removing the pin notifies nobody: a process already asleep in poll on the
// value file sleeps on to its time-out, when poll looks at the file once more
// and reports it. A wait that begins afterwards returns at once; the file can
// still be rewound, but reads fail for good.
TEST_F(sim_gpio, UnexportKillsTheOpenValueFileButWakesNoSleeper) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  // edge_waits counts the waits the board has taken in, so a rise in it shows that the sleeper has
  // entered poll.
  const unsigned waits_before = board().edge_waits();
  constexpr long kSleepUs = 400000;
  auto sleeper = std::async(std::launch::async, [this] {
    pollfd entry{value_, POLLPRI | POLLERR, 0};
    // 400000 µs times 1000 is 4e8 ns, which stays below one second in tv_nsec.
    const timespec limit{0, kSleepUs * 1000};
    const auto start = std::chrono::steady_clock::now();
    const int ready = os().poll(&entry, 1, &limit);
    const auto slept = std::chrono::steady_clock::now() - start;
    return std::make_tuple(ready, entry.revents, std::chrono::duration_cast<std::chrono::microseconds>(slept).count());
  });
  // Once the board has taken the wait in, everything later is served after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Checks every millisecond, for up to 20 seconds, so the unexport happens only once the sleeper
  // is inside its wait.
  while (board().edge_waits() == waits_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(board().edge_waits(), waits_before) << "the sleeper never reached the board";
  ASSERT_EQ(write_file("/sys/class/gpio/unexport", "16"), 0);
  const auto [ready, revents, slept_us] = sleeper.get();
  // The sleeper must have slept for its full time-out.
  EXPECT_GE(slept_us, kSleepUs) << "the unexport must wake nobody";
  EXPECT_EQ(ready, 1) << "at its time-out the sleeper sees the removal";
  EXPECT_EQ(revents, POLLPRI | POLLERR);

  EXPECT_EQ(wait_edge(0), 1) << "a wait that begins after the removal returns at once";
  EXPECT_EQ(os().lseek(value_, 0, SEEK_SET), 0);
  char byte;
  EXPECT_EQ(os().read(value_, &byte, 1), -1);
  // Rewinding still succeeds after the pin is removed, but every read fails with ENODEV.
  EXPECT_EQ(errno, ENODEV);
  // A new export does not revive the old descriptor.
  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  EXPECT_EQ(os().read(value_, &byte, 1), -1);
  EXPECT_EQ(errno, ENODEV);
}

}  // namespace
}  // namespace simtest
