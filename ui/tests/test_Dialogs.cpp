// The shared dialogs: yes/no, the progress notice with its show counter, the disk
// graph window's timer, the FTP folder browser and the folder browser.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <filesystem>

#include "core/base/ThreadTimer.h"
#include "core/platform/Errors.h"
#include "core/server/tests/Peers.h"
#include "testsupport/TestSupport.h"
#include "ui/BrowseDir.h"
#include "ui/DialogLook.h"
#include "ui/FtpDirBrowse.h"
#include "ui/FtpModuleClient.h"
#include "ui/HddGraphs.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"
#include "ui/YesNoDialog.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// ---- Yes/no ----

TEST(YesNoDialog, AnswersOnlyThroughItsButtons) {
  struct Case {
    const char* button;
    bool answer;
  } cases[] = {{"VTSButton2", true}, {"VTSButton1", false}};
  for (const auto& c : cases) {
    // Starts as false, so the check after the dialog also fails if the action never ran.
    bool stillOpen = false;
    // The action has to be registered before AskYesNo, which does not return until a button has
    // ended its modal loop.
    testing::WhenModalShown([&](QWidget* dialog) {
      auto* yesno = dynamic_cast<Tfm_vts_yesno*>(dialog);
      ASSERT_NE(yesno, nullptr);
      EXPECT_EQ(yesno->Text().toStdString(), "Smazat?");
      EXPECT_FALSE(yesno->windowFlags() & Qt::WindowCloseButtonHint);
      EXPECT_FALSE(yesno->windowFlags() & Qt::WindowSystemMenuHint);
      yesno->reject();  // Esc
      yesno->close();   // the window manager's close
      // Recorded while the dialog is open, because the check after AskYesNo can no longer see it.
      // Both attempts to close must have been ignored by then.
      stillOpen = yesno->isVisible();
      yesno->findChild<TVTSButton*>(c.button)->Click();
    });
    EXPECT_EQ(AskYesNo("Smazat?"), c.answer) << c.button;
    EXPECT_TRUE(stillOpen);
  }
}

TEST(YesNoDialog, TextsFollowTheLanguage) {
  LangManager().SetLanguage(qvlEnglish);
  {
    Tfm_vts_yesno dialog;
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Vistrel question");
    EXPECT_EQ(Child<TVTSButton>(&dialog, "VTSButton2")->Caption(), "Yes");
    EXPECT_EQ(Child<TVTSButton>(&dialog, "VTSButton1")->Caption(), "No");
    // The language changes while the dialog exists: its title and captions must follow without a
    // new dialog being created.
    LangManager().SetLanguage(qvlCzech);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Dotaz programu Vistrel");
    EXPECT_EQ(Child<TVTSButton>(&dialog, "VTSButton2")->Caption(), "Ano");
  }
}

// ---- Progress notice ----

class FakeProgressView : public IProgressView {
 public:
  // The view keeps just the latest state, so the tests see what the notice last asked for and not
  // how often it asked.
  void ShowNotice() override { visible = true; }
  void HideNotice() override { visible = false; }
  void SetText(const std::string& t) override { text = t; }
  void SetBreakVisible(bool v) override { breakVisible = v; }
  bool visible = false, breakVisible = false;
  std::string text;
};

// Each Show adds one and each Close(false) takes one off, so overlapping operations share one
// notice and the last to finish hides it.
TEST(ProgressNotice, ShowCounterKeepsItUpUntilTheLastClose) {
  FakeProgressView view;
  TProgressNotice notice(view);
  notice.Show("A", nullptr);
  notice.Show("B", nullptr);
  EXPECT_EQ(notice.ShowCount(), 2);
  notice.Close(false);
  EXPECT_TRUE(view.visible);
  notice.Close(false);
  EXPECT_FALSE(view.visible);
  notice.Close(false);  // not below 0
  EXPECT_EQ(notice.ShowCount(), 0);
  // If the extra Close had taken the counter to -1, this Show would only bring it back to 0.
  notice.Show("C", nullptr);
  EXPECT_TRUE(view.visible);
}

