// Preloaded into a daemon under test in place of the C library's syslog(3):
// each message becomes one line "FACILITY.PRIORITY IDENT: TEXT" appended to
// the file that HOLDD_TEST_SYSLOG names, so that tests read what the daemon
// logs without a syslog daemon. The fortified entry points are covered too.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char ident_text[64] = "";
int default_facility = LOG_USER;

const char *facility_name(int facility) {
  switch (facility) {
    case LOG_DAEMON: return "daemon";
    case LOG_USER: return "user";
    default: return "other";
  }
}

const char *priority_name(int priority) {
  static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  return names[priority & LOG_PRIMASK];
}

void record(int priority, const char *format, va_list arguments) {
  const char *file = getenv("HOLDD_TEST_SYSLOG");
  if (!file) return;
  const int facility = (priority & LOG_FACMASK) ? (priority & LOG_FACMASK) : default_facility;
  char text[2048];
  int n = snprintf(text, sizeof text, "%s.%s %s: ", facility_name(facility), priority_name(priority), ident_text);
  n += vsnprintf(text + n, sizeof text - static_cast<size_t>(n) - 1, format, arguments);
  if (n > static_cast<int>(sizeof text) - 2) n = static_cast<int>(sizeof text) - 2;
  text[n++] = '\n';
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of several processes do not mix.
  const ssize_t written = write(fd, text, static_cast<size_t>(n));
  static_cast<void>(written);
  close(fd);
}

}  // namespace

// The build hides symbols by default: these must interpose.
#define CAPTURE_API __attribute__((visibility("default")))

extern "C" {

CAPTURE_API void openlog(const char *ident, int, int facility) {
  snprintf(ident_text, sizeof ident_text, "%s", ident ? ident : "");
  default_facility = facility;
}

CAPTURE_API void closelog(void) {}

CAPTURE_API void vsyslog(int priority, const char *format, va_list arguments) { record(priority, format, arguments); }

CAPTURE_API void syslog(int priority, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  record(priority, format, arguments);
  va_end(arguments);
}

CAPTURE_API void __vsyslog_chk(int priority, int, const char *format, va_list arguments) { record(priority, format, arguments); }

CAPTURE_API void __syslog_chk(int priority, int, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  record(priority, format, arguments);
  va_end(arguments);
}

}  // extern "C"
