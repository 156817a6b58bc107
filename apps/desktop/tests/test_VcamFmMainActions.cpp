// The main window's commands on a real core, offscreen: its private messages, what its
// actions hand to the video-source manager, its menus and its shortcuts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QMenu>
#include <QTreeWidget>
#include <QWidget>
#include <QtTest/QTest>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ui/tests/BrowserStandIn.h"
#include "ui/tests/UiTestSupport.h"

#include "DesktopRig.h"
#include "apps/desktop/FullScreen.h"
#include "core/base/FileTools.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/base/ThreadTimer.h"
#include "core/capture/VcamLog.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "testsupport/FullDisk.h"
#include "ui/HddGraphs.h"
#include "ui/VtsControls.h"
#include "ui/YesNoDialog.h"

namespace vistrel {
namespace {

using testing::DesktopRig;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The hooks a test gives the windows it creates, taken back at its end.
class ScopedHooks {
 public:
  // The initializer list copies the current hooks into saved_ before the body replaces them; in
  // the other order the destructor would only put the new hooks back. The tests declare this guard
  // before their DesktopRig, and locals are destroyed in reverse, so the window goes first and the
  // old hooks return after it.
  explicit ScopedHooks(TVcamMainDialogHooks hooks) : saved_(VcamMainDialogHooks()) {
    SetVcamMainDialogHooks(std::move(hooks));
  }
  ~ScopedHooks() { SetVcamMainDialogHooks(saved_); }

 private:
  TVcamMainDialogHooks saved_;
};

// Looks the action up by its Qt object name, so a renamed action shows up here. A function that
// returns a value cannot use ASSERT_NE, so a missing name is recorded as a failure and the null
// pointer is still returned to the caller.
QAction* Action(DesktopRig& rig, const char* name) {
  QAction* action = rig.window->findChild<QAction*>(name);
  EXPECT_NE(action, nullptr) << name;
  return action;
}

TEST(VcamFmMainMessages, TheLogViewAndTheKeypadsOpenThroughTheirHooksAndTheirActions) {
  int logShown = 0;
  std::vector<int32_t> keypads;
  TVcamMainDialogHooks hooks;
  hooks.showLog = [&](Tfm_vcam_main&) { ++logShown; };
  hooks.showKeypad = [&](Tfm_vcam_main&, int32_t keypad) { keypads.push_back(keypad); };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  // Each way in counts once: one posted message and one action make two log views. Of the keypad
  // numbers, 2 passes and 3 and 0 are dropped, and the two actions add 1 and 2. The expected order
  // 2, 1, 2 also shows that the actions run behind the messages already posted instead of
  // overtaking them.
  PostMessage(rig.window->Handle(), WM_VCAM_SHOWLOG);
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 2);
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 3);  // no such keypad
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 0);
  Action(rig, "ac_log_quickview")->trigger();
  Action(rig, "ac_keyboard1")->trigger();
  Action(rig, "ac_keyboard2")->trigger();
  ASSERT_TRUE(DesktopRig::Pump([&] { return logShown == 2 && keypads.size() == 3; }));
  EXPECT_EQ(keypads, (std::vector<int32_t>{2, 1, 2}));
  // The full-screen view's own keys ask the main window for its keypads too.
  Tfm_vts_fullscreen view;
  // The view's two keys are triggered in the order 2, 1, which is why exactly these two numbers
  // are appended to the three already noted.
  rig.window->SetFullScreenView(&view);
  view.findChild<QAction*>("ac_keyboard_2")->trigger();
  view.findChild<QAction*>("ac_keyboard_1")->trigger();
  ASSERT_TRUE(DesktopRig::Pump([&] { return keypads.size() == 5; }));
  EXPECT_EQ(keypads, (std::vector<int32_t>{2, 1, 2, 2, 1}));
  EXPECT_EQ(view.findChild<QAction*>("ac_keyboard_1")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));
  // The view was declared after the rig and is therefore destroyed before it. The window is told
  // to let go of its pointer while the view still exists, so that nothing in its own shutdown can
  // reach a dead view.
  rig.window->SetFullScreenView(nullptr);
}

TEST(VcamFmMainMessages, WithoutTheirHooksTheLogAndKeypadActionsStayDisabled) {
  // An empty set of hooks is installed explicitly, so the test does not depend on what was set in
  // the process before it.
  ScopedHooks scoped({});
  DesktopRig rig;
  for (const char* name : {"ac_log_quickview", "ac_keyboard1", "ac_keyboard2"}) {
    EXPECT_FALSE(Action(rig, name)->isEnabled()) << name;
  }
  PostMessage(rig.window->Handle(), WM_VCAM_SHOWLOG);
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 1);
  MessageLoop::Current().PumpMessages();  // nothing to call: no crash
}

TEST(VcamFmMainMessages, AClosedWindowIsForgottenByItsNumber) {
  DesktopRig rig;
  QWidget motion, viewer;
  rig.window->RememberWindow(kVcamWindowMotionSensitivity, &motion);
  rig.window->RememberWindow(kVcamWindowRecordViewer, &viewer);
  // Only one of the two remembered windows is forgotten, so the checks below can tell apart
  // clearing one entry and clearing them all. The number 77 comes in the same batch and must leave
  // the other entry alone.
  PostMessage(rig.window->Handle(), WM_VCAM_FORGETWINDOW, kVcamWindowRecordViewer);
  PostMessage(rig.window->Handle(), WM_VCAM_FORGETWINDOW, 77);  // out of range: ignored
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(rig.window->OpenWindow(kVcamWindowRecordViewer), nullptr);
  EXPECT_EQ(rig.window->OpenWindow(kVcamWindowMotionSensitivity), &motion);
  PostMessage(rig.window->Handle(), WM_VCAM_FORGETWINDOW, kVcamWindowMotionSensitivity);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(rig.window->OpenWindow(kVcamWindowMotionSensitivity), nullptr);
  // A window freed without saying so reads as closed too.
  {
    // The widget is destroyed at the end of this block while the main window still has it on
    // record. The null read afterwards means the record notices the destruction and does not keep
    // a bare pointer.
    QWidget gone;
    rig.window->RememberWindow(kVcamWindowRecordViewer, &gone);
  }
  EXPECT_EQ(rig.window->OpenWindow(kVcamWindowRecordViewer), nullptr);
}

TEST(VcamFmMainMessages, HidingTheMainWindowHidesTheLogViewAndTheRecordViewer) {
  DesktopRig rig;
  QWidget log, viewer, motion;
  rig.window->RememberWindow(kVcamWindowLogView, &log);
  rig.window->RememberWindow(kVcamWindowRecordViewer, &viewer);
  rig.window->RememberWindow(kVcamWindowMotionSensitivity, &motion);
  rig.window->show();
  // All three are shown first, since a widget that was never visible would pass the hidden checks
  // without the action doing anything.
  for (QWidget* w : {&log, &viewer, &motion}) w->show();
  rig.window->findChild<QAction*>("ac_hidemainform")->trigger();
  EXPECT_FALSE(rig.window->isVisible());
  EXPECT_FALSE(log.isVisible());
  EXPECT_FALSE(viewer.isVisible());
  EXPECT_TRUE(motion.isVisible()) << "a dialog at work stays";
}

