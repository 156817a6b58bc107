// The camera server's options file, its interval table and its autostart entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/captureserver/TvkOptions.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileBytes;

// Gives the permission bits of a file or directory. A path that cannot be examined gives 0, which
// differs from the 0700 and 0600 expected below, so a missing file fails the check.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type that st_mode also carries; without it a directory would never
  // equal 0700.
  return st.st_mode & 07777;
}

// GoogleTest makes a new fixture for each test, so no options file or autostart entry passes from
// one test to the next or reaches the user's own configuration.
class TvkOptionsTest : public ::testing::Test {
 protected:
  // Declared before config_, whose initialiser asks it for a path. Members are destroyed in
  // reverse order, so the directory also outlives config_.
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.File("config")};
};

TEST_F(TvkOptionsTest, AFreshInstallationHasTheDefaults) {
  TTvkOptions options;
  EXPECT_EQ(options.FileName(), dir_.File("config") + "/vistrel/tvksrv.ini");
  // Nothing has been loaded or saved yet: the private directory is already there once the options
  // object exists.
  EXPECT_EQ(ModeOf(dir_.File("config") + "/vistrel"), 0700u);
  // A file that does not exist is no error and gives the defaults, unlike one that exists but
  // cannot be read.
  const TTvkOptionValues v = options.Load();
  EXPECT_EQ(v.IntervalIndex, 0);
  EXPECT_EQ(TvkIntervalMs(v.IntervalIndex), 0);
  EXPECT_EQ(v.Port, 5431);
  EXPECT_FALSE(v.AutoScan);
  EXPECT_FALSE(v.AutoStart);
  EXPECT_EQ(v.DeviceName, "");
  EXPECT_FALSE(v.HasLanguage);  // the language dialog comes at the first start
  EXPECT_EQ(v.Password, "");
}

TEST_F(TvkOptionsTest, ValuesAreStoredUnderTheirNamesAndThePasswordOnlyScrambled) {
  TTvkOptions options;
  TTvkOptionValues v;
  v.IntervalIndex = 4;
  v.Port = 6000;
  v.AutoScan = true;
  v.DeviceName = "Vistrel Test Pattern";
  v.VideoFormat = "Video 320x240x24b (RGB24)";
  v.HasLanguage = true;
  v.Language = 1;
  v.Password = "tajné heslo";
  options.Save(v);
  EXPECT_EQ(ModeOf(options.FileName()), 0600u);
  const std::string file = ReadFileBytes(options.FileName());
  // The search stops before the accented letter, so it finds the plain password in whatever
  // encoding that letter was written.
  EXPECT_EQ(file.find("tajn"), std::string::npos);
  EXPECT_NE(file.find("[\\software\\Brovik-cz\\Tvksrv\\]"), std::string::npos);
  // Only the start of the stored form is compared here; reading the password back at the end
  // covers the rest.
  EXPECT_NE(file.find("RK_TVKSRV_UPS=03AD54"), std::string::npos);
  EXPECT_NE(file.find("RK_TVKSRV_PORT=6000"), std::string::npos);
  EXPECT_NE(file.find("RK_TVKSRV_DN=Vistrel Test Pattern"), std::string::npos);
  const TTvkOptionValues back = options.Load();
  EXPECT_EQ(back.IntervalIndex, 4);
  // An index out of range would give 1000 ms as well, which is why the index itself is compared
  // first.
  EXPECT_EQ(TvkIntervalMs(back.IntervalIndex), 1000);
  EXPECT_EQ(back.Port, 6000);
  EXPECT_TRUE(back.AutoScan);
  EXPECT_EQ(back.DeviceName, v.DeviceName);
  EXPECT_EQ(back.VideoFormat, v.VideoFormat);
  EXPECT_TRUE(back.HasLanguage);
  EXPECT_EQ(back.Language, 1);
  EXPECT_EQ(back.Password, "tajné heslo");
}

TEST_F(TvkOptionsTest, BadValuesFallBackToTheDefaults) {
  TTvkOptions options;
  WriteFileBytes(options.FileName(),
                 "[\\software\\Brovik-cz\\Tvksrv\\]\nRK_TVKSRV_PORT=70000\nRK_TVKSRV_RI=99\nRK_TVKSRV_UPS=03AD54ZZ\n");
  const TTvkOptionValues v = options.Load();
  // 70000 is above 65535, the highest TCP port, and index 99 is past the last interval, 16. Each
  // bad value is replaced on its own and the load still succeeds.
  EXPECT_EQ(v.Port, 5431);
  EXPECT_EQ(v.IntervalIndex, 0);
  EXPECT_EQ(v.Password, "");
}

