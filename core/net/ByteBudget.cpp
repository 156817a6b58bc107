/*
 * Counts bytes against a fixed limit with atomics instead of a lock.
 */
#include "core/net/ByteBudget.h"

namespace vistrel {

bool TByteBudget::Take(int64_t bytes) {
  if (bytes <= 0) return true;
  int64_t used = used_.load();
  do {
    // Subtracting from the limit keeps a huge request from overflowing the sum.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  int64_t peak = peak_.load();
  while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes)) {
  }
  return true;
}

void TByteBudget::Give(int64_t bytes) {
  if (bytes > 0) used_ -= bytes;
}

}  // namespace vistrel
