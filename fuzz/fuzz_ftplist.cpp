// Feeds arbitrary bytes to the FTP listing parser, line by line, and checks what
// every parsed line must satisfy: the name is the end of the line, and only a line
// whose first word is digits and dashes counts as a DOS line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/server/FtpMod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const vistrel::TFtpListFileItem item = vistrel::ParseFtpListLine(line);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (item.Name.size() > line.size() ||
        line.compare(line.size() - item.Name.size(), item.Name.size(), item.Name) != 0)
      std::abort();
    if (item.DosForm) {
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos || ((line[first] < '0' || line[first] > '9') && line[first] != '-')) std::abort();
    }
  }
  return 0;
}