TEST(ProgressNotice, DoneHidesAtOnce) {
  FakeProgressView view;
  TProgressNotice notice(view);
  for (int i = 0; i < 3; ++i) notice.Show("A", nullptr);
  // True means that the whole work is done: the counter drops from 3 to 0 in one call, whatever
  // number of closes is still owed.
  notice.Close(true);
  EXPECT_FALSE(view.visible);
  EXPECT_EQ(notice.ShowCount(), 0);
}

TEST(ProgressNotice, PercentUsesTheStoredText) {
  FakeProgressView view;
  TProgressNotice notice(view);
  notice.Show("Kopíruji", nullptr);
  // The percentage is appended to the text given to Show, so progress can be reported without
  // repeating that text. Without a callback there is nothing to break, and the button stays
  // hidden.
  notice.SetPercent(42);
  EXPECT_EQ(view.text, "Kopíruji 42%");
  EXPECT_FALSE(view.breakVisible);
}

TEST(ProgressNotice, BreakRunsTheCallbackHidesAndResetsTheCounter) {
  FakeProgressView view;
  TProgressNotice notice(view);
  int breaks = 0;
  notice.Show("A", [&] { ++breaks; });
  EXPECT_TRUE(view.breakVisible);
  notice.Show("B", [&] { ++breaks; });
  notice.Break();
  // Both callbacks count in the same variable, so 1 means that a break runs a single callback and
  // not one for each Show.
  EXPECT_EQ(breaks, 1);
  EXPECT_FALSE(view.visible);
  EXPECT_EQ(notice.ShowCount(), 0);
  // The next operation's notice is not held up by the broken ones.
  notice.Show("C", nullptr);
  // One close is enough only because the break reset the counter; with the two earlier shows still
  // counted the notice would stay up.
  notice.Close(false);
  EXPECT_FALSE(view.visible);
}

TEST(ProgressDialog, OneWindowForTheProgram) {
  // Percent and close calls may arrive when no dialog exists. They must neither fail nor create
  // one.
  SetProgressPercent(10);  // no dialog: nothing happens
  CloseProgressDialog(false);
  EXPECT_EQ(ProgressDialog(), nullptr);
  ShowProgressDialog("Hledám");
  Tfm_vts_progress* dialog = ProgressDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->BreakVisible());
  EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
  SetProgressPercent(40);
  EXPECT_EQ(dialog->Text().toStdString(), "Hledám 40%");
  Tfm_vts_progress* sender = nullptr;
  // A second Show reuses the existing window and only changes its text and handler; passing a
  // handler is what makes the break button appear.
  ShowProgressDialog("Znovu", [&](Tfm_vts_progress& s) { sender = &s; });
  EXPECT_EQ(ProgressDialog(), dialog);
  EXPECT_TRUE(dialog->BreakVisible());
  dialog->close();  // closing only hides
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(ProgressDialog(), dialog);
  // The window was hidden by the close above, so it is shown again before its button is clicked.
  // The click has to reach both the handler and the signal, and then hide the window.
  ShowProgressDialog("Ještě", [&](Tfm_vts_progress& s) { sender = &s; });
  int signalled = 0;
  QObject::connect(dialog, &Tfm_vts_progress::breakClicked, [&] { ++signalled; });
  Child<TVTSButton>(dialog, "VTSButton2")->Click();
  EXPECT_EQ(sender, dialog);
  EXPECT_EQ(signalled, 1);
  EXPECT_FALSE(dialog->isVisible());
  // Hiding keeps the window for the next Show; only this call gives it up.
  FreeProgressDialog();
  EXPECT_EQ(ProgressDialog(), nullptr);
}

