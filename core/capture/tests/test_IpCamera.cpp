// The IP camera base against a scripted camera on loopback: stream starts, multipart
// and binary streams, single pictures, the faults a camera can send (oversize
// lengths, stalls, a close in the middle of a picture, 401, garbage), the frame, the
// frame-time callback and the settings stream against bytes laid out by hand.
#include "core/capture/IpCamera.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/tests/FakeIpCamera.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::BinaryFrame;
using vistrel::testing::BinaryHeader;
using vistrel::testing::Bytes;
using vistrel::testing::ErrorMessageOf;
using vistrel::testing::FakeIpCamera;
using vistrel::testing::MultipartPart;
using vistrel::testing::TestJpeg;
using Conn = FakeIpCamera::Conn;

namespace {

// True while the thread of the process with the id sleeps in the kernel ("S" in its stat).
bool ThreadSleeps(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
    "\r\n";

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<std::string, TCameraLogAdvancedInfo>> lines;
  void Attach(TCommonCamera& camera) {
    camera.SetLogCallback([this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> guard(mutex);
      lines.emplace_back(text, kind);
    });
  }
  bool Has(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& line : lines)
      if (line.first == text && line.second == kind) return true;
    return false;
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& line : lines)
      if (line.first.find(part) != std::string::npos) return true;
    return false;
  }
};

struct FrameTimes {
  std::vector<std::pair<int32_t, TDateTime>> calls;
  void Attach(TCommonCamera& camera) {
    camera.SetFrameTimeCallback([this](TCommonCamera*, int32_t code, TDateTime t) { calls.emplace_back(code, t); });
  }
};

// Lets a fake camera send its next picture only once the test asks for it, so that a
// read meets one picture at a time (a read takes the newest of those waiting). Every
// wait ends after 10 s or when the pacer goes.
class Pacer {
 public:
  ~Pacer() { Release(1000); }
  void Release(int n = 1) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      allowed_ += n;
    }
    cv_.notify_all();
  }
  // In the fake's script: waits for the test's next Release.
  void Wait() {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return allowed_ > taken_; });
    ++taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int allowed_ = 0;
  int taken_ = 0;
};

// A DCS-900 (model 1) on the fake's port, stream mode unless told.
std::unique_ptr<TCommonHttpIpCamera> Dcs900(const FakeIpCamera& fake, uint8_t mode = 0, const std::string& user = "") {
  auto camera = std::make_unique<TDLinkDCS900Camera>();
  camera->SetConnection("127.0.0.1", user, user.empty() ? "" : "pass", fake.Port());
  camera->SetMode(mode);
  camera->SetStallLimit(400);
  return camera;
}

std::string FrameJpeg(TCommonCamera& camera, TCameraFrameInfo& info) {
  TMemoryStream s;
  if (!camera.GetFrame(s, info)) return {};
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

}  // namespace

TEST(IpCamera, ReadsAMultipartStreamPictureByPicture) {
  const std::string a = TestJpeg(64, 48, 1), b = TestJpeg(64, 48, 2);
  Pacer pacer;
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(a));
    pacer.Wait();
    c.Send(MultipartPart(b));
    c.Stall();
  }});
  auto camera = Dcs900(fake, 0, "user");
  LogLines log;
  log.Attach(*camera);
  FrameTimes times;
  times.Attach(*camera);
  camera->Connect();
  EXPECT_FALSE(camera->IsBinaryStream());

  const TDateTime before = Now();
  ASSERT_TRUE(camera->ReloadImage());
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), a);
  EXPECT_EQ(info.Width, 64);
  EXPECT_EQ(info.Height, 48);
  EXPECT_EQ(info.Format, 1);
  EXPECT_GE(info.FrameTime, before);
  EXPECT_EQ(info.FrameTime, camera->GetFrameTime());
  TPicture picture;
  ASSERT_TRUE(camera->GetImage(picture));
  EXPECT_EQ(picture.Width(), 64);
  TRect rect;
  ASSERT_TRUE(camera->GetFrameRect(rect));
  EXPECT_EQ(rect, (TRect{0, 0, 64, 48}));

  pacer.Release();
  ASSERT_TRUE(camera->ReloadImage());
  EXPECT_EQ(FrameJpeg(*camera, info), b);
  EXPECT_EQ(camera->SkippedPictures(), 0);
  ASSERT_EQ(times.calls.size(), 2u);
  EXPECT_EQ(times.calls[0].first, 0);
  camera->Close();
  ASSERT_TRUE(fake.WaitConnections(1));
  EXPECT_EQ(fake.Received()[0],
            "GET /video.cgi HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Authorization: Basic dXNlcjpwYXNz\r\n"
            "\r\n");
  EXPECT_TRUE(log.Has("IP HTTP command: GET /video.cgi HTTP/1.1", claiDebug));
}

