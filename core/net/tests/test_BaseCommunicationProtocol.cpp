/*
 * Tests the packet protocol first without a network, then over loopback sockets. FakeProtocol
 * takes the transport's place: SendPacket ends in its SendRaw, which collects the bytes, and Feed
 * passes bytes to the parser, whose packet callback fills the list that the tests look at.
 * Expected frames come from FrameBytes or are laid out field by field, so the protocol does not
 * judge itself. Tests of answers start the reply from the onSend hook, which runs while SendPacket
 * is still on its way to the wait. The last group joins real servers and clients through the same
 * frames.
 */
#include "core/net/BaseCommunicationProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "PacketBytes.h"
#include "core/net/QvTCPClient.h"
#include "core/net/QvTCPServer.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Sync.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::FrameBytes;
using testing::SharedSyncBytes;
using testing::SyncBytes;

// The payload's stream belongs to the running callback, so what a test checks after Feed has
// returned is copied out here.
struct Received {
  uint32_t command;
  std::string payload;
  int32_t answerId;
  int64_t stamp;
};

// A protocol whose transport is a byte string.
class FakeProtocol : public TBaseCommunicationProtocol {
 public:
  explicit FakeProtocol(const TSyncId& id = kSyncIdRemoteConsole) : TBaseCommunicationProtocol(id) {
    // The recording handler is the default. A test that sets its own with SetOnPacket replaces it,
    // and `received` then holds what that handler adds.
    SetOnPacket([this](TBaseCommunicationProtocol&, const TPacketHeader& h, TMemoryStream& s) {
      EXPECT_EQ(s.GetPosition(), 0);
      received.push_back({h.Command, std::string(s.Bytes().begin(), s.Bytes().end()), h.AnswerId, h.TimeStamp});
    });
  }
  // The hook runs on the sending thread, after the bytes are stored and before SendPacket can
  // begin to wait, so it may read the answer id from `sent` and arrange the reply. `sent` keeps
  // growing: a header parsed at its start is that of the first frame since it was last cleared.
  void SendRaw(const uint8_t* bytes, int64_t count) override {
    sent.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    if (onSend) onSend();
  }
  std::string GetPeerAddress() override { return "127.0.0.1"; }
  bool IsConnected() override { return connected; }
  int GetAnswerTimeout() override { return answerTimeout; }
  void Feed(const std::string& bytes) { AddReceivedData(bytes.data(), static_cast<int64_t>(bytes.size())); }

  bool connected = true;
  int answerTimeout = 2000;
  std::string sent;
  std::function<void()> onSend;
  std::vector<Received> received;
};

// ---- Frame and parser ---------------------------------------------------------------------

TEST(PacketFrame, SendPacketLaysOutTheHeaderByteForByte) {
  FakeProtocol p;
  // The checksum 19 is 9 + 10 + 0, the remainders of 97, 98 and 99 by 11. The last argument is the
  // answer id; the second call leaves it out and -1 goes out.
  p.SendPacket("abc", 3, PCMD_RWC, kHelloDateTime, false, 7);
  // 30000.0 is day 30000 after 1899-12-30: (30000 + 693594) * 86400000 ms.
  const std::string expected = Bytes()
                                   .raw(SyncBytes(0x1a))
                                   .i16(19)
                                   .i32(2)
                                   .u32(80)
                                   .u32(3)
                                   .i32(1)
                                   .i64(62518521600000LL)
                                   .i32(7)
                                   .zeros(12)
                                   .raw("abc")
                                   .data();
  EXPECT_EQ(p.sent, expected);
  p.sent.clear();
  p.SendPacket(nullptr, 0, PCMD_HELLO, kHelloDateTime, false);
  EXPECT_EQ(
      p.sent,
      Bytes().raw(SyncBytes(0x1a)).i16(0).i32(2).u32(9).u32(0).i32(1).i64(62518521600000LL).i32(-1).zeros(12).data());
}

