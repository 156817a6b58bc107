#pragma once
// One piece of a gathered write (a file's writev, a socket's sendmsg): bytes that
// stay where they are while the write runs.
#include <cstddef>

namespace vistrel {

struct TByteSlice {
  const void* Data;
  size_t Size;
};

}  // namespace vistrel
