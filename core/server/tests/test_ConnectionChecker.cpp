// The connection test of every source kind against peers on loopback: the synthetic
// capture device, fake and real IP cameras, a scripted camera server, the remote-console
// service and the fake relay.
#include "core/server/ConnectionChecker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeRelay.h"
#include "RwcConsole.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/tests/FakeIpCamera.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RlyClient.h"
#include "core/server/RwcServer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// Short waits for the tests that run into the limit.
constexpr int kShortWaitMs = 1500;

// One call of the log callback. The kind is kept beside the text because it decides whether the
// checker collects a line into its result.
struct Line {
  std::string text;
  TCameraLogAdvancedInfo kind;
};

// The log callback's lines.
class LogLines {
 public:
  // The callback writes into this object through a captured pointer, so a LogLines is declared
  // before the checker that gets it and is destroyed after it. The lock allows lines to come from
  // a thread other than the test's.
  TCameraLogCallback Callback() {
    return [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back({text, kind});
    };
  }
  // Gives a copy taken under the lock, so a test can walk through the lines even if another one
  // arrives meanwhile.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// The three results of one check in one value. Text and flag start empty and false, so they are
// defined even when the check writes neither.
struct Outcome {
  bool ok = false;
  std::string text;
  bool flag = false;
};

// Check returns only the verdict and fills the text and the flag through its arguments, which here
// are the fields of the result itself.
Outcome RunCheck(TConnectionChecker& checker) {
  Outcome o;
  o.ok = checker.Check(o.text, o.flag);
  return o;
}

class ConnectionCheckerTest : public ::testing::Test {
 protected:
  // The thread that runs the test becomes the main thread before anything else is set up, which is
  // why the derived fixtures call this one first.
  void SetUp() override { MessageLoop::SetMainThread(); }
  // Handles what is still queued for this thread, so that nothing left over from one test runs in
  // the middle of the next. Derived fixtures call it last, after their own cleanup.
  void TearDown() override { MessageLoop::Current().PumpMessages(); }
};

// ---- Kind 0 -------------------------------------------------------------------------------

class LocalDeviceCheck : public ConnectionCheckerTest {
 protected:
  // At 100 frames per second a frame is due every 10 ms, so a check that works ends long before
  // its limit.
  void SetUp() override {
    ConnectionCheckerTest::SetUp();
    TSyntheticOptions options;
    options.FramesPerSecond = 100;
    SetSyntheticOptions(1, options);
  }
  // The options are kept outside the fixture under index 1. Without this reset, the failing
  // conversions set by one test would still hold for whatever uses the device afterwards.
  void TearDown() override {
    SetSyntheticOptions(1, TSyntheticOptions{});
    ConnectionCheckerTest::TearDown();
  }
  // A member rather than a line in SetUp: the variable is in place before SetUp runs and stays
  // until the fixture is destroyed, after TearDown.
  ScopedEnv capture_{"VISTREL_TEST_CAPTURE", "1"};
};

TEST_F(LocalDeviceCheck, TheFirstFramePassesWithinTheRealLimit) {
  LogLines log;
  TConnectionChecker checker(log.Callback());
  // The default limit in milliseconds, as none was given to the constructor. Tests that have to
  // run into the limit pass a shorter one instead of waiting ten seconds.
  EXPECT_EQ(checker.WaitLimit(), 10000);
  checker.SetLocalDevice(kSyntheticDeviceName);
  const int64_t start = MonotonicMs();
  const Outcome o = RunCheck(checker);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "");
  EXPECT_FALSE(o.flag);
  EXPECT_LT(MonotonicMs() - start, 10000);  // over at the first frame, not at the limit
}

