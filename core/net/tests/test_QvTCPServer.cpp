#include "core/net/QvTCPServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/net/QvTCPClient.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Sync.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A server on loopback at a free port whose peers answer each line with "echo:" and the line.
class EchoServer {
 public:
  EchoServer() {
    server.SetBindings({{"127.0.0.1", 0}});
    server.SetTerminateWaitTime(1000);
    server.SetOnConnect([this](TQvPeerThread& t) {
      ++connects;
      cloexec = testing::IsCloseOnExec(t.Connection().SocketHandle());
      int on = 0, idle = 0, interval = 0, probes = 0;
      socklen_t n = sizeof on;
      const int fd = t.Connection().SocketHandle();
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
      n = sizeof idle;
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
      n = sizeof interval;
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
      n = sizeof probes;
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &n);
      keepAlive = on != 0 && idle == 60 && interval == 10 && probes == 6;
      t.Connection().WriteLn("hello " + t.Connection().PeerIP());
    });
    server.SetOnExecute([](TQvPeerThread& t) {
      const std::string line = t.Connection().ReadLn();
      if (line == "boom") throw Exception("boom");
      t.Connection().WriteLn("echo:" + line);
    });
    server.SetOnStatus([this](TQvTCPServerConnection&, TQvStatus, const std::string& text) {
      std::lock_guard<std::mutex> g(m);
      statuses.push_back(text);
    });
    server.SetOnDisconnect([this](TQvPeerThread& t) {
      ++disconnects;
      std::lock_guard<std::mutex> g(m);
      lastError = t.TerminatingException();
    });
  }
  uint16_t Port() const { return server.Bindings().at(0).Port; }
  std::string LastError() {
    std::lock_guard<std::mutex> g(m);
    return lastError;
  }

  std::atomic<int> connects{0}, disconnects{0};
  std::atomic<bool> cloexec{false};
  std::atomic<bool> keepAlive{false};  // keep-alive on, probes after 60 s, every 10 s, 6 of them
  std::mutex m;
  std::string lastError;
  std::vector<std::string> statuses;
  TQvTCPServer server;  // last: it goes first, before what its handlers use
};

std::unique_ptr<TQvTCPClient> Client(uint16_t port) {
  auto c = std::make_unique<TQvTCPClient>();
  c->SetHost("127.0.0.1");
  c->SetPort(port);
  c->Connect();
  return c;
}

TEST(QvTCPServer, ServesEachPeerOnItsOwnThreadAndEndsItOnceWhenThePeerLeaves) {
  EchoServer s;
  s.server.SetActive(true);
  ASSERT_TRUE(s.server.Active());
  ASSERT_NE(s.Port(), 0);
  auto a = Client(s.Port());
  auto b = Client(s.Port());
  EXPECT_EQ(a->ReadLn("", 5000), "hello 127.0.0.1");
  EXPECT_EQ(b->ReadLn("", 5000), "hello 127.0.0.1");
  a->WriteLn("one");
  b->WriteLn("two");
  EXPECT_EQ(b->ReadLn("", 5000), "echo:two");
  EXPECT_EQ(a->ReadLn("", 5000), "echo:one");
  EXPECT_TRUE(s.cloexec);
  // A peer that vanishes without a close is found by the keep-alive.
  EXPECT_TRUE(s.keepAlive);
  EXPECT_EQ(s.server.PeerCount(), 2u);

  a->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return s.disconnects == 1 && s.server.PeerCount() == 1; }));
  EXPECT_EQ(s.LastError(), "Connection Closed Gracefully.");
  {
    // The peer's connection reports its end through the server's status event.
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_EQ(s.statuses, (std::vector<std::string>{"Disconnecting.", "Disconnected."}));
  }
  b->WriteLn("still");
  EXPECT_EQ(b->ReadLn("", 5000), "echo:still");
  s.server.SetActive(false);
  EXPECT_EQ(s.disconnects, 2);
  EXPECT_EQ(s.connects, 2);
  EXPECT_EQ(s.server.PeerCount(), 0u);
}

