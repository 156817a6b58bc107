/*
 * Drives TQvTCPClient over loopback sockets and checks what it reads, what it puts on the wire and
 * which errors it raises. The far end is usually a ScriptedPeer, whose lambda sends and reads
 * fixed bytes while the test body configures the client, connects and compares results. The two
 * sides take turns through the socket itself: a Read in the script holds it until the client has
 * written. Limits, time-outs, handlers and SOCKS settings are set before Connect. In the SOCKS
 * tests the peer plays the proxy, so the client's host and port appear only inside the request,
 * and the last group runs the handshake through dante.
 */
#include "core/net/QvTCPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/VRavUvefig.h"
#include "core/platform/Clock.h"
#include "core/platform/Sync.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::PeerSocket;
using testing::ScriptedPeer;

// The step of 7 is odd, so the bytes run through all 256 values before repeating: 3, 10, 17, 24
// and so on. Zero bytes and line ends therefore occur in long patterns, and a lost, doubled or
// shifted byte changes the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// Bytes() here is the stream's own member, not the testing::Bytes builder used in the scripts. The
// length comes from the iterators, so zero bytes in the content survive.
std::string StreamText(TMemoryStream& ms) { return std::string(ms.Bytes().begin(), ms.Bytes().end()); }

// An error from Connect leaves this helper and fails the calling test. Settings that must hold
// from the first byte, such as SetMaxLineLength or SetReadTimeout, are made before calling it.
void ConnectTo(TQvTCPClient& c, uint16_t port) {
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  c.Connect();
}

// ---- Connection: reads -------------------------------------------------------------

TEST(QvTCPConnection, ReceiveToStreamTakesBufferedBytesFirstAndReadsNoMore) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send("0123456789");
    s.Read(1);  // the client has buffered the first ten bytes
    s.Send(Pattern(30) + "XYZ");
    s.WaitClosed();
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  while (c.InputBufferSize() < 10) ASSERT_GT(c.ReadFromStack(true, 5000), 0);
  // Exactly ten bytes can be here, because the script sends no more until it has read the "g"
  // written below.
  ASSERT_EQ(c.InputBufferSize(), 10);
  c.Write("g");
  TMemoryStream ms;
  // Of the 40 bytes, 10 come from the buffer and 30 from the socket. "XYZ" follows in the same
  // send, so a receive that took more than its count into the stream would show up in both checks
  // below.
  c.ReceiveToStream(ms, 40, 5000);
  EXPECT_EQ(StreamText(ms), "0123456789" + Pattern(30));
  EXPECT_EQ(c.ReadString(3), "XYZ");
}

// A size of -1 without the fourth argument makes the client read a four-byte count first, high
// byte first: 0, 0, 0, 5 announces the five bytes of "hello". The stream already stands at
// position 2 after "ab", and the received bytes go in from there.
TEST(QvTCPConnection, ReceiveToStreamAppendsAtThePositionAndReadsACountFirst) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send(Bytes().raw({0, 0, 0, 5}).raw("hello").data());
    s.WaitClosed();
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  TMemoryStream ms;
  ms.Write("ab", 2);
  c.ReceiveToStream(ms, -1, 5000);
  EXPECT_EQ(StreamText(ms), "abhello");
}

// With the fourth argument true, -1 means "until the peer closes" and no count is read. Taken as a
// count, the first four pattern bytes 3, 10, 17, 24 would ask for 50991384 bytes. The close is the
// expected end here, so it raises nothing, but the client does count as disconnected afterwards.
TEST(QvTCPConnection, ReceiveUntilClosedReturnsEverythingWithoutError) {
  const std::string body = Pattern(200000);
  ScriptedPeer peer([&](PeerSocket& s) { s.Send(body); });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  TMemoryStream ms;
  EXPECT_NO_THROW(c.ReceiveToStream(ms, -1, 10000, true));
  EXPECT_EQ(StreamText(ms), body);
  EXPECT_FALSE(c.Connected());
}

TEST(QvTCPConnection, ReceiveWithTimeOutReturnsWhatArrivedFromASilentPeer) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send("abc");
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  TMemoryStream ms;
  const int64_t start = MonotonicMs();
  // Three of the 100 bytes arrive, then 300 ms pass. This receive keeps the partial data and
  // returns normally, whereas ReadInteger raises "Read Timeout" under SetReadTimeout.
  EXPECT_NO_THROW(c.ReceiveToStream(ms, 100, 300));
  EXPECT_LT(MonotonicMs() - start, 5000);  // ended by the time-out, not by the peer
  EXPECT_EQ(StreamText(ms), "abc");
  EXPECT_TRUE(c.Connected());
}

