#pragma once
// Child programs and the process's own memory.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/Process.h"

namespace vistrel {

// Starts the program with an argument vector, never through a shell. With wait, waits
// without limit for it to end and gives its exit code through exitCode. A failed start
// or wait raises EOSError. show has no meaning for a Linux child (it opens its own
// windows or none) and is kept for the callers.
void RunProcess(const std::string& program, const std::vector<std::string>& args, bool wait, bool show,
                TProcessInformation& info, int* exitCode = nullptr);

// The process-memory query needs no binding on Linux; kept so that start-up code
// reads as before. The working set is the resident set size, 0 when unknown.
void InitProcessMemoryInfo();
uint32_t GetProcessWorkingSet();

}  // namespace vistrel
