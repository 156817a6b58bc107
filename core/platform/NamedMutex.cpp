#include "core/platform/NamedMutex.h"

#include <cerrno>

#include "core/platform/Errors.h"
#include "core/platform/Folders.h"

namespace vistrel {

bool IsValidRunName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

namespace {

std::string LockPath(const std::string& name) { return RunDir() + "/" + name + ".lock"; }

}  // namespace

std::unique_ptr<TNamedMutex> TNamedMutex::Create(const std::string& name, bool& alreadyExists) {
  alreadyExists = false;
  if (!IsValidRunName(name)) throw Exception("Invalid mutex name: " + name);
  const std::string path = LockPath(name);
  // The file stays when the holder ends; only the lock on it counts.
  TFile file = TFile::Open(path, kFileReadWrite | kFileCreate | kFileNoFollow, 0600, path);
  if (!file.TryLock(TFileLockKind::Exclusive)) {
    const int e = errno;
    if (e != EAGAIN && e != EACCES) throw EOSError(e, path);
    alreadyExists = true;
    return std::unique_ptr<TNamedMutex>(new TNamedMutex(TFile(), false));
  }
  return std::unique_ptr<TNamedMutex>(new TNamedMutex(std::move(file), true));
}

bool TNamedMutex::Exists(const std::string& name) {
  if (!IsValidRunName(name)) return false;
  const TFile file = TFile::TryOpen(LockPath(name), kFileRead | kFileNoFollow | kFileNonBlock);
  if (!file.Valid()) return false;  // never created, so never held
  // Asks whether a write lock could be taken; takes nothing.
  return file.IsLockedElsewhere(TFileLockKind::Exclusive);
}

TNamedMutex::~TNamedMutex() { Release(); }

void TNamedMutex::Release() {
  file_.Close();  // closing the last descriptor of the description drops the lock
  owned_ = false;
}

}  // namespace vistrel
