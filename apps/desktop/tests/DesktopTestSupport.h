#pragma once
// What the desktop's window tests share: a home folder with its configuration
// store, the core's "COREBGD" dispatcher on a stand-in core, scrambled values laid
// out by hand, and a control of a window by its object name.
#include <gtest/gtest.h>

#include <QWidget>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/VRavUvefig.h"
#include "core/server/MainBgdDispatcher.h"
#include "testsupport/TestSupport.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel::testing {

// The hex form of the scrambler for a text of ASCII characters, with the base and
// filler bytes chosen: "03AD54", the base, then (character + base + i) and the filler.
std::string HandScrambledHex(const std::string& text, uint8_t base = 0x21, uint8_t filler = 0x00);
// The clear text of a stored hex form, decoded by hand (ASCII texts only).
std::string HandUnscrambleHex(const std::string& hex);

// The core as the settings tests see it: the English texts of its table. GetText can
// be held (the request then stays running) until Release.
class FakeBgdCore : public IMainBgdCore {
 public:
  explicit FakeBgdCore(TVRavUvefig& config) : config_(config) {}
  std::string GetText(int32_t id) override;
  TVRavUvefig& ConfigStore() override { return config_; }
  void CloseCurrentFiles() override {}
  std::vector<std::string> OpenRecordFileNames() override { return {}; }
  void PostBroadcast(int32_t) override {}
  void QueueRwcReplies(const uint8_t*, int64_t) override {}
  void SendRlyTransport(int32_t, std::unique_ptr<TVrmPacket>, int32_t) override {}
  void Hold();
  // Waits until a request is held in GetText (bounded); false when none came.
  bool WaitHeld(int timeoutMs);
  void Release();

 private:
  TVRavUvefig& config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
};

// A fresh home (VISTREL_HOME, XDG_CONFIG_HOME) with its "vistrel.ini".
class DesktopHome {
 public:
  DesktopHome();
  ~DesktopHome();
  std::string IniPath() const { return dir.File("vistrel.ini"); }
  // The common section holding these lines ("KEY=value\n" each).
  void WriteCommon(const std::string& lines);
  // A store on the home's file (made on first use, again after Reset).
  TVRavUvefig& Config();
  void Reset() { config_.reset(); }
  // The stored text of a key as the file holds it (read anew).
  std::string Stored(const std::string& key);

  TempDir dir;
  ScopedEnv home{"VISTREL_HOME", dir.Path()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.File("xdg")};

 private:
  std::unique_ptr<TVRavUvefig> config_;
};

}  // namespace vistrel::testing
