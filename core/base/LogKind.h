#pragma once
// The kind of a log line or log entry. Every log callback of the system carries one,
// and the log views, the text log and the event files sort lines by it.
#include <cstdint>

namespace vistrel {

// The kind of a log entry (one byte in containers, 32 bits in the entry itself).
enum TCameraLogAdvancedInfo : uint8_t {
  claiMessage = 0,
  claiWarning = 1,
  claiConnectionWarning = 2,
  claiException = 3,
  claiMotion = 4,
  claiStopException = 5,
  claiDebug = 6,
  claiPowerMessage = 7,
  claiCameraInfo = 8,
  claiInfo = 9,
  claiStatusException = 10,
  claiDebugBrovik = 11,
  claiAlarm = 12,
  claiAlarmFrameSequence = 13,
};

// A kind read from a stream: values outside 0 to 13 become claiMessage.
inline TCameraLogAdvancedInfo LogKindFromInt(int64_t value) {
  if (value < claiMessage || value > claiAlarmFrameSequence) return claiMessage;
  return static_cast<TCameraLogAdvancedInfo>(value);
}

}  // namespace vistrel
