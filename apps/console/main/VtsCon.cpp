// vtscon: the console server. Without arguments it hands over to the console guardian
// when one lies beside it; "/wg" "/<pid>" is how the guardian starts it.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "apps/console/VistconMain.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/MessageLoop.h"

int main(int argc, char** argv) {
  using namespace vistrel;
  try {
    MessageLoop::SetMainThread();
    // Before any other thread starts, so that every thread leaves the signals to the
    // signal thread.
    TConsoleControl control(VistconCtrlHandler);
    return RunVistcon(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
    return 1;
  }
}
