// main() of the camera server's test programs (it takes the place of GoogleTest's):
// the windows run offscreen as the ui tests' do; the serving core's tests need none of
// it but lose nothing by it.
#include "ui/tests/UiTestSupport.h"

// Fontconfig and D-Bus keep caches for the life of the process that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

int main(int argc, char** argv) { return vistrel::testing::RunQtTests(argc, argv); }
