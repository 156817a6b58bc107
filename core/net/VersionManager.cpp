/*
 * Finds a newer update package on a web server, downloads it, checks its signature and starts the
 * separate updater program that installs it. InstallUpdate drives the whole path: CheckForUpdate
 * reads the server's listing, picks a package and calls Download, then RunUpdater starts "kelupd"
 * and asks the main message loop to quit. An empty file name after CheckForUpdate means that there
 * is nothing to install, whether no package fits, the user declined or the download was cancelled.
 * The flag cancelled_ is shared by these steps: CancelDownload sets it, and errors raised after
 * that are dropped. The server and the client texts have to be set before the check.
 */
#include "core/net/VersionManager.h"

#include <algorithm>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/IniFile.h"
#include "core/base/LZPacker.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/platform/Stream.h"

namespace vistrel {

// ---- Texts ------------------------------------------------------------------------------

bool Tdm_base_lang::GetText(int group, int, std::string& text) const {
  // Group 3 is reported as known although its text stays empty; other groups give false.
  text.clear();
  return group == 3;
}

void Tdm_base_lang::RaiseText(int group, int id) const {
  std::string text;
  // The result is not looked at: an unknown id still throws, with an empty message.
  GetText(group, id, text);
  throw Exception(text);
}

namespace {

struct TUpdateTextEntry {
  const char* english;
  const char* czech;
};

// Looked up by position: text id n is entry n - 1, so id 11 is "Looking for a new version...". The
// order must match the ut constants; an entry inserted in the middle would shift every id after
// it.
const TUpdateTextEntry kUpdateTexts[] = {
    {"Invalid parameter", "Chybné parametry pro spuštění aktualizace"},
    {"Preparing update...", "Připravuje se aktualizace programu..."},
    {"Loading a new version...", "Nahrává se nová verze..."},
    {"Missing an installation library", "Program nebo knihovna potřebná k aktualizaci neexistuje"},
    {"Unknown package format", "Neznámý formát aktualizačního souboru"},
    {"Unsupported package version", "Verze aktualizačního souboru není podporována"},
    {"New version is not available", "Nová verze nebyla nalezena"},
    {"Application update is successfuly done", "Aktualizace byla úspěšně dokončena"},
    {"Update service message", "Zpráva aktualizačního programu"},
    {"Application update", "Aktualizace programu"},
    {"Looking for a new version...", "Hledá se nová verze na internetu..."},
    {"Loading a new version...", "Stahování nové verze z internetu..."},
    {"Loading done.", "Stahování dokončeno."},
    {"A new version is avilable. Continue upgrade?",
     "Na internetu je k dispozici nová verze. Přejete si provést aktualizaci?"},
    {"Possibly to restart the application to finish the upgrade process. Continue upgrade?",
     "K dokončení aktualizace je třeba restartovat aplikaci. Přejete si pokračovat?"},
    {"Application does not support a main form caption interface. Continue?",
     "Tento program nepodporuje práci s názvem hlavního formuláře. Přejete si pokračovat?"},
    {"Main form caption is too long. Continue?", "Název hlavního formuláře je příliš dlouhý. Přejete si pokračovat?"},
    {"The update package is not signed; it was refused and deleted",
     "Aktualizační soubor není podepsán; byl odmítnut a smazán"},
    {"The update package signature is not valid (the package was altered or signed by another key); it was "
     "refused and deleted",
     "Podpis aktualizačního souboru není platný (soubor byl změněn nebo podepsán jiným klíčem); byl odmítnut a "
     "smazán"},
};

}  // namespace

bool Tdm_update_lang::GetText(int group, int id, std::string& text) const {
  text.clear();
  if (group != kUpdateTextGroup) return Tdm_base_lang::GetText(group, id, text);
  // Ids start at 1, so 0 and anything past the last entry are refused before the table is indexed.
  if (id < 1 || id > int(std::size(kUpdateTexts))) return false;
  const auto& e = kUpdateTexts[id - 1];
  text = LanguageId == 1 ? e.czech : e.english;
  return true;
}

// ---- Versions ---------------------------------------------------------------------------

bool IsNewerVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, int scheme, uint16_t newMajor,
                    uint16_t newMinor, uint16_t newRelease, uint16_t newBuild) {
  if (major != newMajor) return false;
  switch (scheme) {
    case 1:
      return newMinor > minor || (newMinor == minor && newRelease > release) ||
             (newMinor == minor && newRelease == release && newBuild > build);
    case 2:
      return newMinor == minor && (newRelease > release || (newRelease == release && newBuild > build));
    case 3:
      return newMinor == minor && newRelease == release && newBuild > build;
    default:
      return false;
  }
}

