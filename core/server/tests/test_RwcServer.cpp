// The remote-console service against a scripted console: every request and the
// expected reply are laid out by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "RwcConsole.h"
#include "core/base/ThreadTimer.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

constexpr int64_t kFrameTimeMs = 63814543200000;     // 45000.25
constexpr int64_t kDateTimeZeroMs = 59926521600000;  // date-time 0
constexpr int64_t kRequestTimeMs = 63814564800000;   // 45000.5

class RwcServerTest : public ::testing::Test {
 protected:
  void Start(TRwcServerLimits limits = {}) {
    limits.BindAddress = "127.0.0.1";
    core_.storageDir = dir_.Path() + "/frms";
    ::mkdir(core_.storageDir.c_str(), 0700);
    server_ = std::make_unique<TRwcServer>(core_, limits);
    ASSERT_TRUE(server_->Setup(0, true, "admin", "secret"));
    server_->Activate();
    ASSERT_TRUE(server_->Active());
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) server_->Deactivate();
  }
  std::unique_ptr<TScriptedConsole> Console() {
    auto c = std::make_unique<TScriptedConsole>();
    EXPECT_TRUE(c->Connect(port_));
    return c;
  }
  // The envelope of a reply, laid out by hand.
  static std::string Reply(int32_t innerType, const std::string& inner, int32_t code, int32_t kind) {
    return Envelope("", innerType, inner, code, "", kind);
  }
  static std::string FrameRequest(int32_t uix, int32_t quality) {
    return Str("") + Str(std::to_string(uix)) + I32(uix) + I64(kRequestTimeMs) + I32(0) + Zeros(12) + I32(0) + I32(0) +
           I32(0) + I32(quality) + I32(0) + I32(0) + I32(0) + Zeros(12);
  }
  static std::string StreamData(int32_t length, int32_t offset, const std::string& name) {
    return Str("") + I32(0) + I32(length) + I32(0) + I32(offset) + I32(0) + Str("") + Str(name) + Zeros(16);
  }
  static std::string StreamDataReply(const std::string& data, int32_t length, int32_t size, int32_t offset,
                                     int32_t position, const std::string& error) {
    return Str("") + Str(data) + I32(length) + I32(size) + I32(offset) + I32(position) + Str(error) + Str("") +
           Zeros(16);
  }

  // Lines of a connection are written as it ends, which may be just after its peer
  // saw the close.
  bool WaitForLines(const std::string& part, int count) {
    for (int64_t end = MonotonicMs() + 5000; MonotonicMs() < end; ::usleep(2000)) {
      if (core_.CountLines(part) >= count) break;
    }
    return core_.CountLines(part) == count;
  }

  TempDir dir_;
  TFakeRwcCore core_;
  // Outlives the server: its connection threads read the clock until it is gone.
  ManualClock clock_;
  std::unique_ptr<TRwcServer> server_;
  uint16_t port_ = 0;
};

TEST_F(RwcServerTest, CameraListReplyIsTheGoldenFrame) {
  Start();
  auto c = Console();
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  auto f = c->Receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SyncId, RwcSyncBytes());
  EXPECT_EQ(f->Command, 80u);
  EXPECT_EQ(f->AnswerId, -1);
  const std::string inner = Str("") + I32(2) + Str("Gate") + I32(1) + StatusRecordBytes(7) + Str("Yard") + I32(1) +
                            StatusRecordBytes(8) + Zeros(8);
  EXPECT_EQ(f->Payload, Reply(6, inner, 289, 3));
  // The checksum of the header is the sum of (byte mod 11) of the payload.
  uint32_t sum = 0;
  for (unsigned char ch : f->Payload) sum += ch % 11;
  EXPECT_EQ(f->Checksum, sum % 65535);
}

