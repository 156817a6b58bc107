/*
 * Checks the configuration store kept in vistrel.ini: defaults, limits, scrambled credentials,
 * damaged input, folders and the autostart entry. The fixture points the home folder into a
 * temporary directory, and each case either writes the file itself or lets TVRavUvefig write it,
 * then compares getters and file bytes. Two kinds of access matter throughout: the Read and Write
 * calls by key work on the file at once, while the mail, sound and similar getters answer from
 * cached values that change through their own setters or at Reload. Several instances, also in
 * different processes, share state only through the file.
 */
#include "core/base/VRavUvefig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/base/Scrambler.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ErrorMessageOf;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileBytes;

// The section name is a whole registry-like path. ReadsAHandWrittenFile shows that its letter case
// does not matter.
const std::string kCmnHeader = "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\n";

// The order of the members matters: home must be declared before the two ScopedEnv members,
// because their initialisers use its path. A test therefore has the environment in place before it
// constructs a TVRavUvefig.
class VRavUvefigTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv xdgEnv{"XDG_CONFIG_HOME", home.Path() + "/xdg"};
  std::string IniPath() const { return home.File("vistrel.ini"); }
  // Replaces the whole file, so settings from an earlier step do not survive into the next case.
  void WriteCommon(const std::string& lines) { WriteFileBytes(IniPath(), kCmnHeader + lines); }
};