int SchemeFromCode(const std::string& code) {
  const std::string upper = UpperCaseAscii(code);
  if (upper == "UCL1") return 1;
  if (upper == "UCL2") return 2;
  // An unknown code falls back to the narrowest scheme, which accepts only a higher build number.
  return 3;
}

std::string SchemeCode(int scheme) { return scheme == 1 ? "UCL1" : scheme == 2 ? "UCL2" : "UCL3"; }

// Text without a slash is returned whole; text that ends in a slash gives an empty name.
std::string UrlFileName(const std::string& text) {
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string QuoteText(const std::string& text) { return "\"" + text + "\""; }

// Removes one NUL at most, so a terminator counted into the string does not reach the updater's
// arguments.
std::string StripTrailingNul(const std::string& text) {
  return !text.empty() && text.back() == '\0' ? text.substr(0, text.size() - 1) : text;
}

namespace {

// The name without its last extension.
std::string WithoutExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Lines of a text split at CR LF, a lone CR or a lone LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // Skips the LF of a CR LF pair, which would otherwise add an empty line. "a", CR LF, CR LF,
      // "b" gives three lines, the middle one empty.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text that ends in a line break gets no extra empty line after it.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A stream that reports every write, so the progress handler runs (and its cancel
// button works) while a package arrives. Once the package's and the pack stream's
// headers are in, it refuses every byte beyond what they announce.
class TProgressFileStream : public TFileStream {
 public:
  TProgressFileStream(const std::string& name, std::string shownName, std::function<void(int64_t)> onWrite)
      : TFileStream(name, fmCreate, 0600), shownName_(std::move(shownName)), onWrite_(std::move(onWrite)) {}
  // The check comes before the write, so a refused block never reaches the file. The handler gets
  // the running total, not the size of this block.
  int64_t Write(const void* buffer, int64_t count) override {
    Check(static_cast<const uint8_t*>(buffer), count);
    int64_t n = TFileStream::Write(buffer, count);
    written_ += std::max<int64_t>(n, 0);
    if (onWrite_) onWrite_(written_);
    return n;
  }

 private:
  // The package header plus the first 8 bytes of the pack stream, its magic and its unpacked size:
  // 377 + 8 = 385 bytes.
  static constexpr size_t kHeads = kUpdateHeaderSize + 8;
  // Collects the two headers across writes of any size. If the first write brings 300 bytes, the
  // second adds the remaining 85, and the limit worked out from them already holds for that second
  // write.
  void Check(const uint8_t* bytes, int64_t count) {
    if (head_.size() < kHeads) {
      head_.append(reinterpret_cast<const char*>(bytes),
                   static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(kHeads - head_.size()))));
      if (head_.size() == kHeads) {
        const auto* h = reinterpret_cast<const uint8_t*>(head_.data());
        const TUpdatePackageHeader header = ParseUpdatePackageHeader(h, kUpdateHeaderSize);
        const uint32_t magic = ReadLE32At(h + kUpdateHeaderSize);
        // Bytes that are no package keep the general cap; the signature refuses them.
        if (header.Magic == kUpdatePackageMagic && (magic == kLZRWPackMagic || magic == kLZHPackMagic)) {
          limit_ = UpdatePackageLimit(ReadLE32At(h + kUpdateHeaderSize + 4));
        }
      }
    }
    if (written_ + count > limit_) {
      throw EUpdateDownloadError("The update package " + shownName_ + " is longer than its header allows (" +
                                 std::to_string(limit_) + " bytes)");
    }
  }
  static uint32_t ReadLE32At(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }

  std::string shownName_;
  std::function<void(int64_t)> onWrite_;
  int64_t written_ = 0;
  std::string head_;
  // The general cap holds until both headers have arrived.
  int64_t limit_ = kUpdateMaxPackageBytes;
};

