// The windows that the running main program opens, end to end on a virtual X display:
// the configuration (Ctrl+O) moving the records to another folder, the motion dialog
// on the live test pattern saving the detector settings into the video-source file,
// and a new user's MJPEG camera (ffmpeg on loopback) added through the new camera
// wizard, recording, its motion events in the event log view (Ctrl+E) opening the
// motion dialog and the record viewer at their moment. Pictures of every window met
// go to <build>/screenshots at scale 1 and 2.
#include <gtest/gtest.h>

#include <QDateTime>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "apps/desktop/tests/VistrelProgram.h"
#include "core/capture/tests/FakeIpCamera.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Stream.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The first camera's detector in a video-source file of one local-device source (the
// demo home's): null when the camera has none.
std::unique_ptr<TMotionDetector> DemoCameraDetector(const std::string& vdsPath) {
  TMemoryStream s(std::vector<uint8_t>([&] {
    const std::string bytes = ReadFileBytes(vdsPath);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }()));
  auto skip = [&](int64_t n) { s.SetPosition(s.GetPosition() + n); };
  auto text = [&] {
    int32_t length = 0;
    s.ReadBuffer(&length, 4);
    skip(length);
  };
  skip(4 + 4 + 1);  // magic, source count, kind
  text();           // source name
  skip(4 + 12);     // poll interval, reserved
  text();           // capture format
  text();           // camera name
  skip(4);          // uix
  uint8_t hasDetector = 0, type = 0;
  s.ReadBuffer(&hasDetector, 1);
  if (hasDetector != 1) return nullptr;
  s.ReadBuffer(&type, 1);
  EXPECT_EQ(type, 1);
  auto detector = std::make_unique<TMotionDetector>(3, nullptr);
  detector->LoadFromStream(s);
  return detector;
}

// "94%" -> 94.
int Percent(const std::string& label) { return std::atoi(label.c_str()); }

class VistrelWindowsTest : public VistrelProgramTest {
 protected:
  // Opens the configuration with its shortcut, as the operator types it.
  void OpenConfig() {
    Later("key fm_vcam_main Ctrl+O");
    ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "1")) << "Ctrl+O opened no configuration";
  }
  // The motion dialog of the preview camera, from the camera menu's command.
  void OpenMotionDialog(const std::string& camera) {
    ASSERT_EQ(Probe("select tv_sources " + camera), "ok");
    ASSERT_EQ(Probe("trigger ac_camera_motiondetector"), "ok");
    ASSERT_TRUE(WaitProbe("visible fm_vts_motionsensitivity", "1"));
  }
  // The dialog shows the camera's moving picture.
  void ExpectLivePicture(const std::string& window, const std::string& shot) {
    QImage first;
    ASSERT_TRUE(WaitUntil([&] {
      first = Grab(window + "/Image1", home.File("live1.png"));
      return HasPicture(first);
    })) << "no picture in "
        << window;
    EXPECT_TRUE(WaitUntil([&] { return Differ(first, Grab(window + "/Image1", home.File("live2.png"))); }))
        << "the picture does not move";
    Grab(window, Shot(shot));
  }
};

