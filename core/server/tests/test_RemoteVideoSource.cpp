// The remote sources' parts of the video-source file against bytes laid out by hand,
// their registration, and the sources built from a connection description.
#include <gtest/gtest.h>

#include <functional>

#include "RemoteSourceHarness.h"
#include "RwcConsole.h"
#include "core/base/Scrambler.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/server/RemoteVideoSource.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// One piece of a record: plain bytes, or a hex-scrambled text (its scrambled bytes are
// drawn anew on every save, so a saved one is compared by what it holds).
struct Piece {
  // Holds the piece as laid out in the file, for a hex piece including its length prefix. Join
  // puts these together into the input of a load.
  std::string Bytes;
  std::string Text;  // the text a hex piece holds
  bool Hex = false;
};
Piece Plain(const std::string& bytes) { return {bytes, "", false}; }
// Takes the hex digits without their length; Str puts it in front. The text is given separately,
// as it is what a saved field is compared by.
Piece Hex(const std::string& laidOut, const std::string& text) { return {Str(laidOut), text, true}; }

std::string Join(const std::vector<Piece>& pieces) {
  std::string all;
  for (const Piece& p : pieces) all += p.Bytes;
  return all;
}

// The saved bytes equal the pieces; hex pieces have the same length and hold the same text.
void ExpectSavedAs(const std::string& saved, const std::vector<Piece>& pieces) {
  // The sizes must agree before the pieces are cut out, since substr throws for a start beyond the
  // end. A fatal failure here leaves only this function, not the calling test.
  ASSERT_EQ(saved.size(), Join(pieces).size());
  size_t at = 0;
  for (const Piece& p : pieces) {
    const std::string got = saved.substr(at, p.Bytes.size());
    if (p.Hex) {
      // The first 4 bytes are the length, which must not change. The six characters after it are
      // fixed, and the remainder differs from save to save, so it is unscrambled and compared as
      // text.
      EXPECT_EQ(got.substr(0, 4), p.Bytes.substr(0, 4)) << "length of the field at " << at;
      EXPECT_EQ(got.substr(4, 6), "03AD54") << "at " << at;
      EXPECT_EQ(UnscrambleFromHex(got.substr(4)), p.Text) << "at " << at;
    } else {
      EXPECT_EQ(got, p.Bytes) << "at " << at;
    }
    at += p.Bytes.size();
  }
}

// A file starts with four fixed bytes, followed by the number of sources as a 32-bit integer.
std::string FileHeader(int32_t count) { return std::string("\x5A\x92\xF6\x3A", 4) + I32(count); }

class RemoteSourceFileTest : public ::testing::Test {
 protected:
  void Load(const std::string& bytes) {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end; without the rewind the manager would find nothing to
    // read.
    s.SetPosition(0);
    harness.Manager().LoadFromStream(s);
  }
  // Saves through the same manager that loaded the sources, so a test can compare the bytes before
  // and after.
  std::string Saved() {
    TMemoryStream s;
    harness.Manager().SaveToStream(s);
    return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
  }

  TRemoteSourceHarness harness;
};

// Scrambled by hand with base 0x28 and zero fillers: per character (code + 0x28 + index), 0.
//   "ad" -> 28 89 00 8D 00      "pw" -> 28 98 00 A0 00
//   "vw" -> 28 9E 00 A0 00      "rp" -> 28 9A 00 99 00      "cp" -> 28 8B 00 99 00
const char* kLoginAd =
    "03AD54"
    "28"
    "8900"
    "8D00";
// Worked through: "p" is 0x70 + 0x28 + 0 = 0x98, and "w" is 0x77 + 0x28 + 1 = 0xA0, each followed
// by a zero filler.
const char* kPasswordPw =
    "03AD54"
    "28"
    "9800"
    "A000";
const char* kUserVw =
    "03AD54"
    "28"
    "9E00"
    "A000";
// The "p" stands second here, so its index adds 1 and it becomes 99, not the 98 it has at the
// start of "pw".
const char* kRelayRp =
    "03AD54"
    "28"
    "9A00"
    "9900";
const char* kConsoleCp =
    "03AD54"
    "28"
    "8B00"
    "9900";