// A payload in pieces goes out as the same frame as the joined payload: the pieces'
// checksums add up to the whole one's (also across empty pieces and odd lengths).
TEST(PacketFrame, APayloadInPiecesIsTheSameFrameAsTheJoinedPayload) {
  // The pattern runs through all 256 byte values, whose remainders by 11 add up to 1268. Its 273
  // full rounds alone give 346164, so the checksum has to wrap at 65535, and the sums of the
  // pieces have to wrap to the same result.
  std::string payload;
  for (int i = 0; i < 70001; ++i) payload += static_cast<char>((i * 37 + 11) & 0xFF);
  FakeProtocol joined, pieces;
  joined.SendPacket(payload.data(), static_cast<int64_t>(payload.size()), PCMD_RWC, kHelloDateTime, false, 4);
  // The lengths 3, 0, 65540 and 4458 make 70001. One piece is empty, and the two long ones start
  // at the odd offsets 3 and 65543.
  const TByteSlice slices[] = {{payload.data(), 3},
                               {payload.data() + 3, 0},
                               {payload.data() + 3, 65540},
                               {payload.data() + 65543, payload.size() - 65543}};
  pieces.SendPacket(slices, 4, PCMD_RWC, kHelloDateTime, false, 4);
  EXPECT_EQ(pieces.sent, joined.sent);
  // The comparison above would also pass if both ways made the same mistake; the frame built by
  // hand rules that out.
  EXPECT_EQ(pieces.sent, FrameBytes(0x1a, PCMD_RWC, payload, 4, 62518521600000LL));
}

TEST(PacketFrame, SyncIdsOfTheServices) {
  // In hexadecimal these are 0x16, 0x19, 0x1a and 0x1b, as the parser tests write them. The
  // service byte is the last of the 20 and the one in which the ids differ.
  EXPECT_EQ(std::string(kSyncIdCaptureServer.begin(), kSyncIdCaptureServer.end()), SyncBytes(22));
  EXPECT_EQ(std::string(kSyncIdRelay.begin(), kSyncIdRelay.end()), SyncBytes(25));
  EXPECT_EQ(std::string(kSyncIdRemoteConsole.begin(), kSyncIdRemoteConsole.end()), SyncBytes(26));
  EXPECT_EQ(std::string(kSyncIdEventLog.begin(), kSyncIdEventLog.end()), SyncBytes(27));
}

TEST(PacketParser, AFrameSplitAtEveryPositionIsDeliveredOnceAfterItsLastByte) {
  const std::string frame = FrameBytes(0x1a, 80, "payload bytes", 3, 123456789);
  // The frame has 62 + 13 = 75 bytes, so the cuts 1 to 74 fall into the sync id, the header fields
  // and the payload, and neither half is empty.
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    FakeProtocol p;
    p.Feed(frame.substr(0, cut));
    ASSERT_TRUE(p.received.empty()) << cut;
    p.Feed(frame.substr(cut));
    ASSERT_EQ(p.received.size(), 1u) << cut;
    EXPECT_EQ(p.received[0].command, 80u);
    EXPECT_EQ(p.received[0].payload, "payload bytes");
    EXPECT_EQ(p.received[0].answerId, 3);
    EXPECT_EQ(p.received[0].stamp, 123456789);
    EXPECT_EQ(p.PendingBytes(), 0);
  }
  FakeProtocol p;
  for (char c : frame) p.Feed(std::string(1, c));
  EXPECT_EQ(p.received.size(), 1u);
}

TEST(PacketParser, GarbageBeforeAFrameIsDropped) {
  FakeProtocol p;
  // Garbage with the first sync byte and a partial sync id in it.
  const std::string garbage = Bytes().raw("noise").raw({0xff, 0x06, 0x0b}).raw(SharedSyncBytes().substr(0, 12)).data();
  p.Feed(garbage + FrameBytes(0x1a, 5, ""));
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].command, 5u);
  EXPECT_EQ(p.PendingBytes(), 0);
}