TEST(ProgressDialog, FreedFromItsOwnBreakHandlerWhileItPumpsItLivesUntilTheHandlerIsOver) {
  // The handler lets pending messages run; one of them frees the dialog; the handler
  // then goes on using its window, and so does the notice (it hides the window).
  bool pumped = false;
  ShowProgressDialog("Kopírování", [&](Tfm_vts_progress& d) {
    // The timer fires inside ProcessMessages, so the dialog is freed while the click that called
    // this handler is still running. Deleting it on the spot would leave `d` dangling for the rest
    // of the handler.
    QTimer::singleShot(0, [] { FreeProgressDialog(); });
    ProcessMessages();
    pumped = true;
    Child<QLabel>(&d, "Label1")->setText("Přerušeno");
  });
  // A QPointer turns null when its object is destroyed, which lets the test see the real end of
  // the window and not just that the program has let go of it.
  QPointer<Tfm_vts_progress> dialog(ProgressDialog());
  ASSERT_TRUE(dialog);
  Child<TVTSButton>(dialog.data(), "VTSButton2")->Click();
  EXPECT_TRUE(pumped);
  // The program forgets the dialog at once, so a new Show would not pick up the dying window,
  // although its deletion may come later.
  EXPECT_EQ(ProgressDialog(), nullptr);
  // The deletion may need the event loop. The number of passes is limited so that a window that is
  // never deleted fails the test instead of hanging it.
  for (int i = 0; i < 100 && dialog; ++i) QApplication::processEvents();
  EXPECT_TRUE(dialog.isNull());
}

TEST(ProgressDialog, OpensAwayFromAPointerInTheMiddleOfTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QCursor::setPos(area.center());
  // On a platform that ignores setPos the rest would prove nothing, so the test stops here.
  ASSERT_EQ(QCursor::pos(), area.center());
  ShowProgressDialog("Hledám", [](Tfm_vts_progress&) {});
  Tfm_vts_progress* dialog = ProgressDialog();
  ASSERT_NE(dialog, nullptr);
  // Both rectangles are checked, since the frame also includes the window manager's title bar and
  // borders.
  EXPECT_FALSE(dialog->frameGeometry().contains(QCursor::pos()));
  EXPECT_FALSE(dialog->geometry().contains(QCursor::pos()));
  EXPECT_TRUE(area.contains(dialog->geometry()));
  CloseProgressDialog(true);
  FreeProgressDialog();
}

TEST(DialogLook, PlaceAwayFromThePointer) {
  const QRect area(0, 0, 1000, 800);
  struct Case {
    QRect window;
    QPoint pointer;
    QPoint expected;
  };
  // Only y changes, and the gap to the pointer is 16. Below is tried first: 400 + 16 = 416. With
  // the pointer at 750 the window would end at 866, past 800, so it goes above: 750 - 16 - 100 =
  // 634. A pointer on the top left corner counts as being over the window.
  for (const Case& c : {Case{QRect(400, 350, 200, 100), QPoint(10, 10), QPoint(400, 350)},       // not over it: stays
                        Case{QRect(400, 350, 200, 100), QPoint(500, 400), QPoint(400, 416)},     // below the pointer
                        Case{QRect(400, 690, 200, 100), QPoint(500, 750), QPoint(400, 634)},     // no room below: above
                        Case{QRect(400, 350, 200, 100), QPoint(400, 350), QPoint(400, 366)}}) {  // its corner
    EXPECT_EQ(PlaceAwayFrom(c.window, area, c.pointer, 16), c.expected) << c.pointer.x() << "," << c.pointer.y();
  }
}

TEST(DialogLook, AWindowIsFittedIntoTheScreensArea) {
  const QRect area(0, 0, 640, 512);  // 1280 x 1024 at twice the scale
  struct Case {
    QRect wanted;
    QSize minimum;
    QRect expected;
  };
  // The size is cut to the area first, then the position is moved in: 640 - 400 = 240 and 512 -
  // 300 = 212. The minimum wins over the area, so the last window stays 700 wide although only 640
  // are there, and starts at 0. A default QSize sets no minimum.
  for (const Case& c : {Case{QRect(10, 20, 400, 300), QSize(), QRect(10, 20, 400, 300)},      // fits: stays
                        Case{QRect(100, 50, 780, 540), QSize(), QRect(0, 0, 640, 512)},       // larger: the area
                        Case{QRect(300, 300, 400, 300), QSize(), QRect(240, 212, 400, 300)},  // moved in
                        Case{QRect(-50, -9, 100, 100), QSize(), QRect(0, 0, 100, 100)},
                        Case{QRect(0, 0, 900, 620), QSize(700, 100), QRect(0, 0, 700, 512)}}) {  // its minimum
    EXPECT_EQ(FitRectInto(c.wanted, c.minimum, area), c.expected) << c.wanted.x() << "," << c.wanted.y();
  }
}

