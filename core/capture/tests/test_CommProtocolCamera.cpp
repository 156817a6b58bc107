// Cameras read from a network camera server over the packet protocol, against a
// scripted server on loopback that lays its frames out by hand: the hello and the
// requests as the server reads them, pictures taken at the following poll, packets
// split over reads, bad pictures, a wrong or missing password, a quiet or lost
// peer, and the settings stream laid out by hand.
#include "core/capture/CommProtocolCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ScriptedCameraServer.h"
#include "core/base/DateUtils.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::CameraServerConnection;
using testing::CameraServerFrame;
using testing::CameraServerSum11;
using testing::CameraServerSyncBytes;
using testing::ScriptedCameraServer;
using testing::ServeCamera;
using testing::UnscrambleByHand;
using testing::WirePacket;

// 2023-03-15 12:00 as the server's millisecond stamp: days since 0001-01-01 (day 1).
constexpr TDateTime kFrameTime = 45000.5;
constexpr int64_t kStamp = int64_t{45000 + 693594} * 86400000 + 43200000;
constexpr int64_t kStamp2 = kStamp + 1000;

std::string Jpeg(int w, int h, uint8_t grey) {
  TPicture p(w, h);
  p.Fill(grey, grey, grey);
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// A dark picture with a bright block in its middle (its corners stay dark, so a
// detector takes it for motion, not for a change of the whole scene).
std::string JpegWithBlock(int w, int h) {
  TPicture p(w, h);
  p.Fill(20, 20, 20);
  for (int y = h / 4; y < 3 * h / 4; ++y) {
    for (int x = w / 4; x < 3 * w / 4; ++x) std::fill_n(p.ScanLine(y) + 3 * x, 3, uint8_t{240});
  }
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

std::string StreamText(const TMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

// The source's window: counts the stop messages (WM_USER+1 with 1 and 2).
class SourceWindow {
 public:
  SourceWindow()
      : target_([this](TMessage& m) {
          if (m.msg == WM_USER + 1 && m.wParam == 1 && m.lParam == 2)
            ++stops;
          else
            ++others;
          return intptr_t{0};
        }) {}
  HWND Handle() const { return target_.Handle(); }
  std::atomic<int> stops{0};
  std::atomic<int> others{0};

 private:
  MessageTarget target_;
};

struct LogLine {
  std::string text;
  TCameraLogAdvancedInfo kind;
};

class CameraLog {
 public:
  TCameraLogCallback Callback() {
    return [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back({text, kind});
    };
  }
  int Count(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const LogLine& l : lines_) n += l.text == text && l.kind == kind ? 1 : 0;
    return n;
  }
  int CountPrefix(const std::string& prefix, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const LogLine& l : lines_) n += l.text.rfind(prefix, 0) == 0 && l.kind == kind ? 1 : 0;
    return n;
  }
  int CountKind(TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const LogLine& l : lines_) n += l.kind == kind ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string s;
    for (const LogLine& l : lines_) s += std::to_string(l.kind) + " " + l.text + "\n";
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

struct FrameCall {
  int32_t code;
  TDateTime time;
};

// A camera hooked to a source window, a log and a frame-time recorder.
class TestedCamera : public TThreadCommProtocolCamera2 {
 public:
  explicit TestedCamera(HWND window, CameraLog& log) : TThreadCommProtocolCamera2(window) {
    SetLogCallback(log.Callback());
    SetFrameTimeCallback([this](TCommonCamera*, int32_t code, TDateTime time) {
      std::lock_guard<std::mutex> g(mutex_);
      frames_.push_back({code, time});
    });
  }
  std::vector<FrameCall> Frames() {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<FrameCall> frames_;
};

// Answers the i-th request (command 3) with answers[i] as raw bytes (nothing for an
// empty entry or past the end); ends when the camera closes or the server stops.
ScriptedCameraServer::Script AnswerRequests(std::vector<std::string> answers) {
  return [answers = std::move(answers)](ScriptedCameraServer& server, CameraServerConnection& c) {
    size_t next = 0;
    while (!server.Stopping()) {
      std::optional<WirePacket> p = server.Receive(c, 100);
      if (!p) {
        if (c.Closed()) return;
        continue;
      }
      if (p->command != 3) continue;
      if (next < answers.size() && !answers[next].empty()) c.Send(answers[next]);
      ++next;
    }
  };
}

// The base part of a camera with the given name and uix and nothing else set.
Bytes& BasePart(Bytes& b, const std::string& cp1250Name, int32_t uix) {
  b.str(cp1250Name).i32(uix).u8(0).u8(0);
  b.i16(-1).i16(0).i16(0).u8(0).i16(0).i16(0).u8(0).zeros(247);
  return b;
}

class CommProtocolCameraTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }

  static bool Pump(const std::function<bool()>& until, int timeoutMs = 10000) {
    return vistrel::testing::PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
  }
  // Lets messages that might still come arrive (for the checks that something
  // happened only once).
  static void Settle() {
    vistrel::testing::PumpUntil([] { return false; }, 300);
  }

  static void ConnectTo(TThreadCommProtocolCamera2& camera, uint16_t port, const std::string& password) {
    camera.SetConnection("127.0.0.1", "ignored user", password, port);
    camera.Connect();
    ASSERT_TRUE(Pump([&] { return camera.IsConnected(); }));
  }

  // One poll that takes an answer: waits until the answer's bytes are there, then polls.
  static void PollAfterAnswer(TThreadCommProtocolCamera2& camera) {
    ASSERT_TRUE(Pump([&] { return camera.HasJpegFrame(); }));
    EXPECT_TRUE(camera.ReloadImage());
  }

  static std::string Frame(TCommonCamera& camera, TCameraFrameInfo& info) {
    TMemoryStream s;
    if (!camera.GetFrame(s, info)) return "";
    return StreamText(s);
  }

  CameraLog log_;
  SourceWindow source_;
};

TEST_F(CommProtocolCameraTest, HelloRequestsAndThePictureTakenAtTheNextPoll) {
  const std::string picture = Jpeg(40, 30, 200);
  ScriptedCameraServer server(ServeCamera("Heslo \xE8. 1", {picture}, kStamp));
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "Heslo č. 1");
  EXPECT_EQ(log_.Count("Connected to 127.0.0.1", claiMessage), 1) << log_.All();

  // The first poll asks for a picture and returns without one.
  const int64_t before = DateTimeToMSecs(Now());
  EXPECT_TRUE(camera.ReloadImage());
  const int64_t after = DateTimeToMSecs(Now());
  TCameraFrameInfo info;
  EXPECT_EQ(Frame(camera, info), "");
  EXPECT_TRUE(camera.Frames().empty());

  // The answer waits for the following poll.
  ASSERT_TRUE(Pump([&] { return camera.HasJpegFrame(); }));
  EXPECT_EQ(Frame(camera, info), "");
  // This poll takes the waiting picture and asks for the next one, which the server may
  // already have answered: whether an answer waits now is not for the test to say.
  EXPECT_TRUE(camera.ReloadImage());
  EXPECT_TRUE(Frame(camera, info) == picture);
  EXPECT_EQ(info.FrameTime, kFrameTime);
  EXPECT_EQ(info.Width, 40);
  EXPECT_EQ(info.Height, 30);
  EXPECT_EQ(info.Format, 1);
  EXPECT_EQ(info.DataSize, 0);
  EXPECT_EQ(camera.GetFrameTime(), kFrameTime);
  ASSERT_EQ(camera.Frames().size(), 1u);
  EXPECT_EQ(camera.Frames()[0].code, 0);
  EXPECT_EQ(camera.Frames()[0].time, kFrameTime);
  TPicture image;
  ASSERT_TRUE(camera.GetImage(image));
  EXPECT_EQ(image.Width(), 40);
  EXPECT_NEAR(image.ScanLine(15)[60], 200, 3);
  TRect rect;
  ASSERT_TRUE(camera.GetFrameRect(rect));
  EXPECT_EQ(rect, (TRect{0, 0, 40, 30}));

  // What the server read, field by field.
  ASSERT_TRUE(Pump([&] { return server.RequestCount() >= 2; }));
  const std::vector<WirePacket> got = server.Received();
  ASSERT_GE(got.size(), 3u);
  const WirePacket& hello = got[0];
  EXPECT_TRUE(hello.sync == CameraServerSyncBytes());
  EXPECT_EQ(hello.checksum, 0);
  EXPECT_EQ(hello.const2, 2);
  EXPECT_EQ(hello.command, 9u);
  EXPECT_EQ(hello.length, 0u);
  EXPECT_EQ(hello.const1, 1);
  EXPECT_EQ(hello.stamp, int64_t{30000 + 693594} * 86400000);  // the date-time 30000.0
  EXPECT_EQ(hello.answerId, -1);
  EXPECT_EQ(hello.reserved, std::string(12, '\0'));
  for (size_t i : {size_t{1}, size_t{2}}) {
    const WirePacket& request = got[i];
    EXPECT_TRUE(request.sync == CameraServerSyncBytes());
    EXPECT_EQ(request.command, 3u);
    EXPECT_EQ(request.answerId, -1);
    EXPECT_EQ(request.const2, 2);
    EXPECT_EQ(request.const1, 1);
    EXPECT_EQ(request.length, 21u);  // 10 characters scrambled: 2 x 10 + 1
    EXPECT_EQ(request.checksum, CameraServerSum11(request.payload));
    EXPECT_EQ(UnscrambleByHand(request.payload), "Heslo \xE8. 1");
    const auto base = static_cast<unsigned char>(request.payload[0]);
    EXPECT_GE(base, 32);
    EXPECT_LE(base, 254);
  }
  EXPECT_GE(got[1].stamp, before);
  EXPECT_LE(got[1].stamp, after);

  // A reset drops the picture and its JPEG.
  camera.ResetFrame();
  EXPECT_EQ(Frame(camera, info), "");
  EXPECT_FALSE(camera.GetImage(image));
  EXPECT_FALSE(camera.GetFrameRect(rect));
  const TCameraFrameInfo reset = camera.GetFrameInfo();
  EXPECT_EQ(reset.Width, 0);
  EXPECT_EQ(reset.Height, 0);
  EXPECT_EQ(reset.Format, 1);
  EXPECT_EQ(source_.stops, 0);
  EXPECT_EQ(log_.CountKind(claiWarning), 0) << log_.All();
}

