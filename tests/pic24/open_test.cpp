// Opening and closing: board variant, SPI device, GPIO sysfs export and
// configuration, and the release of every descriptor on every failure path.
#include <gtest/gtest.h>

#include <chrono>

#include <sys/wait.h>
#include <unistd.h>

#include "sim_fixture.h"

using test_support::open_descriptors;

using OpenTest = SimBoardTest;

TEST_F(OpenTest, VariantSelectsTheIrqPin) {
  struct Case {
    const char *variant;
    unsigned pin;
    int qrv;
  };
  for (const Case &c : {Case{"QRV", 16, 1}, Case{"QRX", 17, 0}, Case{"ABCDEF", 17, 0}, Case{"QRV\n", 16, 1}}) {
    SCOPED_TRACE(c.variant);
    board().set_variant(c.variant);
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(pic24_variant_qrv.load(), c.qrv);
    EXPECT_TRUE(board().pin_exported(c.pin));
    EXPECT_FALSE(board().pin_exported(c.pin == 16 ? 17 : 16));
    EXPECT_EQ(board().pin_attribute(c.pin, "direction"), "in");
    EXPECT_EQ(board().pin_attribute(c.pin, "edge"), "both");
    EXPECT_EQ(pic24_is_open(), 1);
    EXPECT_EQ(pic24_irq_pin_exported(), 1);
    EXPECT_EQ(pic24_close(), PIC24_OK);
    EXPECT_FALSE(board().pin_exported(c.pin)) << "the open exported it, so close unexports it";
    EXPECT_EQ(pic24_is_open(), 0);
  }
}

TEST_F(OpenTest, BadVariantFilePrintsOnStandardOutput) {
  struct Case {
    bool present;
    const char *contents;
    const char *message;
  };
  const Case cases[] = {
      {false, "",
       "failed to open '/dev/ovra_variant' for reading, can't determine which IRQ pin to use (No such file or "
       "directory)\n"},
      {true, "QR", "failed to read 3 bytes from '/dev/ovra_variant, can't determine which IRQ pin to use ("},
  };
  for (const Case &c : cases) {
    if (c.present)
      board().set_variant(c.contents);
    else
      board().remove_variant();
    pic24_set_error("old text");
    const int before = open_descriptors();
    testing::internal::CaptureStdout();
    EXPECT_EQ(pic24_open(), PIC24_ERR_FAILED);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, strlen(c.message)), c.message);
    EXPECT_STREQ(pic24_last_error(), "") << "the open empties the text first";
    EXPECT_EQ(pic24_is_open(), 0);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(OpenTest, MissingSpiDevice) {
  board().fail(sim::Call::Open, "/dev/spidev0.2", ENOENT, 1);
  EXPECT_EQ(pic24_open(), PIC24_ERR_FAILED);
  EXPECT_STREQ(pic24_last_error(), "Opening SPI device file '/dev/spidev0.2' failed (No such file or directory)");
  EXPECT_FALSE(board().pin_exported(16));
}

struct GpioFailure {
  const char *what;
  void (*inject)(sim::Board &);
  const char *text;
  bool stays_exported;  // the open exported the pin before it failed
};

// (A refused attribute file of a pin the open exported is waited for a while:
// GroupAccessTest below.)
const GpioFailure kGpioFailures[] = {
    {"pin path is a file", [](sim::Board &b) { b.make_regular_file("/sys/class/gpio/pioA16"); },
     "'/sys/class/gpio/pioA16' is not a directory", false},
    {"stat fails", [](sim::Board &b) { b.fail(sim::Call::Stat, "/sys/class/gpio/pioA16", EACCES, 1); },
     "Problem with GPIO sysfs file '/sys/class/gpio/pioA16' (Permission denied)", false},
    {"export cannot be opened", [](sim::Board &b) { b.fail(sim::Call::Open, "/sys/class/gpio/export", EACCES, 1); },
     "Can't open '/sys/class/gpio/export' for writing (Permission denied)", false},
    {"export busy", [](sim::Board &b) { b.export_busy(true); },
     "failed to write() to '/sys/class/gpio/export', GPIO seems to be locked by the system", false},
    {"export write fails", [](sim::Board &b) { b.fail(sim::Call::Write, "/sys/class/gpio/export", EIO, 1); },
     "failed to write() to '/sys/class/gpio/export' (Input/output error)", false},
    {"no directory after export", [](sim::Board &b) { b.fail(sim::Call::Stat, "/sys/class/gpio/pioA16", ENOENT, 2); },
     "can't stat() directory '/sys/class/gpio/pioA16' after export (No such file or directory)", true},
    {"direction cannot be opened",
     [](sim::Board &b) { b.fail(sim::Call::Open, "/sys/class/gpio/pioA16/direction", ENOENT, 1); },
     "failed to open '/sys/class/gpio/pioA16/direction' for writing (No such file or directory)", true},
    {"direction write fails",
     [](sim::Board &b) { b.fail(sim::Call::Write, "/sys/class/gpio/pioA16/direction", EIO, 1); },
     "failed to write() to '/sys/class/gpio/pioA16/direction' (Input/output error)", true},
    {"edge cannot be opened", [](sim::Board &b) { b.fail(sim::Call::Open, "/sys/class/gpio/pioA16/edge", ENOENT, 1); },
     "failed to open '/sys/class/gpio/pioA16/edge' for writing", true},
    {"edge write fails", [](sim::Board &b) { b.fail(sim::Call::Write, "/sys/class/gpio/pioA16/edge", EIO, 1); },
     "failed to write() to '/sys/class/gpio/pioA16/edge'", true},
    {"value cannot be opened",
     [](sim::Board &b) { b.fail(sim::Call::Open, "/sys/class/gpio/pioA16/value", ENOENT, 1); },
     "failed to open '/sys/class/gpio/pioA16/value' for reading (No such file or directory)", true},
};

