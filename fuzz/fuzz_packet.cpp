// Feeds arbitrary bytes, in chunks whose sizes the input chooses, to the packet
// parser of the remote-console protocol and checks every delivered packet.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/Checksum.h"
#include "core/net/BaseCommunicationProtocol.h"

namespace {

class SinkProtocol : public vistrel::TBaseCommunicationProtocol {
 public:
  SinkProtocol() : TBaseCommunicationProtocol(vistrel::kSyncIdRemoteConsole) {}
  void SendRaw(const uint8_t*, int64_t) override {}
  std::string GetPeerAddress() override { return {}; }
  bool IsConnected() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkProtocol protocol;
  protocol.SetOnPacket(
      [](vistrel::TBaseCommunicationProtocol&, const vistrel::TPacketHeader& h, vistrel::TMemoryStream& payload) {
        if (payload.GetSize() != static_cast<int64_t>(h.PayloadLength)) std::abort();
        if (vistrel::CalcChecksum(payload.Memory(), payload.Bytes().size()) != h.Checksum) std::abort();
        if (h.SyncId != vistrel::kSyncIdRemoteConsole) std::abort();
      });
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t pos = 1; pos < size; pos += chunk) {
    const size_t n = pos + chunk > size ? size - pos : chunk;
    protocol.AddReceivedData(data + pos, static_cast<int64_t>(n));
    // Whatever is left waits for one frame at most, or is a possible sync id start.
    if (protocol.PendingBytes() > static_cast<int64_t>(size)) std::abort();
  }
  return 0;
}
