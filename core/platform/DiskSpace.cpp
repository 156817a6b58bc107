/*
 * Reports file system space from statvfs block counts; both results are zero after a failure.
 */
#include "core/platform/DiskSpace.h"

#include <sys/statvfs.h>

namespace vistrel {

bool GetDiskSpace(const std::string& path, uint64_t& available, uint64_t& total) {
  available = 0;
  total = 0;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // The counts are in units of f_frsize, not f_bsize; widening first keeps the product in 64 bits.
  available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return true;
}

}  // namespace vistrel