// Sets the HTTP client's body cap for one download and puts the old one back.
class TBodyCap {
 public:
  // The destructor restores the old cap also when the request throws, so each cap lasts for one
  // request and the client can be used again with its former setting.
  TBodyCap(TKelCoreHttp& http, int64_t bytes) : http_(http), old_(http.MaxBodySize) { http.MaxBodySize = bytes; }
  ~TBodyCap() { http_.MaxBodySize = old_; }
  TBodyCap(const TBodyCap&) = delete;
  TBodyCap& operator=(const TBodyCap&) = delete;

 private:
  TKelCoreHttp& http_;
  int64_t old_;
};

// The HTTP client's refusal of a body over its cap, said as what the download is.
bool IsBodyOverCap(const EKelHttpError& e) { return std::string(e.what()) == "HTTP body exceeds the allowed size"; }

// Errors are thrown, not returned; Download relies on that to remove its part file.
std::string ReadFileBytes(const std::string& name) {
  TFileStream f(name, fmOpenRead);
  std::string data(size_t(f.GetSize()), '\0');
  f.ReadBuffer(data.data(), int64_t(data.size()));
  return data;
}

}  // namespace

int64_t UpdatePackageLimit(uint32_t unpacked) {
  // Counts a started block as a full one; an exact multiple of the block size gets one block to
  // spare.
  const int64_t blocks = int64_t{unpacked} / kPackBlockSize + 1;
  // Takes the larger of two estimates: twice the unpacked size plus 64 KiB, or every block stored
  // with 3 extra bytes. For 100000 unpacked bytes the first gives 265536, and with the 385 header
  // bytes a limit of 265921 if that estimate is the larger. The sums are 64-bit because doubling a
  // size near 4 GiB would overflow 32 bits.
  const int64_t packed = std::max<int64_t>(2 * int64_t{unpacked} + 65536, blocks * (2 + kPackBlockSize + 1));
  return std::min<int64_t>(kUpdateHeaderSize + 8 + packed, kUpdateMaxPackageBytes);
}

// ---- The version manager ------------------------------------------------------------------

Tdm_VersionManager::Tdm_VersionManager() : PublicKey(UpdatePublicKey()) {
  KelCoreHttp1.Request.Accept = "text/html, */*";
}

Tdm_VersionManager::~Tdm_VersionManager() = default;

void Tdm_VersionManager::SetServer(const std::string& host, uint16_t port) {
  // A connection that is still open leads to the previous host, so it is closed before the address
  // changes.
  if (KelCoreHttp1.Connected()) KelCoreHttp1.Disconnect();
  KelCoreHttp1.SetHost(host);
  KelCoreHttp1.SetPort(port);
}

// The text object is borrowed, not owned, and must live as long as this manager may ask it for
// texts. Empty information leaves the user agent as it was.
void Tdm_VersionManager::SetClientInfo(Tdm_base_lang* texts, const std::string& information) {
  texts_ = texts;
  if (!information.empty()) KelCoreHttp1.Request.UserAgent = "Mozilla/3.0 (compatible; " + information + ")";
}

// Gives an empty text when no text object is set, so handlers must be ready for an empty question
// or message.
std::string Tdm_VersionManager::GetText(int id) const {
  std::string text;
  if (texts_) texts_->GetText(kUpdateTextGroup, id, text);
  return text;
}

