// Load of the soak run: a supervised open with the reset watcher, then a
// query or a keep-alive every 100 ms until SIGINT or SIGTERM; at the end one
// line with the operations, failures, restarts reported and link counters.
//   LD_PRELOAD=libpic24_sim_preload.so PIC24_SIM_DIR=DIR pic24_soak_client
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pic24/pic24.h"

namespace {

std::atomic<int> restarts{0};
volatile sig_atomic_t stop = 0;

void on_reset(int32_t) { ++restarts; }
void on_signal(int) { stop = 1; }

}  // namespace

int main() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  pic24_set_reset_callback(on_reset);
  if (pic24_open_supervised(1) != PIC24_OK) {
    fprintf(stderr, "pic24_open_supervised failed: %s\n", pic24_last_error());
    return 1;
  }
  unsigned long operations = 0, failures = 0;
  for (unsigned long i = 0; !stop; ++i) {
    pic24_status status;
    uint32_t value = 0;
    struct tm tm {};
    switch (i % 4) {
      case 0: status = pic24_keep_alive(); break;
      case 1: status = pic24_get_uptime(&value); break;
      case 2: status = pic24_get_rtc_date_time(&tm); break;
      default: status = pic24_get_version(&value); break;
    }
    ++operations;
    if (status != PIC24_OK) {
      ++failures;
      fprintf(stderr, "operation %lu failed: %s\n", i, pic24_last_error());
    }
    const struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  printf("operations %lu, failures %lu, restarts reported %d; link: %s\n", operations, failures, restarts.load(),
         pic24_statistics_text());
  pic24_close();
  return failures == 0 ? 0 : 1;
}
