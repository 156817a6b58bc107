#pragma once
// A run of failed writes told once, not once per lost item: a full disk fails every
// frame of every camera, and one line per frame would flood the log that has to say
// so. The run is reported when it starts, counted once a minute while it lasts, and
// reported again when a write succeeds; each line says when the disk is full.
#include <cstdint>
#include <exception>
#include <string>

#include "core/platform/Errors.h"

namespace vistrel {

// "Stream I/O error" of a record file whose transfer the system refused, with the
// system's code kept: a full disk must be told apart from a damaged file.
class EStreamIOError : public Exception {
 public:
  explicit EStreamIOError(int code) : Exception("Stream I/O error"), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// Whether the error is a full disk or an exhausted quota (an EOSError with that code,
// or a message that carries the system's text for it).
bool IsDiskFullError(const std::exception& error);

class TWriteFailureRun {
 public:
  // items names what is lost in the lines ("frames", "events").
  explicit TWriteFailureRun(int64_t intervalMs = 60000, std::string items = "frames")
      : intervalMs_(intervalMs), items_(std::move(items)) {}
  // The text to log for a failed write at nowMs, or "" when it is only counted.
  // `lost` items were lost by it (0: an attempt that loses nothing by itself, such as
  // a record file that cannot be created while the frames wait).
  std::string Failed(const std::exception& error, int64_t nowMs, int64_t lost = 1);
  // Items lost meanwhile in another way (a full queue): counted in the run.
  void AddLost(int64_t n) {
    lost_ += n;
    unreported_ += n;
  }
  // The text that ends a run, or "" when no run was going on.
  std::string Succeeded();
  bool Failing() const { return failing_; }
  int64_t Lost() const { return lost_; }

 private:
  int64_t intervalMs_;
  std::string items_;
  bool failing_ = false;
  bool diskFull_ = false;
  int64_t lost_ = 0;        // in the whole run
  int64_t unreported_ = 0;  // since the last line
  int64_t lastLine_ = 0;
};

}  // namespace vistrel
