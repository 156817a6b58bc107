/*
 * Runs a TRlyCoreLink against a FakeRelay and checks it from three sides: the frames the relay
 * counted, the lines the link logged and the keys left in the settings file. The fixture builds an
 * environment whose callbacks record log lines and video commands under one mutex, and the tests
 * set the keys, create the link and call InitializeRlyClient. Timed behaviour hangs on a
 * ManualClock, so an interval passes when a test advances it. Waits go through Pump with a
 * predicate, and those predicates may take the mutex, so it must not be held around a wait.
 */
#include "core/server/RlyCoreLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "FakeRelay.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::FakeRelay;

// Turns the wait code of PumpUntil into a bool that fits an assertion: a timeout, like other
// results than WAIT_OBJECT_0, gives false. The predicate is evaluated repeatedly, so it may also
// do work, as the one in LetTimerPass does.
bool Pump(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return vistrel::testing::PumpUntil(pred, timeoutMs) == WAIT_OBJECT_0;
}

std::unique_ptr<TRlyTransportPacket> ReadTransport(const std::string& bytes) {
  TMemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto t = std::make_unique<TRlyTransportPacket>();
  t->ReadFromStream(s);
  return t;
}

// What a Console keeps of one received transport. The kind is copied out of the envelope inside
// the callback, so no reference to the envelope is kept.
struct Reply {
  int32_t type;
  std::string peer;
  int32_t kind;
};

// Holds what a link needs to run. Links are locals of the test bodies, so they are gone before
// TearDown and before the members their callbacks use.
class RlyCoreLinkTest : public ::testing::Test {
 protected:
  RlyCoreLinkTest() : home("VISTREL_HOME", dir.Path()) {}

  void SetUp() override {
    MessageLoop::SetMainThread();
    LangManager().SetLanguage(qvlEnglish);
    config = std::make_unique<TVRavUvefig>(nullptr, dir.File("vistrel.ini"));
    timer = std::make_unique<Tdm_threadtimer>(clock, 5, 10000);
    // These two members are the logins the tests use: srv is the link under test, con is the
    // Console class. ConfigureRelayOn must write the same account, name and password or the login
    // fails.
    relay.AddMember("ACC", "srv", "relaypw");
    relay.AddMember("ACC", "con", "conpw");
    env.config = config.get();
    env.timer = timer.get();
    // An id without a text yields "?", so a wrong id shows up as a mismatch in a compared log
    // line. Texts 11 and 12 are the two halves of "Client started on port N, Connecting to
    // 127.0.0.1...".
    env.text = [](int32_t id) {
      static const std::map<int32_t, std::string> kTexts = {{11, "Client started on port"},
                                                            {12, "Connecting to"},
                                                            {18, "Invalid login from"},
                                                            {28, "Connected to"},
                                                            {29, "Disconnected from"}};
      auto it = kTexts.find(id);
      return it == kTexts.end() ? std::string("?") : it->second;
    };
    env.logRly = [this](const std::string& text, TCameraLogAdvancedInfo kind) { AddLog("[RLY] - " + text, kind); };
    env.logRwc = [this](const std::string& text, TCameraLogAdvancedInfo kind) { AddLog("[RWC] - " + text, kind); };
    // Returns a copy made under the lock, because tests change the state while a link is running.
    // The two counters let a test wait until the link has really looked at the state, which is
    // otherwise invisible when a command is refused or ignored.
    env.state = [this] {
      std::lock_guard<std::mutex> g(m);
      if (state.Terminating) ++terminatingReads;
      ++stateReads;
      return state;
    };
    // Records the type before answering, so Commands() shows what was run even without a reply.
    // Only 288 gets a filled reply, 289 with an empty camera list; other types return the default
    // one, which the link sends nowhere.
    env.execVdsCommand = [this](int32_t type, TVrmPacket*) {
      std::lock_guard<std::mutex> g(m);
      commands.push_back(type);
      TVdsCommandReply reply;
      if (type == 288) {
        reply.Type = 289;
        reply.Packet = std::make_unique<TVdsPacketCameraList>();
      }
      return reply;
    };
    env.defaultRelayHost = "127.0.0.1";
    env.defaultRelayPort = relay.Port();
  }

