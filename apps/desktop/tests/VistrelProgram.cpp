/*
 * Runs the built program as a child process and works it from outside through request and answer
 * texts on its probe socket. SetUp lays out the folders and copies the program, the test fills the
 * home with MakeDemoHome or AddSettings, and only then Start launches it. Afterwards Probe, Later
 * and WaitProbe drive the window, and Grab fetches pictures for Differ and HasPicture to judge.
 * End shuts the program down and gives its exit code; TearDown does the same for a test that left
 * early. xvfbRun_ holds the child's process id, and 0 means there is nothing to end.
 */
#include "apps/desktop/tests/VistrelProgram.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/IniFile.h"
#include "core/base/VRavUvefig.h"
#include "core/base/tests/TestHome.h"
#include "core/platform/Process.h"
#include "testsupport/UiProbeClient.h"

namespace vistrel::testing {

namespace fs = std::filesystem;

std::string BuildDir() {
  const char* dir = std::getenv("VISTREL_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& ending) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error code a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // The size is tested first because a name shorter than the ending would make the start
    // position wrap round.
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

void VistrelProgramTest::SetUp() {
#ifdef VISTREL_TSAN_BUILD
  // Qt is not instrumented and its synchronisation is invisible to the sanitizer: every
  // byte its image threads copied while painting was a race checked against the
  // suppressions, seconds per picture. The program leaves Qt's own accesses out, as
  // the window tests do; every access of ours is still raced.
  const char* options = std::getenv("TSAN_OPTIONS");
  // Options already in the environment are kept in front, and the member holds the setting for the
  // whole test, so the child started later inherits it.
  tsanEnv_ = std::make_unique<ScopedEnv>("TSAN_OPTIONS",
                                         std::string(options ? options : "") + ":ignore_noninstrumented_modules=1");
#endif
  // Skipping here leaves xvfbRun_ at 0, so TearDown has nothing to do.
  if (FindProgramInPath("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/packages/qt.txt)";
  fs::create_directories(prog_);
  fs::create_directories(demo_);
  // Alone in its folder: no guardian beside it to hand over to.
  fs::copy_file(BuildDir() + "/bin/vistrel", prog_ + "/vistrel");
  shots_ = BuildDir() + "/screenshots";
  fs::create_directories(shots_);
}

void VistrelProgramTest::TearDown() {
  if (xvfbRun_ > 0 && ProcessExists(xvfbRun_)) {
    // The orderly end is asked for first; SIGKILL follows only when the process is still there
    // after 30 s.
    Probe("trigger ac_shutdown");
    if (!WaitProcess(xvfbRun_, 30000)) kill(xvfbRun_, SIGKILL);
  }
}

void VistrelProgramTest::MakeDemoHome() {
  const std::string fixtures = VISTREL_TEST_FIXTURES;
  // Cuts the fixtures path back to the source root: "/r/apps/desktop/tests/x" gives
  // "/r/scripts/make-demo-home.py".
  const std::string script = fixtures.substr(0, fixtures.rfind("/apps/desktop/")) + "/scripts/make-demo-home.py";
  const pid_t maker = StartProcess("/usr/bin/python3", {script, demo_}).processId;
  int code = -1;
  ASSERT_TRUE(WaitProcess(maker, 30000, &code));
  ASSERT_EQ(code, 0);
}

void VistrelProgramTest::Start(const char* scale, const std::vector<std::string>& args, bool shown) {
  scaleText_ = scale;
  RecordOnAnyFreeSpace(demo_ + "/vistrel.ini");
  // The scale has to be in the environment before StartProcess, as the program reads it when it
  // starts.
  scale_ = std::make_unique<ScopedEnv>("QT_SCALE_FACTOR", scale);
  // -a lets xvfb-run look for a free display number, so runs side by side do not collide; the text
  // after -s goes to the X server as its arguments.
  std::vector<std::string> argv = {"-a", "-s", "-screen 0 1280x1024x24", prog_ + "/vistrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  xvfbRun_ = StartProcess("xvfb-run", argv).processId;
  const std::string expected = shown ? "1" : "0";
  // An unanswered probe gives "", which is neither "1" nor "0", so waiting for a hidden window
  // cannot succeed before the program is up.
  ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_vcam_main") == expected; }, 60000))
      << "the window did not come up " << (shown ? "shown" : "hidden");
}

void VistrelProgramTest::AddSettings(const std::vector<std::pair<std::string, std::string>>& values) {
  TIniFile(demo_ + "/vistrel.ini").WriteStrings(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), values);
}

int VistrelProgramTest::End() {
  EXPECT_EQ(Probe("trigger ac_shutdown"), "ok");
  int code = -1;
  EXPECT_TRUE(WaitProcess(xvfbRun_, 60000, &code));
  // Cleared so that TearDown does not ask an ended program to shut down again.
  xvfbRun_ = 0;
  return code;
}

std::string VistrelProgramTest::Probe(const std::string& request) { return ProbeRequest(probe_, request, 2000); }

// The "ok" only says that the request was taken; its effect has to be awaited, for instance with
// WaitProbe.
void VistrelProgramTest::Later(const std::string& request) { EXPECT_EQ(Probe("later " + request), "ok") << request; }

bool VistrelProgramTest::WaitProbe(const std::string& request, const std::string& answer, int ms) {
  return WaitUntil([&] { return Probe(request) == answer; }, ms);
}

QImage VistrelProgramTest::Grab(const std::string& widget, const std::string& path) {
  const std::string answer = Probe("grab " + widget + " " + path);
  // After a failed grab the returned image may be null, which Differ and HasPicture both answer
  // with false.
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << widget << ": " << answer;
  return QImage(QString::fromStdString(path));
}

bool VistrelProgramTest::Differ(const QImage& a, const QImage& b) {
  // Pictures that cannot be compared count as unchanged, so a failed grab never passes for
  // movement.
  if (a.isNull() || b.isNull() || a.size() != b.size()) return false;
  int changed = 0;
  // Looks at every second pixel of the middle half each way: a 400x200 picture gives 100 x 50 =
  // 5000 samples, of which at least 21 must differ.
  for (int y = a.height() / 4; y < a.height() * 3 / 4; y += 2) {
    for (int x = a.width() / 4; x < a.width() * 3 / 4; x += 2) changed += a.pixel(x, y) != b.pixel(x, y);
  }
  return changed > 20;
}

bool VistrelProgramTest::HasPicture(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb first = image.pixel(image.width() / 2, image.height() / 2);
  for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 3) {
    for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 3) {
      // One sample unlike the centre pixel is enough, so the scan stops there.
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

std::string VistrelProgramTest::Shot(const std::string& name) const {
  return shots_ + "/" + name + "_scale" + scaleText_ + ".png";
}

}  // namespace vistrel::testing
