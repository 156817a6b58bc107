/*
 * Registers itself with QDesktopServices for the given schemes, so openUrl calls the slot Open by
 * its name and the address lands in opened; the destructor removes those handlers again.
 */
#include "BrowserStandIn.h"

#include <QDesktopServices>

namespace vistrel::testing {

TBrowserStandIn::TBrowserStandIn(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {
  for (const std::string& scheme : schemes_)
    QDesktopServices::setUrlHandler(QString::fromStdString(scheme), this, "Open");
}

TBrowserStandIn::~TBrowserStandIn() {
  for (const std::string& scheme : schemes_) QDesktopServices::unsetUrlHandler(QString::fromStdString(scheme));
}

void TBrowserStandIn::Open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }

}  // namespace vistrel::testing