TEST_F(RwcServerTest, FrameRequestsByQuality) {
  Start();
  auto c = Console();
  // Quality 30 and above: the camera's own JPEG labelled 90, every field by hand
  // (the packet's creation time masked).
  ASSERT_TRUE(c->Request(3, 290, 9, FrameRequest(7, 30)));
  auto f = c->Receive();
  ASSERT_TRUE(f);
  const std::string inner = Str("") + Str("") + I32(7) + I64(0) + I32(0) + Zeros(12) + Str(core_.jpeg) + I32(0) +
                            I32(1) + I64(kDateTimeZeroMs) + I64(kFrameTimeMs) + I32(640) + I32(480) + I32(0) + I32(90) +
                            I32(1) + I32(0) + Zeros(12);
  std::string got = f->Payload;
  ASSERT_GT(got.size(), 28u);
  got.replace(20, 8, Zeros(8));
  EXPECT_EQ(got, Reply(8, inner, 291, 3));
  // A camera that shares its frame: the reply carries the picture from the camera's
  // own buffer (a gathered write), byte for byte the same frame.
  core_.sharedFrame = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>(core_.jpeg.data()), core_.jpeg.size());
  ASSERT_TRUE(c->Request(3, 290, 9, FrameRequest(7, 30)));
  auto shared = c->Receive();
  ASSERT_TRUE(shared);
  got = shared->Payload;
  ASSERT_GT(got.size(), 28u);
  got.replace(20, 8, Zeros(8));
  EXPECT_EQ(got, Reply(8, inner, 291, 3));
  uint32_t sum = 0;
  for (unsigned char ch : shared->Payload) sum += ch % 11;
  EXPECT_EQ(shared->Checksum, sum % 65535);

  // Up to 29: the thumbnail encoded at quality + 60; that result (not the request) is
  // kept within 1..100.
  struct Case {
    int32_t requested;
    int32_t label;
  };
  for (const Case& k : {Case{29, 89}, Case{0, 60}, Case{-59, 1}, Case{-100, 1}}) {
    SCOPED_TRACE(k.requested);
    ASSERT_TRUE(c->Request(3, 309, 9, FrameRequest(7, k.requested)));
    auto t = c->Receive();
    if (!t)
      for (auto& l : core_.Lines()) ADD_FAILURE() << l;
    ASSERT_TRUE(t);
    const std::string& p = t->Payload;
    // envelope header(4) type(4) | inner: header(4) name(4) uix(4) time(8) action(4) zeros(12) size(4)
    ASSERT_EQ(p.substr(4, 4), I32(8));
    const size_t sizeAt = 8 + 4 + 4 + 4 + 8 + 4 + 12;
    int32_t n;
    std::memcpy(&n, p.data() + sizeAt, 4);
    ASSERT_GT(n, 0);
    const std::string jpeg = p.substr(sizeAt + 4, static_cast<size_t>(n));
    TPicture picture;
    DecodeJpeg(jpeg.data(), jpeg.size(), picture);
    EXPECT_EQ(picture.Width(), core_.thumbWidth);
    EXPECT_EQ(picture.Height(), core_.thumbHeight);
    const size_t after = sizeAt + 4 + static_cast<size_t>(n);
    EXPECT_EQ(p.substr(after + 24, 8), I32(core_.thumbWidth) + I32(core_.thumbHeight));
    EXPECT_EQ(p.substr(after + 36, 4), I32(k.label));
  }
  // A direct caller's quality is kept within 1..100 as well.
  auto direct = GetFramePacket(core_, 7, -100);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->JpegQuality, 1);

  // A camera without a frame gets no reply: the next reply is that of the next request.
  ASSERT_TRUE(c->Request(3, 290, 9, FrameRequest(8, 90)));
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  auto next = c->Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Payload.substr(4, 4), I32(6));
}

TEST_F(RwcServerTest, OtherVideoCommands) {
  Start();
  auto c = Console();
  // 292 camera action: no reply.
  ASSERT_TRUE(c->Request(3, 292, 7, Str("") + Str("Gate") + I32(7) + I64(kRequestTimeMs) + I32(4) + Zeros(12)));
  // 294 local devices with all-zero records.
  ASSERT_TRUE(c->Request(3, 294, 1, Str("")));
  auto d = c->Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(
      d->Payload,
      Reply(6, Str("") + I32(2) + Str("Dev A") + I32(1) + Zeros(866) + Str("Dev B") + I32(1) + Zeros(866) + Zeros(8),
            295, 3));
  EXPECT_EQ(core_.Calls().at(0), "action 7 4");

  // 296 connection test and 304 add source: a kind-2 description, version 2.
  const std::string description = Str("") + I32(2) + Str("") + I32(0) + I32(0) + Str("") + Str("cam.example") +
                                  Str("") + Str("pw") + I32(8000) + I32(77) + I32(2) + Zeros(12) + Str("") + Str("") +
                                  Str("") + Str("") + Str("") + Str("") + Str("") + Str("");
  ASSERT_TRUE(c->Request(3, 296, 11, description));
  auto r = c->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, Reply(12, Str("") + I32(77) + Str("Host unreachable") + I32(0) + Zeros(16), 297, 3));
  ASSERT_TRUE(c->Request(3, 304, 11, description));

  // 305 camera options: the record is filled for the uix in the request's record.
  const std::string settings = std::string(1, '\x05') + Zeros(334) + std::string(1, '\x09');
  std::string request = Zeros(866);
  request.replace(1, 4, I32(8));
  ASSERT_TRUE(c->Request(3, 305, 13, Str("") + request + settings + Zeros(16)));
  auto o = c->Receive();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Payload, Reply(13, Str("") + StatusRecordBytes(8) + settings + Zeros(16), 305, 3));
  // 306 applies the settings block to that camera.
  ASSERT_TRUE(c->Request(3, 306, 13, Str("") + request + settings + Zeros(16)));
  // 308 thumbnails: an empty list.
  ASSERT_TRUE(c->Request(3, 308, 5, Str("")));
  auto t = c->Receive();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Payload,
            Reply(14, Str("") + I32(static_cast<int32_t>(0xEA3391DD)) + I32(0) + I32(0) + Zeros(16), 308, 3));
  const auto calls = core_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "check 2 cam.example");
  EXPECT_EQ(calls[2], "add 2 cam.example");
  EXPECT_EQ(calls[3], "update 8 5 9");
}

