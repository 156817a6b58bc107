/*
 * Fetches banner packages into a local folder, keeps track of the newest one and rotates its
 * pictures in a widget. Control runs in a chain: StartDownload starts the downloader, its callback
 * picks a package from the folder, LoadPackage reads it and starts the timer, and the timer's
 * ticks change the picture. The picture shown and the address a click opens are changed together,
 * so they stay a pair. Settings, logging and the opening of addresses go through the functions in
 * env_, which are tested before use because they may be left empty.
 */
#include "apps/desktop/MainBanner.h"

#include <algorithm>

#include "core/base/FileTools.h"
#include "core/base/UrlTools.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Stream.h"
#include "ui/WebLink.h"

namespace vistrel {

// The Qt parent owns the picture, so the destructor does not delete it. Prefix and VersionKey read
// env_.language, which is why env_ has to be filled before the downloader is made.
TMainBanner::TMainBanner(QWidget* parent, TMainBannerEnv env)
    : env_(std::move(env)), picture_(new TBannerImage(parent)) {
  picture_->setObjectName("im_banner");
  picture_->hide();
  picture_->OnClick = [this] { OnClick(); };
  downloader_ = std::make_unique<TBannerUpdateDownloader>(Prefix(), VersionKey());
  // False means that there is no configuration to ask. A key without a value still gives true,
  // with whatever readConfig returned.
  downloader_->SetOnGetConfig([this](const std::string& key, std::string& value) {
    if (!env_.readConfig) return false;
    value = env_.readConfig(key);
    return true;
  });
  downloader_->SetOnSetConfig([this](const std::string& key, const std::string& value) {
    if (env_.writeConfig) env_.writeConfig(key, value);
  });
  downloader_->SetOnMessage([this](const std::string& text, uint8_t) {
    if (env_.log && !text.empty()) env_.log(text);
  });
  downloader_->SetOnProgress([this](const std::string& text, int) {
    if (env_.log && !text.empty()) env_.log(text);
  });
  downloader_->SetOnPackageDownloaded([this](const std::string& file) { OnPackageDownloaded(file); });
  QObject::connect(&rotation_, &QTimer::timeout, [this] { ShowNext(); });
}

TMainBanner::~TMainBanner() { Stop(); }

// The downloader's callbacks capture this, so its thread is stopped here before the destructor
// lets the members go.
void TMainBanner::Stop() {
  rotation_.stop();
  if (downloader_) downloader_->StopThread();
}

std::string TMainBanner::Prefix() const { return env_.language == qvlEnglish ? kBannerPrefixEn : kBannerPrefixCz; }

std::string TMainBanner::VersionKey() const {
  return env_.language == qvlEnglish ? kBannerVersionKeyEn : kBannerVersionKeyCz;
}

std::string TMainBanner::LocalFolder() const { return JoinPath(env_.dataDir ? env_.dataDir() : DataDir(), "upd"); }

bool TMainBanner::StartDownload() {
  if (!picture_->isVisible() || env_.host.empty()) return false;
  downloader_->SetServer(env_.host, 80);
  downloader_->SetSource(kBannerServerFolder, LocalFolder(), "");
  return downloader_->CheckForUpdates();
}

void TMainBanner::OnPackageDownloaded(const std::string&) {
  // The newest package of the folder, if newer than the one stored.
  std::string stored = env_.readConfig ? env_.readConfig(VersionKey()) : std::string();
  // The bar starts at the stored version and rises with each better file. With version 3 stored
  // and files 2, 5 and 4, file 5 is chosen and 4 then fails against it; an equal version is not
  // loaded again.
  TBannerVersion newest = ParseBannerVersion(stored);
  std::string chosen;
  TFileList files;
  ListFiles(JoinPath(LocalFolder(), Prefix() + "*.rbn"), faAnyFile & ~faDirectory, files);
  for (const TFileListItem& f : files) {
    if (!IsBannerPackageName(f.Name, Prefix())) continue;
    const TBannerVersion version = ParseBannerVersion(f.Name);
    if (CompareBannerVersion(version, newest) > 0) {
      newest = version;
      chosen = f.Name;
    }
  }
  if (chosen.empty()) return;
  // The whole file name is stored, because ParseBannerVersion gets the version back out of it at
  // the next comparison.
  if (env_.writeConfig) env_.writeConfig(VersionKey(), chosen);
  LoadPackage(JoinPath(LocalFolder(), chosen));
}

bool TMainBanner::LoadPackage(const std::string& file) {
  try {
    // Reading goes into a local package, so a failed read leaves the current package and its
    // rotation as they were.
    TBannerPackage package;
    TFileStream stream(file, fmOpenRead);
    package.LoadFromStream(file, stream);
    package_ = std::move(package);
  } catch (const std::exception& e) {
    if (env_.log) env_.log(e.what());
    return false;
  }
  packageName_ = file.substr(file.rfind('/') + 1);
  // The floor of 1000 ms keeps a zero or tiny interval from firing the timer without pause: 200
  // becomes 1000, 5000 stays.
  rotation_.start(std::max(1000, package_.Interval));
  return true;
}

void TMainBanner::ShowNext() {
  if (!picture_->isVisible()) return;
  uint32_t type = 0;
  std::string data;
  std::string link;
  try {
    if (!package_.ShowNext(type, data, link)) return;
  } catch (const std::exception& e) {
    if (env_.log) env_.log(e.what());
    return;
  }
  // The reader knows JPEG, GIF, TIFF and bitmaps by their type; Qt by their bytes.
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size()))) return;
  picture_->SetBannerPicture(image);
  // Set only after the bytes have decoded, so a picture that cannot be read keeps the old link
  // along with the old picture.
  link_ = link;
}

void TMainBanner::OnClick() {
  std::string address = link_;
  if (address.empty() && !env_.introPage.empty()) address = env_.introPage + "?bfn=" + UrlEncode(packageName_);
  if (address.empty()) return;
  if (env_.open) {
    env_.open(address);
  } else {
    OpenWebAddress(address);
  }
}

}  // namespace vistrel