TEST(QvTCPServer, AHandlerErrorEndsOnlyItsPeer) {
  EchoServer s;
  s.server.SetActive(true);
  auto a = Client(s.Port());
  auto b = Client(s.Port());
  a->ReadLn("", 5000);
  b->ReadLn("", 5000);
  a->WriteLn("boom");
  ASSERT_TRUE(WaitUntil([&] { return s.disconnects == 1; }));
  EXPECT_EQ(s.LastError(), "boom");
  TMemoryStream rest;
  a->ReceiveToStream(rest, -1, 5000, true);  // the server closed a's connection
  EXPECT_FALSE(a->Connected());
  b->WriteLn("fine");
  EXPECT_EQ(b->ReadLn("", 5000), "echo:fine");
}

TEST(QvTCPServer, AResetPeerIsDisconnectedAndItsThreadEnds) {
  EchoServer s;
  s.server.SetActive(true);
  auto a = Client(s.Port());
  a->ReadLn("", 5000);
  testing::SetResetOnClose(a->SocketHandle());
  a->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return s.disconnects == 1 && s.server.PeerCount() == 0; }));
}

TEST(QvTCPServer, WithoutAnExecuteHandlerEachPeerEndsWithItsMessage) {
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", 0}});
  std::atomic<int> disconnects{0};
  std::string error;
  std::mutex m;
  server.SetOnDisconnect([&](TQvPeerThread& t) {
    std::lock_guard<std::mutex> g(m);
    error = t.TerminatingException();
    ++disconnects;
  });
  server.SetActive(true);
  auto a = Client(server.Bindings()[0].Port);
  ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(error, "No execute handler found.");
}

TEST(QvTCPServer, SocketErrorsOtherThanAbortAndResetDoNotEndThePeer) {
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", 0}});
  std::atomic<int> calls{0};
  server.SetOnExecute([&](TQvPeerThread& t) {
    if (++calls < 3) throw ESocketError(WSAETIMEDOUT);  // not the connection's own failure
    t.Connection().WriteLn("third");
    t.Connection().Disconnect();
  });
  server.SetActive(true);
  auto a = Client(server.Bindings()[0].Port);
  EXPECT_EQ(a->ReadLn("", 5000), "third");
  EXPECT_TRUE(WaitUntil([&] { return server.PeerCount() == 0; }));
  EXPECT_EQ(calls, 3);
}

TEST(QvTCPServer, AConnectionWhoseSocketFailedEndsItsPeer) {
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", 0}});
  std::atomic<int> calls{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> code{0};
  server.SetOnExecute([&](TQvPeerThread& t) {
    ++calls;
    // A send time-out makes the socket call itself fail with a code that is
    // neither abort nor reset, while the client reads nothing.
    testing::SetSendTimeout(t.Connection().SocketHandle(), 50);
    const std::string chunk(1 << 20, 'x');
    try {
      for (int i = 0; i < 256; ++i) t.Connection().Write(chunk);
    } catch (const ESocketError& e) {
      code = e.ErrorCode();
      throw;
    }
  });
  server.SetOnDisconnect([&](TQvPeerThread&) { ++disconnects; });
  server.SetActive(true);
  auto a = Client(server.Bindings()[0].Port);
  ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }, 10000));
  EXPECT_EQ(code, WSAETIMEDOUT);
  EXPECT_EQ(calls, 1);  // the loop ended instead of calling the handler again
  EXPECT_TRUE(WaitUntil([&] { return server.PeerCount() == 0; }));
}

TEST(QvTCPServer, ReactivatesOnTheSamePortWhileOldConnectionsWait) {
  EchoServer s;
  s.server.SetActive(true);
  const uint16_t port = s.Port();
  auto a = Client(port);
  a->ReadLn("", 5000);
  s.server.SetActive(false);  // the server side closes first and keeps TIME_WAIT
  EXPECT_EQ(s.disconnects, 1);
  s.server.SetBindings({{"127.0.0.1", port}});
  s.server.SetActive(true);
  auto b = Client(port);
  EXPECT_EQ(b->ReadLn("", 5000), "hello 127.0.0.1");
}