TEST_F(RwcServerTest, ConnectionTestNeedsTheConsoleLogin) {
  Start();
  auto c = Console();
  const std::string description = Str("") + I32(2) + Str("") + I32(0) + I32(0) + Str("") + Str("cam.example") +
                                  Str("") + Str("pw") + I32(8000) + I32(78) + I32(2) + Zeros(12) + Str("") + Str("") +
                                  Str("") + Str("") + Str("") + Str("") + Str("") + Str("");
  struct Case {
    std::string login, password;
  };
  for (const Case& k : {Case{"admin", "wrong"}, Case{"guest", "secret"}, Case{"", ""}}) {
    SCOPED_TRACE(k.login + "/" + k.password);
    c->Login = k.login;
    c->Password = k.password;
    ASSERT_TRUE(c->Request(3, 296, 11, description));
    EXPECT_FALSE(c->Receive(300));
  }
  EXPECT_TRUE(core_.Calls().empty());  // no test was run
  // With the login the same request is tested and answered.
  c->Login = "admin";
  c->Password = "secret";
  ASSERT_TRUE(c->Request(3, 296, 11, description));
  ASSERT_TRUE(c->Receive());
  EXPECT_EQ(core_.Calls(), std::vector<std::string>{"check 2 cam.example"});
}

TEST_F(RwcServerTest, ExecVdsCommandNeedsNoConnection) {
  TFakeRwcCore core;
  int32_t type = 0;
  auto reply = ExecVdsCommand(core, 288, nullptr, type);
  ASSERT_TRUE(reply);
  EXPECT_EQ(type, 289);
  EXPECT_EQ(dynamic_cast<TVdsPacketCameraList&>(*reply).Count(), 2);
  EXPECT_FALSE(ExecVdsCommand(core, 999, nullptr, type));
  EXPECT_FALSE(ExecVdsCommand(core, 290, nullptr, type));  // no request packet: nothing
}

TEST_F(RwcServerTest, LogQueryAnswersProgressAndResult) {
  Start();
  auto c = Console();
  // A condition without days: today is added.
  const std::string cond = I32(0) + I32(0) + I32(0) + I64(0) + I64(0) + I32(0) + Zeros(12);
  ASSERT_TRUE(c->Request(1, 12, 2, Str("") + cond, 5));
  auto p = c->Receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AnswerId, -1);
  EXPECT_EQ(p->Payload, Reply(4, Str("") + I32(1) + Str("") + I32(50) + Str("Reading") + Zeros(12), 256, 1));
  auto r = c->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AnswerId, -1);
  EXPECT_EQ(r->Payload, Reply(3, Str("") + I32(1) + Str("") + I32(100) + Str("Done") + Zeros(12) + I32(0), 14, 1));
  EXPECT_EQ(core_.lastCond.DayCount(), 1);
  EXPECT_EQ(core_.lastCond.GetDay(0), 45000);
  EXPECT_EQ(core_.closedEventFiles.load(), 1);
}

