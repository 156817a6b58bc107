// main() of the ui test programs: a QApplication on the offscreen platform (unless
// the caller chose another, e.g. xcb under Xvfb to look at the windows), device
// pixel ratio 1 (VISTREL_TEST_SCALE sets another) and a fixed style, so that pixel tests see exactly what they expect.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>

#include "core/platform/MessageLoop.h"

// Fontconfig keeps caches for the life of the process that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Scale 1 unless a run asks for another (the screenshots also run at scale 2).
  const char* scale = std::getenv("VISTREL_TEST_SCALE");
  setenv("QT_SCALE_FACTOR", scale && *scale ? scale : "1", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  vistrel::MessageLoop::SetMainThread();
  // Kept to the end of the process: the widgets of the tests die before it.
  static QApplication* app = new QApplication(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  int result = RUN_ALL_TESTS();
  (void)app;
  return result;
}
