#pragma once
// The end-to-end tests' side of a windowed program's UI probe (ui/UiProbe.h) and the
// pictures it leaves.
#include <cstdint>
#include <string>
#include <utility>

namespace vistrel::testing {

// One request to a windowed program's UI probe socket (VISTREL_UI_PROBE), tried again
// until the program answers or timeoutMs passes; "" when it never answered.
std::string ProbeRequest(const std::string& socketPath, const std::string& request, int timeoutMs = 30000);
// Width and height from a PNG file's header; {0, 0} when it is none.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path);

}  // namespace vistrel::testing
