/*
 * Gathers facts about the machine from system calls, /proc/cpuinfo and ELF files, answering a
 * failure with empty, zero or false results. The kernel and processor queries only fetch text and
 * pass it to a parser that takes any string, so the parsing does not depend on the running
 * machine. For notes, ReadElfNote checks the file and picks the 32-bit or 64-bit layout,
 * FindNoteInElf locates the note areas, and FindNote walks one area and copies the descriptor out.
 */
#include "core/platform/SystemInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "core/platform/UniqueFd.h"

namespace vistrel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A decimal number that is the whole text; 0 for anything else or too large.
int WholeNumber(const std::string& text) {
  if (text.empty()) return 0;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
    // "2147483648" already gives 0.
    if (value > std::numeric_limits<int>::max()) return 0;
  }
  return static_cast<int>(value);
}

// The digits a text starts with, as a number.
int LeadingNumber(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // A text that starts with no digit leaves an empty string here, which counts as 0.
  return WholeNumber(text.substr(0, n));
}

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t count) {
  // Subtracting on the right keeps the sum of offset and count from wrapping, since offsets come
  // straight from the file.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) return false;
  size_t done = 0;
  while (done < count) {
    // pread may deliver less than asked, so the loop goes on from done; it also leaves the
    // descriptor's position alone.
    const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // The end of the file before count bytes is a failure too, though the buffer may be partly
    // filled by then.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What to look for and where to put it. owner is a reference, so the string must outlive the
// query, and desc must have room for descSize bytes.
struct NoteQuery {
  const std::string& owner;
  uint32_t type;
  void* desc;
  size_t descSize;
};

// Walks the notes of one note area; true when the note asked for is among them.
bool FindNote(int fd, uint64_t offset, uint64_t size, uint64_t fileSize, const NoteQuery& q) {
  // Note areas are small; anything larger or outside the file is not ours to read.
  if (size == 0 || size > (1u << 20) || offset > fileSize || size > fileSize - offset) return false;
  std::vector<uint8_t> area(static_cast<size_t>(size));
  if (!ReadAt(fd, offset, area.data(), area.size())) return false;
  const size_t ownerSize = q.owner.size() + 1;  // with its terminating zero
  size_t pos = 0;
  // Each note starts with three 32-bit words. pos never passes the end of the area, so this
  // unsigned subtraction cannot wrap.
  while (area.size() - pos >= 12) {
    uint32_t nameSize, descSize, type;
    std::memcpy(&nameSize, &area[pos], 4);
    std::memcpy(&descSize, &area[pos + 4], 4);
    std::memcpy(&type, &area[pos + 8], 4);
    pos += 12;
    // Name and descriptor are padded to 4 bytes, so 5 takes up 8. The sum is made in 64 bits
    // because a size of 0xFFFFFFFE would wrap to 0 in 32 and pass the check below.
    const uint64_t namePadded = (static_cast<uint64_t>(nameSize) + 3) & ~uint64_t{3};
    const uint64_t descPadded = (static_cast<uint64_t>(descSize) + 3) & ~uint64_t{3};
    if (namePadded > area.size() - pos) return false;
    const size_t namePos = pos;
    pos += static_cast<size_t>(namePadded);
    if (descPadded > area.size() - pos) return false;
    // The stored name size counts the terminating zero, so owner "GNU" matches a size of 4. A note
    // with the right owner and type but another descriptor size is passed over, and the walk goes
    // on.
    if (type == q.type && nameSize == ownerSize && std::memcmp(&area[namePos], q.owner.c_str(), ownerSize) == 0 &&
        descSize == q.descSize) {
      std::memcpy(q.desc, &area[pos], q.descSize);
      return true;
    }
    pos += static_cast<size_t>(descPadded);
  }
  return false;
}

template <class Ehdr, class Shdr, class Phdr>
bool FindNoteInElf(int fd, uint64_t fileSize, const NoteQuery& q) {
  Ehdr eh{};
  if (!ReadAt(fd, 0, &eh, sizeof eh)) return false;
  // The entry size must equal the structure read, because the loop steps through the table by
  // sizeof(Shdr).
  if (eh.e_shoff != 0 && eh.e_shentsize == sizeof(Shdr)) {
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
      Shdr sh{};
      if (!ReadAt(fd, eh.e_shoff + static_cast<uint64_t>(i) * sizeof(Shdr), &sh, sizeof sh)) return false;
      if (sh.sh_type == SHT_NOTE && FindNote(fd, sh.sh_offset, sh.sh_size, fileSize, q)) return true;
    }
    // Once the section table is usable its answer is final; the segments are not searched as well.
    return false;
  }
  // Without section headers (a stripped file) the note segments still hold it.
  if (eh.e_phoff != 0 && eh.e_phentsize == sizeof(Phdr)) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
      Phdr ph{};
      if (!ReadAt(fd, eh.e_phoff + static_cast<uint64_t>(i) * sizeof(Phdr), &ph, sizeof ph)) return false;
      if (ph.p_type == PT_NOTE && FindNote(fd, ph.p_offset, ph.p_filesz, fileSize, q)) return true;
    }
  }
  return false;
}

}  // namespace