TEST(QvTCPConnection, AbortReceiveFromAnotherThreadEndsARunningRead) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send("12345");
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  // Buffered first, so that an early abort cannot beat the bytes to the read.
  while (c.InputBufferSize() < 5) ASSERT_GT(c.ReadFromStack(true, 5000), 0);
  TMemoryStream ms;
  std::atomic<bool> finished{false};
  // The read asks for far more than the five bytes sent and has no time-out, so only the abort or
  // the end of the connection can finish it. The catch-all matters because an exception that left
  // the thread function would terminate the whole test program.
  std::thread reader([&] {
    try {
      c.ReceiveToStream(ms, 1000000, kQvNoTimeout);
    } catch (...) {
    }
    finished = true;
  });
  // The flag is cleared when the read starts, so keep asking until it has ended.
  for (int i = 0; i < 500 && !finished; ++i) {
    c.AbortReceive();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining first orders the reader's writes to ms before the comparison below. Without it both
  // threads could touch the stream at once.
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(StreamText(ms), "12345");
  EXPECT_TRUE(c.Connected());  // an abort ends the read, not the connection
}

// Without an argument ReadLn accepts both CR LF and a bare LF and strips them; with "||" it splits
// at that text instead. Running out of time raises nothing, so ReadLnTimedOut is what tells a
// time-out from a line that was read, and the unfinished bytes stay in the buffer for a later
// call.
TEST(QvTCPConnection, ReadLnSplitsLinesAndTimesOutOnASilentPeer) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send("abc\r\nxyz\nkey||value||tail");
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  EXPECT_EQ(c.ReadLn(), "abc");
  EXPECT_EQ(c.ReadLn(), "xyz");
  EXPECT_EQ(c.ReadLn("||"), "key");
  EXPECT_EQ(c.ReadLn("||", 1000), "value");
  EXPECT_FALSE(c.ReadLnTimedOut());
  EXPECT_EQ(c.ReadLn("", 200), "");
  EXPECT_TRUE(c.ReadLnTimedOut());
  EXPECT_EQ(c.InputBufferSize(), 4);  // "tail" waits for its terminator
  EXPECT_TRUE(c.Connected());
}

// The 100 bytes hold no line end, so the limit of 16 has to act on the unfinished line rather than
// on a complete one. The error also closes the connection, so a caller cannot carry on from the
// middle of the line.
TEST(QvTCPConnection, LongLineRaisesAndClosesTheConnection) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send(std::string(100, 'a'));
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  c.SetMaxLineLength(16);
  ConnectTo(c, peer.Port());
  try {
    c.ReadLn();
    // FAIL() records the failure and returns from the test instead of throwing, so the catch below
    // cannot swallow it.
    FAIL() << "no error";
  } catch (const EQvReadLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "Max line length exceeded.");
  }
  EXPECT_FALSE(c.Connected());
}

// The four bytes announce 2147483647 bytes against a cap of 1000. The count alone is enough for
// the refusal: the stream stays empty although no body was ever sent.
TEST(QvTCPConnection, ReceiveCapRejectsAPeersCountBeforeReadingAndClosesTheConnection) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send(Bytes().raw({0x7F, 0xFF, 0xFF, 0xFF}).data());
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  c.SetMaxReceiveSize(1000);
  ConnectTo(c, peer.Port());
  TMemoryStream ms;
  EXPECT_THROW(c.ReceiveToStream(ms, -1, 5000), EQvReadLimitExceeded);
  EXPECT_EQ(ms.GetSize(), 0);
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(peer.WaitDone());
}

// There is no count to check in advance here, so the cap has to work on the bytes as they come in.
// How many were stored before the error depends on how they arrived, hence the check for at most
// 1000 instead of an exact size.
TEST(QvTCPConnection, ReceiveCapEndsAReadUntilClosed) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send(Pattern(5000));
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  c.SetMaxReceiveSize(1000);
  ConnectTo(c, peer.Port());
  TMemoryStream ms;
  try {
    c.ReceiveToStream(ms, -1, 5000, true);
    FAIL() << "no error";
  } catch (const EQvReadLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "Max receive size exceeded.");
  }
  EXPECT_LE(ms.GetSize(), 1000);
  EXPECT_FALSE(c.Connected());
}

