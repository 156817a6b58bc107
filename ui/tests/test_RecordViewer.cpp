// The record viewer window on the offscreen platform, playing record files written
// frame by frame for the test (each frame its own time and colour), and the records of
// a real remote-console service on loopback.
#include "ui/RecordViewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSlider>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/base/DateUtils.h"
#include "core/base/QvLang.h"
#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"
#include "core/server/RwcServer.h"
#include "core/server/tests/RwcConsole.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"
#include "ui/CropImage.h"
#include "ui/QtMessageBridge.h"
#include "ui/ViewerLaunchParam.h"
#include "ui/VtsControls.h"
#include "ui/VtsFmMotionSensitivity.h"
#include "ui/WindowFree.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::TempDir;

// 01.02.2024 10:00:00.000 as frame time (milliseconds of the time-stamp form).
const int64_t T0 = DateTimeToMSecs(EncodeDateTime(2024, 2, 1, 10, 0, 0, 0));

// Frame i of camera "Gate-1": grey of shade 4 i; from frame 30 on a white block moves in.
QRgb GateColour(int i) { return qRgb(4 * i, 4 * i, 4 * i); }

std::string Jpeg(int shade, bool block) {
  TPicture p(64, 48);
  p.Fill(static_cast<uint8_t>(shade), static_cast<uint8_t>(shade), static_cast<uint8_t>(shade));
  if (block) {
    for (int y = 30; y < 46; ++y)
      for (int x = 2; x < 22; ++x) std::fill(p.ScanLine(y) + 3 * x, p.ScanLine(y) + 3 * x + 3, 255);
  }
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// "Gate-1": 60 frames 100 ms apart with a motion mask; "Yard-2": 5 frames, no mask.
void MakeRecord(const std::string& path) {
  TMotionDetector saved(TMotionDetector::kGridMode, nullptr);
  saved.SetThreshold(5);
  saved.SetTolerance(10);
  // The lower left quarter, where the block comes.
  saved.SetAreaEnabled(true);
  saved.SetArea(TRect{0, 12, 16, 24}, 32, 24);
  TMemoryStream mask;
  saved.SaveToStream(mask);
  TIndexedFileJpegMultiFrameStream s;
  s.Open(path, jsmCreate);
  for (int i = 0; i < 60; ++i) {
    // The shade stays while the block comes, so that the detector sees only the block.
    const std::string j = Jpeg(i < 30 ? 4 * i : 4 * 29, i >= 40);
    TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
    s.WriteCameraFrame(js, "Gate-1", &mask, T0 + i * 100);
    if (i < 5) {
      const std::string y = Jpeg(200, false);
      TMemoryStream ys(std::vector<uint8_t>(y.begin(), y.end()));
      s.WriteCameraFrame(ys, "Yard-2", nullptr, T0 + i * 100 + 50);
    }
  }
  s.Close();
}

bool Pump(const std::function<bool()>& until, int timeoutMs = 20000) {
  return testing::PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
}

// The centre pixel's grey.
int CentreGrey(const QImage& image) { return qGray(image.pixel(image.width() / 2, 10)); }

class RecordViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(folderA_.c_str(), 0700);
    MakeRecord(folderA_ + "/VTS20240201100000000.jfs");
    std::filesystem::copy_file(folderA_ + "/VTS20240201100000000.jfs", folderA_ + "/VTS20240201110000000.jfs");
  }
  void TearDown() override {
    if (form_) delete form_;
  }
  TViewerWindowOptions Options() {
    TViewerWindowOptions o;
    o.folders = [this] { return std::make_pair(folderA_, dir_.File("none")); };
    o.logError = [this](const std::string& text) { errors_.push_back(text); };
    o.writeLogLine = [this](const std::string& line) { log_.push_back(line); };
    o.version = "1.2.3.4";
    return o;
  }
  TViewerModule::TMessageCallback Messages() {
    return [this](const std::string& text, TCameraLogAdvancedInfo) { messages_.push_back(text); };
  }
  Tfm_vts_viewer& Open(TViewerWindowOptions options) {
    form_ = new Tfm_vts_viewer(std::move(options));
    form_->resize(900, 620);
    form_->show();
    form_->OpenRecords(0, vsmFolderA, "", Messages(), false);
    return *form_;
  }
  bool ShowsFrame(int number) {
    return Pump([&] { return form_->NumberText() == std::to_string(number) && !form_->Player()->IsBusy(); });
  }
  QListWidget* List(const char* name) { return form_->findChild<QListWidget*>(name); }

  TempDir dir_;
  const std::string folderA_ = dir_.File("frms");
  TQtMessageBridge bridge_;
  Tfm_vts_viewer* form_ = nullptr;
  std::vector<std::string> errors_, log_, messages_;
};