// The viewer is a stand-in script that writes its arguments, one a line after their
// count, beside itself; the folder's name has a blank, which a shell would split.
std::string WriteViewerStandIn(const std::string& folder) {
  ForceDirectories(folder);
  const std::string program = JoinPath(folder, kVcamViewerProgram);
  // The script writes to a temporary name and then renames it within the same folder. The test
  // waits for the final name to exist, so it can never read a half-written file. The first line is
  // the number of arguments, and each argument follows on a line of its own.
  WriteFileBytes(program,
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "printf '%s\\n' \"$#\" \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n");
  // Without the execute permission the script could not be started as a program.
  chmod(program.c_str(), 0755);
  return JoinPath(folder, "args");
}

TEST(VcamFmMainMessages, TheViewerStartsFromTheProgramsFolderWithItsLaunchArgumentAfterTheRecordFilesClose) {
  TempDir folder;
  TVcamMainEnv env;
  env.programDir = JoinPath(folder.Path(), "program folder");
  const std::string argsFile = WriteViewerStandIn(env.programDir);
  DesktopRig rig(env);
  Tdm_vcam_log& log = *rig.core->LogModule();
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_TRUE(log.RecordFrame(jpeg, "Gate", 45000.5, 7, false, nullptr));
  ASSERT_TRUE(log.WaitFramesWritten(1, 10000));
  // A record file must be open at this point, or the check for an empty name after the viewer
  // starts would prove nothing. No further frame is recorded, so it is the first pass of the loop
  // that sees an open file being closed.
  ASSERT_NE(log.GetRecordFileName(), "");

  for (const TQvLangType language : {qvlCzech, qvlEnglish}) {
    SCOPED_TRACE(static_cast<int>(language));
    // The file left by the previous pass has to go first; otherwise the wait below would end at
    // once and the old language's argument would be checked.
    RemoveFile(argsFile);
    TQvLangManager::Instance().SetLanguage(language);
    Action(rig, "ac_viewer_open")->trigger();
    ASSERT_TRUE(DesktopRig::Pump([&] { return FileExists(argsFile); }));
    // One argument: the five fields in the clear once unscrambled (the scrambling
    // varies from start to start).
    const std::string args = ReadFileBytes(argsFile);
    ASSERT_EQ(args.substr(0, 2), "1\n");
    ASSERT_EQ(args.back(), '\n');
    // The length leaves out three characters: the count and its newline in front, and the newline
    // at the end. For a file holding 1, newline, ABCD, newline, the size is 7 and substr(2, 4)
    // gives ABCD. The last of the five fields is the number of the language just set, so it
    // differs between the two passes.
    EXPECT_EQ(UnscrambleFromHex(args.substr(2, args.size() - 3)),
              "\"\";\"\";\"\";\"0\";\"" + std::to_string(static_cast<int>(language)) + "\"");
    EXPECT_EQ(log.GetRecordFileName(), "");
  }
  // The language manager is one instance for the whole process, and other tests here expect Czech
  // texts, so the language is put back.
  TQvLangManager::Instance().SetLanguage(qvlCzech);
  // The viewers that ended are reaped.
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->ViewerProcesses().empty(); }));
}

TEST(VcamFmMainMessages, AViewerThatEndsIsReapedAtOnceNotLeftAZombie) {
  TempDir folder;
  TVcamMainEnv env;
  env.programDir = folder.Path();
  // A viewer that runs until told to end.
  const std::string program = JoinPath(folder.Path(), kVcamViewerProgram);
  // The loop ends as soon as a file named end appears beside the script, which lets the test
  // choose the moment of exit. Until then the process is certain to be alive, so its number can be
  // read without a race.
  WriteFileBytes(program, "#!/bin/sh\nd=$(dirname \"$0\")\nwhile [ ! -e \"$d/end\" ]; do sleep 0.05; done\n");
  chmod(program.c_str(), 0755);
  DesktopRig rig(env);
  Action(rig, "ac_viewer_open")->trigger();
  std::vector<pid_t> viewers;
  // The predicate also stores the list it tests, so the process number is kept for the /proc path
  // and the window need not be asked again after the viewer ends.
  ASSERT_TRUE(DesktopRig::Pump([&] { return (viewers = rig.window->ViewerProcesses()).size() == 1; }));
  WriteFileBytes(JoinPath(folder.Path(), "end"), "");
  // Nothing else starts a viewer or asks for the list: the window reaps it as it ends
  // (a zombie keeps its entry in /proc).
  const std::string entry = "/proc/" + std::to_string(viewers[0]);
  // The predicate handles Qt's events itself and looks only at /proc. Calling ViewerProcesses here
  // would weaken the test, because the reaping could then be a side effect of asking.
  EXPECT_TRUE(DesktopRig::Pump([&] {
    QCoreApplication::processEvents();
    return !std::filesystem::exists(entry);
  })) << "a zombie";
}

TEST(VcamFmMainMessages, WithoutTheViewerProgramNothingStarts) {
  TempDir folder;
  TVcamMainEnv env;
  // The folder exists but is empty, so the message gets as far as looking for the program and
  // finds none. No process may be left on the list.
  env.programDir = folder.Path();
  DesktopRig rig(env);
  PostMessage(rig.window->Handle(), WM_VCAM_VIEWER);
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(rig.window->ViewerProcesses().empty());
}

TEST(VcamFmMainMessages, WorkerThreadsWriteAndReadConfigurationStringsThroughTheMainThread) {
  DesktopRig rig;
  const HWND window = rig.window->Handle();
  // Letters outside ASCII, quotes, blanks and an equals sign are the characters that a text form
  // of name and value would most easily damage on the way through the message or the store.
  const std::string value = "čtyři \"slova\" a=b";
  // A write is posted: it is stored once the main thread gets to it.
  std::thread writer([&] {
    PostConfigString(window, "", "no name: nothing is written");
    PostConfigString(window, "RK_VTS_TEST_VALUE", value);
  });
  // The writer is joined before the main thread handles any message. That works only because the
  // writes are posted: if they waited for an answer, the writer would wait for this thread while
  // this thread waited in join.
  writer.join();
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.Config().ReadString("RK_VTS_TEST_VALUE", "") == value; }));
  // The default comes back, so the write with the empty name did not create an entry.
  EXPECT_EQ(rig.Config().ReadString("", "none"), "none");
  // A read is sent and waits for the main thread's answer (sends overtake posts, as
  // they always did: a worker reads back its own write only once it was stored).
  std::string read, missing, unnamed;
  std::atomic<bool> done{false};
  // Here the order is the reverse of the writer's: the main thread must pump first and join
  // afterwards, since each read waits for its answer. The flag is set before the wake-up, so a
  // main thread that wakes finds it true. The three strings are compared after join, when the
  // reader can no longer touch them.
  std::thread reader([&] {
    read = SendConfigStringRead(window, "RK_VTS_TEST_VALUE");
    missing = SendConfigStringRead(window, "RK_VTS_TEST_MISSING");
    unnamed = SendConfigStringRead(window, "");
    done = true;
    MessageLoop::WakeWaiters();
  });
  EXPECT_TRUE(DesktopRig::Pump([&] { return done.load(); }));
  reader.join();
  EXPECT_EQ(read, value);
  EXPECT_EQ(missing, "");
  EXPECT_EQ(unnamed, "");
  // Once the window is gone, a read gives "" and a write is refused.
  HWND gone = 0;
  {
    // The target lives only within this block, but its handle number is kept. The two calls below
    // then use a handle that once was valid and now belongs to no window.
    MessageTarget target([](TMessage&) -> intptr_t { return 1; });
    gone = target.Handle();
  }
  EXPECT_FALSE(PostConfigString(gone, "RK_VTS_TEST_VALUE", "x"));
  EXPECT_EQ(SendConfigStringRead(gone, "RK_VTS_TEST_VALUE"), "");
}

