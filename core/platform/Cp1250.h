#pragma once
// Windows-1250, the ANSI code page of the binary formats and packets. Inside the
// program text is UTF-8; conversion happens at the stream boundary.
#include <string>
#include <string_view>

namespace vistrel {

// A character that Windows-1250 cannot hold becomes "?"; invalid UTF-8 bytes too.
std::string Utf8ToCp1250(std::string_view utf8);
std::string Cp1250ToUtf8(std::string_view ansi);

}  // namespace vistrel
