// The event log view against event files laid out by hand in the storage and the
// backup folder, read through a real event-log server.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <cmath>

#include "apps/desktop/VcamFmLogview.h"
#include "apps/desktop/VtsFmTaskbarinfo.h"
#include "apps/desktop/tests/WizardTestSupport.h"
#include "core/base/VRavUvefig.h"
#include "core/records/VrmServer.h"
#include "testsupport/TestSupport.h"
#include "ui/ProgressDialog.h"
#include "ui/VtsControls.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::WaitQt;
using testing::WriteFileBytes;

// ---- Event files ---------------------------------------------------------------------

int64_t Ms(TDateTime t) { return std::llround(t * 86400000.0) + 693594LL * 86400000LL; }

// Each byte counts with its remainder by 11, so "AB" (65 and 66) gives 10 + 0 = 10. The loop takes
// unsigned char because the Czech texts hold UTF-8 bytes above 127, which would give negative
// remainders where plain char is signed. The result lies between 0 and 65534.
uint16_t SumMod11(const std::string& bytes) {
  uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535);
}

// One record of an event file around the entry's stream form.
std::string Record(const TBaseLogInfo& entry) {
  // The body is built first because the header in front of it carries its checksum and its length.
  TMemoryStream s;
  entry.WriteToStream(s);
  const std::string body(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
  // The fields follow each other without padding: 4 + 8 + 1 + 2 + 4 + 16 = 35 bytes, then the
  // body. The checksum goes through a signed 16-bit field, so a value above 32767 turns negative
  // but keeps its bits.
  return Bytes()
      .u32(0xE25ED880)
      .i64(Ms(entry.GetTime()))
      .u8(static_cast<uint8_t>(entry.GetKind()))
      .i16(static_cast<int16_t>(SumMod11(body)))
      .u32(static_cast<uint32_t>(body.size()))
      .zeros(16)
      .raw(body)
      .data();
}

// Writes the file header and then the records in the order given. The header holds no record
// count, so a reader finds the end from the lengths in the records and the size of the file. The
// day in the header is the whole-day part of a TDateTime.
void WriteEventFile(const std::string& path, int32_t day, const std::vector<const TBaseLogInfo*>& entries) {
  Bytes b = Bytes().u32(0xEA5EA880).i16(2).zeros(8).i32(day).u8(0).zeros(246);
  for (const TBaseLogInfo* e : entries) b.raw(Record(*e));
  WriteFileBytes(path, b.data());
}

const int32_t kDay = static_cast<int32_t>(EncodeDate(2025, 3, 2));
// A TDateTime counts days, with the time of day as the fraction: half past eight is kDay + 0.354.
// The default of the fixture's clock time and the stamp of each event come from here, so they
// share one day.
TDateTime At(int hour, int minute, int second = 0) { return kDay + EncodeTime(hour, minute, second, 0); }

// Made of ordinary words with single spaces, so that it can be wrapped at many places, and of
// letters that take more than one byte, so that a break counted wrongly in bytes would show in the
// rejoined text.
const std::string kLongText =
    "Snímání obrazu kamery bude obnoveno za třicet sekund, protože kamera neodpovídá na žádosti; pokus o opětovné "
    "připojení kamery proběhne automaticky a každý další neúspěšný pokus se zapíše do záznamu událostí spolu s "
    "chybou, kterou ohlásilo spojení, a s časem, kdy k ní došlo, aby ji správce mohl dohledat";
// Has no space in it, so no wrapping at word ends can make it fit the list.
const std::string kWideWord = std::string(220, 'W');

// Lays out one event file in the storage folder and one in the backup folder, then puts a real
// server and a view on top of them. Each test starts its own queries; SetUp runs none.
class LogView : public ::testing::Test {
 protected:
  // The event files are complete before the server is set up and before a query can run. The
  // configuration names the same two folders that the server gets, so the folders shown and the
  // folders read agree unless a test changes one of them.
  void SetUp() override {
    config = std::make_unique<TVRavUvefig>(nullptr, home.File("vistrel.ini"));
    config->WriteString("RK_VISTREL_STD", primary.Path());
    config->WriteString("RK_VISTREL_STDB", backup.Path());

    TBaseLogInfo message("Server started", claiMessage);
    message.SetTime(At(8, 1));
    TBaseLogInfo warning(kLongText, claiWarning);
    warning.SetTime(At(8, 2));
    TBaseLogInfo wide("start " + kWideWord + " end of it", claiMessage);
    wide.SetTime(At(8, 3));
    const std::string jpeg = testing::JpegBytes(160, 120, QColor(200, 40, 40));
    TMemoryStream picture;
    picture.Write(jpeg.data(), static_cast<int64_t>(jpeg.size()));
    // The camera name keeps a leading space on purpose: the labels are expected to show it
    // trimmed, while the callbacks must receive it unchanged.
    TMotionLogInfo motion("Detekce pohybu", " Vchod", "VTS20250302082000000.jfs", 1, 7, &picture);
    motion.SetTime(At(8, 20));
    // The bare counterpart of the entry before it: value 0, no picture name and no picture. It
    // shows which controls depend on those fields.
    TMotionLogInfo quiet("Pohyb bez nastavení", "Dvůr", "", 0, 8, nullptr);
    quiet.SetTime(At(8, 21));
    TCameraInfo camera("Kamera spuštěna", " Garáž", 1, 9);
    camera.SetTime(At(8, 22));
    TAlarmLogInfoFrameSequence alarm;
    alarm.SetText("Alarm");
    alarm.SetCameraName("Vchod");
    alarm.SetTime(At(8, 23));
    // The two frames differ in size, so a test can tell the first from the last by the size of the
    // picture shown.
    const std::string first = testing::JpegBytes(64, 48, QColor(0, 160, 0));
    const std::string last = testing::JpegBytes(80, 60, QColor(0, 0, 200));
    alarm.AddFrame(first.data(), static_cast<int64_t>(first.size()));
    alarm.AddFrame(last.data(), static_cast<int64_t>(last.size()));
    // Lies in the same file as the events of hour 8, so a query for one hour has to select by the
    // time of each entry and not by the file alone.
    TBaseLogInfo later("Next hour", claiMessage);
    later.SetTime(At(9, 5));
    WriteEventFile(primary.File("VTS20250302080000000.efs"), kDay,
                   {&message, &warning, &wide, &motion, &quiet, &camera, &alarm, &later});
    TBaseLogInfo backed("Only in the backup folder", claiMessage);
    backed.SetTime(At(8, 10));
    // Same file name and day as in the storage folder; only the text of the entry tells which
    // folder a query has read.
    WriteEventFile(backup.File("VTS20250302080000000.efs"), kDay, {&backed});

    TVrmServerEnv env;
    env.clock = &clock;
    // Reads the member at each call, so a test that assigns now moves the time for the server and
    // the view together.
    env.now = [this] { return now; };
    env.freeSpacePercent = [](const std::string&) { return 50; };
    server = std::make_unique<Tdm_vrm_server>(env);
    server->Setup(db.Path(), primary.Path(), 0, "", 0, 5432, 5, backup.Path(), nullptr, nullptr, nullptr);

    TLogViewEnv viewEnv;
    viewEnv.clock = &clock;
    viewEnv.now = [this] { return now; };
    view = std::make_unique<Tfm_vcam_logview>(*server, *config, viewEnv);
    view->resize(780, 540);
    view->show();
  }

  // The view was built on the server and goes before it. Both are reset by hand, although the
  // members would be destroyed in the same order, so that the shared progress dialog is freed only
  // after its users are gone.
  void TearDown() override {
    view.reset();
    server.reset();
    FreeProgressDialog();
  }

  // Runs "newest events" and waits for the list.
  void QueryNewest() {
    view->findChild<TVTSButton*>("VTSButton3")->Click();
    Finish();
  }
  // Pumps Qt events until the progress dialog exists and its show count is back at 0. This relies
  // on a query raising the count before the starting call returns, else a dialog left by an
  // earlier query would end the wait at once. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  void Finish() {
    ASSERT_TRUE(WaitQt([] { return ProgressDialog() && ProgressDialog()->Notice().ShowCount() == 0; }));
    EXPECT_FALSE(ProgressDialog()->isVisible());
  }
  // Gives the first row with this text, or -1. SelectEvent takes -1 as "nothing selected", so a
  // text that is missing shows up as an empty page rather than as a crash.
  int Row(const std::string& text) {
    for (int i = 0; i < view->EventCount(); ++i)
      if (view->Event(i)->GetText() == text) return i;
    return -1;
  }
  // Sorts by bytes, so the tests compare which events are there and not their order. An expected
  // list with more than one text must be sorted in the same way.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (int i = 0; i < view->EventCount(); ++i) out.push_back(view->Event(i)->GetText());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The name must be that of an existing label: findChild gives null for an unknown one, and the
  // result is used at once.
  QString LabelText(const char* name) { return view->findChild<QLabel*>(name)->text(); }
  // The tests expect 0 for plain and camera events, 1 for motion and 2 for an alarm.
  int Page() { return view->findChild<QStackedWidget*>("Notebook2")->currentIndex(); }
  TVTSButton* Button(const char* name) { return view->findChild<TVTSButton*>(name); }

  // Declared first and so destroyed last, after the server and the view that work on these
  // folders.
  TempDir home, db, primary, backup;
  ManualClock clock;
  TDateTime now = At(8, 30);
  std::unique_ptr<TVRavUvefig> config;
  std::unique_ptr<Tdm_vrm_server> server;
  std::unique_ptr<Tfm_vcam_logview> view;
};

