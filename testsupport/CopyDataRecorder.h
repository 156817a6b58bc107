#pragma once
// The window of an asking program in tests: a receiver on this process's handle (its
// process id, as command lines pass it) that keeps every WM_COPYDATA sent to it. The
// messages arrive while the test's thread pumps (testing::PumpUntil).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/CopyData.h"
#include "core/platform/MessageLoop.h"

namespace vistrel::testing {

class CopyDataRecorder {
 public:
  CopyDataRecorder()
      : target_([this](TMessage& m) -> intptr_t {
          if (m.msg != WM_COPYDATA) return 0;
          const auto* cds = reinterpret_cast<const TCopyDataStruct*>(m.lParam);
          received.emplace_back(cds->dwData, std::string(static_cast<const char*>(cds->lpData), cds->cbData));
          return 1;
        }),
        receiver_(Handle(), target_.Handle()) {}
  static uint32_t Handle() { return static_cast<uint32_t>(getpid()); }

  // (dwData, the data bytes) in the order they came.
  std::vector<std::pair<uint32_t, std::string>> received;

 private:
  MessageTarget target_;
  TCopyDataReceiver receiver_;
};

}  // namespace vistrel::testing
