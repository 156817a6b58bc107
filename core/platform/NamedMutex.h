#pragma once
// Named mutexes become lock files <rundir>/<NAME>.lock held with open-file-description
// locks, released when the holder ends, even by a crash.
#include <memory>
#include <string>

namespace vistrel {

class TNamedMutex {
 public:
  // Takes the lock; alreadyExists is set when another holder has it (then the
  // returned object holds nothing, like a second handle of an existing mutex).
  static std::unique_ptr<TNamedMutex> Create(const std::string& name, bool& alreadyExists);
  // Does a holder exist? A probe that takes nothing (F_OFD_GETLK).
  static bool Exists(const std::string& name);
  ~TNamedMutex();
  bool Owned() const { return owned_; }
  // Releases the lock early.
  void Release();

 private:
  TNamedMutex(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace vistrel
