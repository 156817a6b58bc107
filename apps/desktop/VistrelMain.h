#pragma once
// The start-up of the main program: one server per user (the instance lock
// "VTSINSTMTX" is the console server's too), a second start asks the running one to
// show itself through the instance socket "VTSINSTSBUFF" and ends; started without
// arguments while the guardian is installed beside it but not running, it hands over
// to the guardian ("vtsguard" "/c"), which starts it again as "/wg" "/<pid>";
// "/getmainformcaption" <handle> sends the main window's caption to that handle and
// ends; otherwise it creates the main window, the splash, the server core and the
// full-screen view, loads the saved state, adds the tray icon and runs until the
// program ends.
#include <string>
#include <vector>

#include "apps/desktop/VcamFmMain.h"
#include "core/server/VcamInit.h"

namespace vistrel {

constexpr const char* kVistrelInstanceMutex = "VTSINSTMTX";
constexpr const char* kVistrelInstanceSocket = "VTSINSTSBUFF";
constexpr const char* kVistrelGuardianMutex = "WDGINSTMTX";
constexpr const char* kVistrelGuardianProgram = "vtsguard";
// dwData of the caption reply.
constexpr uint32_t kCaptionReplyCode = 9;

struct TVistrelEnv {
  std::string programDir;  // where the guardian is looked for; the program's folder when empty
  bool splash = true;
  TVcamInitEnv coreEnv;
  TVcamMainEnv windowEnv;
};

// The hand-over rule: only with an empty command line, no guardian running and the
// guardian program beside this one.
bool ShouldHandOverToGuardian(const std::vector<std::string>& params, bool guardianRunning, bool guardianFileExists);

// How the main window appears at the start: shown unless "RK_VTS_RMM" asks to start in
// the tray; in the tray (hidden) only where the icon is there, or where the guardian's
// icon stands for the program; minimised where there is no tray to hide into.
enum class TStartShow { Shown, Minimised, Hidden };
TStartShow StartShowMode(bool startInTray, bool trayAdded, bool startedFromGuardian);

// The signal handler of the program (SIGINT, SIGQUIT, SIGHUP: a close request;
// SIGTERM: the system or session ends): the running main window ends the program on
// the main thread; a request before the window exists is kept for it.
bool VistrelCtrlHandler(int event);

// An error that ends the start-up: on standard error and in the program's message box.
void ShowStartupError(const std::string& text);

// The program body (a QApplication and the main thread's loop exist); the exit code.
// Errors of the start-up (a guardian that cannot be started among them) are thrown.
int RunVistrel(const std::vector<std::string>& params, TVistrelEnv env = {});

}  // namespace vistrel
