#pragma once
// An INI file with the behaviour of the Windows profile functions that the rest
// of the system relies on:
// - section and key names are compared without regard to (ASCII) case and trimmed;
// - values are trimmed, and one pair of enclosing quotes (" or ') is removed;
// - the first of duplicate sections or keys wins;
// - lines starting with ";" are comments; they and every other line the file holds
//   are kept as they are when the file is rewritten;
// - every write goes straight to the file: the whole file is written to a temporary
//   file in the same folder (mode 0600), flushed to the disk and renamed over the
//   old one, so a crash or a full disk never leaves a half-written file;
// - every read sees what another process (or another TIniFile on the same file)
//   wrote: the file is read again whenever it changed.
// The file is UTF-8 text; a byte-order mark is skipped and kept. Lines end in LF
// (a CR before it is accepted on reading).
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/File.h"  // SaveFileAtomically

namespace vistrel {

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value, or def when the section or the key is missing.
  std::string ReadString(const std::string& section, const std::string& ident, const std::string& def);
  // Decimal, or hexadecimal behind "$" or "0x"; def when the value is not a
  // 32-bit number.
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def);
  // Any integer other than 0 is true; a value that is not a number gives def.
  bool ReadBool(const std::string& section, const std::string& ident, bool def);

  // Writes the value as given; line breaks in it become blanks (a line break
  // would start a line of its own in the file). Raises "Invalid name in the
  // configuration file" for a section or key name that the file cannot hold.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  // Several values of one section in one rewrite of the file: all of them or, when
  // the file cannot be written, none.
  void WriteStrings(const std::string& section, const std::vector<std::pair<std::string, std::string>>& values);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);  // "1" / "0"

  bool SectionExists(const std::string& section);
  bool ValueExists(const std::string& section, const std::string& ident);
  // Key names of the section in file order (duplicates once).
  std::vector<std::string> ReadSection(const std::string& section);
  std::vector<std::string> ReadSections();
  // Keys and values (as ReadString gives them) of the section in file order.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section);

  // Lines that are neither blank, a comment, a section header nor a key with "=" (a
  // damaged or cut file), as the file holds them; they are kept but mean nothing.
  std::vector<std::string> LinesThatAreNoSetting();

  void DeleteKey(const std::string& section, const std::string& ident);
  // Removes the section's header and every line up to the next section.
  void EraseSection(const std::string& section);

 private:
  enum class Kind { Other, Section, Key };
  struct Line {
    std::string text;
    Kind kind = Kind::Other;
    std::string name;  // trimmed section or key name
  };
  using Identity = TFileInfo;

  void Refresh();  // under mutex_
  void LoadFromDisk();
  void Save();
  // Sets one value in the lines (under mutex_, inside Modify).
  void SetValue(const std::string& section, const std::string& ident, const std::string& value);
  static Line ParseLine(std::string text);
  // Index of the first section header with the name, or -1.
  int FindSection(const std::string& section) const;
  // Index of the first key line with the name in the section starting at header, or -1.
  int FindKey(int header, const std::string& ident) const;
  int SectionEnd(int header) const;
  std::string ValueOf(const Line& line) const;
  template <class Fn>
  void Modify(Fn change);

  std::string fileName_;
  std::mutex mutex_;
  std::vector<Line> lines_;
  bool bom_ = false;
  bool loaded_ = false;
  Identity identity_;
  int64_t loadedAtNs_ = 0;  // real time just before the file was read
};

}  // namespace vistrel