// A missing file gives 0, so comparing with 0600 or 0700 also proves that the file or folder
// exists.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(VRavUvefigTest, DefaultsWithNoFile) {
  TVRavUvefig cfg;
  using Value = std::variant<bool, int32_t, std::string>;
  struct Case {
    const char* key;
    // The alternative held here chooses the reader below. A plain "" becomes a string only under
    // the newer variant rules; a library with the older ones would pick bool.
    Value expected;
  };
  const Case cases[] = {
      {"RK_VISTREL_STD", ""},
      {"RK_VISTREL_STDB", ""},
      {"RK_VTS_MHS", 5},
      {"RK_VTS_DOR", false},
      {"RK_VTS_DOE", false},
      {"RK_VTS_DOL", true},
      {"RK_VTS_DORD", 0},
      {"RK_VTS_FRE", false},
      {"RK_VTS_LDR", ""},
      {"RK_VTS_EMO", false},
      {"RK_VTS_SMP", "25"},
      {"RK_VTS_SEP", 25},
      {"RK_VTS_STATUSMAILOPTS", ""},
      {"RK_VTS_AMSE", false},
      {"RK_VTS_AEP", 25},
      {"RK_VTS_ASEN", false},
      {"RK_VTS_ADE", 0},
      {"RK_VTS_ALI", 0},
      {"RK_VTS_AMC", 0},
      {"RK_VTS_AMTM", 0},
      {"RK_VTS_ASHW", false},
      {"RK_VTS_IM", true},
      {"RK_VTS_RMM", false},
      {"RK_VTS_DYRE", false},
      {"RK_VTS_SYRE", false},
      {"RK_VTS_THC", 2},
      {"RK_VTS_CEB", false},
      {"RK_VTS_RWCPORT", 5435},
      {"RK_VTS_HTTPPORT", 5480},
      {"RK_VTS_RLYE", false},
      {"RK_VTS_RLYH", ""},
      {"RK_VTS_RLYPO", 0},
      {"RK_VTS_SFF", false},
      {"RK_VTS_FPP", 21},
      {"RK_VTS_FPPD", "/"},
      {"RK_VTS_FPI", 1},
      {"RK_VTS_FPPPA", false},
      {"RK_VTS_XSMTP", false},
      {"RK_VTS_XFTP", false},
      {"RK_VTS_XRLY", false},
      {"RK_VTS_XHTTP", false},
      {"RK_VTS_XV", 2},
      {"RK_VTS_XH", ""},
      {"RK_VTS_XP", 0},
      {"RK_VTS_LG", 0},
      {"RK_VTS_MFWD", 826},
      {"RK_VTS_MFHG", 500},
      {"RK_VTS_MFTP", 0},
      {"RK_VTS_MFLF", 0},
      {"RK_VTS_MFWST", 0},
      {"RK_VTS_TRW", 178},
      {"RK_VTS_TWNW", 320},
      {"RK_VTS_FSC", false},
      {"BANNER_LASTVERSION", ""},
      {"BANNER_LASTVERSION_EN", ""},
  };
  // Each key is read without an explicit default, so the value must come from the key table
  // itself.
  for (const Case& c : cases) {
    if (auto* b = std::get_if<bool>(&c.expected)) {
      EXPECT_EQ(cfg.ReadBool(c.key), *b) << c.key;
    } else if (auto* i = std::get_if<int32_t>(&c.expected)) {
      EXPECT_EQ(cfg.ReadInteger(c.key), *i) << c.key;
    } else {
      EXPECT_EQ(cfg.ReadString(c.key), std::get<std::string>(c.expected)) << c.key;
    }
  }
  // Every credential key reads as the empty text.
  const char* scrambled[] = {"RK_VTS_FSPS",   "RK_VTS_SMPU", "RK_VTS_SMPP", "RK_VTS_EMU",  "RK_VTS_EMPP",
                             "RK_VTS_AEU",    "RK_VTS_AEMP", "RK_VTS_URA",  "RK_VTS_URP",  "RK_VTS_CLO",
                             "RK_VTS_CPD",    "RK_VTS_HLO",  "RK_VTS_HPD",  "RK_VTS_RLYP", "RK_VTS_RLYFP",
                             "RK_VTS_RLYFCP", "RK_VTS_FPPS", "RK_VTS_XU",   "RK_VTS_XW"};
  for (const char* key : scrambled) {
    EXPECT_TRUE(TVRavUvefig::IsScrambledKey(key)) << key;
    EXPECT_EQ(cfg.ReadScrambled(key), "") << key;
  }
  int scrambledInTable = 0;
  // Every key in the list above was confirmed as scrambled; the matching count of 19 shows that
  // the table holds no further one.
  for (const auto& k : TVRavUvefig::CommonKeys()) scrambledInTable += k.Type == TVRavKeyType::Scrambled;
  EXPECT_EQ(scrambledInTable, 19);
  // 55 typed cases, 19 scrambled keys and 18 other texts make 92. Adding a key to the table means
  // extending this sum or one of the lists.
  EXPECT_EQ(TVRavUvefig::CommonKeys().size(), std::size(cases) + std::size(scrambled) + 18);  // + the other plain texts
  EXPECT_FALSE(TVRavUvefig::IsScrambledKey("RK_VTS_RLYU"));

  const TAlarmMailSettings alarm = cfg.GetAlarmMailSettings();
  EXPECT_EQ(alarm.Port, 25);
  // The joined text is empty only if all five parts are.
  EXPECT_EQ(alarm.Recipient + alarm.Sender + alarm.Host + alarm.User + alarm.Password, "");
  EXPECT_EQ(cfg.GetStatusMailSettings().Port, 25);
  EXPECT_TRUE(cfg.GetStatusMailOptions().none());
  EXPECT_FALSE(cfg.GetEmailOn());
  EXPECT_FALSE(cfg.IsAlarmMailReady());
  EXPECT_EQ(cfg.GetAlarmDelayMs(), 0);
  EXPECT_EQ(cfg.GetMinFreeSpacePercent(), 5);
  EXPECT_EQ(cfg.GetLanguage(), 0);
  // The default of RK_VTS_XV is 2, yet the answer is 0 because no proxy switch is on.
  EXPECT_EQ(cfg.GetSocksVersion(0), 0);
  EXPECT_EQ(cfg.GetPreviewStripWidth(), 320);
  EXPECT_EQ(cfg.GetRemoteServerPort(), 5432);
  EXPECT_EQ(cfg.GetEventFilePassword(), "");
  // An unknown key raises an error instead of reading as 0, so a mistyped name does not pass for a
  // default.
  EXPECT_EQ(ErrorMessageOf([&] { cfg.ReadInteger("RK_VTS_NOPE"); }), "Unknown configuration key: RK_VTS_NOPE");
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_SMP"), 25);      // the port stored as text
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_EMA"), 0);       // a text key whose default is ""
  EXPECT_FALSE(std::filesystem::exists(IniPath()));  // reading creates nothing

  // The first uix is 1, stored in the camera section.
  EXPECT_EQ(cfg.GetIniFileName(), IniPath());
  EXPECT_EQ(cfg.AllocCameraUix(), 1u);
  // Allocating a number is the first write here and creates the file, with just the section and
  // key it needs.
  EXPECT_EQ(ReadFileBytes(IniPath()), "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDM]\nRK_VISTREL_CUIX=1\n");
  EXPECT_EQ(ModeOf(IniPath()), 0600u);
}

// Where the configuration dialog starts from another value than a reader's default.
TEST(VRavUvefigKeys, DialogDefaults) {
  const std::map<std::string, std::string> dialog = {
      {"RK_VTS_DOR", "1"}, {"RK_VTS_DOE", "1"},  {"RK_VTS_DORD", "5"},     {"RK_VTS_FRE", "1"},   {"RK_VTS_ALI", "1"},
      {"RK_VTS_AMC", "1"}, {"RK_VTS_AMTM", "1"}, {"RK_VTS_RLYPO", "5430"}, {"RK_VTS_XP", "1080"},
  };
  size_t found = 0;
  for (const TVRavUvefigKey& k : TVRavUvefig::CommonKeys()) {
    const auto it = dialog.find(k.Name);
    if (it == dialog.end()) {
      // A key outside the map must have no dialog value, so a new one in the table has to be
      // entered here too.
      EXPECT_EQ(k.DialogDefault, nullptr) << k.Name;
      continue;
    }
    ++found;
    // Stops the test before a null pointer is turned into a string.
    ASSERT_NE(k.DialogDefault, nullptr) << k.Name;
    EXPECT_EQ(std::string(k.DialogDefault), it->second) << k.Name;
  }
  // Catches a name in the map that the key table does not contain, which the loop alone would pass
  // over.
  EXPECT_EQ(found, dialog.size());
}

