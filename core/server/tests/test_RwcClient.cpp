// The remote-console client: the envelope it puts on the wire, laid out by hand, and
// a conversation with our own remote-console service on loopback.
#include "core/server/RwcClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "RwcConsole.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// Gives true only if the predicate held before the timeout.
bool Pump(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return vistrel::testing::PumpUntil(pred, timeoutMs) == WAIT_OBJECT_0;
}

// Copies the four bytes because the offset may be unaligned, and reads them in the byte order of
// the machine. The caller makes sure that at + 4 lies within the string.
uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(RwcClient, AVideoRequestLeavesAsTheEnvelopeLaidOutByHand) {
  // The script ends at the first command 80, at a failed receive or after four frames, so a client
  // that sends no request cannot keep it running.
  ScriptedCameraServer peer([](ScriptedCameraServer& server, CameraServerConnection& connection) {
    // Frames until the first command 80 (the hello comes first).
    for (int i = 0; i < 4; ++i) {
      const std::optional<WirePacket> packet = server.Receive(connection);
      if (!packet || packet->command == 80) return;
    }
  });
  TRwcClient client(nullptr, false, "admin", "secret");
  client.SetConnection("127.0.0.1", "", "", peer.Port());
  client.Connect();
  ASSERT_TRUE(Pump([&] { return client.IsConnected(); }));
  client.SendVideoPacket(SCMD_VDS_GETCAMERALIST, nullptr);
  // The received frames are looked at once the script is over, when no more are being added.
  ASSERT_TRUE(peer.WaitDone());
  std::optional<WirePacket> request;
  for (const WirePacket& p : peer.Received())
    if (p.command == 80) request = p;
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sync, RwcSyncBytes());
  EXPECT_EQ(request->answerId, -1);
  // The scrambler picks its base at random: the two credentials are taken out and read
  // back by hand, every other byte is compared with the layout.
  const std::string& payload = request->payload;
  ASSERT_GE(payload.size(), 4u);
  const uint32_t passwordSize = U32At(payload, 0);
  const std::string password = payload.substr(4, passwordSize);
  // Skips the password with its length, then three fields of four bytes: the inner type, the
  // length of the empty inner string and the command. A scrambled password of 14 bytes puts the
  // login's length at 4 + 14 + 12 = 30.
  const size_t loginAt = 4 + passwordSize + 4 + 4 + 4;
  ASSERT_GE(payload.size(), loginAt + 4);
  const std::string login = payload.substr(loginAt + 4, U32At(payload, loginAt));
  EXPECT_EQ(UnscrambleByHand(password), "secret");
  EXPECT_EQ(UnscrambleByHand(login), "admin");
  // Rebuilds the envelope around the scrambled credentials just taken out, so their random part
  // cancels and the remaining bytes must match exactly.
  EXPECT_EQ(payload, Envelope(password, 1, Str(""), 288, login, 3));
  client.Disconnect();
}

// Runs a real TRwcServer on loopback over a fake core. server_ is declared after core_ and dir_,
// so it is destroyed before the core it refers to.
class RwcClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.storageDir = dir_.Path() + "/frms";
    ::mkdir(core_.storageDir.c_str(), 0700);
    TRwcServerLimits limits;
    limits.BindAddress = "127.0.0.1";
    server_ = std::make_unique<TRwcServer>(core_, limits);
    // Port 0 leaves the choice of a free port to the system, so clients ask server_->Port() after
    // the activation.
    ASSERT_TRUE(server_->Setup(0, true, "admin", "secret"));
    server_->Activate();
    ASSERT_TRUE(server_->Active());
  }
  void TearDown() override {
    if (server_) server_->Deactivate();
  }
  // Succeeds with wrong credentials too, since being connected says nothing about the login; the
  // service judges that when a request arrives.
  std::unique_ptr<TRwcClient> Connected(const std::string& login, const std::string& password) {
    auto client = std::make_unique<TRwcClient>(nullptr, false, login, password);
    client->SetConnection("127.0.0.1", login, "", server_->Port());
    client->Connect();
    EXPECT_TRUE(Pump([&] { return client->IsConnected(); }));
    return client;
  }

  TempDir dir_;
  TFakeRwcCore core_;
  std::unique_ptr<TRwcServer> server_;
};

