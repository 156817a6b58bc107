#pragma once
// Shared utilities: the stream encoding every record, payload, log entry and
// settings stream of the system uses, 64-bit millisecond time stamps, and the
// small helpers that every program links.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/Process.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

// ---- Stream encoding (little-endian, no alignment, no type tags) ----------------

// Raises "Stream I/O error" when moved != wanted.
void CheckStreamCount(int64_t moved, int64_t wanted);

void WriteInt32(TStream& s, int32_t value);
int32_t ReadInt32(TStream& s);
// Identical on the wire; for unsigned and enumerated fields.
void WriteInt32B(TStream& s, uint32_t value);
uint32_t ReadInt32B(TStream& s);
void WriteInt64(TStream& s, int64_t value);
int64_t ReadInt64(TStream& s);
void WriteInt16(TStream& s, int16_t value);
int16_t ReadInt16(TStream& s);
void WriteDouble(TStream& s, double value);
double ReadDouble(TStream& s);
void WriteBuf(TStream& s, const void* data, int64_t count);
void ReadBuf(TStream& s, void* data, int64_t count);

// A 32-bit byte count and the text in Windows-1250 (converted from and to UTF-8).
// A count of 0 or less reads as "" and consumes only the count; a count larger
// than the bytes left raises "Stream I/O error" before anything is allocated.
void WriteStr(TStream& s, const std::string& utf8);
std::string ReadStr(TStream& s);
// The same layout for raw bytes that pass unconverted (scrambled credentials).
void WriteRawStr(TStream& s, const std::string& bytes);
std::string ReadRawStr(TStream& s);

// Creates or truncates the file and writes the bytes; a short write raises
// "Stream write error".
void SaveBufferToFile(const void* data, int64_t count, const std::string& fileName);

// ---- Time stamps ------------------------------------------------------------------

// A date-time as the class library keeps it: days since 1899-12-30, time as the fraction.
using TDateTime = double;
constexpr int64_t kMSecsPerDay = 86400000;
constexpr int64_t kDateDelta = 693594;  // days from 0001-01-01 (day 1) to 1899-12-30
constexpr double kMaxDateTime = 2958466.0;  // 10000-01-01, the first day past the range

// 64-bit milliseconds in which 0001-01-01 00:00:00.000 is day 1. A date-time that is
// not a number or lies outside the years 1 to 9999 raises "Invalid date-time value".
// The fraction rounds to the nearest millisecond, halves to the even one.
int64_t DateTimeToMSecs(TDateTime dt);
TDateTime MSecsToDateTime(int64_t msecs);

// ---- Text helpers -----------------------------------------------------------------
// Texts are UTF-8. Widths and counts of the padding helpers count characters (code
// points), so a Czech letter is one character as it was in the ANSI code page. Case
// folding is ASCII-only.

// Replaces every occurrence of oldText, left to right, without overlaps and without
// rescanning inserted text; case-sensitive. An empty oldText changes nothing.
std::string ReplaceAll(const std::string& text, const std::string& oldText, const std::string& newText);
// Each CR and each LF becomes one blank.
std::string LineBreaksToSpaces(const std::string& text);
// Only the blank character, not tabs.
std::string RemoveBlanks(const std::string& text);
std::string TrimLeftBlanks(const std::string& text);
std::string TrimRightBlanks(const std::string& text);
// Removes leading and trailing characters up to the blank (control characters, line
// breaks and tabs included), as the class library's Trim does.
std::string Trim(const std::string& text);
std::string RepeatChar(int count, char c);
// Width 0 returns the text unchanged; a shorter text is filled on the right (left)
// to the width; a text of the width or longer is cut to its first (PadLeft: last)
// width characters.
std::string PadRight(const std::string& text, int width, char fill);
std::string PadRightBlanks(const std::string& text, int width);
std::string PadLeft(const std::string& text, int width, char fill);
// The text in double quotes; no quote is added where the text already begins (ends)
// with one; "" for the empty text.
std::string QuoteStr(const std::string& text);
std::string UpperCaseAscii(const std::string& text);
std::string LowerCaseAscii(const std::string& text);

// ---- Fields of separated lines ------------------------------------------------------

// The field with the 0-based index of the text split at every separator; consecutive
// separators give empty fields; an index past the last field gives "".
std::string GetField(const std::string& text, int index, char separator);
// 0 for the empty text, else the number of separators + 1.
int FieldCount(const std::string& text, char separator);
// A field of a line whose fields may be enclosed in the quote character: inside such
// a field a doubled quote stands for one quote and separators are kept; after the
// closing quote the rest up to and including the next separator is skipped.
std::string GetQuotedField(const std::string& text, int index, char separator, char quote);

// ---- Numbers --------------------------------------------------------------------------

inline int IMax(int a, int b) { return a > b ? a : b; }
inline int IMin(int a, int b) { return a < b ? a : b; }
// The minimum of high and the maximum of low and value.
inline int ClampInt(int value, int low, int high) { return IMin(high, IMax(low, value)); }
// The decimal value (leading blanks and one sign allowed), 0 when the text is not a
// valid number of the type's range.
int32_t StrToIntDef0(const std::string& text);
int64_t StrToInt64Def0(const std::string& text);
// Non-empty and only digits and "-" signs (anywhere).
bool IsIntegerStr(const std::string& text);

// Digits 0-9 and A-F in either case; "" gives 0; more than 8 digits raise
// "Hexadecimal value is too long", any other character "Invalid format of hexadecimal value".
int32_t HexToInt(const std::string& text);
// Upper-case digits of the 32-bit value without leading zeros; 0 gives "0".
std::string IntToHexNoPad(int32_t value);
// Each hexadecimal digit of the value as four binary digits, most significant first.
std::string IntToBinStr(int32_t value);
// Sum of 2^position (from the right, from 0) of every digit greater than 0; a
// non-digit raises "'<text>' is not a valid integer value".
int32_t BinStrToInt(const std::string& text);

