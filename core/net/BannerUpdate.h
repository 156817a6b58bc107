#pragma once
// The banner service's windowless half: the banner package (".rbn") reader that hands
// out its pictures in turn, the version of a package name, and the downloader whose
// worker lists the maker's banner folder and fetches the packages newer than the last
// one used. A package is outside input: its counts, lengths and names are bounded, and
// its links are kept only when they are http or https addresses.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"

namespace vistrel {

// ---- Versions ----------------------------------------------------------------------------

struct TBannerVersion {
  uint16_t v[4] = {0, 0, 0, 0};
};
// The name without its extension split at "_": fields 0 to 3 as decimal numbers
// (invalid or missing ones 0), kept as 16-bit numbers.
TBannerVersion ParseBannerVersion(const std::string& name);
// Below 0, 0 or above 0 as a is older than, equal to or newer than b.
int CompareBannerVersion(const TBannerVersion& a, const TBannerVersion& b);
// A package name the downloader accepts: the prefix, then only digits and "_", then ".rbn".
bool IsBannerPackageName(const std::string& name, const std::string& prefix);
// Only http and https addresses are opened from a banner.
bool IsOpenableBannerLink(const std::string& link);

// ---- Package -----------------------------------------------------------------------------

constexpr uint32_t kBannerMagic1 = 0x24A58E21;
constexpr uint32_t kBannerMagic2 = 0x904D20AB;
constexpr int32_t kMaxBannerPictures = 1000;
constexpr int32_t kMaxBannerLink = 2048;
constexpr int32_t kMaxBannerPictureSize = 32 << 20;
enum TBannerPictureType : uint32_t { bptJpeg = 1, bptGif = 2, bptTiff = 4 };  // others: a bitmap

class TBannerPackageImage {
 public:
  TBannerPackageImage() = default;
  virtual ~TBannerPackageImage() = default;
  TBannerPackageImage(const TBannerPackageImage&) = delete;
  TBannerPackageImage& operator=(const TBannerPackageImage&) = delete;
  // The stream positioned at the picture data after Load.
  virtual TStream& GetStream() = 0;
  virtual void Unload() {}
  virtual void Load() {}
  std::string Link;
  uint32_t Type = 3;
  int32_t DataLength = 0;
};

// A picture read from the package file when it is shown.
class TBannerPackageRuntimeImage : public TBannerPackageImage {
 public:
  TBannerPackageRuntimeImage(std::string fileName, int64_t offset)
      : FileName(std::move(fileName)), DataOffset(offset) {}
  ~TBannerPackageRuntimeImage() override { Unload(); }
  TStream& GetStream() override;
  void Load() override;
  void Unload() override { stream_.reset(); }
  std::string FileName;
  int64_t DataOffset;

 private:
  std::unique_ptr<TFileStream> stream_;
};

class TBannerPackage {
 public:
  // Reads a package: a wrong magic raises "Invalid banner file <name>", a short field
  // "Stream I/O error", counts and lengths beyond the bounds or the file "Invalid banner
  // file <name>". Nothing is added on an error.
  void LoadFromStream(const std::string& fileName, TStream& stream);
  // The next picture in turn (after the last the first again): its type, its bytes and
  // its link ("" unless http or https). False when the package has no pictures.
  bool ShowNext(uint32_t& type, std::string& data, std::string& link);
  void UnloadImages();
  int Count() const { return int(images_.size()); }
  int32_t Interval = 30000;  // ms between pictures
  int32_t Kept[4] = {0, 0, 0, 0};
  int NextIndex = 0;

 private:
  std::vector<std::unique_ptr<TBannerPackageImage>> images_;
};

// ---- Downloader --------------------------------------------------------------------------

class TBannerUpdateThread;

class TBannerUpdateDownloader {
 public:
  using GetConfigEvent = std::function<bool(const std::string& key, std::string& value)>;
  using SetConfigEvent = std::function<void(const std::string& key, const std::string& value)>;
  using MessageEvent = std::function<void(const std::string& text, uint8_t kind)>;
  using ProgressEvent = std::function<void(const std::string& text, int number)>;
  using PackageEvent = std::function<void(const std::string& localFile)>;

  // On the main thread: the hidden notice window lives there.
  TBannerUpdateDownloader(const std::string& filePrefix, const std::string& versionKey);
  ~TBannerUpdateDownloader();
  TBannerUpdateDownloader(const TBannerUpdateDownloader&) = delete;
  TBannerUpdateDownloader& operator=(const TBannerUpdateDownloader&) = delete;

  void SetServer(const std::string& host, uint16_t port);
  void SetSource(const std::string& serverFolder, const std::string& localFolder, const std::string& page);
  void SetOnGetConfig(GetConfigEvent e);
  void SetOnSetConfig(SetConfigEvent e);
  void SetOnMessage(MessageEvent e);
  void SetOnProgress(ProgressEvent e);
  void SetOnPackageDownloaded(PackageEvent e);

  // Starts a worker for the packages newer than the last one used; false when none was
  // started (no program version, a worker still running, an error).
  bool CheckForUpdates();
  bool StartThread(const std::string& mask, const TBannerVersion& lastVersion);
  void StopThread();
  bool GetLastVersion(const std::string& key, std::string& name);
  bool WorkerRunning() const;

  // Tests: the program version that counts (the running program's by default).
  std::function<bool()> HasProgramVersion;
  // Tests: how long a running worker is left alone before a new check stops it.
  int WorkerMaxAgeMs = 300000;
  int StopWaitMs = 10000;

  struct State;

 private:
  intptr_t OnNotice(TMessage& m);

  std::shared_ptr<State> state_;
  std::unique_ptr<MessageTarget> window_;
  std::string prefix_, versionKey_;
};

}  // namespace vistrel