TEST_F(RwcServerTest, RecordFileListOpenAndRead) {
  Start();
  WriteFileBytes(core_.storageDir + "/cam_b.jfs", "0123456789abcdef");
  WriteFileBytes(core_.storageDir + "/cam_a.jfs", "xyz");
  WriteFileBytes(core_.storageDir + "/other.txt", "no");
  auto c = Console();
  ASSERT_TRUE(c->Request(1, 384, 1, Str(""), 3));
  auto l = c->Receive();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->AnswerId, 3);
  EXPECT_EQ(l->Payload, Reply(17, Str("") + I32(2) + Str("cam_a.jfs") + Str("cam_b.jfs") + Zeros(16), 384, 1));

  // 49 before any 385.
  ASSERT_TRUE(c->Request(1, 49, 18, StreamData(4, 0, ""), 4));
  auto n = c->Receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->AnswerId, 4);
  EXPECT_EQ(n->Payload, Reply(18, StreamDataReply("", 0, 0, 0, 0, "Remote file not opened"), 49, 1));

  // A name with folders opens the name part inside the storage folder.
  ASSERT_TRUE(c->Request(1, 385, 18, StreamData(0, 0, "C:\\records\\old/cam_b.jfs"), 6));
  auto o = c->Receive();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->AnswerId, 6);
  EXPECT_EQ(o->Payload, Reply(18, StreamDataReply("", 0, 16, 0, 0, ""), 385, 1));

  struct Read {
    int32_t offset, count;
    std::string data;
    int32_t position;
    std::string error;
  };
  for (const Read& r : {Read{10, 4, "abcd", 14, ""}, Read{12, 100, "cdef", 16, ""}, Read{20, 4, "", 20, ""},
                        Read{-1, 4, "", 0, "Invalid read position"}, Read{0, -5, "", 0, "Invalid read count"}}) {
    SCOPED_TRACE(r.offset);
    ASSERT_TRUE(c->Request(1, 49, 18, StreamData(r.count, r.offset, ""), 7));
    auto d = c->Receive();
    ASSERT_TRUE(d);
    if (r.error.empty()) {
      EXPECT_EQ(d->Payload, Reply(18, StreamDataReply(r.data, r.count, 16, r.offset, r.position, ""), 49, 1));
    } else {
      EXPECT_EQ(d->Payload, Reply(18, StreamDataReply("", 0, 0, 0, 0, r.error), 49, 1));
    }
  }
}

TEST_F(RwcServerTest, LargeReadsAreCutAtOneMebibyte) {
  Start();
  WriteFileBytes(core_.storageDir + "/big.jfs", std::string(1536 * 1024, 'q'));
  auto c = Console();
  ASSERT_TRUE(c->Request(1, 385, 18, StreamData(0, 0, "big.jfs"), 1));
  ASSERT_TRUE(c->Receive());
  ASSERT_TRUE(c->Request(1, 49, 18, StreamData(0x7FFFFFFF, 0, ""), 2));
  auto d = c->Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Payload.substr(12, 4), I32(1024 * 1024));
}

