// The console server under a load of IP cameras, as a user runs it: the server core
// as vtscon runs it (in a child process with a home of its own, its sources restored
// from the video-source file; they all start at once instead of 2 s apart) with N
// loopback MJPEG cameras at 640 x 480, 10 pictures a second, each picture stamped with
// its sequence number and send time (testsupport's MjpegStreamServer, in the parent
// process). Every camera polls every 100 ms, records continuously and has its motion
// detector on; the cameras either move (a square walks across a textured scene) or
// show a still scene.
//
//   BM_CameraLoad/<cameras>/<moving>
//
// Counters (over the measured window, after the warm-up):
//   "fps min", "fps median"   recorded pictures per second per camera (from the record
//                             files: each picture's stamp tells its camera)
//   "age max ms"              the age of the newest recorded picture at its worst: for
//                             each recorded picture, the time the next one was
//                             recorded minus this one's send time
//   "capture stops"           "snímání obrazu kamer bylo zastaveno" lines (the core
//                             stopped every source)
//   "reconnects"              connections a camera accepted beyond its first
//   "events lost"             the highest count the event log reported as lost
//   "recorder dropped"        frames a full record queue dropped
//   "cpu ms/frame"            the server process's CPU time (getrusage) per recorded
//                             picture
//   "unread max KB"           the most bytes waiting unread on a camera's socket in
//                             the server (sampled twice a second)
//
// VISTREL_BENCH_SECONDS sets the window (20 s), VISTREL_BENCH_WARMUP the warm-up
// before it (8 s; the detectors suspend themselves for 5 s after a start),
// VISTREL_BENCH_RECORD_DIR the folder the records go to (a fresh folder under $TMPDIR
// or /tmp: a disk, so that the flushes count as they do for a user).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "core/platform/MessageLoop.h"
#include "core/records/tests/StampedRecords.h"
#include "core/server/SourceRestore.h"
#include "core/server/VcamInit.h"
#include "testsupport/MjpegStreamServer.h"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;

constexpr int kFps = 10;
constexpr int kIntervalMs = 100;
// The window message that vtscon's console control handler posts to the core.
constexpr uint32_t kWmClose = 0x0010;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A fresh folder under base (else $TMPDIR, else /tmp).
std::string TempFolder(const char* what, const char* base = nullptr) {
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/vistrel-" + what + "-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The home the server runs in: the video-source file with the N cameras and the
// settings that start them all at once and record into records.
void LayOutHome(const std::string& home, const std::string& records, const std::vector<uint16_t>& ports) {
  TVideoSourceManager manager;
  int32_t uix = 0;
  manager.SetOnNewCameraUix([&](TVideoSource*, TCommonCamera*) { return ++uix; });
  for (size_t i = 0; i < ports.size(); ++i) {
    auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
    source->SetName("cam" + std::to_string(i));
    TCommonIPCamera* camera = source->GetIpCamera();
    camera->SetConnection("127.0.0.1", "", "", ports[i]);
    camera->CreateMotionDetector(TMotionDetector::kGridMode);
    camera->GetMotionDetector()->Enable();
    camera->SetRecordOnMotion(false);
    camera->StartRecord();
    source->SetInterval(kIntervalMs);
    manager.AddSource(source);
  }
  manager.SaveToFile(home + "/vistrel.vds");
  std::string ini = "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\nRK_VISTREL_STD=" + records +
                    "\n[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\n";
  for (size_t i = 0; i < ports.size(); ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "%08zu", i);
    ini += std::string(key) + "=1\n";
  }
  std::ofstream(home + "/vistrel.ini", std::ios::binary) << ini;
}