TEST_F(LogView, NewestEventsListTheCurrentHourOfTheStorageFolder) {
  QueryNewest();
  // The index of the hour list is the hour itself: 08:30 gives 8.
  EXPECT_EQ(view->findChild<QComboBox*>("ComboBox1")->currentIndex(), 8);
  EXPECT_EQ(view->Calendar()->selectedDate(), QDate(2025, 3, 2));
  std::vector<std::string> expected{"Alarm",           "Detekce pohybu",
                                    "Kamera spuštěna", "Pohyb bez nastavení",
                                    "Server started",  "start " + kWideWord + " end of it",
                                    kLongText};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Texts(), expected);
  EXPECT_EQ(view->windowTitle().toStdString(), "Výpis událostí - připojeno k " + primary.Path());
  // The hour list queries its hour of the calendar's day.
  view->findChild<QComboBox*>("ComboBox1")->setCurrentIndex(9);
  // No button is needed here, since changing the index starts the query.
  Finish();
  EXPECT_EQ(Texts(), std::vector<std::string>{"Next hour"});
}

TEST_F(LogView, TheListOpensAtTheNewestEvent) {
  auto* list = view->findChild<QListWidget*>("ListBox1");
  // Set before the query, because the position after filling is what is tested.
  list->setFixedHeight(80);  // more events than the list shows at once
  QueryNewest();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_TRUE(WaitQt([&] { return bar->maximum() > 0; }, 5000)) << "everything fits: no test";
  // The newest event stands at the bottom, so opening there means a scroll bar at its maximum.
  // With a maximum of 0 this would hold for any list, which is why the wait comes first.
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogView, TheFoldersInUseAreNamedNotTheOnesConfiguredForTheNextStart) {
  // The event-log server reads the folders of the program's start; the configuration
  // names another storage folder from the next start on.
  config->WriteString("RK_VISTREL_STD", home.File("next"));
  TLogViewEnv viewEnv;
  viewEnv.clock = &clock;
  viewEnv.now = [this] { return now; };
  // With this callback set, title and menu must take the folders from it and not from the
  // configuration changed above.
  viewEnv.folders = [this] { return std::make_pair(primary.Path(), backup.Path()); };
  view = std::make_unique<Tfm_vcam_logview>(*server, *config, viewEnv);
  view->show();
  QueryNewest();
  EXPECT_EQ(view->windowTitle().toStdString(), "Výpis událostí - připojeno k " + primary.Path());
  // The menu is still open when the click returns; the test reads its entries and then hides it
  // itself.
  Button("VTSButton5")->Click();
  auto* menu = view->findChild<QMenu*>("DirectoryMenu");
  QAction* a = menu->findChild<QAction*>("DirectoryA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text().toStdString(), "Adresář A (" + primary.Path() + ")");
  menu->hide();
}

TEST_F(LogView, AnHourWithoutEventsGivesAnEmptyListAndClosesTheProgress) {
  QueryNewest();
  ASSERT_GT(view->EventCount(), 0);
  // Hour 3 has no entry in the storage folder. The list was checked to be filled before, so an
  // empty one now proves that the old rows were removed and not just that nothing was added.
  now = At(3, 15);
  QueryNewest();
  EXPECT_EQ(view->EventCount(), 0);
  EXPECT_EQ(view->findChild<QListWidget*>("ListBox1")->count(), 0);
}

TEST_F(LogView, DirectoryBQueriesTheBackupFolderForTodayAndTheCurrentHour) {
  // Leaves hour 2 selected, so that the 8 expected below can only come from the folder change
  // setting the hour back to the current one.
  view->findChild<QComboBox*>("ComboBox1")->setCurrentIndex(2);  // another hour first
  Finish();
  auto* menu = view->findChild<QMenu*>("DirectoryMenu");
  QAction* b = menu->findChild<QAction*>("DirectoryB");
  ASSERT_NE(b, nullptr);
  // An action can be triggered without opening its menu.
  b->trigger();
  Finish();
  EXPECT_EQ(view->DirectoryChoice(), 1);
  EXPECT_EQ(view->findChild<QComboBox*>("ComboBox1")->currentIndex(), 8);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Only in the backup folder"});
  EXPECT_EQ(view->windowTitle().toStdString(), "Výpis událostí - připojeno k " + backup.Path());
}

TEST_F(LogView, LongTextsWrapWithEveryCharacterKeptAndIndentedContinuations) {
  QueryNewest();
  auto* list = view->findChild<QListWidget*>("ListBox1");
  const QFontMetrics fm = list->fontMetrics();
  // The text may use the list's width less 45 pixels, and each line takes the font height plus 2.
  // These figures repeat the view's own layout and have to change together with it.
  const int limit = list->width() - 45;
  const int lineHeight = fm.height() + 2;

  const int longRow = Row(kLongText);
  ASSERT_GE(longRow, 0);
  const std::string display = view->Event(longRow)->GetDisplayText();
  // More than three list widths of text cannot fit on three lines that are each narrower than the
  // list, hence the four or more lines asked for below.
  ASSERT_GT(fm.horizontalAdvance(QString::fromStdString(display)), 3 * list->width());
  const std::vector<std::string> lines = view->ItemLines(longRow);
  ASSERT_GE(lines.size(), 4u);
  std::string joined;
  // The first line starts at the left; each further one has exactly four spaces in front of its
  // first word.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(lines[i].substr(0, 4), "    ") << i;
      EXPECT_NE(lines[i][4], ' ') << i;
    }
    EXPECT_LT(fm.horizontalAdvance(QString::fromStdString(lines[i])), limit) << i;
    // Undoes the wrapping: the indent is cut off and one space put back at each break. "ab" and "
    // cd" become "ab cd". The result equals the display text only if wrapping dropped just the one
    // space where it broke the line.
    joined += (i ? " " : "") + lines[i].substr(i ? 4 : 0);
  }
  EXPECT_EQ(joined, display);
  // Three pixels above and below the lines: with a line height of 17, four lines need 3 + 68 + 3 =
  // 74.
  EXPECT_EQ(list->visualItemRect(list->item(longRow)).height(), 3 + static_cast<int>(lines.size()) * lineHeight + 3);

  // A word wider than the list stands alone; the text goes on on the next line.
  const int wideRow = Row("start " + kWideWord + " end of it");
  const std::vector<std::string> wide = view->ItemLines(wideRow);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[1], "    " + kWideWord);
  EXPECT_EQ(wide[2], "    end of it");
}

