/*
 * Passes an address to the desktop only if strict parsing gives an http or https URL with a host;
 * checking and opening share that one rule.
 */
#include "ui/WebLink.h"

#include <QDesktopServices>
#include <QUrl>

namespace vistrel {

namespace {

QUrl WebUrl(const std::string& address) {
  QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
    return QUrl();
  }
  return url;
}

}  // namespace

bool IsWebAddress(const std::string& address) { return WebUrl(address).isValid(); }

bool OpenWebAddress(const std::string& address) {
  const QUrl url = WebUrl(address);
  // A refused address comes back as an empty, invalid QUrl, so openUrl is not reached.
  return url.isValid() && QDesktopServices::openUrl(url);
}

}  // namespace vistrel