TEST_F(LocalDeviceCheck, ADeviceWithoutAFrameFailsAtTheLimitShowingTheDeviceLines) {
  // Starts from the options stored by SetUp, so the rate of 100 frames per second stays. About 150
  // samples fall into the wait of 1.5 s, fewer than the 1000 failures set here.
  TSyntheticOptions options = GetSyntheticOptions(1);
  options.FailConversions = 1000;  // no sample can be converted: no frame ever arrives
  SetSyntheticOptions(1, options);
  LogLines log;
  TConnectionChecker checker(log.Callback(), nullptr, kShortWaitMs);
  checker.SetLocalDevice(kSyntheticDeviceName);
  const int64_t start = MonotonicMs();
  const Outcome o = RunCheck(checker);
  EXPECT_FALSE(o.ok);
  // The lower bound shows that the lines logged by the device do not end the check early: it goes
  // on waiting for a frame.
  EXPECT_GE(MonotonicMs() - start, kShortWaitMs);
  // The manager's lines are shown as messages, none is collected.
  EXPECT_EQ(o.text, "");
  EXPECT_FALSE(o.flag);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // A search backwards from position 0 can match only at the very start, so this is a test for a
  // prefix and the rest of the line is free.
  EXPECT_EQ(lines.front().text.rfind("BitmapCB: ", 0), 0u) << lines.front().text;
  for (const Line& l : lines) EXPECT_EQ(l.kind, claiMessage) << l.text;
}

// Here the reason has to arrive in the text of the result, since the checker is built without a
// log callback and must work without one.
TEST_F(LocalDeviceCheck, AnUnknownDeviceFailsWithTheManagersMessage) {
  TConnectionChecker checker;
  checker.SetLocalDevice("No such camera");
  const Outcome o = RunCheck(checker);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Video device not exists");
}

// ---- Kind 1 -------------------------------------------------------------------------------

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
    "\r\n";

// The camera's view decides: the request line it receives shows which camera class was chosen.
// Driver 1 asks for a path of its own although the command is empty, while the other two cases put
// a slash before the command text.
TEST_F(ConnectionCheckerTest, IpCameraDriverComesFromTheDriverCode) {
  const std::string jpeg = TestJpeg(32, 24, 1);
  struct Case {
    uint8_t driver;
    uint8_t model;
    std::string command;
    std::string request;  // the first line the camera receives
    std::string answer;
  };
  const std::vector<Case> cases = {
      {1, 1, "", "GET /video.cgi HTTP/1.1", kStreamHead + MultipartPart(jpeg)},
      // Driver 2 has no class of its own: the configured camera with the command text.
      {2, 3, "live/cam.mjpg", "GET /live/cam.mjpg HTTP/1.1", kStreamHead + MultipartPart(jpeg)},
      // Model 6: the configured camera takes one picture per connection.
      {9, 6, "still.jpg", "GET /still.jpg HTTP/1.1", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    // Filled by the camera's handler while the check runs, and read by the test only after
    // WaitConnections has returned.
    std::string head;
    FakeIpCamera camera({[&](FakeIpCamera::Conn& c) {
      head = c.ReadHead();
      c.Send(k.answer);
      if (k.model == 6) return;  // the picture ends with the connection
      // Keeps the stream open after its single picture, so the check has to pass on the frame
      // itself and not on the end of the connection.
      c.Stall(5000);
    }});
    LogLines log;
    TConnectionChecker checker(log.Callback());
    checker.SetIpCamera(k.driver, k.model, camera.Port(), "pw", "user", "127.0.0.1", k.command);
    const Outcome o = RunCheck(checker);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "");
    ASSERT_TRUE(camera.WaitConnections(1));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), k.request);
    // The user and password went into the request.
    EXPECT_NE(head.find("Authorization: Basic dXNlcjpwdw=="), std::string::npos) << head;
  }
}

TEST_F(ConnectionCheckerTest, IpCameraEdimaxExchangeOfDriverZero) {
  const std::string jpeg = TestJpeg(32, 24, 2);
  std::string request;
  FakeIpCamera camera({[&](FakeIpCamera::Conn& c) {
    // The request has a fixed length of six bytes, four digits and a line end, so it is read by
    // count and not up to a blank line as an HTTP head would be.
    request = c.ReadBytes(6);
    // The answer starts with the picture's length in 16 bits, high byte first, and two zero bytes.
    // A picture of 700 bytes would be announced as 2 and 188, as 2 * 256 + 188 = 700. The cast
    // needs a picture below 65536 bytes, which one of 32 by 24 pixels is.
    const auto n = static_cast<uint16_t>(jpeg.size());
    c.Send(std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF), 0, 0} + jpeg);
  }});
  TConnectionChecker checker;
  checker.SetIpCamera(0, 0, camera.Port(), "", "", "127.0.0.1", "");
  EXPECT_TRUE(RunCheck(checker).ok);
  ASSERT_TRUE(camera.WaitConnections(1));
  EXPECT_EQ(request, "0110\r\n");
}