TEST_F(VistrelWindowsTest, CtrlOChangesTheRecordFolderAndTheNextRecordsGoThere) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoHome());
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000)) << "no record file";

  ASSERT_NO_FATAL_FAILURE(OpenConfig());
  EXPECT_EQ(Probe("caption fm_vcam_config/edRecordDirA"), frms_);
  Grab("fm_vcam_config", Shot("vistrel_config_records"));
  for (const auto& [page, shot] :
       {std::pair{"SMTP server pro pohyb", "vistrel_config_motionsmtp"}, std::pair{"FTP", "vistrel_config_ftp"}}) {
    ASSERT_EQ(Probe(std::string("select fm_vcam_config/TreeView1 ") + page), "ok");
    Grab("fm_vcam_config", Shot(shot));
  }
  const std::string moved = home.File("moved");
  ASSERT_EQ(Probe("set fm_vcam_config/edRecordDirA " + moved), "ok");
  ASSERT_EQ(Probe("click fm_vcam_config/VTSButton1"), "ok");  // "Potvrdit"
  ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "error: no widget fm_vcam_config"));
  EXPECT_NE(Ini().find("RK_VISTREL_STD=" + moved), std::string::npos) << Ini();
  EXPECT_TRUE(fs::is_directory(moved)) << "the folder is made when it is saved";

  // The recorders keep the folders they started with; the program's next start
  // writes the next record file into the new folder, and none into the old one.
  ASSERT_EQ(End(), 0);
  const size_t oldFiles = FilesEndingWith(frms_, ".jfs").size();
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  EXPECT_TRUE(WaitUntil([&] { return !FilesEndingWith(moved, ".jfw").empty(); }, 60000))
      << "no record file in the new folder";
  ASSERT_EQ(End(), 0);
  EXPECT_FALSE(FilesEndingWith(moved, ".jfs").empty());
  EXPECT_EQ(FilesEndingWith(frms_, ".jfs").size(), oldFiles);
  EXPECT_TRUE(FilesEndingWith(frms_, ".jfw").empty());
}

TEST_F(VistrelWindowsTest, MotionDialogOnTheLivePatternSavesTheDetectorIntoTheSourceFile) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoHome());
  const std::string vds = demo_ + "/vistrel.vds";
  ASSERT_EQ(DemoCameraDetector(vds), nullptr) << "the demo camera starts without a detector";
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000)) << "no record file";

  ASSERT_NO_FATAL_FAILURE(OpenMotionDialog("Test pattern"));
  EXPECT_EQ(Probe("caption fm_vts_motionsensitivity"), "Nastavení detektoru pohybu kamery Test pattern");
  ASSERT_NO_FATAL_FAILURE(ExpectLivePicture("fm_vts_motionsensitivity", "vistrel_motion_live"));

  // The automatic set-up asks first, then learns on the live picture run by run (a
  // run lasts minutes on a moving scene; its result is checked on a manual clock in
  // the dialog's own tests).
  Later("click fm_vts_motionsensitivity/VTSButton3");
  ASSERT_TRUE(WaitProbe("visible fm_vts_yesno", "1"));
  ASSERT_EQ(Probe("click fm_vts_yesno/VTSButton2"), "ok");  // "Ano"
  ASSERT_TRUE(WaitProbe("caption fm_vts_motionsensitivity/Panel2", "Automatické nastavení... 1/3"));
  EXPECT_EQ(Probe("visible fm_vts_motionsensitivity/Panel2"), "1");
  EXPECT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton1"), "error: disabled") << "no confirm while it learns";
  Grab("fm_vts_motionsensitivity", Shot("vistrel_motion_autosetup"));
  // "Zrušit" ends the set-up and leaves the camera as it was.
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton2"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vts_motionsensitivity", "error: no widget fm_vts_motionsensitivity"));
  EXPECT_EQ(DemoCameraDetector(vds), nullptr);

  // Opened again, the sensitivity lowered twice and confirmed: the camera takes the
  // dialog's values and the manager saves them with its sources.
  ASSERT_NO_FATAL_FAILURE(OpenMotionDialog("Test pattern"));
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton4"), "ok");
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton4"), "ok");
  const int sensitivity = Percent(Probe("caption fm_vts_motionsensitivity/Label2"));
  const int colourDepth = Percent(Probe("caption fm_vts_motionsensitivity/Label3"));
  const int illumination = Percent(Probe("caption fm_vts_motionsensitivity/Label7"));
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton1"), "ok");
  std::unique_ptr<TMotionDetector> saved;
  ASSERT_TRUE(WaitUntil([&] { return (saved = DemoCameraDetector(vds)) != nullptr; }))
      << "no detector in the source file";
  EXPECT_EQ(100 - saved->GetThresholdPercent(), sensitivity);
  EXPECT_EQ(100 - saved->GetTolerancePercent(), colourDepth);
  EXPECT_EQ(saved->GetMinBrightnessPercent(), illumination);
  EXPECT_EQ(End(), 0);
  // The end saves the sources again: the settings stay.
  ASSERT_NE(saved = DemoCameraDetector(vds), nullptr);
  EXPECT_EQ(100 - saved->GetThresholdPercent(), sensitivity);
}