TEST(PacketParser, TwoFramesInOneChunkAndAnEmptyPayload) {
  FakeProtocol p;
  // One call has to deliver both frames, as no further data comes to set the parser going again.
  // The second frame is complete with its header.
  p.Feed(FrameBytes(0x1a, 80, "first") + FrameBytes(0x1a, 9, ""));
  ASSERT_EQ(p.received.size(), 2u);
  EXPECT_EQ(p.received[0].payload, "first");
  EXPECT_EQ(p.received[1].command, 9u);
  EXPECT_EQ(p.received[1].payload, "");
}

TEST(PacketParser, ACorruptFrameIsSkippedAndTheNextStillDelivered) {
  FakeProtocol p;
  std::string bad = FrameBytes(0x1a, 80, "original");
  // The 'i' (105, remainder 6) becomes 'h' (104, remainder 5). A change by a multiple of 11 would
  // leave the sum as it was, and the altered frame would pass.
  bad[kPacketHeaderSize + 2] ^= 0x01;  // one payload byte altered: the sum changes by one
  p.Feed(bad + FrameBytes(0x1a, 81, "next"));
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].command, 81u);
  EXPECT_EQ(p.received[0].payload, "next");
}

TEST(PacketParser, AnotherServicesFrameIsNeverDelivered) {
  FakeProtocol p(kSyncIdEventLog);
  // Both frames match the expected id in 19 of its 20 bytes, and the service byte alone tells them
  // apart. They are dropped like garbage, except for a tail that could still begin an id.
  p.Feed(FrameBytes(0x1a, 80, "for the console") + FrameBytes(0x19, 25, "for the relay"));
  EXPECT_TRUE(p.received.empty());
  EXPECT_LE(p.PendingBytes(), 19);
  p.Feed(FrameBytes(0x1b, 14, "mine"));
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].payload, "mine");
}

TEST(PacketParser, WithoutASyncIdOnlyTheLast19BytesAreKept) {
  FakeProtocol p;
  // An id has 20 bytes, so an unfinished one at the end of the data takes 19 at most. Keeping
  // fewer could cut an id in two.
  p.Feed(std::string(1000, 'x'));
  EXPECT_EQ(p.PendingBytes(), 19);
  // A sync id cut after 15 bytes survives the trimming.
  const std::string frame = FrameBytes(0x1a, 80, "joined");
  p.Feed(std::string(500, 'y') + frame.substr(0, 15));
  // What is kept here is four times 'y' and the 15 bytes of the id.
  EXPECT_EQ(p.PendingBytes(), 19);
  p.Feed(frame.substr(15));
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].payload, "joined");
}

TEST(PacketParser, AnOversizedLengthIsTakenForGarbage) {
  FakeProtocol p;
  // One byte more than the 64 MiB a frame may hold. The parser does not wait for such a length; it
  // skips the header and searches on. A frame above SetMaxPayload is treated differently: after it
  // the parser takes nothing more.
  const std::string huge = Bytes()
                               .raw(SyncBytes(0x1a))
                               .i16(0)
                               .i32(2)
                               .u32(80)
                               .u32(64u * 1024 * 1024 + 1)
                               .i32(1)
                               .i64(0)
                               .i32(-1)
                               .zeros(12)
                               .data();
  p.Feed(huge + FrameBytes(0x1a, 80, "after"));
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].payload, "after");
  EXPECT_EQ(p.PendingBytes(), 0);
}

TEST(PacketParser, AFrameWaitsForItsPayload) {
  FakeProtocol p;
  const std::string frame = FrameBytes(0x1a, 80, std::string(1000, 'p'));
  // These are the 62 header bytes and 438 of the payload. Once a header is found, the trimming to
  // 19 bytes must not touch what waits behind it, so all 500 stay.
  p.Feed(frame.substr(0, 500));
  EXPECT_TRUE(p.received.empty());
  EXPECT_EQ(p.PendingBytes(), 500);
  p.Feed(frame.substr(500));
  EXPECT_EQ(p.received.size(), 1u);
}

