// main() of the ui test programs: a QApplication on the offscreen platform (unless
// the caller chose another, e.g. xcb under Xvfb to look at the windows), device
// pixel ratio 1 (VISTREL_TEST_SCALE sets another) and a fixed style, so that pixel tests see exactly what they expect.
#include "ui/tests/UiTestSupport.h"

// Fontconfig and D-Bus keep caches for the life of the process that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

// Qt is not built with ThreadSanitizer: its threads hand work over through
// synchronisation the sanitizer cannot see (the image threads that paint a large
// picture among them), so every byte they copied was a race to be checked against the
// suppressions, and each picture painted took seconds. The accesses made inside such
// libraries are left out; every access of our own code is still checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main(int argc, char** argv) { return vistrel::testing::RunQtTests(argc, argv); }