// How the first 40 bytes and the reply head decide the stream kind. Every valid
// binary header holds a zero byte (the length's top byte), so the texts below that
// are taken as binary fail on their length, without the header dump of the HTTP path.
TEST(IpCamera, StreamStartDecidesBetweenHttpAndBinary) {
  enum Outcome { kHttp, kBinaryBadLength, kHttpRefused };
  struct Case {
    const char* name;
    std::string start;
    Outcome outcome;
  };
  const std::string pad(40, 'x');
  const std::vector<Case> cases = {
      {"multipart", kStreamHead, kHttp},
      {"HTTP/1.0 200 OK with a JPEG type", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nServer: cam\r\n\r\n", kHttp},
      {"tab inside an HTTP 200 reply", "HTTP/1.1 200 OK\r\nServer:\tcam\r\nContent-Type: x/y\r\n\r\n",
       kBinaryBadLength},
      {"no http in the first 40 bytes", "OK 200 " + std::string(33, 'A') + "\r\n\r\n", kBinaryBadLength},
      {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Type: text/html\r\n\r\n",
       kHttpRefused},
      {"text reply without 200", "HTTP/1.1 404 Not found, ok?\r\nContent-Type: text/html\r\n\r\n", kHttpRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpCamera fake({[&](Conn& conn) {
      conn.ReadHead();
      conn.Send(c.start + pad);
      conn.Stall(3000);
    }});
    auto camera = Dcs900(fake);
    LogLines log;
    log.Attach(*camera);
    const std::string error = ErrorMessageOf([&] { camera->Connect(); });
    if (c.outcome == kHttp) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_FALSE(camera->IsBinaryStream());
    } else {
      EXPECT_EQ(error, "IPC HTTP: Invalid MJPEG stream data");
      EXPECT_EQ(log.Contains("Dump header: HTTP/1.1 4"), c.outcome == kHttpRefused);
    }
    camera->Close();
  }
}

TEST(IpCamera, BinaryStreamLengthLimit) {
  const std::string jpeg = TestJpeg(32, 24, 3);
  for (const uint32_t length : {0xFFFFFu, 0x100000u}) {
    SCOPED_TRACE(length);
    FakeIpCamera fake({[&](Conn& c) {
      c.ReadHead();
      c.Send(BinaryFrame(jpeg));  // taken while connecting, not decoded
      std::string big = BinaryHeader(length);
      if (length <= 0xFFFFF) {
        std::string data = jpeg;
        data.resize(length, '\0');  // a JPEG padded to the length: decodes as the picture
        big += data;
      }
      c.Send(big);
      c.Stall(3000);
    }});
    auto camera = Dcs900(fake);
    camera->Connect();
    ASSERT_TRUE(camera->IsBinaryStream());
    EXPECT_TRUE(camera->HasJpegFrame());
    TCameraFrameInfo info;
    EXPECT_EQ(FrameJpeg(*camera, info), "");  // the picture read while connecting is not decoded
    if (length <= 0xFFFFF) {
      EXPECT_TRUE(camera->ReloadImage());
      EXPECT_EQ(FrameJpeg(*camera, info).size(), length);
      EXPECT_EQ(info.Width, 32);
    } else {
      // Skipping it unread would take picture bytes for the next header.
      EXPECT_EQ(ErrorMessageOf([&] { camera->ReloadImage(); }), "IPC HTTP: Invalid MJPEG stream data");
    }
    camera->Close();
  }
}

TEST(IpCamera, BinaryFramesCarryTheirOwnTime) {
  const std::string a = TestJpeg(32, 24, 4), b = TestJpeg(32, 24, 5);
  Pacer pacer;
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(BinaryFrame(a) + BinaryFrame(a));
    pacer.Wait();
    c.Send(BinaryFrame(b));
    c.Stall(3000);
  }});
  auto camera = Dcs900(fake);
  FrameTimes times;
  times.Attach(*camera);
  camera->Connect();
  ASSERT_TRUE(camera->ReloadImage());
  TCameraFrameInfo first;
  FrameJpeg(*camera, first);
  pacer.Release();
  ASSERT_TRUE(camera->ReloadImage());
  TCameraFrameInfo second;
  EXPECT_EQ(FrameJpeg(*camera, second), b);
  ASSERT_EQ(times.calls.size(), 2u);
  EXPECT_EQ(first.FrameTime, times.calls[0].second);
  EXPECT_EQ(second.FrameTime, times.calls[1].second);
  EXPECT_EQ(second.FrameTime, camera->GetFrameTime());
  camera->Close();
}

