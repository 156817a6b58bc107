#pragma once
// The answer of a program started with "/getmainformcaption" <handle>: its main
// window's caption, sent to the asking window as WM_COPYDATA and followed by the end
// of the program. Each program answers with a code of its own.
#include <cstdint>
#include <string>

namespace vistrel {

constexpr const char* kCaptionRequestSwitch = "/getmainformcaption";

// True when the first argument asks for the caption; its letter case does not matter.
bool IsCaptionRequest(const std::string& firstArgument);
// Sends the caption with its terminating zero to the window whose handle is given in
// decimal. False when the handle is not a decimal number above 0 or nobody answered.
bool SendCaptionReply(const std::string& handleText, uint32_t code, const std::string& caption);

}  // namespace vistrel