std::string HostName() {
  // The zeroed last byte is kept out of the call, so the name is terminated even if it was cut
  // short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

TKernelVersion KernelVersionFromRelease(const std::string& sysName, const std::string& release) {
  TKernelVersion v;
  v.SysName = sysName;
  // Without a dash the whole release is taken as numbers and Abi stays 0.
  const size_t dash = release.find('-');
  const std::string numbers = release.substr(0, dash);
  int* parts[3] = {&v.Major, &v.Minor, &v.Patch};
  size_t start = 0;
  for (int i = 0; i < 3 && start <= numbers.size(); ++i) {
    size_t dot = numbers.find('.', start);
    if (dot == std::string::npos) dot = numbers.size();
    *parts[i] = LeadingNumber(numbers.substr(start, dot - start));
    // After the last part start lies beyond the text and ends the loop: "6.1" sets Major and
    // Minor, then start is 4 with a size of 3, and Patch stays 0.
    start = dot + 1;
  }
  if (dash != std::string::npos) v.Abi = LeadingNumber(release.substr(dash + 1));
  return v;
}

TKernelVersion KernelVersion() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return KernelVersionFromRelease(u.sysname, u.release);
}

TProcessorIds ProcessorIdsFromCpuInfo(const std::string& text) {
  TProcessorIds ids;
  bool seenFamily = false, seenModel = false, seenStepping = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // The first processor's block ends at an empty line.
      if (Trim(line).empty() && (seenFamily || seenModel || seenStepping)) break;
      continue;
    }
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    // Keys must match exactly, so "model name" is not taken for "model", and the first value found
    // for a key stays.
    if (key == "cpu family" && !seenFamily) {
      ids.Family = WholeNumber(value);
      seenFamily = true;
    } else if (key == "model" && !seenModel) {
      ids.Model = WholeNumber(value);
      seenModel = true;
    } else if (key == "stepping" && !seenStepping) {
      ids.Stepping = WholeNumber(value);
      seenStepping = true;
    }
  }
  return ids;
}

TProcessorIds ProcessorIds() {
  // If the file cannot be opened, text stays empty and the parser returns zeros.
  std::ifstream in("/proc/cpuinfo");
  std::string text, line;
  while (std::getline(in, line)) text += line + "\n";
  return ProcessorIdsFromCpuInfo(text);
}

bool ReadElfNote(const std::string& fileName, const std::string& owner, uint32_t type, void* desc, size_t descSize) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then turns
  // away.
  TUniqueFd fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return false;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char ident[EI_NIDENT] = {};
  if (!ReadAt(fd.Get(), 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  // The header fields are used as read, without swapping bytes, so big-endian files are refused.
  if (ident[EI_DATA] != ELFDATA2LSB) return false;
  const NoteQuery q{owner, type, desc, descSize};
  const auto size = static_cast<uint64_t>(st.st_size);
  if (ident[EI_CLASS] == ELFCLASS64) return FindNoteInElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(fd.Get(), size, q);
  if (ident[EI_CLASS] == ELFCLASS32) return FindNoteInElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(fd.Get(), size, q);
  return false;
}

}  // namespace vistrel