// The integer is 1 * 256 + 2 = 258, which leaves "part" behind it. The failed ReadLn must not
// consume those four bytes: ReadString still gets them, and only the next read, with nothing
// buffered, raises again.
TEST(QvTCPConnection, ReadsAfterThePeerClosedRaiseClosedGracefully) {
  ScriptedPeer peer([](PeerSocket& s) { s.Send(Bytes().raw({0, 0, 1, 2}).raw("part").data()); });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  EXPECT_EQ(c.ReadInteger(), 258);
  try {
    c.ReadLn();  // "part" has no line end and never gets one
    FAIL() << "no error";
  } catch (const EQvConnClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  EXPECT_EQ(c.ReadString(4), "part");  // buffered bytes stay readable
  EXPECT_THROW(c.ReadByte(), EQvConnClosedGracefully);
  EXPECT_FALSE(c.Connected());
}

// The peer stays connected and silent, so the 100 ms set before connecting are what ends the read.
// An integer has no useful partial value, so this is an error and not a short result.
TEST(QvTCPConnection, ReadBufferTimesOutWithAReadTimeout) {
  ScriptedPeer peer([](PeerSocket& s) { s.WaitClosed(10000); });
  TQvTCPClient c;
  c.SetReadTimeout(100);
  ConnectTo(c, peer.Port());
  try {
    c.ReadInteger();
    FAIL() << "no error";
  } catch (const EQvTCPError& e) {
    EXPECT_STREQ(e.what(), "Read Timeout");
  }
}

// Six bytes less two extracted and one removed leave "def". Asking for four must fail without
// taking anything, or the last extraction would not find all three.
TEST(QvTCPConnection, BufferExtractionChecksTheCount) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Send("abcdef");
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  while (c.InputBufferSize() < 6) ASSERT_GT(c.ReadFromStack(true, 5000), 0);
  EXPECT_EQ(c.ExtractXBytesFromBuffer(2), "ab");
  c.RemoveXBytesFromBuffer(1);
  try {
    c.ExtractXBytesFromBuffer(4);
    FAIL() << "no error";
  } catch (const EQvTCPError& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer.");
  }
  EXPECT_THROW(c.RemoveXBytesFromBuffer(4), EQvTCPError);
  EXPECT_EQ(c.ExtractXBytesFromBuffer(3), "def");
}

// ---- Connection: writes and closing -------------------------------------------------

TEST(QvTCPConnection, WritesArriveByteExactly) {
  // Filled on the peer's side and read here, so the comparison waits for WaitDone first.
  std::string got;
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](PeerSocket& s) {
    got = s.ReadAll(5000);
    done = true;
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  c.Write("ab");
  c.WriteLn("cd");
  // Integers go out high byte first whatever the machine's order: 1, 2, 3, 4 here and 5, 6 for the
  // small one below.
  c.WriteInteger(0x01020304);
  c.WriteSmallInt(0x0506);
  TMemoryStream ms;
  ms.Write("xyz", 3);
  // The stream stands at its end after the Write above, yet all three bytes are sent, preceded by
  // their count 0, 0, 0, 3.
  c.WriteStream(ms, true, true);
  c.OpenWriteBuffer();
  c.Write("held");
  // While the write buffer is open, "held" waits in it. The true passed here sends "now" past the
  // buffer, so it arrives ahead of "held", which follows when the buffer is closed.
  c.WriteBuffer("now", 3, true);
  c.CloseWriteBuffer();
  c.Disconnect();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(got, Bytes().raw("abcd\r\n").raw({1, 2, 3, 4, 5, 6, 0, 0, 0, 3}).raw("xyznowheld").data());
}

// By default a write to a reset connection raises SIGPIPE, which would kill the process. The
// client has to turn that into an ESocketError and remember that its socket failed.
TEST(QvTCPConnection, WritingToAGonePeerRaisesASocketErrorNotASignal) {
  ScriptedPeer peer([](PeerSocket& s) {
    s.Read(1);
    s.Close();
  });
  TQvTCPClient c;
  ConnectTo(c, peer.Port());
  c.Write("x");
  ASSERT_TRUE(peer.WaitDone());
  const std::string chunk(65536, 'z');
  int code = 0;
  // The first writes can succeed, because the kernel takes the bytes before it learns that the
  // peer is gone. The loop repeats until an error appears, up to 1000 chunks or about 65 MB.
  for (int i = 0; i < 1000 && code == 0; ++i) {
    try {
      c.Write(chunk);
    } catch (const ESocketError& e) {
      code = e.ErrorCode();
    }
  }
  EXPECT_TRUE(code == WSAECONNABORTED || code == WSAECONNRESET) << code;
  EXPECT_TRUE(c.SocketFailed());
}

TEST(QvTCPConnection, DisconnectFromAnotherThreadWakesABlockedRead) {
  // Declared before the peer whose script sets it, so it is destroyed after that peer.
  TEvent reading;
  ScriptedPeer peer([&](PeerSocket& s) {
    // The client asks for its line, then reads: past this point it waits for it.
    if (s.Read(4) == "ask\n") reading.Set();
    s.WaitClosed(10000);
  });
  TQvTCPClient c;
  std::atomic<int> disconnected{0};
  c.SetOnDisconnected([&] { ++disconnected; });
  ConnectTo(c, peer.Port());
  std::thread closer([&] {
    if (reading.Wait(5000)) c.Disconnect();
  });
  c.Write("ask\n");
  // The local Disconnect reaches the blocked reader as the same exception a close by the peer
  // gives, well before its own 10 seconds are over.
  EXPECT_THROW(c.ReadLn("", 10000), EQvConnClosedGracefully);
  closer.join();
  // The second Disconnect finds the connection already closed and must not fire the handler again,
  // so the count stays at one.
  c.Disconnect();
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(peer.WaitDone());
}