TEST(PacketParser, ALargeFrameGetsItsRoomOnceItsHeaderHasArrived) {
  FakeProtocol p;
  const std::string payload(3 << 20, 'L');
  const std::string frame = FrameBytes(0x1a, 80, payload);
  p.Feed(frame.substr(0, 100));  // the header and a little payload
  const int64_t room = p.ReceiveCapacity();
  EXPECT_GE(room, static_cast<int64_t>(frame.size()));
  // The rest arrives in socket-read pieces: the buffer never grows again (growing a
  // piece at a time copies the frame over and over).
  for (size_t pos = 100; pos < frame.size(); pos += 4096) {
    p.Feed(frame.substr(pos, 4096));
    // The last piece completes the frame, and with its delivery the parser may let a large buffer
    // go, so the capacity is compared only up to the piece before.
    if (pos + 4096 < frame.size()) {
      ASSERT_EQ(p.ReceiveCapacity(), room) << "at " << pos;
    }
  }
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].payload, payload);
  EXPECT_EQ(p.PendingBytes(), 0);
}

TEST(PacketParser, AFrameAboveTheConnectionsLimitIsRefusedWithoutRoomAndLaterBytesAreDropped) {
  FakeProtocol p;
  p.SetMaxPayload(4096);
  p.Feed(FrameBytes(0x1a, 80, std::string(4096, 'a')));  // at the limit: delivered
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.RefusedPayload(), 0u);
  const std::string big = FrameBytes(0x1a, 80, std::string(64 << 20, 'b'));
  // With the 62 header bytes the announced size is known, and 1000 bytes of payload come along.
  // RefusedPayload gives the announced size, not what has arrived.
  p.Feed(big.substr(0, 62 + 1000));
  EXPECT_EQ(p.RefusedPayload(), 64u << 20);
  EXPECT_LT(p.ReceiveCapacity(), 64 * 1024);  // no room was taken for it
  p.Feed(big.substr(62 + 1000, 100000) + FrameBytes(0x1a, 80, "after"));
  // Still the one frame from before the refusal: the parser no longer looks for a sync id, so even
  // the small valid frame behind the large one is dropped.
  EXPECT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.PendingBytes(), 0);
  // The limit never rises above what the frame layer takes.
  FakeProtocol q;
  q.SetMaxPayload(0xFFFFFFFFu);
  q.Feed(FrameBytes(0x1a, 80, "ok"));
  EXPECT_EQ(q.received.size(), 1u);
}

TEST(PacketParser, TheReceiveBufferAndPayloadCopiesAreCountedAgainstTheBudget) {
  // 1 MiB has room for the first frame's buffer and the copy of its payload, about 600000 bytes
  // together, but not for the buffer of the 2 MiB frame further down.
  auto budget = std::make_shared<TByteBudget>(1 << 20);
  {
    FakeProtocol p;
    int64_t duringCallback = 0;
    // Replaces the recording handler to read the budget while the payload copy is alive. Command,
    // answer id and time stamp are not checked here and go in as 0.
    p.SetOnPacket([&](TBaseCommunicationProtocol&, const TPacketHeader&, TMemoryStream& s) {
      duringCallback = budget->Used();
      p.received.push_back({0, std::string(s.Bytes().begin(), s.Bytes().end()), 0, 0});
    });
    p.SetBudget(budget);
    const std::string frame = FrameBytes(0x1a, 80, std::string(300000, 'p'));
    p.Feed(frame.substr(0, 1000));
    // The whole frame's room is counted as soon as it is taken.
    EXPECT_EQ(budget->Used(), p.ReceiveCapacity());
    EXPECT_GE(budget->Used(), static_cast<int64_t>(frame.size()));
    p.Feed(frame.substr(1000));
    ASSERT_EQ(p.received.size(), 1u);
    // The copy handed to the callback was counted while it lived (the large room was
    // let go before the call); afterwards the copy went too.
    EXPECT_GE(duringCallback, 300000);
    EXPECT_EQ(budget->Used(), p.BudgetBytes());
    EXPECT_EQ(p.ReceiveCapacity(), 0);
    EXPECT_FALSE(p.OverBudget());

    // A frame whose room does not fit is refused: its buffer is freed and what follows dropped.
    p.Feed(FrameBytes(0x1a, 80, std::string(2 << 20, 'q')).substr(0, 5000));
    // Refused for the budget and not for its length, since 2 MiB is within the frame limit. The
    // announced size decides, although just 5000 bytes have arrived.
    EXPECT_TRUE(p.OverBudget());
    EXPECT_EQ(p.ReceiveCapacity(), 0);
    EXPECT_EQ(budget->Used(), 0);
    p.Feed(FrameBytes(0x1a, 80, "x"));
    EXPECT_EQ(p.received.size(), 1u);
  }
  EXPECT_EQ(budget->Used(), 0);
  // Buffer and copy were held side by side for a moment: 300062 bytes of frame and 300000 of
  // payload. A budget therefore has to allow for about twice the largest payload.
  EXPECT_GE(budget->Peak(), 600000);
}

