#include "apps/captureserver/TvkMainLogic.h"

#include <cmath>

#include "core/base/DateUtils.h"

namespace vistrel {

void TTvkEventLines::Add(const std::string& text, TDateTime time) {
  if (static_cast<int>(lines_.size()) >= kTvkMaxEventLines) lines_.pop_back();
  lines_.push_front(FormatDateTime("dd.mm.yy hh.nn.ss", time) + "    " + text);
}

std::vector<std::string> TTvkEventLines::Numbered() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  size_t number = lines_.size();
  for (const auto& line : lines_) out.push_back(std::to_string(number--) + ".   " + line);
  return out;
}

TTvkSize TvkPreviewSize(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (width >= height) {
    return {kTvkPreviewWidth, static_cast<int>(std::lround(double{kTvkPreviewWidth} * height / width))};
  }
  return {static_cast<int>(std::lround(double{kTvkPreviewWidth} * width / height)), kTvkPreviewHeight};
}

std::string TvkStartFailedText(const std::string& failed, const std::string& device, const std::string& message,
                               const std::string& checkOptions) {
  // The device's name stands between the quotes, so that the user sees which one failed.
  return failed + " \"" + device + "\". " + message + "\r\n" + checkOptions + ".";
}

}  // namespace vistrel
