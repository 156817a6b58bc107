/*
 * Keeps a bounded history of free space for each folder: SetFolders() picks the entries, Sample()
 * fills them through the reader, and the drawing code reads the results.
 */
#include "ui/HddGraphsModel.h"

#include <algorithm>
#include <cstdio>

namespace vistrel {

// Rounds to the nearest: with total 3 and available 1 it is (2000 + 1) / 3 = 667, not 666.
int THddDisk::UsedPerMille() const {
  if (!known || total == 0) return 0;
  const uint64_t used = total - std::min(available, total);
  return static_cast<int>((used * 1000 + total / 2) / total);
}

THddGraphsModel::THddGraphsModel(THddSpaceReader reader) : reader_(std::move(reader)) {}

void THddGraphsModel::SetFolders(const std::vector<std::string>& folders) {
  std::vector<THddDisk> disks;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    auto same = [&](const THddDisk& d) { return d.path == folder; };
    // Dropping duplicates before the lookup also means that an old entry is moved from at most
    // once.
    if (std::any_of(disks.begin(), disks.end(), same)) continue;
    const auto kept = std::find_if(disks_.begin(), disks_.end(), same);
    disks.push_back(kept != disks_.end() ? std::move(*kept) : THddDisk{folder});
  }
  disks_ = std::move(disks);
}

void THddGraphsModel::Sample() {
  for (THddDisk& disk : disks_) {
    uint64_t available = 0, total = 0;
    // A missing reader or a total of 0 counts as unreadable, which keeps the division below from
    // dividing by zero.
    disk.known = reader_ && reader_(disk.path, available, total) && total > 0;
    // Capped at the total, so the percentage stays within 0 to 100.
    disk.available = disk.known ? std::min(available, total) : 0;
    disk.total = disk.known ? total : 0;
    // An unreadable sample keeps its place in time, as a gap.
    disk.freePercent.push_back(disk.known ? static_cast<int>(disk.available * 100 / disk.total) : -1);
    while (disk.freePercent.size() > kHistory) disk.freePercent.pop_front();
  }
}

std::string FormatDiskSpace(uint64_t available, uint64_t total) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB / %.1f GB", static_cast<double>(available) / kGiB,
                static_cast<double>(total) / kGiB);
  return text;
}

}  // namespace vistrel