bool Tdm_VersionManager::GetFileVersion(const std::string& file, uint16_t& major, uint16_t& minor, uint16_t& release,
                                        uint16_t& build) {
  int v[4] = {};
  bool ok = GetFileVersionNumbers(file, v[0], v[1], v[2], v[3]);
  major = uint16_t(v[0]);
  minor = uint16_t(v[1]);
  release = uint16_t(v[2]);
  build = uint16_t(v[3]);
  return ok;
}

// ProgramFile, when set, stands in for the running program: its version is the one compared, and
// its folder is where the updater is looked for.
std::string Tdm_VersionManager::Program() const { return ProgramFile.empty() ? ProgramPath() : ProgramFile; }

std::string Tdm_VersionManager::ProgramFolder() const {
  return ProgramFile.empty() ? ProgramDir() : FolderOfPath(ProgramFile);
}

void Tdm_VersionManager::CancelDownload() {
  // The flag is set before the abort, so code that catches the error of the broken transfer
  // already sees a cancel and stays quiet.
  cancelled_ = true;
  KelCoreHttp1.Abort();
}

void Tdm_VersionManager::CheckForUpdate(const std::string& serverFolder, const std::string& downloadFolder,
                                        std::string& fileName, int scheme, const std::string& fileMask,
                                        const TUpdateConfirmEvent& confirm, const TUpdateProgressEvent& progress) {
  // Closes the connection on every way out, the early returns and exceptions included. Errors of
  // the disconnect are swallowed because an exception leaving a destructor would end the program.
  struct Disconnect {
    TKelCoreHttp& http;
    ~Disconnect() {
      try {
        http.Disconnect();
      } catch (...) {
      }
    }
  } disconnect{KelCoreHttp1};
  // The cancel works from the first request: a slow server is not waited for.
  cancelled_ = false;
  const std::function<void()> cancel = [this] { CancelDownload(); };
  if (progress) progress(*this, GetText(utLookingForNewVersion), cancel, 0);
  // Cleared before the first exit, so a name left in the caller's variable cannot pass for a found
  // package.
  fileName.clear();
  if (cancelled_) return;
  lastFolder_ = serverFolder;
  lastMask_ = fileMask;
  const std::string base = "http://" + KelCoreHttp1.Host() + ":" + std::to_string(KelCoreHttp1.Port());
  const std::string listing = base + JoinUrlPath(serverFolder, "dircont.php");
  std::string page;
  try {
    const TBodyCap cap(KelCoreHttp1, kUpdateMaxListingBytes);
    // The whole page is put in lower case, so the tags are found however they are written. The
    // package names taken from it are in lower case too, in the download address as well as on
    // disk.
    page = LowerCaseAscii(KelCoreHttp1.GetText(listing));
  } catch (const EKelHttpError& e) {
    // After a cancel the error is only the result of the abort, so the check ends with an empty
    // file name.
    if (cancelled_) return;
    // The over-cap error is recognised by its message text alone, so a change of that text in the
    // HTTP client must be repeated in IsBodyOverCap.
    if (!IsBodyOverCap(e)) throw;
    throw EUpdateDownloadError("The update listing is longer than " + std::to_string(kUpdateMaxListingBytes) +
                               " bytes: " + listing);
  } catch (const Exception&) {
    if (cancelled_) return;
    throw;
  }
  // The client can also be aborted without CancelDownload; that is recorded as a cancel so that
  // the callers see one state.
  if (cancelled_ || KelCoreHttp1.Aborted()) {
    cancelled_ = true;
    return;
  }

  std::vector<std::string> lines;
  size_t open = page.find("<body>"), close = page.find("</body>");
  if (open != std::string::npos && close != std::string::npos && close > open) {
    // The 6 is the length of "<body>", so the lines come from between the tags.
    for (std::string line : SplitLines(page.substr(open + 6, close - open - 6))) {
      line = ReplaceAll(TrimLeftBlanks(line), "<br>", "");
      if (!line.empty() && MatchesFileMask(UrlFileName(line), fileMask)) lines.push_back(line);
    }
  }

  uint16_t major, minor, release, build;
  // Without the program's own version there is nothing to compare with, so no update is offered.
  if (!GetFileVersion(Program(), major, minor, release, build)) return;
  std::string candidate;
  for (const auto& line : lines) {
    std::string name = WithoutExtension(UrlFileName(line));
    size_t underscore = name.find('_');
    // The version is what follows the first underscore: "tvksrv_2_1_0_7.upd" becomes "2_1_0_7" and
    // then 2, 1, 0, 7. A prefix with an underscore of its own would shift the numbers.
    name = underscore == std::string::npos ? std::string() : name.substr(underscore + 1);
    uint16_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = uint16_t(StrToInt64Def0(GetField(name, i, '_')));
    if (IsNewerVersion(major, minor, release, build, scheme, v[0], v[1], v[2], v[3])) candidate = line;
  }
  if (candidate.empty()) return;

  const std::string name = UrlFileName(candidate);
  const std::string localFile = JoinPath(downloadFolder, name);
  // Download gives a package this name only after its signature has passed, so a file found here
  // is reported without a question or a second transfer.
  if (FileExists(localFile)) {
    fileName = candidate;
    return;
  }
  // Without a confirm handler the answer counts as yes.
  if (confirm && !confirm(*this, GetText(utAskUpgrade))) return;
  std::string remote = candidate;
  // A relative entry such as "./tvksrv_2_1_0_7.upd" loses its dot before it is joined to the
  // server folder.
  if (!remote.empty() && remote[0] == '.') remote.erase(0, 1);
  ForceDirectories(downloadFolder, 0700);
  Download(base + JoinUrlPath(serverFolder, remote), localFile, progress);
  // Download returns normally after a cancel, so the flag has to be tested before the package is
  // reported as found.
  if (cancelled_) return;
  fileName = candidate;
  if (progress) progress(*this, GetText(utDownloadDone), nullptr, 0);
}

