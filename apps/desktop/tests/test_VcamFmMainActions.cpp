// The main window's commands on a real core, offscreen: its private messages, what its
// actions hand to the video-source manager, its menus and its shortcuts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <thread>

#include "DesktopRig.h"
#include "core/base/FileTools.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/capture/VcamLog.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"

namespace vistrel {
namespace {

using testing::DesktopRig;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The hooks a test gives the windows it creates, taken back at its end.
class ScopedHooks {
 public:
  explicit ScopedHooks(TVcamMainDialogHooks hooks) : saved_(VcamMainDialogHooks()) {
    SetVcamMainDialogHooks(std::move(hooks));
  }
  ~ScopedHooks() { SetVcamMainDialogHooks(saved_); }

 private:
  TVcamMainDialogHooks saved_;
};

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
  PostMessage(rig.window->Handle(), WM_VCAM_SHOWLOG);
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 2);
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 3);  // no such keypad
  PostMessage(rig.window->Handle(), WM_VCAM_KEYPAD, 0);
  Action(rig, "ac_log_quickview")->trigger();
  Action(rig, "ac_keyboard1")->trigger();
  Action(rig, "ac_keyboard2")->trigger();
  ASSERT_TRUE(DesktopRig::Pump([&] { return logShown == 2 && keypads.size() == 3; }));
  EXPECT_EQ(keypads, (std::vector<int32_t>{2, 1, 2}));
}

TEST(VcamFmMainMessages, WithoutTheirHooksTheLogAndKeypadActionsStayDisabled) {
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
    QWidget gone;
    rig.window->RememberWindow(kVcamWindowRecordViewer, &gone);
  }
  EXPECT_EQ(rig.window->OpenWindow(kVcamWindowRecordViewer), nullptr);
}

// The viewer is a stand-in script that writes its arguments, one a line after their
// count, beside itself; the folder's name has a blank, which a shell would split.
std::string WriteViewerStandIn(const std::string& folder) {
  ForceDirectories(folder);
  const std::string program = JoinPath(folder, kVcamViewerProgram);
  WriteFileBytes(program,
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "printf '%s\\n' \"$#\" \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n");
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
  ASSERT_NE(log.GetRecordFileName(), "");

  for (const TQvLangType language : {qvlCzech, qvlEnglish}) {
    SCOPED_TRACE(static_cast<int>(language));
    RemoveFile(argsFile);
    TQvLangManager::Instance().SetLanguage(language);
    Action(rig, "ac_viewer_open")->trigger();
    ASSERT_TRUE(DesktopRig::Pump([&] { return FileExists(argsFile); }));
    // One argument: the five fields in the clear once unscrambled (the scrambling
    // varies from start to start).
    const std::string args = ReadFileBytes(argsFile);
    ASSERT_EQ(args.substr(0, 2), "1\n");
    ASSERT_EQ(args.back(), '\n');
    EXPECT_EQ(UnscrambleFromHex(args.substr(2, args.size() - 3)),
              "\"\";\"\";\"\";\"0\";\"" + std::to_string(static_cast<int>(language)) + "\"");
    EXPECT_EQ(log.GetRecordFileName(), "");
  }
  TQvLangManager::Instance().SetLanguage(qvlCzech);
  // The viewers that ended are reaped.
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->ViewerProcesses().empty(); }));
}

TEST(VcamFmMainMessages, WithoutTheViewerProgramNothingStarts) {
  TempDir folder;
  TVcamMainEnv env;
  env.programDir = folder.Path();
  DesktopRig rig(env);
  PostMessage(rig.window->Handle(), WM_VCAM_VIEWER);
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(rig.window->ViewerProcesses().empty());
}

TEST(VcamFmMainMessages, WorkerThreadsWriteAndReadConfigurationStringsThroughTheMainThread) {
  DesktopRig rig;
  const HWND window = rig.window->Handle();
  std::string read, missing, unnamed;
  bool done = false;
  std::thread worker([&] {
    PostConfigString(window, "RK_VTS_TEST_VALUE", "čtyři \"slova\" a=b");
    PostConfigString(window, "", "no name: nothing is written");
    read = SendConfigStringRead(window, "RK_VTS_TEST_VALUE");
    missing = SendConfigStringRead(window, "RK_VTS_TEST_MISSING");
    unnamed = SendConfigStringRead(window, "");
    done = true;
    MessageLoop::WakeWaiters();
  });
  EXPECT_TRUE(DesktopRig::Pump([&] { return done; }));
  worker.join();
  EXPECT_EQ(read, "čtyři \"slova\" a=b");
  EXPECT_EQ(rig.Config().ReadString("RK_VTS_TEST_VALUE", ""), "čtyři \"slova\" a=b");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(unnamed, "");
  // Once the window is gone, a read gives "" and a write is refused.
  HWND gone = 0;
  {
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
  auto source = rig.AddSource(1);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 1; }));
  rig.window->SelectPreviewCamera(source->Camera(0)->GetUix());
  ASSERT_TRUE(DesktopRig::Pump([&] { return preview->isVisible(); }));
  rig.window->OnCameraRemoved(source.get(), source->Camera(0));
  EXPECT_TRUE(DesktopRig::Pump([&] { return !preview->isVisible(); }));
  // The message that follows a cleared preview changes nothing.
  PostMessage(rig.window->Handle(), WM_VCAM_PREVIEWCLEARED);
  PostMessage(rig.window->Handle(), WM_VCAM_BANNER);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(preview->isVisible());
}

}  // namespace
}  // namespace vistrel