TEST_F(RwcClientServerTest, TheCameraListReachesTheVideoCallbackOnTheCreatingThread) {
  auto client = Connected("admin", "secret");
  std::vector<std::string> names;
  int32_t type = 0;
  bool onCreatingThread = false;
  const std::thread::id self = std::this_thread::get_id();
  // Runs on the thread that pumps, which is why plain variables are enough here. The type starts
  // at 0 as "nothing received yet", and the cast gives null for a payload that is missing or of
  // another class.
  client->SetOnVideoPacket([&](TRwcClient&, TVrmPacket* payload, int32_t t) {
    type = t;
    onCreatingThread = std::this_thread::get_id() == self;
    if (auto* list = dynamic_cast<TVdsPacketCameraList*>(payload))
      for (int i = 0; i < list->Count(); ++i) names.push_back(list->GetName(i));
  });
  client->SendVideoPacket(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return type != 0; }));
  EXPECT_EQ(type, SCMD_VDS_CAMERALIST);
  EXPECT_TRUE(onCreatingThread);
  EXPECT_EQ(names, (std::vector<std::string>{"Gate", "Yard"}));
}

TEST_F(RwcClientServerTest, AWrongLoginGetsNoAnswer) {
  auto client = Connected("admin", "wrong");
  std::atomic<int> packets{0};
  client->SetOnVideoPacket([&](TRwcClient&, TVrmPacket*, int32_t) { ++packets; });
  client->SendVideoPacket(SCMD_VDS_GETCAMERALIST, nullptr);
  // The service logs the refused login; by then it has answered nothing.
  ASSERT_TRUE(Pump([&] {
    for (const auto& line : core_.Lines())
      if (line.find("[RWC]") != std::string::npos) return true;
    return false;
  }));
  // A request with the right login on a second client is answered, so the first one
  // had its chance to be answered too.
  auto good = Connected("admin", "secret");
  std::atomic<int> goodPackets{0};
  good->SetOnVideoPacket([&](TRwcClient&, TVrmPacket*, int32_t) { ++goodPackets; });
  good->SendVideoPacket(SCMD_VDS_GETCAMERALIST, nullptr);
  ASSERT_TRUE(Pump([&] { return goodPackets > 0; }));
  // Delivers what is still queued for this thread, so a late answer to the first client would be
  // counted before the check.
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(packets.load(), 0);
}

TEST_F(RwcClientServerTest, AnAnsweredRequestCompletesItsWaiterWithTheInnerPacket) {
  auto client = Connected("admin", "secret");
  std::atomic<bool> answered{false};
  // The list starts non-empty so that an empty result can come only from the callback. There the
  // stream is rewound before the file list is read from it.
  std::vector<std::string> names{"sentinel"};
  client->SendPacketWithAnswer(SCMD_JPGS_LIST, nullptr, [&](tAnswList&, tAnswItem& item) {
    names.clear();
    if (TMemoryStream* data = item.GetData()) {
      data->SetPosition(0);
      TVrmJpgsFileList list;
      list.ReadFromStream(*data);
      names = list.Names;
    }
    answered = true;
  });
  ASSERT_TRUE(Pump([&] { return answered.load(); }));
  EXPECT_TRUE(names.empty());  // an empty storage folder
}

TEST_F(RwcClientServerTest, ALogQueryReportsProgressThenTheResult) {
  auto client = Connected("admin", "secret");
  std::vector<std::pair<int32_t, std::string>> progress;
  std::string resultText;
  client->SetOnProgress([&](TRwcClient&, int32_t code, const std::string& text) { progress.emplace_back(code, text); });
  client->SetOnLogList([&](TRwcClient&, TVrmPacketGetLogInfoListRes& result) { resultText = result.Text; });
  client->SendPacket(SCMD_LOG_GETLIST, std::make_unique<TVrmPacketGetLogInfoList>());
  // The result is the last thing to arrive, so once its text is set the progress list is complete
  // and can be compared as a whole: one report of 50, then "Done".
  ASSERT_TRUE(Pump([&] { return !resultText.empty(); }));
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, std::string>>{{50, "Reading"}}));
  EXPECT_EQ(resultText, "Done");
}

}  // namespace
}  // namespace vistrel