// Loads one record laid out by hand, checks it through the getters and expects the save to give
// the same layout back. The order of the pieces is the order of the fields in the file, so a field
// added, dropped or moved on either side breaks the test.
TEST_F(RemoteSourceFileTest, RemoteConsoleSourceLoadsAndSavesItsFieldsWithTheLogin) {
  const std::vector<Piece> record = {
      Plain(FileHeader(1)),
      Plain("\x06" + Str("Far") + I32(700) + Zeros(12)),  // kind, name, interval, 3 reserved
      Plain(Zeros(16)),                                   // the list source: no cameras kept
      Plain(Str("10.0.0.9")),                             // host
      Hex(kLoginAd, "ad"),                                // login
      Hex(kPasswordPw, "pw"),                             // password
      Plain(I32(5435) + Zeros(16)),                       // port, 4 reserved
      Plain(Zeros(16)),                                   // end of the file
  };
  Load(Join(record));
  ASSERT_FALSE(harness.Manager().IsLoadIncomplete());
  ASSERT_EQ(harness.Manager().SourceCount(), 1);
  auto* source = dynamic_cast<TRwcVideoSource*>(harness.Manager().GetSource(0).get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetSourceKind(), 6);
  EXPECT_EQ(source->GetName(), "Far");
  // The file holds 700 and the source reports 300, yet the comparison below expects 700 to be
  // written back. The stored interval and the reported one are thus not the same value.
  EXPECT_EQ(source->GetInterval(), 300);
  EXPECT_EQ(source->GetCameraCount(), 0);
  EXPECT_EQ(source->GetLogin(), "ad");
  EXPECT_EQ(source->GetRwcClient()->GetHost(), "10.0.0.9");
  EXPECT_EQ(source->GetRwcClient()->GetPort(), 5435);
  EXPECT_EQ(source->GetRwcClient()->GetPassword(), "pw");
  // The login is kept, not saved empty: the far service never runs without one.
  ExpectSavedAs(Saved(), record);
  // An empty name makes the source build one from its host. This comes after the comparison
  // because it changes what would be saved.
  source->SetName("");
  EXPECT_EQ(source->GetName(), "RWC - 10.0.0.9");
}

// This record holds two logins: the relay's user and password before the port, and the console's
// after the server name. The console's login and both passwords are checked only through the saved
// bytes.
TEST_F(RemoteSourceFileTest, RelaySourceLoadsAndSavesEveryField) {
  const std::vector<Piece> record = {
      Plain(FileHeader(1)),
      Plain("\x07" + Str("Relay") + I32(900) + Zeros(12)),
      Plain(Zeros(16)),
      Plain(Str("relay.example")),  // host
      Hex(kUserVw, "vw"),           // relay user
      Hex(kRelayRp, "rp"),          // relay password
      Plain(I32(5430)),             // port
      Plain(Str("ACC")),            // account code
      Plain(Str("srv")),            // server name
      Hex(kLoginAd, "ad"),          // console login
      Hex(kConsoleCp, "cp"),        // console password
      Plain(Zeros(16)),             // 4 reserved
      Plain(Zeros(16)),
  };
  Load(Join(record));
  ASSERT_FALSE(harness.Manager().IsLoadIncomplete());
  ASSERT_EQ(harness.Manager().SourceCount(), 1);
  auto* source = dynamic_cast<TRlyVideoSource*>(harness.Manager().GetSource(0).get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetSourceKind(), 7);
  TRlyClient* client = source->GetRlyClient();
  EXPECT_EQ(client->GetHost(), "relay.example");
  EXPECT_EQ(client->GetPort(), 5430);
  EXPECT_EQ(client->GetUser(), "vw");
  EXPECT_EQ(client->GetAccountCode(), "ACC");
  EXPECT_EQ(client->GetFilter(), "srv");
  // The server name from the file is seen in two places: on the source and as the filter of its
  // relay client.
  EXPECT_EQ(source->GetServerName(), "srv");
  ExpectSavedAs(Saved(), record);
  source->SetName("");
  // Here the built name joins host, account code and relay user.
  EXPECT_EQ(source->GetName(), "RLY - relay.example/ACC/vw");
}

TEST_F(RemoteSourceFileTest, AShortRemoteRecordStopsTheLoad) {
  // The record breaks off after the host, so login, password and port are missing. The exception
  // reaches the caller, and the manager also remembers that the load was not complete.
  EXPECT_EQ(ErrorMessageOf([&] {
              Load(FileHeader(1) + "\x06" + Str("Far") + I32(700) + Zeros(12) + Zeros(16) + Str("10.0.0.9"));
            }),
            "Stream I/O error");
  EXPECT_TRUE(harness.Manager().IsLoadIncomplete());
}

TEST(RemoteCamera, StatusIconFollowsTheFarRecord) {
  TRemoteSourceHarness harness;
  auto source = std::make_shared<TRwcVideoSource>(&harness.Manager());
  TRwcCamera camera(source.get());
  struct Case {
    bool detecting, recording, onMotion;
    uint8_t status;
  };
  // The on-motion flag decides between 2 and 4 while the camera detects and records. Without
  // detection, recording gives 3 only when it does not depend on motion; otherwise the status is
  // 0.
  for (const Case& c : {Case{true, false, true, 1}, Case{true, true, true, 2}, Case{true, true, false, 4},
                        Case{false, true, false, 3}, Case{false, true, true, 0}, Case{false, false, false, 0}}) {
    TCameraStatusRec r;
    r.IsDetecting = c.detecting;
    r.Recording = c.recording;
    r.RecordOnMotion = c.onMotion;
    camera.TakeRecord("Gate", r);
    EXPECT_EQ(camera.GetStatus(), c.status) << c.detecting << c.recording << c.onMotion;
    EXPECT_EQ(camera.IsRecording(), c.recording);
    EXPECT_EQ(camera.IsDetecting(), c.detecting);
  }
  source->Free();
}

