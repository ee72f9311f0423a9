// Demo program (not installed): opens the PIC24 supervised, which flashes the
// built-in firmware when the device's does not fit the board, and waits for
// the reset watcher to report a restart of the device.
//   LD_PRELOAD=libpic24_sim_preload.so PIC24_SIM_DIR=DIR pic24_demo_supervised [SECONDS]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pic24/pic24.h"

namespace {

std::atomic<int> restarts{0};

void on_reset(int32_t reset_info) {
  printf("reset callback: the PIC24 has restarted (reset information %d)\n", static_cast<int>(reset_info));
  fflush(stdout);
  ++restarts;
}

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const int wait_s = argc > 1 ? atoi(argv[1]) : 15;
  pic24_set_reset_callback(on_reset);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pic24_status status = pic24_open_supervised(1);
  if (status != PIC24_OK) {
    fprintf(stderr, "pic24_open_supervised failed: %s\n", pic24_last_error());
    return 1;
  }
  printf("pic24_open_supervised(1) took %.3f s\n", seconds_since(start));
  printf("firmware: %s\n", pic24_version_text());
  printf("link: %s\n", pic24_statistics_text());
  uint32_t uptime = 0;
  if (pic24_get_uptime(&uptime) == PIC24_OK) printf("uptime: %u ms\n", uptime);
  printf("waiting up to %d s for the reset watcher (it polls every 2 s)\n", wait_s);
  fflush(stdout);
  for (int i = 0; i < wait_s * 10 && restarts == 0; ++i) usleep(100000);
  int32_t reset_info = 0;
  if (restarts > 0 && pic24_get_reset_info(&reset_info) == PIC24_OK)
    printf("the device gives reset information %d\n", static_cast<int>(reset_info));
  pic24_close();
  printf("closed; restarts reported: %d\n", restarts.load());
  return restarts > 0 ? 0 : 1;
}
