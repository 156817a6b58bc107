// A new frame buffer filled the way a camera's read fills it: the cost per frame of
// the buffer itself (its allocation, and whatever it does before the bytes arrive).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/base/FrameBuffer.h"

using namespace vistrel;

namespace {

void BM_NewFrameBufferFilled(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> received(size, 0x5a);
  for (auto _ : state) {
    auto frame = NewFrameBuffer(size);
    std::memcpy(frame->data(), received.data(), size);
    TFrameBuffer shared = std::move(frame);
    benchmark::DoNotOptimize(shared);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// A 640x480 picture, and a busy 1080p one.
BENCHMARK(BM_NewFrameBufferFilled)->Arg(40 * 1024)->Arg(400 * 1024);

}  // namespace
