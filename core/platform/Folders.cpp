#include "core/platform/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) EOSError::RaiseLast("/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDir() {
  std::string path = ProgramPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string HomeDir() {
  std::string home = Env("VISTREL_HOME");
  return home.empty() ? ProgramDir() : WithoutTrailingSlash(home);
}

std::string DataDir() {
  std::string home = HomeDir();
  // What Windows kept in the shared temporary folder is private here; a home that
  // does not exist yet is created private as well.
  ForceDirectories(home, 0700);
  std::string data = (home == "/" ? std::string() : home) + "/data";
  EnsurePrivateDir(data);
  return data;
}

std::string RunDir() {
  std::string runtime = WithoutTrailingSlash(Env("XDG_RUNTIME_DIR"));
  // The runtime folder must be absolute; anything else is ignored as unset.
  std::string dir = !runtime.empty() && runtime[0] == '/' ? (runtime == "/" ? std::string() : runtime) + "/vistrel"
                                                          : "/tmp/vistrel-" + std::to_string(geteuid());
  EnsurePrivateDir(dir);
  return dir;
}

std::string UserConfigDir() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) {
    // getpwuid_r: another thread may be asking for an account at the same time.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return ".config";
  return (home.back() == '/' ? home : home + "/") + ".config";
}

void ForceDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return;
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    current = path.substr(0, slash);
    pos = slash + 1;
    if (current.empty() || current.back() == '/') continue;
    if (mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw EOSError(e == EEXIST ? ENOTDIR : e, current);
  }
}

void EnsurePrivateDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    if (e == ENOENT) {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0) ForceDirectories(path.substr(0, slash), 0755);
      if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) EOSError::RaiseLast(path);
    } else if (e != EEXIST) {
      throw EOSError(e, path);
    }
  }
  // Checked through a descriptor opened without following links, so that the folder
  // checked is the folder fixed: nobody can swap a link in between.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) throw Exception("Unsafe folder: " + path);
    EOSError::RaiseLast(path);
  }
  struct stat st {};
  bool safe = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  // Ours, but opened up (or narrowed by the umask): back to exactly 0700.
  if (safe && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) safe = false;
  close(fd);
  if (!safe) throw Exception("Unsafe folder: " + path);
}

bool ReadFolder(const std::string& folder, std::vector<TFolderEntry>& entries) {
  entries.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    entries.push_back({name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), (st.st_mode & S_IWUSR) != 0});
  }
  closedir(dir);
  return true;
}

}  // namespace vistrel
