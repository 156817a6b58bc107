/*
 * Builds the bytes of a packet frame by hand, so that the tests have an expected value the
 * protocol's own code had no part in.
 */
#include "PacketBytes.h"

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

const std::string& SharedSyncBytes() {
  static const std::string bytes = Bytes()
                                       .raw({0xff, 0x06, 0x0b, 0x02, 0x93, 0xf1, 0xf0, 0xef, 0x43, 0x2d, 0xc7, 0x63,
                                             0x15, 0x07, 0x18, 0x0c, 0xc4, 0xc6, 0x53})
                                       .data();
  return bytes;
}

std::string SyncBytes(uint8_t service) { return SharedSyncBytes() + static_cast<char>(service); }

// The bytes are taken as unsigned, since a negative char would give a negative remainder. "abc" is
// 97, 98, 99: 9 + 10 + 0 = 19.
uint16_t Sum11(const std::string& payload) {
  uint32_t sum = 0;
  for (unsigned char c : payload) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535);
}

std::string FrameBytes(uint8_t service, uint32_t command, const std::string& payload, int32_t answerId, int64_t stamp) {
  return Bytes()
      .raw(SyncBytes(service))
      .i16(static_cast<int16_t>(Sum11(payload)))
      .i32(2)
      .u32(command)
      .u32(static_cast<uint32_t>(payload.size()))
      .i32(1)
      .i64(stamp)
      .i32(answerId)
      .zeros(12)
      .raw(payload)
      .data();
}

}  // namespace vistrel::testing