void PrintTo(const GpioFailure &failure, std::ostream *out) { *out << failure.what; }

class GpioFailureTest : public SimBoardTest, public testing::WithParamInterface<GpioFailure> {};

TEST_P(GpioFailureTest, FailsWithItsTextAndReleasesEverything) {
  const GpioFailure &c = GetParam();
  const int before = open_descriptors();
  c.inject(board());
  EXPECT_EQ(pic24_open(), PIC24_ERR_GPIO);
  EXPECT_STREQ(pic24_last_error(), c.text);
  EXPECT_EQ(pic24_is_open(), 0);
  EXPECT_EQ(open_descriptors(), before) << "every descriptor is closed again";
  EXPECT_EQ(board().pin_exported(16), c.stays_exported);
  if (std::string(c.what) == "pin path is a file") return;
  // The next open works; a pin left exported counts as pre-exported and stays.
  board().export_busy(false);
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  pic24_close();
  EXPECT_EQ(board().pin_exported(16), c.stays_exported);
}

INSTANTIATE_TEST_SUITE_P(Open, GpioFailureTest, testing::ValuesIn(kGpioFailures),
                         [](const testing::TestParamInfo<GpioFailure> &info) {
                           std::string name = info.param.what;
                           for (char &ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(OpenTest, SecondOpenTouchesNothing) {
  ASSERT_EQ(pic24_open(), PIC24_OK);
  board().fail(sim::Call::Open, "/", EIO, 100);
  board().fail(sim::Call::Stat, "/", EIO, 100);
  pic24_set_error("kept");
  EXPECT_EQ(pic24_open(), PIC24_OK);
  EXPECT_STREQ(pic24_last_error(), "kept");
}

class PreexportedPinTest : public SimBoardTest {
  sim::BoardConfig config() override {
    sim::BoardConfig config;
    config.preexported_pins = {16};
    return config;
  }
};

TEST_F(PreexportedPinTest, StaysExported) {
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_irq_pin_exported(), 0);
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  pic24_close();
  EXPECT_TRUE(board().pin_exported(16));
}

// A program that knows the pin it found exported is its own (left by an
// earlier instance of it) adopts it: close unexports it. The next open
// decides afresh.
TEST_F(PreexportedPinTest, AdoptedPinIsUnexportedByClose) {
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_adopt_irq_pin(), PIC24_OK);
  EXPECT_EQ(pic24_irq_pin_exported(), 1);
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  pic24_close();
  EXPECT_FALSE(board().pin_exported(16));
  EXPECT_EQ(pic24_irq_pin_exported(), -1);
  EXPECT_EQ(pic24_adopt_irq_pin(), PIC24_ERR_NOT_OPEN);
  EXPECT_STREQ(pic24_last_error(), "PIC24 hasn't been opened");

  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_irq_pin_exported(), 0) << "an adoption lasts until close";
  pic24_close();
  EXPECT_TRUE(board().pin_exported(16));
}

TEST_F(OpenTest, ReopenZeroesCountersAndCloseAloneDoesNot) {
  ASSERT_EQ(pic24_open(), PIC24_OK);
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK);
  pic24_close();
  EXPECT_EQ(stat(link_stats.tx_frames), 1u);
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EXPECT_STREQ(pic24_statistics_text(),
               "RX: 0 (0.000 kB), TX: 0 (0.000 kB), timeouts: 0, CRC16 errors: 0, non-recoverable comm errors: 0");
}

