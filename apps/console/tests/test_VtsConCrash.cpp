// vtscon under vtsconguard, killed with SIGKILL while it records: after the guardian
// has started it again, the killed run's frames are in a closed record file, its
// events are answered by an event query, and its message socket is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "core/base/DateUtils.h"
#include "core/base/tests/TestHome.h"
#include "core/platform/Clock.h"
#include "core/platform/Process.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/VrmServer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutStr(std::string& b, const std::string& text) {
  Put32(b, static_cast<uint32_t>(text.size()));
  b += text;
}

// One local source on the test pattern device, recording continuously, laid out by
// hand as the video-source file holds it.
std::string OneRecordingLocalSource(uint32_t intervalMs) {
  std::string b("\x5A\x92\xF6\x3A", 4);
  Put32(b, 1);
  b += '\x02';  // local capture device
  PutStr(b, "Demo");
  Put32(b, intervalMs);
  b += std::string(12, '\0');
  PutStr(b, "");  // the device's own format
  PutStr(b, "Test pattern");
  Put32(b, 0);                // uix: the server gives one
  b += std::string(2, '\0');  // no detector, no overlay
  b += std::string(2, '\0');  // not only on motion
  b += std::string(2, '\0');
  b += std::string("\xFF\xFF", 2);  // recording
  b += std::string(1, '\0');        // zones
  b += std::string(4, '\0');
  b += std::string(1, '\0');  // no preview
  b += std::string(247, '\0');
  PutStr(b, "Vistrel Test Pattern");
  Put32(b, 1);
  b += std::string(16, '\0');
  b += std::string(16, '\0');
  b += std::string(16, '\0');  // end of the file
  return b;
}

class VtsConCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
    const std::string binDir = std::string(bin ? bin : ".") + "/bin/";
    fs::copy_file(binDir + "vtscon", dir_ + "/vtscon");
    fs::copy_file(binDir + "vtsconguard", dir_ + "/vtsconguard");
    testing::WriteFileBytes(home.File("vistrel.vds"), OneRecordingLocalSource(100));
    testing::WriteFileBytes(home.File("vistrel.ini"),
                            "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\n00000000=1\n");
    testing::RecordOnAnyFreeSpace(home.File("vistrel.ini"));
    fs::permissions(home.File("vistrel.vds"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home.File("vistrel.ini"), fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    if (guard_ > 0 && ProcessExists(guard_)) {
      kill(guard_, SIGTERM);
      if (!WaitProcess(guard_, 30000)) KillProcess(guard_, 100);
    }
    for (pid_t pid : ServerPids()) {
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
  }

  // The process ids of the servers, in the order in which their lines came.
  std::vector<pid_t> ServerPids() {
    std::vector<pid_t> pids;
    std::ifstream in(out_);
    std::string line;
    const std::regex pid(".* - Vistrel PID: (\\d+)");
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_match(line, m, pid)) pids.push_back(static_cast<pid_t>(std::stol(m[1])));
    }
    return pids;
  }
  std::vector<std::string> FilesIn(const std::string& folder, const std::string& extension) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == extension) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The frames of the first camera, following its chain.
  static int Walk(TIndexedFileJpegMultiFrameStream& r) {
    r.SelectCamera(0);
    int n = 0;
    for (r.First(); !r.Eof(); r.Next()) ++n;
    return n;
  }
  // Frames of a record file still being written, read from a repaired copy.
  int FramesSoFar(const std::string& jfw) {
    const std::string copy = scratch.File("copy.jfw");
    std::error_code ec;
    fs::copy_file(jfw, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return 0;
    try {
      TIndexedFileJpegMultiFrameStream r;
      r.SetRepairPauseMs(0);
      r.Open(copy, jsmRepair);
      return r.CameraCount() == 1 ? Walk(r) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  TempDir home, scratch;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ScopedEnv captureEnv{"VISTREL_TEST_CAPTURE", "1"};
  ScopedEnv captureOptions{"VISTREL_TEST_CAPTURE_OPTIONS", "size=320x240,fps=20"};
  const std::string dir_ = home.File("prog");
  const std::string out_ = home.File("out");
  pid_t guard_ = 0;
};

TEST_F(VtsConCrashTest, AKilledServersFramesAndEventsAreThereAfterTheGuardianStartsItAgain) {
  guard_ = StartProcess("/bin/sh", {"-c", "exec \"$0\" /c >\"$1\" 2>&1", dir_ + "/vtsconguard", out_}).processId;
  ASSERT_TRUE(WaitUntil([&] { return !ServerPids().empty(); })) << testing::ReadFileBytes(out_);
  const pid_t killed = ServerPids().front();
  const std::string frms = home.File("data/frms");
  // It records (the source starts 5 s after the server) and has written events.
  std::string record;
  int framesBefore = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const auto open = FilesIn(frms, ".jfw");
    if (open.empty()) return false;
    record = open.front();
    framesBefore = FramesSoFar(record);
    return framesBefore >= 5;
  })) << testing::ReadFileBytes(out_);
  const auto events = FilesIn(frms, ".efw");
  ASSERT_EQ(events.size(), 1u);
  const std::string socket = home.File("vistrel/wnd-" + std::to_string(killed) + ".sock");
  ASSERT_TRUE(fs::exists(socket));

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  // The guardian starts it again.
  ASSERT_TRUE(WaitUntil([&] { return ServerPids().size() >= 2; })) << testing::ReadFileBytes(out_);
  EXPECT_NE(ServerPids()[1], killed);

  // The killed run's record file is repaired and closed, with every frame it had
  // flushed; its event file is closed.
  const std::string closedRecord = record.substr(0, record.size() - 4) + ".jfs";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(closedRecord); })) << testing::ReadFileBytes(out_);
  {
    TIndexedFileJpegMultiFrameStream r;
    r.Open(closedRecord, jsmRead);
    ASSERT_EQ(r.CameraCount(), 1);
    // Every frame flushed before the kill is there, chained.
    EXPECT_GE(Walk(r), framesBefore);
  }
  const std::string closedEvents = events.front().substr(0, events.front().size() - 4) + ".efs";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(closedEvents); }));
  EXPECT_FALSE(fs::exists(events.front()));
  // The killed run's message socket went at the new start.
  EXPECT_FALSE(fs::exists(socket));

  // An event query over the records' folder answers the killed run's events.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  bool done = false;
  TempDir db;
  Tdm_vrm_server server;
  server.Setup(db.Path(), frms, 0, "", 0, 5432, 0, "", nullptr, nullptr);
  server.SetQueryResultHandler(
      [&](void*, int progress, std::unique_ptr<TLogInfoList> list) {
        if (progress < 100) return;
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; list && i < list->Count(); ++i) texts.push_back(list->GetItem(i)->GetText());
        done = true;
        cv.notify_all();
      },
      this);
  TEventCond cond;
  cond.AddDay(static_cast<int32_t>(std::trunc(Now())));
  ASSERT_TRUE(server.ExecLogQueryGetList(&cond));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done; }));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Vistrel PID: " + std::to_string(killed)), texts.end());
  }
}

}  // namespace
}  // namespace vistrel
