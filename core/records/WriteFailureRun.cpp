/*
 * Turns failed writes into a few log lines, telling a full disk from other errors. The caller logs
 * the text when Failed or Succeeded returns one. Two counts run side by side, one for the whole
 * run and one since the last line.
 */
#include "core/records/WriteFailureRun.h"

#include <cerrno>
#include <cstring>

#include "core/platform/Errors.h"

namespace vistrel {

bool IsDiskFullError(const std::exception& error) {
  if (const auto* os = dynamic_cast<const EOSError*>(&error)) return os->Code() == ENOSPC || os->Code() == EDQUOT;
  if (const auto* io = dynamic_cast<const EStreamIOError*>(&error)) return io->Code() == ENOSPC || io->Code() == EDQUOT;
  // Wrapped errors keep only the text.
  const std::string message = error.what();
  for (int code : {ENOSPC, EDQUOT}) {
    // With "-" as its context the message has three characters before the system's text, which are
    // cut off here.
    const std::string text = EOSError(code, "-").Message().substr(3);  // the system's text alone
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string TWriteFailureRun::Failed(const std::exception& error, int64_t nowMs, int64_t lost) {
  const bool full = IsDiskFullError(error);
  if (!failing_) {
    failing_ = true;
    diskFull_ = full;
    lost_ = lost;
    unreported_ = 0;
    lastLine_ = nowMs;
    return std::string(error.what()) + (full ? " (the disk is full)" : "");
  }
  diskFull_ = full;
  lost_ += lost;
  unreported_ += lost;
  // The first failure's loss is left out of unreported_, as its own line told it; Succeeded still
  // counts it in lost_. Three single losses within a minute give one line, then "writing again; 3
  // frames were not written".
  if (nowMs - lastLine_ < intervalMs_) return {};
  std::string line = std::to_string(unreported_) + " more " + items_ + " not written" +
                     (diskFull_ ? ", the disk is full" : "") + " (last error: " + error.what() + ")";
  unreported_ = 0;
  lastLine_ = nowMs;
  return line;
}

std::string TWriteFailureRun::Succeeded() {
  if (!failing_) return {};
  failing_ = false;
  std::string line = "writing again; " + std::to_string(lost_) + " " + items_ + " were not written" +
                     (diskFull_ ? " because the disk was full" : "");
  lost_ = 0;
  unreported_ = 0;
  return line;
}

}  // namespace vistrel
