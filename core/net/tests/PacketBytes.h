#pragma once
// Packet frames laid out by hand for the tests of the packet protocol and its client.
#include <cstdint>
#include <string>

namespace vistrel::testing {

// The 19 bytes every service's sync id starts with; the service byte follows.
const std::string& SharedSyncBytes();
std::string SyncBytes(uint8_t service);

// The payload checksum worked out independently: sum of (byte mod 11), mod 65535.
uint16_t Sum11(const std::string& payload);

// A frame field by field: sync id, Sum11 of the payload, 2, command, payload
// length, 1, time stamp, answer id, 12 zero bytes, payload.
std::string FrameBytes(uint8_t service, uint32_t command, const std::string& payload, int32_t answerId = -1,
                       int64_t stamp = 0);

}  // namespace vistrel::testing
