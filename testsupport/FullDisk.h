#pragma once
// A full disk under a folder, played through the file layer's test hook instead of
// filling a real one: while the object lives, every write to a file below the folder
// fails with ENOSPC.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/platform/File.h"

namespace vistrel::testing {

class ScopedFullDisk {
 public:
  explicit ScopedFullDisk(const std::string& folder) {
    const std::string below = std::filesystem::canonical(folder).string() + "/";
    SetFileWriteErrorForTests([below](int fd) {
      char path[4096];
      const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
      return n > 0 && std::string(path, static_cast<size_t>(n)).rfind(below, 0) == 0 ? ENOSPC : 0;
    });
  }
  ~ScopedFullDisk() { SetFileWriteErrorForTests({}); }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;
};

}  // namespace vistrel::testing
