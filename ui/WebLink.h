#pragma once
// Web links open in the desktop's browser, and only web links: an address from a
// setting or a picture's link must not start a program or open a local file.
#include <string>

namespace vistrel {

// An absolute http or https address with a host (the scheme in any case).
bool IsWebAddress(const std::string& address);
// Hands a web address to the desktop's browser; false (nothing opened) for anything
// else or when the desktop has no browser for it.
bool OpenWebAddress(const std::string& address);

}  // namespace vistrel
