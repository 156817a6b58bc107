// main() of the camera server's test programs (it takes the place of GoogleTest's):
// a QApplication on the offscreen platform with scale 1 and a fixed style, so that the
// windows run without a display; the serving core's tests need none of it but lose
// nothing by it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>

#include "core/platform/MessageLoop.h"

// Fontconfig keeps caches for the life of the process that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const char* scale = std::getenv("VISTREL_TEST_SCALE");
  setenv("QT_SCALE_FACTOR", scale && *scale ? scale : "1", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  vistrel::MessageLoop::SetMainThread();
  static QApplication* app = new QApplication(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  int result = RUN_ALL_TESTS();
  (void)app;
  return result;
}