TEST(VcamFmMainMessages, ThePreviewBoxIsShownExactlyWhileAPreviewCameraIsSet) {
  DesktopRig rig;
  rig.window->show();
  auto* preview = rig.window->findChild<QWidget*>("pb_preview");
  ASSERT_NE(preview, nullptr);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(preview->isVisible()) << "an empty box with no camera";
  auto source = rig.AddSource(1);
  // The rig adds the source to the manager, and its tile appears in the window later, through the
  // message loop. The tile has to be there before changes to the camera are reported.
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 1; }));
  // The first camera that reports a change becomes the preview camera by itself.
  rig.window->OnCameraChanged(source.get(), kChangeChanged, static_cast<uint32_t>(source->Camera(0)->GetUix()));
  // The camera is announced by a direct call to the window, but the box is waited for, as it need
  // not appear before that call returns. The same holds for its hiding after the removal below.
  ASSERT_TRUE(DesktopRig::Pump([&] { return preview->isVisible(); }));
  EXPECT_EQ(rig.window->PreviewCamera(), source->Camera(0)->GetUix());
  rig.window->OnCameraRemoved(source.get(), source->Camera(0));
  EXPECT_TRUE(DesktopRig::Pump([&] { return !preview->isVisible(); }));
  // The message that follows a cleared preview changes nothing.
  PostMessage(rig.window->Handle(), WM_VCAM_PREVIEWCLEARED);
  PostMessage(rig.window->Handle(), WM_VCAM_BANNER);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(preview->isVisible());
}

// ---- Commands ------------------------------------------------------------------------------

// A camera that can pan, has capture formats and a status number the test sets.
class TRichCamera : public testing::TTestCamera {
 public:
  using TTestCamera::TTestCamera;
  bool HasPtz() override { return ptz; }
  bool HasFormats() override { return !formats.empty(); }
  void GetFormats(std::vector<std::string>& list, int32_t& current) override {
    list = formats;
    current = currentFormat;
  }
  // The chosen format is only noted and nothing is switched, so a test can compare the exact text
  // that came out of the menu.
  void SetFormat(const std::string& format) override { chosen.push_back(format); }
  uint8_t GetStatus() override { return status; }

  bool ptz = false;
  std::vector<std::string> formats;
  // An index into formats, with -1 for no current one. With three formats and the value 1, the
  // middle entry is the one the resolution menu ticks.
  int32_t currentFormat = -1;
  std::vector<std::string> chosen;
  uint8_t status = 0;
};

// A test source that notes every command it was given: (camera uix or 0, code).
class TNotingSource : public testing::TTestVideoSource {
 public:
  using TTestVideoSource::TTestVideoSource;
  void CameraAction(TCommonCamera* camera, int32_t code) override {
    // The exchange reads and clears the flag in one step, so a set flag makes exactly one command
    // fail. It throws before the command is noted: after a refused start and a second start, Take
    // returns a single entry.
    if (failNext.exchange(false)) throw Exception("the camera refused");
    {
      // The list is locked because commands and Take may come from different threads. The block
      // ends the lock before the base class carries the command out, so its work does not run
      // under this mutex.
      std::lock_guard<std::mutex> guard(mutex_);
      commands_.emplace_back(camera ? camera->GetUix() : 0, code);
    }
    TTestVideoSource::CameraAction(camera, code);
  }
  std::vector<std::pair<int32_t, int32_t>> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns the notes and leaves an empty list behind, so each check sees just the commands
    // given since the previous Take. Many tests use this to prove that nothing further was sent in
    // between.
    return std::exchange(commands_, {});
  }
  // The cast is unchecked and holds for sources made by AddNotingSource, which fills them with
  // TRichCamera objects. A source constructed directly with cameras of its own must not be asked
  // through this method.
  TRichCamera* Rich(int index) { return static_cast<TRichCamera*>(Camera(index)); }
  std::atomic<bool> failNext{false};

 private:
  std::mutex mutex_;
  std::vector<std::pair<int32_t, int32_t>> commands_;
};

std::shared_ptr<TNotingSource> AddNotingSource(DesktopRig& rig, int cameras) {
  auto source = std::make_shared<TNotingSource>(rig.core->SourceManager(), rig.clock, 0);
  for (int i = 0; i < cameras; ++i) {
    // The cameras are created and attached before the source is handed to the manager, so the
    // window meets a complete source. The source owns them through unique pointers and is attached
    // to the raw ones.
    source->cameras.push_back(std::make_unique<TRichCamera>(rig.clock));
    source->AttachCamera(source->cameras.back().get());
  }
  rig.sources.push_back(source);
  // The count is taken before the source is added, so the helper also works when other sources are
  // present. With one tile there already and a source of two cameras, it waits for 1 + 2 = 3
  // tiles.
  const size_t tiles = rig.window->Tiles().size();
  rig.core->SourceManager()->AddSource(source);
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == tiles + static_cast<size_t>(cameras); }));
  return source;
}

TEST(VcamFmMainCommands, TheSelectedCamerasCommandsReachTheManagerWithTheirCodes) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 2);
  const int32_t uix = source->Camera(1)->GetUix();
  const std::pair<const char*, int32_t> cases[] = {
      {"ac_camera_start", 1},
      {"ac_camera_stop", 14},
      {"ac_camera_recordstart", 3},
      {"ac_camera_record_startstop", 11},
      {"ac_camera_detector_startstop", 12},
      {"ac_camera_reboot", 13},
      {"ac_camera_panleft", 7},
      {"ac_camera_panright", 8},
      {"ac_camera_panbottom", 9},
      {"ac_camera_pantop", 10},
      {"ac_camera_ri_playonly", 18},
      {"ac_camera_ri_detonly", 19},
      {"ac_camera_ri_recondet", 20},
      {"ac_camera_ri_recpermanent", 21},
      {"ac_camera_ri_recpermanentanddet", 22},
  };
  for (auto [name, code] : cases) {
    SCOPED_TRACE(name);
    // The camera is selected anew in every pass, because the end of the previous pass moved the
    // selection to the source's node.
    rig.window->SelectCameraNode(uix);
    Action(rig, name)->setEnabled(true);  // the pan items follow the camera menu
    Action(rig, name)->trigger();
    // The whole list is compared, so a command sent twice, sent to the other camera or accompanied
    // by another one fails as well as a wrong code.
    EXPECT_EQ(source->Take(), (std::vector<std::pair<int32_t, int32_t>>{{uix, code}}));
    // With the source's node selected there is no camera to command.
    rig.window->SelectSourceNode(source.get());
    Action(rig, name)->trigger();
    EXPECT_TRUE(source->Take().empty());
  }
}

