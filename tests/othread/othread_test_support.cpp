/*
 * Test helpers for the othread library. StderrCapture swaps descriptor 2 for an anonymous memory
 * file, and messages() splits what was captured into lines without their time stamps. Event is a
 * one-shot flag, built on a mutex and a condition variable, used for handshakes. call_body adapts
 * a std::function to a thread entry point, and run_in_thread uses it to start a body, wait for the
 * record's dead descriptor to hang up, and reap the record.
 */
#include "othread_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>

namespace othread_test {

// Flushing first keeps text buffered before the capture out of the memory file. The saved copy is
// placed at descriptor 3 or above. If either descriptor fails, descriptor 2 is left unchanged.
StderrCapture::StderrCapture() {
  fflush(stderr);
  file_ = memfd_create("othread-stderr", MFD_CLOEXEC);
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (file_ >= 0 && saved_ >= 0) dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { finish(); }

// Once saved_ is -1, later calls, including the one from the destructor, return the cached text.
// pread reads from offset 0 because the file position sits at the end after the writes.
std::string StderrCapture::finish() {
  if (saved_ < 0) return text_;
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
  if (file_ >= 0) {
    char buffer[4096];
    off_t offset = 0;
    ssize_t got;
    while ((got = pread(file_, buffer, sizeof buffer, offset)) > 0) {
      text_.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    close(file_);
    file_ = -1;
  }
  return text_;
}

// Example: "12:03:04.567 msg\n" becomes "msg\n". The hour check rejects 24 to 99, which the regex
// allows. A final line without a newline is kept as it is.
std::vector<std::string> messages(const std::string &captured) {
  static const std::regex kStamp(R"(^([0-9]{2}):([0-5][0-9]):([0-5][0-9])\.([0-9]{3}) )");
  std::vector<std::string> result;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    std::string line = end == std::string::npos ? captured.substr(start) : captured.substr(start, end - start + 1);
    start = end == std::string::npos ? captured.size() : end + 1;
    std::smatch match;
    if (std::regex_search(line, match, kStamp) && std::stoi(match[1].str()) < 24) {
      result.push_back(line.substr(match.length(0)));
    } else {
      result.push_back("BAD STAMP: " + line);
    }
  }
  return result;
}

// Entries starting with '.' are "." and "..". The result is -1 when /proc/self/fd cannot be
// opened.
int open_descriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void Event::set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  cond_.notify_all();
}

// The predicate makes a set() that came before wait() count, and the flag is never cleared.
bool Event::wait(int timeout_ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  return cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

bool Event::is_set() {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

void *call_body(void *body) {
  (*static_cast<std::function<void()> *>(body))();
  return nullptr;
}

// False for an invalid descriptor, and also when poll reports anything besides a bare hang-up.
bool wait_dead(const othread_info &info, int timeout_ms) {
  struct pollfd entry = {othread_thread_dead_fd(&info), POLLIN, 0};
  if (entry.fd < 0) return false;
  return poll(&entry, 1, timeout_ms) == 1 && entry.revents == POLLHUP;
}

bool run_in_thread(othread_info &info, const char *name, std::function<void()> body) {
  if (othread_start(&info, name, call_body, &body) != 0) return false;
  if (!wait_dead(info)) return false;
  return othread_is_alive(&info) == 0;
}

// Returns 0 when the attributes cannot be read.
size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace othread_test