TEST(QvTCPServer, ABindFailureRaisesAndLeavesTheServerInactive) {
  const testing::ListeningSocket blocker;
  ASSERT_TRUE(blocker.Ok());
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", blocker.Port()}});
  EXPECT_THROW(server.SetActive(true), ESocketError);
  EXPECT_FALSE(server.Active());
}

TEST(QvTCPServer, GivingUpOnAStuckHandlerFreesNothingUnderIt) {
  TEvent release;
  TEvent entered;
  TEvent finished;
  std::atomic<bool> serverGone{false};
  std::weak_ptr<TThread> peer;
  std::mutex m;
  auto server = std::make_unique<TQvTCPServer>();
  server->SetBindings({{"127.0.0.1", 0}});
  server->SetTerminateWaitTime(500);
  server->SetOnExecute([&](TQvPeerThread& t) {
    {
      std::lock_guard<std::mutex> g(m);
      peer = t.shared_from_this();
    }
    entered.Set();
    release.Wait(30000);
    // The server is gone by now; what the thread uses is still there.
    serverGone = t.Connection().GetServer() == nullptr;
    t.Connection().Connected();
    t.Connection().Disconnect();
    finished.Set();
  });
  server->SetActive(true);
  auto a = Client(server->Bindings()[0].Port);
  ASSERT_TRUE(entered.Wait(5000));
  server.reset();  // waits 500 ms for the peer, then leaves it running
  EXPECT_FALSE(finished.IsSet());
  release.Set();
  ASSERT_TRUE(finished.Wait(5000));
  EXPECT_TRUE(serverGone);
  // The thread frees its connection and itself when its body ends.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return peer.expired();
  }));
}

// The lines the platform layer logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetPlatformLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetPlatformLogger(nullptr); }
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(QvTCPServer, WithoutFreeDescriptorsTheListenerPausesLogsOnceAMinuteAndRecovers) {
  ManualClock clock;
  LogCapture log;
  TEvent connected;
  TQvTCPServer server;
  server.SetClock(clock);
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnConnect([&](TQvPeerThread& t) {
    t.Connection().WriteLn("hello");
    connected.Set();
  });
  server.SetOnExecute([](TQvPeerThread& t) { t.Connection().ReadLn(); });
  server.SetActive(true);
  TQvTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(server.Bindings()[0].Port);
  {
    struct Shortage {
      Shortage() { SetAcceptShortageForTests(true); }
      ~Shortage() { SetAcceptShortageForTests(false); }
    } shortage;
    client.Connect();  // completes in the backlog; the accept fails
    ASSERT_TRUE(WaitUntil([&] { return server.AcceptFailures() >= 2; }));
    // A listener that retried at once would have logged a line per try by now.
    auto lines = log.Starting("Accept: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Accept: Socket Error # 10024");
    EXPECT_FALSE(connected.IsSet());

    clock.Advance(60000);
    ASSERT_TRUE(WaitUntil([&] { return log.Starting("Accept: ").size() == 2; }));
    lines = log.Starting("Accept: ");
    // The tries since the first line: at least the one before the clock moved and
    // the one after it.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(Accept: Socket Error # 10024 \(([2-9]|\d\d+) times in the last minute\))")))
        << lines[1];
  }
  // Descriptors free again: the peer that waited in the backlog is served.
  ASSERT_TRUE(connected.Wait(5000));
  EXPECT_EQ(client.ReadLn("", 5000), "hello");
  EXPECT_TRUE(WaitUntil([&] { return log.Starting("Accept: descriptors are available again").size() == 1; }));
  server.SetActive(false);
}

TEST(QvTCPServer, AConnectionWhoseAbortWakeCannotBeMadeIsNotCreated) {
  // The sanitizers' slow checks need a descriptor (a pipe): the checks of the
  // constructor and of the error run once before there is none, so they are cached.
  { TQvTCPClient first; }
  EXPECT_EQ(EOSError(24, "eventfd").Code(), 24);
  testing::DescriptorsExhausted full;
  // Without its wake-up an abort could never end a blocked receive.
  EXPECT_THROW(TQvTCPClient(), EOSError);
}

}  // namespace
}  // namespace vistrel
