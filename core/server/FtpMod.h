#pragma once
// The FTP module: one FTP session behind the operations that the FTP settings test
// and the FTP folder browser use (connect, folders, listing, upload with read-back,
// delete). Engine 1 is the FTP client on libcurl; the settings say which engine a
// caller wants, and any other engine refuses with "Capability is not supported".
//
// Every operation holds the module's lock while it works on the session or the
// lists; the list and status callbacks are taken under it and called after it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/platform/Stream.h"

namespace vistrel {

class Tdm_ftp;
class TCurlEasy;

// The fields of one line of a detailed listing.
struct TFtpListFileItem {
  std::string Attributes;
  std::string Links;
  std::string Owner;
  std::string Group;
  std::string Size;
  std::string Month;
  std::string Day;
  std::string TimeOrYear;
  std::string Name;
  bool DosForm = false;
};

// A DOS line ("12-17-26  10:36AM  <DIR>  name") or a Unix line ("drwxr-xr-x 2 o g
// 4096 Dec 17 10:36 name"); the name is the rest of the line in both forms.
TFtpListFileItem ParseFtpListLine(const std::string& line);

constexpr uint32_t kFtpItemDirectory = 1;

struct TFileFtpItem {
  Tdm_ftp* Owner = nullptr;
  std::string Name;
  int64_t Size = 0;
  TDateTime DateTime = 0;
  uint32_t Flags = 0;  // bit 0: folder
  bool IsDirectory() const { return (Flags & kFtpItemDirectory) != 0; }
};

using TFtpListCallback = std::function<void(Tdm_ftp& module)>;
using TFtpStatusCallback = std::function<void(const std::string& text)>;

class Tdm_ftp {
 public:
  static constexpr uint8_t kEngineOlder = 0;  // the older client: not built
  static constexpr uint8_t kEngineCurl = 1;
  static constexpr uint8_t kInterceptNone = 0;
  static constexpr uint8_t kInterceptLog = 1;
  static constexpr uint8_t kInterceptSsl = 2;
  static constexpr size_t kCompareBlock = 512;
  static constexpr int64_t kMaxListing = int64_t{64} << 20;

  Tdm_ftp();
  ~Tdm_ftp();  // aborts and closes the connection
  Tdm_ftp(const Tdm_ftp&) = delete;
  Tdm_ftp& operator=(const Tdm_ftp&) = delete;

  // These four take effect only while not connected.
  void SetEngine(uint8_t engine);
  // Raises "Cannot set ftp properties" while connected, "Invalid FTP user or
  // password" for a line break in either.
  void SetConnection(const std::string& host, const std::string& user, bool passive, int32_t port,
                     const std::string& password);
  // Kept for the client's SOCKS settings (host "localhost", port 1080 until set); no
  // SOCKS version is chosen, so the client connects directly.
  void SetProxy(const std::string& host, const std::string& user, int32_t port, const std::string& password);
  // 0 none, 1 protocol log (every line to the status callback, the password masked),
  // 2 implicit TLS (certificate and host name checked).
  void SetInterceptMode(uint8_t mode);
  void SetListCallback(TFtpListCallback callback);
  void SetStatusCallback(TFtpStatusCallback callback);

  uint8_t Engine() const;
  bool IsConnected() const;
  // Logs in (errors go to the status callback first), then lists the folder.
  void Connect();
  // Aborts the running transfer, from any thread.
  void Abort();
  // QUIT, then an empty listing (the list callback is called).
  void Disconnect();
  std::string GetCurrentDir() const;
  // Changes to the folder (absolute, or relative to the current one) and lists it;
  // nothing happens when it is the current one (exact text).
  void ChangeDir(const std::string& folder);
  void MakeDir(const std::string& name);
  // Deletes the file (the name is reduced to its file part) and drops its entry.
  void Delete(const std::string& name);
  // Stores the stream under the file part of name in the current folder, ASCII type
  // in text mode, else binary; with verify reads it back and compares it.
  void Upload(TStream& stream, const std::string& name, bool textMode, bool verify);
  void ListFiles();
  // The names of the entries that are folders.
  void GetDirectories(std::vector<std::string>& list) const;

  std::vector<std::string> RawListing() const;
  std::vector<TFileFtpItem> Entries() const;
  // Session limits: connect (and login), each reply, a stalled data transfer.
  void SetTimeouts(int64_t connectMs, int64_t responseMs);
  void SetCaFile(const std::string& caFile);

 private:
  struct TConnection {
    std::string host;
    std::string user;
    std::string password;
    int32_t port = 21;
    bool passive = true;
  };
  struct TProxy {
    std::string host = "localhost";
    std::string user;
    std::string password;
    int32_t port = 1080;
  };

  void CheckEngine() const;
  // The handle set up for one request on `path` (a folder ends in "/").
  TCurlEasy& Prepare(const std::string& path);
  std::string Url(const std::string& path) const;
  // The absolute path of a name in the current folder.
  std::string InCurrentDir(const std::string& name) const;
  void Run(TCurlEasy& curl);
  // Runs work under the lock, then (outside it) hands the status lines it gathered
  // to the status callback, calls the list callback when the lists changed, and
  // raises the work's error (also given to the status callback when reportError).
  void Locked(const std::function<void()>& work, bool reportError);
  void Status(const std::string& text) { pendingStatus_.push_back(text); }
  void ListFilesLocked();
  void Download(const std::string& path, TMemoryStream& into, bool textMode, int64_t limit);

  mutable std::recursive_mutex lock_;
  uint8_t engine_ = kEngineOlder;
  uint8_t intercept_ = kInterceptLog;
  TConnection connection_;
  TProxy proxy_;
  std::unique_ptr<TCurlEasy> curl_;
  bool connected_ = false;
  std::string currentDir_;
  std::vector<std::string> raw_;
  std::vector<TFileFtpItem> entries_;
  TFtpListCallback listCallback_;
  TFtpStatusCallback statusCallback_;
  std::vector<std::string> pendingStatus_;
  bool listChanged_ = false;
  std::atomic<bool> abort_{false};
  int64_t connectTimeoutMs_ = 20000;
  int64_t responseTimeoutMs_ = 60000;
  std::string caFile_;
};

}  // namespace vistrel
