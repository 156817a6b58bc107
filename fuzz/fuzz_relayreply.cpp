// Feeds arbitrary text to the parser of the relay address reply and checks what
// every parse must satisfy: one item more than there are '#' (none for a blank
// text), and a lookup never returns more than the text held.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/server/RlyClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vistrel::TGvResValuesList list(text);
  const size_t hashes = static_cast<size_t>(std::count(text.begin(), text.end(), '#'));
  if (list.Count() != 0 && static_cast<size_t>(list.Count()) != hashes + 1) std::abort();
  if (list.Count() == 0 && hashes != 0) std::abort();
  for (const char* name : {"RESULT", "vsvhost", "vsvport", ""}) {
    if (list.GetValue(name).size() > text.size()) std::abort();
  }
  for (int i = 0; i < list.Count(); ++i) (void)list.GetValue(list.Item(i).Name);
  return 0;
}