TEST(PacketParser, ACallbackErrorReachesTheCallerAndLaterFramesStillCome) {
  FakeProtocol p;
  int calls = 0;
  p.SetOnPacket([&](TBaseCommunicationProtocol&, const TPacketHeader& h, TMemoryStream&) {
    ++calls;
    if (h.Command == 1) throw Exception("handler failed");
  });
  // Frame 1 must be out of the buffer before its handler runs, or the next Feed would hand it over
  // again. Frame 2 stays in the buffer when the exception leaves Feed.
  EXPECT_THROW(p.Feed(FrameBytes(0x1a, 1, "a") + FrameBytes(0x1a, 2, "b")), Exception);
  EXPECT_EQ(calls, 1);
  p.Feed(FrameBytes(0x1a, 3, "c"));
  // One call from the failed Feed, one for frame 2 that was left over and one for frame 3.
  EXPECT_EQ(calls, 3);
}

// ---- Sending and answers -------------------------------------------------------------------

TEST(PacketSend, NothingGoesOutOnADisconnectedTransport) {
  FakeProtocol p;
  p.connected = false;
  EXPECT_EQ(p.SendPacket("x", 1, 80, 0.0, false), nullptr);
  // Asking for an answer makes no difference: no slot is taken in the table, so there is nothing
  // to free afterwards.
  EXPECT_EQ(p.SendPacket("x", 1, 80, 0.0, true), nullptr);
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(p.AnswList().Count(), 0);
}

TEST(PacketSend, AWaitingSendGetsTheReplyToTheIdItSent) {
  FakeProtocol p;
  std::thread replier;
  p.onSend = [&] {
    // The id is read on the sending thread before the replier starts, so `sent` is not shared
    // between the two. The short sleep gives the sender time to reach its wait.
    const int32_t id = TPacketHeader::Parse(reinterpret_cast<const uint8_t*>(p.sent.data())).AnswerId;
    replier = std::thread([&p, id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      TMemoryStream reply(std::vector<uint8_t>{'o', 'k'});
      reply.SetPosition(2);  // delivered from position 0 whatever its position
      p.AnswList().Deliver(id, reply);
    });
  };
  auto item = p.SendPacket("q", 1, 30, 0.0, true);
  // Joined before the first check that can leave the test, because destroying a thread that is
  // still joinable ends the program.
  replier.join();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(TPacketHeader::Parse(reinterpret_cast<const uint8_t*>(p.sent.data())).AnswerId, item->Id());
  ASSERT_NE(item->GetData(), nullptr);
  EXPECT_EQ(std::string(item->GetData()->Bytes().begin(), item->GetData()->Bytes().end()), "ok");
  const int32_t id = item->Id();
  // The item holds its slot: letting it go frees the slot, and the id is invalid from then on.
  item.reset();
  EXPECT_THROW(p.AnswList().Get(id), Exception);
}