TEST_F(CommProtocolCameraTest, PacketsSplitOverReadsAreJoined) {
  const std::string a = CameraServerFrame(4, Jpeg(16, 16, 50), kStamp);
  const std::string b = CameraServerFrame(4, Jpeg(24, 8, 250), kStamp2);
  // The first frame arrives in three pieces over three polls, cut inside the sync
  // id, inside the header and inside the payload; the last piece carries the second
  // frame whole.
  ScriptedCameraServer server(
      AnswerRequests({a.substr(0, 7), a.substr(7, 40), a.substr(47, a.size() - 57), a.substr(a.size() - 10) + b}));
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  for (int piece = 0; piece < 3; ++piece) {
    PollAfterAnswer(camera);
    // The request that follows each piece brings the next one.
    ASSERT_TRUE(Pump([&] { return server.RequestCount() >= piece + 2; }));
  }
  TCameraFrameInfo info;
  EXPECT_EQ(Frame(camera, info), "");
  EXPECT_TRUE(camera.Frames().empty());

  // The last piece completes the first frame and brings the second whole: the poll
  // takes the newest, the first is counted as skipped.
  ASSERT_TRUE(Pump([&] {
    if (camera.HasJpegFrame()) camera.ReloadImage();
    return !camera.Frames().empty();
  }));
  Settle();
  const std::vector<FrameCall> frames = camera.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].time, MSecsToDateTime(kStamp2));
  EXPECT_EQ(camera.SkippedPictures(), 1);
  EXPECT_TRUE(Frame(camera, info) == b.substr(62));
  EXPECT_EQ(info.Width, 24);
  EXPECT_EQ(info.Height, 8);
  EXPECT_EQ(source_.stops, 0);
}

