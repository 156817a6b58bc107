#pragma once
// The guardian link record: 28 bytes, little-endian, no gaps. The server sends it to
// its guardian (keep-alive and state) and the guardian sends its requests back in the
// same shape, each as the data of one WM_COPYDATA message.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vistrel {

constexpr size_t kWdgStatusRecordSize = 28;

// State codes, server to guardian.
constexpr int32_t kWdgStateAlive = 1;
constexpr int32_t kWdgStateNormalEnd = 2;
constexpr int32_t kWdgStateFatalError = 3;
// Request codes, guardian to server.
constexpr int32_t kWdgRequestEnd = 2;
constexpr int32_t kWdgRequestShowMain = 4;

struct TWdgStatusRecord {
  uint32_t Window = 0;         // +0 the sender's window (the handle its link socket carries)
  int32_t ProcessId = 0;       // +4 the server's process id; 0 from the guardian
  uint32_t ProcessHandle = 0;  // +8 not used by the receiver
  int32_t Code = 0;            // +12 state or request code
  uint32_t WorkingSet = 0;     // +16 bytes, unsigned
  int64_t TimeStamp = 0;       // +20 local time, milliseconds with 0001-01-01 as day 1
};

using TWdgStatusBytes = std::array<uint8_t, kWdgStatusRecordSize>;

TWdgStatusBytes EncodeWdgStatusRecord(const TWdgStatusRecord& record);
// Only a whole record is taken: false (and record untouched) unless size is exactly 28.
bool DecodeWdgStatusRecord(const void* data, size_t size, TWdgStatusRecord& record);

}  // namespace vistrel