TEST(DialogLook, DialogButtonsTakeTheWidthOfTheirCaption) {
  QWidget form;
  auto* row = new QHBoxLayout(&form);
  TVTSButton* shortButton = MakeDialogButton(&form, "VTSButton1", "OK");
  TVTSButton* longButton = MakeDialogButton(&form, "VTSButton2", "Ano");
  row->addWidget(shortButton);
  row->addWidget(longButton);
  QFont big;
  big.setPixelSize(26);
  // The font and caption change after the button was created and put into the row, so its width
  // has to be worked out again and not just once at creation.
  longButton->SetFont(big);
  longButton->SetCaption("Automatické nastavení");  // as the language sets it later
  form.show();
  row->activate();
  QApplication::processEvents();
  // A short caption does not make the button narrower than 96, which keeps ordinary buttons alike.
  EXPECT_EQ(shortButton->width(), 96);
  const int text = QFontMetrics(big).horizontalAdvance(QStringLiteral("Automatické nastavení"));
  EXPECT_GE(longButton->width(), text + 6);  // the caption and the painting's margins
}

// ---- Disk graph window ----

TEST(HddGraphs, TimerRunsUntilTheWindowIsFirstClosed) {
  // Declared outside the block so that the timers outlive the window, which is given a reference
  // to them and must have removed its own timer by the time it is gone.
  Tdm_threadtimer timers(RealClock(), 10);
  {
    Tfm_vts_hddgraps window(timers);
    EXPECT_GE(timers.IndexOfTimer(kHddGraphsTimerId), 0);
    window.show();
    window.close();
    // IndexOfTimer gives -1 when no timer has that id. The second show and close then run without
    // the timer, and the window's end must cope with its absence too.
    EXPECT_EQ(timers.IndexOfTimer(kHddGraphsTimerId), -1);
    window.show();
    window.close();
  }
  EXPECT_EQ(timers.IndexOfTimer(kHddGraphsTimerId), -1);
}

TEST(HddGraphs, ModelKeepsTheLastSamplesOfEachFolderOnce) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> space = {{"/a", {25, 100}}, {"/b", {0, 0}}};
  // The reader stands in for the file system: false means that the folder cannot be read, while
  // "/b" can be read but reports a total of 0.
  THddGraphsModel model([&](const std::string& path, uint64_t& available, uint64_t& total) {
    if (path == "/c") return false;
    std::tie(available, total) = space[path];
    return true;
  });
  // The empty name and the repeated "/a" are dropped, so five entries give three disks in the
  // order of their first appearance.
  model.SetFolders({"/a", "", "/a", "/b", "/c"});
  ASSERT_EQ(model.Disks().size(), 3u);
  // Five samples more than the history holds, so the length check below shows that old ones are
  // dropped and the list does not grow.
  for (size_t i = 0; i < THddGraphsModel::kHistory + 5; ++i) model.Sample();
  // The reference is used only up to the next SetFolders, which may rebuild the list; after that
  // the disks are fetched by index again.
  const THddDisk& a = model.Disks()[0];
  EXPECT_TRUE(a.known);
  // 25 of 100 are free, so 75 percent are used, which is 750 per mille.
  EXPECT_EQ(a.UsedPerMille(), 750);
  EXPECT_EQ(a.freePercent.size(), THddGraphsModel::kHistory);
  // A disk without size and one that cannot be read are gaps, not full disks.
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(model.Disks()[i].known);
    EXPECT_EQ(model.Disks()[i].UsedPerMille(), 0);
    EXPECT_EQ(model.Disks()[i].freePercent.back(), -1);
  }
  // A folder watched before keeps its history.
  model.SetFolders({"/d", "/a"});
  // "/a" has moved from index 0 to 1 and brought its samples along, so histories belong to the
  // path and not to the position. The new "/d" starts without samples.
  EXPECT_EQ(model.Disks()[1].freePercent.size(), THddGraphsModel::kHistory);
  EXPECT_TRUE(model.Disks()[0].freePercent.empty());
  // The units are powers of 1024: 3 << 29 is one and a half times 1 << 30.
  EXPECT_EQ(FormatDiskSpace(3ull << 29, 100ull << 30), "1.5 GB / 100.0 GB");
}