TEST_F(VRavUvefigTest, UixCounterAtItsEnd) {
  struct Case {
    const char* stored;
    // Wider than the uint32_t result, so that -1 can mark exhaustion without clashing with a valid
    // number.
    int64_t next;  // -1: exhausted
  };
  // The stored value is the last number handed out. 1610612734 is 0x5FFFFFFE, so one more,
  // 0x5FFFFFFF, can follow; from there on, and for a negative value, allocation is refused. "$"
  // introduces a hexadecimal number.
  const Case cases[] = {{"41", 42}, {"1610612734", 0x5FFFFFFF}, {"1610612735", -1}, {"-1", -1}, {"$7FFFFFFF", -1}};
  for (const Case& c : cases) {
    const std::string file =
        std::string("[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDM]\nRK_VISTREL_CUIX=") + c.stored + "\n";
    WriteFileBytes(IniPath(), file);
    TVRavUvefig cfg;
    if (c.next >= 0) {
      EXPECT_EQ(cfg.AllocCameraUix(), static_cast<uint32_t>(c.next)) << c.stored;
      // The number just returned must also be the stored one, or the next call would hand it out
      // again.
      EXPECT_EQ(cfg.IniFile().ReadString(TVRavUvefig::SectionName("SK_VISTREL_VDM"), "RK_VISTREL_CUIX", ""),
                std::to_string(c.next));
    } else {
      EXPECT_EQ(ErrorMessageOf([&] { cfg.AllocCameraUix(); }), "Not possible to alloc a new camera uix") << c.stored;
      EXPECT_EQ(ReadFileBytes(IniPath()), file);  // the counter stays
    }
  }
  // The last one is handed out once, then never again.
  TVRavUvefig cfg;
  // The file changes after cfg was constructed, so the counter has to be read at the time of the
  // call.
  WriteFileBytes(IniPath(), "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDM]\nRK_VISTREL_CUIX=1610612734\n");
  EXPECT_EQ(cfg.AllocCameraUix(), 0x5FFFFFFFu);
  EXPECT_THROW(cfg.AllocCameraUix(), Exception);
}

TEST_F(VRavUvefigTest, StatusMailOptions) {
  struct Case {
    const char* line;   // nullptr: no key
    const char* flags;  // flag 0 first
  };
  // Character i sets flag i if it is a digit other than 0. "9205" gives 1101, a short text leaves
  // the remaining flags clear, and a fifth character is ignored.
  const Case cases[] = {
      {"RK_VTS_STATUSMAILOPTS=1010", "1010"},
      {"RK_VTS_STATUSMAILOPTS=1", "1000"},
      {nullptr, "0000"},
      {"RK_VTS_STATUSMAILOPTS=", "0000"},
      {"RK_VTS_STATUSMAILOPTS=0101", "0101"},
      {"RK_VTS_STATUSMAILOPTS=11111", "1111"},
      {"RK_VTS_STATUSMAILOPTS=9205", "1101"},
      {"rk_vts_statusmailopts=\"11\"", "1100"},
      // Not digits: cleared flags, the store still starts.
      {"RK_VTS_STATUSMAILOPTS=1x1-", "1010"},
      {"RK_VTS_STATUSMAILOPTS=abcd", "0000"},
  };
  for (const Case& c : cases) {
    WriteCommon(c.line ? std::string(c.line) + "\n" : "");
    TVRavUvefig cfg;
    const TStatusMailOptions flags = cfg.GetStatusMailOptions();
    std::string got;
    // Built by hand with flag 0 first; bitset's own to_string would print the highest flag first.
    for (size_t i = 0; i < 4; ++i) got += flags.test(i) ? '1' : '0';
    EXPECT_EQ(got, c.flags) << (c.line ? c.line : "absent");
  }
  TVRavUvefig cfg;
  TStatusMailOptions flags;
  flags.set(1).set(3);
  cfg.SetStatusMailOptions(flags);
  EXPECT_EQ(cfg.GetStatusMailOptions(), flags);
  EXPECT_EQ(cfg.ReadString("RK_VTS_STATUSMAILOPTS"), "0101");
  // The setter has changed both the cache and the file: the same flags come back after everything
  // is read again.
  cfg.Reload();
  EXPECT_EQ(cfg.GetStatusMailOptions(), flags);
}

