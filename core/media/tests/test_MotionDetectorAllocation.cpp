// The detector runs on every frame of every camera: once the picture size is
// stable it must not allocate. This program counts every allocation it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/media/MotionDetector.h"

namespace {
std::atomic<long> gAllocations{0};
void* Counted(size_t size) {
  gAllocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return Counted(size); }
void* operator new[](size_t size) { return Counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace vistrel;

TEST(MotionDetectorAllocation, NothingPerFrameOnceBothGridsExist) {
  TPicture a(640, 480), b(640, 480);
  a.Fill(100, 100, 100);
  b.Fill(100, 100, 100);
  for (int y = 200; y < 300; ++y)
    for (int x = 0; x < 640 * 3; ++x) b.ScanLine(y)[x] = 200;
  TMotionDetector d(3, nullptr);
  d.SetArea({10, 10, 600, 400}, 640, 480);
  d.SetAreaEnabled(true);
  d.WriteFrame(a);
  d.WriteFrame(b);
  const long before = gAllocations.load();
  for (int i = 0; i < 20; ++i) {
    d.WriteFrame(i % 2 ? a : b);
    (void)d.IsMotion();
  }
  EXPECT_EQ(gAllocations.load() - before, 0);
  // After ClearReference the kept blocks are reused as well.
  d.ClearReference();
  const long cleared = gAllocations.load();
  d.WriteFrame(a);
  d.WriteFrame(b);
  EXPECT_EQ(gAllocations.load() - cleared, 0);
}
