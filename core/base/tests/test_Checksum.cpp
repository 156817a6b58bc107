#include "core/base/Checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace vistrel {
namespace {

TEST(Checksum, SumsBytesModEleven) {
  EXPECT_EQ(CalcChecksum("", 0), 0);
  EXPECT_EQ(CalcChecksum("abc", 3), 19);  // 97%11 + 98%11 + 99%11 = 9 + 10 + 0
  const std::string tens(10, '\x0A');
  EXPECT_EQ(CalcChecksum(tens.data(), tens.size()), 100);
  // The sum wraps at 65535: 6554 bytes of value 10 sum to 65540.
  const std::string many(6554, '\x0A');
  EXPECT_EQ(CalcChecksum(many.data(), many.size()), 5);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// The definition, byte by byte, as the stored files and peers compute it.
uint16_t ByDefinition(const std::string& s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535u);
}

TEST(Checksum, MatchesTheDefinitionForEveryByteValueAndLength) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t len = 0; len <= all.size(); ++len) {
    const std::string part = all.substr(0, len);
    ASSERT_EQ(CalcChecksum(part.data(), part.size()), ByDefinition(part)) << len;
  }
  // Past one block of partial sums (65536 bytes) the total still folds the same way.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) ^ (i >> 3));
  EXPECT_EQ(CalcChecksum(big.data(), big.size()), ByDefinition(big));
  const std::string tens(70000, '\x0A');
  EXPECT_EQ(CalcChecksum(tens.data(), tens.size()), ByDefinition(tens));
}

}  // namespace
}  // namespace vistrel