TEST_F(CommProtocolCameraTest, AServerSendingUnaskedIsHeldToTheReceiveLimitAndTheNewestIsTaken) {
  // 3 MiB of pictures answer the first request at once, far more than the socket's
  // own buffer keeps.
  const std::string picture = JpegWithBlock(320, 240);
  const int kPictures = static_cast<int>(3 * 1024 * 1024 / (picture.size() + 62)) + 1;
  std::string flood;
  for (int i = 0; i < kPictures; ++i) flood += CameraServerFrame(4, picture, kStamp + i);
  ScriptedCameraServer server(AnswerRequests({flood}));
  TestedCamera camera(source_.Handle(), log_);
  constexpr int64_t kLimit = 64 * 1024;
  camera.SetReceiveLimit(kLimit);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  // Between two polls the camera keeps no more than its limit, however long it waits.
  ASSERT_TRUE(Pump([&] { return camera.ReceivedBytes() >= kLimit; })) << camera.ReceivedBytes();
  Settle();
  EXPECT_EQ(camera.ReceivedBytes(), kLimit);
  // The rest waited in the socket: each poll takes the newest picture that has come
  // and counts the older ones; none is lost unaccounted, and the last is taken.
  ASSERT_TRUE(Pump(
      [&] {
        if (camera.HasJpegFrame()) camera.ReloadImage();
        EXPECT_LE(camera.ReceivedBytes(), kLimit);
        return static_cast<int64_t>(camera.Frames().size()) + camera.SkippedPictures() >= kPictures;
      },
      60000));
  const std::vector<FrameCall> frames = camera.Frames();
  EXPECT_EQ(static_cast<int64_t>(frames.size()) + camera.SkippedPictures(), kPictures);
  EXPECT_GT(camera.SkippedPictures(), 0);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time) << i;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().time, MSecsToDateTime(kStamp + kPictures - 1));
  EXPECT_EQ(source_.stops, 0);
  // Said once (the next line comes a minute later at the earliest).
  const std::string all = log_.All();
  const std::string skippedLine = " older pictures skipped for the newest\n";
  EXPECT_NE(all.find(skippedLine), std::string::npos) << all;
  EXPECT_EQ(all.find(skippedLine), all.rfind(skippedLine)) << all;
}