TEST_F(LogView, MotionEntryShowsItsPictureAndOpensTheMotionDialogAndTheRecord) {
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, int>> records;
  // The callbacks record what the view passes on, so the test sees the entry's raw values beside
  // the trimmed ones in the labels.
  view->OnOpenMotionDialog = [&](const TCameraInfo& e) { opened.push_back(e.GetCameraName()); };
  view->OnShowRecord = [&](const TMotionLogInfo& e, int dir) { records.emplace_back(e.GetPictureName(), dir); };
  QueryNewest();
  view->SelectEvent(Row("Detekce pohybu"));
  EXPECT_EQ(Page(), 1);
  EXPECT_EQ(view->Picture("Image2").size(), QSize(160, 120));
  EXPECT_EQ(LabelText("Label14"), "02.03.25 08:20:00:000");
  EXPECT_EQ(LabelText("Label17"), "Vchod");
  EXPECT_EQ(Button("VTSButton6")->toolTip(), "Nastavení");
  // Asks whether the button would show within the view, whatever the state of the view's own
  // window.
  EXPECT_TRUE(Button("VTSButton7")->isVisibleTo(view.get()));
  Button("VTSButton6")->Click();
  EXPECT_EQ(opened, std::vector<std::string>{" Vchod"});
  Button("VTSButton7")->Click();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], std::make_pair(std::string("VTS20250302082000000.jfs"), 0));

  // Value 0 (as the detectors log motion): no hint, but the settings button still
  // opens the camera's motion dialog; without a picture name no record button; the
  // picture of the previous motion stays.
  view->SelectEvent(Row("Pohyb bez nastavení"));
  EXPECT_EQ(Page(), 1);
  EXPECT_TRUE(Button("VTSButton6")->toolTip().isEmpty());
  EXPECT_FALSE(Button("VTSButton7")->isVisibleTo(view.get()));
  EXPECT_EQ(view->Picture("Image2").size(), QSize(160, 120));
  Button("VTSButton6")->Click();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[1].find("Dvůr"), std::string::npos) << opened[1];

  // The shown picture saves as a JPEG file.
  ASSERT_TRUE(view->SavePicture("Image2", home.File("motion.jpg")));
  // Read back from disk to prove that the file decodes. The entry selected now has no picture, so
  // what was saved is the one still shown from the motion before it.
  QImage saved(QString::fromStdString(home.File("motion.jpg")));
  EXPECT_EQ(saved.size(), QSize(160, 120));
}

