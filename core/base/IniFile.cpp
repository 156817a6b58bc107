/*
 * Keeps the file in memory as a list of lines, each with its raw text and, for section headers and
 * keys, the parsed name, so a rewrite can put unrelated lines back. Reads go through Refresh,
 * which loads the file again when its identity changed, and then search lines_ by index. Writes go
 * through Modify, which locks, loads afresh, lets a callback edit lines_ and saves. The private
 * helpers expect mutex_ to be held; it is not recursive, so a method holding it must not call a
 * public reader.
 */
#include "core/base/IniFile.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/platform/Errors.h"
#include "core/platform/File.h"

namespace vistrel {

namespace {

// A file whose change time lies this close to the moment it was read may have
// been changed again within the file system's time granularity without any
// visible difference in its identity; such a file is read again.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The system clock is used because the result is compared with a file's change time, which a
// steady clock could not be.
int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The class library's integer conversion: decimal, or hexadecimal behind "$" or
// "0x", with an optional sign; false when the text is not a 32-bit number.
bool ParseInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checked after each digit, so value never exceeds 32 bits before the next step and the 64-bit
    // product cannot wrap, however long the text is.
    if (value > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal values fill the 32 bits: $FFFFFFFF is -1.
    const auto bits = static_cast<int32_t>(static_cast<uint32_t>(value));
    out = negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(bits)) : bits;
    return true;
  }
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  if (negative ? value > 2147483648ull : value > 2147483647ull) return false;
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
  return true;
}

void CheckSectionName(const std::string& section) {
  if (section.find_first_of("]\r\n") != std::string::npos) throw Exception("Invalid name in the configuration file");
}

// Refuses names that ParseLine would read back as something else: a leading ";" makes a comment, a
// leading "[" a section, and "=" would cut the name short.
void CheckKeyName(const std::string& ident) {
  const std::string name = Trim(ident);
  if (name.empty() || name[0] == ';' || name[0] == '[' || name.find_first_of("=\r\n") != std::string::npos)
    throw Exception("Invalid name in the configuration file");
}

std::string OneLine(std::string value) {
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  return value;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

// Classifies one line but keeps its text untouched for the rewrite. "[ Main ] x" is a section
// named "Main", and a header without "]" takes the rest of the line as its name. A line such as
// "=5" has no name and stays Kind::Other.
TIniFile::Line TIniFile::ParseLine(std::string text) {
  Line line;
  const std::string t = Trim(text);
  if (!t.empty() && t[0] == '[') {
    const size_t close = t.find(']');
    line.kind = Kind::Section;
    line.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  } else if (!t.empty() && t[0] != ';') {
    const size_t eq = t.find('=');
    if (eq != std::string::npos) {
      line.name = Trim(t.substr(0, eq));
      if (!line.name.empty()) line.kind = Kind::Key;
    }
  }
  line.text = std::move(text);
  return line;
}

// A missing file counts as an empty one and is loaded successfully; any other failure raises with
// loaded_ still false, so the next read tries again.
void TIniFile::LoadFromDisk() {
  loaded_ = false;
  lines_.clear();
  bom_ = false;
  identity_ = Identity{};
  loadedAtNs_ = RealNowNs();
  TFile fd = TFile::TryOpen(fileName_, kFileRead);
  if (!fd.Valid()) {
    if (errno != ENOENT) EOSError::RaiseLast("Cannot read " + fileName_);
    loaded_ = true;
    return;
  }
  Identity info;
  std::string content;
  try {
    // The identity is taken before the bytes: if the file changes in between, the older identity
    // is stored and the next Refresh sees a difference.
    info = fd.Info();
    content = fd.ReadAll();
  } catch (const EOSError& e) {
    throw EOSError(e.Code(), "Cannot read " + fileName_);
  }
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bom_ = true;
    content.erase(0, 3);
  }
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string text = content.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines_.push_back(ParseLine(std::move(text)));
    pos = end + 1;
  }
  identity_ = info;
  loaded_ = true;
}

void TIniFile::Refresh() {
  if (loaded_) {
    Identity now;
    if (!StatFile(fileName_, now) && errno != ENOENT) EOSError::RaiseLast("Cannot read " + fileName_);
    // An unchanged identity is enough only when the change is older than the racy window. A file
    // changed at 10.0 s and read at 11.0 s is read again, since 10.0 is not below 9.0; once read
    // at 12.5 s, its lines are kept.
    if (now == identity_ && (!now.Exists || now.CtimeNs < loadedAtNs_ - kRacyWindowNs)) return;
  }
  LoadFromDisk();
}

int TIniFile::FindSection(const std::string& section) const {
  const std::string name = Trim(section);
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::Section && SameName(lines_[i].name, name)) return static_cast<int>(i);
  return -1;
}

int TIniFile::SectionEnd(int header) const {
  size_t i = static_cast<size_t>(header) + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::Section) ++i;
  return static_cast<int>(i);
}

// Accepts the -1 of FindSection and passes it on, so callers can nest the two. The search ends at
// the next header, so keys under a second section of the same name are not found.
int TIniFile::FindKey(int header, const std::string& ident) const {
  if (header < 0) return -1;
  const std::string name = Trim(ident);
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i)
    if (lines_[i].kind == Kind::Key && SameName(lines_[i].name, name)) return i;
  return -1;
}