// The child: the console server's body with the N cameras; the results as
// "name value" lines on resultFd.
[[noreturn]] void RunServer(int portFd, int resultFd, int cameras, int warmupMs, int windowMs) {
  const std::string home = TempFolder("loadhome");
  const char* recordBase = std::getenv("VISTREL_BENCH_RECORD_DIR");
  const std::string recordsDir = recordBase && *recordBase ? TempFolder("loadrec", recordBase) : home + "/frms";
  fs::create_directories(recordsDir);
  ::setenv("VISTREL_HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  MessageLoop::SetMainThread();
  std::vector<uint16_t> ports(static_cast<size_t>(cameras));
  if (!ReadAll(portFd, ports.data(), ports.size() * sizeof(uint16_t))) ::_exit(2);
  LayOutHome(home, recordsDir, ports);

  std::mutex linesLock;
  std::vector<std::string> lines;
  double t0 = 0, t1 = 0, cpu0 = 0, cpu1 = 0;
  int code = 0;
  try {
    auto core = std::make_unique<Tdm_vcam_init>();
    core->SetStatusCallback([&](const std::string& text, TCameraLogAdvancedInfo, TDateTime) {
      std::lock_guard<std::mutex> g(linesLock);
      lines.push_back(text);
    });
    core->Start({}, {}, {}, {}, {});
    LoadCoreVideoSources(*core);
    TSourceRestorePlan plan;
    plan.firstDelayMs = 500;
    plan.stepMs = 0;
    ScheduleSourceRestarts(*core, plan);
    const HWND coreWindow = core->Handle();
    std::thread controller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(warmupMs));
      t0 = Now();
      cpu0 = CpuSeconds();
      std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
      t1 = Now();
      cpu1 = CpuSeconds();
      // What a console control signal does: the core closes on its own thread.
      PostMessage(coreWindow, kWmClose);
    });
    const auto done = [&core] { return core->IsShutdownDone(); };
    for (;;) {
      try {
        if (MessageLoop::Current().WaitWithMessages(done, INFINITE) != WAIT_ABANDONED && !done()) continue;
        break;
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(linesLock);
        lines.push_back(e.what());
      }
    }
    controller.join();
    core.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    code = 1;
  }

  std::ostringstream out;
  out << "exit " << code << "\n";
  const auto byCamera = testing::ReadStampedRecords(recordsDir);
  std::vector<double> fps;
  double ageMax = 0;
  int64_t frames = 0;
  for (int c = 0; c < cameras; ++c) {
    const auto it = byCamera.find(c);
    int64_t n = 0;
    if (it != byCamera.end()) {
      for (const testing::TStampedRecord& r : it->second) n += r.frameTime >= t0 && r.frameTime <= t1 ? 1 : 0;
      ageMax = std::max(ageMax, testing::NewestRecordedAgeMaxMs(it->second, t0, t1));
    }
    frames += n;
    fps.push_back(static_cast<double>(n) * 1000.0 / windowMs);
  }
  std::sort(fps.begin(), fps.end());
  out << "fps_min " << fps.front() << "\nfps_median " << fps[fps.size() / 2] << "\nage_max " << ageMax << "\nframes "
      << frames << "\ncpu_ms_per_frame " << (frames > 0 ? (cpu1 - cpu0) * 1000.0 / frames : 0) << "\n";

  // What the server said: its console lines and its text log.
  std::vector<std::string> all = lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) all.push_back(line);
  }
  int64_t stops = 0, eventsLost = 0, recorderDropped = 0;
  const std::regex lost("(\\d+) events (lost|shed)");
  const std::regex dropped("Record queue full .*: (\\d+) frames dropped");
  std::smatch m;
  for (const std::string& line : all) {
    if (line.find("snímání obrazu kamer bylo zastaveno") != std::string::npos) ++stops;
    if (std::regex_search(line, m, lost)) eventsLost = std::max<int64_t>(eventsLost, std::stoll(m[1]));
    if (std::regex_search(line, m, dropped)) recorderDropped += std::stoll(m[1]);
  }
  out << "capture_stops " << stops << "\nevents_lost " << eventsLost << "\nrecorder_dropped " << recorderDropped
      << "\n";
  const std::string text = out.str();
  (void)!::write(resultFd, text.data(), text.size());
  ::close(resultFd);
  fs::remove_all(home, ec);
  fs::remove_all(recordsDir, ec);
  ::_exit(0);
}

void BM_CameraLoad(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const bool moving = state.range(1) != 0;
  const int windowMs = EnvInt("VISTREL_BENCH_SECONDS", 20) * 1000;
  const int warmupMs = EnvInt("VISTREL_BENCH_WARMUP", 8) * 1000;
  for (auto _ : state) {
    int portPipe[2], resultPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(resultPipe) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(portPipe[1]);
      ::close(resultPipe[0]);
      RunServer(portPipe[0], resultPipe[1], cameras, warmupMs, windowMs);
    }
    ::close(portPipe[0]);
    ::close(resultPipe[1]);
    std::map<std::string, double> results;
    int64_t reconnects = 0;
    int64_t unreadMax = 0;
    {
      testing::MjpegStreamOptions options;
      options.cameras = cameras;
      options.fps = kFps;
      options.pictures = testing::SceneWithWalkingSquare(moving ? 20 : 1, moving);
      options.stampTime = [] { return Now(); };
      options.staggerUs = 100000 / cameras;
      testing::MjpegStreamServer server(options);
      std::vector<uint16_t> ports;
      for (int i = 0; i < cameras; ++i) ports.push_back(server.Port(i));
      (void)!::write(portPipe[1], ports.data(), ports.size() * sizeof(uint16_t));
      ::close(portPipe[1]);
      // Until the child ends: the unread bytes at the server's sockets.
      const auto start = std::chrono::steady_clock::now();
      const auto limit = std::chrono::milliseconds(warmupMs + windowMs + 120000);
      int status = 0;
      while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
          ::kill(child, SIGKILL);
          ::waitpid(child, &status, 0);
          break;
        }
        const auto since = std::chrono::steady_clock::now() - start;
        if (since > std::chrono::milliseconds(warmupMs) && since < std::chrono::milliseconds(warmupMs + windowMs)) {
          for (int i = 0; i < cameras; ++i) unreadMax = std::max(unreadMax, server.UnreadAtPeer(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      for (int i = 0; i < cameras; ++i) reconnects += std::max<int64_t>(0, server.Accepted(i) - 1);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(resultPipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(resultPipe[0]);
    std::istringstream in(text);
    std::string name;
    double value;
    while (in >> name >> value) results[name] = value;
    if (results.count("exit") == 0) state.SkipWithError("the server's child gave no results");
    state.counters["fps min"] = results["fps_min"];
    state.counters["fps median"] = results["fps_median"];
    state.counters["age max ms"] = results["age_max"];
    state.counters["capture stops"] = results["capture_stops"];
    state.counters["reconnects"] = static_cast<double>(reconnects);
    state.counters["events lost"] = results["events_lost"];
    state.counters["recorder dropped"] = results["recorder_dropped"];
    state.counters["cpu ms/frame"] = results["cpu_ms_per_frame"];
    state.counters["frames"] = results["frames"];
    state.counters["unread max KB"] = static_cast<double>(unreadMax) / 1024.0;
  }
}

}  // namespace

BENCHMARK(BM_CameraLoad)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({64, 1})
    ->Args({128, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