TEST_F(LogView, CameraAlarmAndPlainEventsFillTheirPages) {
  std::vector<std::string> opened;
  view->OnOpenMotionDialog = [&](const TCameraInfo& e) { opened.push_back(e.GetCameraName()); };
  QueryNewest();
  view->SelectEvent(Row("Kamera spuštěna"));
  EXPECT_EQ(Page(), 0);
  EXPECT_EQ(LabelText("Label8"), "Garáž");
  EXPECT_EQ(LabelText("Label6"), "Kamera spuštěna");
  EXPECT_TRUE(Button("VTSButton8")->isVisibleTo(view.get()));
  Button("VTSButton8")->Click();
  EXPECT_EQ(opened, std::vector<std::string>{" Garáž"});

  view->SelectEvent(Row("Alarm"));
  EXPECT_EQ(Page(), 2);
  EXPECT_EQ(view->Picture("Image4").size(), QSize(64, 48)) << "the first picture";
  EXPECT_EQ(view->Picture("Image3").size(), QSize(80, 60)) << "the last picture";
  EXPECT_EQ(LabelText("Label19"), "Vchod");

  // A plain entry names no camera, so the settings button that the camera event showed on the same
  // page has to go again.
  view->SelectEvent(Row(kLongText));
  EXPECT_EQ(Page(), 0);
  EXPECT_FALSE(Button("VTSButton8")->isVisibleTo(view.get()));
  EXPECT_EQ(LabelText("Label7").toStdString(), view->Event(Row(kLongText))->GetKindName());

  // Selecting nothing goes back to the first page and clears the texts of the last event.
  view->SelectEvent(-1);
  EXPECT_EQ(Page(), 0);
  EXPECT_TRUE(LabelText("Label5").isEmpty());
  EXPECT_TRUE(LabelText("Label6").isEmpty());
}