TEST_F(VistrelWindowsTest, TheConfigurationAndTheMotionDialogAtTwiceTheScale) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoHome());
  ASSERT_NO_FATAL_FAILURE(Start("2"));
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000)) << "no record file";
  ASSERT_NO_FATAL_FAILURE(OpenConfig());
  Grab("fm_vcam_config", Shot("vistrel_config_records"));
  ASSERT_EQ(Probe("select fm_vcam_config/TreeView1 SMTP server pro pohyb"), "ok");
  Grab("fm_vcam_config", Shot("vistrel_config_motionsmtp"));
  ASSERT_EQ(Probe("click fm_vcam_config/VTSButton2"), "ok");  // "Zrušit", nothing edited
  ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "error: no widget fm_vcam_config"));
  ASSERT_NO_FATAL_FAILURE(OpenMotionDialog("Test pattern"));
  ASSERT_NO_FATAL_FAILURE(ExpectLivePicture("fm_vts_motionsensitivity", "vistrel_motion_live"));
  EXPECT_EQ(End(), 0);
}

// The viewer's and the log's "dd.mm.yy hh:nn:ss:zzz".
QDateTime ShownTime(const std::string& text) {
  const QDateTime t = QDateTime::fromString(QString::fromStdString(text).left(21), "dd.MM.yy HH:mm:ss:zzz");
  return t.isValid() && t.date().year() < 2000 ? t.addYears(100) : t;  // Qt reads "yy" as 19yy
}

