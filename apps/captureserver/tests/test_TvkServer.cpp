// The camera server's serving loop against a scripted client on loopback: requests and
// replies are laid out by hand, the idle time-out runs on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/captureserver/TvkServer.h"
#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::CameraServerConnection;
using testing::CameraServerFrame;
using testing::PeerSocket;
using testing::WirePacket;

// Scrambled bytes of an ASCII text, laid out by hand: the base, then each byte plus
// base plus its index, each followed by a filler.
std::string ScrambleByHand(const std::string& text, uint8_t base = 40) {
  std::string out(1, static_cast<char>(base));
  for (size_t i = 0; i < text.size(); ++i) {
    out += static_cast<char>((static_cast<unsigned char>(text[i]) + base + i) & 0xFF);
    out += '\x07';
  }
  return out;
}

class FakeHost : public ITvkServerHost {
 public:
  std::string Text(int number) override { return "T" + std::to_string(number); }
  void PostEvent(const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(text);
    cv_.notify_all();
  }
  void ShowClient(const std::string& address) override {
    std::lock_guard<std::mutex> g(mutex_);
    shown_.push_back(address);
    cv_.notify_all();
  }
  // Waits (limited) until an event line equals the text.
  bool WaitEvent(const std::string& text, int count = 1) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return CountLocked(text) >= count; });
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    return CountLocked(text);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> g(mutex_);
    return shown_;
  }

 private:
  int CountLocked(const std::string& text) {
    int n = 0;
    for (const auto& e : events_) n += e == text;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> shown_;
};

// A client connection to the server under test.
class Client {
 public:
  // from: the loopback address the client comes from (127.0.0.x), else the kernel's.
  explicit Client(uint16_t port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socket_ = std::make_unique<PeerSocket>(fd);
    connection_ = std::make_unique<CameraServerConnection>(*socket_);
  }
  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { connection_->Send(bytes); }
  std::optional<WirePacket> Read(int timeoutMs = 10000) { return connection_->ReadPacket(timeoutMs); }
  // Nothing arrives while a later request is answered: the answer that does arrive is
  // the later one's.
  bool WaitClosed(int timeoutMs = 20000) { return connection_->WaitClosed(timeoutMs); }
  void Close() { socket_->Close(); }
  // Bytes have arrived (nothing is read).
  bool WaitReadable(int timeoutMs = 20000) { return socket_->WaitReadable(timeoutMs); }

 private:
  bool connected_ = false;
  std::unique_ptr<PeerSocket> socket_;
  std::unique_ptr<CameraServerConnection> connection_;
};

// A 2 × 1 picture: a blue pixel and a red one.
TPicture TinyPicture() {
  TPicture p(2, 1);
  uint8_t* row = p.ScanLine(0);
  const uint8_t pixels[6] = {255, 0, 0, 0, 0, 255};  // blue, green, red per pixel
  std::copy(pixels, pixels + 6, row);
  return p;
}

// A picture of noise: its JPEG is megabytes, so a few replies fill any socket buffer.
TPicture NoisePicture(int width = 1600, int height = 1200) {
  TPicture p(width, height);
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p.ScanLine(y);
    for (int x = 0; x < width * 3; ++x) {
      state = state * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(state >> 24);
    }
  }
  return p;
}

// The most a socket's send buffer grows to (tcp_wmem's third value).
int64_t LargestSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  int64_t least = 0, initial = 0, most = 4 << 20;
  in >> least >> initial >> most;
  return most;
}

