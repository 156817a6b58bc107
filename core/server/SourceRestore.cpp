/*
 * Reads the saved state of the video sources back at start-up and turns it into delayed starts.
 * LoadCoreVideoSources has to run first, because ScheduleSourceRestarts matches each saved key
 * against the sources already in the manager. Both the scheduling and the later timer find a
 * source through the same numeric comparison, so the text form of a number need not match.
 */
#include "core/server/SourceRestore.h"

#include <charconv>

#include "core/base/StringTools.h"
#include "core/platform/File.h"
#include "core/server/VcamInit.h"

namespace vistrel {

namespace {

// A whole decimal number (blanks around it allowed); false for anything else.
bool ReadNumber(const std::string& text, int64_t& value) {
  const std::string t = TrimRightBlanks(TrimLeftBlanks(text));
  const char* begin = t.data();
  // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over here: "+7"
  // reads as 7.
  if (!t.empty() && t[0] == '+') ++begin;
  const char* end = t.data() + t.size();
  const auto [ptr, error] = std::from_chars(begin, end, value);
  // For "12a" the parse stops before end, so the text is refused as a whole and not read as 12.
  return begin != end && error == std::errc() && ptr == end;
}

}  // namespace

TVideoSourcePtr FindSourceByNumberValue(TVideoSourceManager& sources, const std::string& number) {
  int64_t wanted = 0;
  if (!ReadNumber(number, wanted)) return nullptr;
  for (int i = 0; i < sources.SourceCount(); ++i) {
    TVideoSourcePtr source = sources.GetSource(i);
    int64_t value = 0;
    if (source && ReadNumber(source->GetNumberText(), value) && value == wanted) return source;
  }
  return nullptr;
}

void LoadCoreVideoSources(Tdm_vcam_init& core) {
  TVideoSourceManager* sources = core.SourceManager();
  if (!sources) return;
  TMemoryStream stream;
  core.LoadVideoSourceFile(stream);
  if (stream.GetSize() > 0 || FileExists(core.VdsFileName())) {
    stream.SetPosition(0);
    sources->LoadFromStream(stream, core.VdsFileName());
  }
}

int ScheduleSourceRestarts(Tdm_vcam_init& core, const TSourceRestorePlan& plan) {
  TVideoSourceManager* sources = core.SourceManager();
  TVRavUvefig* config = core.Config();
  Tdm_threadtimer* timers = core.TimerModule1();
  if (!sources || !config || !timers) return 0;
  const auto states = config->IniFile().ReadSectionValues(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_VDMR));
  int32_t n = 0;
  for (const auto& [key, value] : states) {
    TVideoSourcePtr source = FindSourceByNumberValue(*sources, key);
    if (!source || StrToIntDef0(value) <= 0) continue;
    // n counts only scheduled sources. With the plan's defaults the third one gets 5000 + 2000 * 2
    // = 9000 ms and timer id 4098.
    const int32_t delay = plan.firstDelayMs + plan.stepMs * n;
    const std::string number = source->GetNumberText();
    Tdm_vcam_init* corePtr = &core;
    timers->AddTimer(
        0, delay, plan.firstTimerId + plan.timerIdStep * n, nullptr,
        [corePtr, number](int32_t, void*) { StartSourceByNumber(*corePtr, number); }, nullptr);
    if (plan.line) core.LogMsg(plan.line(source->GetName(), delay / 1000), claiMessage);
    ++n;
  }
  return n;
}

void StartSourceByNumber(Tdm_vcam_init& core, const std::string& number) {
  try {
    if (core.IsTerminating()) return;
    TVideoSourceManager* sources = core.SourceManager();
    if (!sources) return;
    // The second lookup, at the timer's end, sees the manager as it is now.
    if (TVideoSourcePtr source = FindSourceByNumberValue(*sources, number)) source->Start();
  } catch (const std::exception& e) {
    core.LogMsg(e.what(), claiWarning);
  }
}

}  // namespace vistrel
