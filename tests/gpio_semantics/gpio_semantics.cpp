/*
 * Checks, case by case, how GPIO sysfs behaves: exporting, direction and edge files, value reads,
 * and poll edge marks with their re-arming and removal. Every file and poll call goes through the
 * platform table returned by pic24::platform(), so the same cases run against whichever table is
 * installed. run() builds one Context from the Setup and refuses to start if the pin directory
 * already exists or no pull is given. It then runs each entry of kCases in order, and each returns
 * "" or a text saying what went wrong. The cases share the Context's exported_here flag, which
 * tells run() whether to unexport the pin at the end.
 */
#include "gpio_semantics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"

namespace gpio_semantics {
namespace {

using Clock = std::chrono::steady_clock;

// Every call the cases make goes through the installed table, so a test can swap the table and
// plant faults in what the cases see.
const pic24_platform &os() { return pic24::platform(); }

std::string errno_name(int err) {
  // strerrorname_np is a glibc extension that gives the symbolic name, such as "EBUSY", and null
  // for values it does not know; the number is printed then.
  const char *name = strerrorname_np(err);
  return name ? name : "errno " + std::to_string(err);
}

std::string revents_text(short revents) {
  std::string text;
  // Joins the names of the set bits with '|', so POLLPRI together with POLLERR gives
  // "POLLPRI|POLLERR".
  for (const auto &[bit, name] : {std::pair<short, const char *>{POLLIN, "POLLIN"},
                                  {POLLPRI, "POLLPRI"},
                                  {POLLOUT, "POLLOUT"},
                                  {POLLERR, "POLLERR"},
                                  {POLLHUP, "POLLHUP"},
                                  {POLLNVAL, "POLLNVAL"}})
    if (revents & bit) text += (text.empty() ? "" : "|") + std::string(name);
  // No bit set prints as "0" rather than an empty string.
  return text.empty() ? "0" : text;
}

// What a call through the seam returned: its result, and errno when it failed.
struct Outcome {
  long long result;
  int err;
  // Any negative result prints as "-1" followed by the errno name, such as "-1 EBUSY".
  std::string text() const { return result < 0 ? "-1 " + errno_name(err) : std::to_string(result); }
};

template <class Call>
Outcome outcome(Call call) {
  // Cleared first so that a failing call which does not set errno reports 0 rather than a stale
  // value; errno is kept only when the result is negative.
  errno = 0;
  const long long result = call();
  return {result, result < 0 ? errno : 0};
}

// A descriptor opened through the seam, closed through it.
class Fd {
 public:
  // -1 means no descriptor, and reset() skips closing it, so a failed open can be held safely.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // Not copyable, so each descriptor is closed once, by its one owner.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    // Closes through the seam, so wrappers that track descriptors see the close.
    if (fd_ >= 0) os().close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Polled {
  int ready;
  short revents;
  int err;
  std::string text() const {
    if (ready < 0) return "poll failed with " + errno_name(err);
    return "ready " + std::to_string(ready) + ", revents " + revents_text(revents);
  }
  // True only for exactly one ready descriptor with exactly POLLPRI and POLLERR; any extra bit
  // such as POLLIN, or a missing one, fails.
  bool edge() const { return ready == 1 && revents == (POLLPRI | POLLERR); }
  // Nothing ready and no bits at all: the descriptor holds no mark.
  bool quiet() const { return ready == 0 && revents == 0; }
};

// Waits on the value file as the library does: POLLPRI|POLLERR.
Polled poll_fd(int fd, long timeout_ms) {
  // Asks for POLLPRI and POLLERR only; POLLIN is not requested.
  pollfd entry{fd, POLLPRI | POLLERR, 0};
  // Milliseconds split into seconds and nanoseconds: 2500 gives {2, 500000000}, and 0 gives a poll
  // that returns at once.
  const timespec limit{static_cast<time_t>(timeout_ms / 1000), (timeout_ms % 1000) * 1000000};
  errno = 0;
  // The seam's poll takes a timespec limit rather than an int of milliseconds.
  const int ready = os().poll(&entry, 1, &limit);
  return {ready, entry.revents, ready < 0 ? errno : 0};
}

// A thread asleep in poll on a value file, joined when this goes out of scope.
class Sleeper {
 public:
  Sleeper(int fd, long timeout_ms, const std::function<void()> &starting) {
    // Called on the calling thread before the new thread exists, so a baseline it records predates
    // this sleeper's wait.
    if (starting) starting();
    thread_ = std::thread([this, fd, timeout_ms] {
      // Publishes the thread id; 0 until then, and wait_asleep skips checks while it is 0.
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
      const auto start = Clock::now();
      // result_ and slept_us_ are written by the thread and may be read only after join(), which
      // orders those writes before the reads.
      result_ = poll_fd(fd, timeout_ms);
      slept_us_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    });
  }
  // Joining here keeps an early return in a case from destroying a joinable std::thread, which
  // would terminate the program.
  ~Sleeper() { join(); }
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;

