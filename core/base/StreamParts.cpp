/*
 * Writes and skips runs of 4-byte zeros in blocks of at most 16, which fill the 64-byte buffers
 * exactly; 20 go as 16 and 4.
 */
#include "core/base/StreamParts.h"

#include "core/base/StreamEncoding.h"

namespace vistrel {

void WriteZeros(TStream& s, int count) {
  static const uint8_t zeros[64] = {};
  while (count > 0) {
    const int n = count < 16 ? count : 16;
    WriteBuf(s, zeros, 4LL * n);
    count -= n;
  }
}

void SkipZeros(TStream& s, int count) {
  uint8_t buffer[64];
  while (count > 0) {
    const int n = count < 16 ? count : 16;
    ReadBuf(s, buffer, 4LL * n);
    count -= n;
  }
}

}  // namespace vistrel