// A camera that warns about its connection before its picture arrives.
class WarningCamera : public TDLinkDCS900Camera {
 public:
  // Both lines are logged before the base class begins to connect, so they are the first two that
  // reach the callback, and the warning is there well before the frame.
  void Connect() override {
    LogMsg("Slow link", claiConnectionWarning);
    LogMsg("Connecting", claiMessage);
    TDLinkDCS900Camera::Connect();
  }
};

class WarningChecker : public TConnectionChecker {
 public:
  using TConnectionChecker::TConnectionChecker;

 protected:
  // Replaces only the making of the camera. The driver and model given to SetIpCamera are ignored,
  // and the rest of the check runs as it does for the other cameras.
  std::unique_ptr<TCommonIPCamera> CreateCameraDriver(uint8_t, uint8_t, const std::string&) override {
    return std::make_unique<WarningCamera>();
  }
};

TEST_F(ConnectionCheckerTest, IpCameraWarningThenFramePassesWithTheWarningAsText) {
  const std::string jpeg = TestJpeg(32, 24, 3);
  FakeIpCamera camera({[&](FakeIpCamera::Conn& c) {
    c.ReadHead();
    c.Send(kStreamHead + MultipartPart(jpeg));
    c.Stall(5000);
  }});
  LogLines log;
  WarningChecker checker(log.Callback());
  checker.SetIpCamera(1, 1, camera.Port(), "", "", "127.0.0.1", "");
  const Outcome o = RunCheck(checker);
  EXPECT_TRUE(o.ok);
  // Of the two lines only the one of kind claiConnectionWarning is collected. It does not spoil
  // the result, because a frame still arrives.
  EXPECT_EQ(o.text, "Slow link");
  EXPECT_FALSE(o.flag);
  // Every line reaches the callback, collected or not.
  const auto lines = log.Lines();
  // An assertion that ends the test, because the two lines below it index into the vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Slow link");
  EXPECT_EQ(lines[1].text, "Connecting");
}

TEST_F(ConnectionCheckerTest, IpCameraNobodyListeningFailsWithTheSocketError) {
  NoListenerPort nobody;
  TConnectionChecker checker;
  checker.SetIpCamera(1, 1, nobody.Port(), "", "", "127.0.0.1", "");
  const Outcome o = RunCheck(checker);
  EXPECT_FALSE(o.ok);
  // 10061 is the Winsock code for a refused connection. Only the number is looked for, the wording
  // around it is left open.
  EXPECT_NE(o.text.find("10061"), std::string::npos) << o.text;
}

TEST_F(ConnectionCheckerTest, IpCameraAgainstTheMjpegStreamOfFfmpeg) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  const uint16_t port = FreeTcpPort();
  TestProcess ffmpeg("ffmpeg", FfmpegMjpegServerArgs(port));
  // Starting the process takes a while, so the check begins only once something listens on the
  // port. Without this wait it could meet a refused connection instead of the stream.
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return LoopbackListening(port); }, 30000), WAIT_OBJECT_0);
  TConnectionChecker checker;
  // The same driver and model as the second case of the driver table: the configured camera, which
  // takes its path from the command text.
  checker.SetIpCamera(2, 3, port, "", "", "127.0.0.1", "cam.mjpg");
  const Outcome o = RunCheck(checker);
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "");
}

// ---- Kind 2 -------------------------------------------------------------------------------

