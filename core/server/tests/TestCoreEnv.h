#pragma once
// The server core's environment in the tests: its timers, stop limits and log module
// on the test's clock, timer passes of 1 ms, stop limits of 3 s, a steady power
// supply, and the remote-console service (when a test switches it on) on loopback.
#include "core/platform/Clock.h"
#include "core/server/VcamInit.h"

namespace vistrel::testing {

TVcamInitEnv TestCoreEnv(Clock& clock);

}  // namespace vistrel::testing
