// The hold daemon of a device library: puts the device into program mode,
// detaches and keeps it there with a keep-alive request every 30 seconds
// until SIGINT. pic24_holdd and kx_pic24_holdd differ only in their device.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "access_hint.h"
#include "pic24_common/pic24_common.h"

namespace hold_daemon {

struct Device {
  const char *program;  // name in the usage text
  const char *name;     // name of the device in the messages
  pic24_status (*open)();
  pic24_status (*enter_program_mode)();
  pic24_status (*keep_alive)();
  pic24_status (*close)();
  const char *(*last_error)();
};

constexpr unsigned kKeepAliveIntervalS = 30;

inline volatile sig_atomic_t stop_requested = 0;

inline void on_sigint(int) { stop_requested = 1; }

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

  if (device.open() != PIC24_OK) {
    fprintf(stderr, "Failed to open %s: %s\n", device.name, device.last_error());
    access_hint::print(device.program, device.last_error());
    return 1;
  }
  if (device.enter_program_mode() != PIC24_OK) {
    // No daemon is left: a supervisor must see a failed start.
    fprintf(stderr, "%s failed to switch to program mode: %s\n", device.name, device.last_error());
    device.close();
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: SIGINT must end the sleep
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    fputs("Failed to set SIGINT signal handler.\n", stderr);
    device.close();
    return 1;
  }

  fclose(stdin);
  fclose(stdout);
  fclose(stderr);
  detach();

  while (!stop_requested) {
    device.keep_alive();
    // A SIGINT ends the sleep early.
    struct timespec interval = {kKeepAliveIntervalS, 0};
    nanosleep(&interval, nullptr);
  }
  device.close();
  return 0;
}

}  // namespace hold_daemon
