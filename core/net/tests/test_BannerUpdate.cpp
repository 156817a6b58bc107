/*
 * Checks the banner packages and their downloader at three depths: the rules for names, versions
 * and links, the loader on packages laid out by hand, and the downloader against an HTTP server on
 * the loopback address. Package() makes the bytes for both the loader and the served files. The
 * server hands out plain files, so the listing is a static text that a test writes before it calls
 * CheckForUpdates. The check runs on a worker thread; tests of its results pump until the worker
 * has stopped and its message has come, then compare what the callbacks collected.
 */
#include "core/net/BannerUpdate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "testsupport/TestSupport.h"

// The banner downloader needs a program version.
VISTREL_VERSION_NOTE(3, 1, 0, 0)

namespace vistrel {
namespace {

using testing::TempDir;

TEST(BannerVersion, ParsesNamesAndCompares) {
  // The text before the first underscore is a part of its own. It is empty here and counts as 0,
  // so the name gives 0, 1, 2, 0.
  const TBannerVersion v = ParseBannerVersion("_1_2_0.rbn");
  EXPECT_EQ(v.v[0], 0);
  EXPECT_EQ(v.v[1], 1);
  EXPECT_EQ(v.v[2], 2);
  EXPECT_EQ(v.v[3], 0);
  // A part that is no number counts as 0 without shifting those behind it. 65537 is 65536 + 1, of
  // which 16 bits keep the 1.
  const TBannerVersion w = ParseBannerVersion("tvkbc_7_x_65537");
  EXPECT_EQ(w.v[1], 7);
  EXPECT_EQ(w.v[2], 0);
  EXPECT_EQ(w.v[3], 1);  // kept as a 16-bit number
  EXPECT_GT(CompareBannerVersion(ParseBannerVersion("_1_2_0.rbn"), ParseBannerVersion("0_1_0_0")), 0);
  EXPECT_LT(CompareBannerVersion(ParseBannerVersion("0_1"), ParseBannerVersion("0_1_0_1")), 0);
  EXPECT_EQ(CompareBannerVersion(ParseBannerVersion("1_2"), ParseBannerVersion("1_2_0_0.x")), 0);
  // Names and links from outside.
  EXPECT_TRUE(IsBannerPackageName("tvkbc_1_2_0.rbn", "tvkbc"));
  // Refused in turn: a second extension behind ".rbn", a dot inside the version part, another
  // prefix, and a name without a version part.
  EXPECT_FALSE(IsBannerPackageName("tvkbc_1_2_0.rbn.sh", "tvkbc"));
  EXPECT_FALSE(IsBannerPackageName("tvkbc_1_..rbn", "tvkbc"));
  EXPECT_FALSE(IsBannerPackageName("tvkbe_1_9_9.rbn", "tvkbc"));
  EXPECT_FALSE(IsBannerPackageName("tvkbc.rbn", "tvkbc"));
  EXPECT_TRUE(IsOpenableBannerLink("https://example.com/a"));
  EXPECT_TRUE(IsOpenableBannerLink("HTTP://example.com"));
  EXPECT_FALSE(IsOpenableBannerLink("file:///etc/passwd"));
  EXPECT_FALSE(IsOpenableBannerLink("javascript:alert(1)"));
  EXPECT_FALSE(IsOpenableBannerLink("http://a\nb"));
}

// A package laid out by hand: magics, count, four kept values, interval, 8 reserved,
// then per picture: link, type, data length, data, 8 reserved.
struct Picture {
  std::string link;
  uint32_t type;
  std::string data;
};
// A negative count writes the real number of pictures; a count from 0 up is written as given, so a
// test can announce 1001 pictures and supply none. The header takes 4 + 4 + 4 + 16 + 4 + 32 = 64
// bytes, a picture 44 bytes plus its link and data. The cut positions in the tests rest on these
// sizes.
std::string Package(const std::vector<Picture>& pictures, int32_t count = -1, int32_t interval = 5000) {
  testing::Bytes b;
  b.u32(kBannerMagic1).u32(kBannerMagic2).i32(count < 0 ? int32_t(pictures.size()) : count);
  b.i32(11).i32(12).i32(13).i32(14).i32(interval);
  for (int i = 0; i < 8; ++i) b.i32(0);
  for (const auto& p : pictures) {
    b.i32(int32_t(p.link.size())).raw(p.link).u32(p.type).i32(int32_t(p.data.size())).raw(p.data);
    for (int i = 0; i < 8; ++i) b.i32(0);
  }
  return b.data();
}

// Gives the message of the exception that loading raises. The loader gets the bare name instead of
// the path, which keeps the temporary folder out of the expected messages.
std::string LoadError(const std::string& bytes) {
  TempDir dir;
  testing::WriteFileBytes(dir.File("p.rbn"), bytes);
  TBannerPackage package;
  TFileStream s(dir.File("p.rbn"), fmOpenRead);
  return testing::ErrorMessageOf([&] { package.LoadFromStream("p.rbn", s); });
}

TEST(BannerPackage, ShowsThePicturesInTurn) {
  TempDir dir;
  testing::WriteFileBytes(
      dir.File("p.rbn"),
      Package({{"https://maker.example/1", 1, "JPEG1"}, {"javascript:alert(1)", 2, "GIF-2"}, {"", 9, "BMP--3"}}));
  TBannerPackage package;
  {
    // The block closes the stream before the first ShowNext, so the pictures must be held by the
    // package itself.
    TFileStream s(dir.File("p.rbn"), fmOpenRead);
    package.LoadFromStream(dir.File("p.rbn"), s);
  }
  EXPECT_EQ(package.Count(), 3);
  EXPECT_EQ(package.Interval, 5000);
  EXPECT_EQ(package.Kept[3], 14);
  // Five rows for three pictures: the fourth call has to start again with the first one. Type 9
  // comes back as it was stored.
  const struct {
    uint32_t type;
    const char* data;
    const char* link;
  } expected[] = {{1, "JPEG1", "https://maker.example/1"},
                  {2, "GIF-2", ""},
                  {9, "BMP--3", ""},
                  {1, "JPEG1", "https://maker.example/1"},
                  {2, "GIF-2", ""}};
  for (const auto& e : expected) {
    uint32_t type = 0;
    std::string data, link;
    ASSERT_TRUE(package.ShowNext(type, data, link));
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(data, e.data);
    EXPECT_EQ(link, e.link);  // a link that is no web address is not kept
  }
}

TEST(BannerPackage, AnEmptyPackageShowsNothing) {
  for (int32_t count : {0, -5}) {
    TempDir dir;
    testing::WriteFileBytes(dir.File("p.rbn"), Package({}, count));
    TBannerPackage package;
    TFileStream s(dir.File("p.rbn"), fmOpenRead);
    package.LoadFromStream("p.rbn", s);
    uint32_t type;
    std::string data, link;
    EXPECT_FALSE(package.ShowNext(type, data, link));
  }
}

TEST(BannerPackage, BadPackagesRaiseAndAddNothing) {
  std::string badMagic = Package({{"", 1, "x"}});
  // Byte 5 lies in the second magic (bytes 4 to 7), so the first one still matches.
  badMagic[5] ^= 1;
  std::string dataBeyondFile = Package({{"", 1, "abcdef"}});
  // The package is 64 + 12 + 6 + 32 = 114 bytes long. Taking off 36 removes the reserved words and
  // 4 data bytes, so 6 are announced where 2 are left.
  dataBeyondFile.resize(dataBeyondFile.size() - 36);
  // A count or length that cannot be right gives the message with the file name; a file that ends
  // inside fixed-size fields gives the stream's own error. The 3000-character link is there in
  // full, so it is refused for its length. The last row cuts a 109-byte package at 100, inside the
  // reserved words that start at 77.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"second magic", badMagic, "Invalid banner file p.rbn"},
      {"too many pictures", Package({}, 1001), "Invalid banner file p.rbn"},
      {"data beyond the file", dataBeyondFile, "Invalid banner file p.rbn"},
      {"link beyond the bound", Package({{std::string(3000, 'a'), 1, "x"}}), "Invalid banner file p.rbn"},
      {"header cut short", Package({}).substr(0, 20), "Stream I/O error"},
      {"reserved words cut short", Package({{"", 1, "x"}}).substr(0, 100), "Stream I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError(c.bytes), c.error);
  }
}

// Gives a test a running file server, a downloader pointed at it and lists of what the callbacks
// reported. No check is started here, since the test must first write its listing or choose
// another server.
class BannerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("/usr/bin/python3")) VISTREL_PEER_MISSING() << "python3 is not installed";
    ForceDirectories(Folder(), 0755);
    port = testing::FreeTcpPort();
    server = std::make_unique<testing::TestProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                                     site.Path(), std::to_string(port)});
    // The new process takes a while to listen; a check started sooner could find the port closed
    // and end with an error message.
    ASSERT_EQ(testing::PumpUntil([&] { return testing::LoopbackListening(port); }, 30000), 0);
    downloader = std::make_unique<TBannerUpdateDownloader>("tvkbc", "RK_BANNER");
    downloader->SetServer("127.0.0.1", port);
    downloader->SetSource("/distrib/tarvik/banners/", local.Path() + "/upd", "");
    downloader->SetOnGetConfig([](const std::string& key, std::string& value) {
      value = "tvkbc_1_0_0.rbn";  // the whole name: 0.1.0.0
      return key == "RK_BANNER";
    });
    downloader->SetOnMessage(
        [this](const std::string& text, uint8_t kind) { messages.push_back(text + "|" + std::to_string(kind)); });
    downloader->SetOnPackageDownloaded([this](const std::string& file) { downloaded.push_back(file); });
  }
  std::string Folder() const { return site.Path() + "/distrib/tarvik/banners/"; }
  // The closing message shows that the run went through, the stopped worker that it is over. A run
  // that fails has no such message, so this would wait the full 30 seconds and give false.
  bool WaitDone() {
    return testing::PumpUntil(
               [&] {
                 return !downloader->WorkerRunning() && !messages.empty() && messages.back().rfind("Dokončeno", 0) == 0;
               },
               30000) == 0;
  }

  TempDir site, local;
  uint16_t port = 0;
  std::unique_ptr<testing::TestProcess> server;
  std::unique_ptr<TBannerUpdateDownloader> downloader;
  std::vector<std::string> messages, downloaded;
};

