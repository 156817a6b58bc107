// Packet payloads read from untrusted bytes (remote consoles, the relay service,
// other installations). The first byte chooses what is read: 0 to 18 a packet of
// that type id, 19 an envelope, 20 a relay transport, 21 an account answer, 22 a
// query condition, 23 a thumbnail list. What reads must write, and what it writes
// must read back and write again to the same bytes (after two passes: a log list
// comes back in reverse order from each pass, as peers expect). Packets that carry
// log entries are only read and written again: an entry names its own kind, and an
// entry whose kind field names another class reads back as that class.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "core/platform/Errors.h"
#include "core/records/VrmPacket.h"

using namespace vistrel;

namespace {

bool CarriesLogEntries(const void* p) {
  const auto* packet = static_cast<const TVrmPacket*>(p);
  if (const auto* t = dynamic_cast<const TRlyTransportPacket*>(packet)) packet = t->GetEnvelope();
  if (const auto* e = dynamic_cast<const TRwcPacket*>(packet)) packet = e->GetInner();
  return dynamic_cast<const TVrmPacketGetLogInfoListRes*>(packet) || dynamic_cast<const TVrmPacketLogInfo*>(packet);
}

template <class T>
void RoundTrip(const std::function<std::unique_ptr<T>()>& make, TStream& in) {
  auto first = make();
  if (!first) return;
  first->ReadFromStream(in);
  TMemoryStream once;
  try {
    first->WriteToStream(once);
  } catch (const Exception&) {
    return;  // a time stamp outside the years 1 to 9999 cannot be written again
  }
  if constexpr (std::is_base_of_v<TVrmPacket, T>) {
    if (CarriesLogEntries(first.get())) return;
  }
  TMemoryStream* previous = &once;
  TMemoryStream passes[2];
  for (auto& pass : passes) {
    previous->SetPosition(0);
    auto again = make();
    again->ReadFromStream(*previous);
    again->WriteToStream(pass);
    previous = &pass;
  }
  if (passes[1].Bytes() != once.Bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReadOnlyMemoryStream in(data + 1, static_cast<int64_t>(size - 1));
  const int selector = data[0];
  try {
    if (selector <= 18) {
      RoundTrip<TVrmPacket>([&] { return CreateVrmPacket(selector); }, in);
    } else if (selector == 19) {
      RoundTrip<TRwcPacket>([] { return std::make_unique<TRwcPacket>(); }, in);
    } else if (selector == 20) {
      RoundTrip<TRlyTransportPacket>([] { return std::make_unique<TRlyTransportPacket>(); }, in);
    } else if (selector == 21) {
      RoundTrip<TRlyClientAccountGen>([] { return std::make_unique<TRlyClientAccountGen>(); }, in);
    } else if (selector == 22) {
      RoundTrip<TEventCond>([] { return std::make_unique<TEventCond>(); }, in);
    } else if (selector == 23) {
      RoundTrip<TThumbList>([] { return std::make_unique<TThumbList>(); }, in);
    }
  } catch (const Exception&) {
  }
  return 0;
}