TEST(RemoteCamera, OnlyNameIntervalAndTheThreeFlagsCountAsAChange) {
  TRemoteSourceHarness harness;
  auto source = std::make_shared<TRwcVideoSource>(&harness.Manager());
  TRwcCamera camera(source.get());
  TCameraStatusRec base;
  base.Name = "Gate";
  base.PollInterval = 500;
  camera.TakeRecord("Gate", base);
  struct Case {
    const char* what;
    std::function<void(TCameraStatusRec&, std::string&)> change;
    bool changed;
  };
  // The order matters for the last case: the check after the loop reads the full id that it leaves
  // behind. That id is taken over even though TakeRecord returns false for it.
  const std::vector<Case> cases = {
      {"name", [](TCameraStatusRec&, std::string& n) { n = "Gate 2"; }, true},
      {"interval", [](TCameraStatusRec& r, std::string&) { r.PollInterval = 1000; }, true},
      {"recording", [](TCameraStatusRec& r, std::string&) { r.Recording = true; }, true},
      {"detecting", [](TCameraStatusRec& r, std::string&) { r.IsDetecting = true; }, true},
      {"active", [](TCameraStatusRec& r, std::string&) { r.Active = true; }, true},
      {"zones", [](TCameraStatusRec& r, std::string&) { r.ZoneMask = 3; }, false},
      {"full id", [](TCameraStatusRec& r, std::string&) { r.FullId = "far/Gate/7"; }, false},
  };
  for (const Case& c : cases) {
    // Puts the camera back to the base record, so that each case differs from the previous state
    // in one field only.
    camera.TakeRecord("Gate", base);
    TCameraStatusRec r = base;
    std::string name = "Gate";
    c.change(r, name);
    EXPECT_EQ(camera.TakeRecord(name, r), c.changed) << c.what;
  }
  // The alarm names the camera by its far identity.
  EXPECT_EQ(camera.GetAlarm().GetCameraName(), "far/Gate/7");
  source->Free();
}

TEST(RemoteSourceKinds, TheServerLayerAddsKindsSixAndSevenToTheGlobalRegistry) {
  EnsureRemoteVideoSourceKinds();
  EnsureRemoteVideoSourceKinds();  // once per process
  // The kind is converted to int because a uint8_t would be printed as a character.
  for (uint8_t kind = 1; kind <= 7; ++kind) EXPECT_TRUE(VideoSourceKinds().Find(kind) != nullptr) << int(kind);
}

// The kinds of a description are numbered differently from those of a source: description kind 3
// gives the source of kind 6, and kind 4 that of kind 7.
TEST(RemoteSourceDescriptions, KindsThreeAndFourBuildTheRemoteSources) {
  TRemoteSourceHarness harness;
  TVdsCheckConnectionPacket direct;
  direct.SetKind3("10.1.1.1", "admin", "secret", 5435);
  TVideoSourcePtr built = CreateRemoteSourceOfDescription(harness.Manager(), direct);
  auto* rwc = dynamic_cast<TRwcVideoSource*>(built.get());
  ASSERT_NE(rwc, nullptr);
  EXPECT_EQ(rwc->GetLogin(), "admin");
  EXPECT_EQ(rwc->GetRwcClient()->GetHost(), "10.1.1.1");
  EXPECT_EQ(rwc->GetRwcClient()->GetPort(), 5435);
  EXPECT_EQ(rwc->GetRwcClient()->GetPassword(), "secret");
  // Building a source does not start it; that is left to the caller.
  EXPECT_FALSE(rwc->IsActive());
  built->Free();

  TVdsCheckConnectionPacket relay;
  // The arguments are account code, host, relay user, relay password, server name, console login,
  // console password and port. Most are plain strings, so a swapped pair would compile; the checks
  // below catch it for the account, server name, user and host.
  relay.SetKind4("ACC", "relay.example", "viewer", "relaypw", "srv", "admin", "consolepw", 5430);
  built = CreateRemoteSourceOfDescription(harness.Manager(), relay);
  auto* rly = dynamic_cast<TRlyVideoSource*>(built.get());
  ASSERT_NE(rly, nullptr);
  EXPECT_EQ(rly->GetRlyClient()->GetAccountCode(), "ACC");
  EXPECT_EQ(rly->GetRlyClient()->GetFilter(), "srv");
  EXPECT_EQ(rly->GetRlyClient()->GetUser(), "viewer");
  EXPECT_EQ(rly->GetRlyClient()->GetHost(), "relay.example");
  built->Free();

  TVdsCheckConnectionPacket server;
  // The same function also accepts a description of kind 2, which gives a TKesmarVideoSource.
  server.SetKind2("10.2.2.2", "pw", 9000);
  built = CreateRemoteSourceOfDescription(harness.Manager(), server);
  EXPECT_TRUE(dynamic_cast<TKesmarVideoSource*>(built.get()) != nullptr);
  built->Free();
}

}  // namespace
}  // namespace vistrel
