// Small helpers shared by the test suites.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"

namespace test_support {

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "pic24-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  // Removed in this process: a fork (as system() makes) from a process with
  // threads can hang the child under user-mode emulation.
  ~TempDir() {
    if (path_.empty()) return;
    const auto remove_entry = [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); };
    if (nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) perror(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }  // empty when it could not be made

 private:
  std::string path_;
};

// Descriptors open in this process.
inline int open_descriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Waits (a minute at most) until this process has `count` descriptors open
// again: a board served in this process closes its end of a connection that
// another process closed a moment later. True when it does.
inline bool descriptors_return_to(int count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (open_descriptors() != count)
    if (std::chrono::steady_clock::now() > end) return false;
    else usleep(1000);
  return true;
}

// Everything readable from fd until end of file.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// "07 BC 6D"
inline std::string hex(const uint8_t *bytes, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char digits[4];
    snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", bytes[i]);
    text += digits;
  }
  return text;
}
inline std::string hex(const std::vector<uint8_t> &bytes) { return hex(bytes.data(), bytes.size()); }

inline std::vector<uint8_t> from_hex(const std::string &text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 3)
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The frames of one direction on the board's links, in order, as hex.
inline std::vector<std::string> frames(sim::Board &board, sim::Direction direction) {
  std::vector<std::string> out;
  for (const auto &record : board.transcript())
    if (record.direction == direction) out.push_back(hex(record.bytes));
  return out;
}

}  // namespace test_support