// Blanks are trimmed before the quotes go, so blanks inside quotes survive. Only the first "="
// separates, so k="a=b" gives a=b, and a lone quote stays because a pair needs two characters.
std::string TIniFile::ValueOf(const Line& line) const {
  std::string v = Trim(line.text.substr(line.text.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) {
  std::lock_guard<std::mutex> guard(mutex_);
  Refresh();
  const int key = FindKey(FindSection(section), ident);
  return key < 0 ? def : ValueOf(lines_[key]);
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def) {
  int32_t value = def;
  return ParseInt32(ReadString(section, ident, ""), value) ? value : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string& section) {
  std::lock_guard<std::mutex> guard(mutex_);
  Refresh();
  return FindSection(section) >= 0;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) {
  std::lock_guard<std::mutex> guard(mutex_);
  Refresh();
  return FindKey(FindSection(section), ident) >= 0;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) {
  std::vector<std::string> keys;
  for (auto& kv : ReadSectionValues(section)) keys.push_back(std::move(kv.first));
  return keys;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section) {
  std::lock_guard<std::mutex> guard(mutex_);
  Refresh();
  std::vector<std::pair<std::string, std::string>> result;
  const int header = FindSection(section);
  if (header < 0) return result;
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i) {
    if (lines_[i].kind != Kind::Key) continue;
    bool seen = false;
    // The first of several equal names wins, as in FindKey, so the list agrees with ReadString.
    for (const auto& kv : result) seen = seen || SameName(kv.first, lines_[i].name);
    if (!seen) result.emplace_back(lines_[i].name, ValueOf(lines_[i]));
  }
  return result;
}

std::vector<std::string> TIniFile::ReadSections() {
  std::lock_guard<std::mutex> guard(mutex_);
  Refresh();
  std::vector<std::string> result;
  for (const Line& line : lines_) {
    if (line.kind != Kind::Section) continue;
    bool seen = false;
    for (const auto& s : result) seen = seen || SameName(s, line.name);
    if (!seen) result.push_back(line.name);
  }
  return result;
}

// Runs change on freshly loaded lines while holding mutex_ and the folder lock, then saves. A
// change that returns false must have left lines_ as loaded, because they stay in use as the
// file's contents.
template <class Fn>
void TIniFile::Modify(Fn change) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Writers of this folder take turns (other processes and other TIniFile objects
  // alike), so that no read-modify-write loses another's change.
  const TFile dir = TFile::OpenFolder(FolderOfPath(fileName_));
  if (!dir.Valid()) EOSError::RaiseLast("Cannot write " + fileName_);
  // The folder is locked, not the file: a save renames a new file over the old one, and a lock on
  // the old one would not hold back a writer that opens the new.
  try {
    dir.LockFolder();
  } catch (const EOSError& e) {
    throw EOSError(e.Code(), "Cannot write " + fileName_);
  }
  LoadFromDisk();
  if (!change()) return;
  // What is in memory is no longer what the disk holds until it is read again.
  loaded_ = false;
  std::string content = bom_ ? "\xEF\xBB\xBF" : "";
  for (const Line& line : lines_) content += line.text + "\n";

  SaveFileAtomically(fileName_, content);
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  WriteStrings(section, {{ident, value}});
}

void TIniFile::WriteStrings(const std::string& section,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  // All names are checked before the first edit, so one bad name leaves the file untouched. A name
  // given twice ends with its last value.
  CheckSectionName(section);
  for (const auto& [ident, value] : values) CheckKeyName(ident);
  Modify([&] {
    for (const auto& [ident, value] : values) SetValue(section, ident, value);
    return true;
  });
}

void TIniFile::SetValue(const std::string& section, const std::string& ident, const std::string& value) {
  const std::string text = Trim(ident) + "=" + OneLine(value);
  const int header = FindSection(section);
  if (header < 0) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(ParseLine(""));
    // Appended rather than "[" + name: GCC 12 at -O3 warns (-Wrestrict) wrongly on a
    // string inserted in front of a temporary.
    std::string head(1, '[');
    head += Trim(section);
    head += ']';
    lines_.push_back(ParseLine(head));
    lines_.push_back(ParseLine(text));
    return;
  }
  const int key = FindKey(header, ident);
  // The line is built anew, so blanks around "=" go: "Port = 80" becomes "Port=81".
  if (key >= 0) {
    // Keep the spelling of the name that the file already uses.
    lines_[key] = ParseLine(lines_[key].name + "=" + OneLine(value));
    return;
  }
  // A new key goes behind the section's last key, ahead of trailing blank lines and comments. With
  // the header at 3, keys at 4 and 6 and the next header at 8, it is inserted at 7; a section
  // without keys gets it right below the header.
  int after = header;
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i)
    if (lines_[i].kind == Kind::Key) after = i;
  lines_.insert(lines_.begin() + after + 1, ParseLine(text));
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  Modify([&] {
    const int header = FindSection(section);
    bool changed = false;
    // Deletes duplicates too, or the next one, hidden until now, would become the value. The
    // header index stays valid because only lines below it go.
    for (int key = FindKey(header, ident); key >= 0; key = FindKey(header, ident)) {
      lines_.erase(lines_.begin() + key);
      changed = true;
    }
    return changed;
  });
}

void TIniFile::EraseSection(const std::string& section) {
  Modify([&] {
    bool changed = false;
    // Searches again after each removal, because erasing shifts the indexes and a later section of
    // the same name would otherwise come into force.
    for (int header = FindSection(section); header >= 0; header = FindSection(section)) {
      lines_.erase(lines_.begin() + header, lines_.begin() + SectionEnd(header));
      changed = true;
    }
    return changed;
  });
}

}  // namespace vistrel
