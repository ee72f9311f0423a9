// The simulated board: a virtual device tree (board-variant file, GPIO sysfs,
// spidev, i2c-dev) and firmware models of the microcontrollers, seen by the
// device libraries through the platform seam.
//
// A Board is served by a Server (process/server.h) on a Unix socket in a
// directory; every process that installs the client seam (install_client() of
// process/client.h, or the preload library for unmodified programs) opens the
// virtual files through that socket, so the board's state outlives one
// program run and is shared by all processes.
#pragma once

#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/metering_model.h"
#include "models/pic24_functions.h"

namespace sim {

enum class Direction { HostToDevice, DeviceToHost };

// One frame on a device link, as the host wrote or read it.
struct FrameRecord {
  double time;           // seconds since the board was created (monotonic)
  Direction direction;
  std::string link;      // "spi" or "i2c"
  std::vector<uint8_t> bytes;
  bool cut_short = false;  // a transfer the link cut one byte short (short_write, short_read)
};

// Who the processes that use the board are, as far as the kernel's access
// checks go.
//  - Root (the default) may do everything.
//  - GroupMember: a member of the device group on a system whose udev rules
//    hand the group the device nodes, the GPIO export and unexport files and,
//    some time after the kernel made them root's, a pin's attribute files.
//    It has no CAP_SYS_TIME: setting the system time fails with EPERM.
//  - Outsider: anybody else: every device node and GPIO file it would write
//    is refused (EACCES); the system time too (EPERM).
enum class Caller { Root, GroupMember, Outsider };

// System calls that faults can be injected into.
enum class Call { Open, Stat, Lseek, Read, Write, Select, Fcntl };

struct BoardConfig {
  // Contents of /dev/ovra_variant; absent when variant_present is false.
  std::string variant = "QRV";
  bool variant_present = true;
  bool spidev_present = true;
  std::vector<unsigned> preexported_pins;  // GPIO pins whose sysfs directory exists at start
  // PIC24 firmware model.
  bool pic24_has_program = true;
  uint32_t pic24_loader_version = 0x00010203;    // 1.2.3
  uint32_t pic24_firmware_version = 0x00020001;  // 2.0.1
  int pic24_variant_byte = -1;                   // -1: the byte that fits the variant (QRV 1, else 0)
  // The program restarts by itself once its uptime reaches this many ms (0: never).
  uint32_t pic24_restart_at_uptime = 0;
  int32_t pic24_restart_reset_info = 0;
  // spidev's buffer (its module parameter bufsiz, shown in
  // /sys/module/spidev/parameters/bufsiz): larger transfers fail with EMSGSIZE.
  size_t spidev_bufsiz = 4096;
  std::string pic24_uart_input;  // bytes the PIC24's UART has received at start
  // A loopback peer on the PIC24's serial port: the bytes it transmits come
  // back as received bytes, each once it has gone out at the UART's pace.
  bool pic24_uart_echo = false;
  // I2C bus /dev/i2c-0 and the KX_PIC24 model at address 0x77 on it.
  bool i2c_present = true;
  bool kx_has_program = true;
  uint32_t kx_loader_version = 0x00000102;    // 0.1.2
  uint32_t kx_firmware_version = 0x00000800;  // 0.8.0
  // Multiplies every device time (reply latency, mode switches, settling
  // after a recovery frame): 1 is the device's own pace, 0 (the default for a
  // board in a test) makes it answer at once, for a library whose pauses are
  // scaled to 0 as well. pic24_sim serve runs at 1 unless told otherwise.
  double time_scale = 0.0;
};

class Board {
 public:
  explicit Board(BoardConfig config = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // --- Virtual device tree -------------------------------------------------
  void set_variant(const std::string &contents);   // also makes the file present
  void remove_variant();
  bool pin_exported(unsigned pin) const;           // the pin's sysfs directory exists
  std::string pin_attribute(unsigned pin, const std::string &name) const;  // "direction", "edge", "value"
  // Something outside drives an input pin's line to a level (a pull, as a
  // test bench does on a GPIO line): an edge when the level changes and the
  // pin's edge setting takes it. A pin configured as an output keeps its level.
  void pull_pin(unsigned pin, int level);
  // Who uses the board from now on. For a GroupMember, udev hands the
  // attribute files of a pin exported from then on to the group grant_after
  // after the export (on the board's clock; none: never, as without the
  // rule); pins exported before are the group's already.
  void set_caller(Caller caller, std::optional<std::chrono::microseconds> grant_after = std::chrono::microseconds(0));
  // Makes a sysfs path (e.g. "/sys/class/gpio/pioA17") a regular file.
  void make_regular_file(const std::string &path);

  // --- PIC24 firmware model -------------------------------------------------
  unsigned pic24_run_mode() const;                 // 1 loader, 2 program
  void set_pic24_has_program(bool has_program);
  // Test hook: acknowledge every well-formed frame (for transport tests that
  // send messages no request of the firmware takes).
  void set_pic24_ack_all(bool ack_all);
  // What the PIC24 measures: phase current 0..2 (L1..L3) for its converter
  // bursts, mains detector 0..2 for its captures.
  void set_phase_current(int phase, const PhaseCurrent &current);
  void set_mains_phase(int phase, const MainsPhase &mains);

  // --- KX_PIC24 firmware model and the I2C bus ------------------------------
  unsigned kx_run_mode() const;                    // 1 loader, 2 program
  void set_kx_has_program(bool has_program);
  // Test hook: acknowledge every well-formed frame.
  void set_kx_ack_all(bool ack_all);
  // The KX_PIC24 restarts on its own into its loader, with this reset information.
  void kx_restart(int32_t reset_info);
  // The next uptime queries are answered with these values, one each (then
  // the time since the last restart again).
  void kx_script_uptime(const std::vector<uint32_t> &values);
  // What the KX_PIC24 shows: "kx run mode N (loader|program)", "kx buzzer:"
  // with the step units, kinds and parameter byte in hex ("none" without
  // steps), "kx led levels:" of positions 1, 2, 4 and 8.
  std::string kx_state_text() const;
  // The KX_PIC24's flash loader: the program version it now runs (as the
  // last complete run carried it), the flash data of that run, the number of
  // complete runs; frame `frame` of the next `runs` runs answered with `byte`.
  uint32_t kx_firmware_version() const;
  std::vector<uint8_t> kx_flashed_image() const;
  unsigned kx_flash_runs() const;
  void kx_fail_flash_frame(size_t frame, uint8_t byte, int runs);
  // Faults (each affects the next `count` occurrences): status byte for that
  // request (after `skip` such requests answered as usual), run-mode byte in
  // the 06 reply, wrong CRC on the next replies read, whole I2C transfers
  // failing with err before they reach any slave (after `skip` transfers).
  void kx_reply_status(uint8_t opcode, uint8_t status_byte, int count, int skip = 0);
  void kx_reply_run_mode(uint8_t mode_byte, int count);
  void kx_corrupt_reply_crc(int count);
  void i2c_fail_transfers(int err, int count, int skip = 0);
  // The next `count` I2C transfers take extra_us longer (wall time, not
  // scaled); the bus, and the board, are held meanwhile.
  void i2c_delay_transfers(long extra_us, int count);
  // Transfers failed by i2c_fail_transfers that carried a written message.
  unsigned i2c_failed_writes() const;
  // --- PIC24 life cycle (board_lifecycle.cpp) ---------------------------------
  // RTC bytes: year - 2000, month, day, hour, minute, second, weekday.
  std::array<uint8_t, 7> pic24_rtc() const;
  void set_pic24_rtc(const std::array<uint8_t, 7> &bytes);
  uint8_t pic24_rtc_source() const;
  void set_pic24_rtc_source(uint8_t source);
  // Without its crystal the RTC stays on LPRC whatever source is chosen.
  void set_pic24_crystal_missing(bool missing);
  uint8_t pic24_variant_byte() const;
  void set_pic24_variant_byte(uint8_t byte);
  uint32_t pic24_firmware_version() const;
  void set_pic24_firmware_version(uint32_t version);
  bool pic24_has_program() const;
  void set_pic24_reset_info(int32_t reset_info);
  // The uptime counter runs on from this value.
  void set_pic24_uptime(uint32_t ms);
  // The next uptime queries are answered with these values, one each; the
  // counter then runs on from the last.
  void script_pic24_uptime(const std::vector<uint32_t> &values);
  // The next uptime queries are answered with these status bytes, one each
  // (0x9E: answered normally).
  void script_pic24_uptime_status(const std::vector<uint8_t> &status_bytes);
  // The program restarts now (uptime from 0) with this reset information.
  void restart_pic24(int32_t reset_info);
  // What the flash loader received: the units of the last run (records and
  // row data blocks), and the image of the last complete run.
  std::vector<std::vector<uint8_t>> pic24_flash_units() const;
  std::vector<uint8_t> pic24_flashed_image() const;
  unsigned pic24_flash_runs() const;
  // In each of the next `runs` flashing runs the loader answers unit frame
  // number `frame` (0 is the first frame after CMD_START_FLASH) with
  // status_byte and drops it.
  void fail_pic24_flash_frame(size_t frame, uint8_t status_byte, int runs);
  // "firmware V3.7.4 (variant byte 0), uptime ... ms, RTC ..., clock source SOSC, flash runs N"
  std::string lifecycle_text() const;

  // --- PIC24 device functions (LEDs, buzzer, UART relay, simple commands) ---
  // A copy of their state: what the LEDs and buzzer show, the UART buffers
  // (echoed bytes that have come back by now among the received ones), and
  // the requests accepted, in order, with their reassembled messages.
  Pic24Functions pic24_functions() const;
  std::vector<Pic24Request> pic24_requests() const;
  // Changes their state (e.g. bytes arriving on the UART, a reply word).
  void update_pic24_functions(const std::function<void(Pic24Functions &)> &change);

  // --- Fault injection (each affects the next `count` occurrences) ---------
  void corrupt_reply_crc(int count, int after = 0);  // wrong CRC on the next replies, after `after` good ones
  void withhold_irq(int count, int after = 0);     // ready frames raise no edge, after `after` that do
  void slow_replies(long extra_us, int count);     // the next frames' replies come extra_us later (device time)
  void reply_status(uint8_t opcode, uint8_t status_byte, int count);  // status byte for that request
  void reply_run_mode(uint8_t mode_byte, int count);  // run-mode byte in the 06 reply
  void short_write(int count, int after = 0);      // SPI write takes one byte less, after `after` whole ones
  void short_read(int count);                      // SPI read returns one byte less (the rest follows)
  void interrupt(Call call, int count);            // the call fails with EINTR
  // The call on a path starting with path_prefix fails with err (Open, Stat, Lseek;
  // for Lseek the path is the one the descriptor was opened with). For Fcntl,
  // the record-lock calls on a board file, the path is the file's followed by
  // " F_WRLCK", " F_RDLCK" or " F_UNLCK", the type asked for.
  // For Read, err kEndOfFile makes the read return 0 bytes instead.
  void fail(Call call, const std::string &path_prefix, int err, int count);
  static constexpr int kEndOfFile = 1 << 20;
  void export_busy(bool busy);                     // writes to gpio/export fail with EBUSY
  // Another process exports the pin: the line is taken at once (an export
  // fails with EBUSY), its directory appears directory_after later on the
  // board's clock, as the kernel requests the line before it makes the device.
  void export_pin_elsewhere(unsigned pin, std::chrono::microseconds directory_after);

  // --- Transcript ------------------------------------------------------------
  std::vector<FrameRecord> transcript() const;
  void clear_transcript();
  // One line per frame: "%.6f %s %s XX XX ...\n" with time, link, "H>D" or "D>H".
  std::string transcript_text() const;
  static std::string transcript_line(const FrameRecord &record);  // one line of transcript_text()
  // Called with every frame as it is recorded (from the serving thread, with
  // the board locked: the listener must not call the board).
  void set_frame_listener(std::function<void(const FrameRecord &)> listener);

  // --- Other observations ------------------------------------------------------
  // System-time requests of the libraries; the host clock is never set.
  std::vector<timeval> settimeofday_calls() const;
  std::vector<unsigned> exported_pins() const;
  // Waits on a GPIO value file that the board has taken in so far: once this
  // has grown, a waiter that found no edge pending is asleep as far as the
  // board is concerned, and any later request is served after it.
  unsigned edge_waits() const;
  // "run mode N (loader|program)", "exported pins: ...", one line per settimeofday call.
  std::string state_text() const;

  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
