#pragma once
// The 16-bit checksum that guards packet payloads, event records and record frames:
// the sum of (byte mod 11) over the bytes, mod 65535.
#include <cstddef>
#include <cstdint>

namespace vistrel {

uint16_t CalcChecksum(const void* data, size_t count);

}  // namespace vistrel