// Every fault ends the read with a clear error; the camera then connects again and reads on.
TEST(IpCamera, FaultsRaiseAndTheCameraReconnects) {
  const std::string jpeg = TestJpeg(32, 24, 6);
  struct Case {
    const char* name;
    std::string afterHead;  // sent after the stream head
    bool stall;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"close in the middle of a picture",
       "--b\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg.substr(0, jpeg.size() / 2), false,
       "Connection Closed Gracefully."},
      {"stall inside a picture",
       "--b\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg.substr(0, 10), true, "Read Timeout"},
      {"stall between pictures", "--b\r\n", true, "Read Timeout"},
      {"content length above 16 MiB", "--b\r\nContent-Length: 16777217\r\n\r\n", true,
       "IPC HTTP: Invalid MJPEG stream data"},
      {"garbage without line ends", std::string(70000, '\x07'), true, "Max line length exceeded."},
      {"garbage lines without a picture",
       [] {
         std::string s;
         while (s.size() < 1100000) s += "junk junk junk junk junk junk junk\r\n";
         return s;
       }(),
       true, "IPC HTTP: Invalid MJPEG stream data"},
      {"a picture that is no JPEG", "--b\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'), true,
       "IPCam/ProcessJpegBuffer: JPEG error #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpCamera fake({[&](Conn& conn) {
                         conn.ReadHead();
                         conn.Send(kStreamHead + c.afterHead);
                         if (c.stall) conn.Stall(5000);
                       },
                       [&](Conn& conn) {
                         conn.ReadHead();
                         conn.Send(kStreamHead + MultipartPart(jpeg));
                         conn.Stall(5000);
                       }});
    auto camera = Dcs900(fake);
    camera->Connect();
    const std::string error = ErrorMessageOf([&] { camera->ReloadImage(); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    TCameraFrameInfo info;
    EXPECT_EQ(FrameJpeg(*camera, info), "");
    // What the video source does: close, connect again, read on.
    camera->Close();
    camera->Connect();
    EXPECT_TRUE(camera->ReloadImage());
    EXPECT_EQ(FrameJpeg(*camera, info), jpeg);
    camera->Close();
  }
}

