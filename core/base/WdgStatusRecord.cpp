/*
 * Turns a guardian status record into its 28-byte wire form and back, one field at a time through
 * Put and Get, so neither struct padding nor the machine's byte order reaches the wire. Encoder
 * and decoder must keep the same offsets.
 */
#include "core/base/WdgStatusRecord.h"

namespace vistrel {

namespace {

// Lowest byte first: 0x1234 over 4 bytes becomes 34 12 00 00.
void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Widened before the shift because the 8-byte time stamp needs shifts of up to 56 bits, more
  // than an int allows.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

TWdgStatusBytes EncodeWdgStatusRecord(const TWdgStatusRecord& r) {
  TWdgStatusBytes b{};
  Put(&b[0], r.Window, 4);
  Put(&b[4], static_cast<uint32_t>(r.ProcessId), 4);
  Put(&b[8], r.ProcessHandle, 4);
  Put(&b[12], static_cast<uint32_t>(r.Code), 4);
  Put(&b[16], r.WorkingSet, 4);
  Put(&b[20], static_cast<uint64_t>(r.TimeStamp), 8);
  return b;
}

bool DecodeWdgStatusRecord(const void* data, size_t size, TWdgStatusRecord& record) {
  if (data == nullptr || size != kWdgStatusRecordSize) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  record.Window = static_cast<uint32_t>(Get(p, 4));
  record.ProcessId = static_cast<int32_t>(static_cast<uint32_t>(Get(p + 4, 4)));
  record.ProcessHandle = static_cast<uint32_t>(Get(p + 8, 4));
  record.Code = static_cast<int32_t>(static_cast<uint32_t>(Get(p + 12, 4)));
  record.WorkingSet = static_cast<uint32_t>(Get(p + 16, 4));
  record.TimeStamp = static_cast<int64_t>(Get(p + 20, 8));
  return true;
}

}  // namespace vistrel
