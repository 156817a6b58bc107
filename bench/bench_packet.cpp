// Packet parsing: steady traffic of framed packets arriving in 32 KB socket reads,
// and a stream of bytes that holds no frame at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/Checksum.h"
#include "core/net/BaseCommunicationProtocol.h"

namespace {

// Measures how fast received bytes are turned into packets by the base protocol class, with no
// socket involved. Frames are built in memory, cut into pieces the size of a socket read and
// pushed through AddReceivedData, and the packet handler merely counts. The subclass fills in the
// transport methods with stubs, so the time measured is that of the receiving side.
class NullProtocol : public vistrel::TBaseCommunicationProtocol {
 public:
  NullProtocol() : TBaseCommunicationProtocol(vistrel::kSyncIdRemoteConsole) {}
  void SendRaw(const uint8_t*, int64_t) override {}
  std::string GetPeerAddress() override { return {}; }
  bool IsConnected() override { return true; }
};

// The payload repeats every 256 bytes, since the cast keeps the low eight bits of i * 31: byte 9
// is 279 - 256 = 23. The checksum and length must describe this very payload, so both are set
// before the header is written in front of it.
std::string Frame(size_t payloadSize) {
  std::string payload(payloadSize, '\0');
  for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<char>(i * 31);
  vistrel::TPacketHeader h;
  h.SyncId = vistrel::kSyncIdRemoteConsole;
  h.Checksum = vistrel::CalcChecksum(payload.data(), payload.size());
  h.Command = 80;
  h.PayloadLength = static_cast<uint32_t>(payloadSize);
  std::string frame(vistrel::kPacketHeaderSize, '\0');
  h.Write(reinterpret_cast<uint8_t*>(frame.data()));
  return frame + payload;
}

void BM_ParseFrames(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  // Holds whole frames only, at least 4 MiB of them, so every pass ends on a frame boundary and
  // one protocol object can serve all iterations.
  std::string traffic;
  while (traffic.size() < (4u << 20)) traffic += Frame(payload);
  NullProtocol p;
  size_t packets = 0;
  p.SetOnPacket(
      [&](vistrel::TBaseCommunicationProtocol&, const vistrel::TPacketHeader&, vistrel::TMemoryStream&) { ++packets; });
  for (auto _ : state) {
    // Reads ignore frame boundaries: a frame with a 65536-byte payload spans at least three of
    // them. The last read is cut to what is left.
    for (size_t pos = 0; pos < traffic.size(); pos += 32768) {
      p.AddReceivedData(traffic.data() + pos, static_cast<int64_t>(std::min<size_t>(32768, traffic.size() - pos)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic.size()));
  benchmark::DoNotOptimize(packets);
}
BENCHMARK(BM_ParseFrames)->Arg(0)->Arg(1024)->Arg(65536);

// One large frame (a 63 MB payload) arriving in 4 KB socket reads.
void BM_LargeFrameInSmallReads(benchmark::State& state) {
  const std::string frame = Frame(63u << 20);
  size_t packets = 0;
  for (auto _ : state) {
    // A new object for each iteration, so growing its receive storage from nothing is part of the
    // time.
    NullProtocol p;
    p.SetOnPacket([&](vistrel::TBaseCommunicationProtocol&, const vistrel::TPacketHeader&, vistrel::TMemoryStream&) {
      ++packets;
    });
    for (size_t pos = 0; pos < frame.size(); pos += 4096) {
      p.AddReceivedData(frame.data() + pos, static_cast<int64_t>(std::min<size_t>(4096, frame.size() - pos)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  benchmark::DoNotOptimize(packets);
}
BENCHMARK(BM_LargeFrameInSmallReads)->Unit(benchmark::kMillisecond);

void BM_ScanWithoutSyncId(benchmark::State& state) {
  // 1 MiB is exactly 32 reads of 32768 bytes, so the fixed read length below never runs past the
  // end.
  std::string noise(1 << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7) % 251);  // 0xff never occurs
  NullProtocol p;
  for (auto _ : state) {
    for (size_t pos = 0; pos < noise.size(); pos += 32768) p.AddReceivedData(noise.data() + pos, 32768);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * noise.size()));
}
BENCHMARK(BM_ScanWithoutSyncId);

}  // namespace
