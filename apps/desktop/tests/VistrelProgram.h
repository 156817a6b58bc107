#pragma once
// The main program end to end on a virtual X display (xvfb-run), on a temporary home:
// the program copied alone into a folder of its own (no guardian beside it), started
// under xvfb-run, looked into and worked through its UI probe socket, ended by the
// operator's command. Pictures of what the tests meet go to <build>/screenshots.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QImage>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

std::string BuildDir();
std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& ending);

class VistrelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The demo home: the test-pattern source that ran at the last end, recording.
  void MakeDemoHome();
  // The program under xvfb-run at the scale with the arguments; returns once its main
  // window shows (or, with `shown` false, once its probe answers).
  void Start(const char* scale, const std::vector<std::string>& args = {}, bool shown = true);
  // Writes keys into the demo home's general settings.
  void AddSettings(const std::vector<std::pair<std::string, std::string>>& values);
  // The operator's end (Alt+X); the program's exit code.
  int End();

  // One request to the window's probe; "" when the probe did not answer.
  std::string Probe(const std::string& request);
  // A deed that may open a modal window: it runs after the probe answered.
  void Later(const std::string& request);
  // Waits until the probe answers the request with the text.
  bool WaitProbe(const std::string& request, const std::string& answer, int ms = 30000);
  QImage Grab(const std::string& widget, const std::string& path);
  // The picture's pixels inside its central part changed (the picture moves).
  static bool Differ(const QImage& a, const QImage& b);
  // A picture that is not one flat colour.
  static bool HasPicture(const QImage& image);
  // A screenshot's path: <build>/screenshots/<name>_scale<scale>.png.
  std::string Shot(const std::string& name) const;
  std::string Ini() const { return ReadFileBytes(demo_ + "/vistrel.ini"); }

  TempDir home;
  const std::string prog_ = home.File("prog");
  const std::string demo_ = home.File("demo");
  const std::string probe_ = home.File("probe.sock");
  const std::string frms_ = demo_ + "/data/frms";
  std::string shots_;
  std::string scaleText_ = "1";
  ScopedEnv homeEnv{"VISTREL_HOME", home.File("demo")};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv captureEnv{"VISTREL_TEST_CAPTURE", "1"};
  ScopedEnv probeEnv{"VISTREL_UI_PROBE", home.File("probe.sock")};
  ScopedEnv platformEnv{"QT_QPA_PLATFORM", "xcb"};
  std::unique_ptr<ScopedEnv> scale_;
  std::unique_ptr<ScopedEnv> tsanEnv_;  // the program's sanitizer options (SetUp)
  pid_t xvfbRun_ = 0;
};

}  // namespace vistrel::testing
