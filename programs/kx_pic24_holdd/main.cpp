// kx_pic24_holdd: puts the KX_PIC24 into program mode, detaches and keeps it
// there with a keep-alive request every 30 seconds until SIGINT.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kx_pic24/kx_pic24.h"

namespace {

constexpr unsigned kKeepAliveIntervalS = 30;

std::atomic<bool> kx_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void on_sigint(int) { kx_stop_requested.store(true, std::memory_order_relaxed); }

int usage() {
  fputs("USAGE: kx_pic24_holdd\n"
        "Daemon process that sends keep-alive commands to the\n"
        "KX_PIC24 to keep it in program mode.\n",
        stderr);
  return 0;
}

// Started with standard streams closed, the first descriptors the library
// opens would be 0 to 2, and closing the streams before detaching would close
// the I2C bus. /dev/null takes their places first.
void occupy_standard_descriptors() {
  for (;;) {
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

// Leaves the foreground: two forks around setsid(); only the grandchild
// returns. The parents exit without closing the library, whose bus descriptor
// the grandchild inherits.
void detach() {
  if (fork() != 0) _exit(0);
  setsid();
  if (fork() != 0) _exit(0);
}

// Sleeps the interval; a SIGINT ends the sleep early.
void sleep_interval() {
  struct timespec interval = {kKeepAliveIntervalS, 0};
  nanosleep(&interval, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) return usage();
  occupy_standard_descriptors();

  if (kx_pic24_open() != PIC24_OK) {
    fprintf(stderr, "Failed to open KX_PIC24: %s\n", kx_pic24_last_error());
    return 1;
  }
  if (kx_pic24_enter_program_mode() != PIC24_OK) {
    fprintf(stderr, "KX_PIC24 failed to switch to program mode: %s\n", kx_pic24_last_error());
    kx_pic24_close();
    return 0;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: SIGINT must end the sleep
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    fputs("Failed to set SIGINT signal handler.\n", stderr);
    kx_pic24_close();
    return 0;
  }

  fclose(stdin);
  fclose(stdout);
  fclose(stderr);
  detach();

  while (!kx_stop_requested.load(std::memory_order_relaxed)) {
    kx_pic24_keep_alive();
    sleep_interval();
  }
  kx_pic24_close();
  return 0;
}
