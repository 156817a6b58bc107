#pragma once
// Registered window messages: a name maps to a message number in 0xC000..0xFFFF
// that is the same for every caller of the process, so that modules that never
// include each other's headers agree on it (the registered messages of Windows).
#include <cstdint>
#include <string>

namespace vistrel {

constexpr uint32_t kFirstRegisteredMessage = 0xC000;

// The number of the name (case-insensitive, as on Windows). Raises "Too many
// registered messages" when the range is used up, "Invalid message name" for "".
uint32_t RegisterWindowMessage(const std::string& name);

}  // namespace vistrel
