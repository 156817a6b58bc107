/*
 * Runs a protocol client against a scripted TCP peer on the loopback address and checks the bytes
 * and callbacks at both ends. TestClient records each handled packet and log line under one mutex,
 * because the worker may add to them while the test thread polls. The peer scripts read the
 * fixed-size hello first, so that whatever they read or send next starts at a packet boundary. The
 * test thread waits by pumping messages until a condition holds, which is also how posted packets
 * reach it.
 */
#include "core/net/BaseProtocolClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PacketBytes.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Sync.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::PeerSocket;
using testing::ScriptedPeer;

using testing::Sum11;

const std::string kRelaySync = testing::SyncBytes(0x19);

// The default answerId of -1 marks a packet that answers nothing: HandlePacket delivers only ids
// from 0 up.
std::string Frame(uint32_t command, const std::string& payload, int32_t answerId = -1) {
  return testing::FrameBytes(0x19, command, payload, answerId);
}

// The hello: command 9, no payload, date-time 30000.0 = (30000 + 693594) days of ms.
const std::string kHello =
    Bytes().raw(kRelaySync).i16(0).i32(2).u32(9).u32(0).i32(1).i64(62518521600000LL).i32(-1).zeros(12).data();

// One HandlePacket call, copied. An answerId of -2 means that no header came along, which keeps it
// apart from the -1 of a header without an answer.
struct Handled {
  uint32_t command;
  bool hadHeader;
  int32_t answerId;
  bool posted;
  bool onMainThread;
  std::string payload;
};

class TestClient : public TBaseProtocolClient {
 public:
  TestClient(bool post, int stopTimeoutMs = 10000) : TBaseProtocolClient(nullptr, post, stopTimeoutMs) {
    SetOnLog([this](TCommonCamera*, const std::string& text, int kind) {
      std::lock_guard<std::mutex> g(m);
      log.push_back(std::to_string(kind) + " " + text);
    });
  }
  // Shutdown has to run here and not only in the base: HandlePacket uses this class's mutex and
  // vectors, which are gone by the time the base destructor starts.
  ~TestClient() override { Shutdown(); }

  TSyncId GetSyncId() override { return kSyncIdRelay; }
  void HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) override {
    // Blocks before taking the mutex, so the test thread can still call HandledCount and Log. The
    // wait is bounded to 30 s.
    if (blockHandler) {
      handlerBlocked = true;
      unblockHandler.Wait(30000);
    }
    // Answers are matched on the worker, where the header comes along.
    if (header && header->AnswerId >= 0) Protocol().AnswList().Deliver(header->AnswerId, payload);
    // Taken after Deliver, so an answer handler never runs with this mutex held.
    std::lock_guard<std::mutex> g(m);
    handled.push_back({command, header != nullptr, header ? header->AnswerId : -2, posted, MessageLoop::IsMainThread(),
                       std::string(payload.Bytes().begin(), payload.Bytes().end())});
  }
  void Send(uint32_t command, TStream& data) override { PostSend(command, data); }
  int32_t SendWithAnswer(uint32_t command, TStream& data, tAnswList::AnswerHandler handler) override {
    return PostSendWithAnswer(command, data, std::move(handler));
  }

  size_t HandledCount() {
    std::lock_guard<std::mutex> g(m);
    return handled.size();
  }
  // Returns a copy, which lets Logged search it without the lock.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  std::mutex m;
  std::vector<Handled> handled;
  std::vector<std::string> log;
  std::atomic<bool> blockHandler{false};
  std::atomic<bool> handlerBlocked{false};
  TEvent unblockHandler;
};

// True when the condition came to hold, false when the time ran out first.
bool Pump(const std::function<bool()>& pred, int timeoutMs = 5000) {
  return vistrel::testing::PumpUntil(pred, timeoutMs) == WAIT_OBJECT_0;
}

class ProtocolClientTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
};