void Tdm_VersionManager::Download(const std::string& url, const std::string& localFile,
                                  const TUpdateProgressEvent& progress) {
  // The transfer goes to a ".part" file beside the target, so an unfinished or unchecked package
  // never bears the final name.
  const std::string part = localFile + ".part";
  const std::function<void()> cancel = [this] { CancelDownload(); };
  // A cancel made while the download is announced (its break button clicked at once)
  // counts: the flag is cleared before the announcement, not after it.
  cancelled_ = false;
  if (progress) progress(*this, GetText(utDownloading), cancel, 0);
  if (cancelled_) return;
  // Clears what an interrupted run may have left under the same name.
  RemoveFile(part);
  try {
    {
      // The inner block ends the stream's life before the part file is removed, read back or
      // renamed. An empty text in the progress call means that just the byte count has changed.
      TProgressFileStream out(part, UrlFileName(localFile), [&](int64_t bytes) {
        if (progress) progress(*this, "", cancel, bytes);
      });
      const TBodyCap cap(KelCoreHttp1, kUpdateMaxPackageBytes);
      KelCoreHttp1.Get(url, out);
      // A transfer given up because the program quits counts as cancelled.
      if (KelCoreHttp1.Aborted()) cancelled_ = true;
      if (!cancelled_) out.FlushData();
    }
    if (cancelled_) {
      RemoveFile(part);
      return;
    }
    // The signature is fetched after the package: a refused package is never kept.
    std::string signature;
    TSignatureProblem problem = TSignatureProblem::None;
    try {
      const TBodyCap cap(KelCoreHttp1, kUpdateSignatureBytes);
      signature = KelCoreHttp1.GetText(url + ".sig");
    } catch (const EIdProtocolReplyError&) {
      // An error reply for the ".sig" address means that the server has no signature, which is
      // told to the user differently from a wrong one.
      problem = TSignatureProblem::Missing;
    } catch (const EKelHttpError& e) {
      if (!IsBodyOverCap(e)) throw;
      // A server's error page in place of the signature: there is none.
      if (KelCoreHttp1.ResponseCode() / 100 != 2) problem = TSignatureProblem::Missing;
      // A 404 with a long error page gives 404 / 100 = 4 and is already Missing here; a 200 reply
      // that is too long gives 2 and is reported as an oversized signature.
      if (problem == TSignatureProblem::None)
        throw EUpdateDownloadError("The signature " + UrlFileName(localFile) + ".sig is longer than its " +
                                   std::to_string(kUpdateSignatureBytes) + " bytes");
    }
    if (cancelled_) {
      RemoveFile(part);
      return;
    }
    // Checks the bytes read back from disk, so the verdict covers the file that is about to be
    // renamed.
    if (problem == TSignatureProblem::None) problem = CheckUpdateSignature(ReadFileBytes(part), signature, PublicKey);
    if (problem != TSignatureProblem::None) {
      RemoveFile(part);
      // A bad key shares the text of an invalid signature; only a missing one has its own.
      std::string text = GetText(problem == TSignatureProblem::Missing ? utSignatureMissing : utSignatureInvalid);
      // Without client texts the message would be empty, so a local text object supplies the
      // reason.
      if (text.empty()) {
        Tdm_update_lang english;
        english.GetText(kUpdateTextGroup,
                        problem == TSignatureProblem::Missing ? utSignatureMissing : utSignatureInvalid, text);
      }
      throw EUpdateSignatureError(text + ": " + UrlFileName(localFile));
    }
    // The signature is stored before the package gets its final name, so a package found under
    // that name already has its signature file beside it.
    SaveFileAtomically(SignatureFileName(localFile), signature, 0600);
    RenameFile(part, localFile, localFile);
  } catch (...) {
    // Reached by every failure above, including a refused signature. A cancel ends quietly; other
    // errors go on to the caller.
    RemoveFile(part);
    if (cancelled_) return;
    throw;
  }
}