TEST_F(LogView, TenMinutesWithoutActivityHideTheViewAndEmptyItsList) {
  QueryNewest();
  ASSERT_GT(view->EventCount(), 0);
  clock.Advance(kLogViewHideMs);
  view->CheckAutoHide();
  EXPECT_TRUE(view->isVisible()) << "exactly ten minutes is not yet more";
  // Restarts the idle time. Without it the second advance would add up to twenty minutes and hide
  // the view.
  view->SelectEvent(0);  // a click is activity
  clock.Advance(kLogViewHideMs);
  view->CheckAutoHide();
  EXPECT_TRUE(view->isVisible());
  // The limit must be exceeded, not just reached, so one millisecond more makes the difference.
  clock.Advance(1);
  view->CheckAutoHide();
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(view->EventCount(), 0);
  view->show();
  EXPECT_EQ(view->EventCount(), 0) << "empty until the next query";
}

TEST_F(LogView, CalendarButtonTogglesItAndADayClickQueriesThatDay) {
  auto* calendar = view->Calendar();
  EXPECT_FALSE(calendar->isVisible());
  Button("VTSButton1")->Click();
  EXPECT_TRUE(calendar->isVisible());
  EXPECT_EQ(calendar->pos(), QPoint(195, 28));
  // Starts a query for hour 8, which hides the calendar; the next button click therefore opens it
  // again.
  view->findChild<QComboBox*>("ComboBox1")->setCurrentIndex(8);
  Finish();
  Button("VTSButton1")->Click();
  calendar->setSelectedDate(QDate(2025, 3, 2));
  // Setting the selected date does not emit clicked, so the signal is sent by hand to stand for
  // the user's click.
  emit calendar->clicked(QDate(2025, 3, 2));
  Finish();
  EXPECT_FALSE(calendar->isVisible()) << "a query hides the calendar";
  // Eight entries in the file less the one at 09:05.
  EXPECT_EQ(view->EventCount(), 7);
}