  // Waits up to 20 s until the thread sleeps in poll.
  bool wait_asleep(const std::function<bool(pid_t)> &asleep) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const pid_t tid = tid_.load();
      // The asleep predicate is polled every millisecond; false after 20 s means the thread never
      // blocked.
      if (tid > 0 && asleep(tid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const Polled &result() const { return result_; }  // after join()
  long long slept_us() const { return slept_us_; }
  // Whole milliseconds, truncated: 499999 µs prints as "499 ms".
  std::string slept_text() const { return std::to_string(slept_us_ / 1000) + " ms"; }

 private:
  std::atomic<pid_t> tid_{0};
  // Reads as a failed poll with errno 0 until the thread has stored its result.
  Polled result_{-1, 0, 0};
  long long slept_us_ = 0;
  std::thread thread_;
};

class Context {
 public:
  explicit Context(const Setup &setup) : setup_(setup) {
    char name[32];
    // Pins below 96 use bank letter and offset: 16 gives "pioA16", 40 gives "pioB8", 95 gives
    // "pioC31"; others give "gpioN".
    if (setup.pin < 96)
      snprintf(name, sizeof name, "pio%c%u", 'A' + setup.pin / 32, setup.pin % 32);
    else
      snprintf(name, sizeof name, "gpio%u", setup.pin);
    pin_dir_ = setup.gpio_root + "/" + name;
  }

  const Setup &setup() const { return setup_; }
  std::string root_file(const char *name) const { return setup_.gpio_root + "/" + name; }
  std::string pin_dir() const { return pin_dir_; }
  std::string attr(const char *name) const { return pin_dir_ + "/" + name; }
  std::string number() const { return std::to_string(setup_.pin); }
  // Set by whichever case exports the pin and cleared after a successful unexport; run() unexports
  // at the end only while this is true.
  bool exported_here = false;

  // Writes text with one write() as the library does: the outcome of the write.
  Outcome write_file(const std::string &path, const std::string &text) const {
    // A single write() call, so a short write shows as a result other than text.size() rather than
    // being retried.
    Fd file(os().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0));
    // A failed open reports its own errno as the outcome; the Fd holds -1 and closes nothing.
    if (file.get() < 0) return {-1, errno};
    return outcome([&] { return os().write(file.get(), text.data(), text.size()); });
  }

  // The whole contents, read one byte at a time; "<ERRNO>" when a call fails.
  std::string read_file(const std::string &path) const {
    Fd file(os().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    // A failed open yields text such as "<open: ENOENT>", which never equals an expected value.
    if (file.get() < 0) return "<open: " + errno_name(errno) + ">";
    return read_rest(file.get());
  }

  static std::string read_rest(int fd) {
    std::string text;
    // At most 64 reads, so a file that never reaches end-of-file cannot loop forever; that case
    // ends in "<no end>".
    for (int i = 0; i < 64; ++i) {
      char byte;
      const ssize_t got = os().read(fd, &byte, 1);
      // Keeps the bytes read so far and appends the errno name.
      if (got < 0) return text + "<" + errno_name(errno) + ">";
      if (got == 0) return text;
      text += byte;
    }
    return text + "<no end>";
  }

  // 0 and the file type, or the errno of a failed stat.
  int stat_type(const std::string &path, mode_t *type) const {
    struct stat st{};
    // Returns errno, so callers can tell an absent path (ENOENT) from other failures; type is left
    // as it was on failure.
    if (os().stat(path.c_str(), &st) != 0) return errno;
    *type = st.st_mode & S_IFMT;
    return 0;
  }

  // The pin exported, as an input with edge "both": "" or what went wrong.
  std::string ensure_exported() {
    mode_t type = 0;
    // Any stat failure is taken as "not exported" and triggers an export; an exported pin skips
    // straight to direction and edge.
    if (stat_type(pin_dir_, &type) != 0) {
      const Outcome exported = write_file(root_file("export"), number());
      // Success means every byte was written: for pin 16, "16" must return 2.
      if (exported.result != static_cast<long long>(number().size()))
        return "export of " + number() + " returned " + exported.text();
      // Set as soon as the export succeeds, so run() still unexports if a later step fails.
      exported_here = true;
    }
    const Outcome direction = write_file(attr("direction"), "in");
    // 2 is the length of "in", and 4 below is the length of "both": the write must take the whole
    // text.
    if (direction.result != 2) return "write of \"in\" to direction returned " + direction.text();
    const Outcome edge = write_file(attr("edge"), "both");
    if (edge.result != 4) return "write of \"both\" to edge returned " + edge.text();
    return "";
  }

  // Opens the value file as the library does and reads it to its end.
  std::string open_value(Fd &fd) const {
    // Opened non-blocking, the flags the sleeper and re-arm cases depend on.
    fd.reset(os().open(attr("value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) return "open of " + attr("value") + " failed with " + errno_name(errno);
    // Reading to end-of-file takes the mark that a fresh descriptor carries and leaves the
    // position at the end; only "0\n" or "1\n" is accepted.
    const std::string drained = read_rest(fd.get());
    if (drained != "0\n" && drained != "1\n") return "reading the fresh value file gave \"" + drained + "\"";
    return "";
  }

  std::string pull(int level) const {
    // The Setup's pull returns 0 or an errno.
    const int err = setup_.pull(level);
    return err == 0 ? "" : "pull to " + std::to_string(level) + " failed with " + errno_name(err);
  }

  // Drives the line to level and waits until fd reports the edge.
  std::string edge_to(int level, int fd) const {
    if (std::string failed = pull(level); !failed.empty()) return failed;
    // A required edge may take up to edge_deadline_ms; it must show exactly as POLLPRI|POLLERR.
    const Polled polled = poll_fd(fd, setup_.edge_deadline_ms);
    if (!polled.edge())
      return "after a pull to " + std::to_string(level) + ", waiting up to " + std::to_string(setup_.edge_deadline_ms) +
             " ms gave " + polled.text() + " (expected ready 1, revents POLLPRI|POLLERR)";
    return "";
  }

  // Re-arms as the library does before this change: rewind, read one byte.
  // "" when that worked and the byte is the level expected.
  static std::string rearm_seek(int fd, char level) {
    // lseek returns the new offset, so anything but 0 means the rewind failed.
    const Outcome rewound = outcome([fd] { return os().lseek(fd, 0, SEEK_SET); });
    if (rewound.result != 0) return "lseek(0) returned " + rewound.text();
    char byte = 0;
    const Outcome got = outcome([&] { return os().read(fd, &byte, 1); });
    if (got.result != 1) return "read of one byte returned " + got.text();
    // level is '0' or '1', compared with the raw byte read at offset 0.
    if (byte != level) return std::string("read gave '") + byte + "', expected '" + level + "'";
    return "";
  }

  // Re-arms with one read at offset 0, whatever the file position.
  static std::string rearm_pread(int fd, char level) {
    char byte = 0;
    // pread leaves the file position unchanged, so after the drain it stays at the end while the
    // byte at offset 0 is still read.
    const Outcome got = outcome([&] { return os().pread(fd, &byte, 1, 0); });
    if (got.result != 1) return "pread of one byte at 0 returned " + got.text();
    if (byte != level) return std::string("pread gave '") + byte + "', expected '" + level + "'";
    return "";
  }

  static std::string expect_quiet(int fd, const char *what) {
    // A zero timeout checks the current state once without blocking.
    const Polled polled = poll_fd(fd, 0);
    return polled.quiet() ? "" : std::string(what) + ": poll gave " + polled.text() + " (expected ready 0)";
  }

  static std::string expect_edge_pending(int fd, const char *what) {
    const Polled polled = poll_fd(fd, 0);
    return polled.edge() ? ""
                         : std::string(what) + ": poll gave " + polled.text() +
                               " (expected ready 1, revents POLLPRI|POLLERR)";
  }

 private:
  const Setup &setup_;
  std::string pin_dir_;
};

// Runs the checks of a case in turn: the first that fails ends it.
template <class... Checks>
std::string first_failure(Checks &&...checks) {
  std::string failed;
  ((failed.empty() ? (void)(failed = checks()) : (void)0), ...);
  return failed;
}

// --- The cases ---------------------------------------------------------------

std::string export_creates_directory(Context &c) {
  mode_t type = 0;
  const int before = c.stat_type(c.pin_dir(), &type);
  // The pin directory must be absent beforehand; run() checks this at the start, and this case
  // runs first.
  if (before == 0) return c.pin_dir() + " exists before the export";
  if (before != ENOENT) return "stat of " + c.pin_dir() + " failed with " + errno_name(before) + ", expected ENOENT";
  const Outcome exported = c.write_file(c.root_file("export"), c.number());
  if (exported.result != static_cast<long long>(c.number().size()))
    return "write of \"" + c.number() + "\" to export returned " + exported.text();
  // Recorded before the stat checks so the pin is unexported by run() even if they fail.
  c.exported_here = true;
  const int after = c.stat_type(c.pin_dir(), &type);
  if (after != 0) return "stat of " + c.pin_dir() + " after the export failed with " + errno_name(after);
  if (type != S_IFDIR) return c.pin_dir() + " is no directory";
  return "";
}

std::string second_export_is_busy(Context &c) {
  if (std::string failed = c.ensure_exported(); !failed.empty()) return failed;
  const Outcome again = c.write_file(c.root_file("export"), c.number());
  // Exactly -1 with EBUSY; a write that claims success fails the case.
  if (again.result != -1 || again.err != EBUSY) return "second export returned " + again.text() + ", expected -1 EBUSY";
  return "";
}

std::string direction_and_edge(Context &c) {
  if (std::string failed = c.ensure_exported(); !failed.empty()) return failed;
  const std::string direction = c.read_file(c.attr("direction"));
  // sysfs attributes read back with a trailing newline.
  if (direction != "in\n") return "direction reads \"" + direction + "\", expected \"in\\n\"";
  const std::string edge = c.read_file(c.attr("edge"));
  if (edge != "both\n") return "edge reads \"" + edge + "\", expected \"both\\n\"";
  return "";
}

std::string value_reads_level(Context &c) {
  if (std::string failed = c.ensure_exported(); !failed.empty()) return failed;
  // High first, then low, which leaves the line low for the following cases.
  for (int level : {1, 0}) {
    if (std::string failed = c.pull(level); !failed.empty()) return failed;
    const std::string expected = std::to_string(level) + "\n";
    const std::string value = c.read_file(c.attr("value"));
    if (value != expected) return "after a pull to " + std::to_string(level) + " value reads \"" + value + "\"";
  }
  return "";
}

std::string fresh_descriptor_reports(Context &c) {
  if (std::string failed = c.ensure_exported(); !failed.empty()) return failed;
  // Opened directly rather than through open_value, which would drain the file and take the mark
  // this case inspects.
  Fd fd(os().open(c.attr("value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) return "open of the value file failed with " + errno_name(errno);
  // Two zero-timeout polls show that polling alone does not clear the mark; one read of a byte
  // does.
  return first_failure([&] { return Context::expect_edge_pending(fd.get(), "fresh descriptor"); },
                       [&] { return Context::expect_edge_pending(fd.get(), "fresh descriptor, again"); },
                       [&] {
                         char byte;
                         const Outcome got = outcome([&] { return os().read(fd.get(), &byte, 1); });
                         return got.result == 1 ? "" : "first read returned " + got.text();
                       },
                       [&] { return Context::expect_quiet(fd.get(), "after its first read"); });
}

std::string edge_wakes_sleeper(Context &c) {
  Fd fd;
  // The line is low before the open, so the drain in open_value takes the initial mark and the
  // sleeper waits for the rising edge alone.
  return first_failure([&] { return c.ensure_exported(); }, [&] { return c.pull(0); },
                       [&] { return c.open_value(fd); },
                       [&] {
                         Sleeper sleeper(fd.get(), c.setup().edge_deadline_ms, c.setup().sleeper_starting);
                         // The pull happens only once the thread is blocked, so the edge must wake
                         // a sleeping poll, not one that had not yet started.
                         if (!sleeper.wait_asleep(c.setup().asleep_in_poll)) return std::string("the waiter never slept in poll");
                         const std::string pulled = c.pull(1);
                         // Joined before the pull's error is checked, so result() is read only
                         // after the thread has finished.
                         sleeper.join();
                         if (!pulled.empty()) return pulled;
                         if (!sleeper.result().edge())
                           return "the sleeper's poll gave " + sleeper.result().text() + " after " +
                                  sleeper.slept_text() + " (expected ready 1, revents POLLPRI|POLLERR)";
                         return std::string();
                       },
                       [&] { return Context::expect_edge_pending(fd.get(), "the mark stays until a read"); },
                       [&] { return Context::rearm_seek(fd.get(), '1'); },
                       [&] { return Context::expect_quiet(fd.get(), "after lseek and read"); });
}

std::string rearm_by_seek_and_read(Context &c) {
  Fd fd;
  // Starts high, so the first edge is falling and the second rising; each is re-armed by rewinding
  // and reading before the next.
  return first_failure([&] { return c.ensure_exported(); }, [&] { return c.pull(1); },
                       [&] { return c.open_value(fd); }, [&] { return c.edge_to(0, fd.get()); },
                       [&] { return Context::rearm_seek(fd.get(), '0'); },
                       [&] { return Context::expect_quiet(fd.get(), "after lseek and read"); },
                       [&] { return c.edge_to(1, fd.get()); }, [&] { return Context::rearm_seek(fd.get(), '1'); },
                       [&] { return Context::expect_quiet(fd.get(), "after the second lseek and read"); });
}

// The file position is at the end after the drain and after each pread.
std::string rearm_by_pread(Context &c) {
  Fd fd;
  // The same sequence as the lseek case, re-arming with pread, which never moves the position.
  return first_failure([&] { return c.ensure_exported(); }, [&] { return c.pull(1); },
                       [&] { return c.open_value(fd); }, [&] { return c.edge_to(0, fd.get()); },
                       [&] { return Context::rearm_pread(fd.get(), '0'); },
                       [&] { return Context::expect_quiet(fd.get(), "after pread"); },
                       [&] { return c.edge_to(1, fd.get()); }, [&] { return Context::rearm_pread(fd.get(), '1'); },
                       [&] { return Context::expect_quiet(fd.get(), "after the second pread"); });
}

std::string marks_per_descriptor(Context &c) {
  Fd a, b;
  return first_failure([&] { return c.ensure_exported(); }, [&] { return c.pull(0); },
                       [&] { return c.open_value(a); }, [&] { return c.open_value(b); },
                       [&] { return c.edge_to(1, a.get()); },
                       [&] {
                         // Polls b with the full deadline, although only a was waited on: the one
                         // edge must mark both descriptors.
                         const Polled polled = poll_fd(b.get(), c.setup().edge_deadline_ms);
                         return polled.edge() ? "" : "second descriptor: poll gave " + polled.text();
                       },
                       [&] { return Context::rearm_seek(a.get(), '1'); },
                       [&] { return Context::expect_quiet(a.get(), "first descriptor, re-armed"); },
                       [&] { return Context::expect_edge_pending(b.get(), "second descriptor, not re-armed"); },
                       [&] { return Context::rearm_seek(b.get(), '1'); },
                       [&] { return Context::expect_quiet(b.get(), "second descriptor, re-armed"); });
}

// Another process unexports the pin while this one sleeps in poll on its
// value file: the sleeper is not woken, but its poll, looking at the file once
// more at its time-out, reports it; later waits return at once, the file
// rewinds, reads fail with ENODEV, and the directory is gone.
std::string removal_wakes_nobody(Context &c) {
  Fd fd;
  return first_failure(
      [&] { return c.ensure_exported(); }, [&] { return c.open_value(fd); },
      [&] {
        // This sleeper uses sleeper_ms, since no edge is expected to end its wait.
        Sleeper sleeper(fd.get(), c.setup().sleeper_ms, c.setup().sleeper_starting);
        if (!sleeper.wait_asleep(c.setup().asleep_in_poll)) return std::string("the waiter never slept in poll");
        const Outcome removed = c.write_file(c.root_file("unexport"), c.number());
        // Joined before the unexport outcome is judged, so the sleeper's result and time are
        // final.
        sleeper.join();
        if (removed.result != static_cast<long long>(c.number().size()))
          return "write to unexport returned " + removed.text();
        // Cleared only after the unexport succeeded; a failed unexport leaves the flag set for
        // run()'s cleanup.
        c.exported_here = false;
        // Sleeping less than the time-out means the removal woke it: with sleeper_ms 500, anything
        // under 500000 µs fails.
        if (sleeper.slept_us() < c.setup().sleeper_ms * 1000)
          return "the sleeper was woken after " + sleeper.slept_text() + ", before its time-out of " +
                 std::to_string(c.setup().sleeper_ms) + " ms, with " + sleeper.result().text();
        if (!sleeper.result().edge())
          return "at its time-out the sleeper's poll gave " + sleeper.result().text() +
                 " (expected ready 1, revents POLLPRI|POLLERR)";
        return std::string();
      },
      [&] {
        mode_t type = 0;
        const int err = c.stat_type(c.pin_dir(), &type);
        // An err of 0 means the stat succeeded, printed as "success".
        return err == ENOENT ? "" : "stat of the removed directory gave " + (err ? errno_name(err) : "success");
      },
      [&] { return Context::expect_edge_pending(fd.get(), "a wait that begins after the removal"); },
      [&] {
        const Outcome rewound = outcome([&] { return os().lseek(fd.get(), 0, SEEK_SET); });
        return rewound.result == 0 ? "" : "lseek(0) after the removal returned " + rewound.text();
      },
      [&] {
        char byte;
        const Outcome got = outcome([&] { return os().read(fd.get(), &byte, 1); });
        return got.result == -1 && got.err == ENODEV ? "" : "read after the removal returned " + got.text();
      },
      [&] {
        char byte;
        const Outcome got = outcome([&] { return os().pread(fd.get(), &byte, 1, 0); });
        return got.result == -1 && got.err == ENODEV ? "" : "pread after the removal returned " + got.text();
      });
}

std::string new_export_keeps_old_descriptor_dead(Context &c) {
  Fd old_fd, fresh;
  return first_failure(
      [&] { return c.ensure_exported(); }, [&] { return c.open_value(old_fd); },
      [&] {
        // The pin is removed while old_fd is still open.
        const Outcome removed = c.write_file(c.root_file("unexport"), c.number());
        if (removed.result != static_cast<long long>(c.number().size()))
          return "write to unexport returned " + removed.text();
        c.exported_here = false;
        return std::string();
      },
      [&] { return c.ensure_exported(); },
      [&] {
        char byte;
        const Outcome got = outcome([&] { return os().read(old_fd.get(), &byte, 1); });
        return got.result == -1 && got.err == ENODEV ? "" : "read of the old descriptor returned " + got.text();
      },
      [&] {
        // Opened directly without a drain, so the new descriptor's initial mark can be checked.
        fresh.reset(os().open(c.attr("value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
        return fresh.get() >= 0 ? "" : "open of the new value file failed with " + errno_name(errno);
      },
      [&] { return Context::expect_edge_pending(fresh.get(), "the new descriptor"); });
}

struct Case {
  const char *name;
  std::string (*check)(Context &);
};

// The names double as result names and as what case_names() returns; code that looks a case up by
// its name must match this text exactly.
constexpr Case kCases[] = {
    {"export makes the pin directory", export_creates_directory},
    {"a second export fails with EBUSY", second_export_is_busy},
    {"direction and edge read back \"in\" and \"both\"", direction_and_edge},
    {"the value file reads the level and a newline", value_reads_level},
    {"a fresh descriptor reports POLLPRI|POLLERR until read", fresh_descriptor_reports},
    {"an edge wakes a sleeper; the mark stays until lseek and read", edge_wakes_sleeper},
    {"lseek and read re-arm on rising and falling edges", rearm_by_seek_and_read},
    {"pread(fd, &c, 1, 0) re-arms on rising and falling edges", rearm_by_pread},
    {"edge marks are per descriptor", marks_per_descriptor},
    {"unexport wakes no sleeper, its time-out reports it; later: POLLPRI|POLLERR, lseek ok, read and pread ENODEV",
     removal_wakes_nobody},
    {"a new export leaves an old descriptor dead; a new one reports", new_export_keeps_old_descriptor_dead},
};

}  // namespace

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const Case &c : kCases) names.emplace_back(c.name);
  return names;
}

std::vector<Result> run(const Setup &setup, const std::function<void(const Result &)> &report) {
  // A copy, so the kernel default can fill an empty asleep_in_poll without changing the caller's
  // Setup.
  Setup effective = setup;
  if (!effective.asleep_in_poll) effective.asleep_in_poll = kernel_says_asleep_in_poll;
  // Context keeps a reference to effective, which lives until run() returns.
  Context context(effective);
  std::vector<Result> results;
  // The cases export and unexport the pin: one that another user holds
  // exported is left alone.
  mode_t type = 0;
  // In order: no pull, a pin already exported by someone else, or the outcome of pulling the line
  // low; "" from pull(0) also leaves the line low for the first case.
  const std::string start = !effective.pull ? "no way to pull the line"
                      : context.stat_type(context.pin_dir(), &type) == 0
                          ? context.pin_dir() + " exists: unexport the pin first"
                          : context.pull(0);
  if (!start.empty()) {
    // A setup failure yields one result named "setup" and no case runs.
    results.push_back({"setup", false, start});
    if (report) report(results.back());
    return results;
  }
  for (const Case &c : kCases) {
    std::string detail = c.check(context);
    results.push_back({c.name, detail.empty(), detail});
    if (report) report(results.back());
  }
  // Unexports only a pin this run exported; the outcome of that write is ignored.
  if (context.exported_here) context.write_file(context.root_file("unexport"), context.number());
  return results;
}

bool kernel_says_asleep_in_poll(pid_t tid) {
  // The file starts with the number of the system call the thread is blocked in, or with text such
  // as "running".
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // Anything not starting with a digit counts as not asleep, which also rejects the "-1" shown
  // when the thread is blocked outside a system call.
  if (got <= 0 || text[0] < '0' || text[0] > '9') return false;  // "running"
  // strtol reads only the leading number and stops at the space that follows.
  const long number = std::strtol(text, nullptr, 10);
#ifdef SYS_ppoll_time64
  // Accepts poll, ppoll or ppoll_time64, each only where the architecture defines that call.
  if (number == SYS_ppoll_time64) return true;
#endif
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

int write_pull_file(const std::string &path, int level) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const char text = level ? '1' : '0';
  const ssize_t written = ::write(fd, &text, 1);
  // A write of 0 bytes is reported as EIO; errno is captured before close() can change it.
  const int err = written < 0 ? errno : written == 1 ? 0 : EIO;
  ::close(fd);
  return err;
}

}  // namespace gpio_semantics