TEST(IpCamera, SilentCameraEndsTheConnectAfterTheStallLimit) {
  FakeIpCamera fake({[](Conn& c) { c.Stall(5000); }});
  auto camera = Dcs900(fake);
  EXPECT_EQ(ErrorMessageOf([&] { camera->Connect(); }), "Read Timeout");
  camera->Close();
}

TEST(IpCamera, PausedCameraReadsOnButTakesNoFrame) {
  const std::string a = TestJpeg(32, 24, 7), b = TestJpeg(32, 24, 8);
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(a) + MultipartPart(b));
    c.Stall(3000);
  }});
  auto camera = Dcs900(fake);
  FrameTimes times;
  times.Attach(*camera);
  camera->Connect();
  camera->SetPaused(true);
  EXPECT_FALSE(camera->ReloadImage());
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), "");
  ASSERT_EQ(times.calls.size(), 1u);
  EXPECT_EQ(times.calls[0].first, 1);
  camera->SetPaused(false);
  EXPECT_TRUE(camera->ReloadImage());
  EXPECT_EQ(FrameJpeg(*camera, info), b);  // the paused picture was read past
  camera->Close();
}

TEST(IpCamera, PartsWithoutLengthGiveNoPictureUntilStopped) {
  std::atomic<bool> sent{false};
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + "--b\r\nContent-Type: image/jpeg\r\n\r\nnot a length\r\n");
    sent = true;
    c.Stall(5000);
  }});
  auto camera = Dcs900(fake);
  camera->SetStallLimit(20000);
  camera->Connect();
  std::atomic<bool> returned{false};
  std::atomic<int> readerTid{0};
  std::string error;
  std::thread reader([&] {
    readerTid = static_cast<int>(gettid());
    error = ErrorMessageOf([&] { camera->ReloadImage(); });
    returned = true;
  });
  // The stop must come while the reader waits for more of the part: wait until the
  // part was sent and the reader's thread sleeps in the kernel.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(sent && readerTid != 0 && ThreadSleeps(readerTid)) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(sent && ThreadSleeps(readerTid));
  EXPECT_FALSE(returned.load());
  camera->Disconnect();  // from another thread, as the video source stops a camera
  reader.join();
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), "");
  EXPECT_NE(error, "(no error)");  // the dropped socket ends the read
}

TEST(IpCamera, APortOutsideTheTcpRangeIsRefusedNotCut) {
  // 65536 above the fake's port would be the fake's port once cut to 16 bits.
  std::atomic<int> connections{0};
  FakeIpCamera fake({[&](Conn&) { ++connections; }});
  const int64_t cut = static_cast<int64_t>(fake.Port()) + 65536;
  for (const int64_t port : {cut, int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    auto camera = Dcs900(fake);
    camera->SetConnection("127.0.0.1", "", "", static_cast<int32_t>(port));
    EXPECT_EQ(ErrorMessageOf([&] { camera->Connect(); }), "Invalid port " + std::to_string(port));
    camera->Close();
  }
  EXPECT_EQ(connections.load(), 0);
}

TEST(IpCamera, SinglePictureMode) {
  const std::string jpeg = TestJpeg(40, 30, 9);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"JPEG type", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg, "(no error)"},
      {"no type header", "HTTP/1.0 200 OK\r\nServer: cam\r\n\r\n" + jpeg, "(no error)"},
      {"other type", "HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\n\r\n<html>no</html>",
       "IPC HTTP: Invalid data received from IP camera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpCamera fake({[&](Conn& conn) {
      conn.ReadHead();
      conn.Send(c.reply);
    }});
    auto camera = Dcs900(fake, 1);
    LogLines log;
    log.Attach(*camera);
    EXPECT_EQ(ErrorMessageOf([&] { camera->Connect(); }), c.error);
    if (c.error == "(no error)") {
      EXPECT_TRUE(log.Has("IPC HTTP: HTTP/1.0 200 OK", claiDebug));
      EXPECT_TRUE(log.Has("IPC HTTP: ", claiDebug));
      EXPECT_TRUE(log.Has("IPC HTTP:  data size: " + std::to_string(jpeg.size()), claiDebug));
      EXPECT_TRUE(camera->ReloadImage());
      TCameraFrameInfo info;
      EXPECT_EQ(FrameJpeg(*camera, info), jpeg);
      EXPECT_EQ(info.Width, 40);
    } else {
      EXPECT_TRUE(
          log.Has("Dump header: HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\n\r\n", claiDebugBrovik));
    }
    camera->Close();
    ASSERT_TRUE(fake.WaitConnections(1));
    EXPECT_EQ(fake.Received()[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

TEST(IpCamera, SinglePictureKeepsThePreviousPictureWhenNothingArrives) {
  const std::string jpeg = TestJpeg(40, 30, 10);
  FakeIpCamera fake({[&](Conn& c) {
                       c.ReadHead();
                       c.Send("HTTP/1.0 200 OK\r\n\r\n" + jpeg);
                     },
                     [](Conn& c) { c.ReadHead(); }});
  auto camera = Dcs900(fake, 1);
  FrameTimes times;
  times.Attach(*camera);
  camera->Connect();
  camera->Close();
  EXPECT_TRUE(camera->ReloadImage());
  camera->Connect();  // the camera closes without a byte
  camera->Close();
  EXPECT_TRUE(camera->ReloadImage());
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), jpeg);
}

