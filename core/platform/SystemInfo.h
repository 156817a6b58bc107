#pragma once
// What the system tells about the machine: the host name, the kernel, the
// processor, and the notes of ELF program files. The shapes the Windows programs
// showed ("%8d%5d%5d", "6.1.0.18.Linux") are made above this layer, from these.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vistrel {

// The host name; "" when the system has none.
std::string HostName();

// The kernel's name and the leading numbers of its release: "6.1.0-18-amd64" gives
// 6, 1, 0 and the ABI number 18 ("0rc1" counts as 0). All 0 and no name when
// uname fails.
struct TKernelVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  int Abi = 0;
  std::string SysName;
};
TKernelVersion KernelVersion();
TKernelVersion KernelVersionFromRelease(const std::string& sysName, const std::string& release);

// Family, model and stepping of the first processor /proc/cpuinfo lists; 0 for what
// it does not say (other architectures).
struct TProcessorIds {
  int Family = 0;
  int Model = 0;
  int Stepping = 0;
};
TProcessorIds ProcessorIds();
TProcessorIds ProcessorIdsFromCpuInfo(const std::string& text);

// Copies the descriptor of the first note with this owner, type and descriptor size
// out of a little-endian ELF file (section headers, else the note segments of a
// stripped file). False when there is none or the file is no such ELF file; note
// areas larger than 1 MiB or reaching outside the file are not read.
bool ReadElfNote(const std::string& fileName, const std::string& owner, uint32_t type, void* desc, size_t descSize);

}  // namespace vistrel
