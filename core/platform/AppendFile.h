#pragma once
// Appending whole lines to a file that several writers (threads and programs) share:
// each call opens the file with O_APPEND, so every write lands at the end of the
// file as it is at that moment and lines of different writers never overwrite each
// other, then closes it again.
#include <string>

namespace vistrel {

// Creates the file when missing (mode 0644 before the umask), appends the bytes with
// one write (retried after an interruption or a short write) and closes the file.
// Raises EOSError with the path as context when the file cannot be opened or written.
void AppendToFile(const std::string& path, const std::string& bytes);

}  // namespace vistrel