TEST(VcamFmMainCommands, TheActionsWithoutAnEffectDoNothing) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 1);
  rig.window->SelectCameraNode(source->Camera(0)->GetUix());
  for (const char* name : {"ac_camera_winopen", "ac_camera_textintoimage", "ac_camera_scheduler",
                           "ac_vsource_visible_start", "ac_prevcam_next", "ac_prevcam_prev"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Action(rig, name)->isEnabled());
    // The action is enabled by hand so that the empty list speaks for the action itself and not
    // merely for its disabled state.
    Action(rig, name)->setEnabled(true);
    Action(rig, name)->trigger();
    MessageLoop::Current().PumpMessages();
    EXPECT_TRUE(source->Take().empty());
  }
}

// The window shown and active, so that its keys reach its actions.
void ShowActive(DesktopRig& rig) {
  rig.window->show();
  rig.window->activateWindow();
  // Activation arrives as an event and not within activateWindow, so it has to be waited for; a
  // key sent earlier might not find its shortcut. A failure here leaves this helper, not the
  // calling test.
  ASSERT_TRUE(QTest::qWaitForWindowActive(rig.window.get()));
}

TEST(VcamFmMainCommands, CtrlRDAndSGoToThePreviewCamerasRecordingDetectorAndStop) {
  int keypads = 0;
  TVcamMainDialogHooks hooks;
  hooks.showKeypad = [&](Tfm_vcam_main&, int32_t) { ++keypads; };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  auto source = AddNotingSource(rig, 2);
  const int32_t preview = source->Camera(1)->GetUix();
  rig.window->SelectPreviewCamera(preview);
  rig.window->SelectCameraNode(source->Camera(0)->GetUix());  // the selection does not count
  // The preview is set once more after the tree selection, so the keys are tested with the preview
  // on the second camera and the selection on the first, whatever selecting a node did to the
  // preview.
  rig.window->SelectPreviewCamera(preview);
  ShowActive(rig);
  const std::pair<Qt::Key, int32_t> cases[] = {{Qt::Key_R, 11}, {Qt::Key_D, 12}, {Qt::Key_S, 14}};
  for (auto [key, code] : cases) {
    SCOPED_TRACE(code);
    QTest::keyClick(rig.window.get(), key, Qt::ControlModifier);
    MessageLoop::Current().PumpMessages();
    // Code 11, 12 or 14 must arrive with the preview camera's number. A shortcut tied to the
    // selected camera would give the same code with the other number, which is why the two differ
    // in this test.
    EXPECT_EQ(source->Take(), (std::vector<std::pair<int32_t, int32_t>>{{preview, code}}));
  }
  EXPECT_EQ(keypads, 0);
  // The second keypad and the preview camera's start keep their items, not a key.
  EXPECT_TRUE(Action(rig, "ac_keyboard2")->shortcut().isEmpty());
  EXPECT_TRUE(Action(rig, "ac_prevcam_start")->shortcut().isEmpty());
  Action(rig, "ac_prevcam_start")->trigger();
  EXPECT_EQ(source->Take(), (std::vector<std::pair<int32_t, int32_t>>{{preview, 1}}));
}

TEST(VcamFmMainCommands, NoKeyIsGivenToTwoActions) {
  DesktopRig rig;
  std::map<QKeySequence, std::vector<std::string>> byKey;
  size_t withKeys = 0;
  for (QAction* action : rig.window->findChildren<QAction*>()) {
    // All shortcuts of an action are collected, not just its first. Qt treats a key shared by two
    // enabled actions in the same context as ambiguous and triggers neither, so a clash would
    // silence both commands.
    for (const QKeySequence& key : action->shortcuts()) {
      byKey[key].push_back(action->objectName().toStdString());
      ++withKeys;
    }
  }
  // A lower bound, so that the loop below cannot pass merely because no shortcuts were found.
  EXPECT_GE(withKeys, 20u);
  for (const auto& [key, names] : byKey) EXPECT_EQ(names.size(), 1u) << key.toString().toStdString();
  const std::pair<const char*, QKeySequence> expected[] = {
      {"ac_shutdown", QKeySequence(Qt::ALT | Qt::Key_X)},
      {"ac_view_fullscreen", QKeySequence(Qt::Key_F11)},
      {"ac_config", QKeySequence(Qt::CTRL | Qt::Key_O)},
      {"ac_vsource_newcamwizard", QKeySequence(Qt::CTRL | Qt::Key_Insert)},
      {"ac_log_quickview", QKeySequence(Qt::CTRL | Qt::Key_E)},
      {"ac_viewer_open", QKeySequence(Qt::CTRL | Qt::Key_W)},
      {"ac_keyboard1", QKeySequence(Qt::CTRL | Qt::Key_A)},
      {"ac_prevcam_recordstartstop", QKeySequence(Qt::CTRL | Qt::Key_R)},
      {"ac_prevcam_detectorstartstop", QKeySequence(Qt::CTRL | Qt::Key_D)},
      {"ac_prevcam_stop", QKeySequence(Qt::CTRL | Qt::Key_S)},
      {"ac_prevcam_panleft", QKeySequence(Qt::SHIFT | Qt::Key_Left)},
      {"ac_prevcam_zoomorig", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_X)},
  };
  for (auto [name, key] : expected) EXPECT_EQ(Action(rig, name)->shortcut(), key) << name;
}

TEST(VcamFmMainCommands, SourceCommandsStartStopConnectAndRecordAsTheTableSays) {
  DesktopRig rig;
  auto first = AddNotingSource(rig, 2);
  auto second = AddNotingSource(rig, 1);
  const int32_t a = first->Camera(0)->GetUix(), b = first->Camera(1)->GetUix(), c = second->Camera(0)->GetUix();
  using Commands = std::vector<std::pair<int32_t, int32_t>>;

  rig.window->SelectCameraNode(b);  // a camera node selects its source
  Action(rig, "ac_vsource_connect")->trigger();
  EXPECT_EQ(first->Take(), (Commands{{0, 16}}));
  EXPECT_TRUE(first->IsActive());
  Action(rig, "ac_vsource_disconnect")->trigger();
  EXPECT_EQ(first->Take(), (Commands{{0, 17}}));
  EXPECT_FALSE(first->IsActive());
  // The same action starts an inactive source and stops an active one. Take is not called after
  // these two, yet the next list read from this source holds just the recording commands, so the
  // toggles themselves go out without a camera command.
  Action(rig, "ac_vsource_startstop")->trigger();
  EXPECT_TRUE(first->IsActive());
  Action(rig, "ac_vsource_startstop")->trigger();
  EXPECT_FALSE(first->IsActive());
  EXPECT_TRUE(second->Take().empty());

  // Every camera of every source records.
  Action(rig, "ac_vsource_all_start")->trigger();
  EXPECT_EQ(first->Take(), (Commands{{a, 3}, {b, 3}}));
  EXPECT_EQ(second->Take(), (Commands{{c, 3}}));
  // Recording is stopped on the cameras directly, which leaves no note in the source. From here
  // both cameras of the first source are idle while the one of the second still records, and the
  // next command has to tell the two apart.
  first->Camera(0)->StopRecord();
  first->Camera(1)->StopRecord();
  // Only running sources in which no camera records.
  first->Start();
  second->Start();
  ASSERT_TRUE(DesktopRig::Pump([&] { return first->IsActive() && second->IsActive(); }));
  Action(rig, "ac_vsource_visible_recordstart")->trigger();
  EXPECT_EQ(first->Take(), (Commands{{a, 3}, {b, 3}}));
  EXPECT_TRUE(second->Take().empty());  // its camera still records
  // Now the first camera of the first source and the camera of the second record, and the second
  // camera of the first does not. The stop command, code 2, must therefore go to a and c and leave
  // b out.
  first->Camera(1)->StopRecord();
  // Only the cameras that record stop.
  Action(rig, "ac_vsource_all_recordstop")->trigger();
  EXPECT_EQ(first->Take(), (Commands{{a, 2}}));
  EXPECT_EQ(second->Take(), (Commands{{c, 2}}));
  Action(rig, "ac_vsource_all_stop")->trigger();
  EXPECT_FALSE(first->IsActive());
  EXPECT_FALSE(second->IsActive());
  // Every source is started, then records where no camera does.
  Action(rig, "ac_vsource_all_recordstart")->trigger();
  EXPECT_TRUE(first->IsActive());
  EXPECT_TRUE(second->IsActive());
  EXPECT_EQ(first->Take(), (Commands{{a, 3}, {b, 3}}));
  EXPECT_EQ(second->Take(), (Commands{{c, 3}}));
}