TEST_F(ConnectionCheckerTest, CameraServerAnswerOfEitherPictureKindPasses) {
  struct Case {
    uint32_t command;
    bool ok;
  };
  // The command of the answer alone makes the difference, as the payload is the same in the three
  // cases: 4 and 2 pass, 5 does not. That payload is the word "picture" and no image, so passing
  // does not depend on decoding it.
  for (const Case& k : {Case{4, true}, Case{2, true}, Case{5, false}}) {
    SCOPED_TRACE(k.command);
    ScriptedCameraServer server([&](ScriptedCameraServer& s, CameraServerConnection& c) {
      // Only command 3, the request, is answered. WaitClosed then leaves it to the checker to end
      // the connection.
      std::optional<WirePacket> p = s.Receive(c);
      if (p && p->command == 3) c.Send(CameraServerFrame(k.command, "picture", 0));
      c.WaitClosed();
    });
    // The short limit is for the case with command 5, which gets no answer that would let it pass.
    TConnectionChecker checker(nullptr, nullptr, kShortWaitMs);
    checker.SetCameraServer("127.0.0.1", "pw", server.Port());
    const Outcome o = RunCheck(checker);
    EXPECT_EQ(o.ok, k.ok);
    EXPECT_EQ(o.text, "");
    // The script has to be over before its record is read, so that the list of received packets is
    // complete.
    ASSERT_TRUE(server.WaitDone());
    const auto received = server.Received();
    ASSERT_FALSE(received.empty());
    // The first frame is the request with the scrambled password, sent as raw bytes.
    EXPECT_EQ(received[0].sync, CameraServerSyncBytes());
    EXPECT_EQ(received[0].command, 3u);
    EXPECT_EQ(received[0].answerId, -1);
    // The two characters of the password travel as five bytes, so the length on the wire is not
    // that of the clear text.
    EXPECT_EQ(received[0].payload.size(), 5u);
    EXPECT_EQ(UnscrambleByHand(received[0].payload), "pw");
  }
}

TEST_F(ConnectionCheckerTest, CameraServerTheUsualServerAnswersWithAPicture) {
  // The script gets the same password the checker sends, and answers with a real JPEG instead of a
  // placeholder payload.
  ScriptedCameraServer server(ServeCamera("secret", {TestJpeg(16, 16, 1)}, kCameraServerTestStamp));
  TConnectionChecker checker;
  checker.SetCameraServer("127.0.0.1", "secret", server.Port());
  EXPECT_TRUE(RunCheck(checker).ok);
}

TEST_F(ConnectionCheckerTest, CameraServerPasswordIsSentAgainAtMostOnceASecond) {
  std::mutex mutex;
  std::vector<int64_t> arrivals;
  ScriptedCameraServer server([&](ScriptedCameraServer& s, CameraServerConnection& c) {
    while (!s.Stopping()) {
      // The wait of 100 ms lets the loop look at the stop and close states about ten times a
      // second. An empty result alone does not end it, since silence is normal between two sends.
      std::optional<WirePacket> p = s.Receive(c, 100);
      if (p) {
        std::lock_guard<std::mutex> g(mutex);
        arrivals.push_back(MonotonicMs());
      } else if (c.Closed()) {
        return;
      }
    }
  });
  // Sends at 0, 1 and 2 s fit into 2.5 s, and the limit comes half a second before a fourth would
  // be due.
  TConnectionChecker checker(nullptr, nullptr, 2500);
  checker.SetCameraServer("127.0.0.1", "pw", server.Port());
  EXPECT_FALSE(RunCheck(checker).ok);
  ASSERT_TRUE(server.WaitDone());
  // Sent when connected and again after one and two seconds: never more often.
  std::lock_guard<std::mutex> g(mutex);
  // Two arrivals are enough to have a gap to measure. The third is allowed to be missing, as a
  // slow start moves the sends closer to the limit.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_LE(arrivals.size(), 3u);
  // The times are taken on arrival, not when sending, so a gap may come out a little below one
  // second. A packet received 50 ms late and the next one on time are 950 ms apart.
  for (size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 900) << i;
}

