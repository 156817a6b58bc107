#pragma once
// What the camera server's main window computes, without a toolkit: the event lines,
// the preview size, the texts of a failed start, the error file and its reports.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"

namespace vistrel {

constexpr int kTvkMaxEventLines = 50;
// The window hides after this long without the user's activity.
constexpr int64_t kTvkHideAfterMs = 300000;
constexpr int kTvkHideCheckMs = 10000;
constexpr int kTvkPreviewWidth = 189;
constexpr int kTvkPreviewHeight = 181;

// The event lines, newest first, at most 50.
class TTvkEventLines {
 public:
  // "dd.mm.yy hh.nn.ss" + four blanks + the text, inserted first; the oldest goes
  // when 50 are kept.
  void Add(const std::string& text, TDateTime time);
  const std::deque<std::string>& Lines() const { return lines_; }
  // For the event window: each line numbered from the oldest (the newest has the
  // highest number) + ".   " + the line, newest first.
  std::vector<std::string> Numbered() const;
  void Clear() { lines_.clear(); }

 private:
  std::deque<std::string> lines_;
};

struct TTvkSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const TTvkSize&) const = default;
};
// A picture wider than high (or square) is shown 189 wide, a higher one 181 high.
TTvkSize TvkPreviewSize(int width, int height);

// The message of a start that failed.
std::string TvkStartFailedText(const std::string& failed, const std::string& device, const std::string& message,
                               const std::string& checkOptions);

// The error file: the data folder joined with the program's file name and ".msg". It
// stops growing at this size: the first errors explain the later ones, and a program
// failing in a loop must not fill the disk.
constexpr int64_t kTvkErrorFileMaxBytes = 64 * 1024;
// One report run sends at most this many lines, each cut to this many bytes.
constexpr int kTvkMaxReportLines = 100;
constexpr size_t kTvkMaxReportLineBytes = 1024;
// The reply to "/getmainformcaption" carries this code.
constexpr uint32_t kTvkCaptionReplyCode = 7;

std::string TvkErrorFileName(const std::string& dataFolder, const std::string& programPath);
// Appends "dd.mm.yy hh.nn.ss" + two blanks + the text + CR LF to the file (created
// private). False when it was not written: the file is full, or it cannot be written.
bool AppendTvkErrorLine(const std::string& file, const std::string& text, TDateTime time);
// Sends each line of the error file by an HTTP GET to the maker's report script at the
// address, then deletes the file. An empty address sends nothing. A request that fails
// ends the run and keeps the file for the next one. True when the file was sent whole.
bool SendTvkErrorReports(const std::string& file, const std::string& address, const std::string& version,
                         TDateTime now);

}  // namespace vistrel