// The tree's items, a parent before its children.
std::vector<std::string> TreeLines(const std::string& answer) {
  std::vector<std::string> out;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// An IP camera source (ffmpeg on loopback) from the menu's new-video-source wizard and
// the source editor: started from the tree, recording, renamed in its options, the
// program switched to English and back, and the source deleted after the question.
TEST_F(VistrelWindowsTest, AnIpCameraSourceIsAddedRecordsIsEditedAndDeletedThroughTheMenus) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  const uint16_t port = FreeTcpPort();
  // ffmpeg serves one client and ends: started again each time, so that the source may
  // reconnect; the trap takes the running ffmpeg along when the test ends the loop.
  std::string loop = "trap 'kill $c 2>/dev/null; exit 0' TERM; while :; do ffmpeg";
  for (const std::string& arg : FfmpegMjpegServerArgs(port, 600)) loop += " '" + arg + "'";
  loop += " & c=$!; wait $c; done";
  TestProcess ffmpeg("/bin/bash", {"-c", loop});
  ASSERT_TRUE(WaitUntil([&] { return LoopbackListening(port); }));

  // A home without sources opens the new-camera wizard; this operator closes it.
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  ASSERT_TRUE(WaitProbe("visible fm_vts_newcamwizard", "1"));
  ASSERT_EQ(Probe("click fm_vts_newcamwizard/VTSButton1"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vts_newcamwizard", "error: no widget fm_vts_newcamwizard"));

  // Connection > add: the kind, the model, then the connection in the source editor.
  const std::string wizard = "fm_vcam_wizard_newvsource";
  Later("trigger ac_vsource_add");
  ASSERT_TRUE(WaitProbe("visible " + wizard, "1")) << "no new-video-source wizard";
  ASSERT_EQ(Probe("click " + wizard + "/BitBtn1"), "ok");
  ASSERT_EQ(Probe("set " + wizard + "/ComboBox3 IP MJPEG Camera"), "ok");
  Grab(wizard, Shot("vistrel_newvsource_model"));
  Later("click " + wizard + "/BitBtn1");
  const std::string editor = "fm_vcam_editvsource";
  ASSERT_TRUE(WaitProbe("visible " + editor, "1")) << "no source editor after the wizard";
  ASSERT_EQ(Probe("set " + editor + "/Edit1 127.0.0.1"), "ok");
  ASSERT_EQ(Probe("set " + editor + "/SpinEdit1 " + std::to_string(port)), "ok");
  Grab(editor, Shot("vistrel_editvsource"));
  ASSERT_EQ(Probe("click " + editor + "/VTSButton1"), "ok");
  ASSERT_TRUE(WaitProbe("visible " + editor, "error: no widget " + editor));
  std::vector<std::string> tree;
  ASSERT_TRUE(WaitUntil([&] { return !(tree = TreeLines(Probe("lines tv_sources"))).empty(); }));
  std::string source = tree[0];
  const std::string vds = demo_ + "/vistrel.vds";
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(vds) && fs::file_size(vds) > 24; })) << "the new source is not saved";

  // Started from the tree's source node; recording from the camera's radio item.
  ASSERT_TRUE(WaitUntil([&] { return Probe("select tv_sources " + source) == "ok"; })) << Probe("lines tv_sources");
  ASSERT_EQ(Probe("trigger ac_vsource_startstop"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return (tree = TreeLines(Probe("lines tv_sources"))).size() >= 2; }, 60000))
      << "the source shows no camera";
  const std::string camera = tree[1];
  ASSERT_EQ(Probe("select tv_sources " + camera), "ok");
  ASSERT_EQ(Probe("trigger ac_camera_ri_recpermanent"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000))
      << "the camera records nothing";

  // Its options: a new name, shown in the tree.
  Later("trigger ac_camera_edit");
  ASSERT_TRUE(WaitProbe("visible fm_vts_cameraopts", "1")) << "no camera options";
  ASSERT_EQ(Probe("set fm_vts_cameraopts/Edit1 Brana"), "ok");
  ASSERT_EQ(Probe("click fm_vts_cameraopts/VTSButton1"), "ok");
  EXPECT_TRUE(WaitUntil([&] {
    tree = TreeLines(Probe("lines tv_sources"));
    return std::find(tree.begin(), tree.end(), "Brana") != tree.end();
  })) << "the tree keeps the old name";

  // English and back: every window follows, the choice is stored.
  for (const auto& [language, endCaption, stored] :
       {std::tuple{"English", "End Vistrel", "RK_VTS_LG=1"}, std::tuple{"Česky", "Ukončit Vistrel", "RK_VTS_LG=0"}}) {
    SCOPED_TRACE(language);
    Later("trigger ac_language");
    ASSERT_TRUE(WaitProbe("visible fm_vts_selectlang", "1")) << "no language choice";
    ASSERT_EQ(Probe(std::string("select fm_vts_selectlang/ListBox1 ") + language), "ok");
    ASSERT_EQ(Probe("click fm_vts_selectlang/VTSButton1"), "ok");
    EXPECT_TRUE(WaitProbe("caption ac_shutdown", endCaption));
    EXPECT_NE(Ini().find(stored), std::string::npos) << Ini();
    if (std::string(language) == "English") Grab("fm_vcam_main", Shot("vistrel_main_english"));
  }

  // Deleted after the question naming it: the tree is empty, the file lists no source. (The source's node has taken its
  // connection into its name.)
  tree = TreeLines(Probe("lines tv_sources"));
  ASSERT_EQ(tree.size(), 2u);
  source = tree[0];
  ASSERT_EQ(Probe("select tv_sources " + source), "ok");
  Later("trigger ac_vsource_delete");
  ASSERT_TRUE(WaitProbe("visible fm_vts_yesno", "1")) << "no question before the delete";
  EXPECT_NE(Probe("caption fm_vts_yesno/Label1").find("\"" + source + "\""), std::string::npos)
      << Probe("caption fm_vts_yesno/Label1");
  Grab("fm_vts_yesno", Shot("vistrel_delete_question"));
  ASSERT_EQ(Probe("click fm_vts_yesno/VTSButton2"), "ok");  // "Ano"
  EXPECT_TRUE(WaitProbe("lines tv_sources", "")) << "the source is still in the tree";
  const std::string saved = ReadFileBytes(vds);
  ASSERT_GE(saved.size(), 8u);
  EXPECT_EQ(saved.substr(4, 4), Bytes().i32(0).data()) << "the file still lists a source";
  EXPECT_EQ(End(), 0);
  EXPECT_TRUE(FilesEndingWith(frms_, ".jfw").empty()) << "the end closes the record";
  EXPECT_FALSE(FilesEndingWith(frms_, ".jfs").empty()) << "the camera's record is kept";
}