TEST(RecordViewerRules, SpeedBarPositionsGiveTheIntervalAndTheSpeedText) {
  struct Case {
    int position, interval;
    const char* text;
  };
  for (const Case& c :
       {Case{980, 20, "50.00 obr./sec."}, Case{1, 999, "1.00 obr./sec."}, Case{800, 200, "5.00 obr./sec."}}) {
    EXPECT_EQ(ViewerIntervalMs(c.position), c.interval);
    EXPECT_EQ(ViewerSpeedText(ViewerIntervalMs(c.position), "obr./sec."), c.text);
  }
}

TEST(RecordViewerRules, APictureIsFittedIntoTheAreaAndCentred) {
  struct Case {
    int w, h, W, H, left, width, height;
  };
  const Case cases[] = {
      {640, 480, 600, 400, 33, 533, 400},    // wider than the area allows: height bound
      {640, 480, 1000, 1000, 0, 1000, 750},  // width bound
      {480, 640, 600, 400, 150, 300, 400},   // portrait
      {480, 640, 100, 400, 0, 100, 133},    {64, 48, 64, 48, 0, 64, 48},
  };
  for (const Case& c : cases) {
    const TViewerPictureRect r = FitViewerPicture(c.w, c.h, c.W, c.H);
    EXPECT_EQ(r.Left, c.left) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(r.Top, 1);
    EXPECT_EQ(r.Width, c.width) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(r.Height, c.height) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
  }
}

TEST(RecordViewerRules, FileEntriesOfAServerShowTheTimeInTheirNames) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"VTS20240131235959123.jfs", "31.01.2024 23:59:59"},
      {"VTS2024013123595912.jfs", "VTS2024013123595912.jfs"},
      {"VTS2024013123595912X.jfs", "VTS2024013123595912X.jfs"},
      {"XYZ20240131235959123.jfs", "XYZ20240131235959123.jfs"},
      {"VTS20240131235959123", "31.01.2024 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(ViewerFileEntryText(vsmRemote, "", {c.name, 0}), c.shown);
  EXPECT_EQ(ViewerFileEntryText(vsmNone, "", {"VTS20240131235959123.jfs", 0}), "VTS20240131235959123.jfs");
}

TEST(RecordViewerRules, AFolderEntryShowsItsFileDateWhileTheFileExists) {
  TempDir d;
  std::ofstream(d.File("a.jfs")) << "x";
  const TDateTime date = EncodeDateTime(2024, 3, 4, 5, 6, 7, 0);
  EXPECT_EQ(ViewerFileEntryText(vsmFolderA, d.Path(), {"a.jfs", date}), "04.03.2024 05:06:07");
  EXPECT_EQ(ViewerFileEntryText(vsmFolderB, d.Path(), {"gone.jfs", date}), "gone.jfs");
  EXPECT_EQ(ViewerFileEntryText(vsmFolderA, d.Path(), {"a.jfs", 0}), "a.jfs");
}

TEST(RecordViewerRules, ALogEntryNamesTheFileWhileItWasWritten) {
  EXPECT_EQ(ViewerRecordFileName("VTS20240131235959123.jfw"), "VTS20240131235959123.jfs");
  EXPECT_EQ(ViewerRecordFileName("C:\\data\\frms\\VTS20240131235959123.jfw"), "VTS20240131235959123.jfs");
  EXPECT_EQ(ViewerRecordFileName("/srv/frms/VTS1.JFW"), "VTS1.jfs");
}

