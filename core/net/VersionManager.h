#pragma once
// The update client: finds a newer version of a program on the maker's web server
// (the listing page "dircont.php" of a server folder), downloads its update package
// with the package's signature, and starts the updater `kelupd` with its six
// arguments so that it can swap the program file once the program has ended. The
// updater program carries the same version manager.
//
// A download goes to "<file>.part" and becomes "<file>" only when it is whole and its
// signature checks out with the maker's key; a cancelled, failed or refused download
// leaves nothing behind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/KelCoreHttp.h"
#include "core/net/UpdatePackage.h"

namespace vistrel {

// What a download may be: the listing page is a few lines per package, a signature
// its 64 bytes, a package what its header announces (the packed program can be at
// most twice the unpacked size it states, plus the codec's blocks).
constexpr int64_t kUpdateMaxListingBytes = 512 * 1024;
constexpr int64_t kUpdateSignatureBytes = 64;
constexpr int64_t kUpdateMaxPackageBytes = 512LL * 1024 * 1024;
// The longest package whose pack stream announces `unpacked` bytes.
int64_t UpdatePackageLimit(uint32_t unpacked);

// A download that is not what it can be: the message says which and why.
class EUpdateDownloadError : public Exception {
 public:
  using Exception::Exception;
};

// ---- Texts ------------------------------------------------------------------------------

// A texts module: language 1 is Czech, any other value English. The base answers
// group 3 (which holds nothing) and gives "" for every other group.
class Tdm_base_lang {
 public:
  explicit Tdm_base_lang(uint16_t languageId = 0) : LanguageId(languageId) {}
  virtual ~Tdm_base_lang() = default;
  virtual bool GetText(int group, int id, std::string& text) const;
  virtual void SetLanguage(uint16_t id) { LanguageId = id; }
  // Raises an exception whose message is that text.
  [[noreturn]] void RaiseText(int group, int id) const;
  uint16_t LanguageId;
};

// Group 4: the update texts, ids 1 to 17, and 18 to 19 for refused signatures.
class Tdm_update_lang : public Tdm_base_lang {
 public:
  using Tdm_base_lang::Tdm_base_lang;
  bool GetText(int group, int id, std::string& text) const override;
};

constexpr int kUpdateTextGroup = 4;
enum TUpdateText : int {
  utInvalidParameter = 1,
  utPreparing = 2,
  utLoadingNewVersion = 3,
  utMissingInstaller = 4,
  utUnknownFormat = 5,
  utUnsupportedVersion = 6,
  utNoNewVersion = 7,
  utUpdateDone = 8,
  utServiceMessage = 9,
  utApplicationUpdate = 10,
  utLookingForNewVersion = 11,
  utDownloading = 12,
  utDownloadDone = 13,
  utAskUpgrade = 14,
  utAskRestart = 15,
  utNoCaptionInterface = 16,
  utCaptionTooLong = 17,
  utSignatureMissing = 18,
  utSignatureInvalid = 19,
};

// ---- Versions ---------------------------------------------------------------------------

// Scheme 1 ("UCL1"): any later minor, release or build; 2 ("UCL2"): the same minor;
// 3 ("UCL3"): the same minor and release. A different major is never newer; any other
// scheme number never is.
bool IsNewerVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, int scheme, uint16_t newMajor,
                    uint16_t newMinor, uint16_t newRelease, uint16_t newBuild);
// "UCL1", "UCL2" (any case) give 1 and 2, anything else 3.
int SchemeFromCode(const std::string& code);
// "UCL1", "UCL2" for 1 and 2, "UCL3" for any other value.
std::string SchemeCode(int scheme);

// The part after the last "/" (all of it without one).
std::string UrlFileName(const std::string& text);
// The text in double quotes.
std::string QuoteText(const std::string& text);
// The text without one trailing NUL character.
std::string StripTrailingNul(const std::string& text);

// ---- The version manager ------------------------------------------------------------------

class Tdm_VersionManager;
using TUpdateConfirmEvent = std::function<bool(Tdm_VersionManager& sender, const std::string& question)>;
// (sender, text, cancel handler or empty, value): a value below 0 clears the text.
using TUpdateProgressEvent = std::function<void(Tdm_VersionManager& sender, const std::string& text,
                                                const std::function<void()>& cancel, int64_t value)>;

class Tdm_VersionManager {
 public:
  Tdm_VersionManager();
  ~Tdm_VersionManager();
  Tdm_VersionManager(const Tdm_VersionManager&) = delete;
  Tdm_VersionManager& operator=(const Tdm_VersionManager&) = delete;

