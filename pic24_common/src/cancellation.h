// Deferred cancellation around a locked device operation.
#pragma once

#include <pthread.h>

namespace pic24 {

// Holds off cancellation of the calling thread for its lifetime and then
// restores the state it found. A thread cancelled while it holds a device lock
// would leave it held for good, and a cancelled exchange would leave the
// device half-way through a message; a pending cancellation acts at the next
// cancellation point after the locked run instead.
class CancellationDeferred {
 public:
  CancellationDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationDeferred() { pthread_setcancelstate(previous_, nullptr); }
  CancellationDeferred(const CancellationDeferred &) = delete;
  CancellationDeferred &operator=(const CancellationDeferred &) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace pic24
