// pic24_rtc_source: shows which oscillator drives the PIC24's real-time clock
// and, given "SOSC" or "LPRC", switches to it and reads it back.
#include <cstdio>
#include <cstring>

#include "access_hint.h"
#include "pic24/pic24.h"

namespace {

// Clock sources by name, as the command line gives them.
struct Source {
  const char *name;
  unsigned value;
};
constexpr Source kSources[] = {{"SOSC", PIC24_RTC_SOSC}, {"LPRC", PIC24_RTC_LPRC}};

// Maps the value read back to a name: zero is shown as SOSC and any other value as LPRC, so an
// unexpected value still prints as LPRC.
const char *source_name(int value) { return value != 0 ? "LPRC" : "SOSC"; }

// Closes the device that main opened before handing back the status; the result of pic24_close is
// ignored, so a failing close never changes the exit status.
int close_and_exit(int status) {
  pic24_close();
  return status;
}

// format must hold exactly one %s, which receives the library's last error text; the device is
// then closed and 1 returned.
int failure(const char *format) {
  fprintf(stderr, format, pic24_last_error());
  return close_and_exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (pic24_open() != PIC24_OK) {
    fprintf(stderr, "Failed to open PIC24: %s\n", pic24_last_error());
    access_hint::print("pic24_rtc_source", pic24_last_error());
    return 1;
  }
  if (pic24_enter_program_mode() != PIC24_OK) return failure("PIC24 failed to switch to program mode: %s\n");
  int current = 0;
  if (pic24_get_rtc_clock_source(&current) != PIC24_OK) return failure("Failed to obtain PIC24 RTC clock source: %s\n");
  printf("PIC24 clock source is '%s'\n", source_name(current));
  fflush(stdout);
  // Without an argument the current source has been printed, but the exit status is still 1.
  if (argc < 2) return close_and_exit(1);

  const Source *wanted = nullptr;
  // Names are compared exactly, so case matters: "sosc" matches nothing and leads to the usage
  // message.
  for (const Source &source : kSources)
    if (strcmp(argv[1], source.name) == 0) wanted = &source;
  if (!wanted) {
    fputs("To set RTC clock source use 'SOSC' to switch to the external crystal and 'LPRC' for the internal RC.\n",
          stderr);
    return close_and_exit(1);
  }
  if (pic24_set_rtc_clock_source(wanted->value) != PIC24_OK) return failure("Failed to set RTC clock source: %s\n");
  int confirmed = 0;
  if (pic24_get_rtc_clock_source(&confirmed) != PIC24_OK)
    return failure("Failed to obtain PIC24 RTC clock source: %s\n");
  // The value read back must equal the one written; if the clock ends up on another source, this
  // is reported as a failure rather than as success.
  if (static_cast<unsigned>(confirmed) != wanted->value) {
    fputs("Failed to set PIC24  RTC clock source for unknown reason\n", stderr);
    return close_and_exit(1);
  }
  printf("Set RTC clock source to '%s'\n", wanted->name);
  return close_and_exit(0);
}
