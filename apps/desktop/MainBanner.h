#pragma once
// The main window's banner: the banner picture (hidden in this program, so nothing is
// shown and nothing downloaded while it stays so), the downloader made with the
// window for the language's package prefix and version key, the package the picture
// rotates through, and the glue between them: the download check (0x41A) runs only
// while the picture is visible; a downloaded package newer than the stored one is
// stored and loaded; the rotation shows the next picture while the picture is
// visible; a click opens the picture's link, or the maker's intro page.
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "core/base/QvLang.h"
#include "core/net/BannerUpdate.h"
#include "ui/BannerImage.h"

namespace vistrel {

// Where the banner packages come from and what they are called, by language.
constexpr const char* kBannerServerFolder = "/distrib/tarvik/banners/";
constexpr const char* kBannerPrefixCz = "tvkbc";
constexpr const char* kBannerPrefixEn = "tvkbe";
constexpr const char* kBannerVersionKeyCz = "BANNER_LASTVERSION";
constexpr const char* kBannerVersionKeyEn = "BANNER_LASTVERSION_EN";
constexpr int kBannerDownloadPeriodMs = 86400000;

struct TMainBannerEnv {
  TQvLangType language = qvlCzech;
  std::function<std::string(const std::string& key)> readConfig;
  std::function<void(const std::string& key, const std::string& value)> writeConfig;
  std::function<void(const std::string& text)> log;      // kind 0 lines
  std::function<std::string()> dataDir;                  // the packages go to <data>/upd
  std::string host;                                      // the maker's web server (port 80)
  std::string introPage;                                 // opened with "bfn" without a link
  std::function<void(const std::string& address)> open;  // OpenWebAddress when empty
};

class TMainBanner {
 public:
  // The picture is made hidden as a child of parent.
  TMainBanner(QWidget* parent, TMainBannerEnv env);
  ~TMainBanner();

  TBannerImage* Picture() const { return picture_; }
  TBannerUpdateDownloader& Downloader() { return *downloader_; }
  const TBannerPackage& Package() const { return package_; }
  // 0x41A: the download check, only while the picture is visible.
  bool StartDownload();
  // A package arrived in the local folder: the newest one newer than the stored one
  // is stored and loaded.
  void OnPackageDownloaded(const std::string& localFile);
  // Reads a package; the rotation runs at its interval.
  bool LoadPackage(const std::string& file);
  // The rotation's tick: the next picture, while the picture is visible.
  void ShowNext();
  void OnClick();
  void Stop();
  const std::string& Link() const { return link_; }

 private:
  std::string Prefix() const;
  std::string VersionKey() const;
  std::string LocalFolder() const;

  TMainBannerEnv env_;
  TBannerImage* picture_;
  std::unique_ptr<TBannerUpdateDownloader> downloader_;
  TBannerPackage package_;
  std::string packageName_;
  std::string link_;
  QTimer rotation_;
};

}  // namespace vistrel