TEST_F(ConnectionCheckerTest, CameraServerNobodyListeningFailsAtOnceWithTheConnectionWarning) {
  NoListenerPort nobody;
  TConnectionChecker checker;
  checker.SetCameraServer("127.0.0.1", "pw", nobody.Port());
  const int64_t start = MonotonicMs();
  const Outcome o = RunCheck(checker);
  EXPECT_FALSE(o.ok);
  // The whole text is compared: the warning stands alone, with nothing added by the checker.
  EXPECT_EQ(o.text, "Connection failed - error: 10061");
  // The default limit of 10 s applies here, so ending sooner shows that a refused connection is
  // not waited out.
  EXPECT_LT(MonotonicMs() - start, 10000);
}

TEST_F(ConnectionCheckerTest, APortOutOfRangeIsRefused) {
  TConnectionChecker checker;
  // A port has 16 bits and ends at 65535. The setter takes 70000 without an error, and the refusal
  // arrives as the text of the check.
  checker.SetCameraServer("127.0.0.1", "pw", 70000);
  EXPECT_EQ(RunCheck(checker).text, "Invalid port 70000");
}

// ---- Kind 3 -------------------------------------------------------------------------------

class RwcCheck : public ConnectionCheckerTest {
 protected:
  void SetUp() override {
    ConnectionCheckerTest::SetUp();
    TRwcServerLimits limits;
    limits.BindAddress = "127.0.0.1";
    // Created before the assertions below. GoogleTest calls TearDown even after a fatal failure in
    // SetUp, and TearDown uses this pointer.
    server = std::make_unique<TRwcServer>(core, limits);
    ASSERT_TRUE(server->Setup(0, true, "admin", "secret"));
    server->Activate();
    ASSERT_TRUE(server->Active());
  }
  void TearDown() override {
    server->Deactivate();
    ConnectionCheckerTest::TearDown();
  }

  // Declared before the server that is built on it, so it is destroyed after the server.
  TFakeRwcCore core;
  std::unique_ptr<TRwcServer> server;
};

TEST_F(RwcCheck, TheCameraListOfTheServerPassesWithTheConsoleLogin) {
  TConnectionChecker checker;
  checker.SetRwcServer("127.0.0.1", "secret", server->Port());
  // The login name is set apart from the address and the password. Left out, the service does not
  // answer, as the second case of the next test shows.
  checker.SetRwcLogin("admin");
  const Outcome o = RunCheck(checker);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "");
  // The fake core also collects the service's log lines, so a login refused along the way would
  // show up here although the check passed.
  EXPECT_EQ(core.CountLines("Invalid login"), 0);
}

TEST_F(RwcCheck, AWrongOrMissingLoginGetsNoAnswerAndFailsAtTheLimit) {
  struct Case {
    std::string login, password;
  };
  for (const Case& k : {Case{"admin", "wrong"}, Case{"", "secret"}}) {
    SCOPED_TRACE(k.login + "/" + k.password);
    TConnectionChecker checker(nullptr, nullptr, kShortWaitMs);
    checker.SetRwcServer("127.0.0.1", k.password, server->Port());
    // The empty name stands for no call at all, so the second case runs with a checker that was
    // never given a login.
    if (!k.login.empty()) checker.SetRwcLogin(k.login);
    const int64_t start = MonotonicMs();
    const Outcome o = RunCheck(checker);
    EXPECT_FALSE(o.ok);
    // The service stays silent on a bad login, and the checker cannot tell this from a slow
    // answer. Each case therefore uses up its 1.5 s.
    EXPECT_GE(MonotonicMs() - start, kShortWaitMs);
  }
  EXPECT_EQ(core.CountLines("[RWC] - Invalid login from 127.0.0.1"), 1);  // the second one within the minute is counted
}

TEST_F(RwcCheck, NobodyListeningEndsWithoutWaitingForTheLimit) {
  NoListenerPort nobody;
  LogLines log;
  TConnectionChecker checker(log.Callback());
  checker.SetRwcServer("127.0.0.1", "secret", nobody.Port());
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(RunCheck(checker).ok);
  EXPECT_LT(MonotonicMs() - start, 10000);
  bool failed = false;
  // The error is looked for among all the log lines, because others may come before or after it.
  for (const Line& l : log.Lines()) failed |= l.text == "Connection failed - error: 10061";
  EXPECT_TRUE(failed);
}

// ---- Kind 4 -------------------------------------------------------------------------------

