#pragma once
// Round as the system means it everywhere: to the nearest integer, halves to
// even. Ratios of integers are rounded exactly, so a result never depends on
// how a decimal factor such as 2.55 or 1.1 happens to be stored in binary.
#include <cmath>
#include <cstdint>

namespace vistrel {

// Round(numerator / denominator), halves to even; the denominator must not be 0.
constexpr int64_t RoundRatio(int64_t numerator, int64_t denominator) {
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  int64_t q = numerator / denominator;
  int64_t r = numerator % denominator;
  if (r < 0) {  // make it the floor, 0 <= r < denominator
    r += denominator;
    --q;
  }
  if (2 * r > denominator || (2 * r == denominator && (q & 1) != 0)) ++q;
  return q;
}

// Round of a real value, halves to even (the default rounding mode of the FPU).
inline int64_t RoundHalfEven(long double value) { return static_cast<int64_t>(std::nearbyint(value)); }

}  // namespace vistrel