TEST(PacketSend, ASendBlockedInItsTransportDoesNotHoldUpParsing) {
  FakeProtocol p;
  std::atomic<bool> parsedMeanwhile{false};
  // SendRaw has not returned while this hook runs. If parsing needed a lock that SendPacket holds
  // around it, the reader could not finish and the five seconds would run out.
  p.onSend = [&] {
    // Another thread passes a frame in while this send is still inside SendRaw.
    auto reader = std::async(std::launch::async, [&p] { p.Feed(FrameBytes(0x1a, 80, "during")); });
    parsedMeanwhile = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    reader.wait();
  };
  p.SendPacket("x", 1, 80, 0.0, false);
  EXPECT_TRUE(parsedMeanwhile);
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].payload, "during");
}

TEST(PacketSend, AWaitWithoutReplyEndsAtTheTimeOutAndFreesTheSlot) {
  FakeProtocol p;
  p.answerTimeout = 50;
  EXPECT_EQ(p.SendPacket("q", 1, 30, 0.0, true), nullptr);
  // SendPacket gave back no item, so the id has to be read from the frame that went out.
  const int32_t late = TPacketHeader::Parse(reinterpret_cast<const uint8_t*>(p.sent.data())).AnswerId;
  EXPECT_THROW(p.AnswList().Get(late), Exception);
  TMemoryStream reply(std::vector<uint8_t>{1});
  p.AnswList().Deliver(late, reply);  // a late reply is dropped
  // The slot is reused, under an id the late reply cannot reach.
  const int32_t next = p.AnswList().Reserve();
  // The low 16 bits number the slot, and the bits above them differ between the two uses. A reply
  // after the time-out names the right slot but the wrong use, so Deliver drops it instead of
  // answering a later question with it.
  EXPECT_EQ(next & 0xFFFF, late & 0xFFFF);
  EXPECT_NE(next, late);
  p.AnswList().Deliver(late, reply);
  EXPECT_FALSE(p.AnswList().Get(next)->IsAnswered());
}

TEST(AnswerTable, ReserveFreeReserveAndDeliveryToAHandler) {
  tAnswList list;
  std::string handled;
  int handlerCalls = 0;
  // With a handler there is no waiting caller to let the item go, so Deliver calls the handler and
  // frees the slot itself.
  const int32_t a = list.Reserve([&](tAnswList&, tAnswItem& item) {
    ++handlerCalls;
    handled.assign(item.GetData()->Bytes().begin(), item.GetData()->Bytes().end());
  });
  const int32_t b = list.Reserve();
  const int32_t c = list.Reserve();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  // This pointer and itemB2 are kept across later changes to the table and compared again below:
  // an item must not move while other slots are freed, reused or answered.
  tAnswItem* itemC = list.Get(c);
  list.Free(b);
  const int32_t b2 = list.Reserve();
  EXPECT_EQ(b2 & 0xFFFF, 1);  // the freed slot is reused
  EXPECT_GT(b2, 0);
  EXPECT_NE(b2, b);
  tAnswItem* itemB2 = list.Get(b2);

  TMemoryStream reply(std::vector<uint8_t>{'h', 'i'});
  list.Deliver(a, reply);
  list.Deliver(a, reply);  // the slot is empty now: ignored
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_EQ(handled, "hi");
  EXPECT_THROW(list.Get(a), Exception);
  EXPECT_EQ(list.Get(b2), itemB2);
  EXPECT_EQ(list.Get(c), itemC);
  // Slots are counted, not reservations: the slot of `a` is empty by now and still counts.
  EXPECT_EQ(list.Count(), 3);

  // A negative id, the first one past the last slot, one far beyond it, and `b`, whose slot exists
  // but now belongs to b2. The old id must fail like the others and not give b2's item.
  for (int32_t bad : {-1, 3, 99, b}) {
    try {
      list.Get(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid index of answer");
    }
  }
}

TEST(AnswerTable, HandlersRunWithoutTheTablesLock) {
  tAnswList list;
  bool otherThreadReserved = false;
  const int32_t id = list.Reserve([&](tAnswList& l, tAnswItem&) {
    // Reserve is called from a second thread because a lock that its owner may take again would go
    // unnoticed on the same one. A lock held during the handler lets the five seconds run out.
    auto f = std::async(std::launch::async, [&l] { return l.Reserve(); });
    otherThreadReserved = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    f.wait();
  });
  TMemoryStream reply;
  list.Deliver(id, reply);
  EXPECT_TRUE(otherThreadReserved);
}

TEST(AnswerTable, AWaitOnTheMainThreadIsAnsweredThroughWindowMessagesAndEndsOnQuit) {
  // Makes the test's thread the main one, whose wait handles posted messages. The reply is
  // delivered by a message handler on this same thread, so a wait that merely blocked would end at
  // the time-out without an item.
  MessageLoop::SetMainThread();
  FakeProtocol p;
  tAnswList& list = p.AnswList();
  MessageTarget target([&](TMessage& m) -> intptr_t {
    TMemoryStream reply(std::vector<uint8_t>{'m'});
    list.Deliver(static_cast<int32_t>(m.wParam), reply);
    return 0;
  });
  p.onSend = [&] {
    const int32_t id = TPacketHeader::Parse(reinterpret_cast<const uint8_t*>(p.sent.data())).AnswerId;
    // Joined at once, so the message is in the queue before SendPacket begins to wait.
    std::thread([h = target.Handle(), id] { PostMessage(h, WM_USER + 1, static_cast<uintptr_t>(id)); }).join();
  };
  auto item = p.SendPacket("q", 1, 80, 0.0, true);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->IsAnswered());
  item.reset();

  p.onSend = nullptr;
  p.answerTimeout = 60000;
  // Queued before the send, so the wait meets the quit as soon as it handles messages. It has to
  // end the wait without being used up, or the outer loop would go on running.
  MessageLoop::Current().PostQuit(7);
  EXPECT_EQ(p.SendPacket("q", 1, 80, 0.0, true), nullptr);  // at once, not after a minute
  EXPECT_EQ(MessageLoop::Current().Run(), 7);               // the quit was posted again; Run takes it
}