// Shown, the window draws each disk's space at once, not only after the first
// 10 s timer pass.
TEST(HddGraphs, ShowsTheDisksAtOnce) {
  Tdm_threadtimer timers(RealClock(), 10);
  // A quarter of the space is free, so the bar has to be three quarters full. The fixed reader
  // keeps the result independent of the machine's disks.
  Tfm_vts_hddgraps window(timers, nullptr, [](const std::string&, uint64_t& available, uint64_t& total) {
    total = 1000;
    available = 250;
    return true;
  });
  window.SetFolders({"/srv/zaznamy"});
  window.show();
  auto* image = testing::Child<QWidget>(&window, "Image1");
  ASSERT_NE(image, nullptr);
  const QImage shown = testing::Render(*image);
  // The bar across the picture's width is three quarters used.
  int used = 0, barRow = -1;
  // Looks for the topmost row with the bar's colour, so the test does not depend on where in the
  // picture the bar is placed.
  for (int y = 0; y < shown.height() && barRow < 0; ++y)
    for (int x = 0; x < shown.width(); ++x)
      if (testing::PixelAt(shown, x, y) == RGB(64, 104, 176)) {
        barRow = y;
        break;
      }
  ASSERT_GE(barRow, 0) << "no bar drawn";
  // Counts four rows below the bar's first row, away from its upper edge. The tolerance of 2
  // pixels below leaves room for rounding.
  for (int x = 0; x < shown.width(); ++x) used += testing::PixelAt(shown, x, barRow + 4) == RGB(64, 104, 176);
  EXPECT_NEAR(used, (image->width() - 16) * 3 / 4, 2);
  // The first sample is a point of the history line.
  int line = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) line += testing::PixelAt(shown, x, y) == RGB(24, 136, 56);
  EXPECT_GT(line, 0);
}

// ---- FTP folder browser ----

class FakeFtp : public IFtpFolderClient {
 public:
  // The log belongs to the test and not to the client, because the browser owns and frees the
  // client while the test still wants to read the calls.
  std::vector<std::string>* calls;
  std::string failOn;  // the call that raises
  std::string current = "/";
  TListCallback list;
  TStatusCallback status;
  bool connected = false;

  explicit FakeFtp(std::vector<std::string>* log) : calls(log) {}
  void Call(const std::string& what) {
    calls->push_back(what);
    // The call is logged before it may fail, so failed calls show up in the log too. `failOn`
    // matches the whole call or its first words up to a space: "connect" fails "connect" but not
    // "connection ftp.example ...", which goes on without a space.
    if (!failOn.empty() && (what == failOn || what.rfind(failOn + " ", 0) == 0))
      throw Exception("550 " + what + " failed");
  }
  // The callback runs inside the call that caused the listing, so a test can check the folders as
  // soon as that call returns.
  void Listed() {
    if (list) list();
  }
  void SetEngine(int e) override { Call("engine " + std::to_string(e)); }
  void SetConnection(const std::string& h, const std::string& u, bool passive, int port,
                     const std::string& p) override {
    Call("connection " + h + " " + u + " " + (passive ? "passive" : "active") + " " + std::to_string(port) + " " + p);
  }
  void SetProxy(const std::string& h, const std::string& u, int port, const std::string& p) override {
    Call("proxy " + h + " " + u + " " + std::to_string(port) + " " + p);
  }
  void SetListCallback(TListCallback cb) override { list = std::move(cb); }
  void SetStatusCallback(TStatusCallback cb) override { status = std::move(cb); }
  void SetInterceptMode(int m) override { Call("intercept " + std::to_string(m)); }
  void Connect() override {
    Call("connect");
    // Reached only if the call above did not throw, so after a failed connect GetCurrentDir still
    // answers with an empty string.
    connected = true;
    for (const char* line :
         {"220 Welcome", "USER cam", "PASS s3cret", "pass s3cret", "331 Password required", "230 OK"})
      if (status) status(line);
    Listed();
  }
  void ChangeDir(const std::string& f) override {
    // Throws before `current` is touched, so a refused folder leaves the client where it was.
    Call("cd " + f);
    if (f == "..") {
      // Cuts off the last part of the path: "/a/b" becomes "/a". For "/pub" the slash is at 0, and
      // cutting there would leave nothing, so the root is named instead.
      const size_t slash = current.find_last_of('/');
      current = slash == 0 ? "/" : current.substr(0, slash);
    } else {
      // A leading slash replaces the path and any other name is appended. The root is handled
      // apart so that "pub" gives "/pub" and not "//pub".
      current = f[0] == '/' ? f : (current == "/" ? "/" + f : current + "/" + f);
    }
    Listed();
  }
  void MakeDir(const std::string& n) override {
    Call("mkdir " + n);
    Listed();
  }
  std::vector<std::string> GetDirectories() override { return {"pub", "incoming"}; }
  std::string GetCurrentDir() override { return connected ? current : ""; }
  void Abort() override { Call("abort"); }
  void Disconnect() override {
    Call("disconnect");
    connected = false;
  }
};

