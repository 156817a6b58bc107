#pragma once
// The FTP folder browser: connects to a server, lists its folders and lets the
// operator walk them and make new ones. It reaches the server through
// IFtpFolderClient, which names the operations of the FTP module it uses
// (MakeFtpModuleClient in ui/FtpModuleClient.h puts the module behind it), so that
// tests can stand in for the server.
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/FormLanguage.h"

class QLabel;
class QLineEdit;
class QListWidget;

namespace vistrel {

class TVTSButton;

// The FTP operations the browser uses. Callbacks run on the thread that calls the
// operation (the GUI thread); every operation raises its errors as exceptions.
class IFtpFolderClient {
 public:
  using TListCallback = std::function<void()>;
  using TStatusCallback = std::function<void(const std::string& line)>;
  virtual ~IFtpFolderClient() = default;
  virtual void SetEngine(int engine) = 0;
  virtual void SetConnection(const std::string& host, const std::string& user, bool passive, int port,
                             const std::string& password) = 0;
  virtual void SetProxy(const std::string& host, const std::string& user, int port, const std::string& password) = 0;
  // Called after every listing (connect, change of folder, new folder, disconnect).
  virtual void SetListCallback(TListCallback callback) = 0;
  virtual void SetStatusCallback(TStatusCallback callback) = 0;
  // 1: the protocol lines come as status lines.
  virtual void SetInterceptMode(int mode) = 0;
  virtual void Connect() = 0;
  virtual void ChangeDir(const std::string& folder) = 0;
  virtual void MakeDir(const std::string& name) = 0;
  virtual std::vector<std::string> GetDirectories() = 0;
  virtual std::string GetCurrentDir() = 0;
  virtual void Abort() = 0;
  virtual void Disconnect() = 0;
};

using TFtpClientFactory = std::function<std::unique_ptr<IFtpFolderClient>()>;

struct TFtpServerDesc {
  std::string host;
  std::string user;
  std::string password;
  int port = 21;
  bool passive = true;
};

// The SOCKS proxy as the FTP module takes it.
struct TFtpSocksDesc {
  std::string host = "localhost";
  std::string user;
  std::string password;
  int port = 1080;
};

// What the browser's logic needs of its window.
class IFtpBrowseView {
 public:
  virtual ~IFtpBrowseView() = default;
  virtual void SetFolders(const std::vector<std::string>& names) = 0;
  virtual void SetCurrentFolder(const std::string& folder) = 0;
  virtual void AddStatusLine(const std::string& line) = 0;  // added and selected
  virtual void ShowError(const std::string& message) = 0;
  // Asks for a new folder's name; nothing when the operator gives none.
  virtual std::optional<std::string> AskFolderName() = 0;
  virtual void SetBusy(bool busy) = 0;  // the hourglass cursor
  virtual void LetMessagesRun() = 0;
};

// The browser's logic, without a screen.
class TFtpDirBrowser {
 public:
  TFtpDirBrowser(IFtpBrowseView& view, std::unique_ptr<IFtpFolderClient> client);
  ~TFtpDirBrowser();

  // Status lines that carry the password command are never shown.
  static bool IsSecretStatusLine(const std::string& line);
  // Raised (and shown) for a new folder name with a line break: it would end the
  // protocol command and start another.
  static constexpr const char* kBadFolderName = "A folder name must not contain line breaks.";

  // Sets the module up, connects and changes to the folder ("/" when empty). An
  // error is shown; false then.
  bool Open(const std::string& folder, const TFtpServerDesc& server, const TFtpSocksDesc& socks);
  void OpenFolder(const std::string& name);  // a double click on a folder
  void ParentFolder();                       // ".."
  void MakeFolder();                         // "Vytvořit adresář"
  void Cancel();                             // "Zrušit": abort and disconnect, errors ignored
  // The folder shown in the current-folder field.
  const std::string& CurrentFolder() const { return currentFolder_; }
  // Disconnects (errors ignored) and frees the module.
  void Finish();

 private:
  template <class F>
  void Guarded(F&& body, bool busy);

  IFtpBrowseView& view_;
  std::unique_ptr<IFtpFolderClient> client_;
  std::string currentFolder_;
};

const TQvLangTable& vs_fm_lg_ftpbrowdir();

class Tfm_ftp_dir_browse : public QDialog, public IFtpBrowseView {
  Q_OBJECT

 public:
  explicit Tfm_ftp_dir_browse(std::unique_ptr<IFtpFolderClient> client, QWidget* parent = nullptr);
  ~Tfm_ftp_dir_browse() override;

  TFtpDirBrowser& Browser() { return browser_; }

  void SetFolders(const std::vector<std::string>& names) override;
  void SetCurrentFolder(const std::string& folder) override;
  void AddStatusLine(const std::string& line) override;
  void ShowError(const std::string& message) override;
  std::optional<std::string> AskFolderName() override;
  void SetBusy(bool busy) override;
  void LetMessagesRun() override;

 private:
  QLabel* Label1;  // "FTP komunikace:"
  QListWidget* ListBox1;
  QListWidget* ListBox2;
  QLabel* Label2;  // "Adresář:"
  QLineEdit* Edit1;
  TVTSButton* VTSButton1;  // "Vytvořit adresář"
  TVTSButton* VTSButton2;  // ".."
  TVTSButton* VTSButton3;  // "Potvrdit"
  TVTSButton* VTSButton4;  // "Zrušit"
  std::unique_ptr<TQtFormLanguage> lang_;
  TFtpDirBrowser browser_;
};

// Lets the operator choose a folder on the server; true and the folder set when
// "Potvrdit" was clicked. Without a factory the FTP module is used.
bool BrowseFtpFolder(std::string& folder, const TFtpServerDesc& server, const TFtpSocksDesc& socks,
                     const TFtpClientFactory& makeClient = nullptr, QWidget* parent = nullptr);

}  // namespace vistrel