TEST(VcamFmMainCommands, TheCameraMenuFollowsTheSelectedCamera) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 2);
  source->Rich(0)->ptz = true;
  source->Rich(0)->status = csiRecordingContinuously;
  source->Camera(0)->SetName("Brána");
  const char* const pans[] = {"ac_camera_panleft", "ac_camera_panright", "ac_camera_pantop", "ac_camera_panbottom"};
  const char* const modes[] = {"ac_camera_ri_playonly", "ac_camera_ri_detonly", "ac_camera_ri_recondet",
                               "ac_camera_ri_recpermanent", "ac_camera_ri_recpermanentanddet"};
  struct Case {
    const char* what;
    int camera;  // -1: the source's node
    const char* title;
    bool pan;
    int mode;
  };
  // A null title stands for the camera's own name in brackets, and the empty string for a menu
  // without a camera. The mode is an index into modes: continuous recording is 3,
  // ac_camera_ri_recpermanent, while status 0 and the missing camera both give 0,
  // ac_camera_ri_playonly.
  const Case cases[] = {
      {"a pan/tilt camera recording continuously", 0, "[Brána]", true, 3},
      {"a fixed camera", 1, nullptr, false, 0},
      {"no camera", -1, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.camera >= 0) {
      rig.window->SelectCameraNode(source->Camera(c.camera)->GetUix());
    } else {
      rig.window->SelectSourceNode(source.get());
    }
    // The menu is never popped up here, so the test asks for the preparation itself. The order of
    // the cases matters too: the pan items enabled for the first camera must be disabled again for
    // the next.
    rig.window->PrepareCameraMenu();
    const std::string title = c.title ? c.title : "[" + source->Camera(c.camera)->GetName() + "]";
    EXPECT_EQ(rig.window->CameraMenu()->actions()[0]->text().toStdString(), title);
    for (const char* pan : pans) EXPECT_EQ(Action(rig, pan)->isEnabled(), c.pan) << pan;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Action(rig, modes[i])->isChecked(), i == c.mode) << modes[i];
  }
}

// The tree pop-up's item that stands for the action, or null.
QAction* TreeItem(DesktopRig& rig, const char* action) {
  // The pop-up has items of its own, each carrying the object name of its action as data. The
  // search goes by that name and not by the text, which changes with the language.
  for (QAction* item : rig.window->TreeMenu()->actions()) {
    if (item->data().toString() == QLatin1String(action)) return item;
  }
  return nullptr;
}

TEST(VcamFmMainCommands, TheTreeMenuShowsCameraOrSourceItemsAndTheCamerasResolutions) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 2);
  source->Rich(0)->formats = {"320x240", "640x480", "1280x720"};
  source->Rich(0)->currentFormat = 1;
  source->Start();  // the formats are asked of a running camera
  ASSERT_TRUE(DesktopRig::Pump([&] { return source->IsActive(); }));
  auto* resolution = rig.window->findChild<QMenu*>("mi_resolution_menu");
  ASSERT_NE(resolution, nullptr);
  const char* const cameraItems[] = {
      "ac_camera_start", "ac_camera_stop",          "ac_camera_record_startstop", "ac_camera_detector_startstop",
      "ac_camera_edit",  "ac_camera_motiondetector"};
  const char* const sourceItems[] = {"ac_vsource_startstop", "ac_vsource_edit", "ac_vsource_delete",
                                     "ac_vsource_connect", "ac_vsource_disconnect"};
  // Checks both groups in both directions, since the one menu is reused: items shown for a camera
  // must be hidden again for a source. The ASSERTs leave just this lambda, before a null item
  // would be used.
  auto check = [&](bool camera) {
    for (const char* name : cameraItems) {
      ASSERT_NE(TreeItem(rig, name), nullptr) << name;
      EXPECT_EQ(TreeItem(rig, name)->isVisible(), camera) << name;
    }
    for (const char* name : sourceItems) {
      ASSERT_NE(TreeItem(rig, name), nullptr) << name;
      EXPECT_EQ(TreeItem(rig, name)->isVisible(), !camera) << name;
    }
  };

  rig.window->SelectCameraNode(source->Camera(0)->GetUix());
  rig.window->PrepareTreeMenu();
  EXPECT_EQ(rig.window->TreeMenu()->actions()[0]->text().toStdString(), "[" + source->Camera(0)->GetName() + "]");
  check(true);
  ASSERT_TRUE(resolution->menuAction()->isVisible());
  ASSERT_EQ(resolution->actions().size(), 3);
  EXPECT_EQ(resolution->actions()[1]->text(), "640x480");
  EXPECT_TRUE(resolution->actions()[1]->isChecked());
  EXPECT_FALSE(resolution->actions()[0]->isChecked());
  resolution->actions()[2]->setText("&1280x720");  // as a desktop that adds key marks shows it
  // The camera must receive the format without the key mark, so the shown text cannot be passed on
  // as it stands.
  resolution->actions()[2]->trigger();
  EXPECT_EQ(source->Rich(0)->chosen, std::vector<std::string>{"1280x720"});
  // A tree item runs its action.
  TreeItem(rig, "ac_camera_record_startstop")->trigger();
  // This is the first Take of the test, so the single entry also shows that neither starting the
  // source nor choosing a format was sent as a camera command.
  EXPECT_EQ(source->Take(), (std::vector<std::pair<int32_t, int32_t>>{{source->Camera(0)->GetUix(), 11}}));

  // A camera without formats has no resolution submenu.
  rig.window->SelectCameraNode(source->Camera(1)->GetUix());
  rig.window->PrepareTreeMenu();
  EXPECT_FALSE(resolution->menuAction()->isVisible());

  rig.window->SelectSourceNode(source.get());
  rig.window->PrepareTreeMenu();
  EXPECT_EQ(rig.window->TreeMenu()->actions()[0]->text().toStdString(), "[" + source->GetName() + "]");
  check(false);
  EXPECT_FALSE(resolution->menuAction()->isVisible());
}