class TvkServerTest : public ::testing::Test {
 protected:
  void StartServing(const std::string& password, TTvkServerLimits limits = {}) {
    limits.PassMs = 20;
    limits.BindAddress = "127.0.0.1";
    server_ = std::make_unique<TTvkServer>(host_, clock_, limits);
    server_->Start(0, password);
    ASSERT_TRUE(server_->Active());
    ASSERT_NE(server_->Port(), 0);
  }
  std::string Reply(const std::string& request, int expectedCommand) {
    Client c(server_->Port());
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    auto p = c.Read();
    if (!p) return "";
    EXPECT_EQ(p->command, static_cast<uint32_t>(expectedCommand));
    return p->payload;
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  FakeHost host_;
  ManualClock clock_;
  std::unique_ptr<TTvkServer> server_;
  const TDateTime frameTime_ = 46000.25;  // 2025-12-09 06:00
};

TEST_F(TvkServerTest, JpegRequestWithTheRightPasswordGetsTheFrameLaidOutExactly) {
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne"));
  server_->SetFrame(TinyPicture(), frameTime_);
  const TFrameBuffer jpeg = server_->Jpeg();
  ASSERT_TRUE(jpeg);
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send(CameraServerFrame(9, "", 0));  // the camera's hello changes nothing
  c.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0, 7));
  auto p = c.Read();
  ASSERT_TRUE(p);
  const std::string payload(jpeg->begin(), jpeg->end());
  // The whole frame byte for byte: sync id, checksum, 2, command 4, length, 1, the
  // frame's time, answer id -1, twelve zero bytes, the JPEG.
  const std::string sent = p->sync +
                           Bytes()
                               .i16(static_cast<int16_t>(p->checksum))
                               .i32(p->const2)
                               .u32(p->command)
                               .u32(p->length)
                               .i32(p->const1)
                               .i64(p->stamp)
                               .i32(p->answerId)
                               .data() +
                           p->reserved + p->payload;
  EXPECT_EQ(sent, CameraServerFrame(4, payload, DateTimeToMSecs(frameTime_), -1));
  // A JPEG of the picture: its start and end markers.
  ASSERT_GT(payload.size(), 4u);
  EXPECT_EQ(payload.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(payload.substr(payload.size() - 2), "\xFF\xD9");
  EXPECT_TRUE(host_.WaitEvent("T24 127.0.0.1"));
}

TEST_F(TvkServerTest, BmpRequestGetsTheBitmapFileOfThePicture) {
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne"));
  server_->SetFrame(TinyPicture(), frameTime_);
  // 14-byte file header, 40-byte info header, one row of 6 bytes padded to 8.
  const std::string bmp = Bytes()
                              .raw("BM")
                              .u32(62)
                              .u32(0)
                              .u32(54)
                              .u32(40)
                              .i32(2)
                              .i32(1)
                              .i16(1)
                              .i16(24)
                              .u32(0)
                              .u32(8)
                              .zeros(16)
                              .raw({255, 0, 0, 0, 0, 255, 0, 0})
                              .data();
  EXPECT_EQ(Reply(CameraServerFrame(1, ScrambleByHand("tajne"), 0), 2), bmp);
}

TEST_F(TvkServerTest, WithoutAPasswordAnyRequestIsAnsweredOnceAFrameExists) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send(CameraServerFrame(3, "", 0));
  // No frame yet: no reply. The next request after the first frame is answered, and
  // that answer is the first packet the client sees.
  ASSERT_TRUE(host_.WaitEvent("T24 127.0.0.1"));
  server_->SetFrame(TinyPicture(), frameTime_);
  c.Send(CameraServerFrame(3, ScrambleByHand("anything"), 0));
  auto p = c.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, 4u);
  EXPECT_EQ(p->stamp, DateTimeToMSecs(frameTime_));
  EXPECT_EQ(host_.Count("T29 127.0.0.1"), 0);
}

TEST_F(TvkServerTest, AWrongPasswordGetsNoReplyAndFiveOfThemCloseTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne"));
  server_->SetFrame(TinyPicture(), frameTime_);
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 4; ++i) c.Send(CameraServerFrame(3, ScrambleByHand("hadam"), 0));
  // Still open after four: the right password is answered (and nothing before it was).
  c.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0));
  auto p = c.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, 4u);
  // The fifth wrong one closes the connection, with no reply.
  c.Send(CameraServerFrame(1, ScrambleByHand("TAJNE"), 0));
  EXPECT_FALSE(c.Read(20000));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(host_.WaitEvent("T25 127.0.0.1 T26"));
  // The first failure is a line at once, the others within the pace are held back
  // and counted in the next line.
  EXPECT_EQ(host_.Count("T29 127.0.0.1"), 1);
  clock_.Advance(60000);
  Client d(server_->Port());
  d.Send(CameraServerFrame(3, ScrambleByHand("x"), 0));
  EXPECT_TRUE(host_.WaitEvent("T29 127.0.0.1 (4 more failed logins not logged)"));
}