class RelayCheck : public ConnectionCheckerTest {
 protected:
  void SetUp() override {
    ConnectionCheckerTest::SetUp();
    // The refusal message of the relay is compared word for word further down, so the language has
    // to be fixed.
    LangManager().SetLanguage(qvlEnglish);
    // Two members of one account: "srv" is the installation that answers, "con" the one the
    // checker logs in as.
    relay.AddMember("ACC", "srv", "srvpw");
    relay.AddMember("ACC", "con", "conpw");
  }
  // The installation behind the relay: answers the camera list as the core's relay
  // link does, with the video commands of a fake core.
  void StartServer() {
    // Runs for each packet the relay passes on. It records the envelope, lets ExecVdsCommand work
    // on the inner packet and set the type of the reply, and sends the reply to the peer the
    // request came from. A command without a reply sends nothing.
    server.SetOnTransport([this](TRlyClient& client, int32_t type, const std::string& peer, TRwcPacket& envelope) {
      {
        std::lock_guard<std::mutex> g(mutex);
        // The login and password of the console travel scrambled in the sender and header text.
        // They are stored in clear so that the tests can compare them.
        seen.push_back({type, envelope.GetKind(), UnscrambleString(envelope.GetSender()),
                        UnscrambleString(envelope.GetHeaderText())});
      }
      int32_t replyType = 0;
      std::unique_ptr<TVrmPacket> reply = ExecVdsCommand(core, type, envelope.GetInner(), replyType);
      if (reply) client.SendTransport(peer, replyType, std::move(reply), kRwcKindVideo);
      return true;
    });
    server.SetConnection("127.0.0.1", "srv", "srvpw", relay.Port());
    server.Connect();
    // The login needs a connection, and the connection comes up while this thread handles its
    // messages. Hence pumping first, then EnsureLogin.
    ASSERT_EQ(vistrel::testing::PumpUntil([&] { return server.IsConnected(); }, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(server.EnsureLogin());
  }
  struct Seen {
    int32_t type;
    int32_t kind;
    std::string login;
    std::string password;
  };

  Tdm_vts_langresource texts;
  FakeRelay relay;
  TFakeRwcCore core;
  TRlyClient server{nullptr, false, "", "ACC"};
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST_F(RelayCheck, TheServersCameraListThroughTheRelayPasses) {
  StartServer();
  LogLines log;
  TConnectionChecker checker(log.Callback());
  // Two sets of credentials are at work. "admin" and "consolepw" are meant for the installation
  // and arrive there inside the envelope, while "con" and "conpw" log the checker in at the relay.
  // "srv" names the member to reach.
  checker.SetRelay("ACC", "127.0.0.1", relay.Port(), "consolepw", "admin", "srv", "conpw", "con");
  const Outcome o = RunCheck(checker);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "");
  std::lock_guard<std::mutex> g(mutex);
  // Exactly one packet: the list is asked for once, and the check ends with its answer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 288);
  EXPECT_EQ(seen[0].kind, 3);
  EXPECT_EQ(seen[0].login, "admin");
  EXPECT_EQ(seen[0].password, "consolepw");
}

TEST_F(RelayCheck, ARefusedLoginFailsAfterTheWaitWithTheRelaysMessage) {
  StartServer();
  TConnectionChecker checker(nullptr, nullptr, kShortWaitMs);
  // Only the password for the relay is wrong. The installation is running and would answer, so the
  // failure can come from nothing but the relay login.
  checker.SetRelay("ACC", "127.0.0.1", relay.Port(), "consolepw", "admin", "srv", "wrong", "con");
  const int64_t start = MonotonicMs();
  const Outcome o = RunCheck(checker);
  EXPECT_FALSE(o.ok);
  // Unlike a refused connection, a refused relay login does not end the check early.
  EXPECT_GE(MonotonicMs() - start, kShortWaitMs);
  // Only the beginning is fixed. What follows the semicolon is free and is printed if the
  // comparison fails.
  EXPECT_EQ(o.text.rfind("Relay login refused for con; ", 0), 0u) << o.text;
}

}  // namespace
}  // namespace vistrel