// Records what the browser shows and answers its question for a folder name from `nextName`, where
// no value stands for a question left without an answer. `busy` goes up and down with each
// SetBusy, so 0 means that every start had its end.
class FakeBrowseView : public IFtpBrowseView {
 public:
  std::vector<std::string> folders, status, errors;
  std::string current;
  std::optional<std::string> nextName;
  int busy = 0;
  void SetFolders(const std::vector<std::string>& n) override { folders = n; }
  void SetCurrentFolder(const std::string& f) override { current = f; }
  void AddStatusLine(const std::string& l) override { status.push_back(l); }
  void ShowError(const std::string& m) override { errors.push_back(m); }
  std::optional<std::string> AskFolderName() override { return nextName; }
  void SetBusy(bool b) override { busy += b ? 1 : -1; }
  void LetMessagesRun() override {}
};

// The fields are host, user, password, port and passive mode. The fake logs them in the order of
// SetConnection instead, with the password last.
const TFtpServerDesc kServer{"ftp.example", "cam", "s3cret", 2121, true};
const TFtpSocksDesc kSocks{"proxy", "pu", "pp", 1081};

TEST(FtpDirBrowser, OpenSetsTheModuleUpAndStartsAtRoot) {
  std::vector<std::string> calls;
  auto fake = std::make_unique<FakeFtp>(&calls);
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::move(fake));
  EXPECT_TRUE(browser.Open("", kServer, kSocks));
  // The whole list is compared because the order matters: the engine, server, proxy and intercept
  // mode have to be set before the connect. The empty start folder turns into "cd /".
  const std::vector<std::string> want = {
      "engine 1", "connection ftp.example cam passive 2121 s3cret", "proxy proxy pu 1081 pp", "intercept 1", "connect",
      "cd /"};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(view.folders, (std::vector<std::string>{"pub", "incoming"}));
  EXPECT_EQ(view.current, "/");
  EXPECT_EQ(browser.CurrentFolder(), "/");
  EXPECT_EQ(view.busy, 0);
}

TEST(FtpDirBrowser, PasswordLinesNeverReachTheStatusList) {
  std::vector<std::string> calls;
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::make_unique<FakeFtp>(&calls));
  browser.Open("/pub", kServer, kSocks);
  // Three of the six lines sent by the fake's Connect are left: both spellings of the password
  // command and the reply asking for a password are filtered out.
  EXPECT_EQ(view.status, (std::vector<std::string>{"220 Welcome", "USER cam", "230 OK"}));
  // The letters "pass" are enough, in any case and anywhere in the line, even inside "xpassy";
  // "pas" is not. A harmless line lost costs less than a password shown.
  for (const char* line : {"PASS x", "pass x", "PaSs", "331 Password required", "xpassy"})
    EXPECT_TRUE(TFtpDirBrowser::IsSecretStatusLine(line)) << line;
  for (const char* line : {"USER cam", "pas", "230 OK"}) EXPECT_FALSE(TFtpDirBrowser::IsSecretStatusLine(line)) << line;
}

