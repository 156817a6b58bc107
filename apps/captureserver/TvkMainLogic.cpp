/*
 * Keeps a bounded list of recent events in memory, fits a picture into the preview, and writes
 * errors to a size-limited file that is later sent line by line over HTTP. The append and the send
 * share no state but that file: one adds CR LF lines, the other splits them again and removes the
 * file. Both turn standard exceptions into a false result.
 */
#include "apps/captureserver/TvkMainLogic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/net/KelCoreHttp.h"
#include "core/platform/File.h"
#include "core/platform/Stream.h"
#include "core/records/VrmServer.h"

namespace vistrel {

void TTvkEventLines::Add(const std::string& text, TDateTime time) {
  // Making room before the insert keeps the list from ever exceeding the limit.
  if (static_cast<int>(lines_.size()) >= kTvkMaxEventLines) lines_.pop_back();
  lines_.push_front(FormatDateTime("dd.mm.yy hh.nn.ss", time) + "    " + text);
}

std::vector<std::string> TTvkEventLines::Numbered() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  // Counts down from the size: three lines get 3, 2, 1. Once the list is full the numbers stay 50
  // to 1, so an event's number drops as newer ones arrive.
  size_t number = lines_.size();
  for (const auto& line : lines_) out.push_back(std::to_string(number--) + ".   " + line);
  return out;
}

TTvkSize TvkPreviewSize(int width, int height) {
  // A picture without an area gives 0 x 0, which also keeps the divisions below from dividing by
  // zero.
  if (width <= 0 || height <= 0) return {};
  if (width >= height) {
    // 640 x 480 gives 189 * 480 / 640 = 141.75, rounded to 142.
    return {kTvkPreviewWidth, static_cast<int>(std::lround(double{kTvkPreviewWidth} * height / width))};
  }
  return {static_cast<int>(std::lround(double{kTvkPreviewWidth} * width / height)), kTvkPreviewHeight};
}

std::string TvkStartFailedText(const std::string& failed, const std::string& device, const std::string& message,
                               const std::string& checkOptions) {
  // The device's name stands between the quotes, so that the user sees which one failed.
  return failed + " \"" + device + "\". " + message + "\r\n" + checkOptions + ".";
}

std::string TvkErrorFileName(const std::string& dataFolder, const std::string& programPath) {
  // Only the last extension is dropped: "cam.srv.exe" gives "cam.srv.msg".
  return JoinPath(dataFolder, std::filesystem::path(programPath).stem().string() + ".msg");
}

bool AppendTvkErrorLine(const std::string& file, const std::string& text, TDateTime time) {
  try {
    const TFile out = TFile::Open(file, kFileWrite | kFileCreate | kFileNoFollow, 0600, file);
    const int64_t size = out.Size();
    const std::string line = FormatDateTime("dd.mm.yy hh.nn.ss", time) + "  " + text + "\r\n";
    // Checked with the whole new line before writing, so the limit never cuts a line; one that
    // ends exactly at the limit still fits.
    if (size + static_cast<int64_t>(line.size()) > kTvkErrorFileMaxBytes) return false;
    out.WriteAt(line.data(), static_cast<int64_t>(line.size()), size);
    return true;
  } catch (const std::exception&) {
    return false;  // the error file is no reason to fail whoever reported the error
  }
}

bool SendTvkErrorReports(const std::string& file, const std::string& address, const std::string& version,
                         TDateTime now) {
  if (address.empty()) return false;
  try {
    std::string text;
    {
      const TFile in = TFile::TryOpen(file, kFileRead | kFileNoFollow);
      if (!in.Valid()) return false;
      text.resize(static_cast<size_t>(kTvkErrorFileMaxBytes));
      // Shrinks the buffer to the bytes really read; a negative result counts as none.
      text.resize(static_cast<size_t>(std::max<int64_t>(0, in.ReadAt(text.data(), kTvkErrorFileMaxBytes, 0))));
    }
    int sent = 0;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      // Without a final line feed, find gives npos and the minimum takes the rest of the text as
      // the last line.
      end = std::min(text.find('\n', start), text.size());
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (sent++ >= kTvkMaxReportLines) break;
      if (line.size() > kTvkMaxReportLineBytes) line.resize(kTvkMaxReportLineBytes);
      // All requests of one run carry the same time, since now is passed in once.
      const std::string url =
          JoinUrlPath(address, kVrmWebReportScript) +
          BuildUrlQuery({UrlParam("gvsw", "11", true), UrlParam("gvpstid", GetComputerNameStr(), true),
                         UrlParam("gvptdt", FormatDateTime("yyyymmddhhnnsszzz", now), true),
                         UrlParam("gvpemg", line, true), UrlParam("gvver", version, true)});
      // One connection per request; the answer is read and dropped.
      TKelCoreHttp http;
      if (LowerCaseAscii(url).rfind("https:", 0) == 0) http.SetIntercept(std::make_shared<TKelSSLIntercept>());
      TMemoryStream reply;
      http.Get(url, reply);
    }
    // Reached only when no request threw; after a failure the lines already sent go out again with
    // the next run.
    RemoveFile(file);
    return true;
  } catch (const std::exception&) {
    return false;  // the file stays for the next run
  }
}

}  // namespace vistrel