TEST_F(VRavUvefigTest, ClampedKeys) {
  struct Case {
    std::string lines;
    int32_t language, alarmPort, smtpSocks, ftpSocks, relaySocks, strip;
  };
  // The language is held to 0..1 and an alarm port of 0 becomes 25. A proxy column is 0 while its
  // switch is off, otherwise RK_VTS_XV held to 0..2 plus one: 9 gives 3, -1 gives 1. The strip is
  // at most 160 times RK_VTS_THC: with 3, a width of 1000 becomes 480 and 100 stays. With 20000000
  // the product 3200000000 exceeds 32 bits and is held at INT32_MAX.
  const Case cases[] = {
      {"", 0, 25, 0, 0, 0, 320},
      {"RK_VTS_LG=7\nRK_VTS_AEP=0\nRK_VTS_XSMTP=1\nRK_VTS_XV=9\n", 1, 25, 3, 0, 0, 320},
      {"RK_VTS_LG=-3\nRK_VTS_AEP=2525\nRK_VTS_XSMTP=1\nRK_VTS_XV=-1\n", 0, 2525, 1, 0, 0, 320},
      {"RK_VTS_LG=1\nRK_VTS_XFTP=1\nRK_VTS_XV=0\nRK_VTS_THC=3\nRK_VTS_TWNW=1000\n", 1, 25, 0, 1, 0, 480},
      {"RK_VTS_XRLY=1\nRK_VTS_XV=1\nRK_VTS_THC=3\nRK_VTS_TWNW=100\n", 0, 25, 0, 0, 2, 100},
      {"RK_VTS_XRLY=1\nRK_VTS_XSMTP=0\nRK_VTS_THC=1\n", 0, 25, 0, 0, 3, 160},  // XV absent: 2 -> SOCKS 5
      {"RK_VTS_XSMTP=1\nRK_VTS_XV=2147483647\nRK_VTS_THC=20000000\nRK_VTS_LG=2147483647\n", 1, 25, 3, 0, 0, INT32_MAX},
  };
  for (const Case& c : cases) {
    WriteCommon(c.lines);
    TVRavUvefig cfg;
    EXPECT_EQ(cfg.GetLanguage(), c.language) << c.lines;
    EXPECT_EQ(cfg.GetAlarmMailSettings().Port, c.alarmPort) << c.lines;
    EXPECT_EQ(cfg.GetSocksVersion(0), c.smtpSocks) << c.lines;
    EXPECT_EQ(cfg.GetSocksVersion(1), c.ftpSocks) << c.lines;
    EXPECT_EQ(cfg.GetSocksVersion(2), c.relaySocks) << c.lines;
    // Only 0, 1 and 2 name a service; the numbers next to that range answer 0 even when a proxy
    // version is set.
    EXPECT_EQ(cfg.GetSocksVersion(3), 0) << c.lines;
    EXPECT_EQ(cfg.GetSocksVersion(-1), 0) << c.lines;
    EXPECT_EQ(cfg.GetPreviewStripWidth(), c.strip) << c.lines;
  }
}

TEST_F(VRavUvefigTest, PlainOrDamagedValueUnderScrambledKeyReadsEmpty) {
  // "03AD54C8095A2B5A" is "Ab" with base 200.
  WriteCommon(
      "RK_VMI_VCG=eblmam\nIL_DTD_MSH=59IS37O9480M5K3S\nWS_WPB_YES=pueau\nMY_VTR_WOGQ=64wl87z9800d2k1i\n"
      "RK_VTS_XU=plainuser\nRK_VTS_XW=03AD54ZZ\nRK_VTS_XH=proxy.example\nRK_VTS_XP=1080\n");
  TVRavUvefig cfg;
  // Clear text under a credential key is dropped, not passed on as if it were the password.
  EXPECT_EQ(cfg.ReadScrambled("RK_VTS_CPD"), "");
  // After the prefix 03AD54 comes the base C8, which is 200. "A" is 65 + 200 = 265, kept as 09;
  // "b" at position 1 is 98 + 200 + 1 = 299, kept as 2B. The 5A after each is filler.
  EXPECT_EQ(cfg.ReadScrambled("RK_VTS_CLO"), "Ab");
  const TAlarmMailSettings alarm = cfg.GetAlarmMailSettings();
  EXPECT_EQ(alarm.User, "");
  // The stored text differs from the valid one above only in its lower-case hex digits, and that
  // is enough to make it unreadable.
  EXPECT_EQ(alarm.Password, "");
  TSocksSettings socks;
  cfg.GetSocksInfo(socks);
  // The plain keys of the same group are still delivered when the credentials beside them are
  // damaged.
  EXPECT_EQ(socks.Host, "proxy.example");
  EXPECT_EQ(socks.UserName, "");
  EXPECT_EQ(socks.Password, "");
  EXPECT_EQ(socks.Port, 1080);
}