TEST(FtpDirBrowser, WalkingFoldersAndErrorsLeaveItUsable) {
  std::vector<std::string> calls;
  auto fake = std::make_unique<FakeFtp>(&calls);
  // The browser takes over the client, so the test keeps a plain pointer to change `failOn` later.
  // It is valid only as long as the browser holds the client.
  FakeFtp* ftp = fake.get();
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::move(fake));
  browser.Open("/", kServer, kSocks);
  browser.OpenFolder("pub");
  EXPECT_EQ(view.current, "/pub");
  ftp->failOn = "cd secret";
  browser.OpenFolder("secret");
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0], "550 cd secret failed");
  EXPECT_EQ(view.busy, 0);  // the hourglass goes also on errors
  // The failed change left the client in "/pub", so going up leads to the root.
  browser.ParentFolder();
  EXPECT_EQ(view.current, "/");
}

TEST(FtpDirBrowser, ConnectErrorIsShown) {
  std::vector<std::string> calls;
  auto fake = std::make_unique<FakeFtp>(&calls);
  fake->failOn = "connect";
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::move(fake));
  EXPECT_FALSE(browser.Open("/", kServer, kSocks));
  EXPECT_EQ(view.errors, (std::vector<std::string>{"550 connect failed"}));
}

TEST(FtpDirBrowser, MakeFolderRefusesLineBreaks) {
  std::vector<std::string> calls;
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::make_unique<FakeFtp>(&calls));
  browser.Open("/", kServer, kSocks);
  // Drops the calls made by Open, so the log shows only what MakeFolder sends.
  calls.clear();
  // FTP commands end at a line break, so the first name would be sent as a MKD followed by a
  // separate DELE. Either character alone is refused as well, before anything reaches the client.
  for (const char* bad : {"a\r\nDELE x", "a\nb", "a\rb"}) {
    view.nextName = bad;
    browser.MakeFolder();
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(view.errors.size(), 3u);
  EXPECT_EQ(view.errors[0], TFtpDirBrowser::kBadFolderName);
  view.nextName = std::nullopt;  // no name given
  browser.MakeFolder();
  view.nextName = "nová";
  browser.MakeFolder();
  // Only the last name got through: the unanswered question before it made no call, and the
  // accented letters are passed on unchanged.
  EXPECT_EQ(calls, (std::vector<std::string>{"mkdir nová"}));
}

TEST(FtpDirBrowser, CancelAndFinishIgnoreErrors) {
  std::vector<std::string> calls;
  auto fake = std::make_unique<FakeFtp>(&calls);
  fake->failOn = "abort";
  FakeBrowseView view;
  TFtpDirBrowser browser(view, std::move(fake));
  browser.Open("/", kServer, kSocks);
  calls.clear();
  EXPECT_NO_THROW(browser.Cancel());
  // The abort throws, and the disconnect must follow all the same, or the connection would stay
  // open after a cancel.
  EXPECT_EQ(calls, (std::vector<std::string>{"abort", "disconnect"}));
  EXPECT_NO_THROW(browser.Finish());
  browser.OpenFolder("x");  // freed: nothing happens
  EXPECT_TRUE(view.errors.empty());
}

TEST(FtpDirBrowseDialog, ConfirmReturnsTheCurrentFolder) {
  std::vector<std::string> calls;
  std::vector<std::string> status;
  testing::WhenModalShown([&](QWidget* w) {
    auto* dialog = dynamic_cast<Tfm_ftp_dir_browse*>(w);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Child<QListWidget>(dialog, "ListBox2")->count(), 2);
    auto* list1 = Child<QListWidget>(dialog, "ListBox1");
    // The lines are copied out because the dialog and its list are gone when BrowseFtpFolder
    // returns.
    for (int i = 0; i < list1->count(); ++i) status.push_back(list1->item(i)->text().toStdString());
    auto* list2 = Child<QListWidget>(dialog, "ListBox2");
    // Emits the list's own signal for its first entry, "pub", in place of two real mouse clicks.
    emit list2->itemDoubleClicked(list2->item(0));
    EXPECT_EQ(Child<QLineEdit>(dialog, "Edit1")->text().toStdString(), "/pub");
    Child<TVTSButton>(dialog, "VTSButton3")->Click();
  });
  std::string folder;
  EXPECT_TRUE(BrowseFtpFolder(folder, kServer, kSocks, [&] { return std::make_unique<FakeFtp>(&calls); }));
  EXPECT_EQ(folder, "/pub");
  EXPECT_EQ(status, (std::vector<std::string>{"220 Welcome", "USER cam", "230 OK"}));
  // Confirming must also end the connection, and nothing may be sent after that.
  EXPECT_EQ(calls.back(), "disconnect");
}

