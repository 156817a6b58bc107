/*
 * Recognises the request for the caption and sends the answer through SendCopyData once the handle
 * text has been read in full.
 */
#include "core/platform/CaptionReply.h"

#include <strings.h>

#include <charconv>

#include "core/platform/CopyData.h"

namespace vistrel {

bool IsCaptionRequest(const std::string& firstArgument) {
  return strcasecmp(firstArgument.c_str(), kCaptionRequestSwitch) == 0;
}

bool SendCaptionReply(const std::string& handleText, uint32_t code, const std::string& caption) {
  uint32_t handle = 0;
  const char* end = handleText.data() + handleText.size();
  const auto [stop, error] = std::from_chars(handleText.data(), end, handle);
  // "12x" stops before its end and is refused, as are "0" and a number beyond 32 bits.
  if (handleText.empty() || error != std::errc() || stop != end || handle == 0) return false;
  const std::string data = caption + '\0';
  int32_t result = 0;
  return SendCopyData(handle, code, data.data(), data.size(), result);
}

}  // namespace vistrel