TEST_F(OpenTest, CloseWhenClosedIsHarmless) {
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_EQ(pic24_close(), PIC24_OK);
}

TEST(GpioPath, NamesPinsAndRefusesLongPaths) {
  char out[kGpioPathSize];
  struct Case {
    unsigned pin;
    const char *name;
    const char *expected;
  };
  const Case cases[] = {
      {16, "", "/sys/class/gpio/pioA16"},         {16, "value", "/sys/class/gpio/pioA16/value"},
      {17, nullptr, "/sys/class/gpio/pioA17"},    {45, "edge", "/sys/class/gpio/pioB13/edge"},
      {100, "edge", "/sys/class/gpio/gpio100/edge"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(gpio_path(c.pin, c.name, out), PIC24_OK);
    EXPECT_STREQ(out, c.expected);
  }
  pic24_set_error("kept");
  EXPECT_EQ(gpio_path(16, std::string(120, 'n').c_str(), out), PIC24_ERR_PATH);
  EXPECT_STREQ(pic24_last_error(), "kept") << "a long path writes no text";
}

// The IRQ line is watched with poll(), which takes a value-file descriptor
// that select() could not watch.
TEST_F(OpenTest, ValueFileBeyondFdSetsize) {
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < FD_SETSIZE;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
    fillers.push_back(fd);
  ASSERT_GE(fillers.size(), 1u);
  const pic24_status opened = pic24_open();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(opened, PIC24_OK) << pic24_last_error();
  EXPECT_GE(gpio_value_fd.load(), FD_SETSIZE);
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
}

// An interrupted read while draining the value file at open is repeated: no
// edge stays pending on the fresh descriptor.
TEST_F(OpenTest, DrainAtOpenRepeatsInterruptedReads) {
  board().fail(sim::Call::Read, "/sys/class/gpio/pioA16/value", EINTR, 1);
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  pollfd entry{gpio_value_fd.load(), POLLPRI | POLLERR, 0};
  const timespec none{0, 0};
  EXPECT_EQ(simtest::os().poll(&entry, 1, &none), 0) << "an edge is left pending";
}

// Two processes use the device; the one that exported the IRQ pin closes and
// unexports it. The other recovers the line inside its next operation (export,
// configure, reopen, drain), sends its request once, and now owns the export.
TEST_F(OpenTest, IrqPinUnexportedByAnotherProcessIsRecovered) {
  int opened[2], go[2];
  ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (pic24_open() != PIC24_OK) _exit(1);
    char byte;
    if (write(opened[1], "x", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
    pic24_close();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(opened[0], &byte, 1), 1);
  ASSERT_TRUE(board().pin_exported(16));
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);
  ASSERT_FALSE(board().pin_exported(16)) << "the exporter unexported it at its close";

  board().clear_transcript();
  reset_link_stats();
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  // The attempt that finds the line gone sends nothing but the recovery frame.
  EXPECT_EQ(sent(), (std::vector<std::string>{"FF 3E 7E", "07 BC 6D"}));
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
  EXPECT_TRUE(board().pin_exported(16));
  EXPECT_EQ(board().pin_attribute(16, "edge"), "both");
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_FALSE(board().pin_exported(16)) << "exported by this process now, so unexported at its close";
}

// Two programs opening at once: the pin is exported by the other one between
// this open's look for it and its own export, which the kernel refuses as
// busy. The open goes on with the other program's pin and leaves it exported.
TEST_F(OpenTest, PinExportedByAnotherProcessDuringTheOpenIsUsed) {
  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  board().fail(sim::Call::Stat, "/sys/class/gpio/pioA16", ENOENT, 1);
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pin_attribute(16, "edge"), "both");
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_TRUE(board().pin_exported(16)) << "the other program's pin stays exported";
}

// The kernel takes the line before it makes the pin's directory: an export
// refused as busy while another program is still exporting the pin finds no
// directory yet. The open looks again for a while (on the board's clock) and
// uses the other program's pin once its directory is there; a pin whose
// directory does not come is reported as locked, with nothing left open.
class ExportRaceTest : public SimBoardTest {
 protected:
  bool simulated_time() override { return true; }
  double time_scale() override { return 1.0; }
};

