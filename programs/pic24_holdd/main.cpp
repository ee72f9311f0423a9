// pic24_holdd: puts the PIC24 into program mode, detaches and keeps it there
// with a keep-alive command every 30 seconds until SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "pic24/pic24.h"

namespace {

constexpr unsigned kKeepAliveIntervalS = 30;

volatile sig_atomic_t stop_requested = 0;

void on_sigint(int) { stop_requested = 1; }

int usage() {
  fputs("USAGE: pic24_holdd\n"
        "Daemon process that sends keep-alive commands to the\n"
        "PIC24 to keep it in program mode.\n",
        stderr);
  return 0;
}

// Leaves the foreground: two forks around setsid(); only the grandchild
// returns. The parents exit without closing the device, whose descriptors and
// exported IRQ pin the grandchild inherits.
void detach() {
  if (fork() != 0) _exit(0);
  setsid();
  if (fork() != 0) _exit(0);
}

// Started with standard streams closed (by a supervisor that closed its own),
// the device would get descriptors 0 to 2, which the daemon later closes as
// its streams: /dev/null takes every free number below 3 first.
void occupy_standard_descriptors() {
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

// Sleeps the interval; a SIGINT ends the sleep early.
void sleep_interval() {
  struct timespec interval = {kKeepAliveIntervalS, 0};
  nanosleep(&interval, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  occupy_standard_descriptors();
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) return usage();

  if (pic24_open() != PIC24_OK) {
    fprintf(stderr, "Failed to open PIC24: %s\n", pic24_last_error());
    return 1;
  }
  if (pic24_enter_program_mode() != PIC24_OK) {
    fprintf(stderr, "PIC24 failed to switch to program mode: %s\n", pic24_last_error());
    pic24_close();
    return 0;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: SIGINT must end the sleep
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    fputs("Failed to set SIGINT signal handler.\n", stderr);
    pic24_close();
    return 0;
  }

  fclose(stdin);
  fclose(stdout);
  fclose(stderr);
  detach();

  while (!stop_requested) {
    pic24_keep_alive();
    sleep_interval();
  }
  pic24_close();
  return 0;
}