TEST_F(BannerServer, FetchesNewerPackagesOfItsPrefixOnly) {
  testing::WriteFileBytes(Folder() + "dircont.php",
                          "<html><BODY class=x>\r\n tvkbc_1_2_0.rbn<br>\r\ntvkbe_1_9_9.rbn<br>\r\n"
                          "tvkbc_0_0_9.rbn<br>\r\ntvkbc_1_3.rbn.x<br>\r\n./sub/tvkbc_2.rbn\r\n</body></html>");
  testing::WriteFileBytes(Folder() + "tvkbc_1_2_0.rbn", Package({{"", 1, "a"}}));
  testing::WriteFileBytes(Folder() + "tvkbe_1_9_9.rbn", "other");
  testing::WriteFileBytes(Folder() + "tvkbc_2.rbn", "two");
  // tvkbc_2.rbn was fetched before: announced again, not fetched again.
  ForceDirectories(local.Path() + "/upd", 0700);
  testing::WriteFileBytes(local.Path() + "/upd/tvkbc_2.rbn", "kept");
  ASSERT_TRUE(downloader->CheckForUpdates());
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(downloaded,
            (std::vector<std::string>{local.Path() + "/upd/tvkbc_1_2_0.rbn", local.Path() + "/upd/tvkbc_2.rbn"}));
  EXPECT_EQ(testing::ReadFileBytes(local.Path() + "/upd/tvkbc_1_2_0.rbn"), Package({{"", 1, "a"}}));
  // The server holds "two" under this name, so "kept" proves that the local file was not written
  // over.
  EXPECT_EQ(testing::ReadFileBytes(local.Path() + "/upd/tvkbc_2.rbn"), "kept");
  EXPECT_EQ(messages, (std::vector<std::string>{"Aktualizační balík tvkbc_1_2_0.rbn|1",
                                                "Dokončeno stahování aktualizací tvkbc*.rbn|1"}));
}