TEST_F(ExportRaceTest, DirectoryThatComesAfterTheRefusalIsUsed) {
  board().export_pin_elsewhere(16, std::chrono::milliseconds(30));
  EXPECT_FALSE(board().pin_exported(16)) << "the line is taken, its directory not there yet";
  const auto start = now();
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_GE(now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(board().pin_attribute(16, "edge"), "both");
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_TRUE(board().pin_exported(16)) << "the other program's pin stays exported";
}

TEST_F(ExportRaceTest, DirectoryThatNeverComesIsReportedAsLocked) {
  board().export_pin_elsewhere(16, std::chrono::seconds(10));
  const int before = open_descriptors();
  const auto start = now();
  EXPECT_EQ(pic24_open(), PIC24_ERR_GPIO);
  EXPECT_STREQ(pic24_last_error(),
               "failed to write() to '/sys/class/gpio/export', GPIO seems to be locked by the system");
  EXPECT_GE(now() - start, std::chrono::milliseconds(100)) << "it looked for the directory for 100 ms";
  EXPECT_LT(now() - start, std::chrono::seconds(1));
  EXPECT_EQ(pic24_is_open(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

// A process that is not root, a member of the device group: the kernel makes
// a freshly exported pin's attribute files root's, and udev hands them to the
// group a moment later. The open waits for that (on the board's clock, up to
// 2 s) for a pin it exported, and not for a pin that was there before.
using GroupAccessTest = ExportRaceTest;

TEST_F(GroupAccessTest, AttributeFilesHandedOverAfterTheExportAreUsed) {
  board().set_caller(sim::Caller::GroupMember, std::chrono::milliseconds(40));
  const auto start = now();
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  EXPECT_GE(now() - start, std::chrono::milliseconds(40));
  EXPECT_LT(now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(board().pin_attribute(16, "direction"), "in");
  EXPECT_EQ(board().pin_attribute(16, "edge"), "both");
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_FALSE(board().pin_exported(16)) << "the open exported it, so close unexports it";
}

TEST_F(GroupAccessTest, RefusalsThatStand) {
  struct Case {
    const char *what;
    sim::Caller caller;
    bool exported_before;  // by someone else, its files never handed over
    const char *text;
    bool waits;
  };
  const Case cases[] = {
      {"no rule hands the files over", sim::Caller::GroupMember, false,
       "failed to open '/sys/class/gpio/pioA16/direction' for writing (Permission denied)", true},
      {"a pin exported before, not handed over", sim::Caller::GroupMember, true,
       "failed to open '/sys/class/gpio/pioA16/direction' for writing (Permission denied)", false},
      {"a user outside the group", sim::Caller::Outsider, false,
       "Opening SPI device file '/dev/spidev0.2' failed (Permission denied)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().set_caller(c.caller, std::nullopt);
    if (c.exported_before) board().export_pin_elsewhere(16, std::chrono::microseconds(0));
    const int before = open_descriptors();
    const auto start = now();
    EXPECT_EQ(pic24_open(), c.caller == sim::Caller::Outsider ? PIC24_ERR_FAILED : PIC24_ERR_GPIO);
    EXPECT_STREQ(pic24_last_error(), c.text);
    if (c.waits) {
      EXPECT_GE(now() - start, std::chrono::seconds(2));
      EXPECT_LT(now() - start, std::chrono::milliseconds(2100));
    } else {
      EXPECT_LT(now() - start, std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pic24_is_open(), 0);
    EXPECT_EQ(open_descriptors(), before);
    board().set_caller(sim::Caller::Root);
    if (board().pin_exported(16)) {
      ASSERT_EQ(write_file("/sys/class/gpio/unexport", "16"), 0);
    }
  }
}

// A line that cannot be recovered ends the operation with the failure of the
// recovery; nothing is sent.
TEST_F(OpenTest, FailedIrqLineRecoveryEndsTheOperation) {
  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  ASSERT_EQ(write_file("/sys/class/gpio/unexport", "16"), 0);
  board().export_busy(true);
  board().clear_transcript();
  const int before = open_descriptors();
  EXPECT_EQ(pic24_keep_alive(), PIC24_ERR_GPIO);
  EXPECT_STREQ(pic24_last_error(),
               "failed to write() to '/sys/class/gpio/export', GPIO seems to be locked by the system");
  EXPECT_EQ(sent(), (std::vector<std::string>{"FF 3E 7E"})) << "no request, only the recovery frame";
  EXPECT_EQ(open_descriptors(), before - 2)
      << "the dead value file (both ends of its connection to the board) is closed, nothing else is left open";
  board().export_busy(false);
  board().clear_transcript();
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
}