// A server that floods a connection with pictures the camera would refuse (time 0,
// or larger than a picture may be) is cut off at the first one's header: nothing is
// held for it, one line says why, the camera stops once.
TEST_F(CommProtocolCameraTest, AFrameThatWillBeRefusedIsRefusedAtItsHeader) {
  struct Case {
    const char* name;
    int64_t stamp;
    size_t announced;
    const char* line;
  } cases[] = {
      {"time 0", 0, 8u << 20, "OnPacketReceived: Invalid date-time value"},
      {"time 0, small", 0, 1000, "OnPacketReceived: Invalid date-time value"},
      {"larger than a picture", kStamp, 20u << 20, "OnPacketReceived: Picture of 20971520 bytes refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraLog log;
    SourceWindow source;
    // The header and the first 64 KiB of the payload; the rest never comes.
    const std::string frame = CameraServerFrame(4, std::string(c.announced, 'x'), c.stamp);
    ScriptedCameraServer server(AnswerRequests({frame.substr(0, std::min<size_t>(frame.size(), 62 + 65536))}));
    TestedCamera camera(source.Handle(), log);
    ConnectTo(camera, server.Port(), "");
    EXPECT_TRUE(camera.ReloadImage());
    ASSERT_TRUE(Pump([&] {
      if (camera.HasJpegFrame()) camera.ReloadImage();
      return source.stops > 0;
    })) << log.All();
    Settle();
    EXPECT_EQ(source.stops, 1);
    EXPECT_EQ(log.Count(c.line, claiWarning), 1) << log.All();
    EXPECT_FALSE(camera.IsConnected());
    EXPECT_TRUE(camera.Frames().empty());
    EXPECT_LE(camera.ReceivedBytes(), kProtocolCameraReceiveChunk);
  }
}

TEST_F(CommProtocolCameraTest, ABadPictureIsLoggedAndStopsOnceKeepingTheLastGoodOne) {
  const std::string good = Jpeg(16, 16, 60);
  const std::string later = Jpeg(32, 16, 180);
  ScriptedCameraServer server(
      AnswerRequests({CameraServerFrame(4, good, kStamp), CameraServerFrame(4, "this is no JPEG picture", kStamp2),
                      CameraServerFrame(4, later, kStamp2)}));
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);
  TCameraFrameInfo info;
  ASSERT_TRUE(Frame(camera, info) == good);

  // The bad picture: no exception out of the poll, one log line, one stop message.
  PollAfterAnswer(camera);
  EXPECT_EQ(log_.CountPrefix("OnPacketReceived: JPEG error #", claiWarning), 1) << log_.All();
  EXPECT_TRUE(Frame(camera, info) == good);
  EXPECT_EQ(info.FrameTime, kFrameTime);
  EXPECT_EQ(camera.Frames().size(), 1u);
  ASSERT_TRUE(Pump([&] { return source_.stops >= 1; }));
  EXPECT_EQ(log_.Count("TThreadCommProtocolCamera2.StopMessage", claiDebug), 1);

  // Until the source stops it, the camera goes on taking pictures.
  PollAfterAnswer(camera);
  EXPECT_TRUE(Frame(camera, info) == later);
  Settle();
  EXPECT_EQ(source_.stops, 1);
  EXPECT_EQ(source_.others, 0);
  EXPECT_EQ(log_.CountPrefix("OnPacketReceived: ", claiWarning), 1) << log_.All();
}