// No connection was ever made, and the error type differs from the EQvConnClosedGracefully raised
// when an open connection ends.
TEST(QvTCPConnection, WriteWithoutASocketRaisesDisconnected) {
  TQvTCPClient c;
  try {
    c.Write("x");
    FAIL() << "no error";
  } catch (const EQvClosedSocket& e) {
    EXPECT_STREQ(e.what(), "Disconnected.");
  }
  EXPECT_FALSE(c.Connected());
}

// ---- Client: connect ------------------------------------------------------------------

TEST(QvTCPClient, ConnectReportsStatusesAndOpensACloseOnExecSocket) {
  ScriptedPeer peer([](PeerSocket& s) { s.WaitClosed(10000); });
  TQvTCPClient c;
  std::vector<std::pair<TQvStatus, std::string>> statuses;
  int connected = 0;
  c.SetOnStatus([&](TQvStatus st, const std::string& text) { statuses.emplace_back(st, text); });
  c.SetOnConnected([&] { ++connected; });
  ConnectTo(c, peer.Port());
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(c.PeerIP(), "127.0.0.1");
  EXPECT_EQ(c.PeerPort(), peer.Port());
  // A socket without the close-on-exec flag would be inherited by programs this process starts,
  // and their copy could keep the connection open after Disconnect.
  EXPECT_TRUE(testing::IsCloseOnExec(c.SocketHandle()));
  try {
    c.Connect();
    FAIL() << "no error";
  } catch (const EQvTCPError& e) {
    EXPECT_STREQ(e.what(), "Already connected.");
  }
  c.Disconnect();
  // The rejected second Connect must leave no entry, neither a new Connecting nor a Disconnected
  // for the live connection. Each status carries the host as its text.
  const std::vector<std::pair<TQvStatus, std::string>> expected = {{TQvStatus::Connecting, "127.0.0.1"},
                                                                   {TQvStatus::Connected, "127.0.0.1"},
                                                                   {TQvStatus::Disconnecting, "127.0.0.1"},
                                                                   {TQvStatus::Disconnected, "127.0.0.1"}};
  EXPECT_EQ(statuses, expected);
}

// The failed attempt has to leave the object reusable: only the port changes before the second
// Connect, and the host set at the start still applies.
TEST(QvTCPClient, RefusedConnectRaises10061AndCanBeRetried) {
  const testing::NoListenerPort nobody;
  TQvTCPClient c;
  c.SetHost("127.0.0.1");
  c.SetPort(nobody.Port());
  try {
    c.Connect();
    FAIL() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAECONNREFUSED);
  }
  EXPECT_FALSE(c.Connected());
  ScriptedPeer peer([](PeerSocket& s) { s.Send("ok"); });
  c.SetPort(peer.Port());
  c.Connect();
  EXPECT_EQ(c.ReadString(2), "ok");
}

// One call connects, collects everything up to the peer's close and leaves the client
// disconnected, so the reply needs neither a count nor a terminator.
TEST(QvTCPClient, ConnectAndGetAllReadsUntilThePeerCloses) {
  ScriptedPeer peer([](PeerSocket& s) { s.Send("whole reply"); });
  TQvTCPClient c;
  c.SetHost("127.0.0.1");
  c.SetPort(peer.Port());
  EXPECT_EQ(c.ConnectAndGetAll(), "whole reply");
  EXPECT_FALSE(c.Connected());
}

// ---- Client: SOCKS against a scripted proxy ---------------------------------------------

TSocksInfo Socks(TSocksVersion v, uint16_t port, const std::string& user = "", const std::string& password = "") {
  TSocksInfo info;
  info.Version = v;
  info.Host = "127.0.0.1";
  info.Port = port;
  info.UserID = user;
  info.Password = password;
  // Only a password switches authentication on. A user name alone leaves the setting at its
  // default, which is how the SOCKS 4 tests pass their user.
  if (!password.empty()) info.Authentication = TSocksAuthentication::saUsernamePassword;
  return info;
}

// The configuration store's record of the proxy settings is a type of its own: a
// program that links both would otherwise get one destructor for two layouts.
static_assert(!std::is_same_v<TSocksInfo, TSocksSettings>);