TEST_F(RwcServerTest, HostileFileNamesGetAnErrorAndNoFile) {
  Start();
  WriteFileBytes(dir_.File("secret.jfs"), "outside");
  ASSERT_EQ(::symlink(dir_.File("secret.jfs").c_str(), (core_.storageDir + "/link.jfs").c_str()), 0);
  ::mkdir((core_.storageDir + "/sub.jfs").c_str(), 0700);
  auto c = Console();
  const std::string names[] = {
      "..", "../secret.jfs", "..\\..\\secret.jfs", "/etc/passwd", "a..jfs", "secret",     std::string("x\0.jfs", 6),
      "",   ".jfs",          "link.jfs",           "sub.jfs",     "C:\\..", "missing.jfs"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(c->Request(1, 385, 18, StreamData(0, 0, name), 9));
    auto o = c->Receive();
    ASSERT_TRUE(o);
    // header(4) type(4) | header(4) data(4) length(4) size(4) offset(4) position(4) error
    EXPECT_EQ(o->Payload.substr(16, 4), I32(0));  // size 0
    int32_t errorLength;
    std::memcpy(&errorLength, o->Payload.data() + 32, 4);
    EXPECT_GT(errorLength, 0);
    // Nothing is open afterwards.
    ASSERT_TRUE(c->Request(1, 49, 18, StreamData(16, 0, ""), 9));
    auto r = c->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Payload, Reply(18, StreamDataReply("", 0, 0, 0, 0, "Remote file not opened"), 49, 1));
  }
  // A missing file and a name of a megabyte: the reply names no folder of the server
  // and the log line shows a short, printable head of the name.
  const std::string huge = std::string(1000000, 'a') + "\n.jfs";
  for (const auto& name : {std::string("missing.jfs"), huge}) {
    ASSERT_TRUE(c->Request(1, 385, 18, StreamData(0, 0, name), 9));
    auto o = c->Receive();
    ASSERT_TRUE(o);
    int32_t errorLength;
    std::memcpy(&errorLength, o->Payload.data() + 32, 4);
    const std::string error = o->Payload.substr(36, static_cast<size_t>(errorLength));
    EXPECT_NE(error.find("Cannot open file"), std::string::npos) << error;
    EXPECT_EQ(error.find(core_.storageDir), std::string::npos) << error;
    EXPECT_EQ(error.find(dir_.Path()), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u);
  }
  for (const auto& line : core_.Lines()) {
    EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
    EXPECT_EQ(line.find(core_.storageDir), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_EQ(
      core_.CountLines("SCMD_JPGS_OPENFILE: Cannot open file \"" + std::string(96, 'a') + "... (1000005 bytes)\""), 1);
  EXPECT_EQ(TRwcServer::FileNameForLog("a\nb\x7f"), "a?b?");
  // Cut on a character boundary: "č" is two bytes.
  EXPECT_EQ(TRwcServer::FileNameForLog(std::string(95, 'x') + "\xc4\x8d" + "y"),
            std::string(95, 'x') + "... (98 bytes)");
  EXPECT_EQ(TRwcServer::CheckRecordFileName("../x.jfs"), "x.jfs");
  EXPECT_THROW(TRwcServer::CheckRecordFileName("x/.."), Exception);
  EXPECT_EQ(TRwcServer::CheckRecordFileName("a/b\\c.EFW"), "c.EFW");
}

TEST_F(RwcServerTest, WrongLoginGetsNoDataAndFiveFailuresClose) {
  ManualClock& clock = clock_;
  TRwcServerLimits limits;
  limits.clock = &clock;
  limits.LoginTimeoutMs = 600000;  // the minute of the log pace passes without a login
  Start(limits);
  auto c = Console();
  c->Password = "wrong";
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  EXPECT_FALSE(c->Receive(500));
  EXPECT_EQ(core_.CountLines("msg 1 [RWC] - Invalid login from 127.0.0.1"), 1);
  // Right password, wrong login.
  c->Password = "secret";
  c->Login = "Admin";
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  EXPECT_FALSE(c->Receive(300));
  // Lines within the interval are counted, not written.
  EXPECT_EQ(core_.CountLines("Invalid login"), 1);
  // A minute later the next failure is written with the count of those left out.
  clock.Advance(60000);
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  EXPECT_FALSE(c->Receive(300));
  EXPECT_EQ(core_.CountLines("[RWC] - Invalid login from 127.0.0.1 (1 more failed logins not logged)"), 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitForLines("Too many failed logins, connection closed: 127.0.0.1", 1));
  // The right login works on a new connection.
  auto ok = Console();
  ASSERT_TRUE(ok->Request(3, 288, 1, Str("")));
  EXPECT_TRUE(ok->Receive());
}

TEST_F(RwcServerTest, SwitchingOffClosesConnectionsAndSaysSo) {
  Start();
  auto c = Console();
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(c->Receive());
  EXPECT_FALSE(server_->Setup(0, false, "admin", "secret"));
  EXPECT_FALSE(server_->Active());
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(core_.CountLines("msg 0 [RWC] - Server disabled"), 1);
  EXPECT_EQ(core_.CountLines("msg 0 [RWC] - Server started on port"), 1);
  server_->Activate();  // not enabled: stays off
  EXPECT_FALSE(server_->Active());
}

TEST_F(RwcServerTest, StartTimerActivatesFiveSecondsAfterTheConfiguration) {
  MessageLoop::SetMainThread();
  ManualClock& clock = clock_;
  Tdm_threadtimer timers(clock, 5);
  TRwcServerLimits limits;
  limits.BindAddress = "127.0.0.1";
  TRwcServer server(core_, limits);
  ASSERT_TRUE(server.Setup(0, true, "admin", "secret"));
  ScheduleRwcStart(timers, server);
  ScheduleRwcStart(timers, server);  // a second configuration restarts the wait
  EXPECT_EQ(timers.IndexOfTimer(267), 0);
  clock.Advance(4999);
  const int64_t passes = timers.PassCount();
  vistrel::testing::PumpUntil(
      [&] {
        timers.RequestPass();
        return timers.PassCount() > passes + 2;
      },
      5000);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(server.Active());
  clock.Advance(2);  // the timer module ends a timer once its end time has passed
  vistrel::testing::PumpUntil([&] { return server.Active(); }, 5000);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(timers.IndexOfTimer(267), -1);
  server.Deactivate();
}

TEST_F(RwcServerTest, GarbageBeforeLoginCountsAsFailedLogins) {
  Start();
  auto c = Console();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Send(RwcFrame(80, "\x7F\x7F\x7F\x7F")));
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(core_.CountLines("Invalid login from 127.0.0.1"), 1);
  EXPECT_TRUE(WaitForLines("Too many failed logins", 1));
}

TEST_F(RwcServerTest, EmptyLoginDoesNotActivate) {
  TRwcServer server(core_);
  EXPECT_EQ(server.Port(), 5435);
  EXPECT_FALSE(server.Setup(0, true, "", ""));
  server.Activate();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(core_.CountLines("[RWC] - Not started: no console login is set"), 1);
}