// ---- Paths and URLs -------------------------------------------------------------------

// folder + "/" + name; no separator after an empty folder or one that ends in "/".
std::string JoinPath(const std::string& folder, const std::string& name);
// Exactly one "/" between the two: a "/" is added when the base is non-empty and does
// not end in one; one leading "/" of the part is dropped.
std::string JoinUrlPath(const std::string& base, const std::string& part);

// Letters, digits and "_" are kept; every other byte becomes "%" and two upper-case
// hex digits (the bytes of the UTF-8 text).
std::string UrlEncode(const std::string& text);
// Base64 (RFC 4648, with "=" padding, no line breaks) of raw bytes: HTTP Basic
// credentials, mail attachments and encoded headers.
std::string Base64Encode(const std::string& data);
// "%%" gives "%", "%" and two hex digits give that byte, "+" gives a blank; a "%"
// not followed by two hex digits is kept as it is.
std::string UrlDecode(const std::string& text);
// name + "=" + value, both encoded first when encode is set.
std::string UrlParam(const std::string& name, const std::string& value, bool encode);
// "?" followed by the parameters joined with "&".
std::string BuildUrlQuery(const std::vector<std::string>& parameters);

// When "<body" occurs, everything up to and including the next ">" is removed; the rest
// is cut before "</body>", else before "</html>"; when neither occurs the result is
// empty; leading and trailing blanks are removed. Case-sensitive.
std::string ExtractHtmlBody(const std::string& text);

// ---- File names -------------------------------------------------------------------------

// "*" matches any run of characters, "?" exactly one, every other character itself
// (case-sensitive). The empty text matches only the empty mask, not even "*".
bool MatchesWildcard(const std::string& text, const std::string& mask);
// Both are names without folders. After both are upper-cased, true when the part before
// the first "." and the part between the first and the second "." each match the mask's
// corresponding part; so a name without an extension does not match "*.*".
bool MatchesFileMask(const std::string& fileName, const std::string& mask);

// ---- Files --------------------------------------------------------------------------

// Attribute bits of listed files, as the class library numbers them. On Linux a name
// that begins with "." is hidden, a file without the owner's write right is read-only,
// and anything that is neither a folder nor a regular file counts as a system file.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

struct TFileListItem {
  std::string Name;  // without the folder
  int Attr = 0;
};
using TFileList = std::vector<TFileListItem>;

// Clears the list, then adds every entry of the mask's folder whose name matches the
// mask's name part ("*" and "?", ASCII case ignored; "*" and "*.*" match every name)
// and that the attribute filter lets through: entries that are hidden, system files
// or folders are listed only when attributes asks for that kind. Sorted by name;
// "." and ".." are never listed. A folder that cannot be read gives an empty list.
void ListFiles(const std::string& mask, int attributes, TFileList& list);
// The size of the file; failure raises EOSError.
int64_t FileSizeByName(const std::string& fileName);
// Copies the file with its permission bits; an existing target is replaced only when
// overwrite is exactly 1. Failure raises EOSError and leaves no partial new target.
void CopyFileChecked(const std::string& source, const std::string& target, int overwrite);

// ---- Machine and program information ------------------------------------------------------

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
#define VISTREL_VERSION_NOTE(major, minor, release, build)                                     \
  extern "C" __attribute__((used, section(".note.vistrel.version"), aligned(4)))               \
  const ::vistrel::TVersionNote vistrel_version_note = {                                       \
      8, 8, ::vistrel::kVersionNoteType, {'V', 'i', 's', 't', 'r', 'e', 'l', '\0'},           \
      {(major), (minor), (release), (build)}};

// The product version of an ELF file; false and all four 0 when it has no version note
// (or is no ELF file of this machine's kind).
bool GetFileVersionNumbers(const std::string& fileName, int& major, int& minor, int& release, int& build);
// The same for the running program, and its text form "%d.%d.%d.%d".
bool GetProgramVersionNumbers(int& major, int& minor, int& release, int& build);
std::string GetProgramVersion();

// ---- Processes and messages -----------------------------------------------------------

// The folder that took the place of the shared temporary folder (the private data
// folder), with its trailing "/".
std::string GetTempDir();

// Starts the program with an argument vector, never through a shell. With wait, waits
// without limit for it to end and gives its exit code through exitCode. A failed start
// or wait raises EOSError. show has no meaning for a Linux child (it opens its own
// windows or none) and is kept for the callers.
void RunProcess(const std::string& program, const std::vector<std::string>& args, bool wait, bool show,
                TProcessInformation& info, int* exitCode = nullptr);

// Only on the main thread (elsewhere true at once): dispatches every pending message;
// on a quit returns false and the quit stays pending. An exception escaping a message
// handler dispatched here goes to onError when one is given; without one the message
// loop logs it.
bool ProcessMessagesSafe(const std::function<void(const std::exception&)>& onError = nullptr);

// The process-memory query needs no binding on Linux; kept so that start-up code
// reads as before. The working set is the resident set size, 0 when unknown.
void InitProcessMemoryInfo();
uint32_t GetProcessWorkingSet();

// Raises "DirectX interface error [<code in hex>]" when the result is not 0.
void DXCheck(int32_t result);
// Linux has no thread execution state to set: always 0 (what a missing function gave).
uint32_t DynSetThreadExecutionState(uint32_t flags);

}  // namespace vistrel