TEST(QvTCPClientSocks, TheConfigurationRecordAndTheClientRecordLiveSideBySide) {
  TSocksSettings stored;
  stored.Host = "proxy.example";
  stored.UserName = "user";
  stored.Password = "secret";
  stored.Port = 1081;
  TSocksInfo info =
      Socks(TSocksVersion::svSocks5, static_cast<uint16_t>(stored.Port), stored.UserName, stored.Password);
  // The helper always fills in loopback, so the stored host has to be put in afterwards. Nothing
  // is connected in this test.
  info.Host = stored.Host;
  TQvTCPClient c;
  c.SetSocksInfo(info);
  EXPECT_EQ(c.SocksInfo().Host, "proxy.example");
  EXPECT_EQ(c.SocksInfo().Port, 1081);
  EXPECT_EQ(c.SocksInfo().Authentication, TSocksAuthentication::saUsernamePassword);
}

TEST(QvTCPClientSocks, Socks4SendsTheRequestLaidOutByHand) {
  // The script stores what it received through this pointer. It needs a connected client to run,
  // and the pointer is set before Connect, so it is not null by then.
  ScriptedPeer* self = nullptr;
  ScriptedPeer proxy([&](PeerSocket& s) {
    std::string got = s.Read(8);
    got += s.ReadUntilZero();
    self->SetNote(got);
    // The reply is eight bytes, and "hi" follows in the same send. The client must stop after the
    // eighth byte, or the target's first words would be lost to the handshake.
    s.Send(Bytes().raw({0, 90}).zeros(6).raw("hi").data());
    s.WaitClosed();
  });
  self = &proxy;
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks4, proxy.Port(), "user"));
  c.SetHost("127.0.0.1");
  c.SetPort(8080);
  c.Connect();
  // Port 8080 is 0x1F90, sent high byte first, so it appears as 0x1F, 0x90 ahead of the four
  // address bytes.
  EXPECT_EQ(proxy.Note(), Bytes().raw({4, 1, 0x1F, 0x90, 127, 0, 0, 1}).raw("user").u8(0).data());
  EXPECT_EQ(c.ReadString(2), "hi");
}

TEST(QvTCPClientSocks, Socks4ASendsTheHostNameForTheProxyToResolve) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer proxy([&](PeerSocket& s) {
    std::string got = s.Read(8);
    got += s.ReadUntilZero();
    got += s.ReadUntilZero();
    self->SetNote(got);
    s.Send(Bytes().raw({0, 90}).zeros(6).data());
    s.WaitClosed();
  });
  self = &proxy;
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks4A, proxy.Port(), "u"));
  c.SetHost("camera.example");
  c.SetPort(80);
  c.Connect();
  EXPECT_EQ(proxy.Note(), Bytes().raw({4, 1, 0, 80, 0, 0, 0, 1}).raw("u").u8(0).raw("camera.example").u8(0).data());
}

TEST(QvTCPClientSocks, Socks4RefusalsRaiseTheirTextsAndClose) {
  // Codes 94 and 0 have no text of their own and end in the common one. Zero in particular must
  // not pass for success, which is 90 in the tests above.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {91, "Request rejected or failed."},
      {92, "Request rejected because SOCKS server cannot connect."},
      {93, "Request rejected because the client program and identd report different user-ids."},
      {94, "Unknown socks error."},
      {0, "Unknown socks error."}};
  for (const auto& [code, text] : cases) {
    // The copy is needed because a lambda in C++17 cannot capture a structured binding by name.
    ScriptedPeer proxy([code = code](PeerSocket& s) {
      s.Read(8);
      s.ReadUntilZero();
      s.Send(Bytes().u8(0).u8(code).zeros(6).data());
      s.WaitClosed();
    });
    TQvTCPClient c;
    c.SetSocksInfo(Socks(TSocksVersion::svSocks4, proxy.Port()));
    c.SetHost("127.0.0.1");
    c.SetPort(80);
    try {
      c.Connect();
      ADD_FAILURE() << "no error for " << int(code);
    } catch (const EQvSocksError& e) {
      // Comparing with a std::string compares the characters. Against a plain literal EXPECT_EQ
      // would compare two pointers, which is why other tests use EXPECT_STREQ.
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_FALSE(c.Connected());
    EXPECT_TRUE(proxy.WaitDone()) << int(code);
  }
}