TEST_F(CommProtocolCameraTest, AWrongPasswordGetsNoPictureUntilTheRightOneIsSet) {
  ScriptedCameraServer server(ServeCamera("spravne", {Jpeg(16, 16, 90)}, kStamp));
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "spatne");
  for (int poll = 1; poll <= 4; ++poll) {
    EXPECT_TRUE(camera.ReloadImage());
    ASSERT_TRUE(Pump([&] { return server.RequestCount() >= poll; }));
  }
  Settle();
  EXPECT_FALSE(camera.HasJpegFrame());
  EXPECT_TRUE(camera.ReloadImage());
  TCameraFrameInfo info;
  EXPECT_EQ(Frame(camera, info), "");
  EXPECT_TRUE(camera.Frames().empty());
  EXPECT_EQ(source_.stops, 0);
  EXPECT_TRUE(camera.IsConnected());

  // The password goes with every request, so a corrected one works at once.
  camera.SetConnection("127.0.0.1", "", "spravne", server.Port());
  EXPECT_EQ(camera.GetPassword(), "spravne");
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);
  EXPECT_EQ(camera.Frames().size(), 1u);
}

TEST_F(CommProtocolCameraTest, WithoutAStoredPasswordTheScrambledEmptyPasswordIsSent) {
  ScriptedCameraServer server(ServeCamera("", {Jpeg(8, 8, 10)}, kStamp));
  // Host, port and a password of length 0 from a settings stream.
  Bytes laid;
  BasePart(laid, "", 0).i32(0).str("127.0.0.1").i32(0).i32(server.Port());
  TReadOnlyMemoryStream stream(laid.data().data(), static_cast<int64_t>(laid.size()));
  TestedCamera camera(source_.Handle(), log_);
  camera.LoadFromStream(stream);
  EXPECT_EQ(camera.GetPassword(), "");
  camera.Connect();
  ASSERT_TRUE(Pump([&] { return camera.IsConnected(); }));
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);
  EXPECT_EQ(camera.Frames().size(), 1u);

  const std::vector<WirePacket> got = server.Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].command, 3u);
  ASSERT_EQ(got[1].length, 1u);  // the base byte alone
  const auto base = static_cast<unsigned char>(got[1].payload[0]);
  EXPECT_GE(base, 32);
  EXPECT_LE(base, 254);
  EXPECT_EQ(got[1].checksum, base % 11);
}