TEST_F(RecordViewerTest, ListsTheFolderPlaysTheFirstFileAndStepsFrameByFrame) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1)) << ::testing::PrintToString(messages_);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_.at(0), std::string(80, '-'));
  EXPECT_EQ(log_.at(1), "VTSVIEWER - spuštěno, verze 1.2.3.4");
  QListWidget* files = List("ListBox1");
  ASSERT_EQ(files->count(), 2);
  EXPECT_EQ(files->currentRow(), 0);
  EXPECT_EQ(f.CurrentFile(), folderA_ + "/VTS20240201100000000.jfs");
  EXPECT_EQ(f.windowTitle().toStdString(), "Záznamy obrazu kamery - připojeno k " + folderA_);
  QListWidget* cameras = List("ListBox2");
  ASSERT_EQ(cameras->count(), 2);
  EXPECT_EQ(cameras->item(0)->text().toStdString(), "Gate-1");
  EXPECT_EQ(cameras->item(1)->text().toStdString(), "Yard-2");

  // The first frame: its time, its picture fitted into the area.
  EXPECT_EQ(f.TimeText(), "01.02.24 10:00:00:000");
  ASSERT_FALSE(f.Picture().isNull());
  EXPECT_EQ(f.Picture().size(), QSize(64, 48));
  EXPECT_NEAR(CentreGrey(f.Picture()), qGray(GateColour(0)), 3);
  EXPECT_TRUE(f.MotionButtonVisible());
  const TViewerPictureRect r = f.PictureRect();
  EXPECT_EQ(r.Top, 1);
  EXPECT_GT(r.Width, 64);
  EXPECT_NEAR(static_cast<double>(r.Width) / r.Height, 64.0 / 48.0, 0.02);

  // Steps while paused: forward and back, each frame with its own time and colour.
  f.StepForward();
  ASSERT_TRUE(ShowsFrame(2));
  EXPECT_EQ(f.TimeText(), "01.02.24 10:00:00:100");
  EXPECT_NEAR(CentreGrey(f.Picture()), qGray(GateColour(1)), 3);
  f.StepForward();
  ASSERT_TRUE(ShowsFrame(3));
  EXPECT_NEAR(CentreGrey(f.Picture()), qGray(GateColour(2)), 3);
  f.StepBack();
  ASSERT_TRUE(ShowsFrame(2));
  EXPECT_EQ(f.TimeText(), "01.02.24 10:00:00:100");

  // The last frame and the first again.
  f.GotoLast();
  ASSERT_TRUE(ShowsFrame(60));
  EXPECT_EQ(f.TimeText(), "01.02.24 10:00:05:900");
  EXPECT_EQ(f.findChild<QSlider*>("TrackBar1")->value(), 100);
  f.GotoFirst();
  ASSERT_TRUE(ShowsFrame(1));
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
  EXPECT_TRUE(messages_.empty()) << ::testing::PrintToString(messages_);
}

TEST_F(RecordViewerTest, PlaysForwardAndBackwardAtTheChosenSpeedAndStopsAtTheEnds) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1));
  EXPECT_EQ(f.StateText(), "Pozastaveno");
  EXPECT_EQ(f.IntervalMs(), 200);
  EXPECT_EQ(f.SpeedText(), "5.00 obr./sec.");
  f.SetSpeedPosition(980);
  EXPECT_EQ(f.IntervalMs(), 20);
  EXPECT_EQ(f.SpeedText(), "50.00 obr./sec.");
  // A few frames before the end (92 % of 60 frames: frame number 54), then on to it.
  f.findChild<QSlider*>("TrackBar1")->setValue(92);
  ASSERT_TRUE(ShowsFrame(55));
  f.PlayForward();
  EXPECT_TRUE(f.Playing());
  EXPECT_EQ(f.StateText(), "Přehrávání");
  ASSERT_TRUE(Pump([&] { return !f.Playing(); }, 60000)) << f.Player()->GetFrameNumber();  // stops at the end by itself
  EXPECT_EQ(f.Player()->GetFrameNumber(), 60);
  EXPECT_EQ(f.StateText(), "Pozastaveno");
  // A few frames after the start (10 %: frame number 5), then back to it.
  f.findChild<QSlider*>("TrackBar1")->setValue(10);
  ASSERT_TRUE(ShowsFrame(6));
  f.PlayBackward();
  ASSERT_TRUE(Pump([&] { return !f.Playing(); }, 60000));
  EXPECT_EQ(f.Player()->GetFrameNumber(), 1);
  f.SetSpeedPosition(1);
  EXPECT_EQ(f.IntervalMs(), 999);
  EXPECT_EQ(f.SpeedText(), "1.00 obr./sec.");
}