TEST_F(ProtocolClientTest, SendsTheHelloFirstAndDeliversPacketsOnTheWorker) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&](PeerSocket& s) {
    self->SetNote(s.Read(kHello.size()));
    // Both packets go out in one send, so the client has to find the boundary between them by
    // itself.
    s.Send(Frame(80, "first") + Frame(25, "second", 4));
    s.WaitClosed(10000);
  });
  // Must be set before Connect, because the script uses it once it has a connection.
  self = &peer;
  TestClient c(false);
  int connects = 0;
  c.SetOnConnect([&](TBaseProtocolClient&) { ++connects; });
  c.SetConnection("127.0.0.1", "user", "secret", peer.Port());
  EXPECT_EQ(c.GetHost(), "127.0.0.1");
  EXPECT_EQ(c.GetPort(), peer.Port());
  EXPECT_EQ(c.GetPassword(), "secret");
  c.Connect();
  ASSERT_TRUE(Pump([&] { return c.HandledCount() == 2; }));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(peer.Note(), kHello);
  EXPECT_TRUE(c.Logged("0 Connected to 127.0.0.1"));
  // Taken only now: HandledCount and Logged lock the same non-recursive mutex.
  std::lock_guard<std::mutex> g(c.m);
  EXPECT_EQ(c.handled[0].command, 80u);
  EXPECT_EQ(c.handled[0].payload, "first");
  EXPECT_TRUE(c.handled[0].hadHeader);
  EXPECT_FALSE(c.handled[0].posted);
  EXPECT_FALSE(c.handled[0].onMainThread);
  EXPECT_EQ(c.handled[1].command, 25u);
  EXPECT_EQ(c.handled[1].answerId, 4);
}

TEST_F(ProtocolClientTest, WithPostingPacketsReachTheMainThreadWithoutAHeader) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Read(kHello.size());
    s.Send(Frame(80, "posted"));
    s.WaitClosed(10000);
  });
  TestClient c(true);
  c.SetConnection("127.0.0.1", "", "", peer.Port());
  c.Connect();
  ASSERT_TRUE(Pump([&] { return c.HandledCount() == 1; }));
  std::lock_guard<std::mutex> g(c.m);
  EXPECT_EQ(c.handled[0].payload, "posted");
  EXPECT_FALSE(c.handled[0].hadHeader);
  EXPECT_TRUE(c.handled[0].posted);
  EXPECT_TRUE(c.handled[0].onMainThread);
}

TEST_F(ProtocolClientTest, AReceivedEndCommandDisconnects) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Read(kHello.size());
    // Command 5 is consumed by the client itself, which is why HandledCount stays 0 below.
    s.Send(Frame(5, ""));
    s.WaitClosed(10000);
  });
  TestClient c(false);
  std::atomic<int> disconnects{0};
  c.SetOnDisconnect([&](TBaseProtocolClient& client) {
    // Called without the client's lock: another thread can take it meanwhile.
    std::thread([&client] {
      // If the caller of this handler held the lock, this would block and the join would not
      // return. A second thread is needed, as a recursive lock would let the same thread in.
      client.Lock();
      client.Unlock();
    }).join();
    // Counted last, so the test goes on only after the lock check has passed.
    ++disconnects;
  });
  c.SetConnection("127.0.0.1", "", "", peer.Port());
  c.Connect();
  ASSERT_TRUE(Pump([&] { return disconnects == 1; }));
  EXPECT_FALSE(c.IsConnected());
  EXPECT_TRUE(c.Logged("0 Disconnected from 127.0.0.1"));
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_EQ(c.HandledCount(), 0u);
}

TEST_F(ProtocolClientTest, PostSendWithAnswerSendsItsIdAndTheReplyReachesTheHandler) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&](PeerSocket& s) {
    s.Read(kHello.size());
    // 62 header bytes plus the 3 bytes of "acc".
    const std::string request = s.Read(62 + 3);
    self->SetNote(request);
    int32_t id;
    // The id stands after 20 sync bytes, a 2-byte sum, four 4-byte fields and the 8-byte time: 20
    // + 2 + 16 + 8 = 46. It is copied out because that offset is not aligned for an int32_t.
    std::memcpy(&id, request.data() + 46, 4);
    s.Send(Frame(31, "answer", id));
    s.WaitClosed(10000);
  });
  self = &peer;
  TestClient c(false);
  c.SetConnection("127.0.0.1", "", "", peer.Port());
  c.Connect();
  ASSERT_TRUE(Pump([&] { return c.IsConnected(); }));
  std::atomic<bool> answered{false};
  std::string answer;
  TMemoryStream request(std::vector<uint8_t>{'a', 'c', 'c'});
  const int32_t id = c.SendWithAnswer(30, request, [&](tAnswList&, tAnswItem& item) {
    answer.assign(item.GetData()->Bytes().begin(), item.GetData()->Bytes().end());
    // Set after the text, so the waiting thread never sees a half-written answer.
    answered = true;
  });
  ASSERT_TRUE(Pump([&] { return answered.load(); }));
  EXPECT_EQ(answer, "answer");
  // Fatal on a mismatch, since the substr calls below need the full length.
  ASSERT_EQ(peer.Note().size(), 65u);
  EXPECT_EQ(peer.Note().substr(20),
            Bytes().i16(static_cast<int16_t>(Sum11("acc"))).i32(2).u32(30).u32(3).i32(1).data() +
                peer.Note().substr(38, 8) +  // the current time
                Bytes().i32(id).zeros(12).raw("acc").data());
}