TEST(QvTCPClientSocks, Socks5WithoutAuthenticationLeavesNoReplyByteBuffered) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer proxy([&](PeerSocket& s) {
    std::string got = s.Read(3);
    s.Send(Bytes().raw({5, 0}).data());
    got += s.Read(5 + 9 + 2);
    self->SetNote(got);
    // Bound address as a domain name: 9 bytes "localhost", port 80; then the target speaks.
    s.Send(Bytes().raw({5, 0, 0, 3, 9}).raw("localhost").raw({0, 80}).raw("hi").data());
    s.WaitClosed();
  });
  self = &proxy;
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks5, proxy.Port()));
  c.SetHost("127.0.0.1");
  c.SetPort(554);
  c.Connect();
  // Even a dotted address is sent as a name with its length, 9, in front. Port 554 is 2 * 256 +
  // 42, hence 0x02, 0x2A.
  EXPECT_EQ(proxy.Note(), Bytes().raw({5, 1, 0}).raw({5, 1, 0, 3, 9}).raw("127.0.0.1").raw({0x02, 0x2A}).data());
  // The reply's address is 9 bytes long here. A client that assumed a fixed length would leave
  // part of it in front of "hi" or eat into "hi".
  EXPECT_EQ(c.ReadString(2), "hi");
  EXPECT_EQ(c.InputBufferSize(), 0);
}

// dante authenticates user names against the system's accounts, which a test must
// not create; this scripted proxy checks the user name and password exchange.
TEST(QvTCPClientSocks, Socks5WithUserNameAndPassword) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer proxy([&](PeerSocket& s) {
    std::string got = s.Read(3);
    s.Send(Bytes().raw({5, 2}).data());
    // Version, name length, the 4 bytes of "user", password length and the 6 bytes of "secret": 13
    // bytes. Reading exactly that many keeps the connect request out of this step.
    got += s.Read(1 + 1 + 4 + 1 + 6);
    s.Send(Bytes().raw({1, 0}).data());
    got += s.Read(5 + 4 + 2);
    self->SetNote(got);
    // This address type carries 16 bytes, then the port. Together with the name form in the test
    // above it checks that the client takes the length from the type.
    s.Send(Bytes().raw({5, 0, 0, 4}).zeros(16).raw({0, 1}).raw("ok").data());
    s.WaitClosed();
  });
  self = &proxy;
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks5, proxy.Port(), "user", "secret"));
  c.SetHost("cam1");
  c.SetPort(80);
  c.Connect();
  EXPECT_EQ(proxy.Note(), Bytes()
                              .raw({5, 1, 2})
                              .raw({1, 4})
                              .raw("user")
                              .u8(6)
                              .raw("secret")
                              .raw({5, 1, 0, 3, 4})
                              .raw("cam1")
                              .raw({0, 80})
                              .data());
  EXPECT_EQ(c.ReadString(2), "ok");
}

// A scripted SOCKS 5 proxy that answers the method request with `method`, an
// authentication with `auth`, and the connect request with `reply`.
void Socks5Proxy(PeerSocket& s, const std::string& method, const std::string& auth, const std::string& reply) {
  const std::string hello = s.Read(3);
  if (method.empty()) return;  // closes without a word
  s.Send(method);
  // The name and password exchange takes place only if the client offered method 2 and the script
  // answers with it. With any other answer the script goes straight on to the connect request.
  if (hello.size() == 3 && hello[2] == 2 && method[1] == 2) {
    s.Read(1);
    // The inner Read fetches the length byte, the outer one that many characters. The cast keeps
    // lengths above 127 from turning negative where char is signed.
    s.Read(static_cast<uint8_t>(s.Read(1)[0]));
    s.Read(static_cast<uint8_t>(s.Read(1)[0]));
    s.Send(auth);
    // The comma expression waits for the client to close and then returns nothing. After a refused
    // login no connect request is expected.
    if (auth[1] != 0) return s.WaitClosed(), void();
  }
  s.Read(5);
  // The name and port are not parsed, so this takes whatever comes within its time limit instead
  // of an exact count.
  s.ReadAll(100);
  s.Send(reply);  // and close: a short reply then meets the end of the connection
}

