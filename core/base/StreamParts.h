#pragma once
// Pieces of the stream encoding that records, log entries and payloads share: the
// reserved zero integers that end most parts, and the per-class error text of a
// part that failed to be written or read.
#include <cstdint>
#include <string>

#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {

// Reserved zero integers: written as zeros, read and skipped.
void WriteZeros(TStream& s, int count);
void SkipZeros(TStream& s, int count);

// Runs body; any failure is raised again as prefix + the shared stream error text
// ("LogInfo - stream read/write error").
template <class F>
void StreamIo(const char* prefix, F&& body) {
  try {
    body();
  } catch (const Exception&) {
    throw Exception(prefix + GetVtsLangText(VTSLANG_STREAMERROR));
  }
}

}  // namespace vistrel