TEST_F(CommProtocolCameraTest, AQuietPeerLeavesTheLastPictureAndOtherCommandsChangeNothing) {
  const std::string picture = Jpeg(16, 16, 120);
  // One picture, then the server's end (5) and a bitmap answer (2), then silence.
  ScriptedCameraServer server(
      AnswerRequests({CameraServerFrame(4, picture, kStamp),
                      CameraServerFrame(5, "", kStamp2) + CameraServerFrame(2, "BM", kStamp2)}));
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);
  PollAfterAnswer(camera);
  for (int poll = 3; poll <= 8; ++poll) {
    EXPECT_TRUE(camera.ReloadImage());
    ASSERT_TRUE(Pump([&] { return server.RequestCount() >= poll; }));
  }
  TCameraFrameInfo info;
  EXPECT_TRUE(Frame(camera, info) == picture);
  EXPECT_EQ(info.FrameTime, kFrameTime);
  EXPECT_EQ(camera.Frames().size(), 1u);
  EXPECT_TRUE(camera.IsConnected());
  EXPECT_FALSE(camera.HasJpegFrame());
  EXPECT_EQ(source_.stops, 0);
  EXPECT_EQ(log_.CountKind(claiWarning), 0) << log_.All();
}

TEST_F(CommProtocolCameraTest, ANetworkErrorLogsItsCodeAndStopsOnce) {
  ScriptedCameraServer server([](ScriptedCameraServer& s, CameraServerConnection& c) {
    s.Receive(c);  // the hello
    s.Receive(c);  // the first request
    c.Reset();
  });
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  ASSERT_TRUE(Pump([&] { return source_.stops >= 1; }));
  EXPECT_EQ(log_.Count("Network error: 10054.", claiMessage), 1) << log_.All();
  EXPECT_FALSE(camera.IsConnected());
  Settle();
  EXPECT_EQ(source_.stops, 1);
  EXPECT_EQ(log_.Count("TThreadCommProtocolCamera2.StopMessage", claiDebug), 1);
  EXPECT_EQ(log_.CountPrefix("Disconnected from", claiMessage), 0) << log_.All();
  // Until the source acts, polls send nothing and fail nothing.
  EXPECT_TRUE(camera.ReloadImage());
}

TEST_F(CommProtocolCameraTest, ARefusedConnectionIsLoggedAndStops) {
  TestedCamera camera(source_.Handle(), log_);
  camera.SetConnection("127.0.0.1", "", "", testing::FreeTcpPort());
  camera.Connect();
  ASSERT_TRUE(Pump([&] { return source_.stops >= 1; }));
  EXPECT_EQ(log_.Count("Connection failed - error: 10061", claiConnectionWarning), 1) << log_.All();
  EXPECT_FALSE(camera.IsConnected());
  Settle();
  EXPECT_EQ(source_.stops, 1);
}