TEST_F(TvkServerTest, AnIdleClientIsDroppedAtItsTimeOutOnTheClock) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  // Command 9 with 1000 (10 ms units): silence of 10000 ms is the limit.
  c.Send(CameraServerFrame(9, Bytes().u32(1000).data(), 0));
  ASSERT_TRUE(host_.WaitEvent("T24 127.0.0.1"));
  // The hello is taken before the clock moves: a request answered proves it.
  server_->SetFrame(TinyPicture(), frameTime_);
  c.Send(CameraServerFrame(3, "", 0));
  ASSERT_TRUE(c.Read());
  clock_.Advance(9999);
  // Not yet: a request still gets its answer (and counts as received).
  c.Send(CameraServerFrame(3, "", 0));
  ASSERT_TRUE(c.Read());
  clock_.Advance(10001);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(host_.WaitEvent("T25 127.0.0.1 T26"));
}

TEST_F(TvkServerTest, IdleLimitIsSixtyFourBitAndClamped) {
  struct Case {
    uint32_t units;
    int64_t ms;
  };
  for (const Case& c : {Case{1000, 10000}, Case{30000, 300000}, Case{0, 1000}, Case{50, 1000},
                        Case{0xFFFFFFFFu, 3600000}, Case{429496730u, 3600000}, Case{360000, 3600000}}) {
    EXPECT_EQ(TvkIdleLimitMs(c.units), c.ms) << c.units;
  }
}

TEST_F(TvkServerTest, AHugeTimeOutIsClampedSoTheClientIsStillDropped) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  Client c(server_->Port());
  // 0xFFFFFFFF × 10 ms would wrap to a negative limit in 32 bits (dropped at once) or
  // keep the client for 497 days; clamped, it is one hour.
  c.Send(CameraServerFrame(9, Bytes().u32(0xFFFFFFFFu).data(), 0));
  server_->SetFrame(TinyPicture(), frameTime_);
  c.Send(CameraServerFrame(3, "", 0));
  ASSERT_TRUE(c.Read());
  clock_.Advance(3599000);
  c.Send(CameraServerFrame(3, "", 0));
  ASSERT_TRUE(c.Read());
  clock_.Advance(3600001);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TvkServerTest, StopSendsCommandFiveToEveryClientFirst) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  Client a(server_->Port());
  Client b(server_->Port());
  ASSERT_TRUE(host_.WaitEvent("T24 127.0.0.1", 2));
  server_->Stop();
  for (Client* c : {&a, &b}) {
    auto p = c->Read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command, 5u);
    EXPECT_EQ(p->length, 0u);
    EXPECT_EQ(p->answerId, -1);
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_EQ(server_->ClientCount(), 0u);
  // The first client was shown, and cleared when serving stopped.
  const auto shown = host_.Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front(), "127.0.0.1");
  EXPECT_EQ(shown.back(), "");
}

TEST_F(TvkServerTest, AClientThatNeverReadsDoesNotHoldTheStop) {
  // The send limit is far beyond the test: only the stop itself can free the thread.
  TTvkServerLimits limits;
  limits.SendTimeoutMs = 600000;
  ASSERT_NO_FATAL_FAILURE(StartServing("", limits));
  // One reply larger than the server's largest send buffer: it can never complete, and
  // once its first bytes arrive the connection thread is inside the send and holds the
  // connection's send lock. (Before that, while the reply is prepared, a farewell
  // would slip in first, and any stop would pass.) A noise JPEG takes about 0.9 bytes
  // a pixel.
  const int side = static_cast<int>(std::sqrt(static_cast<double>(LargestSendBuffer() + (2 << 20)) / 0.8));
  server_->SetFrame(NoisePicture(side, side), frameTime_);
  ASSERT_GT(static_cast<int64_t>(server_->Jpeg()->size()), LargestSendBuffer() + (1 << 20));
  Client reader(server_->Port());
  Client stuck(server_->Port());
  ASSERT_TRUE(host_.WaitEvent("T24 127.0.0.1", 2));
  stuck.Send(CameraServerFrame(3, "", 0));
  ASSERT_TRUE(stuck.WaitReadable());
  ASSERT_EQ(server_->SendsInProgress(), 1u);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  const bool inTime = testing::WaitUntil([&] { return stopped.load(); }, 10000);
  // Before the mend the stop waits for the client: closing its socket lets it go.
  if (!inTime) stuck.Close();
  stopper.join();
  EXPECT_TRUE(inTime);
  EXPECT_EQ(server_->ClientCount(), 0u);
  // The client that reads was told, as before.
  auto p = reader.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, 5u);
}

