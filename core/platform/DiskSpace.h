#pragma once
// Free and total space of the file system that holds a path.
#include <cstdint>
#include <string>

namespace vistrel {

// Bytes available to this (unprivileged) process and total bytes of the file system
// that holds path; false when the file system cannot be asked.
bool GetDiskSpace(const std::string& path, uint64_t& available, uint64_t& total);

}  // namespace vistrel
