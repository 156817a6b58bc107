/*
 * Lets an operator walk an FTP server's folders, with the logic kept apart from the Qt window.
 * Clicks go from the dialog to the browser, which calls its client; results come back through the
 * client's list and status callbacks, and these fill the dialog through the view interface. The
 * current folder changes in the list callback alone, so it names the last folder listed, not the
 * last one asked for. BrowseFtpFolder drives the whole life: create, open, run modally, copy the
 * choice, finish.
 */
#include "ui/FtpDirBrowse.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>

#include "core/platform/Errors.h"
#include "core/platform/PlatformLog.h"
#include "ui/DialogLook.h"
#include "ui/FtpModuleClient.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"

namespace vistrel {

// ---- Logic ----------------------------------------------------------------------------

TFtpDirBrowser::TFtpDirBrowser(IFtpBrowseView& view, std::unique_ptr<IFtpFolderClient> client)
    : view_(view), client_(std::move(client)) {}

TFtpDirBrowser::~TFtpDirBrowser() = default;

// Looks for "pass" anywhere in the line, in either case. That hides "PASS x" and also a reply such
// as "227 Entering Passive Mode", while "PASV" is shown, its fourth letter being different.
bool TFtpDirBrowser::IsSecretStatusLine(const std::string& line) {
  // Written as i + 4 <= size because size - 4 would wrap around for a line shorter than four
  // characters.
  for (size_t i = 0; i + 4 <= line.size(); ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'P' 0x50 becomes 'p' 0x70.
    if ((line[i] | 0x20) == 'p' && (line[i + 1] | 0x20) == 'a' && (line[i + 2] | 0x20) == 's' &&
        (line[i + 3] | 0x20) == 's')
      return true;
  }
  return false;
}

// Runs one client operation and turns a std::exception into a message in the view, so callers see
// a failure only by what the body did not reach.
template <class F>
void TFtpDirBrowser::Guarded(F&& body, bool busy) {
  if (busy) view_.SetBusy(true);
  try {
    body();
  } catch (const std::exception& e) {
    // The hourglass goes before the message appears, so the operator doesn't answer it under a
    // wait cursor.
    if (busy) view_.SetBusy(false);
    view_.ShowError(e.what());
    return;
  }
  if (busy) view_.SetBusy(false);
}

// The callbacks are installed before Connect so that its protocol lines and first listing are
// already shown. They capture this, which also owns the client.
bool TFtpDirBrowser::Open(const std::string& folder, const TFtpServerDesc& server, const TFtpSocksDesc& socks) {
  if (!client_) return false;
  const std::string start = folder.empty() ? "/" : folder;
  bool ok = false;
  Guarded(
      [&] {
        client_->SetEngine(1);
        client_->SetConnection(server.host, server.user, server.passive, server.port, server.password);
        client_->SetProxy(socks.host, socks.user, socks.port, socks.password);
        client_->SetListCallback([this] {
          // The list and the current folder are both read back from the client, so the field shows
          // the server's path even after a relative move such as "..".
          view_.SetFolders(client_->GetDirectories());
          currentFolder_ = client_->GetCurrentDir();
          view_.SetCurrentFolder(currentFolder_);
        });
        client_->SetStatusCallback([this](const std::string& line) {
          // Dropped before it reaches the view, so the line is never stored in the list box
          // either.
          if (IsSecretStatusLine(line)) return;
          view_.AddStatusLine(line);
          // Client calls block the GUI thread; running messages here repaints the status list and
          // lets a click on Cancel in while Connect or ChangeDir is still on the stack.
          view_.LetMessagesRun();
        });
        client_->SetInterceptMode(1);
        client_->Connect();
        client_->ChangeDir(start);
        // Reached only when every call above returned; an exception leaves ok false.
        ok = true;
      },
      true);
  return ok;
}

void TFtpDirBrowser::OpenFolder(const std::string& name) {
  if (client_) Guarded([&] { client_->ChangeDir(name); }, true);
}

void TFtpDirBrowser::ParentFolder() {
  if (client_) Guarded([&] { client_->ChangeDir(".."); }, true);
}

void TFtpDirBrowser::MakeFolder() {
  if (!client_) return;
  const std::optional<std::string> name = view_.AskFolderName();
  if (!name || name->empty()) return;
  // Checked before Guarded, so a refused name causes no client call and no hourglass.
  if (name->find_first_of("\r\n") != std::string::npos) {
    view_.ShowError(kBadFolderName);
    return;
  }
  Guarded([&] { client_->MakeDir(*name); }, true);
}

// Leaves client_ alive, because the click may arrive from inside a running client call; Finish
// frees it later.
void TFtpDirBrowser::Cancel() {
  if (!client_) return;
  try {
    client_->Abort();
  } catch (...) {
  }
  // A separate try, so that a failing Abort doesn't skip the disconnect.
  try {
    client_->Disconnect();
  } catch (...) {
  }
}

void TFtpDirBrowser::Finish() {
  if (!client_) return;
  try {
    client_->Disconnect();
  } catch (...) {
  }
  // From here on the other operations find no client and return at once; currentFolder_ stays
  // readable.
  client_.reset();
}

// ---- Window ---------------------------------------------------------------------------

const TQvLangTable& vs_fm_lg_ftpbrowdir() {
  static const TQvLangTable table("vs_fm_lg_ftpbrowdir", 1, 7,
                                  {
                                      {1, "fm_ftp_dir_browse.fm_ftp_dir_browse", "Výběr adresáře na FTP serveru",
                                       "Select a folder on the FTP server"},
                                      {2, "fm_ftp_dir_browse.Label1", "FTP komunikace:", "FTP communication:"},
                                      {3, "fm_ftp_dir_browse.Label2", "Adresář:", "Folder:"},
                                      {4, "fm_ftp_dir_browse.VTSButton1", "Vytvořit adresář", "Make a folder"},
                                      {5, "fm_ftp_dir_browse.VTSButton2", "..", ".."},
                                      {6, "fm_ftp_dir_browse.VTSButton3", "Potvrdit", "Confirm"},
                                      {7, "fm_ftp_dir_browse.VTSButton4", "Zrušit", "Cancel"},
                                  });
  return table;
}

// browser_ gets this dialog as its view before any control exists, which works because its
// constructor only stores the reference.
Tfm_ftp_dir_browse::Tfm_ftp_dir_browse(std::unique_ptr<IFtpFolderClient> client, QWidget* parent)
    : QDialog(parent), browser_(*this, std::move(client)) {
  setObjectName("fm_ftp_dir_browse");
  Label1 = new QLabel("FTP komunikace:", this);
  Label1->setObjectName("Label1");
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox2 = new QListWidget(this);
  ListBox2->setObjectName("ListBox2");
  Label2 = new QLabel("Adresář:", this);
  Label2->setObjectName("Label2");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setReadOnly(true);
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Vytvořit adresář");
  VTSButton1->setFixedWidth(130);
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "..");
  VTSButton2->setFixedWidth(40);
  VTSButton3 = MakeDialogButton(this, "VTSButton3", "Potvrdit");
  VTSButton4 = MakeDialogButton(this, "VTSButton4", "Zrušit");

  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(Label2);
  folderRow->addWidget(Edit1, 1);
  folderRow->addWidget(VTSButton2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(VTSButton1);
  buttons->addStretch();
  buttons->addWidget(VTSButton3);
  buttons->addWidget(VTSButton4);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(ListBox1, 1);
  layout->addLayout(folderRow);
  layout->addWidget(ListBox2, 2);
  layout->addLayout(buttons);
  resize(460, 420);

  QObject::connect(ListBox2, &QListWidget::itemDoubleClicked,
                   [this](QListWidgetItem* item) { browser_.OpenFolder(StdStr(item->text())); });
  VTSButton2->SetOnClick([this] { browser_.ParentFolder(); });
  VTSButton1->SetOnClick([this] { browser_.MakeFolder(); });
  VTSButton3->SetOnClick([this] { accept(); });
  VTSButton4->SetOnClick([this] {
    browser_.Cancel();
    reject();
  });
  // Comes after all the controls, since translation finds them by object name; the captions given
  // above stand until then.
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_ftpbrowdir", vs_fm_lg_ftpbrowdir());
  lang_->Translate();
}

Tfm_ftp_dir_browse::~Tfm_ftp_dir_browse() = default;

void Tfm_ftp_dir_browse::SetFolders(const std::vector<std::string>& names) {
  ListBox2->clear();
  for (const auto& name : names) ListBox2->addItem(QStr(name));
}

void Tfm_ftp_dir_browse::SetCurrentFolder(const std::string& folder) { Edit1->setText(QStr(folder)); }

void Tfm_ftp_dir_browse::AddStatusLine(const std::string& line) {
  ListBox1->addItem(QStr(line));
  // Selecting the new last row also scrolls it into view.
  ListBox1->setCurrentRow(ListBox1->count() - 1);
}

// A hidden dialog can't carry the message, for instance when Cancel closed it during Open, so the
// parent window takes over.
void Tfm_ftp_dir_browse::ShowError(const std::string& message) {
  QMessageBox::critical(isVisible() ? this : parentWidget(), windowTitle(), QStr(message));
}

// The title is the button's own caption and so follows the language. A cancelled and an empty
// entry both give nullopt.
std::optional<std::string> Tfm_ftp_dir_browse::AskFolderName() {
  bool ok = false;
  const QString name =
      QInputDialog::getText(this, QStr(VTSButton1->Caption()), QStringLiteral(": "), QLineEdit::Normal, QString(), &ok);
  if (!ok || name.isEmpty()) return std::nullopt;
  return StdStr(name);
}

// Qt stacks override cursors, so every true needs exactly one false; Guarded keeps the pairs.
void Tfm_ftp_dir_browse::SetBusy(bool busy) {
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void Tfm_ftp_dir_browse::LetMessagesRun() { ProcessMessages(); }

// The caller's folder changes only on confirmation; a failure to create the client is reported
// without a dialog and returns false.
bool BrowseFtpFolder(std::string& folder, const TFtpServerDesc& server, const TFtpSocksDesc& socks,
                     const TFtpClientFactory& makeClient, QWidget* parent) {
  std::unique_ptr<Tfm_ftp_dir_browse> dialog;
  try {
    dialog = std::make_unique<Tfm_ftp_dir_browse>(makeClient ? makeClient() : MakeFtpModuleClient(), parent);
  } catch (const std::exception& e) {
    QMessageBox::critical(parent, QStringLiteral("Vistrel"), QStr(e.what()));
    return false;
  }
  // Shown without its own event loop first, so the status lines are visible while Open connects;
  // it is then hidden so that exec can show it again as a modal dialog.
  dialog->show();
  dialog->Browser().Open(folder, server, socks);
  dialog->hide();
  const bool confirmed = dialog->exec() == QDialog::Accepted;
  if (confirmed) folder = dialog->Browser().CurrentFolder();
  dialog->Browser().Finish();
  return confirmed;
}

}  // namespace vistrel