TEST_F(RecordViewerTest, SeeksByPositionByNumberAndToTheNextMotion) {
  TViewerWindowOptions o = Options();
  std::string asked;
  o.inputQuery = [&](const std::string& caption, const std::string& prompt, std::string& value) {
    asked = caption + "|" + prompt + "|" + value;
    value = "25";
    return true;
  };
  Tfm_vts_viewer& f = Open(std::move(o));
  ASSERT_TRUE(ShowsFrame(1));
  // The position bar: 50 % of 60 frames is frame number 29 (the 30th frame).
  f.findChild<QSlider*>("TrackBar1")->setValue(50);
  ASSERT_TRUE(ShowsFrame(30));
  EXPECT_FALSE(f.Busy());
  EXPECT_NEAR(CentreGrey(f.Picture()), qGray(GateColour(29)), 3);
  // The picture number, asked for.
  f.GotoPictureNumber();
  EXPECT_EQ(asked, "Jdi na obrázek|Zadejte číslo obrázku: |1");
  ASSERT_TRUE(ShowsFrame(26));  // frame number 25 counted from 0
  // The next motion: the block comes with frame 40.
  f.MotionStep();
  ASSERT_TRUE(ShowsFrame(41));
  EXPECT_FALSE(f.Busy());
  EXPECT_EQ(f.TimeText(), "01.02.24 10:00:04:000");
}

TEST_F(RecordViewerTest, TheSecondCameraAndTheOtherFile) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1));
  List("ListBox2")->setCurrentRow(1);
  f.SelectCameraEntry(1);
  ASSERT_TRUE(Pump([&] { return f.TimeText() == "01.02.24 10:00:00:050" && !f.Player()->IsBusy(); }));
  EXPECT_NEAR(CentreGrey(f.Picture()), 200, 3);
  EXPECT_FALSE(f.MotionButtonVisible());
  List("ListBox1")->setCurrentRow(1);
  f.SelectFile(1);
  ASSERT_TRUE(Pump([&] { return f.CurrentFile() == folderA_ + "/VTS20240201110000000.jfs" && !f.Player()->IsBusy(); }));
  ASSERT_TRUE(ShowsFrame(1));
}

TEST_F(RecordViewerTest, TheEndOfTheCleaningListsTheFolderAgain) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1));
  ASSERT_EQ(List("ListBox1")->count(), 2);
  std::filesystem::remove(folderA_ + "/VTS20240201110000000.jfs");
  f.OnRecordsChanged(2);
  f.OnRecordsChanged(1);
  ASSERT_TRUE(Pump([&] { return List("ListBox1")->count() == 1 && !f.Player()->IsBusy(); }));
  EXPECT_FALSE(f.Playing());
}

TEST_F(RecordViewerTest, TheSourceMenuOffersBothFoldersOrTheServer) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1));
  f.findChild<TVTSButton*>("VTSButton9")->Click();
  QMenu* menu = f.findChild<QMenu*>("PopupMenu1");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Adresář A (" + folderA_ + ")");
  EXPECT_EQ(menu->actions()[1]->text().toStdString(), "Adresář B (" + dir_.File("none") + ")");
  menu->close();
  // Folder B holds nothing: the list empties, nothing plays.
  menu->actions()[1]->trigger();
  EXPECT_EQ(f.SourceMode(), vsmFolderB);
  EXPECT_EQ(f.Folder(), dir_.File("none"));
  ASSERT_TRUE(Pump([&] { return List("ListBox1")->count() == 0 && !f.Player()->IsBusy(); }));
  EXPECT_EQ(f.windowTitle().toStdString(), "Záznamy obrazu kamery - připojeno k " + dir_.File("none"));
}

TEST_F(RecordViewerTest, ALogEntrysRecordOpensWithItsCameraSelected) {
  form_ = new Tfm_vts_viewer(Options());
  form_->show();
  form_->OpenRecords(0, vsmFolderA, "", Messages(), true);
  form_->OpenRecordAt(vsmFolderA, "VTS20240201110000000.jfw", "Yard-2", 0);
  ASSERT_TRUE(Pump([&] {
    return form_->CurrentFile() == folderA_ + "/VTS20240201110000000.jfs" && List("ListBox2")->currentRow() == 1 &&
           form_->TimeText() == "01.02.24 10:00:00:050";
  })) << form_->CurrentFile()
      << " camera " << List("ListBox2")->currentRow() << " at " << form_->TimeText() << " "
      << ::testing::PrintToString(messages_) << ::testing::PrintToString(errors_);
  EXPECT_EQ(List("ListBox1")->currentRow(), 1);
}