// The video-source file as the manager writes it now.
std::string CurrentSourceFile(DesktopRig& rig) {
  TMemoryStream stream;
  // Written through the same manager into memory, so a test can compare it byte for byte with the
  // file on disk. Equality means the file was saved after the last change to the list, not before
  // it.
  rig.core->SourceManager()->SaveToStream(stream);
  return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

TEST(VcamFmMainCommands, DeletingASourceAsksThenStopsFreesAndSavesIt) {
  std::vector<std::string> asked;
  bool answer = false;
  TVcamMainEnv env;
  // The lambda refers to the local variables, so changing answer later in the test changes the
  // reply, and the size of asked tells whether a question was put at all.
  env.askYesNo = [&](const std::string& question) {
    asked.push_back(question);
    return answer;
  };
  DesktopRig rig(env);
  auto kept = AddNotingSource(rig, 1);
  auto doomed = AddNotingSource(rig, 2);
  doomed->SetName("Dvůr");
  const std::string vds = rig.core->VdsFileName();
  // The preview is placed on a camera of the source to be deleted, so the deletion also has to
  // move the preview away from it.
  rig.window->SelectPreviewCamera(doomed->Camera(1)->GetUix());
  doomed->Start();
  ASSERT_TRUE(DesktopRig::Pump([&] { return doomed->IsActive(); }));
  auto* tree = rig.window->findChild<QTreeWidget*>("tv_sources");

  // "No" changes nothing.
  rig.window->SelectCameraNode(doomed->Camera(0)->GetUix());
  Action(rig, "ac_vsource_delete")->trigger();
  ASSERT_EQ(asked, std::vector<std::string>{"Opravdu chcete smazat připojení \"Dvůr\"?"});
  EXPECT_TRUE(doomed->IsActive());
  EXPECT_EQ(rig.core->SourceManager()->SourceCount(), 2);

  // Not while the motion-sensitivity dialog is open.
  answer = true;
  QWidget motion;
  rig.window->RememberWindow(kVcamWindowMotionSensitivity, &motion);
  Action(rig, "ac_vsource_delete")->trigger();
  // The count is still one: the command gives up before asking, even though the answer would now
  // be yes.
  EXPECT_EQ(asked.size(), 1u);
  PostMessage(rig.window->Handle(), WM_VCAM_FORGETWINDOW, kVcamWindowMotionSensitivity);
  MessageLoop::Current().PumpMessages();

  // The button asks the same; "Yes" stops, frees and removes it, and saves the rest.
  rig.window->findChild<TVTSButton*>("bt_deleteconnection")->Click();
  ASSERT_EQ(asked.size(), 2u);
  // The test still holds a shared pointer to the source, so its state can be read after the
  // manager has let go of it.
  EXPECT_FALSE(doomed->IsActive());
  EXPECT_TRUE(doomed->IsTerminating());
  EXPECT_EQ(rig.core->SourceManager()->SourceCount(), 1);
  EXPECT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(rig.window->Tiles().size(), 1u);
  EXPECT_NE(rig.window->PreviewCamera(), doomed->Camera(1)->GetUix());
  ASSERT_TRUE(FileExists(vds));
  EXPECT_EQ(ReadFileBytes(vds), CurrentSourceFile(rig));
  EXPECT_TRUE(kept->Take().empty());
}

TEST(VcamFmMainCommands, AFailedSaveKeepsTheOldFileAndSaysSo) {
  TVcamMainEnv env;
  env.askYesNo = [](const std::string&) { return true; };
  DesktopRig rig(env);
  AddNotingSource(rig, 1);
  auto doomed = AddNotingSource(rig, 1);
  const std::string vds = rig.core->VdsFileName();
  // A good file with both sources is written first, as the state that has to survive. The deletion
  // then succeeds in memory, leaving one source, while the file keeps the bytes for two.
  rig.core->SourceManager()->SaveToFile(vds);
  const std::string before = ReadFileBytes(vds);
  rig.window->SelectSourceNode(doomed.get());
  {
    // The block limits the full disk to the deletion, so the checks after it read the file under
    // normal conditions.
    testing::ScopedFullDisk full(rig.home.Path());
    Action(rig, "ac_vsource_delete")->trigger();
  }
  EXPECT_EQ(rig.core->SourceManager()->SourceCount(), 1);
  EXPECT_EQ(ReadFileBytes(vds), before);
  EXPECT_NE(rig.window->StatusText().toStdString().find("Seznam připojení se nepodařilo uložit"), std::string::npos)
      << rig.window->StatusText().toStdString();
}

TEST(VcamFmMainCommands, ANewSourceIsAddedEditedAndSaved) {
  DesktopRig* rigPtr = nullptr;
  std::shared_ptr<TNotingSource> created;
  std::vector<TVideoSource*> edited;
  TVcamMainDialogHooks hooks;
  hooks.newVideoSource = [&](Tfm_vcam_main&) -> std::shared_ptr<TVideoSource> {
    // While created is null the hook plays a cancelled dialog: no source may be listed and no file
    // written.
    if (!created) return nullptr;  // cancelled
    return created;
  };
  hooks.editVideoSource = [&](Tfm_vcam_main&, TVideoSource& source) {
    edited.push_back(&source);
    source.SetName("Vjezd");
    return false;  // not confirmed: the source stays as the wizard made it, renamed or not
  };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  rigPtr = &rig;
  const std::string vds = rig.core->VdsFileName();
  Action(rig, "ac_vsource_add")->trigger();
  EXPECT_EQ(rig.core->SourceManager()->SourceCount(), 0);
  EXPECT_FALSE(FileExists(vds));

  created = std::make_shared<TNotingSource>(rig.core->SourceManager(), rig.clock, 1);
  rig.sources.push_back(created);
  Action(rig, "ac_vsource_add")->trigger();
  ASSERT_EQ(rig.core->SourceManager()->SourceCount(), 1);
  // The manager must hold the very object the hook returned, not a copy. The editor is opened for
  // that object too, and the file is saved although the editor returns false.
  EXPECT_EQ(rig.core->SourceManager()->GetSource(0), created);
  EXPECT_EQ(edited, std::vector<TVideoSource*>{created.get()});
  ASSERT_TRUE(FileExists(vds));
  EXPECT_EQ(ReadFileBytes(vds), CurrentSourceFile(rig));
  EXPECT_TRUE(DesktopRig::Pump([&] { return rigPtr->window->Tiles().size() == 1; }));
  // A wizard that listed its source already: it is not listed twice.
  created = std::make_shared<TNotingSource>(rig.core->SourceManager(), rig.clock, 1);
  rig.sources.push_back(created);
  rig.core->SourceManager()->AddSource(created);
  Action(rig, "ac_vsource_add")->trigger();
  // The manager now holds the source from the first round and this one, which the test listed
  // before the hook returned it. Listing it again would give 3.
  EXPECT_EQ(rig.core->SourceManager()->SourceCount(), 2);
  EXPECT_EQ(ReadFileBytes(vds), CurrentSourceFile(rig));
}

TEST(VcamFmMainCommands, AConfirmedSourceOrCameraEditShowsTheNewNamesAndIsSaved) {
  bool confirm = false;
  TVcamMainDialogHooks hooks;
  // The name is changed before the answer is returned, so an unconfirmed edit leaves the source
  // renamed while the tree shows the old text and no file exists. That separates the effect of the
  // confirmation from the effect of the edit.
  hooks.editVideoSource = [&](Tfm_vcam_main&, TVideoSource& source) {
    source.SetName("Garáž");
    return confirm;
  };
  hooks.editCameraOptions = [&](Tfm_vcam_main&, int32_t) { return confirm; };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  auto source = AddNotingSource(rig, 1);
  auto* tree = rig.window->findChild<QTreeWidget*>("tv_sources");
  const std::string vds = rig.core->VdsFileName();
  rig.window->SelectSourceNode(source.get());
  rig.window->findChild<TVTSButton*>("bt_connectionoptions")->Click();
  MessageLoop::Current().PumpMessages();
  EXPECT_NE(tree->topLevelItem(0)->text(0), "Garáž");
  EXPECT_FALSE(FileExists(vds));
  confirm = true;
  Action(rig, "ac_vsource_edit")->trigger();
  EXPECT_TRUE(DesktopRig::Pump([&] { return tree->topLevelItem(0)->text(0) == "Garáž"; }));
  EXPECT_TRUE(FileExists(vds));

  source->Camera(0)->SetName("Vrata");
  rig.window->SelectCameraNode(source->Camera(0)->GetUix());
  Action(rig, "ac_camera_edit")->trigger();
  // The new name was set on the camera directly, so its appearance in the tile shows that the
  // confirmed edit refreshed the window.
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles()[0].name == "Vrata"; }));
}