TEST(IpCamera, SinglePictureBodyHasACap) {
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n");
    c.Send(std::string(kIpCameraMaxPictureBody + kIpCameraMaxPartHeader + 1, 'j'));
  }});
  auto camera = Dcs900(fake, 1);
  EXPECT_EQ(ErrorMessageOf([&] { camera->Connect(); }), "Max receive size exceeded.");
  camera->Close();
}

TEST(IpCamera, DetectorSeesEveryFrame) {
  const std::string a = TestJpeg(64, 48, 11), b = TestJpeg(64, 48, 11, 85, true);
  Pacer pacer;
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(a));
    pacer.Wait();
    c.Send(MultipartPart(b));
    c.Stall(3000);
  }});
  auto camera = Dcs900(fake);
  camera->CreateMotionDetector(TMotionDetector::kGridMode);
  camera->GetMotionDetector()->Enable();
  camera->Connect();
  ASSERT_TRUE(camera->ReloadImage());
  pacer.Release();
  ASSERT_TRUE(camera->ReloadImage());
  TCameraFrameInfo info;
  FrameJpeg(*camera, info);
  EXPECT_TRUE(info.DetectorOn);
  EXPECT_GT(camera->GetMotionDetector()->GetChangedPercent(), 0);
  camera->Close();
}

TEST(IpCamera, NameFallsBackToTheModelAndTheClassIsRegistered) {
  TDLinkDCS900Camera camera;
  EXPECT_EQ(camera.GetName(), "DLink DCS900");
  camera.SetName("Dvůr");
  EXPECT_EQ(camera.GetName(), "Dvůr");
  EXPECT_TRUE(camera.GetCameraClass() == typeid(TCommonIPCamera));
  EXPECT_TRUE(CameraClassManager().IsCameraClassRegistered(typeid(TCommonIPCamera)));
}

TEST(IpCamera, MasksQueryValuesOfLoggedRequests) {
  EXPECT_EQ(MaskRequestLine("GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=SaltyWafer38271"),
            "GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=***");
  EXPECT_EQ(MaskRequestLine("GET /video.cgi?user=admin&pwd=secret HTTP/1.1"),
            "GET /video.cgi?user=***&pwd=*** HTTP/1.1");
  EXPECT_EQ(MaskRequestLine("GET /video.cgi HTTP/1.1"), "GET /video.cgi HTTP/1.1");
}

// ---- Settings stream ----------------------------------------------------------------------------------

