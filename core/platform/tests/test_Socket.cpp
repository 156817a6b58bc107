/*
 * Exercises the socket layer over real loopback connections, with Winsock error numbers expected
 * where calls fail. The main test takes one connection through its whole life: listen, connect,
 * accept, wait, send, receive, shut down. Its steps build on each other, since the same pending
 * connection and the same wake object are reused. The other tests cover address conversion, a
 * refused connect and a wait disturbed by signals.
 */
#include "core/platform/Socket.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/platform/Errors.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

TEST(Socket, AddressesAndTheByteOrderOfTheWire) {
  uint32_t a = 0;
  ASSERT_TRUE(ParseIPv4("192.0.2.7", a));
  uint8_t bytes[4];
  std::memcpy(bytes, &a, 4);  // network order: as written
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 7);
  EXPECT_EQ(FormatIPv4(a), "192.0.2.7");
  EXPECT_FALSE(ParseIPv4("camera.example", a));
  EXPECT_FALSE(ParseIPv4("1.2.3", a));
  EXPECT_EQ(ResolveIPv4("127.0.0.1"), IPv4Loopback());
  try {
    ResolveIPv4("");
    FAIL() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAHOST_NOT_FOUND);
  }
  // The expected values assume a little-endian host, where the bytes are swapped. A big-endian
  // host would return both numbers unchanged.
  EXPECT_EQ(NetToHost32(0x04030201u), 0x01020304u);
  EXPECT_EQ(HostToNet16(0x0102), 0x0201);
}

TEST(Socket, ARefusedConnectRaises10061) {
  const testing::NoListenerPort nobody;
  const TSocketHandle s = SockOpenTcp(true);
  try {
    SockConnect(s, IPv4Loopback(), nobody.Port(), 5000);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAECONNREFUSED);
  }
  SockClose(s);
}

TEST(Socket, ConnectAcceptSendReceiveAndTheWaits) {
  const TSocketHandle listener = SockOpenTcp(true);
  // Port 0 lets the system pick a free port, so SockLocalPort has to ask which one it was before
  // the client can connect.
  SockBind(listener, IPv4Loopback(), 0);
  SockListen(listener, 4);
  const uint16_t port = SockLocalPort(listener);
  ASSERT_NE(port, 0);
  EXPECT_EQ(SockAccept(listener).Status, TAcceptStatus::NothingPending);

  const TSocketHandle client = SockOpenTcp(true);
  SockConnect(client, IPv4Loopback(), port, 5000);
  EXPECT_TRUE(testing::IsCloseOnExec(client));
  std::vector<TSocketHandle> ready;
  ASSERT_EQ(SockWaitAnyReadable({listener}, nullptr, 5000, ready), TSockWait::Ready);
  EXPECT_EQ(ready, std::vector<TSocketHandle>{listener});

  // The shortage is switched off right after one call. The refused accept must leave the
  // connection pending, because the next SockAccept takes that same one.
  SetAcceptShortageForTests(true);
  const TAcceptResult refused = SockAccept(listener);
  SetAcceptShortageForTests(false);
  EXPECT_EQ(refused.Status, TAcceptStatus::NoDescriptors);
  EXPECT_EQ(WinSockErrorFromErrno(refused.Error), 10024);

  const TAcceptResult accepted = SockAccept(listener);  // the peer waited in the backlog
  ASSERT_EQ(accepted.Status, TAcceptStatus::Accepted);
  EXPECT_TRUE(testing::IsCloseOnExec(accepted.Handle));
  std::string ip;
  uint16_t peerPort = 0;
  ASSERT_TRUE(SockPeerAddress(accepted.Handle, ip, peerPort));
  EXPECT_EQ(ip, "127.0.0.1");

  TSocketWake wake;
  EXPECT_EQ(SockWaitReadable(accepted.Handle, &wake, 0), TSockWait::TimedOut);
  // A signalled wake stays set until Reset: the wait returns Woken, and only after the Reset does
  // a zero-timeout wait time out again.
  wake.Signal();
  EXPECT_EQ(SockWaitReadable(accepted.Handle, &wake, 5000), TSockWait::Woken);
  wake.Reset();
  EXPECT_EQ(SockWaitReadable(accepted.Handle, &wake, 0), TSockWait::TimedOut);

  int err = 0;
  ASSERT_EQ(SockSend(client, "ping", 4, err), 4);
  wake.Signal();  // a readable socket wins over the wake
  ASSERT_EQ(SockWaitReadable(accepted.Handle, &wake, 5000), TSockWait::Ready);
  // Zero-filled and larger than the message, so the 4 received bytes are followed by the
  // terminator that the string comparison needs.
  char buf[8] = {};
  EXPECT_EQ(SockRecv(accepted.Handle, buf, sizeof buf, err), 4);
  EXPECT_STREQ(buf, "ping");

  // Shut down from this side: a read ends, a send fails without SIGPIPE.
  SockShutdown(accepted.Handle);
  EXPECT_EQ(SockRecv(accepted.Handle, buf, sizeof buf, err), 0);
  EXPECT_EQ(SockSend(accepted.Handle, "x", 1, err), -1);
  EXPECT_EQ(WinSockErrorFromErrno(err), WSAECONNABORTED);
  SockClose(accepted.Handle);
  SockClose(client);
  SockClose(listener);
}

// A real handler is needed: the default action of SIGUSR2 would end the test program, and an
// ignored signal would not interrupt the wait.
void NoOp(int) {}

TEST(Socket, AWaitInterruptedBySignalsWaitsOnForItsTime) {
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = NoOp;  // no SA_RESTART: the wait sees EINTR
  sigaction(SIGUSR2, &act, &old);
  const TSocketHandle listener = SockOpenTcp(true);
  SockBind(listener, IPv4Loopback(), 0);
  SockListen(listener, 1);
  // Taken on the thread that will wait, so that the signals hit the wait itself and not some other
  // thread.
  const pthread_t waiter = pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(waiter, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  TSockWait result = TSockWait::Ready;
  // A signal about every 10 ms interrupts the 200 ms wait many times. Catching an exception here
  // also lets the test reach the join, since destroying a running std::thread ends the program.
  EXPECT_NO_THROW(result = SockWaitReadable(listener, nullptr, 200));
  done = true;
  signaller.join();
  EXPECT_EQ(result, TSockWait::TimedOut);
  SockClose(listener);
  // The old action comes back only after the join, when no further SIGUSR2 can be sent to this
  // thread.
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace vistrel
