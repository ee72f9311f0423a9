// The retry rule of both device libraries: a transaction is run again while it
// fails with PIC24_ERR_COMM, five runs in all, with no pause in between; an
// exhausted loop counts one non-recoverable error in the library's counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr int kAttempts = 5;

template <class Transaction>
pic24_status retry_while_comm(std::atomic<uint32_t> &nonrecoverable_errors, Transaction &&transaction) {
  pic24_status status = PIC24_ERR_COMM;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    status = transaction();
    if (status != PIC24_ERR_COMM) return status;
  }
  nonrecoverable_errors.fetch_add(1, std::memory_order_relaxed);
  return status;
}

}  // namespace pic24
