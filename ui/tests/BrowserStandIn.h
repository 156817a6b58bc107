#pragma once
// Stands for the desktop's browser while it lives: every address that
// QDesktopServices was handed for the schemes it took over, so that no test starts a
// real browser.
#include <QObject>
#include <QUrl>
#include <string>
#include <vector>

namespace vistrel::testing {

class TBrowserStandIn : public QObject {
  Q_OBJECT

 public:
  explicit TBrowserStandIn(std::vector<std::string> schemes = {"http", "https", "file", "ftp", "mailto", "javascript"});
  ~TBrowserStandIn() override;

  std::vector<std::string> opened;

 public slots:
  void Open(const QUrl& url);

 private:
  std::vector<std::string> schemes_;
};

}  // namespace vistrel::testing
