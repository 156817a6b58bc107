#pragma once
// The lines of the guardian's log window: newest on top, at most 101 (a line added to
// a full list pushes out the oldest), so a guardian that runs for months keeps a
// window of bounded size.
#include <cstddef>
#include <deque>
#include <string>

namespace vistrel {

class TWdgLogList {
 public:
  static constexpr size_t kMaxLines = 101;

  // True when the oldest line went.
  bool Add(const std::string& line) {
    bool dropped = false;
    if (lines_.size() > kMaxLines - 1) {
      lines_.pop_back();
      dropped = true;
    }
    lines_.push_front(line);
    return dropped;
  }
  const std::deque<std::string>& Lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

}  // namespace vistrel