// A damaged or cut file is used with defaults, and each value that could not be read
// is named with the file, the key and what is used instead (a credential's text is
// never repeated); a sound file says nothing.
TEST_F(VRavUvefigTest, DamagedValuesAreNamedWithTheValueUsedInstead) {
  // The file ends in the middle of a key, which together with the binary line makes the two lines
  // that are no setting. The "E" is written as \x45 because a letter E directly after \x7F would
  // be read as part of that escape.
  WriteCommon(
      "RK_VTS_AEP=abc\nRK_VTS_DOL=ano\nRK_VTS_CPD=secret\nRK_VTS_MHS=12\nRK_VTS_AEH=smtp.example.cz\n"
      "RK_VTS_XP=\x01\x80" +
      std::string(50, '9') + "\nRK_VTS_CLO=03AD54C8095A2B5A\n\x7F\x45LF\x02\nRK_VTS_AM");
  TVRavUvefig cfg;
  std::vector<std::string> lines = cfg.DamagedValues();
  // Sorted so that the order of the reports does not matter; the digit 2 sorts before the key
  // names.
  std::sort(lines.begin(), lines.end());
  const std::string file = IniPath() + ": ";
  // Unprintable bytes appear as "?". The port value has 52 bytes and is cut to 40 characters: two
  // question marks, 38 nines, then the dots.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       file + "2 line(s) that are no setting are ignored, the first \"?ELF?\"",
                       file + "RK_VTS_AEP = \"abc\" is not a number; 25 is used",
                       file + "RK_VTS_CPD is not in its scrambled form; an empty value is used",
                       file + "RK_VTS_DOL = \"ano\" is not a number; 1 is used",
                       file + "RK_VTS_XP = \"??" + std::string(38, '9') + "...\" is not a number; 0 is used",
                   }));
  // What is used is what was said.
  EXPECT_EQ(cfg.GetAlarmMailSettings().Port, 25);
  EXPECT_TRUE(cfg.ReadBool("RK_VTS_DOL"));
  EXPECT_EQ(cfg.GetMinFreeSpacePercent(), 12);

  // A valid scrambled credential, an empty value, a comment and a blank line are all regular
  // content and give no report.
  WriteCommon("RK_VTS_AEP=2525\nRK_VTS_DOL=0\nRK_VTS_CLO=03AD54C8095A2B5A\nRK_VTS_AEH=\n; a comment\n\n");
  EXPECT_EQ(cfg.DamagedValues(), std::vector<std::string>{});
  // A missing file means defaults, not damage, so it gives no report either.
  RemoveFile(IniPath());
  EXPECT_EQ(cfg.DamagedValues(), std::vector<std::string>{});
}

TEST_F(VRavUvefigTest, CredentialsAreWrittenScrambledOnly) {
  TVRavUvefig cfg;
  cfg.WriteScrambled("RK_VTS_CPD", "heslo");
  const std::string stored = cfg.ReadString("RK_VTS_CPD", "");
  EXPECT_EQ(stored.substr(0, 6), "03AD54");
  // Six digits of prefix, two for the base and four for each of the five letters: 28 in all.
  EXPECT_EQ(stored.size(), 6u + 4 * 5 + 2);
  EXPECT_EQ(ReadFileBytes(IniPath()).find("heslo"), std::string::npos);
  // The key is found in lower case too, and is still treated as scrambled.
  EXPECT_EQ(cfg.ReadScrambled("rk_vts_cpd"), "heslo");
  // A clear value never reaches the file, and the refusal does not repeat it.
  const std::string message = ErrorMessageOf([&] { cfg.WriteString("RK_VTS_CPD", "topsecret"); });
  EXPECT_EQ(message, "Credentials are stored only in scrambled form");
  EXPECT_EQ(ReadFileBytes(IniPath()).find("topsecret"), std::string::npos);
  cfg.WriteString("RK_VTS_CPD", "");  // clearing is allowed
  EXPECT_EQ(cfg.ReadScrambled("RK_VTS_CPD"), "");
  cfg.WriteString("RK_VTS_RLYU", "login");  // a plain key
  EXPECT_EQ(cfg.ReadString("RK_VTS_RLYU"), "login");
}

TEST_F(VRavUvefigTest, WriteValuesStoresAllOrNothing) {
  WriteCommon("RK_VTS_MHS=7\n");
  TVRavUvefig cfg;
  // WriteValues takes texts as they will stand in the file, so the caller has to scramble a
  // credential beforehand.
  cfg.WriteValues({{"RK_VTS_MHS", "9"}, {"RK_VTS_FRE", "1"}, {"RK_VTS_CPD", ScrambleToHex("heslo")}});
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_MHS"), 9);
  EXPECT_TRUE(cfg.ReadBool("RK_VTS_FRE"));
  EXPECT_EQ(cfg.ReadScrambled("RK_VTS_CPD"), "heslo");
  // A credential in the clear refuses the whole batch: the other key stays as it was.
  const std::string before = ReadFileBytes(IniPath());
  // The valid key comes first in the batch, so every value must be checked before the first one is
  // written.
  EXPECT_EQ(ErrorMessageOf([&] {
              cfg.WriteValues({{"RK_VTS_MHS", "11"}, {"RK_VTS_CLO", "admin"}});
            }),
            "Credentials are stored only in scrambled form");
  EXPECT_EQ(ReadFileBytes(IniPath()), before);
}

TEST_F(VRavUvefigTest, SocksTextsAreCut) {
  TVRavUvefig cfg;
  std::string czech;
  // 250 characters but 500 bytes. This text must survive whole while 300 plain letters are cut to
  // 255, so the limit counts characters, not bytes.
  for (int i = 0; i < 250; ++i) czech += "\xC5\xBE";  // 250 x "ž"
  cfg.WriteString("RK_VTS_XH", std::string(300, 'h'));
  cfg.WriteScrambled("RK_VTS_XU", czech);
  // 300 times "A", laid out by hand (more than ScrambleString takes): base 0, byte 65 + i, filler 0.
  std::string hex = "03AD5400";
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 300; ++i) {
    // Each stored byte is the letter plus its position, modulo 256: from i = 191 on, 65 + i wraps
    // round to 0, and reading must undo that wrap.
    const int b = (65 + i) & 0xFF;
    hex += {kDigits[b >> 4], kDigits[b & 15], '0', '0'};
  }
  // WriteString accepts a credential key here because the text is already in scrambled form.
  cfg.WriteString("RK_VTS_XW", hex);
  TSocksSettings socks;
  cfg.GetSocksInfo(socks);
  EXPECT_EQ(socks.Host, std::string(255, 'h'));
  EXPECT_EQ(socks.UserName, czech);
  EXPECT_EQ(socks.Password, std::string(255, 'A'));
}