TEST(VcamFmMainCommands, AChosenLanguageSwitchesEveryOpenWindowAndIsStored) {
  int32_t chosen = qvlEnglish;
  bool confirm = true;
  TVcamMainDialogHooks hooks;
  // The hook hands the language back through its reference and the confirmation through its
  // result. In the first round it names English but returns false, so the current language must
  // stay Czech.
  hooks.selectLanguage = [&](Tfm_vcam_main&, int32_t& language) {
    language = chosen;
    return confirm;
  };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  Tfm_vts_yesno other;  // another open window
  auto* no = other.findChild<TVTSButton*>("VTSButton1");
  ASSERT_EQ(no->Caption(), "Ne");
  confirm = false;
  Action(rig, "ac_language")->trigger();
  EXPECT_EQ(TQvLangManager::Instance().CurrentLanguage(), qvlCzech);

  // Qt's own texts and windows (the calendar of the event log) follow the language.
  QCalendarWidget calendar;
  // translate returns the source text when no translation is loaded, so a different text proves
  // that Qt's Czech catalogue is in use. After the switch to English the same call must give the
  // source text again.
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:") << "Qt's Czech not loaded";
  EXPECT_EQ(calendar.locale().language(), QLocale::Czech);
  auto* zoneOn = rig.window->findChild<TVTSButton*>("bt_zoneon1");
  auto* zoneOff = rig.window->findChild<TVTSButton*>("bt_zoneoff3");
  EXPECT_EQ(zoneOn->toolTip(), "Aktivovat zónu 1");
  EXPECT_EQ(zoneOff->toolTip(), "Deaktivovat zónu 3");
  confirm = true;
  Action(rig, "ac_language")->trigger();
  EXPECT_EQ(TQvLangManager::Instance().CurrentLanguage(), qvlEnglish);
  EXPECT_EQ(zoneOn->toolTip(), "Activate zone 1");
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
  EXPECT_EQ(calendar.locale().language(), QLocale::English);
  EXPECT_EQ(Action(rig, "ac_vsource_delete")->text(), "Delete connection");
  EXPECT_EQ(Action(rig, "mi_connection")->text(), "Connection");
  EXPECT_EQ(no->Caption(), "No");
  // The default of -1 differs from both stored values, 1 for English and 0 for Czech, so a missing
  // entry cannot pass for either of them.
  EXPECT_EQ(rig.Config().ReadInteger("RK_VTS_LG", -1), 1);

  chosen = qvlCzech;
  Action(rig, "ac_language")->trigger();
  EXPECT_EQ(Action(rig, "ac_vsource_delete")->text(), "Smazat připojení");
  EXPECT_EQ(calendar.locale().language(), QLocale::Czech);
  EXPECT_EQ(no->Caption(), "Ne");
  EXPECT_EQ(rig.Config().ReadInteger("RK_VTS_LG", -1), 0);
}

TEST(VcamFmMainCommands, TheOnlineManualOpensTheAddressOfTheLanguageFromTheSettings) {
  testing::TBrowserStandIn browser;
  DesktopRig rig;
  Action(rig, "ac_onlinedoc")->trigger();
  TQvLangManager::Instance().SetLanguage(qvlEnglish);
  Action(rig, "ac_onlinedoc")->trigger();
  rig.Config().WriteString("RK_VTS_MANUALURL_EN", "https://manual.example.org/en");
  Action(rig, "ac_onlinedoc")->trigger();
  // Anything but a web address is not handed on.
  rig.Config().WriteString("RK_VTS_MANUALURL_EN", "file:///etc/passwd");
  Action(rig, "ac_onlinedoc")->trigger();
  TQvLangManager::Instance().SetLanguage(qvlCzech);
  // Four triggers give three entries: the built-in Czech and English addresses, then the English
  // one from the settings. The fourth trigger, with the file address, adds nothing, and neither
  // does it fall back to the built-in address.
  EXPECT_EQ(browser.opened,
            (std::vector<std::string>{"https://www.vistrel.cz/manual/", "https://www.vistrel.cz/en/manual/",
                                      "https://manual.example.org/en"}));
}

TEST(VcamFmMainCommands, TheButtonsAndTheStatusLineRunTheirCommands) {
  int wizards = 0, logs = 0;
  TVcamMainDialogHooks hooks;
  hooks.newCameraWizard = [&](Tfm_vcam_main&) { ++wizards; };
  hooks.showLog = [&](Tfm_vcam_main&) { ++logs; };
  ScopedHooks scoped(hooks);
  DesktopRig rig;
  // Without the editor's hook its button is disabled.
  EXPECT_FALSE(Action(rig, "ac_vsource_edit")->isEnabled());
  EXPECT_FALSE(rig.window->findChild<TVTSButton*>("bt_connectionoptions")->Enabled());
  rig.window->findChild<TVTSButton*>("bt_newconnection")->Click();
  // The wizard's hook has run by the time Click returns, whereas the log view opened from the
  // status line is waited for with Pump.
  EXPECT_EQ(wizards, 1);
  auto* status = rig.window->findChild<QWidget*>("lb_status");
  QTest::mouseClick(status, Qt::LeftButton);
  EXPECT_TRUE(DesktopRig::Pump([&] { return logs == 1; }));
  rig.window->show();
  rig.window->findChild<TVTSButton*>("bt_shutdown")->Click();
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->Closing(); }));
  EXPECT_EQ(rig.window->ExitState(), esOperator);
}