class NewUserTest : public VistrelWindowsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NewUserTest, AddsAnMjpegCameraThroughTheWizardAndItsMotionEventsOpenTheDialogAndTheRecord) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  const uint16_t port = FreeTcpPort();
  // ffmpeg serves one client: one for the connection test, one for the source.
  auto ffmpeg = std::make_unique<TestProcess>("ffmpeg", FfmpegMjpegServerArgs(port, 600));
  ASSERT_TRUE(WaitUntil([&] { return LoopbackListening(port); }));

  // A home without video sources: the wizard opens by itself.
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  ASSERT_TRUE(WaitProbe("visible fm_vts_newcamwizard", "1")) << "no wizard at the first start";
  const std::string wizard = "fm_vts_newcamwizard/";
  Grab("fm_vts_newcamwizard", Shot("vistrel_newcam_type"));
  ASSERT_EQ(Probe("click " + wizard + "RadioButton5"), "ok");  // IP camera
  ASSERT_EQ(Probe("click " + wizard + "BitBtn1"), "ok");
  ASSERT_EQ(Probe("set " + wizard + "ComboBox1 IP HTTP/MJPEG Camera"), "ok");
  ASSERT_EQ(Probe("set " + wizard + "Edit1 127.0.0.1"), "ok");
  ASSERT_EQ(Probe("set " + wizard + "Edit2 cam.mjpg"), "ok");
  ASSERT_EQ(Probe("set " + wizard + "SpinEdit1 " + std::to_string(port)), "ok");
  Grab("fm_vts_newcamwizard", Shot("vistrel_newcam_ipcamera"));
  Later("click " + wizard + "BitBtn1");  // the connection test runs in the click
  ASSERT_TRUE(WaitProbe("caption " + wizard + "Label26", "OK", 60000)) << Probe("caption " + wizard + "Label26");
  Grab("fm_vts_newcamwizard", Shot("vistrel_newcam_test"));
  ffmpeg = std::make_unique<TestProcess>("ffmpeg", FfmpegMjpegServerArgs(port, 600));
  ASSERT_TRUE(WaitUntil([&] { return LoopbackListening(port); }));
  ASSERT_EQ(Probe("click " + wizard + "BitBtn1"), "ok");
  Grab("fm_vts_newcamwizard", Shot("vistrel_newcam_finish"));
  Later("click " + wizard + "BitBtn1");

  // The wizard ends with the new camera's options (it gets its name there) and its
  // motion dialog; confirmed, its detector runs.
  ASSERT_TRUE(WaitProbe("visible fm_vts_cameraopts", "1"));
  EXPECT_EQ(Probe("caption fm_vts_cameraopts/Edit1"), "HTTP/MJPEG Camera");
  ASSERT_EQ(Probe("set fm_vts_cameraopts/Edit1 Vrata"), "ok");
  Grab("fm_vts_cameraopts", Shot("vistrel_newcam_options"));
  ASSERT_EQ(Probe("click fm_vts_cameraopts/VTSButton1"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vts_motionsensitivity", "1"));
  EXPECT_TRUE(WaitProbe("visible fm_vts_newcamwizard", "error: no widget fm_vts_newcamwizard"));
  EXPECT_EQ(Probe("caption fm_vts_motionsensitivity"), "Nastavení detektoru pohybu kamery Vrata");
  ASSERT_NO_FATAL_FAILURE(ExpectLivePicture("fm_vts_motionsensitivity", "vistrel_newcam_motion"));
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton1"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vts_motionsensitivity", "error: no widget fm_vts_motionsensitivity"));

  // Recording on motion, from the camera's menu: the camera records.
  ASSERT_EQ(Probe("select tv_sources Vrata"), "ok");
  ASSERT_EQ(Probe("trigger ac_camera_ri_recondet"), "ok");
  std::vector<std::string> recording;
  ASSERT_TRUE(WaitUntil([&] { return !(recording = FilesEndingWith(frms_, ".jfw")).empty(); }, 60000))
      << "the camera records nothing";
  // "VTS" + the start of the record file to the millisecond.
  const QDateTime recordStart =
      QDateTime::fromString(QString::fromStdString(recording[0]).mid(3, 17), "yyyyMMddHHmmsszzz");
  ASSERT_TRUE(recordStart.isValid()) << recording[0];

  // Ctrl+E: the newest events; the last motion has its picture and its record. One
  // that came seconds after the record's start, so that the viewer has to find its
  // moment.
  Later("key fm_vcam_main Ctrl+E");
  ASSERT_TRUE(WaitProbe("visible fm_vcam_logview", "1")) << "Ctrl+E opened no event log";
  const std::string log = "fm_vcam_logview/";
  int row = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::istringstream lines(Probe("lines " + log + "ListBox1"));
        int i = 0;
        row = -1;
        for (std::string line; std::getline(lines, line); ++i) {
          if (line.find(" - Vrata - Detekce pohybu") != std::string::npos) row = i;
        }
        if (row >= 0 && Probe("select " + log + "ListBox1 #" + std::to_string(row)) == "ok" &&
            Probe("visible " + log + "VTSButton7") == "1" &&
            recordStart.msecsTo(ShownTime(Probe("caption " + log + "Label14"))) >= 3000) {
          return true;
        }
        Later("click " + log + "VTSButton3");  // the newest events again
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      90000))
      << "no motion event with its record";
  const std::string when = Probe("caption " + log + "Label14");
  EXPECT_EQ(Probe("caption " + log + "Label17"), "Vrata");
  EXPECT_TRUE(HasPicture(Grab(log + "Image2", home.File("event.png")))) << "the motion picture";
  Grab("fm_vcam_logview", Shot("vistrel_eventlog_motion"));

  // Its settings button: the camera's motion dialog.
  ASSERT_EQ(Probe("click " + log + "VTSButton6"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vts_motionsensitivity", "1"));
  EXPECT_EQ(Probe("caption fm_vts_motionsensitivity"), "Nastavení detektoru pohybu kamery Vrata");
  ASSERT_EQ(Probe("click fm_vts_motionsensitivity/VTSButton2"), "ok");

  // Its record button: the record viewer on the camera's record at that moment.
  Later("click " + log + "VTSButton7");
  ASSERT_TRUE(WaitProbe("visible fm_vts_viewer", "1")) << "no record viewer";
  QDateTime shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = ShownTime(Probe("caption fm_vts_viewer/Label1"));
        return shown.isValid() && std::llabs(shown.msecsTo(ShownTime(when))) <= 1000;
      },
      60000))
      << "the viewer shows " << Probe("caption fm_vts_viewer/Label1") << ", the event was at " << when;
  EXPECT_EQ(Probe("lines fm_vts_viewer/ListBox2"), "Vrata-1\n") << "the camera's entry in its record";
  EXPECT_TRUE(HasPicture(Grab("fm_vts_viewer/Image1", home.File("viewer.png"))));
  Grab("fm_vts_viewer", Shot("vistrel_viewer_event"));
  EXPECT_EQ(End(), 0);
  EXPECT_TRUE(FilesEndingWith(frms_, ".jfw").empty()) << "the end closes every record file";
}

INSTANTIATE_TEST_SUITE_P(Scale, NewUserTest, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string("x") + p.param; });

}  // namespace
}  // namespace vistrel
