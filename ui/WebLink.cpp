#include "ui/WebLink.h"

#include <QDesktopServices>

namespace vistrel {

namespace {

TWebLinkOpener& Opener() {
  static TWebLinkOpener opener;
  return opener;
}

QUrl WebUrl(const std::string& address) {
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") return {};
  return url;
}

}  // namespace

bool IsWebAddress(const std::string& address) { return !WebUrl(address).isEmpty(); }

bool OpenWebLink(const std::string& address) {
  const QUrl url = WebUrl(address);
  if (url.isEmpty()) return false;
  if (Opener()) return Opener()(url);
  return QDesktopServices::openUrl(url);
}

void SetWebLinkOpener(TWebLinkOpener opener) { Opener() = std::move(opener); }

}  // namespace vistrel
