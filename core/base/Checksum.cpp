#include "core/base/Checksum.h"

namespace vistrel {

uint16_t CalcChecksum(const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Every recorded frame and every packet goes through here. (b * 373) >> 12 equals
  // b / 11 for every byte value, so the remainder needs no division and no table
  // lookup and the loop vectorises (this file is built with -O3). A block of 65536
  // bytes sums to at most 655360, so 32-bit partial sums cannot wrap; the total is
  // the unsigned 32-bit sum taken mod 65535 for any size.
  uint64_t total = 0;
  size_t i = 0;
  while (i < count) {
    const size_t end = count - i > 65536 ? i + 65536 : count;
    uint32_t sum = 0;
    for (; i < end; ++i) {
      const uint32_t b = p[i];
      sum += b - 11 * ((b * 373) >> 12);
    }
    total += sum;
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(total) % 65535u);
}

}  // namespace vistrel
