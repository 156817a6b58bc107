// Log entries and entry lists read from untrusted bytes (event records, packets).
// The first byte chooses what is read: with bit 7 set a whole list, otherwise one
// entry of that kind. An entry that reads must write back and read again to the
// same bytes, and its frames must stay inside its data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/platform/Errors.h"
#include "core/records/BaseLogInfo.h"

using namespace vistrel;

namespace {

std::string BytesOf(const TBaseLogInfo& e) {
  TMemoryStream s;
  e.WriteToStream(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// The factory kind that makes an entry of e's class (an entry's own kind field may
// name another class).
int ClassKind(const TBaseLogInfo& e) {
  if (dynamic_cast<const TPowerMessageLogInfo*>(&e)) return claiPowerMessage;
  switch (e.GetClassType()) {
    case TLogInfoClass::CameraInfo:
      return claiCameraInfo;
    case TLogInfoClass::MotionLogInfo:
      return claiMotion;
    case TLogInfoClass::AlarmLogInfo:
      return claiAlarm;
    case TLogInfoClass::AlarmLogInfoFrameSequence:
      return claiAlarmFrameSequence;
    default:
      return e.GetKind();
  }
}

void Exercise(const TBaseLogInfo& e) {
  (void)e.GetDisplayText();
  (void)e.GetIcon();
  (void)e.GetKindName();
  const std::string once = BytesOf(e);
  TMemoryStream again(std::vector<uint8_t>(once.begin(), once.end()));
  auto copy = CreateLogInfo(ClassKind(e));
  copy->ReadFromStream(again);
  if (BytesOf(*copy) != once) std::abort();
  (void)BytesOf(*e.Clone());
  if (const auto* f = dynamic_cast<const TAlarmLogInfoFrameSequence*>(&e)) {
    TMemoryStream frame;
    int64_t total = 0;
    for (int i = 0; i < f->FrameCount(); ++i) {
      if (!f->GetFrameImage(i, frame)) std::abort();
      total += frame.GetSize();
    }
    if (f->FrameCount() > 0 && total > static_cast<int64_t>(f->FrameData().Bytes().size())) std::abort();
    if (f->GetFrameImage(f->FrameCount(), frame)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReadOnlyMemoryStream in(data + 1, static_cast<int64_t>(size - 1));
  try {
    if (data[0] & 0x80) {
      TLogInfoList list;
      try {
        list.ReadFromStream(in);
      } catch (const Exception&) {
      }
      for (int i = 0; i < list.Count(); ++i) Exercise(*list.GetItem(i));
      TMemoryStream out;
      list.WriteToStream(out);
    } else {
      auto entry = CreateLogInfo(data[0]);
      entry->ReadFromStream(in);
      Exercise(*entry);
    }
  } catch (const Exception&) {
  }
  return 0;
}
