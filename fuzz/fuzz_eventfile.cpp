// Event files read from untrusted bytes (files of a damaged disk, a dead writer or
// another program). Reads every record with ReadNext and again with ReadCount, with
// and without a filter, and reads each record's entry.
#include <cstdint>
#include <memory>
#include <string>

#include "core/platform/Errors.h"
#include "core/records/FileEventStream.h"

using namespace vistrel;

namespace {

// An event stream over the fuzzer's bytes.
class BytesEventStream : public TCustomEventStream {
 public:
  BytesEventStream(const uint8_t* data, size_t size, const std::string& password)
      : TCustomEventStream(password, esmRead), data_(data), size_(size) {
    Open();
  }
  std::string GetName() const override { return "fuzz.efs"; }

 protected:
  std::unique_ptr<TStream> CreateStream() override {
    return std::make_unique<TReadOnlyMemoryStream>(data_, static_cast<int64_t>(size_));
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    BytesEventStream s(data, size, "ab");
    int64_t last = -1;
    s.SetProgress([&](TCustomEventStream&, int64_t position) {
      if (position < last || position > static_cast<int64_t>(size)) __builtin_trap();
      last = position;
    });
    try {
      while (s.ReadNext()) {
        try {
          (void)s.GetLogInfo();
        } catch (const Exception&) {
        }
      }
    } catch (const Exception&) {
    }
    s.SetFilter([](TCustomEventStream&, const TEventRecordHeader& h) { return h.kind % 2 == 0; });
    try {
      last = -1;
      s.ReadCount(1000);
      (void)s.GetLogInfo();
    } catch (const Exception&) {
    }
  } catch (const Exception&) {
  }
  return 0;
}