std::vector<std::string> Tdm_VersionManager::UpdaterArguments(const std::string& packageFolder,
                                                              const std::string& objectName, int packageId,
                                                              int scheme) const {
  // The updater reads these by position: program, package folder, object name, language, scheme
  // code, package id. The order is part of the agreement with it.
  return {Program(),
          StripTrailingNul(packageFolder),
          StripTrailingNul(objectName),
          texts_ ? std::to_string(texts_->LanguageId) : "0",
          SchemeCode(scheme),
          std::to_string(packageId)};
}

std::string Tdm_VersionManager::UpdaterCommandLine(const std::string& packageFolder, const std::string& objectName,
                                                   int packageId, int scheme) const {
  auto args = UpdaterArguments(packageFolder, objectName, packageId, scheme);
  // Only the two paths are quoted. The result looks like "/opt/tvksrv" "/data/upd" TVKSRVINSTMTX 0
  // UCL1 7, where 0 is the language when no texts are set.
  args[0] = QuoteText(args[0]);
  args[1] = QuoteText(args[1]);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

bool Tdm_VersionManager::RunUpdater(const std::string& packageFolder, const std::string& objectName,
                                    const std::string& updaterFile, const TUpdateConfirmEvent& confirm, int packageId,
                                    int scheme) {
  if (confirm && !confirm(*this, GetText(utAskRestart))) return false;
  const std::string updater = updaterFile.empty() ? JoinPath(ProgramFolder(), "kelupd") : updaterFile;
  if (!FileExists(updater)) {
    // With texts set, a missing updater raises an error; without them the caller just gets false.
    if (texts_) texts_->RaiseText(kUpdateTextGroup, utMissingInstaller);
    return false;
  }
  const auto args = UpdaterArguments(packageFolder, objectName, packageId, scheme);
  if (StartProcessHook) {
    StartProcessHook(updater, args);
  } else {
    StartProcess(updater, args);
  }
  // The quit is posted after the start, so an exception from starting the updater leaves the
  // program running. A process without a main loop has to end by itself.
  if (MessageLoop* main = MessageLoop::Main()) main->PostQuit(0);
  return true;
}

// ---- Install command ----------------------------------------------------------------------

TInstallUpdateSettings CameraServerUpdateSettings(const std::string& dataFolder, const std::string& clientInfo) {
  TInstallUpdateSettings s;
  s.Host = kDefaultUpdateHost;
  try {
    TIniFile ini(JoinPath(HomeDir(), "vistrel.ini"));
    const std::string section = TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN);
    std::string host = Trim(ini.ReadString(section, RK_UPDATE_HOST, ""));
    if (!host.empty()) s.Host = host;
    // A port outside 1..65535 is ignored and the default stays; 70000 is not cut down to 4464.
    int port = StrToIntDef0(Trim(ini.ReadString(section, RK_UPDATE_PORT, "")));
    if (port > 0 && port <= 65535) s.Port = uint16_t(port);
  } catch (const Exception&) {
  }
  s.ServerFolder = "/distrib/tarvik/";
  // Used twice: packages are downloaded into this folder, and the updater is given it as the
  // package folder.
  s.UpdateFolder = JoinPath(dataFolder, "upd");
  s.DataFolder = dataFolder;
  // In lower case, like the names in the listing after CheckForUpdate has converted it.
  s.FileMask = "tvksrv*.upd";
  s.ObjectName = "TVKSRVINSTMTX";
  s.PackageId = 7;
  s.ClientInfo = clientInfo;
  return s;
}