// ---- Transports over real sockets ---------------------------------------------------------

TEST(PacketTransports, ServerConnectionAndClientExchangeFrames) {
  TQvTCPServer server;
  // Port 0 lets the system choose a free port, so the one in use is read from Bindings() after
  // SetActive.
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnExecute([](TQvPeerThread& t) {
    TCommunicationProtocol2 protocol(kSyncIdRemoteConsole, t.ConnectionPtr());
    EXPECT_EQ(protocol.GetPeerAddress(), "127.0.0.1");
    // The reply goes out through the protocol that delivered the request and carries the request's
    // answer id, by which a sender finds its slot. Command 80 comes back as 81.
    protocol.SetOnPacket([](TBaseCommunicationProtocol& pr, const TPacketHeader& h, TMemoryStream& s) {
      std::string text(s.Bytes().begin(), s.Bytes().end());
      text += "!";
      pr.SendPacket(text.data(), static_cast<int64_t>(text.size()), h.Command + 1, 0.0, false, h.AnswerId);
    });
    // The 200 ms time-out brings the loop back to its connection checks while the client is
    // silent, so the handler ends soon after the client has disconnected.
    while (protocol.IsConnected()) {
      TMemoryStream chunk;
      t.Connection().ReceiveToStream(chunk, 4096, 200);
      if (chunk.GetSize() > 0) protocol.AddReceivedData(chunk.Memory(), chunk.GetSize());
      if (!t.Connection().Connected()) break;
    }
  });
  server.SetActive(true);
  auto client = std::make_shared<TQvTCPClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(server.Bindings()[0].Port);
  client->Connect();
  TCommunicationProtocolId protocol(kSyncIdRemoteConsole, client);
  EXPECT_EQ(protocol.GetAnswerTimeout(), 5000);
  protocol.SendPacket("ping", 4, 80, 0.0, false, 5);
  // Date-time 0.0 is 1899-12-30 00:00: 693594 days of 86400000 ms.
  EXPECT_EQ(client->ReadString(kPacketHeaderSize + 5), FrameBytes(0x1a, 81, "ping!", 5, 59926521600000LL));
  client->Disconnect();
  // The protocol shares the client object, so a disconnect made directly on the client shows here.
  EXPECT_FALSE(protocol.IsConnected());
}

