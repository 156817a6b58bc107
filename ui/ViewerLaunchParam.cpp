/*
 * Packs a server's address, login and language into one scrambled hex argument and unpacks it
 * again. Building quotes and joins the fields, checks the length and scrambles the result; parsing
 * runs these steps backwards, checking the hex form before unscrambling and the quoting after it.
 * The two sides must agree on field order and quoting, as the text carries no field names.
 */
#include "ui/ViewerLaunchParam.h"

#include <vector>

#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

constexpr const char* kInvalid = "Invalid viewer launch argument";

// A quote inside a field is doubled, so a"b becomes "a""b"; the enclosing quotes let a field hold
// ";" without ending early.
std::string Quoted(const std::string& field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Quoted fields joined by ";" and nothing else; raises kInvalid otherwise.
std::vector<std::string> SplitQuotedFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') throw Exception(kInvalid);
    std::string field;
    bool closed = false;
    for (++i; i < text.size(); ++i) {
      if (text[i] != '"') {
        field += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        closed = true;
        ++i;
        break;
      }
    }
    if (!closed) throw Exception(kInvalid);
    fields.push_back(std::move(field));
    if (i == text.size()) break;
    // Another field must follow a ";", so a trailing one is refused.
    if (text[i] != ';' || i + 1 == text.size()) throw Exception(kInvalid);
    ++i;
  }
  return fields;
}

}  // namespace

std::string BuildViewerLaunchParam(const std::string& host, const std::string& user, const std::string& password,
                                   int32_t port, int32_t language) {
  const std::string text = Quoted(host) + ";" + Quoted(user) + ";" + Quoted(password) + ";" +
                           Quoted(std::to_string(port)) + ";" + Quoted(std::to_string(language));
  // Measured in Windows-1250 bytes, so a letter of two UTF-8 bytes such as š counts once.
  if (Utf8ToCp1250(text).size() > kViewerLaunchParamMaxLength) {
    throw Exception("The viewer's launch argument is too long");
  }
  return ScrambleToHex(text);
}

TViewerLaunchParam ParseViewerLaunchParam(const std::string& argument) {
  std::string hex;
  for (char c : argument) {
    if (c != ' ' && c != '\t') hex += c;
  }
  const std::string marker = kScrambleHexMarker;
  // The scrambled bytes of a text of n bytes are 2n + 1: an odd count of digit pairs.
  const size_t digits = hex.size() >= marker.size() ? hex.size() - marker.size() : 0;
  // In digits, 2n + 1 pairs are 4n + 2, hence the remainder 2: three bytes give 14 digits.
  if (hex.compare(0, marker.size(), marker) != 0 || digits == 0 || digits % 4 != 2) throw Exception(kInvalid);
  std::string text;
  try {
    text = UnscrambleFromHex(hex);
  } catch (const std::exception&) {
    throw Exception(kInvalid);
  }
  const std::vector<std::string> fields = SplitQuotedFields(text);
  if (fields.size() < 4) throw Exception(kInvalid);
  TViewerLaunchParam p;
  p.Host = fields[0];
  p.User = fields[1];
  p.Password = fields[2];
  if (IsIntegerStr(fields[3])) {
    const int64_t port = StrToInt64Def0(fields[3]);
    // The range is checked in 64 bits, before narrowing could wrap a large number into a valid
    // port.
    if (port < 0 || port > 65535) throw Exception(kInvalid);
    p.Port = static_cast<int32_t>(port);
  }
  // Only a language the program has is taken; anything else leaves the choice to the viewer.
  if (fields.size() > 4 && (fields[4] == "0" || fields[4] == "1")) p.Language = fields[4][0] - '0';
  return p;
}

}  // namespace vistrel
