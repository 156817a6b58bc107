/*
 * These helpers put URLs together and take them apart, and convert the text and bytes that travel
 * in them. Each one builds a new string from its input and shares no state, so they can be called
 * in any order and from several threads. Malformed input raises no error here: a stray percent
 * sign is copied through, and HTML without a closing tag gives an empty result.
 */
#include "core/base/UrlTools.h"

#include "core/base/StringTools.h"

namespace vistrel {

std::string JoinUrlPath(const std::string& base, const std::string& part) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  // The offset 1 skips the leading slash of the part, so "a/" and "/b" give "a/b". With an empty
  // base the slash is dropped too: "" and "/b" give "b".
  out.append(part, !part.empty() && part.front() == '/' ? 1 : 0, std::string::npos);
  return out;
}

std::string Base64Encode(const std::string& data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over. A single "M" (0x4D) gives v = 0x4D0000, hence digits 19 and
  // 16, and the result is "TQ==".
  if (i < data.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (IsAsciiAlnum(c) || c == '_') {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    }
  }
  return out;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      // This case stands before the hex case and consumes both signs, so "%%41" decodes to "%41"
      // and not to "%A".
      out += '%';
      ++i;
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      // A "%" that starts no escape stays as it is.
      out += c;
    }
  }
  return out;
}

std::string UrlParam(const std::string& name, const std::string& value, bool encode) {
  return encode ? UrlEncode(name) + "=" + UrlEncode(value) : name + "=" + value;
}

std::string BuildUrlQuery(const std::vector<std::string>& parameters) {
  std::string out = "?";
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i) out += '&';
    out += parameters[i];
  }
  return out;
}

std::string ExtractHtmlBody(const std::string& text) {
  std::string s = text;
  const size_t body = s.find("<body");
  if (body != std::string::npos) {
    const size_t close = s.find('>', body);
    // A body tag that is never closed leaves nothing to search, so the function returns empty text
    // below.
    s = close == std::string::npos ? std::string() : s.substr(close + 1);
  }
  size_t end = s.find("</body>");
  if (end == std::string::npos) end = s.find("</html>");
  if (end == std::string::npos) return {};
  s.resize(end);
  return Trim(s);
}

}  // namespace vistrel