TEST_F(RwcServerTest, BroadcastReachesEveryLoggedInConsoleWithItsNextPass) {
  Start();
  auto a = Console();
  auto b = Console();
  auto quiet = Console();  // never logs in
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
    ASSERT_TRUE(c->Receive());
  }
  auto alarm = std::make_unique<TVdsPacket>();
  EXPECT_EQ(server_->BroadcastRwcPacket(307, std::move(alarm), 3), 2);
  // The loops wait for input: the broadcast leaves with the next request's pass.
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
    auto f = c->Receive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Payload, Reply(5, Str(""), 307, 3));
    EXPECT_EQ(f->AnswerId, -1);
    ASSERT_TRUE(c->Receive());
  }
  EXPECT_FALSE(quiet->Receive(300));
}

TEST_F(RwcServerTest, PendingRepliesDropTheOldestBroadcastsFirst) {
  TRwcCommProtocol p(std::make_shared<TQvTCPServerConnection>(nullptr), 100);
  const std::string b40(40, 'b'), r40(40, 'r');
  auto q = [&](const std::string& s, bool broadcast, int32_t id) {
    return p.QueueReply(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()), id, broadcast);
  };
  EXPECT_TRUE(q(b40, true, -1));
  EXPECT_TRUE(q(r40, false, 1));
  EXPECT_TRUE(q(b40, true, -2));  // the first broadcast makes room
  EXPECT_EQ(p.DroppedBroadcasts(), 1);
  EXPECT_TRUE(q(r40, false, 2));   // the second too
  EXPECT_FALSE(q(r40, false, 3));  // only replies left: this one cannot be queued
  auto taken = p.TakeReplies();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].AnswerId, 1);
  EXPECT_EQ(taken[1].AnswerId, 2);
  EXPECT_EQ(p.PendingReplyBytes(), 0);
}

TEST_F(RwcServerTest, IdleLoginConnectionLimitAndUnfinishedFrames) {
  TRwcServerLimits limits;
  limits.LoginTimeoutMs = 300;
  limits.MaxConnections = 3;
  // Room for one unfinished frame of 1 MB besides the connections' fixed shares.
  limits.MaxHeldBytes = 1500000;
  Start(limits);
  // A peer that never logs in is dropped.
  auto idle = Console();
  EXPECT_TRUE(idle->WaitClosed(5000));
  EXPECT_TRUE(WaitForLines("No login within", 1));
  // The server may count the dropped peer a moment after the console saw the close.
  for (int i = 0; i < 5000 && server_->ConnectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server_->ConnectionCount(), 0u);

  // Connections above the limit are closed at once.
  auto a = Console();
  auto b = Console();
  auto c = Console();
  for (auto* x : {a.get(), b.get(), c.get()}) ASSERT_TRUE(x->Request(3, 288, 1, Str("")));
  for (auto* x : {a.get(), b.get(), c.get()}) ASSERT_TRUE(x->Receive());
  auto d = Console();
  EXPECT_TRUE(d->WaitClosed());

  // Two frames announcing 1 MB each, 60000 bytes sent of each: the second passes the
  // shared allowance and its connection is closed; the first stays.
  const std::string header = RwcFrame(80, "").substr(0, 62);
  std::string big = header;
  big.replace(30, 4, I32(1000000));
  ASSERT_TRUE(a->Send(big + std::string(60000, 'x')));
  ASSERT_TRUE(a->Request(3, 288, 1, Str("")));  // waits behind the unfinished frame: no reply
  EXPECT_FALSE(a->Receive(500));
  ASSERT_TRUE(b->Send(big + std::string(60000, 'x')));
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_TRUE(WaitForLines("Too much data held for the connections", 1));
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  EXPECT_TRUE(c->Receive());
}

