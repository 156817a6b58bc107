// The video-source manager on the log-and-record module itself: frames of a
// recording camera reach the record file, handler errors the text log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/QvLang.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TTestVideoSource;

class VideoSourceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    LangManager().SetLanguage(qvlEnglish);
    config = std::make_unique<TVRavUvefig>();
    config->WriteString("RK_VISTREL_STD", storage.Path());
    config->WriteString("RK_VISTREL_STDB", storage.Path());
    config->WriteString("RK_VTS_LDR", logs.Path());
    TVcamLogEnv env;
    env.clock = &clock;
    env.freeSpacePercent = [](TRecordModule&) { return 50; };
    env.server.freeSpacePercent = [](const std::string&) { return 50; };
    module = std::make_unique<Tdm_vcam_log>(env);
    module->Setup(*config, [](TCommonCamera*, const std::string&, TCameraLogAdvancedInfo) {});
    sink = std::make_unique<TVideoSourceLogSinkOf<Tdm_vcam_log>>(*module);
    manager = std::make_unique<TVideoSourceManager>();
    manager->SetLogSink(sink.get());
    manager->SetOnNewCameraUix([](TVideoSource*, TCommonCamera*) { return 7; });
  }
  void TearDown() override {
    // The manager goes first because its sink still refers to the module.
    manager.reset();
    module.reset();
    LangManager().SetLanguage(qvlCzech);
  }

  TempDir home, storage, logs;
  // Initialised from home.Path(), so home has to stay declared above it.
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ManualClock clock;
  std::unique_ptr<TVRavUvefig> config;
  std::unique_ptr<Tdm_vcam_log> module;
  std::unique_ptr<TVideoSourceLogSink> sink;
  std::unique_ptr<TVideoSourceManager> manager;
};

TEST_F(VideoSourceLog, RecordedFramesReachTheRecordFileAndHandlerErrorsTheTextLog) {
  auto source = TTestVideoSource::Make(manager.get(), clock);
  source->SetName("Sklad");
  manager->AddSource(source);
  auto* camera = source->Camera(0);
  camera->SetName("Gate");
  camera->SetRecordOnMotion(false);
  camera->StartRecord();
  // The JPEG start and end markers alone are enough, since the bytes are only compared, not
  // decoded.
  camera->jpeg = std::string("\xFF\xD8\xFF\xD9", 4);
  // The record file is opened by the first recorded frame, so its name is still empty here.
  EXPECT_EQ(module->GetRecordFileName(), "");
  manager->RecordFrame(source.get(), camera);
  EXPECT_NE(module->GetRecordFileName(), "");

  manager->SetOnSaveState([](TVideoSource*, intptr_t) { throw Exception("disk full"); });
  // Posting only queues the message. The handler runs, and its exception is caught and logged,
  // inside PumpMessages.
  PostMessage(source->GetWindowHandle(), WM_VDS_SAVESTATE, 0, 7);
  MessageLoop::Current().PumpMessages();
  EXPECT_NE(ReadFileBytes(config->GetLogFileName()).find(" [Sklad] VDS/WndProc: disk full"), std::string::npos);

  // Freeing the module writes what is queued and completes the file.
  manager->SetLogSink(nullptr);
  // The sink must be detached from the manager before this, because it would go on referring to a
  // freed module.
  module.reset();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storage.Path())) {
    // Other files may share the storage directory, so only the .jfs ones are counted.
    if (entry.path().extension() != ".jfs") continue;
    ++files;
    EXPECT_NE(ReadFileBytes(entry.path().string()).find(camera->jpeg), std::string::npos);  // stored as received
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace vistrel
