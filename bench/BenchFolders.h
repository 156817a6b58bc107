#pragma once
// Folders of the benchmarks that record: on /dev/shm where there is one, so that the
// disk's flush (its own benchmark, bench_recordmodule) is not counted as the frame
// path's cost.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vistrel::bench {

inline std::string TempFolder(const char* what) {
  const bool shm = std::filesystem::is_directory("/dev/shm");
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(shm ? "/dev/shm" : (t && *t ? t : "/tmp")) + "/vistrel-" + what + "-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

// The program's home (VISTREL_HOME): one for the whole run, since the configuration
// keeps the first home it reads; removed at the program's end.
inline const std::string& Home() {
  struct Folder {
    Folder() : path(TempFolder("home")) { ::setenv("VISTREL_HOME", path.c_str(), 1); }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
  };
  static const Folder home;
  return home.path;
}

}  // namespace vistrel::bench
