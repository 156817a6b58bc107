#pragma once
// Named mutexes become lock files <rundir>/<NAME>.lock held with open-file-description
// locks, released when the holder ends, even by a crash.
#include <memory>
#include <string>

#include "core/platform/File.h"

namespace vistrel {

// Names of run-folder objects (lock files, instance sockets) may come from a command
// line: they name a file in the run folder and nothing else.
bool IsValidRunName(const std::string& name);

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
  TNamedMutex(TFile file, bool owned) : file_(std::move(file)), owned_(owned) {}
  TFile file_;
  bool owned_;
};

}  // namespace vistrel
