// A recorder process killed at a random moment: the repaired file must hold every
// frame that was fully written before the kill, in order, for every camera.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "core/platform/Errors.h"
#include "core/records/CustomJpegStream.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;

namespace {

constexpr int kCameras = 3;

// Frame i of a run: its camera and its picture bytes follow from the seed alone, so
// the parent knows what the child wrote.
int CameraOf(uint32_t seed, uint32_t i) { return static_cast<int>((seed * 2654435761u + i * 40503u) >> 7) % kCameras; }

std::string PictureOf(uint32_t seed, uint32_t i) {
  std::mt19937 g(seed * 1000003u + i);
  std::string p(static_cast<size_t>(200 + g() % 60000), '\0');
  for (auto& c : p) c = static_cast<char>(g());
  return p;
}

[[noreturn]] void RunChild(const std::string& path, uint32_t seed, int reportFd) {
  try {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(path, jsmCreate);
    for (uint32_t i = 0;; ++i) {
      const std::string pic = PictureOf(seed, i);
      TMemoryStream jpeg(std::vector<uint8_t>(pic.begin(), pic.end()));
      s.WriteCameraFrame(jpeg, "Camera-" + std::to_string(CameraOf(seed, i)), nullptr, 1000 + i);
      // Only now is the frame fully written (and on the disk).
      if (::write(reportFd, &i, sizeof i) != sizeof i) break;
    }
  } catch (...) {
  }
  ::_exit(1);
}

}  // namespace

TEST(RecordFileCrash, RepairKeepsEveryFrameWrittenBeforeTheKill) {
  std::mt19937 rng(12011);
  int repairedWithFrames = 0;
  for (int iteration = 0; iteration < 16; ++iteration) {
    vistrel::testing::TempDir dir;
    const std::string path = dir.File("VTS20240131235959123.jfw");
    const uint32_t seed = rng();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(path, seed, fds[1]);
    }
    ::close(fds[1]);
    // Early kills catch the header half-written; the others wait for a random number
    // of frames (progress, not time, so a busy machine does not change the test) and
    // then land anywhere in the frames and links that follow.
    uint32_t reported = 0, last = 0;
    if (iteration % 6 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    } else {
      const uint32_t target = 1 + rng() % 40;
      while (reported < target) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1 || ::read(fds[0], &last, sizeof last) != sizeof last) break;
        reported = last + 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
    while (::read(fds[0], &last, sizeof last) == sizeof last) reported = last + 1;
    ::close(fds[0]);

    TIndexedFileJpegMultiFrameStream s;
    s.SetRepairPauseMs(0);
    try {
      s.Open(path, jsmRepair);
    } catch (const Exception& e) {
      // Only a file killed before its first frame may lack a whole header.
      ASSERT_EQ(reported, 0u) << e.Message();
      continue;
    }
    // Found frames are the first F frames of the run, F >= the frames reported.
    std::map<std::string, std::vector<uint32_t>> byKey;
    std::vector<int> keyOfCamera(kCameras, -1);
    int keys = 0;
    size_t found = 0;
    std::vector<std::string> names;
    s.GetCameraNames(names);
    for (int k = 0; k < s.CameraCount(); ++k) {
      s.SelectCamera(k);
      s.First();
      while (!s.Eof()) {
        byKey[names[static_cast<size_t>(k)]].push_back(static_cast<uint32_t>(s.FrameTimeMs() - 1000));
        ++found;
        s.Next();
      }
    }
    ASSERT_GE(found, reported) << "iteration " << iteration;
    std::map<std::string, std::vector<uint32_t>> expected;
    for (uint32_t i = 0; i < found; ++i) {
      const int cam = CameraOf(seed, i);
      if (keyOfCamera[static_cast<size_t>(cam)] < 0) keyOfCamera[static_cast<size_t>(cam)] = keys++;
      expected[std::to_string(keyOfCamera[static_cast<size_t>(cam)])].push_back(i);
    }
    ASSERT_EQ(byKey, expected) << "iteration " << iteration << ", " << reported << " reported";
    // And each picture is the one written.
    for (int k = 0; k < s.CameraCount(); ++k) {
      s.SelectCamera(k);
      s.First();
      while (!s.Eof()) {
        ASSERT_EQ(s.FrameJpeg(), PictureOf(seed, static_cast<uint32_t>(s.FrameTimeMs() - 1000)));
        s.Next();
      }
    }
    if (found > 0) ++repairedWithFrames;
  }
  // The run must have exercised repairs of files that held frames.
  EXPECT_GE(repairedWithFrames, 12);
}
