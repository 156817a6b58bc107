// Unpacks the input bytes as the pack stream of an update package, as the updater
// does with a downloaded package, into an output that refuses to grow without end.
#include <cstdint>

#include "core/base/LZPacker.h"
#include "core/platform/Errors.h"

using namespace vistrel;

namespace {
// Counts what it is given; a hostile stream may announce up to 4 GiB.
class TCountingStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    size_ += count;
    return size_ > (64 << 20) ? 0 : count;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return size_; }
  void SetSize(int64_t) override {}

 private:
  int64_t size_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
  TCountingStream output;
  TLZPacker packer;
  try {
    packer.Unpack(input, output);
  } catch (const Exception&) {
  }
  return 0;
}
