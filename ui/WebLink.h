#pragma once
// Addresses handed to the desktop's browser: only web addresses (http and https),
// so that a setting cannot make a click run a program or open a local file.
#include <QUrl>
#include <functional>
#include <string>

namespace vistrel {

// Whether the address is an http or https address with a host.
bool IsWebAddress(const std::string& address);
// Opens the address in the desktop's browser; false, with nothing opened, for
// anything that is no web address or when the desktop could not open it.
bool OpenWebLink(const std::string& address);
// What opens the links (tests record them instead); the desktop's services when
// empty.
using TWebLinkOpener = std::function<bool(const QUrl&)>;
void SetWebLinkOpener(TWebLinkOpener opener);

}  // namespace vistrel
