// The retry rule of both device libraries: a transaction is run again while it
// fails with PIC24_ERR_COMM, five runs in all, with no pause in between; an
// exhausted loop counts one non-recoverable error in the library's counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr int kAttempts = 5;

// prepare runs before each attempt (a link that needs restoring first); a
// failure of it ends the loop with its own status.
template <class Transaction, class Prepare>
pic24_status retry_while_comm(std::atomic<uint32_t> &nonrecoverable_errors, Transaction &&transaction,
                              Prepare &&prepare) {
  pic24_status status = PIC24_ERR_COMM;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (const pic24_status ready = prepare(); ready != PIC24_OK) return ready;
    status = transaction();
    if (status != PIC24_ERR_COMM) return status;
  }
  nonrecoverable_errors.fetch_add(1, std::memory_order_relaxed);
  return status;
}

template <class Transaction>
pic24_status retry_while_comm(std::atomic<uint32_t> &nonrecoverable_errors, Transaction &&transaction) {
  return retry_while_comm(nonrecoverable_errors, transaction, [] { return PIC24_OK; });
}

}  // namespace pic24
