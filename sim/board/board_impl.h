// The board's state behind its mutex, and the file operations the server runs
// for its clients. Every operation returns a result >= 0 or -errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "wires/i2c_bus.h"
#include "models/kx_model.h"
#include "models/pic24_model.h"
#include "wires/spi_link.h"

namespace sim {

struct Board::Impl {
  explicit Impl(const BoardConfig &config);

  // --- File operations for the server (each locks the board) ---------------
  int open(const std::string &path, int flags);  // a handle
  int stat(const std::string &path, struct stat *st);
  ssize_t read(int handle, uint8_t *buf, size_t count);
  ssize_t pread(int handle, uint8_t *buf, size_t count, off_t offset);
  ssize_t write(int handle, const uint8_t *buf, size_t count);
  off_t lseek(int handle, off_t offset, int whence);
  // 1 when the handle has an edge pending, 0 if not; a check only takes no
  // injected fault.
  int edge_wait(int handle, bool check_only = false);
  // One I2C_RDWR transfer on an i2c-dev handle: the number of messages.
  int i2c_rdwr(int handle, std::vector<I2cMessage> &messages);
  // Whether a wait armed on the handle is woken: an edge of its pin while the
  // value file is alive. Removing the pin wakes nobody, as sysfs sends no
  // notification then; only a wait that begins afterwards sees the removal.
  bool edge_notified(int handle);
  unsigned edge_waits() const;  // edge waits served so far
  void close(int handle);
  // Injected failure of a call on a real file's path: -errno or 0.
  int check_fault(Call call, const std::string &path);
  // Records a system-time request: 0, or -EPERM for a caller without CAP_SYS_TIME.
  int record_settimeofday(const timeval &tv);
  // Called (with the board locked) whenever a GPIO edge may have become pending.
  void set_edge_listener(std::function<void()> listener);
  // The device's time goes on: runs what has come due (edges, mode switches).
  void advance();
  // When the device next has something to do, if anything.
  std::optional<BoardClock::time_point> next_event();

  // --- State; everything below is guarded by mu ------------------------------
  enum class NodeKind { Variant, Spidev, I2c, GpioRoot, Export, Unexport, PinDir, PinAttr, Regular, SpidevBufsiz };
  struct Node {
    Node(NodeKind k = NodeKind::Regular, unsigned p = 0, std::string a = {}) : kind(k), pin(p), attr(std::move(a)) {}
    NodeKind kind;
    unsigned pin;
    std::string attr;
  };
  struct Pin {
    // Taken for sysfs: a second export fails with EBUSY from here on. The
    // kernel takes the line before it creates the pin's directory, so the
    // directory (and every file in it) exists only from visible_at on.
    bool exported = false;
    BoardClock::time_point visible_at{};
    bool present() const { return exported && BoardClock::now() >= visible_at; }
    // The kernel makes the attribute files root's; udev hands them to the
    // device group from granted_at on.
    BoardClock::time_point granted_at{};
    uint64_t generation = 0;  // counts exports; handles of an earlier export are dead
    std::string direction = "in";
    std::string edge = "none";
    int level = 0;
    uint64_t edges = 0;  // edges seen with the current edge setting
  };
  static constexpr uint64_t kNeverRead = ~uint64_t{0};
  struct Handle {
    Node node;
    std::string path;
    int flags;
    off_t offset = 0;
    uint64_t generation = 0;
    uint64_t seen_edges = kNeverRead;  // a fresh value file reports an edge until read
  };
  struct FaultRule {
    Call call;
    std::string prefix;
    int err;
    int count;
  };

  int lookup_locked(const std::string &path, Node *node) const;
  int take_fault_locked(Call call, const std::string &path);
  Handle *handle_locked(int handle);
  bool handle_alive_locked(const Handle &h) const;
  bool edge_pending_locked(const Handle &h) const;
  bool edge_notified_locked(const Handle &h) const;
  unsigned irq_pin_locked() const;
  void toggle_irq_locked();
  // The line of a pin goes to level: an edge when it changes and the pin's
  // edge setting takes it.
  void set_line_locked(unsigned pin, int level);
  void advance_locked() { spi.advance(BoardClock::now()); }
  void record_locked(bool to_device, const uint8_t *bytes, size_t n, const char *link = "spi", bool cut_short = false);
  std::string attr_text_locked(const Handle &h) const;
  // A read at *offset, which it advances.
  ssize_t read_at_locked(Handle &h, uint8_t *buf, size_t count, off_t *offset);
  ssize_t write_attr_locked(Handle &h, const std::string &text);
  ssize_t write_export_locked(bool do_export, const std::string &text);
  // A pin's attribute files as udev leaves them some time after an export now.
  BoardClock::time_point grant_time_locked() const;
  // 0, or -EACCES when the caller may not open the node so.
  int access_locked(const Node &node, int flags) const;

  mutable std::mutex mu;
  const BoardClock::time_point start = BoardClock::now();
  std::string variant;
  bool variant_present;
  bool spidev_present;
  size_t spidev_bufsiz;
  std::map<unsigned, Pin> pins;
  std::set<std::string> regular_files;
  bool export_busy = false;
  Caller caller = Caller::Root;
  std::optional<BoardClock::duration> grant_after = BoardClock::duration::zero();
  std::vector<FaultRule> faults;
  Pic24Model pic24;
  SpiLink spi;
  bool i2c_present;
  KxModel kx;
  I2cBus i2c;
  std::map<int, Handle> handles;
  int next_handle = 1;
  std::vector<FrameRecord> transcript;
  std::function<void(const FrameRecord &)> frame_listener;
  std::function<void()> edge_listener;
  std::vector<timeval> settimeofday_calls;
  unsigned edge_wait_count = 0;
};

}  // namespace sim