TEST_F(VRavUvefigTest, CachedSettings) {
  int reloads = 0;
  TVRavUvefig* seen = nullptr;
  // The callback refers to reloads and seen, which are declared before cfg and so outlive it.
  TVRavUvefig cfg([&](TVRavUvefig& c) {
    ++reloads;
    seen = &c;
  });
  // Setting the value already in force must not even create the file.
  cfg.SetEmailOn(false);  // unchanged: nothing written
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
  cfg.SetEmailOn(true);
  EXPECT_TRUE(cfg.GetEmailOn());
  EXPECT_TRUE(cfg.ReadBool("RK_VTS_EMO"));
  cfg.SetAlarmSoundFile("/usr/share/sounds/alarm.wav");
  cfg.SetAlarmSoundEnabled(true);
  cfg.SetAliValue(3);
  cfg.SetAmcValue(10);
  cfg.SetAmtmValue(5);
  // These setters change the cache at once, so no Reload is needed before the getters; the
  // ReadInteger below confirms that the file was written as well.
  EXPECT_EQ(cfg.GetAlarmSoundFile(), "/usr/share/sounds/alarm.wav");
  EXPECT_TRUE(cfg.GetAlarmSoundEnabled());
  EXPECT_EQ(cfg.GetAliValue(), 3);
  EXPECT_EQ(cfg.GetAmcValue(), 10);
  EXPECT_EQ(cfg.GetAmtmValue(), 5);
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_AMC"), 10);

  // The group setters write the keys; the cache follows at Reload.
  cfg.SetAlarmMailEnabled(true);
  cfg.SetAlarmMailSettings("to@example.cz", "from@example.cz", "smtp.example.cz", 587);
  cfg.SetStatusMailSettings("info@example.cz", "vts@example.cz", "mail.example.cz", 2525);
  // The cached addresses are still empty, so alarm mail is not ready, although reading the port by
  // key already gives 587.
  EXPECT_FALSE(cfg.IsAlarmMailReady());
  EXPECT_EQ(cfg.GetStatusMailSettings().Host, "");
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_AEP"), 587);
  cfg.WriteScrambled("RK_VTS_AEU", "user");
  cfg.WriteScrambled("RK_VTS_AEMP", "pass");
  cfg.WriteInteger("RK_VTS_ADE", 3000000);
  cfg.Reload();
  // One call after one Reload: constructing the object did not trigger the callback.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(seen, &cfg);
  EXPECT_TRUE(cfg.IsAlarmMailReady());
  const TAlarmMailSettings alarm = cfg.GetAlarmMailSettings();
  EXPECT_EQ(alarm.Recipient, "to@example.cz");
  EXPECT_EQ(alarm.Sender, "from@example.cz");
  EXPECT_EQ(alarm.Host, "smtp.example.cz");
  EXPECT_EQ(alarm.Port, 587);
  EXPECT_EQ(alarm.User, "user");
  EXPECT_EQ(alarm.Password, "pass");
  const TStatusMailSettings status = cfg.GetStatusMailSettings();
  EXPECT_EQ(status.Recipient, "info@example.cz");
  EXPECT_EQ(status.Sender, "vts@example.cz");
  EXPECT_EQ(status.Host, "mail.example.cz");
  EXPECT_EQ(status.Port, 2525);
  // 3000000 seconds times 1000 exceeds the 32-bit maximum of 2147483647, so the delay has to be
  // computed in 64 bits.
  EXPECT_EQ(cfg.GetAlarmDelayMs(), 3000000000LL);

  // Ready needs the flag and all three addresses.
  for (const char* key : {"RK_VTS_AEA", "RK_VTS_AES", "RK_VTS_AEH"}) {
    // The old text is written back at the end of each round, so the next round lacks just one
    // address.
    const std::string old = cfg.ReadString(key);
    cfg.WriteString(key, "");
    cfg.Reload();
    EXPECT_FALSE(cfg.IsAlarmMailReady()) << key;
    cfg.WriteString(key, old);
  }
  cfg.SetAlarmMailEnabled(false);
  EXPECT_FALSE(cfg.IsAlarmMailReady());
  cfg.SetLanguage(1);
  EXPECT_EQ(cfg.GetLanguage(), 1);
}

