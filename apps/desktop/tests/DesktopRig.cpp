#include "DesktopRig.h"

#include "core/server/tests/TestCoreEnv.h"

namespace vistrel::testing {

DesktopRig::DesktopRig(TVcamMainEnv env, bool start) {
  env.previewRefreshMs = 0;
  window = std::make_unique<Tfm_vcam_main>(std::move(env));
  if (start) Start();
}

void DesktopRig::Start() {
  core = std::make_unique<Tdm_vcam_init>(TestCoreEnv(clock));
  window->StartCore(*core);
}

DesktopRig::~DesktopRig() {
  if (core) {
    window->EndProgram(esTerminated);
    for (auto& source : sources) source->Free();
    // The core's end posted the quit to the main loop: taken here.
    MessageLoop::Current().Run();
    window->ForgetCore();
  }
  window.reset();
  sources.clear();
  core.reset();
}

std::shared_ptr<TTestVideoSource> DesktopRig::AddSource(int cameras) {
  TVideoSourceManager* manager = core->SourceManager();
  auto source = TTestVideoSource::Make(manager, clock, cameras);
  sources.push_back(source);
  manager->AddSource(source);
  return source;
}

bool DesktopRig::Pump(const std::function<bool()>& until, int timeoutMs) {
  // An ending posts the program's quit, which ends the wait too: the condition decides.
  PumpUntil(until, timeoutMs);
  return until();
}

}  // namespace vistrel::testing