  // Disconnects a connected client first.
  void SetServer(const std::string& host, uint16_t port);
  // Attaches the texts (may be null); a non-empty information sets the user agent
  // "Mozilla/3.0 (compatible; <information>)".
  void SetClientInfo(Tdm_base_lang* texts, const std::string& information);
  Tdm_base_lang* Texts() const { return texts_; }
  // The texts module's text of group 4, "" without one.
  std::string GetText(int id) const;

  // Looks for the newest package under the scheme in the server folder's listing and
  // downloads it (with its signature) into the download folder unless it is there
  // already. fileName: the chosen listing line, "" when nothing is to be installed.
  // HTTP errors raise after the client is disconnected; a refused signature raises
  // EUpdateSignatureError and keeps nothing.
  void CheckForUpdate(const std::string& serverFolder, const std::string& downloadFolder, std::string& fileName,
                      int scheme, const std::string& fileMask, const TUpdateConfirmEvent& confirm,
                      const TUpdateProgressEvent& progress);
  // The product version of a program file (its ELF version note); false and zeros without one.
  static bool GetFileVersion(const std::string& file, uint16_t& major, uint16_t& minor, uint16_t& release,
                             uint16_t& build);
  // Asks text 15 (when confirm is given), then starts the updater (the given file, or
  // "kelupd" beside the running program) with the six arguments and posts the quit
  // message. A missing updater raises text 4 through the texts (nothing without them).
  // False when nothing was started.
  bool RunUpdater(const std::string& packageFolder, const std::string& objectName, const std::string& updaterFile,
                  const TUpdateConfirmEvent& confirm, int packageId, int scheme);
  // The six arguments as the updater receives them (quotes already taken off) and the
  // command line they stand for (program and folder in double quotes, single blanks).
  std::vector<std::string> UpdaterArguments(const std::string& packageFolder, const std::string& objectName,
                                            int packageId, int scheme) const;
  std::string UpdaterCommandLine(const std::string& packageFolder, const std::string& objectName, int packageId,
                                 int scheme) const;
  // Sets the cancel flag and aborts a running transfer (from a progress handler).
  void CancelDownload();
  bool Cancelled() const { return cancelled_.load(); }

  TKelCoreHttp KelCoreHttp1;
  // The program whose version counts and which the updater replaces; empty: the
  // running program. The updater shipped with it lies in its folder.
  std::string ProgramFile;
  std::string ProgramFolder() const;
  // The key that signatures are checked with (64 hex digits); UpdatePublicKey() by default.
  std::string PublicKey;
  // Tests: what starting the updater does instead of starting a process (program, arguments).
  std::function<void(const std::string&, const std::vector<std::string>&)> StartProcessHook;

 private:
  std::string Program() const;
  void Download(const std::string& url, const std::string& localFile, const TUpdateProgressEvent& progress);

  Tdm_base_lang* texts_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::string lastFolder_, lastMask_;
};

// The install command of a program that updates itself (the camera server): check
// the maker's server folder for "<mask>", download into the update folder, place the
// updater in the data folder (the copy beside the program when it is newer than the
// one placed before) and start it. The updater gets the scheme the check used, so it
// installs the package that was downloaded for it.
struct TInstallUpdateSettings {
  std::string Host;  // the maker's web server
  uint16_t Port = 80;
  std::string ServerFolder;  // "/distrib/tarvik/"
  std::string UpdateFolder;  // <data>/upd
  std::string DataFolder;    // where the updater is placed
  std::string FileMask;      // "tvksrv*.upd"
  std::string ObjectName;    // the program's single-instance object, "TVKSRVINSTMTX"
  int PackageId = 7;
  int Scheme = 1;
  std::string ClientInfo;  // application title, a blank and the program version
};
// True when the updater was started (the caller then ends).
bool InstallUpdate(const TInstallUpdateSettings& settings, const TUpdateConfirmEvent& confirm,
                   const TUpdateProgressEvent& progress, Tdm_VersionManager* manager = nullptr);
// The settings of the camera server: host and port from RK_UPDATE_HOST and
// RK_UPDATE_PORT of the home's "vistrel.ini" (the maker's server on port 80 by default).
TInstallUpdateSettings CameraServerUpdateSettings(const std::string& dataFolder, const std::string& clientInfo);
constexpr const char* RK_UPDATE_HOST = "RK_UPDATE_HOST";
constexpr const char* RK_UPDATE_PORT = "RK_UPDATE_PORT";
constexpr const char* kDefaultUpdateHost = "www.brovik.cz";

}  // namespace vistrel