namespace {

// The base part of a camera without name, detector or overlay (uix 0, flags as a
// new camera has them).
Bytes& BasePart(Bytes& b) {
  b.i32(0).i32(0).u8(0).u8(0);
  b.i16(-1).i16(0).i16(0).u8(0).i16(0).i16(0).u8(0).zeros(247);
  return b;
}

std::string Saved(TCommonCamera& camera) {
  TMemoryStream s;
  camera.SaveToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// The password field is scrambled with a random base: checks the bytes before and
// after it exactly and the field by turning it back.
void ExpectSavedWithPassword(TCommonCamera& camera, const Bytes& before, const std::string& password,
                             const Bytes& after) {
  const std::string saved = Saved(camera);
  ASSERT_GT(saved.size(), before.size() + 4);
  EXPECT_EQ(saved.substr(0, before.size()), before.data());
  const auto* p = reinterpret_cast<const uint8_t*>(saved.data()) + before.size();
  const size_t count = p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
  EXPECT_EQ(count, 6 + 2 * (2 * password.size() + 1));
  ASSERT_EQ(saved.size(), before.size() + 4 + count + after.size());
  const std::string hex = saved.substr(before.size() + 4, count);
  EXPECT_EQ(hex.substr(0, 6), "03AD54");
  EXPECT_EQ(UnscrambleFromHex(hex), password);
  EXPECT_EQ(saved.substr(before.size() + 4 + count), after.data());
}

}  // namespace

TEST(IpCameraSettings, WritesTheIpPartAfterTheBase) {
  TDLinkDCS900Camera camera;
  camera.SetConnection("cam.local", "admin", "secret", 8080);
  camera.SetMode(1);
  Bytes before, after;
  BasePart(before).str("cam.local").str("admin");
  after.i32(8080).i32(1).i32(1).zeros(12);
  ExpectSavedWithPassword(camera, before, "secret", after);
}

TEST(IpCameraSettings, ReadsTheScrambledPasswordAndKeepsEmptyTexts) {
  // "ab" scrambled with base 0x40 and filler 0x11: 40, 'a'+0x40, 11, 'b'+0x41, 11.
  Bytes b;
  BasePart(b).str("10.0.0.9").i32(0).str("03AD5440A111A311").i32(81).i32(0).i32(0).zeros(12);
  TDLinkDCS900Camera camera;
  camera.SetConnection("old", "keep", "x", 1);
  TReadOnlyMemoryStream s(b.data().data(), static_cast<int64_t>(b.size()));
  camera.LoadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(b.size()));
  EXPECT_EQ(camera.GetHost(), "10.0.0.9");
  EXPECT_EQ(camera.GetUser(), "keep");
  EXPECT_EQ(camera.GetPassword(), "ab");
  EXPECT_EQ(camera.GetPort(), 81);
  EXPECT_EQ(camera.GetVersion(), 0);
}

TEST(IpCameraSettings, ConfiguredCameraReadsPtzTextsOnlyFromVersionOne) {
  for (const int32_t version : {0, 1}) {
    SCOPED_TRACE(version);
    Bytes b;
    BasePart(b).str("h").str("u").i32(0).i32(80).i32(0).i32(version).zeros(12).str("/pre;/video");
    if (version > 0) b.str("/l").str("/r").str("/d").str("/u").zeros(12);
    TConfigHttpIpCamera camera;
    TReadOnlyMemoryStream s(b.data().data(), static_cast<int64_t>(b.size()));
    camera.LoadFromStream(s);
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(b.size()));
    EXPECT_EQ(camera.GetCommand(), "/pre;/video");
    EXPECT_EQ(camera.GetPtzDownCommand(), version > 0 ? "/d" : "");
    EXPECT_EQ(camera.HasPtz(), version > 0);
  }
  TConfigHttpIpCamera camera;
  camera.SetCommand("/v");
  camera.SetPtzUpCommand("/up");
  Bytes before, after;
  BasePart(before).str("").str("");
  after.i32(0).i32(0).i32(1).zeros(12).str("/v").str("").str("").str("").str("/up").zeros(12);
  ExpectSavedWithPassword(camera, before, "", after);
}

