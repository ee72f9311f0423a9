/* The public header used from C11: the static initializer, the types and a
 * start/stop cycle with a C thread function. */
#include <stddef.h>

#include "othread/othread.h"

static othread_info c_record = OTHREAD_INFO_INITIALIZER;

static void *c_waiter(void *arg) {
  int *result = (int *)arg;
  int r;
  while ((r = othread_check_wait(5000)) == 0) {
  }
  *result = r;
  return NULL;
}

/* 0 when the C cycle behaved. */
int othread_c_api_cycle(void) {
  int result = 99;
  othread_info local;
  othread_init(&local);
  if (local.running != 0 || local.exit_pipe[0] != -1 || local.fn != NULL) return 1;
  if (othread_start_sz(&c_record, "from C", c_waiter, &result, 0) != 0) return 2;
  if (othread_is_alive(&c_record) != 1) return 3;
  othread_stop(&c_record, 1000);
  if (result != -1) return 4;
  if (c_record.running != 0 || c_record.dead_pipe[0] != -1) return 5;
  return 0;
}
