#pragma once
// What the machine and the program are: names, processor, system version, the default
// browser, the product version in the ELF note, and the Windows leftovers kept for
// callers.
#include <cstdint>
#include <string>

namespace vistrel {

// The host name cut to 15 characters, or "Unknown computer name".
std::string GetComputerNameStr();
// Family, model and stepping of the first processor as "%8d%5d%5d" (0 where unknown).
std::string GetProcessorInfoStr();
// Major, minor and patch of the kernel release, the number after its "-" (0 when
// none) and the system name, as "%d.%d.%d.%d.%s".
std::string GetOSVersionStr();
// The desktop's default program for text/html (mimeapps.list, then the Exec line of its
// .desktop file): the program (resolved through PATH) and the arguments of that line.
// Both are empty when no default is set.
void GetDefaultBrowser(std::string& program, std::string& arguments);

// Programs carry their product version in an ELF note: owner "Vistrel", type 1, four
// 16-bit numbers (major, minor, release, build). CMake stamps it into every program
// (vistrel_version_note); VISTREL_VERSION_NOTE does the same by hand in one source file.
struct TVersionNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[8];
  uint16_t version[4];
};
constexpr uint32_t kVersionNoteType = 1;
#define VISTREL_VERSION_NOTE(major, minor, release, build)                                         \
  extern "C" __attribute__((used, section(".note.vistrel.version"), aligned(4)))                   \
  const ::vistrel::TVersionNote vistrel_version_note = {8,                                         \
                                                        8,                                         \
                                                        ::vistrel::kVersionNoteType,               \
                                                        {'V', 'i', 's', 't', 'r', 'e', 'l', '\0'}, \
                                                        {(major), (minor), (release), (build)}};

// The product version of an ELF file; false and all four 0 when it has no version note
// (or is no ELF file of this machine's kind).
bool GetFileVersionNumbers(const std::string& fileName, int& major, int& minor, int& release, int& build);
// The same for the running program, and its text form "%d.%d.%d.%d".
bool GetProgramVersionNumbers(int& major, int& minor, int& release, int& build);
std::string GetProgramVersion();

// Raises "DirectX interface error [<code in hex>]" when the result is not 0.
void DXCheck(int32_t result);
// Linux has no thread execution state to set: always 0 (what a missing function gave).
uint32_t DynSetThreadExecutionState(uint32_t flags);

}  // namespace vistrel