TEST_F(VRavUvefigTest, SecondInstanceWriteIsVisible) {
  TVRavUvefig first;
  TVRavUvefig second;
  // Both objects exist before the first write, so neither can have picked up these values at
  // construction.
  first.WriteInteger("RK_VTS_RWCPORT", 6000);
  EXPECT_EQ(second.ReadInteger("RK_VTS_RWCPORT"), 6000);
  second.WriteInteger("RK_VTS_RWCPORT", 6001);
  EXPECT_EQ(first.ReadInteger("RK_VTS_RWCPORT"), 6001);
  // The counter lives in the file, so numbers alternate between the instances without a repeat.
  EXPECT_EQ(first.AllocCameraUix(), 1u);
  EXPECT_EQ(second.AllocCameraUix(), 2u);
  EXPECT_EQ(first.AllocCameraUix(), 3u);
  first.SetAlarmSoundFile("/a.wav");
  // The sound file name is cached, so unlike the port above it becomes visible to the other
  // instance only through Reload.
  second.Reload();
  EXPECT_EQ(second.GetAlarmSoundFile(), "/a.wav");

  // Another process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the test framework and the fixture's destructors run only
  // in the parent. Its exit code tells the outcome: 0 for the expected number 4, 2 for another
  // number, 1 for an exception.
  if (child == 0) {
    int rc = 1;
    try {
      TVRavUvefig cfg;
      cfg.WriteString("RK_VTS_AEH", "child.example");
      rc = cfg.AllocCameraUix() == 4 ? 0 : 2;
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  // Waiting for the child ensures that its writes are complete before the parent reads the file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(first.ReadString("RK_VTS_AEH"), "child.example");
  EXPECT_EQ(second.AllocCameraUix(), 5u);
}

TEST_F(VRavUvefigTest, ReadsAHandWrittenFile) {
  // Collects what people type: CRLF line ends, other letter case in section and keys, blanks or a
  // tab around values, both kinds of quotes, and a setting switched off by a semicolon.
  const std::string file =
      "; Vistrel - written by hand\r\n"
      "\r\n"
      "[\\SOFTWARE\\brovik-cz\\VISTREL\\sk_vistrel_cmn]\r\n"
      "  rk_vts_mhs = 12  \r\n"
      "RK_VTS_AEH = \"smtp.example.cz\"\r\n"
      "RK_VTS_AEA='alarm@example.cz'\r\n"
      "Rk_Vts_Aes=vts@example.cz\r\n"
      "RK_VTS_AMSE = 1\r\n"
      "; RK_VTS_CEB=1\r\n"
      "\r\n"
      "RK_VTS_RWCPORT=\t5436\r\n"
      "RK_VTS_ALS=\"/home/op/Zvuky/poplach \xC4\x8D.wav\"\r\n"
      "RK_VTS_FPPD=\"\"\r\n"
      "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\r\n"
      "00000001=1\r\n"
      "00000002=0\r\n";
  WriteFileBytes(IniPath(), file);
  TVRavUvefig cfg;
  EXPECT_EQ(cfg.GetMinFreeSpacePercent(), 12);
  EXPECT_TRUE(cfg.IsAlarmMailReady());
  EXPECT_EQ(cfg.GetAlarmMailSettings().Host, "smtp.example.cz");
  EXPECT_EQ(cfg.GetAlarmMailSettings().Recipient, "alarm@example.cz");
  EXPECT_FALSE(cfg.ReadBool("RK_VTS_CEB"));
  EXPECT_EQ(cfg.ReadInteger("RK_VTS_RWCPORT"), 5436);
  EXPECT_EQ(cfg.GetAlarmSoundFile(), "/home/op/Zvuky/poplach \xC4\x8D.wav");
  EXPECT_EQ(cfg.ReadString("RK_VTS_FPPD"), "");  // present but empty: not the default
  const auto sources = cfg.IniFile().ReadSectionValues(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_VDMR));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (std::pair<std::string, std::string>{"00000001", "1"}));
  // A write keeps the hand-made comments.
  cfg.WriteBool("RK_VTS_CEB", true);
  const std::string after = ReadFileBytes(IniPath());
  // The original had "\r\n" here, so finding the text directly followed by "\n" shows that a write
  // also turns the line ends into plain ones.
  EXPECT_NE(after.find("; Vistrel - written by hand\n"), std::string::npos);
  EXPECT_NE(after.find("; RK_VTS_CEB=1\n"), std::string::npos);
  // The new key goes behind the last line of its own section, before the next header, and the
  // quoted empty value stays as it was typed.
  EXPECT_NE(after.find("RK_VTS_FPPD=\"\"\nRK_VTS_CEB=1\n[\\software"), std::string::npos);
  EXPECT_TRUE(cfg.ReadBool("RK_VTS_CEB"));
}

