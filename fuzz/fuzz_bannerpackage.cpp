// Reads the input bytes as a banner package (".rbn"), as the main program reads one
// that the banner downloader fetched from the maker's server.
#include <cstdint>

#include "core/net/BannerUpdate.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
  TBannerPackage package;
  try {
    package.LoadFromStream("fuzz.rbn", input);
  } catch (const Exception&) {
  }
  return 0;
}