TEST_F(CommProtocolCameraTest, AServerThatClosesTheConnectionStopsTheCameraOnce) {
  ScriptedCameraServer server([](ScriptedCameraServer& s, CameraServerConnection& c) {
    s.Receive(c);
    s.Receive(c);
    c.Send(CameraServerFrame(5, "", kStamp));
    c.Close();
  });
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  ASSERT_TRUE(Pump([&] { return source_.stops >= 1; }));
  EXPECT_EQ(log_.Count("Disconnected from 127.0.0.1", claiMessage), 1) << log_.All();
  EXPECT_FALSE(camera.IsConnected());
  Settle();
  EXPECT_EQ(source_.stops, 1);
}

TEST_F(CommProtocolCameraTest, DisconnectingLogsWithoutStoppingAndAReconnectStartsClean) {
  const std::string picture = Jpeg(16, 8, 30);
  // First connection: a header that announces a payload far longer than what follows.
  // Second connection: a whole picture, which must not be taken for that payload.
  std::string header = CameraServerFrame(4, std::string(100000, 'x'), kStamp).substr(0, 62);
  testing::Gate closed;
  int connection = 0;
  ScriptedCameraServer server(
      [&](ScriptedCameraServer& s, CameraServerConnection& c) {
        if (connection++ == 0) {
          s.Receive(c);
          s.Receive(c);
          c.Send(header);
          if (c.WaitClosed()) closed.Open();
          return;
        }
        AnswerRequests({CameraServerFrame(4, picture, kStamp2)})(s, c);
      },
      2);
  TestedCamera camera(source_.Handle(), log_);
  ConnectTo(camera, server.Port(), "");
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);

  camera.DisconnectSocket();
  EXPECT_FALSE(camera.IsConnected());
  EXPECT_EQ(log_.Count("Disconnected from 127.0.0.1", claiMessage), 1) << log_.All();
  EXPECT_TRUE(closed.Wait());

  camera.Connect();
  ASSERT_TRUE(Pump([&] { return camera.IsConnected(); }));
  EXPECT_EQ(log_.Count("Connected to 127.0.0.1", claiMessage), 2);
  EXPECT_TRUE(camera.ReloadImage());
  PollAfterAnswer(camera);
  ASSERT_EQ(camera.Frames().size(), 1u);
  EXPECT_EQ(camera.Frames()[0].time, MSecsToDateTime(kStamp2));
  Settle();
  EXPECT_EQ(source_.stops, 0);
  EXPECT_EQ(log_.CountPrefix("Disconnected from", claiMessage), 1);
}

