// The SPI side of a served board for a real kernel: the requests of a spidev
// character device (open, read, write, release) go to the board's SPI link,
// and the board's IRQ line is mirrored onto a real GPIO line by writing its
// level ("0" or "1") to a pull file (gpio-mockup's debugfs file of the line).
//
// The bridge is a client of the board served in a directory: it installs the
// client seam in its process, opens one board connection per open of the
// device, and keeps the board's IRQ pin exported with edge "both" so that it
// sees every toggle. After each write and read the line is brought to the
// board's level before the request returns (with the board at time scale 0
// a reply's edge is on the real line before the write that asked for it
// returns); a watcher thread mirrors the edges that come later, when the
// board keeps its own pace. The board toggles the line once per reply, so
// mirroring its level puts exactly that edge on the real line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class SpiBridge {
 public:
  struct Counts {
    uint64_t writes = 0;        // frames the host wrote (calls that reached the board)
    uint64_t reads = 0;         // reads the host made
    uint64_t line_changes = 0;  // level changes put on the real line
    uint64_t late_changes = 0;  // of those, made by the watcher thread (it may get there
                                // first; the request still returns only with the line set)
  };

  // Throws std::runtime_error when the board cannot be reached or the pull
  // file not opened. The real line is set to the board's level at once.
  SpiBridge(const std::string &board_dir, const std::string &pull_path);
  ~SpiBridge();
  SpiBridge(const SpiBridge &) = delete;
  SpiBridge &operator=(const SpiBridge &) = delete;

  // Each returns a result >= 0 or -errno, as the kernel's handler does.
  int open();  // a handle for the other calls
  ssize_t read(int handle, uint8_t *buf, size_t n);
  ssize_t write(int handle, const uint8_t *buf, size_t n);
  void release(int handle);

  unsigned irq_pin() const { return pin_; }
  Counts counts() const;

 private:
  // Brings the real line to the board's level; -errno when the board cannot
  // be read or the line not set.
  int mirror(bool late);
  int set_line(char level);
  void watch();

  unsigned pin_ = 0;
  int sync_fd_ = -1;   // the board's value file, read by mirror()
  int watch_fd_ = -1;  // the board's value file, waited on by the watcher
  int pull_fd_ = -1;   // the real line's pull file
  int stop_fd_ = -1;   // eventfd that ends the watcher
  mutable std::mutex mu_;  // guards line_level_, counts_ and the use of sync_fd_ and pull_fd_
  char line_level_ = 0;    // what the real line was last set to (0: not yet)
  Counts counts_;
  std::thread watcher_;
};

}  // namespace sim
