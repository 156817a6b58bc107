/*
 * Drives the relay client against a fake relay on loopback and compares both ends of the
 * conversation. A test connects a client, pumps messages until the connection stands, logs in and
 * then sends. What left the client is read from the frames the relay captured, some of them byte
 * by byte; what reached it is read from the log and the transports its callbacks recorded. The
 * frames are picked by command number: 22 for a login, 25 for a transport, 30 for an account
 * request, 80 for a generic send. The last test stands apart and checks how a name and value list
 * is split, with no relay involved.
 */
#include "core/server/RlyClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "FakeRelay.h"
#include "core/base/QvLang.h"
#include "core/base/Scrambler.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::FakeRelay;

// Waits by running the message loop, not by sleeping, because transports are delivered on the main
// thread and a blocked thread would never see them. The predicate is called repeatedly, so it
// should have no side effects. Returns false when the time runs out.
bool Pump(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return vistrel::testing::PumpUntil(pred, timeoutMs) == WAIT_OBJECT_0;
}

// Reads a payload the way its fields were laid out: length-prefixed raw strings
// taken out, every other byte compared with what the test lays out.
class Cursor {
 public:
  explicit Cursor(std::string bytes) : bytes_(std::move(bytes)) {}
  // Takes a 32-bit little-endian length and then that many bytes. For 03 00 00 00 'A' 'C' 'C' it
  // gives n = 3, returns "ACC" and moves on by 7.
  std::string Str() {
    EXPECT_LE(pos_ + 4, bytes_.size());
    // EXPECT_LE records the failure but does not leave the function; this return keeps the loop
    // below from reading beyond the payload.
    if (pos_ + 4 > bytes_.size()) return "";
    uint32_t n = 0;
    // Runs from the highest byte down, so the first byte ends up lowest. The cast to uint8_t keeps
    // bytes above 127 from being sign-extended into the length.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes_[pos_ + static_cast<size_t>(i)]);
    std::string s = bytes_.substr(pos_ + 4, n);
    // Moves by the announced length, not by what was there: with n = 1000 and 2 bytes left the
    // string has 2 bytes, but the position still moves by 1004, so AtEnd stays false.
    pos_ += 4 + n;
    return s;
  }
  // Compares at the current position and steps over the expected length even on a mismatch. A
  // payload that ends too early compares unequal, because substr returns the shorter rest.
  void Expect(const std::string& laidOut) {
    EXPECT_EQ(bytes_.substr(pos_, laidOut.size()), laidOut) << "at offset " << pos_;
    pos_ += laidOut.size();
  }
  // Expect looks no further than the bytes it was given, so surplus bytes at the end of a payload
  // show up only here.
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Copies of what the transport callback saw, since the envelope is handed over by reference.
// Console login and password are unscrambled here so that tests can compare them directly.
struct Delivered {
  int32_t type;
  std::string peer;
  int32_t kind;
  int32_t code;
  std::string sender;    // clear
  std::string password;  // clear
  bool onMainThread;
};

// A client with its log and its delivered transports.
class Member {
 public:
  // The callbacks are set before the address, so nothing from connecting onwards is missed. An
  // empty filter takes transports from any peer; without the callback the client's log is the sole
  // trace of an arriving transport.
  Member(FakeRelay& relay, const std::string& user, const std::string& password, const std::string& account,
         const std::string& filter = "", bool withCallback = true)
      : client(nullptr, false, filter, account) {
    // The kind is put in front of the text, so a comparison covers both: kind 1 with "Relay login
    // refused for srv" is stored as "1 Relay login refused for srv".
    client.SetOnLog([this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> g(m);
      log.push_back(std::to_string(kind) + " " + text);
    });
    if (withCallback) {
      client.SetOnTransport([this](TRlyClient&, int32_t type, const std::string& peer, TRwcPacket& envelope) {
        std::lock_guard<std::mutex> g(m);
        delivered.push_back({type, peer, envelope.GetKind(), envelope.GetCode(), UnscrambleString(envelope.GetSender()),
                             UnscrambleString(envelope.GetHeaderText()), MessageLoop::IsMainThread()});
        return true;
      });
    }
    client.SetConnection("127.0.0.1", user, password, relay.Port());
  }
  // Connecting completes later, while messages are pumped, whereas EnsureLogin returns with the
  // outcome. False can therefore mean no connection or a refused login; a test that needs to tell
  // them apart looks at the log.
  bool ConnectAndLogin() {
    client.Connect();
    if (!Pump([&] { return client.IsConnected(); })) return false;
    return client.EnsureLogin();
  }
  // Returns a copy made under the lock, so a caller can walk through it while callbacks keep
  // appending.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  // Matches whole lines including the kind prefix, not parts of them.
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<Delivered> Got() {
    std::lock_guard<std::mutex> g(m);
    return delivered;
  }