  void TearDown() override {
    // Passwords, relay and console, never reach a log line.
    for (const auto& line : Log()) {
      for (const char* secret : {"relaypw", "conpw", "consolepw", "freepw", "freecpw"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  void AddLog(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(m);
    // The kind goes in front as a number, so an expected line such as "1 [RLY] - RLY free account
    // error" checks the severity together with the text.
    log.push_back(std::to_string(kind) + " " + text);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool LoggedContaining(const std::string& part) {
    for (const auto& line : Log()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<int32_t> Commands() {
    std::lock_guard<std::mutex> g(m);
    return commands;
  }

  // Must run before InitializeRlyClient, which reads these keys. With an account present the link
  // logs in as srv instead of asking for a free account.
  void ConfigureRelayOn() {
    config->WriteBool("RK_VTS_RLYE", true);
    config->WriteString("RK_VTS_RLYH", "127.0.0.1");
    config->WriteString("RK_VTS_RLYU", "srv");
    config->WriteInteger("RK_VTS_RLYPO", relay.Port());
    config->WriteScrambled("RK_VTS_RLYP", "relaypw");
    config->WriteString("RK_VTS_RLYAC", "ACC");
  }

  // Waits for the timer thread to complete a few more passes.
  void LetTimerPass() {
    // Three further passes, since one already under way when the clock moved may have missed the
    // new time. From a count of 7 the target is 10. The assertion leaves only this helper on
    // failure; the test itself goes on.
    const int64_t target = timer->PassCount() + 3;
    ASSERT_TRUE(Pump([&] {
      timer->RequestPass();
      return timer->PassCount() >= target;
    }));
  }

  // dir has to stay ahead of home, because members are built in declaration order and home is
  // initialised from dir.Path().
  testing::TempDir dir;
  testing::ScopedEnv home;
  Tdm_vts_langresource texts;
  ManualClock clock;
  FakeRelay relay;
  std::unique_ptr<TVRavUvefig> config;
  std::unique_ptr<Tdm_threadtimer> timer;
  TRlyCoreLinkEnv env;
  // Guards state, log, commands and both counters. It is not recursive, so Log(), Commands() and
  // the like must not be called with it held.
  std::mutex m;
  TRlyCoreState state;
  std::vector<std::string> log;
  std::vector<int32_t> commands;
  int terminatingReads = 0;
  int stateReads = 0;  // one per transport that reached the link
};

TEST_F(RlyCoreLinkTest, FirstStartAsksOnceForAFreeAccountAndWritesTheTenKeys) {
  relay.SetAccountAnswer({"FREE7", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")});
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  // In the relay's counts, command 30 is a request for a free account, 22 a login and 25 a
  // transport.
  EXPECT_EQ(relay.Count(30), 1);
  EXPECT_TRUE(Logged("0 [RLY] - RLY free account received - FREE7"));
  EXPECT_EQ(config->ReadString("RK_VTS_RLYFAC"), "FREE7");
  EXPECT_EQ(config->ReadString("RK_VTS_RLYFU"), "free7");
  EXPECT_EQ(config->ReadScrambled("RK_VTS_RLYFP"), "freepw");
  EXPECT_EQ(config->ReadScrambled("RK_VTS_RLYFCP"), "freecpw");
  EXPECT_EQ(config->ReadString("RK_VTS_RLYH"), "127.0.0.1");
  // The free account is copied into the ordinary relay keys as well, the ones ConfigureRelayOn
  // fills by hand, while the switch RK_VTS_RLYE stays false.
  EXPECT_EQ(config->ReadString("RK_VTS_RLYAC"), "FREE7");
  EXPECT_EQ(config->ReadString("RK_VTS_RLYU"), "free7");
  EXPECT_EQ(config->ReadScrambled("RK_VTS_RLYP"), "freepw");
  EXPECT_FALSE(config->ReadBool("RK_VTS_RLYE"));
  EXPECT_EQ(config->ReadInteger("RK_VTS_RLYPO"), relay.Port());
  // Stored scrambled only.
  const std::string ini = testing::ReadFileBytes(dir.File("vistrel.ini"));
  EXPECT_EQ(ini.find("freepw"), std::string::npos);
  EXPECT_EQ(ini.find("freecpw"), std::string::npos);
  // The relay stays off; the next configuration asks nothing.
  EXPECT_EQ(link.Client(), nullptr);
  link.InitializeRlyClient();
  link.InitializeRlyClient();
  EXPECT_EQ(relay.Count(30), 1);
  EXPECT_EQ(relay.Count(22), 0);
  EXPECT_EQ(timer->IndexOfTimer(kRlyTimerKeepAlive), -1);
}

TEST_F(RlyCoreLinkTest, TheRelayHostSettingIsWhereAFirstStartAsksOnce) {
  relay.SetAccountAnswer({"FREE8", "free8", ScrambleToHex("freepw"), ScrambleToHex("freecpw")});
  // No built-in host: the setting alone names the relay service.
  env.defaultRelayHost = "";
  {
    TRlyCoreLink link(env);
    link.InitializeRlyClient();
  }
  EXPECT_EQ(relay.Accepted(), 0);
  // The blanks around the host are part of the case: the connection succeeds and the key reads
  // back without them. No port is set, so the default from the environment is used and then
  // stored.
  config->WriteString("RK_VTS_RLYH", " 127.0.0.1 ");
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  EXPECT_EQ(relay.Count(30), 1);
  EXPECT_TRUE(Logged("0 [RLY] - RLY free account received - FREE8"));
  EXPECT_EQ(config->ReadString("RK_VTS_RLYFAC"), "FREE8");
  EXPECT_EQ(config->ReadString("RK_VTS_RLYAC"), "FREE8");
  EXPECT_EQ(config->ReadString("RK_VTS_RLYH"), "127.0.0.1");
  EXPECT_EQ(config->ReadInteger("RK_VTS_RLYPO"), relay.Port());
  // Asked once: later configurations ask nothing.
  link.InitializeRlyClient();
  EXPECT_EQ(relay.Count(30), 1);
}

TEST_F(RlyCoreLinkTest, AccountFieldsWithControlCharactersOrInTheClearAreNotWritten) {
  struct Case {
    testing::TFakeRelayAccount account;
  };
  // Each case spoils one field and leaves the other three valid. The first matters because a line
  // break in a value would put "[other]" on its own line in the ini file, where it reads as a
  // section heading.
  const Case cases[] = {
      {{"FREE\n[other]", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")}},
      {{"FREE7", "free\r7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")}},
      {{"FREE7", "free7", ScrambleToHex("freepw") + "\n", ScrambleToHex("freecpw")}},
      {{"FREE7", "free7", ScrambleToHex("freepw"), std::string("03AD54\x01", 7)}},
      {{"FREE7", "free7", "freepw", ScrambleToHex("freecpw")}},    // a clear password
      {{"FREE7", "free7", ScrambleToHex("freepw"), "03AD54XYZ"}},  // not hex
      {{"FREE\x7f", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")}},
  };
  int requests = 0;
  for (const auto& c : cases) {
    relay.SetAccountAnswer(c.account);
    {
      TRlyCoreLink link(env);
      link.InitializeRlyClient();
    }
    // A refused answer stores no account, so the next link asks again and the expected count
    // climbs from 1 to 7 over the cases.
    EXPECT_EQ(relay.Count(30), ++requests);
    EXPECT_TRUE(Logged("1 [RLY] - RLY free account error - invalid account data")) << c.account.AccountCode;
    // The whole set is checked in each case: a bad last field must also keep the good fields
    // before it from being written.
    for (const char* key : {"RK_VTS_RLYFAC", "RK_VTS_RLYFU", "RK_VTS_RLYFP", "RK_VTS_RLYFCP", "RK_VTS_RLYH",
                            "RK_VTS_RLYAC", "RK_VTS_RLYU", "RK_VTS_RLYP"}) {
      EXPECT_EQ(config->ReadString(key), "") << key;
    }
    EXPECT_EQ(config->ReadInteger("RK_VTS_RLYPO"), 0);
    EXPECT_FALSE(LoggedContaining("free account received"));
  }
}

TEST_F(RlyCoreLinkTest, NoAnswerOrNoConnectionLeavesTheKeysUnwrittenAndAnEmptyHostAsksNothing) {
  relay.SetAnswerAccounts(false);
  // The relay accepts the connection but stays silent, so this short limit is what ends the wait.
  // The next step fails earlier, at the connection itself, and has its own log text.
  env.accountAnswerTimeoutMs = 200;
  {
    TRlyCoreLink link(env);
    link.InitializeRlyClient();
  }
  EXPECT_TRUE(Logged("1 [RLY] - RLY free account error"));
  EXPECT_EQ(config->ReadString("RK_VTS_RLYFAC"), "");

  testing::NoListenerPort closed;
  env.defaultRelayPort = closed.Port();
  env.connectTimeoutMs = 300;
  {
    TRlyCoreLink link(env);
    link.InitializeRlyClient();
  }
  EXPECT_TRUE(Logged("1 [RLY] - RLY free account error - socket is not connected"));
  EXPECT_EQ(config->ReadString("RK_VTS_RLYFAC"), "");

  // No relay host: nothing is tried, so nothing is waited for.
  const size_t lines = Log().size();
  const int accepted = relay.Accepted();
  env.defaultRelayHost = " ";
  env.defaultRelayPort = relay.Port();
  env.connectTimeoutMs = 60000;  // a wait would show as a hang
  {
    TRlyCoreLink link(env);
    link.InitializeRlyClient();
    EXPECT_EQ(link.Client(), nullptr);
  }
  const auto after = Log();
  for (size_t i = lines; i < after.size(); ++i)
    EXPECT_EQ(after[i].rfind("6 [RLY] - TRlyClient.startDestroy", 0), 0u) << after[i];
  EXPECT_EQ(relay.Accepted(), accepted);
}

TEST_F(RlyCoreLinkTest, RelayOnLogsInKeepsAliveEveryIntervalAndReconnectsAfterARestart) {
  ConfigureRelayOn();
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  EXPECT_EQ(relay.Count(30), 0);  // an account is configured
  EXPECT_TRUE(
      Logged("0 [RLY] - Client started on port " + std::to_string(relay.Port()) + ", Connecting to 127.0.0.1..."));
  EXPECT_GE(timer->IndexOfTimer(kRlyTimerKeepAlive), 0);
  // The timer's first run connects at once.
  auto client = link.Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Pump([&] { return client->IsLoggedIn(); }));
  EXPECT_TRUE(Logged("0 [RLY] - Connected to 127.0.0.1"));
  EXPECT_EQ(client->GetAccountCode(), "ACC");
  EXPECT_EQ(relay.Count(22), 1);

  // Nothing before the interval, one keep-alive at it.
  clock.Advance(kRlyKeepAliveIntervalMs - 1);
  LetTimerPass();
  EXPECT_EQ(relay.Count(25), 0);
  clock.Advance(1);
  ASSERT_TRUE(Pump([&] { return relay.Count(25) == 1; }));
  for (const auto& f : relay.Frames()) {
    if (f.Command != 25) continue;
    auto owned = ReadTransport(f.Payload);
    const TRlyTransportPacket& t = *owned;
    EXPECT_EQ(t.InnerType, kRlyTypeKeepAlive);
    EXPECT_EQ(t.PeerName, "");
    ASSERT_NE(t.GetEnvelope(), nullptr);
    EXPECT_EQ(t.GetEnvelope()->GetInnerType(), 1);  // the empty packet
  }

  // The relay restarts: the next run of the timer, within the interval, reconnects
  // and logs in again.
  relay.Stop();
  ASSERT_TRUE(Pump([&] { return !client->IsConnected(); }));
  EXPECT_TRUE(Logged("0 [RLY] - Disconnected from 127.0.0.1"));
  relay.Start();
  clock.Advance(kRlyKeepAliveIntervalMs);
  ASSERT_TRUE(Pump([&] { return client->IsLoggedIn(); }));
  // The relay's counts carry on over Stop and Start, so 2 means the first login plus one after the
  // restart.
  EXPECT_EQ(relay.Count(22), 2);
  EXPECT_EQ(relay.Accepted(), 2);

  link.DoneRlyClient();
  EXPECT_EQ(link.Client(), nullptr);
  EXPECT_EQ(timer->IndexOfTimer(kRlyTimerKeepAlive), -1);
  EXPECT_TRUE(Logged("6 [RLY] - TRlyClient.startDestroy: 127.0.0.1/ACC/srv"));
}

// A console on the relay account that asks srv.
class Console {
 public:
  // The callback is in place before Connect, so no transport can arrive unrecorded, and the login
  // waits until the connection is up. The checks are EXPECT_TRUE because the ASSERT macros return
  // from the function, which a constructor does not allow.
  explicit Console(FakeRelay& relay) : client(nullptr, false, "", "ACC") {
    client.SetOnTransport([this](TRlyClient&, int32_t type, const std::string& peer, TRwcPacket& envelope) {
      std::lock_guard<std::mutex> g(m);
      replies.push_back({type, peer, envelope.GetKind()});
      return true;
    });
    client.SetConnection("127.0.0.1", "con", "conpw", relay.Port());
    client.Connect();
    EXPECT_TRUE(Pump([&] { return client.IsConnected(); }));
    EXPECT_TRUE(client.EnsureLogin());
  }
  std::vector<Reply> Replies() {
    std::lock_guard<std::mutex> g(m);
    return replies;
  }
  TRlyClient client;
  std::mutex m;
  std::vector<Reply> replies;
};

TEST_F(RlyCoreLinkTest, VideoCommandsFromTheRelayAreCheckedRunAndAnsweredToTheAskingPeer) {
  ConfigureRelayOn();
  {
    std::lock_guard<std::mutex> g(m);
    state.ConsoleLogin = "admin";
    state.ConsolePassword = "consolepw";
  }
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  auto server = link.Client();
  ASSERT_TRUE(Pump([&] { return server && server->IsLoggedIn(); }));
  Console con(relay);

  con.client.SetConsoleLogin("admin", "wrong");
  con.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  con.client.SetConsoleLogin("Admin", "consolepw");
  con.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  con.client.SetConsoleLogin("admin", "consolepw");
  con.client.SendTransport("srv", 12, nullptr, kRwcKindLog);     // not a video command
  con.client.SendTransport("srv", 292, nullptr, kRwcKindVideo);  // no reply
  con.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  // The awaited reply belongs to the last request sent. Once it is here the four before it have
  // been dealt with, so the exact lists of commands, replies and refusals can be compared.
  ASSERT_TRUE(Pump([&] { return !con.Replies().empty(); }));
  EXPECT_EQ(Commands(), (std::vector<int32_t>{292, 288}));
  ASSERT_EQ(con.Replies().size(), 1u);
  EXPECT_EQ(con.Replies()[0].type, 289);
  EXPECT_EQ(con.Replies()[0].peer, "srv");
  EXPECT_EQ(con.Replies()[0].kind, kRwcKindVideo);
  int refused = 0;
  for (const auto& line : Log()) refused += line == "1 [RLY] - Invalid login from con" ? 1 : 0;
  // The wrong password and the login "Admin" give one refusal each; the login is compared with
  // regard to case.
  EXPECT_EQ(refused, 2);

  // While the core is terminating nothing runs.
  {
    std::lock_guard<std::mutex> g(m);
    state.Terminating = true;
  }
  con.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  // The flag may be cleared only after the link has read it. Cleared sooner, the pending 288 could
  // find a running core and be executed.
  ASSERT_TRUE(Pump([&] {
    std::lock_guard<std::mutex> g(m);
    return terminatingReads == 1;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    state.Terminating = false;
  }
  con.client.SendTransport("srv", 292, nullptr, kRwcKindVideo);
  ASSERT_TRUE(Pump([&] { return Commands().size() == 3; }));
  EXPECT_EQ(Commands().back(), 292);
  // The 292 sent afterwards has run, yet there is still a single reply, so the 288 sent during
  // termination was dropped and not merely delayed.
  EXPECT_EQ(con.Replies().size(), 1u);
}

TEST_F(RlyCoreLinkTest, WithoutAConsoleLoginVideoCommandsAreRefusedWithOneLineAMinute) {
  // Set before the link is built, so that the minute between refusal lines follows the manual
  // clock.
  env.clock = &clock;
  ConfigureRelayOn();
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  auto server = link.Client();
  ASSERT_TRUE(Pump([&] { return server && server->IsLoggedIn(); }));
  Console con(relay);
  const int readsBefore = [&] {
    std::lock_guard<std::mutex> g(m);
    return stateReads;
  }();
  // Any login, also none, finds nothing to run.
  con.client.SetConsoleLogin("", "");
  // An empty login equals the unset one in the state, and must be refused all the same.
  con.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  con.client.SetConsoleLogin("admin", "consolepw");
  con.client.SendTransport("srv", 304, nullptr, kRwcKindVideo);
  con.client.SendTransport("srv", 296, nullptr, kRwcKindVideo);
  const std::string line = "1 [RLY] - Video command from con refused: no console login is set";
  ASSERT_TRUE(Pump([&] { return Logged(line); }));
  // Three more reads mean that all three requests reached the link before the clock moves. One was
  // logged and two held back, which is the "2 more" expected in the line after the minute.
  ASSERT_TRUE(Pump([&] {
    std::lock_guard<std::mutex> g(m);
    return stateReads >= readsBefore + 3;
  }));
  auto countRefusals = [&] {
    int n = 0;
    for (const auto& l : Log()) n += l.find("refused: no console login") != std::string::npos ? 1 : 0;
    return n;
  };
  // A minute later the next refusal is written with the count of those held back.
  clock.Advance(60000);
  con.client.SendTransport("srv", 290, nullptr, kRwcKindVideo);
  ASSERT_TRUE(Pump([&] { return countRefusals() == 2; }));
  EXPECT_TRUE(Logged(line + " (2 more refusals not logged)"));
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(con.Replies().empty());
}

TEST_F(RlyCoreLinkTest, RepliesAndAlarmsGoOutWhileTheLoginAnswerIsAwaited) {
  ConfigureRelayOn();
  // Far longer than the ten seconds Pump waits. If a send blocked until the login was over,
  // HoldLogins(false) would not be reached in time and loggedIn would be false.
  env.loginTimeoutMs = 60000;
  relay.HoldLogins(true);
  TRlyCoreLink link(env);
  link.InitializeRlyClient();
  std::atomic<bool> sent{false};
  std::thread other([&] {
    EXPECT_TRUE(relay.WaitCount(22, 1)) << "no login reached the relay";
    // A console thread and COREBGD while the main thread waits for the login answer.
    link.ReturnRlyPacket(289, std::make_unique<TVdsPacketCameraList>(), "con", kRwcKindVideo);
    link.SendRlyTransport(kRlyTypeAlarm, std::make_unique<TVrmPacket>(), kRwcKindVideo);
    sent = true;
    relay.HoldLogins(false);
  });
  auto client = link.Client();
  // The result is kept and checked after the join: an assertion that returned earlier would
  // destroy a joinable thread, which ends the program.
  const bool loggedIn = Pump([&] { return client->IsLoggedIn(); });
  other.join();
  EXPECT_TRUE(loggedIn);
  EXPECT_TRUE(sent);
  // The reply and the alarm are both transports, so at least two are due. The loop then picks out
  // the alarm by its inner type.
  ASSERT_TRUE(Pump([&] { return relay.Count(25) >= 2; }));
  bool alarm = false;
  for (const auto& f : relay.Frames()) {
    if (f.Command != 25) continue;
    auto owned = ReadTransport(f.Payload);
    const TRlyTransportPacket& t = *owned;
    if (t.InnerType != kRlyTypeAlarm) continue;
    alarm = true;
    EXPECT_EQ(t.PeerName, "");
    ASSERT_NE(t.GetEnvelope(), nullptr);
    EXPECT_EQ(t.GetEnvelope()->GetKind(), kRwcKindVideo);
  }
  EXPECT_TRUE(alarm);
}

TEST_F(RlyCoreLinkTest, RepliesWithoutAConnectedClientAreDropped) {
  TRlyCoreLink link(env);
  // Covers both ways of having no connection: here no client exists yet, further down one exists
  // but its port has no listener. Both calls must simply return.
  link.ReturnRlyPacket(289, std::make_unique<TVdsPacketCameraList>(), "con", kRwcKindVideo);
  link.SendRlyTransport(kRlyTypeAlarm, std::make_unique<TVrmPacket>(), kRwcKindVideo);
  ConfigureRelayOn();
  testing::NoListenerPort closed;
  config->WriteInteger("RK_VTS_RLYPO", closed.Port());
  link.InitializeRlyClient();
  ASSERT_NE(link.Client(), nullptr);
  link.ReturnRlyPacket(289, std::make_unique<TVdsPacketCameraList>(), "con", kRwcKindVideo);
  link.SendRlyTransport(kRlyTypeAlarm, std::make_unique<TVrmPacket>(), kRwcKindVideo);
  EXPECT_EQ(relay.Accepted(), 0);
}

}  // namespace
}  // namespace vistrel