TEST_F(RwcServerTest, DeactivationWithTwentyWaitingPeersEndsWithinTenSeconds) {
  Start();
  std::vector<std::unique_ptr<TScriptedConsole>> consoles;
  for (int i = 0; i < 20; ++i) {
    consoles.push_back(Console());
    ASSERT_TRUE(consoles.back()->Request(3, 288, 1, Str("")));
    ASSERT_TRUE(consoles.back()->Receive());
  }
  EXPECT_EQ(server_->ConnectionCount(), 20u);
  const int64_t start = MonotonicMs();
  server_->Deactivate(true);
  EXPECT_LT(MonotonicMs() - start, 10000);
  EXPECT_EQ(server_->PeerThreadCount(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(core_.CountLines("[RWC] - Server disabled"), 1);
  for (auto& c : consoles) EXPECT_TRUE(c->WaitClosed());
}

TEST_F(RwcServerTest, EndCommandClosesAndTerminatingIgnoresPackets) {
  Start();
  auto c = Console();
  ASSERT_TRUE(c->Send(RwcFrame(5, "")));
  EXPECT_TRUE(c->WaitClosed());
  auto d = Console();
  core_.terminating = true;
  ASSERT_TRUE(d->Request(3, 288, 1, Str("")));
  EXPECT_FALSE(d->Receive(500));
}

// 32 peers that never log in each announce a 64 MiB frame and send 40 MiB of it:
// each is closed at the header, nothing is reserved for the frames, and the bytes
// held for the connections stay small.
TEST_F(RwcServerTest, HostilePeersAnnouncingHugeFramesAreClosedAtTheHeader) {
  TRwcServerLimits limits;
  // All of them wait for their login at once (the share of waiting peers is another test's).
  limits.MaxLoginPending = 32;
  limits.MaxLoginPendingPerAddress = 32;
  Start(limits);
  std::string header = RwcFrame(80, "").substr(0, 62);
  header.replace(30, 4, I32(64 << 20));
  const std::string body(40 << 20, 'x');
  constexpr int kPeers = 32;
  std::vector<std::unique_ptr<TScriptedConsole>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(Console());
  std::vector<std::thread> senders;
  std::atomic<int> closed{0};
  for (auto& p : peers) {
    senders.emplace_back([&, c = p.get()] {
      // The send fails once the server has closed the connection.
      if (c->Send(header)) c->Send(body);
      if (c->WaitClosed(20000)) ++closed;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(closed.load(), kPeers);
  // Never more than the peers' fixed shares and a few small frames.
  EXPECT_LT(server_->PeakHeldBytes(), kPeers * (kRwcConnectionFixedBytes + 64 * 1024));
  for (int64_t end = MonotonicMs() + 5000; server_->ConnectionCount() > 0 && MonotonicMs() < end;) ::usleep(2000);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(server_->HeldBytes(), 0);
  // Which of these closes is told is the pacing's choice (the lines of peers that
  // never log in are paced, one such connection's a minute; its own test shows that),
  // so no line is looked for here.
  // A console still gets in; as a logged-in console its frames may be large again.
  auto c = Console();
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(c->Receive());
  ASSERT_TRUE(c->Send(RwcFrame(80, Envelope(ScrambledByHand("secret"), 1, Str(""), 288, ScrambledByHand("admin"), 3) +
                                       std::string(100000, '\0'))));
  EXPECT_TRUE(c->Receive());
}

TEST_F(RwcServerTest, BeforeTheLoginOnlyAFrameTheSizeOfALoginEnvelopePasses) {
  TRwcServerLimits limits;
  limits.MaxLoginFrameBytes = 4096;
  Start(limits);
  // An envelope of 4 KiB before the login is read (and logs in).
  auto ok = Console();
  const std::string request = Envelope(ScrambledByHand("secret"), 1, Str(""), 288, ScrambledByHand("admin"), 3);
  ASSERT_TRUE(ok->Send(RwcFrame(80, request + std::string(4096 - request.size(), '\0'))));
  EXPECT_TRUE(ok->Receive());
  // One byte more closes the connection, whatever the frame holds.
  auto big = Console();
  ASSERT_TRUE(big->Send(RwcFrame(80, request + std::string(4097 - request.size(), '\0'))));
  EXPECT_TRUE(big->WaitClosed());
  EXPECT_TRUE(WaitForLines("[RWC] - Frame of 4097 bytes refused, connection closed: 127.0.0.1", 1));
}

// Slow peers that never log in hold only their own share: every console gets in,
// and consoles already in are never dropped for them.
TEST_F(RwcServerTest, SlowPeersThatNeverLogInNeverKeepAConsoleOut) {
  TRwcServerLimits limits;
  limits.MaxConnections = 4;
  limits.MaxLoginPending = 8;
  limits.MaxLoginPendingPerAddress = 4;
  limits.LoginTimeoutMs = 2000;
  Start(limits);
  auto first = Console();
  ASSERT_TRUE(first->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(first->Receive());
  std::vector<std::unique_ptr<TScriptedConsole>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(Console());
    slow.back()->Send("\xff");  // a byte now and then, never a frame
  }
  for (int64_t end = MonotonicMs() + 5000; server_->ConnectionCount() > 5 && MonotonicMs() < end;) ::usleep(2000);
  EXPECT_LE(server_->LoginPendingCount(), 4u);
  int in = 0;
  for (int i = 0; i < 3; ++i) {
    auto c = Console();
    slow.push_back(Console());  // more slow peers between the consoles
    ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
    if (c->Receive()) ++in;
    ASSERT_TRUE(first->Request(3, 288, 1, Str("")));
    EXPECT_TRUE(first->Receive());
    slow.push_back(std::move(c));  // stays logged in
  }
  EXPECT_EQ(in, 3);
  // The slow peers that are left are dropped at their deadline.
  for (int64_t end = MonotonicMs() + 6000; server_->LoginPendingCount() > 0 && MonotonicMs() < end;) ::usleep(5000);
  EXPECT_EQ(server_->LoginPendingCount(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 4u);
  // With every console place taken, a fifth console is refused at its login.
  auto fifth = Console();
  ASSERT_TRUE(fifth->Request(3, 288, 1, Str("")));
  EXPECT_TRUE(fifth->WaitClosed());
}

TEST_F(RwcServerTest, ConnectionLinesOfPeersThatNeverLogInAreWrittenOnceAMinute) {
  TRwcServerLimits limits;
  limits.clock = &clock_;
  limits.LoginTimeoutMs = 600000;
  Start(limits);
  auto countConnectionLines = [&] {
    return core_.CountLines("RWC thread") + core_.CountLines("RWC connection closed") + core_.CountLines("[RWC] - Dis");
  };
  auto connectAndLeave = [&] {
    auto c = Console();
    for (int64_t end = MonotonicMs() + 5000; server_->ConnectionCount() == 0 && MonotonicMs() < end;) ::usleep(1000);
    c->Close();
    for (int64_t end = MonotonicMs() + 5000;
         (server_->ConnectionCount() > 0 || server_->PeerThreadCount() > 0) && MonotonicMs() < end;) {
      ::usleep(1000);
    }
  };
  for (int i = 0; i < 20; ++i) connectAndLeave();
  // One connection's lines, not twenty.
  EXPECT_EQ(core_.CountLines("RWC connection closed -  127.0.0.1"), 1);
  const int lines = countConnectionLines();
  EXPECT_LE(lines, 6);
  // A minute later the next such connection is written with the count of those left out.
  clock_.Advance(60000);
  connectAndLeave();
  EXPECT_TRUE(WaitForLines("RWC connection closed -  127.0.0.1 (19 more connections without a login not logged)", 1));
  // A console that logs in has its lines written, from its start.
  auto console = Console();
  ASSERT_TRUE(console->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(console->Receive());
  EXPECT_EQ(core_.CountLines("127.0.0.1 started"), 3);
}

TEST_F(RwcServerTest, AConsoleSilentForTheIdleTimeOutItSetIsClosed) {
  Start();
  auto quiet = Console();
  ASSERT_TRUE(quiet->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(quiet->Receive());
  ASSERT_TRUE(quiet->Send(RwcFrame(9, I32(400))));
  const int64_t start = MonotonicMs();
  EXPECT_TRUE(quiet->WaitClosed(5000));
  EXPECT_GE(MonotonicMs() - start, 300);
  EXPECT_TRUE(WaitForLines("[RWC] - Nothing received within 400 ms from 127.0.0.1, connection closed", 1));
  // One that keeps talking stays.
  auto busy = Console();
  ASSERT_TRUE(busy->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(busy->Receive());
  ASSERT_TRUE(busy->Send(RwcFrame(9, I32(400))));
  for (int i = 0; i < 8; ++i) {
    ::usleep(150000);
    ASSERT_TRUE(busy->Request(3, 288, 1, Str("")));
    ASSERT_TRUE(busy->Receive());
  }
}

TEST_F(RwcServerTest, StatusLinesAndTheDisconnectWaitAreLogged) {
  TRwcServerLimits limits;
  limits.TerminateWaitMs = 500;
  Start(limits);
  auto c = Console();
  ASSERT_TRUE(c->Request(3, 288, 1, Str("")));
  ASSERT_TRUE(c->Receive());
  c->Close();
  EXPECT_TRUE(WaitForLines("msg 6 [RWC] - Disconnecting.", 1));
  EXPECT_TRUE(WaitForLines("msg 6 [RWC] - Disconnected.", 1));
  EXPECT_TRUE(WaitForLines("RWC connection closed -  127.0.0.1", 1));

  // A connection loop held in a command: the deactivation says who waits for it,
  // and gives up on it after its time.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  core_.onAction = [&] {
    entered.set_value();
    released.wait();
  };
  auto stuck = Console();
  ASSERT_TRUE(stuck->Request(3, 292, 7, Str("") + Str("Gate") + I32(7) + I64(kRequestTimeMs) + I32(4) + Zeros(12)));
  entered.get_future().wait();
  std::string expected;
  std::thread deactivation([&] {
    std::ostringstream by;
    by << "txt 1 RWC thread breaking by: " << std::this_thread::get_id() << " (" << MessageLoop::MainThreadId() << ")";
    expected = by.str();
    server_->Deactivate();
  });
  deactivation.join();
  release.set_value();
  // The loop given up on still ends on its own once its command returns.
  EXPECT_TRUE(WaitForLines("RWC connection closed -  127.0.0.1", 2));
  EXPECT_EQ(core_.CountLines(expected), 1);
  EXPECT_EQ(core_.CountLines("txt 1 RWC thread terminated!"), 1);
}

}  // namespace
}  // namespace vistrel
