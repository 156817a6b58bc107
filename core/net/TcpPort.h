#pragma once
// A port from the settings or from a peer, checked before it becomes a TCP port: a
// 32-bit value cut to 16 bits would connect somewhere else (70000 is 4464).
#include <cstdint>
#include <string>

#include "core/platform/Errors.h"

namespace vistrel {

// The port as a TCP port; "Invalid port <n>" outside 1..65535.
inline uint16_t CheckedTcpPort(int64_t port) {
  if (port < 1 || port > 65535) throw Exception("Invalid port " + std::to_string(port));
  return static_cast<uint16_t>(port);
}

}  // namespace vistrel