TEST_F(ProtocolClientTest, DisconnectWhileTheWorkerIsBusyReturnsAfterTheStopLimit) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Read(kHello.size());
    s.Send(Frame(80, "slow"));
    s.WaitClosed(10000);
  });
  TestClient c(false, 300);
  c.blockHandler = true;
  c.SetConnection("127.0.0.1", "", "", peer.Port());
  c.Connect();
  // The stop limit matters only once the worker is inside the handler.
  ASSERT_TRUE(Pump([&] { return c.handlerBlocked.load(); }));
  c.Disconnect();  // gives the worker 300 ms, then leaves it
  EXPECT_FALSE(c.IsConnected());
  c.unblockHandler.Set();
  // The worker that was left behind still finishes its packet. The test waits for it because the
  // handler uses members of c.
  ASSERT_TRUE(Pump([&] { return c.HandledCount() == 1; }));
}

TEST_F(ProtocolClientTest, AFailedConnectIsLogged) {
  const testing::NoListenerPort nobody;
  TestClient c(false);
  c.SetConnection("127.0.0.1", "", "", nobody.Port());
  c.Connect();
  // 10061 is the Winsock code for a refused connection.
  ASSERT_TRUE(Pump([&] { return c.Logged("0 Connection failed - error: 10061"); }));
  EXPECT_FALSE(c.IsConnected());
  EXPECT_FALSE(c.Socket().Active());
}

TEST_F(ProtocolClientTest, DestroyingTheClientEndsASendBlockedOnAPeerThatReadsNothing) {
  TEvent release;
  std::atomic<bool> sending{false};
  ScriptedPeer peer([&](PeerSocket& s) {
    testing::SetReceiveBufferSize(s.fd(), 64 * 1024);
    s.Read(kHello.size());
    // Bytes waiting unread tell that the big send has begun.
    for (int i = 0; i < 2000 && !release.IsSet() && !sending; ++i) sending = testing::WaitReadable(s.fd(), 10);
    // Keeps the connection open without reading, so only the client's side can end the send.
    release.Wait(30000);
  });
  auto c = std::make_unique<TestClient>(false, 300);
  c->SetConnection("127.0.0.1", "", "", peer.Port());
  c->Connect();
  ASSERT_TRUE(Pump([&] { return c->IsConnected(); }));
  // Far more than the socket buffers of both ends hold: the worker blocks in the send.
  auto big = std::make_unique<TMemoryStream>(std::vector<uint8_t>(16u * 1024 * 1024, 'x'));
  c->PostSend(80, std::move(big));
  // The script polls 2000 times for 10 ms, the same 20 s. On failure it is released first, as the
  // assertion below leaves the test.
  if (!Pump([&] { return sending.load(); }, 20000)) release.Set();
  ASSERT_TRUE(sending);
  // The condition never holds: this just gives the send 200 ms to fill the buffers.
  Pump([] { return false; }, 200);
  // A watchdog lets the peer go after 8 s, so that a stuck destructor fails the
  // test instead of hanging it.
  TEvent clientGone;
  std::atomic<bool> stuck{false};
  std::thread watchdog([&] {
    if (!clientGone.Wait(8000)) stuck = true;
    // Done in both cases, so the peer's script can end.
    release.Set();
  });
  c.reset();
  clientGone.Set();
  watchdog.join();
  EXPECT_FALSE(stuck);
}

// A stream that counts its destructions.
std::atomic<int> destroyed{0};
class CountedStream : public TMemoryStream {
 public:
  ~CountedStream() override { ++destroyed; }
};

TEST_F(ProtocolClientTest, APostedPacketIsFreedWhenTheClientIsGoneBeforeItArrives) {
  destroyed = 0;
  HWND window;
  {
    TestClient c(true);
    window = c.WindowHandle();
    std::unique_ptr<TMemoryStream> packet = std::make_unique<CountedStream>();
    // Nothing pumps messages inside this block, so the packet is still queued when the client is
    // destroyed.
    ASSERT_TRUE(PostMessage(window, kMsgProtocolPacket, 80, 0, MakePayload(std::move(packet))));
  }
  MessageLoop::Current().PumpMessages();
  // Exactly one: the packet is neither leaked nor freed twice.
  EXPECT_EQ(destroyed, 1);
  std::unique_ptr<TMemoryStream> late = std::make_unique<CountedStream>();
  // The window is gone, so posting fails, and the payload must be freed all the same.
  EXPECT_FALSE(PostMessage(window, kMsgProtocolPacket, 80, 0, MakePayload(std::move(late))));
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace vistrel
