#pragma once
// A file opened for reading on behalf of a peer: a link is never followed and only
// a regular file is accepted, so a name that a peer chose cannot lead outside the
// folder it was joined to through a link planted there.
#include <cstdint>
#include <string>

#include "core/platform/Stream.h"

namespace vistrel {

class TNoFollowReadStream : public TStream {
 public:
  // Raises EOSError "Cannot open file \"<name>\"" (ELOOP for a link, EINVAL for a
  // file that is not regular).
  explicit TNoFollowReadStream(const std::string& fileName);
  ~TNoFollowReadStream() override;
  TNoFollowReadStream(const TNoFollowReadStream&) = delete;
  TNoFollowReadStream& operator=(const TNoFollowReadStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace vistrel