// Without a detector only the JPEG header is read while streaming; the picture is
// decoded when someone asks for it, and is the same picture.
TEST(IpCamera, PictureIsDecodedWhenAskedFor) {
  const std::string a = TestJpeg(64, 48, 12), b = TestJpeg(320, 240, 13);
  Pacer pacer;
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(a));
    pacer.Wait();
    c.Send(MultipartPart(b));
    c.Stall(3000);
  }});
  auto camera = Dcs900(fake);
  camera->Connect();
  ASSERT_TRUE(camera->ReloadImage());
  pacer.Release();
  ASSERT_TRUE(camera->ReloadImage());
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), b);
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 240);
  TRect rect;
  ASSERT_TRUE(camera->GetFrameRect(rect));
  EXPECT_EQ(rect, (TRect{0, 0, 320, 240}));
  TPicture expected, picture, again;
  DecodeJpeg(b.data(), b.size(), expected);
  ASSERT_TRUE(camera->GetImage(picture));
  ASSERT_EQ(picture.Width(), 320);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(picture.Bits()), picture.ByteSize()),
            std::string(reinterpret_cast<const char*>(expected.Bits()), expected.ByteSize()));
  ASSERT_TRUE(camera->GetImage(again));  // decoded once, kept
  EXPECT_EQ(again.Width(), 320);
  TMemoryStream thumb;
  TCameraFrameInfo thumbInfo;
  EXPECT_TRUE(camera->GetThumbnail(thumb, thumbInfo));
  EXPECT_GT(thumb.GetSize(), 0);
  camera->ResetFrame();
  EXPECT_FALSE(camera->GetImage(picture));
  camera->Close();
}

// A stream read takes the newest whole picture that has arrived: the older whole
// ones are dropped unread and counted, a picture still arriving is left for the next
// read (which completes it), for multipart and binary streams alike.
TEST(IpCamera, AReadTakesTheNewestWholePictureAndCountsTheOlderOnes) {
  const std::string parts[] = {TestJpeg(64, 48, 1), TestJpeg(64, 48, 2), TestJpeg(64, 48, 3), TestJpeg(64, 48, 4)};
  struct Case {
    const char* name;
    bool binary;
    bool lastEndsWithCrLf;  // without: the newest part ends exactly where the bytes waiting end
    bool lastCutShort;      // the fourth picture is still arriving when the read begins
  } cases[] = {{"multipart", false, true, false},
               {"multipart, no CRLF after the last", false, false, false},
               {"multipart, the last still arriving", false, true, true},
               {"binary", true, true, false},
               {"binary, the last still arriving", true, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto piece = [&](int i) { return k.binary ? BinaryFrame(parts[i]) : MultipartPart(parts[i]); };
    std::string waiting = piece(0) + piece(1) + piece(2);
    std::string last = piece(3);
    if (!k.lastEndsWithCrLf) last.resize(last.size() - 2);
    const size_t cut = k.lastCutShort ? last.size() / 2 : last.size();
    waiting += last.substr(0, cut);
    std::mutex m;
    std::condition_variable cv;
    bool readDone = false;
    FakeIpCamera fake({[&](Conn& c) {
      c.ReadHead();
      // The binary stream's first frame is taken while connecting.
      c.Send(k.binary ? BinaryFrame(parts[0]) + waiting : kStreamHead + waiting);
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return readDone; });
      }
      c.Send(last.substr(cut));
      c.Stall();
    }});
    auto camera = Dcs900(fake);
    camera->SetStallLimit(5000);
    FrameTimes times;
    times.Attach(*camera);
    camera->Connect();
    // Everything sent has arrived before the read.
    ASSERT_TRUE(vistrel::testing::WaitUntil([&] {
      camera->GetClient().ReadFromStack(false, 0);
      return camera->GetClient().InputBufferSize() >= static_cast<int64_t>(waiting.size());
    }));
    ASSERT_TRUE(camera->ReloadImage());
    TCameraFrameInfo info;
    EXPECT_EQ(FrameJpeg(*camera, info), k.lastCutShort ? parts[2] : parts[3]);
    EXPECT_EQ(camera->SkippedPictures(), k.lastCutShort ? 2 : 3);
    EXPECT_EQ(times.calls.size(), 1u);  // skipped pictures raise no frame event
    {
      std::lock_guard<std::mutex> l(m);
      readDone = true;
    }
    cv.notify_all();
    if (k.lastCutShort) {
      // The picture split over the two sends is completed by the next read.
      ASSERT_TRUE(camera->ReloadImage());
      EXPECT_EQ(FrameJpeg(*camera, info), parts[3]);
      EXPECT_EQ(camera->SkippedPictures(), 2);
    }
    camera->Close();
  }
}