TEST_F(TvkOptionsTest, ReplacedValuesAndAnUnreadablePasswordAreTold) {
  TTvkOptions options;
  // The interval is expected before the port although the files name the port first, so the order
  // of the report is not that of the file. Index 16 is the last valid one and is not reported. An
  // empty password means that none is set, which is not the same as an unreadable one.
  const struct {
    const char* file;
    std::vector<std::string> replaced;  // key=stored>used
    bool passwordUnreadable;
  } cases[] = {
      {"RK_TVKSRV_PORT=99999\nRK_TVKSRV_RI=99999999\n",
       {"RK_TVKSRV_RI=99999999>0", "RK_TVKSRV_PORT=99999>5431"},
       false},
      {"RK_TVKSRV_PORT=abc\nRK_TVKSRV_RI=-1\n", {"RK_TVKSRV_RI=-1>0", "RK_TVKSRV_PORT=abc>5431"}, false},
      {"RK_TVKSRV_PORT=6000\nRK_TVKSRV_RI=16\n", {}, false},
      {"RK_TVKSRV_UPS=tajne\n", {}, true},
      {"RK_TVKSRV_UPS=\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFileBytes(options.FileName(), std::string("[\\software\\Brovik-cz\\Tvksrv\\]\n") + c.file);
    // The same object loads every case, so Load has to read the file anew each time.
    const TTvkOptionValues v = options.Load();
    std::vector<std::string> replaced;
    for (const auto& r : v.Replaced) replaced.push_back(r.Key + "=" + r.Stored + ">" + r.Used);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(v.PasswordUnreadable, c.passwordUnreadable);
  }
  // The damaged password survives a save of the other values.
  WriteFileBytes(options.FileName(), "[\\software\\Brovik-cz\\Tvksrv\\]\nRK_TVKSRV_UPS=tajne\n");
  TTvkOptionValues v = options.Load();
  v.Port = 6000;
  // The loaded values hold no usable password. Writing an empty one would turn "refuse everybody"
  // into "no password needed", so Save has to keep the stored text.
  options.Save(v);
  EXPECT_NE(ReadFileBytes(options.FileName()).find("RK_TVKSRV_UPS=tajne"), std::string::npos);
  EXPECT_TRUE(options.Load().PasswordUnreadable);
  // A file that cannot be read is an error that names it.
  std::remove(options.FileName().c_str());
  // A directory in the file's place makes reading fail even for root, whom permission bits would
  // not stop. The file is removed first because mkdir fails on an existing name.
  ASSERT_EQ(mkdir(options.FileName().c_str(), 0700), 0);
  EXPECT_EQ(testing::ErrorMessageOf([&] { options.Load(); }), "Cannot read " + options.FileName() + ": Is a directory");
}

TEST(TvkIntervals, TableAndRateTexts) {
  // An assertion that ends the test, since the lines below index up to element 16.
  ASSERT_EQ(TvkIntervalItems().size(), 17u);
  EXPECT_EQ(TvkIntervalItems()[0], "Průběžně");
  EXPECT_EQ(TvkIntervalItems()[16], "60 min.");
  EXPECT_EQ(TvkIntervalMs(3), 500);
  EXPECT_EQ(TvkIntervalMs(16), 3600000);
  EXPECT_EQ(TvkIntervalMs(-1), 1000);  // no selection
  EXPECT_EQ(TvkIntervalMs(17), 1000);
  EXPECT_EQ(TvkRateText(0, "obr./min.", "průběžné", true), "průběžné");
  // 60000 ms divided by 500 ms is 120 frames a minute; the last argument selects the decimal
  // comma. An interval of 0 gives the word for continuous instead, as there is nothing to divide
  // by.
  EXPECT_EQ(TvkRateText(500, "obr./min.", "průběžné", true), "120,0 obr./min.");
  EXPECT_EQ(TvkRateText(500, "fr./min.", "continuous", false), "120.0 fr./min.");
  // One frame an hour is about 0.017 a minute, which one decimal shows as 0.0.
  EXPECT_EQ(TvkRateText(3600000, "fr./min.", "continuous", false), "0.0 fr./min.");
}

TEST_F(TvkOptionsTest, AutostartEntryNamesTheProgramAndGoesWhenTurnedOff) {
  const std::string program = "/opt/vistrel bin/tvksrv";
  EXPECT_FALSE(TTvkOptions::IsAutostart(program));
  TTvkOptions::SetAutostart(true, program);
  const std::string entry = dir_.File("config") + "/autostart/tvksrv.desktop";
  const std::string text = ReadFileBytes(entry);
  // The path contains a space, so the quotes are needed to keep it one argument. The line break in
  // the searched text shows that nothing follows the path.
  EXPECT_NE(text.find("Exec=\"/opt/vistrel bin/tvksrv\"\n"), std::string::npos) << text;
  EXPECT_TRUE(TTvkOptions::IsAutostart(program));
  // An entry of another copy of the program does not count as ours.
  EXPECT_FALSE(TTvkOptions::IsAutostart("/usr/bin/tvksrv"));
  TTvkOptions::SetAutostart(false, program);
  EXPECT_FALSE(TTvkOptions::IsAutostart(program));
  EXPECT_NO_THROW(TTvkOptions::SetAutostart(false, program));  // nothing left to remove
}

}  // namespace
}  // namespace vistrel