TEST_F(RecordViewerTest, ALogEntrysRecordOpensAtItsMoment) {
  form_ = new Tfm_vts_viewer(Options());
  form_->show();
  form_->OpenRecords(0, vsmFolderA, "", Messages(), true);
  // Between the 46th and the 47th picture, beyond the frames read at first: the first
  // picture at or after the moment.
  form_->OpenRecordAt(vsmFolderA, "VTS20240201110000000.jfw", "Gate-1", MSecsToDateTime(T0 + 4520));
  ASSERT_TRUE(Pump([&] { return form_->TimeText() == "01.02.24 10:00:04:600"; }))
      << form_->TimeText() << " " << ::testing::PrintToString(messages_) << ::testing::PrintToString(errors_);
  EXPECT_EQ(form_->NumberText(), "47");
  EXPECT_EQ(List("ListBox2")->currentRow(), 0);
  // A moment after the last picture: the last one.
  form_->OpenRecordAt(vsmFolderA, "VTS20240201110000000.jfs", "Gate-1", MSecsToDateTime(T0 + 60000));
  ASSERT_TRUE(Pump([&] { return form_->TimeText() == "01.02.24 10:00:05:900"; })) << form_->TimeText();
}

TEST_F(RecordViewerTest, AProtectedRecordAsksForItsPasswordAndAWrongOneIsShown) {
  std::filesystem::remove(folderA_ + "/VTS20240201110000000.jfs");
  std::filesystem::remove(folderA_ + "/VTS20240201100000000.jfs");
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(folderA_ + "/VTS20240301100000000.jfs", jsmCreate, {}, "tajné");
    const std::string j = Jpeg(120, false);
    TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
    s.WriteCameraFrame(js, "Gate-1", nullptr, T0);
  }
  TViewerWindowOptions o = Options();
  std::vector<std::string> answers{"špatné", "tajné"};
  int asked = 0;
  o.inputQuery = [&](const std::string& caption, const std::string& prompt, std::string& value) {
    EXPECT_EQ(caption + "|" + prompt, "Chráněný záznam|Heslo záznamu: ");
    value = answers.at(static_cast<size_t>(asked++));
    return true;
  };
  Tfm_vts_viewer& f = Open(std::move(o));
  // The wrong password: the file's error is shown, nothing plays.
  ASSERT_TRUE(Pump([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_.front(), "Stream login error");
  EXPECT_EQ(asked, 1);
  // Opened again with the right one.
  f.SelectFile(0);
  ASSERT_TRUE(ShowsFrame(1));
  // The number may show before the picture does (the camera is selected once more).
  ASSERT_TRUE(Pump([&] { return !f.Picture().isNull(); }));
  EXPECT_EQ(asked, 2);
  EXPECT_NEAR(CentreGrey(f.Picture()), 120, 3);
}

TEST_F(RecordViewerTest, AFileOpenedByHandShowsItsDateAsAListedOneDoes) {
  const std::string path = folderA_ + "/VTS20240201110000000.jfs";
  // 04.03.2024 05:06:07 local time as the file's modification time.
  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 7;
  when.tm_isdst = -1;
  const timeval times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  TViewerWindowOptions o = Options();
  o.openFileName = [&](const std::string&, const std::string&) { return path; };
  Tfm_vts_viewer& f = Open(std::move(o));
  ASSERT_TRUE(ShowsFrame(1));
  f.OpenRecordFile();
  ASSERT_EQ(List("ListBox1")->count(), 1);
  EXPECT_EQ(List("ListBox1")->item(0)->text().toStdString(), "04.03.2024 05:06:07");
  ASSERT_TRUE(ShowsFrame(1));
  EXPECT_EQ(f.CurrentFile(), path);
}

TEST_F(RecordViewerTest, ExportsTheRecordAndSavesThePicture) {
  TViewerWindowOptions o = Options();
  const std::string target = dir_.File("copy.jfs");
  const std::string picture = dir_.File("frame.png");
  o.saveFileName = [&](const std::string& filter, const std::string&) {
    return filter.find("jfs") != std::string::npos ? target : picture;
  };
  Tfm_vts_viewer& f = Open(std::move(o));
  ASSERT_TRUE(ShowsFrame(1));
  f.ExportRecord();
  ASSERT_TRUE(Pump([&] { return std::filesystem::exists(target) && !f.Player()->IsBusy(); }));
  EXPECT_EQ(testing::ReadFileBytes(target), testing::ReadFileBytes(folderA_ + "/VTS20240201100000000.jfs"));
  f.SavePicture();
  QImage saved(QString::fromStdString(picture));
  EXPECT_EQ(saved.size(), QSize(64, 48));
}

TEST_F(RecordViewerTest, DetektorShowsTheRecordedMaskInTheMotionSensitivityDialogModally) {
  Tfm_vts_viewer& f = Open(Options());
  ASSERT_TRUE(ShowsFrame(1));
  // A picture with the block in the area, on the shade the rest of the scene has.
  f.findChild<QSlider*>("TrackBar1")->setValue(92);
  ASSERT_TRUE(ShowsFrame(55));
  bool seen = false;
  testing::WhenModalShown([&](QWidget* w) {
    auto* dialog = qobject_cast<Tfm_vts_motionsensitivity*>(w);
    ASSERT_NE(dialog, nullptr) << w->objectName().toStdString();
    seen = true;
    EXPECT_TRUE(dialog->ShowsMask());
    // The recorded raw threshold 5 and tolerance 10 are 10 %, the brightness 255 is
    // 100 %: sensitivity and colour depth show 100 minus those.
    EXPECT_EQ(testing::Child<QSlider>(w, "TrackBar1")->value(), 90);
    EXPECT_EQ(testing::Child<QSlider>(w, "TrackBar2")->value(), 90);
    EXPECT_EQ(testing::Child<QSlider>(w, "TrackBar3")->value(), 100);
    // The area, the lower left quarter of its 32 x 24 reference, framed on the
    // recorded picture as shown.
    TCropImage* crop = testing::Child<TCropImage>(w, "Image1");
    ASSERT_TRUE(crop->ToolVisible());
    const QSize shown = crop->Picture().size();
    ASSERT_FALSE(shown.isEmpty());
    const TIntRect area = crop->ClipRectInPicture();
    EXPECT_EQ(area.left, 0);
    EXPECT_NEAR(area.top, shown.height() / 2, 1);
    EXPECT_NEAR(area.right, shown.width() / 2, 1);
    EXPECT_EQ(area.bottom, shown.height());
    // The recorded picture: the block inside the area as recorded, the scene outside
    // it greyed to 60 % of its shade (116).
    const QImage& picture = crop->Picture();
    EXPECT_GT(qGray(picture.pixel(shown.width() / 8, shown.height() * 3 / 4)), 200);
    EXPECT_NEAR(qGray(picture.pixel(shown.width() * 3 / 4, shown.height() / 4)), 116 * 6 / 10, 6);
    // The light is measured on that one picture, not left at nothing: the detector's
    // running value ends on the area's last cells, the scene's shade 116 of 255.
    EXPECT_EQ(testing::Child<QLabel>(w, "Label8")->text().toStdString(), "Osvětlení: 46 %");
    // Nothing to apply the settings to, and no live picture to learn from.
    EXPECT_FALSE(testing::Child<TVTSButton>(w, "VTSButton1")->isVisible());
    EXPECT_FALSE(testing::Child<TVTSButton>(w, "VTSButton3")->isVisible());
    EXPECT_TRUE(testing::Child<TVTSButton>(w, "VTSButton2")->isVisible());
    testing::SaveScreenshot(testing::RenderAtScale(*w), "viewer_motionsensitivity");
    testing::Child<TVTSButton>(w, "VTSButton2")->Click();
  });
  // Modal: the click returns once the dialog is closed and freed.
  testing::Child<TVTSButton>(&f, "VTSButton15")->Click();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(f.findChildren<Tfm_vts_motionsensitivity*>().isEmpty());
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

TEST_F(RecordViewerTest, AWindowNeverOpenedRefusesToCloseAnOpenedOneTellsItsOwner) {
  form_ = new Tfm_vts_viewer(Options());
  form_->show();
  form_->close();
  EXPECT_TRUE(form_->isVisible());
  std::vector<std::pair<uint32_t, uintptr_t>> told;
  MessageTarget owner([&](TMessage& m) {
    told.emplace_back(m.msg, m.wParam);
    return 0;
  });
  form_->OpenRecords(owner.Handle(), vsmFolderA, "", Messages(), true);
  form_->close();
  EXPECT_FALSE(form_->isVisible());
  ASSERT_TRUE(Pump([&] { return !told.empty(); }));
  EXPECT_EQ(told.front(), std::make_pair(uint32_t{0x403}, uintptr_t{3}));
  EXPECT_EQ(log_.back(), "VTSVIEWER - ukončeno");
  form_ = nullptr;  // freed by the close
}

// ---- a server's records ---------------------------------------------------------------------

class RecordViewerRemoteTest : public RecordViewerTest {
 protected:
  void StartServer() {
    core_.storageDir = folderA_;
    server_ = testing::StartLoopbackRwcServer(core_);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (form_) delete form_;
    form_ = nullptr;
    if (server_) server_->Deactivate();
  }
  testing::TFakeRwcCore core_;
  std::unique_ptr<TRwcServer> server_;
};

TEST_F(RecordViewerRemoteTest, PlaysTheServersRecordsNamedByTheLaunchArgument) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const TQvLangType language = TQvLangManager::Instance().CurrentLanguage();
  form_ = new Tfm_vts_viewer(Options());
  form_->show();
  form_->OpenRemoteSource(0, false, BuildViewerLaunchParam("127.0.0.1", "admin", "secret", server_->Port(), 1), "",
                          Messages());
  EXPECT_EQ(form_->SourceMode(), vsmRemote);
  ASSERT_TRUE(ShowsFrame(1)) << ::testing::PrintToString(messages_);
  EXPECT_EQ(TQvLangManager::Instance().CurrentLanguage(), language);  // the fifth field is not read
  QListWidget* files = List("ListBox1");
  ASSERT_EQ(files->count(), 2);
  EXPECT_EQ(files->item(0)->text().toStdString(), "01.02.2024 10:00:00");
  EXPECT_EQ(files->item(1)->text().toStdString(), "01.02.2024 11:00:00");
  EXPECT_EQ(form_->windowTitle().toStdString(), "Záznamy obrazu kamery - připojeno k 127.0.0.1");
  EXPECT_EQ(form_->TimeText(), "01.02.24 10:00:00:000");
  EXPECT_NEAR(CentreGrey(form_->Picture()), qGray(GateColour(0)), 3);
  form_->StepForward();
  ASSERT_TRUE(ShowsFrame(2));
  EXPECT_NEAR(CentreGrey(form_->Picture()), qGray(GateColour(1)), 3);
  form_->GotoLast();
  ASSERT_TRUE(ShowsFrame(60));
  EXPECT_EQ(form_->LoadingText(), "");
  EXPECT_TRUE(messages_.empty()) << ::testing::PrintToString(messages_);
}

TEST_F(RecordViewerRemoteTest, AnEmptyHostPlaysTheLocalFolders) {
  form_ = new Tfm_vts_viewer(Options());
  form_->show();
  form_->OpenRemoteSource(0, false, BuildViewerLaunchParam("", "", "", 0, 0), "", Messages());
  EXPECT_EQ(form_->SourceMode(), vsmFolderA);
  ASSERT_TRUE(ShowsFrame(1));
  EXPECT_EQ(form_->CurrentFile(), folderA_ + "/VTS20240201100000000.jfs");
}

TEST_F(RecordViewerRemoteTest, AMalformedArgumentIsRefusedBeforeAnythingIsOpened) {
  form_ = new Tfm_vts_viewer(Options());
  EXPECT_THROW(form_->OpenRemoteSource(0, false, "03AD54ZZ", "", Messages()), Exception);
  EXPECT_FALSE(form_->Opened());
}

TEST_F(RecordViewerRemoteTest, AServerThatDoesNotAnswerIsAnErrorShownNotAnEmptyList) {
  // Takes the connection and never answers.
  testing::ScriptedPeer silent([](testing::PeerSocket& peer) { peer.WaitClosed(30000); });
  TViewerWindowOptions o = Options();
  o.remoteTimeouts.ListMs = 300;
  form_ = new Tfm_vts_viewer(std::move(o));
  form_->show();
  form_->OpenRemoteSource(0, false, BuildViewerLaunchParam("127.0.0.1", "admin", "secret", silent.Port(), 0), "",
                          Messages());
  ASSERT_TRUE(Pump([&] { return !messages_.empty(); }));
  // Silent to the list and to the read that tells a refused login from a slow list.
  EXPECT_EQ(messages_.front(), "The server 127.0.0.1 refused the login (wrong user or password) or does not answer");
  EXPECT_EQ(List("ListBox1")->count(), 0);
  EXPECT_FALSE(form_->Busy());
  // The window lets the connection go, which ends the silent peer's script.
  delete form_;
  form_ = nullptr;
}

}  // namespace
}  // namespace vistrel