  TRlyClient client;
  std::mutex m;
  std::vector<std::string> log;
  std::vector<Delivered> delivered;
};

class RlyClientTest : public ::testing::Test {
 protected:
  // Marks this thread as the main one, which the onMainThread flag is measured against, and fixes
  // the language because client log lines are compared as English text.
  void SetUp() override {
    MessageLoop::SetMainThread();
    LangManager().SetLanguage(qvlEnglish);
    relay.AddMember("ACC", "srv", "relaypw");
    relay.AddMember("ACC", "con", "conpw");
    relay.AddMember("ACC", "other", "otherpw");
  }
  // No password of any member ever reaches a log line.
  void ExpectNoSecrets(Member& member) {
    for (const auto& line : member.Log()) {
      // The member passwords from SetUp and the console password the tests use. A password added
      // to a test is looked for only once it is listed here.
      for (const char* secret : {"relaypw", "conpw", "otherpw", "consolepw"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  Tdm_vts_langresource texts;
  FakeRelay relay;
};

TEST_F(RlyClientTest, LoginSendsAccountUserAndScrambledPasswordAndTakesTheAnswer) {
  Member srv(relay, "srv", "relaypw", "ACC");
  EXPECT_EQ(srv.client.GetDisplayName(), "127.0.0.1/ACC/srv");
  ASSERT_TRUE(srv.ConnectAndLogin());
  EXPECT_TRUE(srv.client.IsLoggedIn());
  // Must come before the loop: with no login frame the loop would check nothing and pass.
  ASSERT_EQ(relay.Count(22), 1);
  for (const auto& f : relay.Frames()) {
    if (f.Command != 22) continue;
    // A login waits for its answer and so carries an answer id; one-way transports go out with -1
    // instead.
    EXPECT_GE(f.AnswerId, 0);
    Cursor c(f.Payload);
    const std::string password = c.Str();
    EXPECT_NE(password, "relaypw");
    EXPECT_EQ(UnscrambleString(password), "relaypw");
    c.Expect(Bytes().str("ACC").str("srv").i32(-1).zeros(12).data());
    EXPECT_TRUE(c.AtEnd());
  }
  // Logged in already: no second login.
  EXPECT_TRUE(srv.client.EnsureLogin());
  EXPECT_EQ(relay.Count(22), 1);
  ExpectNoSecrets(srv);
}

TEST_F(RlyClientTest, RefusedLoginLogsTheRelayMessageAndStaysLoggedOut) {
  Member srv(relay, "srv", "wrong", "ACC");
  // A failed connection would also give false; the two log lines below show that the relay was
  // reached and refused.
  EXPECT_FALSE(srv.ConnectAndLogin());
  EXPECT_FALSE(srv.client.IsLoggedIn());
  EXPECT_TRUE(srv.Logged("1 Relay login refused for srv"));
  EXPECT_TRUE(srv.Logged("1 RLY client is not logged in server account"));
  // The next attempt asks again.
  EXPECT_FALSE(srv.client.EnsureLogin());
  EXPECT_EQ(relay.Count(22), 2);
}

// The sender thread releases the held login only after its own calls have returned. If EnsureLogin
// kept the client lock while waiting, both sides would block until the login timeout, and the
// login would fail.
TEST_F(RlyClientTest, LoginAnswerIsWaitedForWithoutTheClientLock) {
  Member srv(relay, "srv", "relaypw", "ACC");
  // Long enough that a slow sender thread cannot make the login time out and look like a lock
  // problem.
  srv.client.SetLoginTimeout(60000);
  srv.client.Connect();
  ASSERT_TRUE(Pump([&] { return srv.client.IsConnected(); }));
  // Set after connecting and before EnsureLogin, so the answer is certain to be held when the
  // sender thread looks for the login.
  relay.HoldLogins(true);
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    // Once the login is out and held, a sender on another thread must get through.
    EXPECT_TRUE(relay.WaitCount(22, 1)) << "no login reached the relay";
    srv.client.SendSignal("", kRlyTypeKeepAlive);
    (void)srv.client.GetAccountCode();
    // Set before the release, so the flag is true only if the calls above came back while the
    // login was unanswered.
    senderDone = true;
    relay.HoldLogins(false);
  });
  const bool loggedIn = srv.client.EnsureLogin();
  // Joined before any check, as the thread uses this test's locals by reference.
  sender.join();
  EXPECT_TRUE(loggedIn);
  EXPECT_TRUE(senderDone);
  // The keep-alive reached the relay while the login was still unanswered.
  ASSERT_TRUE(Pump([&] { return relay.Count(25) == 1; }));
}

TEST_F(RlyClientTest, KeepAliveIsATransportOfType26WithoutPayloadOrPeer) {
  Member srv(relay, "srv", "relaypw", "ACC");
  // Gives the envelope a console login to carry, which differs from the relay password at the
  // front of the payload.
  srv.client.SetConsoleLogin("admin", "consolepw");
  ASSERT_TRUE(srv.ConnectAndLogin());
  srv.client.SendSignal("", kRlyTypeKeepAlive);
  ASSERT_TRUE(Pump([&] { return relay.Count(25) == 1; }));
  for (const auto& f : relay.Frames()) {
    if (f.Command != 25) continue;
    EXPECT_EQ(f.AnswerId, -1);
    Cursor c(f.Payload);
    EXPECT_EQ(UnscrambleString(c.Str()), "relaypw");
    // Account, user, value -1, 3 zeros; result not ok, no message, 3 zeros; inner
    // type 26, flag 0, value -1, 8 zero bytes, no peer, 0, envelope present.
    c.Expect(Bytes()
                 .str("ACC")
                 .str("srv")
                 .i32(-1)
                 .zeros(12)
                 .i32(0)
                 .str("")
                 .zeros(12)
                 .i32(26)
                 .i32(0)
                 .i32(-1)
                 .zeros(8)
                 .str("")
                 .i32(0)
                 .i32(1)
                 .data());
    // Envelope: console password, an empty packet of type 1, code 26, console
    // login, kind 0, 3 zeros; then the transport's 3 zeros.
    const std::string password = c.Str();
    EXPECT_NE(password, "consolepw");
    EXPECT_EQ(UnscrambleString(password), "consolepw");
    c.Expect(Bytes().i32(1).str("").i32(26).data());
    EXPECT_EQ(UnscrambleString(c.Str()), "admin");
    c.Expect(Bytes().i32(0).zeros(12).zeros(12).data());
    EXPECT_TRUE(c.AtEnd());
  }
  ExpectNoSecrets(srv);
}

TEST_F(RlyClientTest, TransportsReachThePeerOnTheCreatingThreadWithTheSenderStamped) {
  Member srv(relay, "srv", "relaypw", "ACC");
  Member con(relay, "con", "conpw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  ASSERT_TRUE(con.ConnectAndLogin());
  con.client.SetConsoleLogin("admin", "consolepw");
  auto request = std::make_unique<TVdsGetFramePacket>();
  // The type 290 travels twice, as the type of the transport and as the code of its envelope; both
  // are checked on arrival.
  con.client.SendTransport("srv", 290, std::move(request), kRwcKindVideo);
  ASSERT_TRUE(Pump([&] { return !srv.Got().empty(); }));
  const Delivered d = srv.Got()[0];
  EXPECT_EQ(d.type, 290);
  // Sent to "srv" but received with "con": on arrival the peer field names the sender, so a
  // receiver can answer to it.
  EXPECT_EQ(d.peer, "con");
  EXPECT_EQ(d.kind, kRwcKindVideo);
  EXPECT_EQ(d.code, 290);
  EXPECT_EQ(d.sender, "admin");
  EXPECT_EQ(d.password, "consolepw");
  EXPECT_TRUE(d.onMainThread);
  EXPECT_TRUE(con.Got().empty());
}

TEST_F(RlyClientTest, AFilteredClientTakesOnlyItsPeerAndWithoutCallbackLogsVideoEnvelopes) {
  // The filter "other" makes this client drop what comes from con.
  Member srv(relay, "srv", "relaypw", "ACC", "other");
  Member bare(relay, "other", "otherpw", "ACC", "", false);
  Member con(relay, "con", "conpw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  ASSERT_TRUE(bare.ConnectAndLogin());
  ASSERT_TRUE(con.ConnectAndLogin());
  // From con, which is not srv's peer; con's next transport shows that it went through.
  con.client.SendSignal("srv", 288);
  con.client.SendTransport("other", 288, nullptr, kRwcKindVideo);
  ASSERT_TRUE(Pump([&] { return bare.Logged("0 Reeived RLY/VDS packet from con"); }));
  // Behind con's on srv's connection.
  bare.client.SendTransport("srv", 288, nullptr, kRwcKindVideo);
  ASSERT_TRUE(Pump([&] { return !srv.Got().empty(); }));
  // Exactly one proves a drop and not a delay: con's signal was forwarded before its transport to
  // other, and other sent to srv only after that one arrived.
  EXPECT_EQ(srv.Got().size(), 1u);
  EXPECT_EQ(srv.Got()[0].peer, "other");
}

// A transport laid out by hand as the relay would forward it to srv.
std::string Transport(const std::string& account, const std::string& message, int32_t type) {
  // Follows the field order the keep-alive test checks, with empty passwords and con as both user
  // and peer. The type goes in twice, for the transport and for the envelope code.
  return Bytes()
      .str("")
      .str(account)
      .str("con")
      .i32(-1)
      .zeros(12)
      .i32(0)
      .str(message)
      .zeros(12)
      .i32(type)
      .i32(0)
      .i32(-1)
      .zeros(8)
      .str("con")
      .i32(0)
      .i32(1)
      .str("")
      .i32(1)
      .str("")
      .i32(type)
      .str("")
      .i32(kRwcKindVideo)
      .zeros(12)
      .zeros(12)
      .data();
}

TEST_F(RlyClientTest, TransportsWithAMessageOrAnotherAccountAreNotDelivered) {
  Member srv(relay, "srv", "relaypw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  struct Case {
    const char* account;
    const char* message;
    int32_t type;
  };
  // The types differ from case to case, so the type that gets delivered tells which case came
  // through.
  const Case cases[] = {
      {"ACC", "Peer con is not connected", 301},  // an error report of the relay
      {"acc", "", 302},                           // differs only in case
      {"Acc", "", 303},
      {"ACC ", "", 304},
      {"", "", 305},
      {"ACC", "", 306},  // the one to deliver, last: the others came before it
  };
  // A transport the client cannot read is logged and changes nothing.
  relay.SendToUser("srv", 25, Bytes().str("").i32(1000).data());
  for (const auto& c : cases) relay.SendToUser("srv", 25, Transport(c.account, c.message, c.type));
  ASSERT_TRUE(Pump([&] { return !srv.Got().empty(); }));
  ASSERT_EQ(srv.Got().size(), 1u);
  EXPECT_EQ(srv.Got()[0].type, 306);
  EXPECT_TRUE(srv.Logged("1 Peer con is not connected"));
  bool unreadable = false;
  // Only the start of the line is compared, because the rest is the text of the read error.
  for (const auto& line : srv.Log()) unreadable = unreadable || line.rfind("1 HandlePacket: ", 0) == 0;
  EXPECT_TRUE(unreadable);
}

TEST_F(RlyClientTest, GenericSendsPostTheTransportToTheTargetNameAsCommand80) {
  Member srv(relay, "srv", "relaypw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  srv.client.SetTargetName("con");
  // The inner packet as an envelope carries it: its type (1, the plain packet), then
  // the packet (its header text).
  TMemoryStream data;
  // The leading 1 is what GetInnerType must report after the round trip.
  const std::string inner = Bytes().i32(1).str("").data();
  data.Write(inner.data(), static_cast<int64_t>(inner.size()));
  srv.client.Send(290, data);
  ASSERT_TRUE(Pump([&] { return relay.Count(80) == 1; }));
  for (const auto& f : relay.Frames()) {
    if (f.Command != 80) continue;
    EXPECT_EQ(f.AnswerId, -1);
    TMemoryStream s(std::vector<uint8_t>(f.Payload.begin(), f.Payload.end()));
    TRlyTransportPacket t;
    t.ReadFromStream(s);
    EXPECT_EQ(t.PeerName, "con");
    EXPECT_EQ(t.InnerType, 290);
    ASSERT_NE(t.GetEnvelope(), nullptr);
    // Generic sends travel as log kind, unlike the explicit video kind the SendTransport calls
    // pass.
    EXPECT_EQ(t.GetEnvelope()->GetKind(), kRwcKindLog);
    EXPECT_EQ(t.GetEnvelope()->GetInnerType(), 1);
  }
}

TEST_F(RlyClientTest, GenerateAccountReadsTheAnswerOrGivesUp) {
  testing::TFakeRelayAccount account{"FREE1", "u1", ScrambleToHex("p1"), ScrambleToHex("c1")};
  relay.SetAccountAnswer(account);
  // No account and no user: the request for a new account works without a login.
  TRlyClient c(nullptr, false, "", "");
  c.SetConnection("127.0.0.1", "", "", relay.Port());
  // Kept short because the second request below waits this long in vain.
  c.SetAccountAnswerTimeout(300);
  c.Connect();
  ASSERT_TRUE(Pump([&] { return c.IsConnected(); }));
  TRlyClientAccountGen gen;
  // Must be overwritten by the answer, and must not go out in the request either.
  gen.AccountUser = "stale";
  ASSERT_TRUE(c.GenerateAccount(gen));
  EXPECT_EQ(gen.AccountAccountCode, "FREE1");
  EXPECT_EQ(gen.AccountUser, "u1");
  EXPECT_EQ(UnscrambleFromHex(gen.AccountPassword), "p1");
  EXPECT_EQ(UnscrambleFromHex(gen.ConsolePassword), "c1");
  // The request went out cleared.
  ASSERT_EQ(relay.Count(30), 1);
  for (const auto& f : relay.Frames()) {
    if (f.Command != 30) continue;
    EXPECT_GE(f.AnswerId, 0);
    EXPECT_EQ(f.Payload, Bytes()
                             .str("")
                             .str("")
                             .str("")
                             .i32(-1)
                             .zeros(12)
                             .str("")
                             .str("")
                             .str("")
                             .i32(0)
                             .zeros(12)
                             .str("")
                             .zeros(16)
                             .data());
  }
  relay.SetAnswerAccounts(false);
  TRlyClientAccountGen none;
  EXPECT_FALSE(c.GenerateAccount(none));
  // The second request did leave, so the false above comes from the missing answer and not from a
  // failure to send.
  EXPECT_EQ(relay.Count(30), 2);
}

TEST_F(RlyClientTest, LosingTheRelayClearsTheLoginAndAnEmptyHostIsNotConnected) {
  Member srv(relay, "srv", "relaypw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  relay.Stop();
  ASSERT_TRUE(Pump([&] { return !srv.client.IsConnected(); }));
  EXPECT_FALSE(srv.client.IsLoggedIn());

  // Passes true for the dynamic setting, which the client does not keep.
  TRlyClient empty(nullptr, true, "", "");
  EXPECT_FALSE(empty.GetDynamic());  // the address always comes from the settings
  empty.SetConnection("", "u", "p", 5430);
  empty.Connect();
  EXPECT_FALSE(empty.Socket().Active());
}

TEST_F(RlyClientTest, StartDestroyLogsTheDisplayNameOnly) {
  Member srv(relay, "srv", "relaypw", "ACC");
  ASSERT_TRUE(srv.ConnectAndLogin());
  srv.client.startDestroy();
  EXPECT_TRUE(srv.Logged("6 TRlyClient.startDestroy: 127.0.0.1/ACC/srv"));
  // Checked without pumping: the connection is down by the time startDestroy returns.
  EXPECT_FALSE(srv.client.IsConnected());
  ExpectNoSecrets(srv);
}

TEST(GvResValuesList, ItemsNamesAndValues) {
  TGvResValuesList list("RESULT=OK#vsvhost=relay1#vsvport=\r\n");
  // Items are split at '#', and the line end is trimmed, so the last item has the name vsvport and
  // an empty value.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetValue("RESULT"), "OK");
  EXPECT_EQ(list.GetValue("result"), "OK");
  EXPECT_EQ(list.GetValue("VSVHOST"), "relay1");
  EXPECT_EQ(list.GetValue("vsvport"), "");
  EXPECT_EQ(list.GetValue(""), "");
  EXPECT_EQ(list.GetValue("missing"), "");

  struct Case {
    const char* text;
    int count;
    const char* name1;
    const char* value1;
  };
  // Blank text has no items; text without '=' becomes a value with an empty name; a second '='
  // ends the value, so "a=b=c" gives "b"; an empty piece between two '#' still counts, which makes
  // "x=1##y=2" three items.
  const Case cases[] = {
      {"", 0, "", ""},        {"  \r\n ", 0, "", ""},    {"bare", 1, "", "bare"},
      {"a=b=c", 1, "a", "b"}, {"x=1##y=2", 3, "x", "1"},
  };
  for (const auto& c : cases) {
    TGvResValuesList l(c.text);
    EXPECT_EQ(l.Count(), c.count) << c.text;
    // An empty list has no first item to look at.
    if (c.count > 0) {
      EXPECT_EQ(l.Item(0).Name, c.name1) << c.text;
      EXPECT_EQ(l.Item(0).Value, c.value1) << c.text;
    }
  }
}

}  // namespace
}  // namespace vistrel