TEST_F(CommProtocolCameraTest, PollsFromTheSourceThreadFeedTheDetector) {
  // A poll takes the newest picture that has come: the dark one is sent a few times,
  // so that one of them is taken before the bright block comes.
  const std::string dark = Jpeg(64, 48, 20);
  ScriptedCameraServer server(ServeCamera("", {dark, dark, dark, dark, JpegWithBlock(64, 48)}, kStamp));
  TestedCamera camera(source_.Handle(), log_);
  camera.CreateMotionDetector(0);
  camera.GetMotionDetector()->Enable();
  ConnectTo(camera, server.Port(), "");

  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::thread sourceThread([&] {
    for (int i = 0; i < 2000 && camera.Frames().size() < 6; ++i) {
      try {
        camera.ReloadImage();
      } catch (...) {
        ++errors;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  EXPECT_TRUE(Pump([&] { return done.load(); }, 20000));
  sourceThread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_GE(camera.Frames().size(), 6u);
  const TCameraFrameInfo info = camera.GetFrameInfo();
  EXPECT_TRUE(info.DetectorOn);
  // The detector compared the bright block with the dark picture before it.
  EXPECT_GT(camera.GetMotionDetector()->GetChangedPercent(), 10);
}

TEST_F(CommProtocolCameraTest, TheNameFallsBackToTheDescriptionThenTheDefault) {
  struct Case {
    const char* name;
    const char* description;
    const char* expected;
  };
  for (const Case& c : {Case{"", "", "Remote USB camera"}, Case{"", "Brána", "Brána"}, Case{"Dvůr", "Brána", "Dvůr"}}) {
    TThreadCommProtocolCamera2 camera(0);
    camera.SetName(c.name);
    camera.SetDescription(c.description);
    EXPECT_EQ(camera.GetName(), c.expected);
  }
  TThreadCommProtocolCamera2 camera(0);
  EXPECT_TRUE(camera.GetCameraClass() == typeid(TCommProtocolCamera));
  EXPECT_TRUE(CameraClassManager().IsCameraClassRegistered(typeid(TCommProtocolCamera)));
}

TEST_F(CommProtocolCameraTest, SettingsStreamAppendsDescriptionHostPasswordAndPort) {
  // "ab" scrambled with the base 100 and filler 0: 100, 'a'+100, 0, 'b'+101, 0.
  const std::string scrambled = Bytes().raw({100, 197, 0, 199, 0}).data();
  Bytes laid;
  BasePart(laid, "Dv\xF9r", 7).str("Br\xE1na \xE8. 2").str("kamery.example").str(scrambled).i32(7000);
  TReadOnlyMemoryStream in(laid.data().data(), static_cast<int64_t>(laid.size()));
  TThreadCommProtocolCamera2 camera(0);
  camera.LoadFromStream(in);
  EXPECT_EQ(in.Remaining(), 0);
  EXPECT_EQ(camera.GetName(), "Dvůr");
  EXPECT_EQ(camera.GetDescription(), "Brána č. 2");
  EXPECT_EQ(camera.GetHost(), "kamery.example");
  EXPECT_EQ(camera.GetPassword(), "ab");
  EXPECT_EQ(camera.GetPort(), 7000);
  TMemoryStream saved;
  camera.SaveToStream(saved);
  EXPECT_EQ(StreamText(saved), laid.data());

  // Counts of 0: the description stays, the host is cleared, the password becomes
  // the scrambled empty one.
  Bytes empty;
  BasePart(empty, "", 7).i32(0).i32(0).i32(0).i32(-5);
  TReadOnlyMemoryStream in2(empty.data().data(), static_cast<int64_t>(empty.size()));
  camera.LoadFromStream(in2);
  EXPECT_EQ(camera.GetDescription(), "Brána č. 2");
  EXPECT_EQ(camera.GetHost(), "");
  EXPECT_EQ(camera.GetPassword(), "");
  EXPECT_EQ(camera.GetPort(), -5);
  TMemoryStream saved2;
  camera.SaveToStream(saved2);
  Bytes expected;
  BasePart(expected, "Dv\xF9r", 7).str("Br\xE1na \xE8. 2").i32(0).i32(1);
  const std::string out = StreamText(saved2);
  ASSERT_EQ(out.size(), expected.size() + 1 + 4);
  EXPECT_TRUE(out.substr(0, expected.size()) == expected.data());
  const auto base = static_cast<unsigned char>(out[expected.size()]);
  EXPECT_GE(base, 32);
  EXPECT_LE(base, 254);
  EXPECT_TRUE(out.substr(expected.size() + 1) == Bytes().i32(-5).data());

  // A password longer than the bytes left.
  Bytes cut;
  BasePart(cut, "A", 1).i32(0).str("h").i32(50).raw("abc");
  TReadOnlyMemoryStream in3(cut.data().data(), static_cast<int64_t>(cut.size()));
  EXPECT_EQ(testing::ErrorMessageOf([&] { camera.LoadFromStream(in3); }), "Stream I/O error");

  // A port outside the TCP range is refused before anything is opened.
  camera.SetConnection("127.0.0.1", "", "", 70000);
  EXPECT_EQ(testing::ErrorMessageOf([&] { camera.Connect(); }), "Invalid port 70000");
}

}  // namespace
}  // namespace vistrel
