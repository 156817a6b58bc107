#include "core/net/ClientSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/net/QvTCPConnection.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::PeerSocket;
using testing::ScriptedPeer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return s;
}

TEST(ClientSocket, AFastPeerWaitsInTheSocketWhileTheOwnerIsBehind) {
  MessageLoop::SetMainThread();
  const std::string sent = Pattern(6u * 1024 * 1024);
  ScriptedPeer peer([&](PeerSocket& s) {
    s.Send(sent);
    s.WaitClosed(20000);
  });
  TClientSocket socket;
  socket.SetHost("127.0.0.1");
  socket.SetPort(peer.Port());
  socket.Open();
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return socket.Connected(); }, 5000), WAIT_OBJECT_0);

  // The owner's thread is busy (it dispatches nothing): the reader fills up to its
  // limit, then waits for the owner, so what it holds stays bounded although the peer
  // has megabytes more to give.
  ASSERT_TRUE(socket.WaitReaderHeld(10000));
  EXPECT_GE(socket.ReceiveLength(), kMaxPendingReceive);
  EXPECT_LT(socket.ReceiveLength(), kMaxPendingReceive + kQvDefaultBufferSize);

  std::string got;
  std::string chunk(65536, '\0');
  auto takeAll = [&] {
    for (int64_t n; (n = socket.ReceiveBuf(chunk.data(), static_cast<int64_t>(chunk.size()))) > 0;) {
      got.append(chunk.data(), static_cast<size_t>(n));
    }
    return got.size() >= sent.size();
  };
  ASSERT_EQ(vistrel::testing::PumpUntil(takeAll, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(got == sent);
  socket.Close();
  EXPECT_TRUE(peer.WaitDone());
}

}  // namespace
}  // namespace vistrel