TEST(QvTCPClientSocks, Socks5FailuresRaiseTheirTexts) {
  // A non-empty password also decides that the client gets a user name and asks for
  // authentication.
  struct Case {
    std::string method, auth, reply, password, text;
  };
  const std::string v4Tail = Bytes().zeros(4).raw({0, 0}).data();
  const std::string m0 = Bytes().raw({5, 0}).data();
  // Two orderings matter here. The reply code is judged before the address type: {5, 5, 0, 0} has
  // type 0 and no address after it, yet must give "Connection refused.". And a client that asked
  // for a password must reject a proxy that picks method 0 instead of going on without a login.
  std::vector<Case> cases = {
      {m0, "", Bytes().raw({5, 1, 0, 1}).data() + v4Tail, "", "General SOCKS server failure."},
      {m0, "", Bytes().raw({5, 2, 0, 1}).data() + v4Tail, "", "Connection not allowed by ruleset."},
      {m0, "", Bytes().raw({5, 3, 0, 1}).data() + v4Tail, "", "Network unreachable."},
      {m0, "", Bytes().raw({5, 4, 0, 1}).data() + v4Tail, "", "Host unreachable."},
      {m0, "", Bytes().raw({5, 5, 0, 1}).data() + v4Tail, "", "Connection refused."},
      {m0, "", Bytes().raw({5, 6, 0, 1}).data() + v4Tail, "", "TTL expired."},
      {m0, "", Bytes().raw({5, 7, 0, 1}).data() + v4Tail, "", "Command not supported."},
      {m0, "", Bytes().raw({5, 8, 0, 1}).data() + v4Tail, "", "Address type not supported."},
      {m0, "", Bytes().raw({5, 9, 0, 1}).data() + v4Tail, "", "Unknown socks error."},
      // An address type without a defined length cannot be read past.
      {m0, "", Bytes().raw({5, 0, 0, 7}).data() + v4Tail, "", "Unknown socks error."},
      {m0, "", Bytes().raw({5, 5, 0, 0}).data(), "", "Connection refused."},
      {Bytes().raw({5, 0xFF}).data(), "", "", "", "Invalid socks authentication method."},
      {Bytes().raw({5, 0}).data(), "", "", "pw", "Invalid socks authentication method."},
      {Bytes().raw({5, 2}).data(), Bytes().raw({1, 1}).data(), "", "pw", "Authentication error to socks server."},
      {"", "", "", "", "Socks server did not respond."},
      // The reply stops inside the bound address.
      {m0, "", Bytes().raw({5, 0, 0, 1, 127}).data(), "", "Socks server did not respond."},
  };
  for (const auto& cs : cases) {
    ScriptedPeer proxy([&](PeerSocket& s) {
      Socks5Proxy(s, cs.method, cs.auth, cs.reply);
      s.Close();
    });
    TQvTCPClient c;
    c.SetSocksInfo(Socks(TSocksVersion::svSocks5, proxy.Port(), cs.password.empty() ? "" : "u", cs.password));
    c.SetHost("target");
    c.SetPort(80);
    c.SetConnectTimeout(5000);
    try {
      c.Connect();
      ADD_FAILURE() << "no error, expected " << cs.text;
    } catch (const EQvSocksError& e) {
      EXPECT_EQ(e.what(), cs.text);
    }
    EXPECT_FALSE(c.Connected()) << cs.text;
  }
}

// The TCP connection itself succeeds at once, so the 300 ms must also cover the wait for the
// proxy's first answer. The text is the same as for a proxy that closes without a word, and the
// client still closes its socket.
TEST(QvTCPClientSocks, ASilentProxyEndsTheConnectAtItsTimeOut) {
  ScriptedPeer proxy([](PeerSocket& s) { s.WaitClosed(10000); });
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks5, proxy.Port()));
  c.SetHost("target");
  c.SetPort(80);
  c.SetConnectTimeout(300);
  try {
    c.Connect();
    FAIL() << "no error";
  } catch (const EQvSocksError& e) {
    EXPECT_STREQ(e.what(), "Socks server did not respond.");
  }
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(proxy.WaitDone());
}

TEST(QvTCPClientSocks, OverlongFieldsRaiseBeforeAnythingIsSent) {
  // One byte more than a length byte can express, as its largest value is 255.
  const std::string longText(256, 'a');
  const testing::NoListenerPort nobodyHere;  // a connect attempt would be refused
  const uint16_t nobody = nobodyHere.Port();
  struct Case {
    TSocksVersion v;
    std::string host, user, password, text;
  };
  const std::vector<Case> cases = {
      {TSocksVersion::svSocks4, "127.0.0.1", longText, "", "Socks user name is too long."},
      {TSocksVersion::svSocks4A, longText, "", "", "Socks host name is too long."},
      {TSocksVersion::svSocks5, longText, "", "", "Socks host name is too long."},
      {TSocksVersion::svSocks5, "h", longText, "pw", "Socks user name is too long."},
      {TSocksVersion::svSocks5, "h", "u", longText, "Socks password is too long."},
  };
  for (const auto& cs : cases) {
    TQvTCPClient c;
    // If the length check came after the connect, the port without a listener would produce an
    // ESocketError instead of the expected text.
    c.SetSocksInfo(Socks(cs.v, nobody, cs.user, cs.password));
    c.SetHost(cs.host);
    c.SetPort(80);
    try {
      c.Connect();
      ADD_FAILURE() << "no error, expected " << cs.text;
    } catch (const EQvSocksError& e) {
      EXPECT_EQ(e.what(), cs.text);
    }
  }
  // 255 bytes still fit.
  ScriptedPeer proxy([](PeerSocket& s) {
    s.Read(3);
    s.Send(Bytes().raw({5, 0}).data());
    // The largest request: 5 + 255 + 2 = 262 bytes. The script answers only after reading it, so a
    // name cut short would stall the connect.
    s.Read(5 + 255 + 2);
    s.Send(Bytes().raw({5, 0, 0, 1}).zeros(6).data());
    s.WaitClosed();
  });
  TQvTCPClient c;
  c.SetSocksInfo(Socks(TSocksVersion::svSocks5, proxy.Port()));
  c.SetHost(std::string(255, 'h'));
  c.SetPort(80);
  EXPECT_NO_THROW(c.Connect());
}