// A JPEG whose left half is red and right half blue.
std::string HalvesJpeg() {
  QImage image(64, 48, QImage::Format_RGB888);
  image.fill(Qt::blue);
  // The picture is 64 pixels wide and columns 0 to 31 are painted over in red, so the colours meet
  // exactly in the middle. Quality 100 keeps the lossy compression from blurring that edge much.
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 32; ++x) image.setPixelColor(x, y, Qt::red);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 100);
  // The length is passed explicitly because JPEG data may contain zero bytes, which would end a
  // string built from the pointer alone.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

TEST(VcamFmMainCommands, TheZoomKeysZoomAndMoveThePreviewPicture) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 1);
  source->Camera(0)->jpeg = HalvesJpeg();
  source->Start();
  ASSERT_TRUE(DesktopRig::Pump([&] { return source->IsActive(); }));
  rig.window->SelectPreviewCamera(source->Camera(0)->GetUix());
  ASSERT_FALSE(rig.window->PreviewShown().isNull());
  ShowActive(rig);
  // Samples the middle row. The threshold stands in for an exact colour, as JPEG does not keep
  // values exactly, and the columns 4 and 60 lie far from the edge between the halves.
  auto redAt = [&](int x) { return QColor(rig.window->PreviewShown().pixel(x, 24)).red() > 200; };
  EXPECT_TRUE(redAt(4));
  EXPECT_FALSE(redAt(60));
  // 200 %: the middle half, still red on the left and blue on the right.
  QTest::keyClick(rig.window.get(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
  QTest::keyClick(rig.window.get(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_TRUE(redAt(4));
  EXPECT_FALSE(redAt(60));
  // Two steps to the left (a quarter of the view each): the red half fills it.
  QTest::keyClick(rig.window.get(), Qt::Key_Left, Qt::ControlModifier);
  QTest::keyClick(rig.window.get(), Qt::Key_Left, Qt::ControlModifier);
  EXPECT_TRUE(redAt(4));
  EXPECT_TRUE(redAt(60));
  // The whole picture again; the camera was given no command.
  QTest::keyClick(rig.window.get(), Qt::Key_X, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_TRUE(redAt(4));
  EXPECT_FALSE(redAt(60));
  EXPECT_TRUE(source->Take().empty());
}

TEST(VcamFmMainCommands, AFailedCommandIsLoggedAndTheWindowGoesOn) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 1);
  rig.window->SelectCameraNode(source->Camera(0)->GetUix());
  source->failNext = true;
  Action(rig, "ac_camera_start")->trigger();
  // Only the end of the status text is compared, so whatever precedes the message does not matter.
  // The text of the thrown exception has to arrive there unchanged.
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->StatusText().endsWith(" - Vistrel: the camera refused"); }))
      << rig.window->StatusText().toStdString();
  EXPECT_EQ(rig.core->ExceptionCount(), 1) << "counted towards a restart by the guardian";
  Action(rig, "ac_camera_start")->trigger();
  // One entry for two triggers: the refused command threw before it was noted, and the second one
  // went through, so the failure left the action usable.
  EXPECT_EQ(source->Take(), (std::vector<std::pair<int32_t, int32_t>>{{source->Camera(0)->GetUix(), 1}}));
}

TEST(VcamFmMainCommands, TheDiskGraphsOpenOnceAndTheirTimerEndsAtTheFirstClose) {
  DesktopRig rig;
  Tdm_threadtimer& timers = *rig.core->TimerModule1();
  Action(rig, "ac_show_hddgraphs")->trigger();
  auto* graphs = rig.window->findChild<Tfm_vts_hddgraps*>("fm_vts_hddgraps");
  ASSERT_NE(graphs, nullptr);
  EXPECT_TRUE(graphs->isVisible());
  // At once the disk of the record folder, read from the file system.
  ASSERT_EQ(graphs->Model().Disks().size(), 1u);
  EXPECT_EQ(graphs->Model().Disks()[0].path, rig.core->Config()->GetStorageDir());
  EXPECT_TRUE(graphs->Model().Disks()[0].known);
  EXPECT_GT(graphs->Model().Disks()[0].UsedPerMille(), 0);
  EXPECT_GE(timers.IndexOfTimer(kHddGraphsTimerId), 0);
  graphs->close();
  // An index of -1 means that the timer is no longer registered. The window object itself survives
  // the close, which is why graphs may still be used below.
  EXPECT_EQ(timers.IndexOfTimer(kHddGraphsTimerId), -1);
  // Shown again: the same window, and its timer stays ended.
  Action(rig, "ac_show_hddgraphs")->trigger();
  // The search by object name would find a second window if the action had created another one
  // instead of showing the first.
  EXPECT_EQ(rig.window->findChildren<QWidget*>("fm_vts_hddgraps").size(), 1);
  EXPECT_TRUE(graphs->isVisible());
  EXPECT_EQ(timers.IndexOfTimer(kHddGraphsTimerId), -1);
}

TEST(VcamFmMainCommands, ScreenshotsOfTheWindowAndItsPopUpsInBothLanguages) {
  DesktopRig rig;
  auto source = AddNotingSource(rig, 2);
  source->Rich(0)->formats = {"320x240", "640x480"};
  source->Rich(0)->currentFormat = 0;
  source->Rich(0)->ptz = true;
  source->Start();
  ASSERT_TRUE(DesktopRig::Pump([&] { return source->IsActive(); }));
  // A fixed size keeps the pictures of both languages comparable. The images are saved and not
  // compared, so apart from the setup the test fails by itself just when a menu is missing.
  rig.window->resize(900, 560);
  rig.window->show();
  for (const TQvLangType language : {qvlCzech, qvlEnglish}) {
    TQvLangManager::Instance().SetLanguage(language);
    const std::string suffix = language == qvlEnglish ? "_en" : "_cs";
    rig.window->SelectCameraNode(source->Camera(0)->GetUix());
    testing::SaveScreenshot(testing::RenderAtScale(*rig.window), "main_window" + suffix);
    rig.window->PrepareTreeMenu();
    // The menus are rendered without being popped up, so their size has to be fitted to the
    // entries by hand. This comes after the preparation, which changes what is visible and thereby
    // the size needed.
    rig.window->TreeMenu()->adjustSize();
    testing::SaveScreenshot(testing::RenderAtScale(*rig.window->TreeMenu()), "main_tree_menu_camera" + suffix);
    rig.window->SelectSourceNode(source.get());
    rig.window->PrepareTreeMenu();
    rig.window->TreeMenu()->adjustSize();
    testing::SaveScreenshot(testing::RenderAtScale(*rig.window->TreeMenu()), "main_tree_menu_source" + suffix);
    rig.window->SelectCameraNode(source->Camera(0)->GetUix());
    rig.window->PrepareCameraMenu();
    rig.window->CameraMenu()->adjustSize();
    testing::SaveScreenshot(testing::RenderAtScale(*rig.window->CameraMenu()), "main_camera_menu" + suffix);
    for (const char* name : {"mi_connection_menu", "mi_camera_menu", "mi_program_menu", "mi_view_menu"}) {
      auto* menu = rig.window->findChild<QMenu*>(name);
      ASSERT_NE(menu, nullptr) << name;
      menu->adjustSize();
      testing::SaveScreenshot(testing::RenderAtScale(*menu), std::string("main_") + name + suffix);
    }
  }
  TQvLangManager::Instance().SetLanguage(qvlCzech);
}

}  // namespace
}  // namespace vistrel