// The frame's time is when the picture arrived, not when the read began: a read that
// waits for the camera's next picture stamps it with the time it came.
TEST(IpCamera, AFramesTimeIsWhenItsPictureArrived) {
  const std::string a = TestJpeg(64, 48, 1);
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the camera's own pace
    c.Send(MultipartPart(a));
    c.Stall();
  }});
  auto camera = Dcs900(fake);
  camera->SetStallLimit(5000);
  FrameTimes times;
  times.Attach(*camera);
  camera->Connect();
  const TDateTime before = Now();
  ASSERT_TRUE(camera->ReloadImage());
  const TDateTime after = Now();
  TCameraFrameInfo info;
  EXPECT_EQ(FrameJpeg(*camera, info), a);
  const double msPerDay = 86400000.0;
  // Sent 400 ms after the connection's head; the read began before that.
  EXPECT_GE((info.FrameTime - before) * msPerDay, 300.0);
  EXPECT_LE(info.FrameTime, after);
  ASSERT_EQ(times.calls.size(), 1u);
  EXPECT_EQ(times.calls[0].second, info.FrameTime);
  EXPECT_EQ(camera->GetFrameTime(), info.FrameTime);
  camera->Close();
}

// A received part is the camera's frame as one shared buffer: every caller gets the
// same bytes by reference (no copy per caller), the stream form gives the same bytes,
// and a caller's reference stays valid with its bytes after the next frame came.
TEST(IpCamera, FrameIsOneSharedBufferHandedOutByReference) {
  const std::string a = TestJpeg(64, 48, 1), b = TestJpeg(64, 48, 2);
  Pacer pacer;
  FakeIpCamera fake({[&](Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(a));
    pacer.Wait();
    c.Send(MultipartPart(b));
    c.Stall();
  }});
  auto camera = Dcs900(fake);
  TCameraFrameInfo info;
  EXPECT_EQ(camera->GetFrameBuffer(info), nullptr);
  camera->Connect();
  ASSERT_TRUE(camera->ReloadImage());
  const TFrameBuffer first = camera->GetFrameBuffer(info);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->begin(), first->end()), a);
  EXPECT_EQ(info.Width, 64);
  EXPECT_EQ(camera->GetFrameBuffer(info).get(), first.get());
  EXPECT_EQ(FrameJpeg(*camera, info), a);
  pacer.Release();
  ASSERT_TRUE(camera->ReloadImage());
  const TFrameBuffer second = camera->GetFrameBuffer(info);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->begin(), second->end()), b);
  EXPECT_EQ(std::string(first->begin(), first->end()), a);
  camera->ResetFrame();
  EXPECT_EQ(camera->GetFrameBuffer(info), nullptr);
  camera->Close();
}
