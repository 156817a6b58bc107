#pragma once
// URLs and what travels in them: paths, percent encoding, query parameters, Base64 and
// the body of an HTML answer.
#include <string>
#include <vector>

namespace vistrel {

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

}  // namespace vistrel
