#pragma once
// What the disk graph window shows: for each disk (a folder the program writes to)
// its space now and the free share of the last samples. Plain C++, so tests drive
// it with their own numbers.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vistrel {

// Free space of the file system holding a path: GetDiskSpace's shape.
using THddSpaceReader = std::function<bool(const std::string& path, uint64_t& available, uint64_t& total)>;

struct THddDisk {
  std::string path;
  bool known = false;  // the last sample could be read
  uint64_t available = 0, total = 0;
  std::deque<int> freePercent;  // oldest first, at most THddGraphsModel::kHistory
  int UsedPerMille() const;
};

class THddGraphsModel {
 public:
  // One sample every 10 s: the history spans ten minutes.
  static constexpr size_t kHistory = 60;

  explicit THddGraphsModel(THddSpaceReader reader);
  // The folders to watch, once each (an empty path is left out); a folder watched
  // before keeps its history.
  void SetFolders(const std::vector<std::string>& folders);
  // Reads every disk once and adds the free share to its history.
  void Sample();
  const std::vector<THddDisk>& Disks() const { return disks_; }

 private:
  THddSpaceReader reader_;
  std::vector<THddDisk> disks_;
};

// "12.3 GB / 100.0 GB", one decimal, units of 2^30 bytes.
std::string FormatDiskSpace(uint64_t available, uint64_t total);

}  // namespace vistrel