TEST_F(TvkServerTest, AReplyThatMovesNothingWithinTheSendLimitEndsItsConnection) {
  TTvkServerLimits limits;
  limits.SendTimeoutMs = 300;
  ASSERT_NO_FATAL_FAILURE(StartServing("", limits));
  server_->SetFrame(NoisePicture(), frameTime_);
  Client stuck(server_->Port());
  for (int i = 0; i < 40; ++i) stuck.Send(CameraServerFrame(3, "", 0));
  EXPECT_TRUE(host_.WaitEvent("T25 127.0.0.1 T26"));
  EXPECT_TRUE(testing::WaitUntil([&] { return server_->ClientCount() == 0; }, 20000));
}

TEST_F(TvkServerTest, AnUnreadablePasswordRefusesEveryClient) {
  TTvkServerLimits limits;
  ASSERT_NO_FATAL_FAILURE(StartServing("", limits));
  server_->Stop();
  server_->Start(0, "", true);
  server_->SetFrame(TinyPicture(), frameTime_);
  for (const std::string& password : {std::string(), ScrambleByHand("tajne"), ScrambleByHand("")}) {
    Client c(server_->Port());
    c.Send(CameraServerFrame(3, password, 0));
    c.Send(CameraServerFrame(1, password, 0));
    c.Send(CameraServerFrame(5, "", 0));
    // The connection ends on command 5 with nothing sent before it.
    EXPECT_FALSE(c.Read());
    EXPECT_TRUE(c.WaitClosed());
  }
  // Nobody is a guesser here: no address is refused for it.
  EXPECT_FALSE(server_->AddressRefused("127.0.0.1"));
}

TEST_F(TvkServerTest, WrongPasswordsFromOneAddressRefuseItForATimeThatGrows) {
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne"));
  server_->SetFrame(TinyPicture(), frameTime_);
  // One guess per connection, each on a new one: reconnecting does not reset the count.
  auto guess = [&](int expectedChecks) {
    Client c(server_->Port());
    c.Send(CameraServerFrame(3, ScrambleByHand("hadam"), 0));
    return testing::WaitUntil([&] { return server_->FailedChecks() == expectedChecks; }, 20000);
  };
  auto picture = [&] {
    Client c(server_->Port());
    c.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0));
    auto p = c.Read();
    return p && p->command == 4;
  };
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(guess(i));
  EXPECT_FALSE(server_->AddressRefused("127.0.0.1"));
  ASSERT_TRUE(guess(5));
  EXPECT_TRUE(server_->AddressRefused("127.0.0.1"));
  // Refused, even with the right password, until the first second has passed.
  EXPECT_FALSE(picture());
  clock_.Advance(1000);
  ASSERT_TRUE(picture());
  // The right password cleared the address; five more failures refuse it again, and
  // the sixth doubles the time.
  for (int i = 6; i <= 10; ++i) ASSERT_TRUE(guess(i));
  clock_.Advance(1000);
  ASSERT_TRUE(guess(11));
  clock_.Advance(1999);
  EXPECT_TRUE(server_->AddressRefused("127.0.0.1"));
  EXPECT_FALSE(server_->AddressRefused("127.0.0.2"));
  clock_.Advance(1);
  EXPECT_FALSE(server_->AddressRefused("127.0.0.1"));
  EXPECT_TRUE(host_.WaitEvent("T29 127.0.0.1"));
}