// The listed package exists and is newer, so it is the missing "</body>" that keeps it from being
// taken. The run still ends with the closing message, as WaitDone requires.
TEST_F(BannerServer, AListingWithoutItsBodyEndYieldsNothing) {
  testing::WriteFileBytes(Folder() + "dircont.php", "<html><body>\r\ntvkbc_1_2_0.rbn\r\n</html>");
  testing::WriteFileBytes(Folder() + "tvkbc_1_2_0.rbn", "x");
  ASSERT_TRUE(downloader->CheckForUpdates());
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(downloaded.empty());
}

TEST_F(BannerServer, ASecondCheckWhileTheWorkerRunsStartsNothingAndAStopEndsIt) {
  // A server that listens and never accepts keeps the worker waiting for its reply.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then writes
  // into the same structure.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  downloader->SetServer("127.0.0.1", ntohs(addr.sin_port));
  ASSERT_TRUE(downloader->CheckForUpdates());
  EXPECT_FALSE(downloader->CheckForUpdates());
  // Has to come before close(fd): closing the socket could end the worker's wait, and the test
  // would no longer show that StopThread does.
  downloader->StopThread();
  EXPECT_FALSE(downloader->WorkerRunning());
  close(fd);
}

TEST_F(BannerServer, AFailedListingReachesTheMessageCallback) {
  testing::NoListenerPort nobody;
  downloader->SetServer("127.0.0.1", nobody.Port());
  ASSERT_TRUE(downloader->CheckForUpdates());
  // WaitDone would not do here, because a failed run reports its error and no closing message, as
  // the count of one confirms.
  ASSERT_EQ(testing::PumpUntil([&] { return !downloader->WorkerRunning() && !messages.empty(); }, 30000), 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Chyba aktualizačního threadu: ", 0), 0u) << messages[0];
  EXPECT_TRUE(downloaded.empty());
}

}  // namespace
}  // namespace vistrel