TEST_F(LogView, BreakHidesTheProgressAndTheNextQueryStillRuns) {
  // Not followed by Finish: no events are pumped, so the query is still under way when the break
  // comes.
  view->findChild<TVTSButton*>("VTSButton3")->Click();
  ASSERT_NE(ProgressDialog(), nullptr);
  EXPECT_TRUE(ProgressDialog()->BreakVisible());
  ProgressDialog()->Notice().Break();
  EXPECT_FALSE(ProgressDialog()->isVisible());
  EXPECT_EQ(ProgressDialog()->Notice().ShowCount(), 0);
  // Whatever the broken query still delivers, the next one fills the list as usual.
  QueryNewest();
  // Exactly seven: results that arrive late from the broken query must neither be added to the new
  // ones nor replace them.
  EXPECT_EQ(view->EventCount(), 7);
}

TEST_F(LogView, EscapeAndCloseOnlyHide) {
  view->close();
  EXPECT_FALSE(view->isVisible());
  view->show();
  EXPECT_TRUE(view->isVisible());
  QueryNewest();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers the key before it returns, so the effect can be checked without pumping.
  QApplication::sendEvent(view.get(), &escape);
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(view->EventCount(), 0);
  Button("VTSButton9")->Click();
  EXPECT_FALSE(view->isVisible());
}

TEST_F(LogView, OwnsTheTaskbarNoticeAndHidesItOnRequest) {
  // A QPointer turns null when its object is deleted. That is how the last lines prove that the
  // view owns the notice.
  QPointer<Tfm_vts_taskbarinfo> notice = view->Notice();
  ASSERT_FALSE(notice.isNull());
  // A window of its own: the view's texts do not reach the notice's controls.
  EXPECT_NE(notice->window(), view->window());
  EXPECT_EQ(notice->findChild<QLabel*>("Label2")->text().toStdString(), "Vistrel");
  notice->ShowNotice("Kamera Vchod: detekce pohybu");
  EXPECT_TRUE(notice->isVisible());
  view->HideNotice();
  EXPECT_FALSE(notice->isVisible());
  EXPECT_FALSE(notice->Sliding());
  view.reset();
  EXPECT_TRUE(notice.isNull());
}

TEST_F(LogView, Screenshot) {
  QueryNewest();
  // Ends with the calendar open over a wrapped plain event, so the three pictures cover a motion,
  // an alarm and the calendar.
  view->SelectEvent(Row("Detekce pohybu"));
  EXPECT_TRUE(testing::SaveScreenshot(*view, "logview_motion"));
  view->SelectEvent(Row("Alarm"));
  EXPECT_TRUE(testing::SaveScreenshot(*view, "logview_alarm"));
  view->SelectEvent(Row(kLongText));
  Button("VTSButton1")->Click();
  EXPECT_TRUE(testing::SaveScreenshot(*view, "logview_calendar"));
}

}  // namespace
}  // namespace vistrel