TEST_F(TvkServerTest, ConnectionsThatNeverPassThePasswordArePacedLines) {
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne"));
  for (int i = 0; i < 6; ++i) {
    {
      Client c(server_->Port());
      ASSERT_TRUE(testing::WaitUntil([&] { return server_->ClientCount() == 1; }, 20000));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return server_->ClientCount() == 0; }, 20000));
  }
  EXPECT_EQ(host_.Count("T24 127.0.0.1"), 1);
  EXPECT_EQ(host_.Count("T25 127.0.0.1 T26"), 1);
  clock_.Advance(60000);
  { Client c(server_->Port()); }
  EXPECT_TRUE(host_.WaitEvent("T25 127.0.0.1 T26 (5 more connections without a right password not logged)"));
  // A client that passes is written at once, and so is its end.
  server_->SetFrame(TinyPicture(), frameTime_);
  {
    Client c(server_->Port());
    c.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0));
    ASSERT_TRUE(c.Read());
  }
  EXPECT_TRUE(host_.WaitEvent("T24 127.0.0.1", 3));
  EXPECT_TRUE(host_.WaitEvent("T25 127.0.0.1 T26", 2));
}

TEST_F(TvkServerTest, IdleCrowdsGetASmallShareAndNeverPushOutAClientThatPassed) {
  TTvkServerLimits limits;
  limits.MaxPending = 6;
  limits.MaxPendingPerAddress = 2;
  ASSERT_NO_FATAL_FAILURE(StartServing("tajne", limits));
  server_->SetFrame(TinyPicture(), frameTime_);
  Client passed(server_->Port(), "127.0.0.9");
  passed.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0));
  ASSERT_TRUE(passed.Read());
  // Idle clients from one address: the two newest stay, the oldest makes room.
  std::vector<std::unique_ptr<Client>> crowd;
  auto join = [&](const std::string& from, size_t evicted, size_t pending) {
    crowd.push_back(std::make_unique<Client>(server_->Port(), from.c_str()));
    if (evicted != SIZE_MAX) return crowd[evicted]->WaitClosed();
    return testing::WaitUntil([&] { return server_->PendingCount() == pending; }, 20000);
  };
  ASSERT_TRUE(join("127.0.0.2", SIZE_MAX, 1));
  ASSERT_TRUE(join("127.0.0.2", SIZE_MAX, 2));
  ASSERT_TRUE(join("127.0.0.2", 0, 0));
  ASSERT_TRUE(join("127.0.0.2", 1, 0));
  ASSERT_TRUE(join("127.0.0.2", 2, 0));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->PendingCount() == 2; }, 20000));
  // From many addresses the share in all holds: the oldest go first.
  for (size_t i = 0; i < 8; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    ASSERT_TRUE(join(from, i < 4 ? SIZE_MAX : i - 1, 3 + i)) << i;
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->PendingCount() == 6 && server_->ClientCount() == 7; }, 20000));
  // The client that passed is still served.
  passed.Send(CameraServerFrame(3, ScrambleByHand("tajne"), 0));
  auto p = passed.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, 4u);
}

TEST_F(TvkServerTest, ClientCommandFiveEndsItsConnectionAndClosingRefusesFrames) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  server_->SetFrame(TinyPicture(), frameTime_);
  Client c(server_->Port());
  c.Send(CameraServerFrame(5, "", 0));
  EXPECT_TRUE(c.WaitClosed());
  // A closing window ends the loops and answers nothing.
  Client d(server_->Port());
  ASSERT_TRUE(host_.WaitEvent("T24 127.0.0.1", 2));
  server_->SetClosing(true);
  d.Send(CameraServerFrame(3, "", 0));
  EXPECT_TRUE(d.WaitClosed());
}

TEST_F(TvkServerTest, AnOversizedRequestClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServing(""));
  Client c(server_->Port());
  // A header announcing 1 MiB of password: refused before anything is reserved.
  std::string frame = CameraServerFrame(3, "", 0);
  const std::string length = Bytes().u32(1024 * 1024).data();
  frame.replace(30, 4, length);
  c.Send(frame);
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace vistrel
