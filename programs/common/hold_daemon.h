// The hold daemon of a device library: puts the device into program mode,
// detaches (or, with --foreground, stays the process its service manager
// started) and keeps it there with a keep-alive request every 30 seconds
// until SIGINT. pic24_holdd and kx_pic24_holdd differ only in their device.
//
// What it has to say once its standard streams are closed goes to the system
// log: the start, a keep-alive that fails after one that worked, the first
// one that works again, and the stop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "access_hint.h"
#include "pic24_common/pic24_common.h"

namespace hold_daemon {

struct Device {
  const char *program;  // name in the usage text and in the system log
  const char *name;     // name of the device in the messages
  const char *path;     // its device file, named in the start-up line
  pic24_status (*open)();
  pic24_status (*enter_program_mode)();
  pic24_status (*keep_alive)();
  pic24_status (*close)();
  const char *(*last_error)();
  // The device's IRQ pin, when it has one (else both null): whether the open
  // exported it (1) or found it exported (0, -1 when not open), and the
  // request that close unexport a pin the open found exported.
  int (*irq_pin_exported)();
  pic24_status (*adopt_irq_pin)();
};

constexpr unsigned kKeepAliveIntervalS = 30;

// The option that keeps the daemon in the foreground, for a service manager
// that runs it as its main process and waits for its readiness message.
constexpr const char kForegroundOption[] = "--foreground";

// The lines of the system log (syslog(3), facility LOG_DAEMON, the program's
// name as ident); the manual pages list them.
constexpr const char kLogStarted[] = "started: %s on %s in program mode, keep-alive every %u s";
constexpr const char kLogKeepAliveFailed[] = "keep-alive failed: %s";
constexpr const char kLogKeepAliveWorksAgain[] = "keep-alive works again after %u failure%s";
constexpr const char kLogStopped[] = "stopped on SIGINT";
constexpr const char kLogNotifyFailed[] = "cannot notify the service manager (%s): %s";
constexpr const char kLogIrqPinAdopted[] = "IRQ pin left exported by an earlier instance: unexported at stop";
constexpr const char kLogIrqPinNotRecorded[] = "cannot record the IRQ pin's export in %s: %s";

// The file in the service's runtime directory that says: the IRQ pin was
// exported by an instance of this daemon and has not been unexported.
constexpr const char kIrqPinMarker[] = "irq-pin-exported";

inline volatile sig_atomic_t stop_requested = 0;

inline void on_sigint(int) { stop_requested = 1; }

// Where log lines go: syslog(3) in the daemon, a recorder in tests.
using LogSink = void (*)(int priority, const char *line);

inline void system_log(int priority, const char *line) { syslog(priority, "%s", line); }

class Log {
 public:
  explicit Log(LogSink sink) : sink_(sink) {}

  __attribute__((format(printf, 3, 4))) void line(int priority, const char *format, ...) const {
    char text[1280];  // room for a library's 1024-byte error text
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    sink_(priority, text);
  }

 private:
  LogSink sink_;
};

// Turns keep-alive outcomes into log lines: the first failure after a
// success (the start counts as one) with the library's text, and the first
// success after failures with their number. Nothing for a success that
// follows a success, nothing for a failure that follows a failure.
class KeepAliveReport {
 public:
  KeepAliveReport(const Log &log, const Device &device) : log_(log), device_(device) {}

  void outcome(pic24_status status) {
    if (status == PIC24_OK) {
      if (failures_ > 0) log_.line(LOG_NOTICE, kLogKeepAliveWorksAgain, failures_, failures_ == 1 ? "" : "s");
      failures_ = 0;
    } else if (failures_++ == 0) {
      log_.line(LOG_ERR, kLogKeepAliveFailed, device_.last_error());
    }
  }

 private:
  const Log &log_;
  const Device &device_;
  unsigned failures_ = 0;
};

// The running daemon: a keep-alive, then the interval's wait, until SIGINT.
// wait_interval returns early when SIGINT came, and sets stop_requested.
template <class Wait>
void keep_alive_loop(const Device &device, const Log &log, Wait wait_interval) {
  KeepAliveReport report(log, device);
  while (!stop_requested) {
    report.outcome(device.keep_alive());
    wait_interval();
  }
}

// Waits out the keep-alive interval, or until SIGINT. The daemon keeps
// SIGINT blocked everywhere else, so one that came during a keep-alive is
// pending here and ends the wait at once; one that comes during the wait
// ends it when it comes. Either way no signal falls between a test of the
// flag and the start of the wait.
inline void wait_interval(const sigset_t &sigint) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const struct timespec end = {now.tv_sec + static_cast<time_t>(kKeepAliveIntervalS), now.tv_nsec};
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) return;
    if (sigtimedwait(&sigint, nullptr, &left) == SIGINT) {
      stop_requested = 1;
      return;
    }
    if (errno == EAGAIN) return;  // the interval is over
    // EINTR (the process was stopped and continued): wait for the rest.
  }
}

// Sends `state` ("READY=1", "STOPPING=1") to the service manager through the
// datagram socket that NOTIFY_SOCKET names: a path, or an abstract name
// written with a leading '@'. The sender's process is the service's main
// process. 0 when sent or when no service manager asks for it; -1 with errno.
inline int notify_service_manager(const char *state) {
  const char *name = getenv("NOTIFY_SOCKET");
  if (!name || !*name) return 0;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (name[0] != '/' && name[0] != '@') return errno = EAFNOSUPPORT, -1;
  if (length < 2 || length > sizeof address.sun_path) return errno = EINVAL, -1;
  memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const size_t n = strlen(state);
  const ssize_t sent = sendto(fd, state, n, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&address), size);
  const int error = errno;
  close(fd);
  errno = error;
  if (sent < 0) return -1;
  return static_cast<size_t>(sent) == n ? 0 : (errno = EMSGSIZE, -1);
}

