#pragma once
// What both server hosts (the main program and the console program) do with the video
// sources at their start: load the video-source file through the core, and start
// again, one after the other, the sources that ran at the last end (the core writes
// their running flags into the section "SK_VISTREL_VDMR" at its shutdown). Each such
// start is a one-shot timer of the core's timer module 1 that keeps the source's
// number, not the source, and looks it up when it ends: a source removed meanwhile is
// simply not started.
#include <cstdint>
#include <functional>
#include <string>

#include "core/capture/VideoSource.h"

namespace vistrel {

class Tdm_vcam_init;
class TVideoSourceManager;

struct TSourceRestorePlan {
  int32_t firstDelayMs = 5000;  // the first source
  int32_t stepMs = 2000;        // each next one this much later
  int32_t firstTimerId = 4096;
  int32_t timerIdStep = 1;  // timer ids first, first + step, ...
  // The log line (kind 0) for a scheduled source: its name and the delay in whole
  // seconds.
  std::function<std::string(const std::string& sourceName, int32_t seconds)> line;
};

// The source whose number reads as the same integer as `number`, or none. A key that
// is no whole number names no source (rather than source 0).
TVideoSourcePtr FindSourceByNumberValue(TVideoSourceManager& sources, const std::string& number);

// Loads the core's video-source file into its manager. A file that exists is loaded
// even when empty: a file that was not read whole is kept and never saved over.
void LoadCoreVideoSources(Tdm_vcam_init& core);

// Schedules the delayed starts (lines in file order, a value above 0 counts, a key
// naming no source does not advance the delays); the number scheduled. Errors are
// raised to the caller, the sources scheduled before stay scheduled.
int ScheduleSourceRestarts(Tdm_vcam_init& core, const TSourceRestorePlan& plan);

// A restart timer's end: starts the source with that number, unless the core is ending
// or the source is gone. Errors are logged as warnings.
void StartSourceByNumber(Tdm_vcam_init& core, const std::string& number);

}  // namespace vistrel