TEST_F(VRavUvefigTest, Folders) {
  TVRavUvefig cfg;
  EXPECT_EQ(TVRavUvefig::GetSectionPrefix(), "\\software\\Brovik-cz\\Vistrel\\");
  EXPECT_EQ(cfg.GetProgramDir(), ProgramDir());
  EXPECT_EQ(cfg.GetDataDir(), home.Path() + "/data");
  // The folder was not there before, so GetDataDir itself must have created it, open to its owner
  // only.
  EXPECT_EQ(ModeOf(home.Path() + "/data"), 0700u);
  EXPECT_EQ(cfg.GetStorageDir(), home.Path() + "/data/frms");
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/data/frms"));
  EXPECT_EQ(cfg.GetStorageDir2(), cfg.GetStorageDir());
  // Unlike the storage folder, the backup folder has no default: an empty text means that none is
  // set.
  EXPECT_EQ(cfg.GetBackupDir(), "");
  cfg.WriteString("RK_VISTREL_STD", home.Path() + "/rec/a");
  cfg.WriteString("RK_VISTREL_STDB", home.Path() + "/rec/b");
  EXPECT_EQ(cfg.GetStorageDir(), home.Path() + "/rec/a");
  EXPECT_EQ(cfg.GetBackupDir2(), home.Path() + "/rec/b");
  // The common parent folder rec did not exist either, so missing levels are created along with
  // the configured folder.
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/rec/a"));
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/rec/b"));

  // Log files: the home folder unless a folder is set; one file per local day.
  EXPECT_EQ(cfg.GetLogDir(), home.Path());
  EXPECT_EQ(cfg.GetLogFileMask(), "vts_*.log");
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    return std::string(date);
  };
  // The date is taken before and after the call, so a run that crosses midnight still matches one
  // of the two names.
  const std::string before = today();
  const std::string name = cfg.GetLogFileName();
  const std::string after = today();
  EXPECT_TRUE(name == home.Path() + "/vts_" + before + ".log" || name == home.Path() + "/vts_" + after + ".log")
      << name;
  cfg.WriteString("RK_VTS_LDR", home.Path() + "/logs/x/");
  const std::string inFolder = cfg.GetLogFileName();
  // The slash at the end of the configured folder must not be doubled in the file name.
  EXPECT_EQ(inFolder.rfind(home.Path() + "/logs/x/vts_", 0), 0u) << inFolder;
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/logs/x"));
}

TEST(DesktopExec, QuotesTheProgramPath) {
  struct Case {
    std::string path, line;
  };
  // Two layers of escaping apply. Inside the quotes a backslash goes before a quote, backslash,
  // dollar or backtick, and then every backslash is doubled because the entry's value is itself an
  // escaped string. A single backslash thus becomes four. A percent sign is doubled, since it
  // would otherwise start a field code such as %u.
  const Case cases[] = {
      {"/opt/vistrel/vistrel", "\"/opt/vistrel/vistrel\""},
      {"/opt/my programs/vistrel", "\"/opt/my programs/vistrel\""},
      {"/a\"b", "\"/a\\\\\"b\""},        // file: "/a\\"b"
      {"/a\\b", "\"/a\\\\\\\\b\""},      // file: "/a\\\\b"
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},  // file: "/a\\$b\\`c"
      {"/100%/v", "\"/100%%/v\""},
      {"/\xC5\xBElu\xC5\xA5", "\"/\xC5\xBElu\xC5\xA5\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteDesktopExecArgument(c.path), c.line) << c.path;
  // A line break cannot stand inside the single Exec line, so such a path is refused.
  EXPECT_EQ(ErrorMessageOf([] { QuoteDesktopExecArgument("/a\nb"); }), "Program path not usable for autostart");
}

TEST_F(VRavUvefigTest, Autostart) {
  TVRavUvefig cfg;
  const std::string entry = home.Path() + "/xdg/autostart/Vistrel.desktop";
  EXPECT_EQ(TVRavUvefig::GetAutostartFileName(), entry);
  EXPECT_FALSE(cfg.IsAutostart());
  // Removing an entry that does not exist must pass without an error.
  cfg.RemoveAutostart();  // nothing to remove
  cfg.AddAutostart();
  EXPECT_TRUE(cfg.IsAutostart());
  EXPECT_EQ(ReadFileBytes(entry),
            "[Desktop Entry]\nType=Application\nName=Vistrel\nExec=" + QuoteDesktopExecArgument(ProgramPath()) +
                "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // An existing entry is left as it is.
  WriteFileBytes(entry, "[Desktop Entry]\nExec=/elsewhere\n");
  cfg.AddAutostart();
  EXPECT_EQ(ReadFileBytes(entry), "[Desktop Entry]\nExec=/elsewhere\n");
  cfg.RemoveAutostart();
  EXPECT_FALSE(cfg.IsAutostart());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(VRavUvefigTest, AutostartFolderWithoutXdgConfigHome) {
  // Replaces the fixture's value. The XDG rules accept only absolute paths, so the folder falls
  // back to .config under HOME.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
  ScopedEnv userHome("HOME", home.Path() + "/user");
  EXPECT_EQ(TVRavUvefig::GetAutostartFileName(), home.Path() + "/user/.config/autostart/Vistrel.desktop");
  TVRavUvefig cfg;
  cfg.AddAutostart();
  // Nothing created the user folder before, so AddAutostart has to make the whole chain of
  // folders.
  EXPECT_TRUE(std::filesystem::exists(home.Path() + "/user/.config/autostart/Vistrel.desktop"));
}

}  // namespace
}  // namespace vistrel