// The IRQ pin across instances of the service. The library unexports at close
// only a pin its open exported, and takes a pin it finds exported for another
// program's. A killed daemon leaves its pin exported; the next one would find
// it so and leave it exported at its own stop. The runtime directory that the
// service manager names in RUNTIME_DIRECTORY (kept until reboot, as an export
// is) holds a marker while a pin this service exported is exported: found
// with the pin exported, it says the pin is this service's own, and the new
// instance adopts it. The marker goes before close unexports the pin, so a
// daemon killed between the two leaves a pin without a marker: exported for
// good, never taken from another program. Without RUNTIME_DIRECTORY (started
// by hand) the library's rule alone holds.
class IrqPinMarker {
 public:
  enum class Outcome { None, Recorded, Adopted, NotRecorded };

  explicit IrqPinMarker(const Device &device) : device_(device) {
    const char *directory = getenv("RUNTIME_DIRECTORY");
    if (!device.irq_pin_exported || !directory || !*directory) return;
    path_ = directory;
    path_ = path_.substr(0, path_.find(':'));  // the first, if several are named
    path_ += '/';
    path_ += kIrqPinMarker;
  }

  // After the open: records a pin the open exported, adopts one an earlier
  // instance left exported.
  Outcome after_open() {
    if (path_.empty()) return Outcome::None;
    const int exported = device_.irq_pin_exported();
    if (exported == 1) {
      const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return error_ = errno, Outcome::NotRecorded;
      close(fd);
      owned_ = true;
      return Outcome::Recorded;
    }
    struct stat st;
    if (exported == 0 && stat(path_.c_str(), &st) == 0 && device_.adopt_irq_pin() == PIC24_OK) {
      owned_ = true;
      return Outcome::Adopted;
    }
    return Outcome::None;
  }

  // Before close, which unexports the pin this instance owns.
  void before_close() {
    if (owned_) unlink(path_.c_str());
    owned_ = false;
  }

  const std::string &path() const { return path_; }
  int error() const { return error_; }

 private:
  const Device &device_;
  std::string path_;
  bool owned_ = false;
  int error_ = 0;
};

// Started with standard streams closed (by a supervisor that closed its own),
// the device would get descriptors 0 to 2, which the daemon later closes as
// its streams: /dev/null takes every free number below 3 first.
inline void occupy_standard_descriptors() {
  for (;;) {
    // Not close-on-exec: below 3 it stands for a standard stream.
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

// Leaves the foreground: two forks around setsid(); only the grandchild
// returns. The parents exit without closing the device, whose descriptors
// (and exported IRQ pin) the grandchild inherits.
inline void detach() {
  if (fork() != 0) _exit(0);
  setsid();
  if (fork() != 0) _exit(0);
}

inline int run(int argc, char **argv, const Device &device) {
  occupy_standard_descriptors();
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fprintf(stderr,
            "USAGE: %s\n"
            "Daemon process that sends keep-alive commands to the\n"
            "%s to keep it in program mode.\n",
            device.program, device.name);
    return 0;
  }
  bool foreground = false;
  for (int i = 1; i < argc; ++i) foreground = foreground || strcmp(argv[i], kForegroundOption) == 0;

  if (device.open() != PIC24_OK) {
    fprintf(stderr, "Failed to open %s: %s\n", device.name, device.last_error());
    access_hint::print(device.program, device.last_error());
    return 1;
  }
  IrqPinMarker marker(device);
  const IrqPinMarker::Outcome pin = marker.after_open();
  const auto close_device = [&] {
    marker.before_close();
    device.close();
  };
  if (device.enter_program_mode() != PIC24_OK) {
    // No daemon is left: a supervisor must see a failed start.
    fprintf(stderr, "%s failed to switch to program mode: %s\n", device.name, device.last_error());
    close_device();
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: SIGINT must end the wait
  // SIGINT stays blocked outside the interval's wait (see wait_interval).
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigprocmask(SIG_BLOCK, &sigint, nullptr) != 0) {
    fputs("Failed to set SIGINT signal handler.\n", stderr);
    close_device();
    return 1;
  }

  fclose(stdin);
  fclose(stdout);
  fclose(stderr);
  if (!foreground) detach();

  openlog(device.program, LOG_PID, LOG_DAEMON);
  const Log log(system_log);
  log.line(LOG_INFO, kLogStarted, device.name, device.path, kKeepAliveIntervalS);
  if (pin == IrqPinMarker::Outcome::Adopted) log.line(LOG_NOTICE, "%s", kLogIrqPinAdopted);
  if (pin == IrqPinMarker::Outcome::NotRecorded)
    log.line(LOG_WARNING, kLogIrqPinNotRecorded, marker.path().c_str(), strerror(marker.error()));
  if (foreground && notify_service_manager("READY=1") != 0)
    log.line(LOG_ERR, kLogNotifyFailed, "READY=1", strerror(errno));

  keep_alive_loop(device, log, [&sigint] { wait_interval(sigint); });

  if (foreground && notify_service_manager("STOPPING=1") != 0)
    log.line(LOG_ERR, kLogNotifyFailed, "STOPPING=1", strerror(errno));
  close_device();
  log.line(LOG_INFO, "%s", kLogStopped);
  closelog();
  return 0;
}

}  // namespace hold_daemon
