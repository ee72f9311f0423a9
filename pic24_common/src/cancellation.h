// Deferred cancellation around a locked device operation, and opens that a
// cancellation cannot leave half done.
#pragma once

#include <pthread.h>

#include "pic24_common/pic24_common.h"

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

// Runs a library's open with cancellation held off: the open takes the device
// locks for its handshake and firmware update, and a thread cancelled between
// its steps would leave descriptors, a watcher thread or a half-opened device
// behind with no one to close them. A cancellation requested during the open
// acts as soon as it is over, after close() has undone what the open did (a
// failed open has closed already, except after a failed start of its watcher).
// Only for an open that found its library closed.
template <class Open, class IsOpen, class Close>
pic24_status open_cancellable_after(Open &&open, IsOpen &&is_open, Close &&close) {
  pic24_status status;
  {
    const CancellationDeferred deferred;
    status = open();
  }
  if (is_open()) {
    // Closes when the thread unwinds through here: the cancellation acted.
    struct CloseOnUnwind {
      Close &close;
      bool done;
      ~CloseOnUnwind() {
        if (!done) close();
      }
    } guard{close, false};
    pthread_testcancel();
    guard.done = true;
  }
  return status;
}

}  // namespace pic24