// A server connection sends a payload in pieces with gathered writes; the peer reads
// the frame byte for byte, also when the pieces are larger than the socket takes at once.
TEST(PacketTransports, AServerConnectionSendsAPayloadInPiecesAsOneFrame) {
  // Declared before the server and so destroyed after it: a slice below points into this string,
  // and the server's thread reads it while it sends.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnExecute([&](TQvPeerThread& t) {
    TCommunicationProtocol2 protocol(kSyncIdRemoteConsole, t.ConnectionPtr());
    const TByteSlice slices[] = {{"head", 4}, {big.data(), big.size()}, {"tail", 4}};
    protocol.SendPacket(slices, 3, 81, 0.0, false, 9);
    // Stays in the handler until the client has gone. Returning while the connection stands could
    // start another pass, which would send the frame a second time.
    while (protocol.IsConnected() && t.Connection().Connected()) {
      TMemoryStream chunk;
      t.Connection().ReceiveToStream(chunk, 4096, 200);
    }
  });
  server.SetActive(true);
  auto client = std::make_shared<TQvTCPClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(server.Bindings()[0].Port);
  client->Connect();
  const std::string payload = "head" + big + "tail";
  const std::string frame = client->ReadString(kPacketHeaderSize + static_cast<int>(payload.size()));
  // Compared as a truth value, because EXPECT_EQ would print both frames of 3 MiB on a mismatch.
  EXPECT_TRUE(frame == FrameBytes(0x1a, 81, payload, 9, 59926521600000LL));
  client->Disconnect();
}

TEST(PacketTransports, TerminatingAServerConnectionsProtocolEndsItsReadAndDropsThePeer) {
  TQvTCPServer server;
  server.SetBindings({{"127.0.0.1", 0}});
  std::mutex m;
  std::shared_ptr<TCommunicationProtocol2> current;
  TEvent created;
  TEvent passEnded;
  std::atomic<bool> readEnded{false};
  server.SetOnExecute([&](TQvPeerThread& t) {
    // One protocol per connection: the abort can end a pass before the close does,
    // and the next pass must see the same object.
    std::shared_ptr<TCommunicationProtocol2> protocol;
    {
      // The lock covers the look-up and ends before the read. Held during a read without a
      // time-out, it would block taken() and the test could not reach Terminate.
      std::lock_guard<std::mutex> g(m);
      if (!current) current = std::make_shared<TCommunicationProtocol2>(kSyncIdRemoteConsole, t.ConnectionPtr());
      protocol = current;
    }
    // Set after `current` is filled, so that taken() finds a protocol once the wait for this event
    // has succeeded.
    created.Set();
    TMemoryStream chunk;
    try {
      t.Connection().ReceiveToStream(chunk, 4096, kQvNoTimeout);  // nothing comes: only Terminate ends it
    } catch (const EQvConnClosedGracefully&) {
      // the abort or the close, whichever the read met first
    }
    // The flag is written before the event is set, so the test reads it only after a pass has
    // ended with its protocol terminated.
    readEnded = protocol->IsTerminated();
    if (readEnded) passEnded.Set();
  });
  server.SetActive(true);
  TQvTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(server.Bindings()[0].Port);
  client.Connect();
  auto taken = [&] {
    std::lock_guard<std::mutex> g(m);
    return current;
  };
  ASSERT_TRUE(created.Wait(5000));
  const auto protocol = taken();
  ASSERT_NE(protocol, nullptr);
  protocol->Terminate(true);
  EXPECT_TRUE(protocol->IsTerminated());
  EXPECT_FALSE(protocol->IsConnected());
  TMemoryStream rest;
  client.ReceiveToStream(rest, -1, 5000, true);  // the server side closed
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(passEnded.Wait(5000));
  EXPECT_TRUE(readEnded);
  // The handler uses locals declared after the server, which are destroyed before it, so the
  // server is stopped while they still exist.
  server.SetActive(false);
}

}  // namespace
}  // namespace vistrel
