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
