#include "TestCoreEnv.h"

#include <memory>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

TVcamInitEnv TestCoreEnv(Clock& clock) {
  TVcamInitEnv env;
  env.clock = &clock;
  env.timerPassMs = 1;
  env.stopTimeoutMs = 3000;
  env.powerSupply = std::make_shared<SteadyPowerSupply>();
  env.logEnv.clock = &clock;
  env.logEnv.server.clock = &clock;
  env.logEnv.server.stopTimeoutMs = 3000;
  // The machine's own disk may be nearly full: the free-space rule has tests of its own.
  env.logEnv.freeSpacePercent = [](TRecordModule&) { return 50; };
  env.logEnv.server.freeSpacePercent = [](const std::string&) { return 50; };
  env.rwcLimits.BindAddress = "127.0.0.1";
  return env;
}

}  // namespace vistrel::testing
