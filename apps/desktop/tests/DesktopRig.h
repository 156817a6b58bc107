#pragma once
// The main window on a real server core in a fresh home folder, offscreen: the core's
// timers on a manual clock, test video sources added by hand.
#include <memory>

#include "apps/desktop/VcamFmMain.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/Clock.h"
#include "core/server/VcamInit.h"
#include "testsupport/TestSupport.h"

namespace vistrel::testing {

class DesktopRig {
 public:
  explicit DesktopRig(TVcamMainEnv env = {}, bool start = true);
  // Ends the program as it would end and consumes the quit that the core posted.
  ~DesktopRig();

  void Start();
  // A test source with cameras, added to the core's manager (the window hears of it).
  std::shared_ptr<TTestVideoSource> AddSource(int cameras);
  // Pumps the main thread's messages until `until` holds (10 s at most).
  static bool Pump(const std::function<bool()>& until, int timeoutMs = 10000);
  TVRavUvefig& Config() { return *core->Config(); }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ManualClock clock;
  std::unique_ptr<Tdm_vcam_init> core;
  std::unique_ptr<Tfm_vcam_main> window;
  std::vector<std::shared_ptr<TTestVideoSource>> sources;
};

}  // namespace vistrel::testing