// ---- Client: SOCKS through dante --------------------------------------------------------

class DanteTest : public ::testing::Test {
 protected:
  // A missing danted and one that is installed but does not come up are kept apart, and the second
  // is a test failure with dante's own error text. A fatal failure in SetUp keeps the test body
  // from running.
  void SetUp() override {
    if (!dante_.Installed()) VISTREL_PEER_MISSING() << "danted is not installed (Debian package dante-server)";
    ASSERT_TRUE(dante_.Available()) << dante_.Error();
  }
  // GoogleTest builds a new fixture for each test, so no test shares its proxy object with
  // another.
  testing::DanteProxy dante_;
};

// dante speaks SOCKS 4 and 5 but not the 4A extension (it takes 0.0.0.1 for the
// target), so 4A is checked against the scripted proxy above.
TEST_F(DanteTest, ConnectsThroughSocks4And5) {
  for (TSocksVersion v : {TSocksVersion::svSocks4, TSocksVersion::svSocks5}) {
    // The target answers "pong:" and what it was sent.
    ScriptedPeer target([](PeerSocket& s) {
      const std::string got = s.Read(4);
      s.Send("pong:" + got);
      s.WaitClosed();
    });
    TQvTCPClient c;
    c.SetSocksInfo(Socks(v, dante_.Port(), v == TSocksVersion::svSocks5 ? "" : "vistrel"));
    // A SOCKS 4 request has room for an IPv4 address only, so it gets one, while version 5 can
    // carry the name.
    c.SetHost(v == TSocksVersion::svSocks4 ? "127.0.0.1" : "localhost");  // 5: the proxy resolves
    c.SetPort(target.Port());
    c.SetConnectTimeout(10000);
    try {
      c.Connect();
    } catch (const std::exception& e) {
      // The proxy's log goes into the message because the client's text alone seldom shows why
      // dante refused. The loop then moves on to the next version, since this client has no
      // connection to write to.
      ADD_FAILURE() << "version " << int(v) << ": " << e.what() << "\n" << dante_.Log();
      continue;
    }
    c.Write("ping");
    // Nine bytes are the five of "pong:" and the four sent. The empty buffer afterwards shows that
    // the handshake left nothing of the proxy's reply behind.
    EXPECT_EQ(c.ReadString(9), "pong:ping") << int(v);
    EXPECT_EQ(c.InputBufferSize(), 0);
    c.Disconnect();
  }
}

// The connection to the proxy works and the one behind it fails, so the error is an EQvSocksError
// and not the ESocketError of a direct refused connect. Version 4 has one general refusal for
// this, while version 5 names the reason.
TEST_F(DanteTest, RefusedTargetsRaiseTheProxysAnswer) {
  const testing::NoListenerPort nobodyHere;
  const uint16_t nobody = nobodyHere.Port();
  const std::vector<std::pair<TSocksVersion, std::string>> cases = {
      {TSocksVersion::svSocks4, "Request rejected or failed."}, {TSocksVersion::svSocks5, "Connection refused."}};
  for (const auto& [v, text] : cases) {
    TQvTCPClient c;
    c.SetSocksInfo(Socks(v, dante_.Port()));
    c.SetHost("127.0.0.1");
    c.SetPort(nobody);
    c.SetConnectTimeout(10000);
    try {
      c.Connect();
      ADD_FAILURE() << "no error for version " << int(v);
    } catch (const EQvSocksError& e) {
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_FALSE(c.Connected());
  }
}

TEST_F(DanteTest, AUserNameTheProxyDoesNotAskForIsRefused) {
  // This proxy offers no authentication, so it turns down the user-name method.
  TQvTCPClient c;
  // The connect ends at the proxy's answer about the method, before the request that would name
  // port 80, so nothing has to listen there.
  c.SetSocksInfo(Socks(TSocksVersion::svSocks5, dante_.Port(), "user", "secret"));
  c.SetHost("127.0.0.1");
  c.SetPort(80);
  c.SetConnectTimeout(10000);
  try {
    c.Connect();
    FAIL() << "no error";
  } catch (const EQvSocksError& e) {
    EXPECT_STREQ(e.what(), "Invalid socks authentication method.");
  }
}

}  // namespace
}  // namespace vistrel