TEST(FtpDirBrowseDialog, CancelKeepsTheFolder) {
  std::vector<std::string> calls;
  testing::WhenModalShown([&](QWidget* w) { Child<TVTSButton>(w, "VTSButton4")->Click(); });
  // A value other than the root shows that cancelling leaves the caller's string untouched and
  // does not write the browsed folder into it.
  std::string folder = "/keep";
  EXPECT_FALSE(BrowseFtpFolder(folder, kServer, kSocks, [&] { return std::make_unique<FakeFtp>(&calls); }));
  EXPECT_EQ(folder, "/keep");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "abort"), calls.end());
}

// The browser on the FTP module against vsftpd on loopback.
TEST(FtpDirBrowserVsftpd, WalksAndMakesFoldersOnARealServer) {
  testing::VsftpdPeer server;
  if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
  FakeBrowseView view;
  TFtpDirBrowser browser(view, MakeFtpModuleClient());
  const TFtpServerDesc desc{"127.0.0.1", "anonymous", "secret-ftp-pass", server.Port(), true};
  // Without an open connection the later steps would mean nothing, so the test stops here and
  // gives the server's reason if there is one.
  ASSERT_TRUE(browser.Open("", desc, TFtpSocksDesc{})) << (view.errors.empty() ? "" : view.errors[0]);
  EXPECT_EQ(view.current, "/");
  EXPECT_NE(std::find(view.folders.begin(), view.folders.end(), "pub"), view.folders.end());
  browser.OpenFolder("pub");
  EXPECT_EQ(browser.CurrentFolder(), "/pub");
  view.nextName = "nová složka";
  browser.MakeFolder();
  // Checked on the server's own disk and not through the browser, which also shows that the space
  // and the accents arrive as UTF-8.
  EXPECT_TRUE(std::filesystem::is_directory(server.Root() + "/pub/nová složka"));
  EXPECT_NE(std::find(view.folders.begin(), view.folders.end(), "nová složka"), view.folders.end());
  view.nextName = "x\r\nDELE y";
  browser.MakeFolder();
  // Comparing the whole list also shows that none of the earlier steps raised an error.
  EXPECT_EQ(view.errors, (std::vector<std::string>{TFtpDirBrowser::kBadFolderName}));
  browser.OpenFolder("missing");
  EXPECT_EQ(view.errors.size(), 2u);  // shown, the browser stays where it was
  EXPECT_EQ(browser.CurrentFolder(), "/pub");
  browser.ParentFolder();
  EXPECT_EQ(browser.CurrentFolder(), "/");
  // With an empty list the loop below would pass without checking a line.
  ASSERT_FALSE(view.status.empty());
  for (const auto& line : view.status) {
    EXPECT_EQ(line.find("secret-ftp-pass"), std::string::npos) << line;
    EXPECT_FALSE(TFtpDirBrowser::IsSecretStatusLine(line)) << line;
  }
  browser.Finish();
}

// ---- Folder browser ----

TEST(BrowseDir, ChosenFolderGoesIntoTheEdit) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.File("records"));
  // The edit already holds the folder, so accepting the dialog without choosing anything has to
  // return that same path.
  QLineEdit edit(QString::fromStdString(dir.File("records")));
  testing::WhenModalShown([&](QWidget* w) {
    auto* dialog = dynamic_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    // QFileDialog makes accept protected, while in QDialog it is public. The call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  EXPECT_TRUE(BrowseForFolderEdit("Složka", &edit));
  EXPECT_EQ(edit.text().toStdString(), dir.File("records"));
  // An action serves one modal dialog only, so the second dialog needs a new one.
  testing::WhenModalShown([&](QWidget* w) { dynamic_cast<QDialog*>(w)->reject(); });
  std::string path = "/unchanged";
  EXPECT_FALSE(BrowseForFolder("Složka", path));
  EXPECT_EQ(path, "/unchanged");
}

}  // namespace
}  // namespace vistrel