bool InstallUpdate(const TInstallUpdateSettings& settings, const TUpdateConfirmEvent& confirm,
                   const TUpdateProgressEvent& progress, Tdm_VersionManager* manager) {
  std::unique_ptr<Tdm_VersionManager> own;
  // A caller may pass its own manager, for example one with a start hook or another key; otherwise
  // one is made for this call.
  if (!manager) {
    own = std::make_unique<Tdm_VersionManager>();
    manager = own.get();
  }
  Tdm_update_lang texts(1);
  manager->SetServer(settings.Host, settings.Port);
  manager->SetClientInfo(&texts, settings.ClientInfo);
  std::string fileName;
  manager->CheckForUpdate(settings.ServerFolder, settings.UpdateFolder, fileName, settings.Scheme, settings.FileMask,
                          confirm, progress);
  if (fileName.empty()) return false;

  // The updater that ships beside the program is placed in the data folder, where it
  // can run while the program folder's files are swapped; a copy placed there before
  // is kept unless the shipped one is newer.
  std::string updater = JoinPath(settings.DataFolder, "kelupd");
  try {
    const std::string temporary = updater + ".$$$";
    // The shipped updater is copied under a temporary name first, so the copy in use is replaced
    // only once the new one is complete.
    CopyFileChecked(JoinPath(manager->ProgramFolder(), "kelupd"), temporary, 1);
    uint16_t n[4], o[4];
    Tdm_VersionManager::GetFileVersion(temporary, n[0], n[1], n[2], n[3]);
    if (FileExists(updater)) {
      Tdm_VersionManager::GetFileVersion(updater, o[0], o[1], o[2], o[3]);
      if (!std::lexicographical_compare(o, o + 4, n, n + 4)) {
        RemoveFile(temporary);  // the one placed before stays
      } else {
        RemoveFile(updater);
        RenameFile(temporary, updater, updater);
      }
    } else {
      RenameFile(temporary, updater, updater);
    }
  } catch (const Exception&) {
    updater.clear();  // looked for beside the program
  }
  // The restart question is asked with the texts, and a missing updater is said so;
  // the updater itself is started without texts (language argument "0").
  if (confirm && !confirm(*manager, manager->GetText(utAskRestart))) return false;
  // An empty path stands for the updater beside the program, the same rule that RunUpdater
  // applies.
  if (!FileExists(updater.empty() ? JoinPath(manager->ProgramFolder(), "kelupd") : updater)) {
    texts.RaiseText(kUpdateTextGroup, utMissingInstaller);
  }
  manager->SetClientInfo(nullptr, "");
  // No confirm handler is passed because the restart question has already been answered above;
  // passing it would ask twice.
  return manager->RunUpdater(settings.UpdateFolder, settings.ObjectName, updater, nullptr, settings.PackageId,
                             settings.Scheme);
}

}  // namespace vistrel
