#include "core/net/VersionManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/platform/Clock.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UpdateSigning.h"

// The test program is the installed program whose version counts.
VISTREL_VERSION_NOTE(1, 0, 2, 8)

namespace vistrel {
namespace {

using testing::TempDir;
using testing::TTestUpdateKey;

TEST(UpdateVersions, SchemesDecideWhatIsNewer) {
  const struct {
    int scheme;
    uint16_t candidate[4];
    bool newer;
  } cases[] = {
      {1, {1, 0, 2, 9}, true},   {1, {1, 0, 3, 1}, true},  {1, {1, 1, 0, 0}, true},  {1, {1, 0, 2, 8}, false},
      {1, {1, 0, 1, 99}, false}, {1, {2, 0, 0, 0}, false}, {1, {0, 9, 9, 9}, false}, {2, {1, 0, 3, 1}, true},
      {2, {1, 0, 2, 9}, true},   {2, {1, 1, 0, 0}, false}, {2, {1, 0, 2, 8}, false}, {3, {1, 0, 2, 9}, true},
      {3, {1, 0, 3, 1}, false},  {3, {1, 1, 2, 9}, false}, {3, {2, 0, 2, 9}, false}, {0, {1, 0, 2, 9}, false},
      {4, {1, 0, 2, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scheme) + ": " + std::to_string(c.candidate[2]) + "." +
                 std::to_string(c.candidate[3]));
    EXPECT_EQ(IsNewerVersion(1, 0, 2, 8, c.scheme, c.candidate[0], c.candidate[1], c.candidate[2], c.candidate[3]),
              c.newer);
  }
  // The letter case of a code does not matter.
  EXPECT_EQ(SchemeFromCode("ucl2"), 2);
  EXPECT_EQ(SchemeFromCode("UCL1"), 1);
  EXPECT_EQ(SchemeFromCode("UCL3"), 3);
  // An unknown code reads as scheme 3, and an unknown number is written as UCL3 below. Both fall
  // back to the narrowest scheme, which lets just the build rise.
  EXPECT_EQ(SchemeFromCode("something"), 3);
  EXPECT_EQ(SchemeCode(1), "UCL1");
  EXPECT_EQ(SchemeCode(7), "UCL3");
}

TEST(UpdateTexts, GroupFourInBothLanguages) {
  Tdm_update_lang texts(1);
  std::string text;
  EXPECT_TRUE(texts.GetText(4, 4, text));
  EXPECT_EQ(text, "Program nebo knihovna potřebná k aktualizaci neexistuje");
  texts.SetLanguage(0);
  EXPECT_TRUE(texts.GetText(4, 14, text));
  EXPECT_EQ(text, "A new version is avilable. Continue upgrade?");
  // The string still holds the question from the call before, so the empty result shows that a
  // failed lookup clears it.
  EXPECT_FALSE(texts.GetText(4, 0, text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(texts.GetText(5, 1, text));
  EXPECT_TRUE(texts.GetText(3, 1, text));  // the base's own group, which holds nothing
  EXPECT_EQ(text, "");
  EXPECT_EQ(testing::ErrorMessageOf([&] { texts.RaiseText(4, 1); }), "Invalid parameter");
}

TEST(UpdateHelpers, NamesAndQuotes) {
  EXPECT_EQ(UrlFileName("/a/b/tvksrv_1_0_2_9.upd"), "tvksrv_1_0_2_9.upd");
  EXPECT_EQ(UrlFileName("plain"), "plain");
  EXPECT_EQ(QuoteText("x y"), "\"x y\"");
  // The explicit length keeps the zero in the string; built from the bare literal it would end at
  // "c" and there would be nothing to strip.
  EXPECT_EQ(StripTrailingNul(std::string("abc\0", 4)), "abc");
  EXPECT_EQ(StripTrailingNul("abc"), "abc");
}

// Numbers are stored low byte first, so Release 0x0304 appears as 4, 3. The caption is a length
// byte followed by one byte per character: "Kamera č" counts 8 there, with č as the single byte
// 0xE8, though it takes two bytes in UTF-8.
TEST(UpdatePackage, HeaderLayout) {
  TUpdatePackageHeader h;
  h.Major = 1;
  h.Minor = 2;
  h.Release = 0x0304;
  h.Build = 0xFFFE;
  h.PackageId = 7;
  h.Caption = "Kamera č";
  const auto bytes = BuildUpdatePackageHeader(h);
  ASSERT_EQ(bytes.size(), 377u);
  const std::vector<uint8_t> head = {0x24, 0xFA, 0x61, 0xC3, 1, 0, 2,   0,   4,   3,   0xFE, 0xFF, 0,   0,   0,
                                     0,    1,    0,    7,    0, 8, 'K', 'a', 'm', 'e', 'r',  'a',  ' ', 0xE8};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 29), head);
  // The caption field is longer than this text, and the byte after the text is zero.
  EXPECT_EQ(bytes[29], 0);
  const auto back = ParseUpdatePackageHeader(bytes.data(), bytes.size());
  EXPECT_EQ(back.Magic, kUpdatePackageMagic);
  EXPECT_EQ(back.Release, 0x0304);
  EXPECT_EQ(back.Build, 0xFFFE);
  // Format was not set above, so the 1 is the value a new header starts with.
  EXPECT_EQ(back.Format, 1);
  EXPECT_EQ(back.PackageId, 7);
  EXPECT_EQ(back.Caption, "Kamera č");
  // A short file reads as zeros past its end.
  EXPECT_EQ(ParseUpdatePackageHeader(bytes.data(), 4).Magic, kUpdatePackageMagic);
  // Four bytes cover just the magic, so Format comes out as 0 and not as its starting value 1.
  EXPECT_EQ(ParseUpdatePackageHeader(bytes.data(), 4).Format, 0);
}

TEST(UpdatePackage, SignatureChecks) {
  TTestUpdateKey key, other;
  const std::string data = "package bytes";
  const std::string sig = key.Sign(data);
  std::string altered = data;
  // Flips the lowest bit of one character, turning the "k" of "package" into "j"; one changed bit
  // must be enough to fail the check.
  altered[3] ^= 1;
  EXPECT_EQ(CheckUpdateSignature(data, sig, key.PublicHex()), TSignatureProblem::None);
  EXPECT_EQ(CheckUpdateSignature(altered, sig, key.PublicHex()), TSignatureProblem::Invalid);
  EXPECT_EQ(CheckUpdateSignature(data, other.Sign(data), key.PublicHex()), TSignatureProblem::Invalid);
  // A signature of the wrong length counts as Invalid, the same as one that does not match; BadKey
  // is kept for the key.
  EXPECT_EQ(CheckUpdateSignature(data, sig.substr(1), key.PublicHex()), TSignatureProblem::Invalid);
  EXPECT_EQ(CheckUpdateSignature(data, sig, "12zz"), TSignatureProblem::BadKey);
  // Dropping two hex digits leaves a readable key that is one byte short, which is as bad as the
  // unreadable one above.
  EXPECT_EQ(CheckUpdateSignature(data, sig, key.PublicHex().substr(2)), TSignatureProblem::BadKey);
  TempDir dir;
  testing::WriteFileBytes(dir.File("p.upd"), data);
  // No signature file lies beside the package yet, which is reported apart from a signature that
  // fails.
  EXPECT_EQ(CheckUpdatePackageFile(dir.File("p.upd"), key.PublicHex()), TSignatureProblem::Missing);
  key.SignFile(dir.File("p.upd"));
  EXPECT_EQ(CheckUpdatePackageFile(dir.File("p.upd"), key.PublicHex()), TSignatureProblem::None);
  EXPECT_EQ(CheckUpdatePackageFile(dir.File("p.upd"), other.PublicHex()), TSignatureProblem::Invalid);
}

TEST(UpdatePackage, PublicKeyIsASettingWithABuiltInDefault) {
  TempDir dir;
  // An ini file that does not exist gives the built-in key and raises nothing.
  EXPECT_EQ(UpdatePublicKey(dir.File("none.ini")), kDefaultUpdatePublicKey);
  testing::WriteFileBytes(dir.File("v.ini"),
                          "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\nRK_UPDATE_PUBKEY=abcd\n");
  EXPECT_EQ(UpdatePublicKey(dir.File("v.ini")), "abcd");
}

// A loopback web server (Python's http.server) serving a folder with the listing page.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("/usr/bin/python3")) {
      VISTREL_PEER_MISSING() << "python3 is not installed";
    }
    // This path is also the URL path that Check asks for, so what Listing and Publish write here
    // is what the server answers with.
    ForceDirectoriesIn(site.Path() + "/distrib/tarvik");
    port = testing::FreeTcpPort();
    server = std::make_unique<testing::TestProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                                     site.Path(), std::to_string(port)});
    // Python needs a moment to start, and a request sent before it listens would be refused. A
    // failed assertion here also keeps the test body from running.
    ASSERT_EQ(testing::PumpUntil([&] { return testing::LoopbackListening(port); }, 30000), 0);
    manager.SetServer("127.0.0.1", port);
    // Packages signed by this key pass; a test that wants a refusal signs with another one.
    manager.PublicKey = key.PublicHex();
    manager.SetClientInfo(&texts, "Test 1.0");
  }
  static void ForceDirectoriesIn(const std::string& path) { ForceDirectories(path, 0755); }
  std::string Folder() const { return site.Path() + "/distrib/tarvik/"; }
  // Python's server does not run PHP, so the page reaches the manager exactly as written here.
  void Listing(const std::string& body) { testing::WriteFileBytes(Folder() + "dircont.php", body); }
  // A package of the given size, signed by the key.
  void Publish(const std::string& name, size_t size = 1000, const TTestUpdateKey* signer = nullptr) {
    std::string data(size, 'p');
    // The bytes cycle through the 23 letters a to w, so a piece lost or moved in transfer would
    // normally show when the files are compared.
    for (size_t i = 0; i < size; ++i) data[i] = char('a' + i % 23);
    // The file has to be written before it is signed, because the signature covers its bytes at
    // that moment. A test that alters the package afterwards is left with a signature that no
    // longer fits.
    testing::WriteFileBytes(Folder() + name, data);
    (signer ? *signer : key).SignFile(Folder() + name);
  }
  // Returns the name of the chosen package. It stays empty when nothing is newer, the question is
  // declined or the user cancels, while a refused package or an HTTP error raises instead.
  std::string Check(int scheme, const TUpdateConfirmEvent& confirm = nullptr,
                    const TUpdateProgressEvent& progress = nullptr) {
    std::string name;
    manager.CheckForUpdate("/distrib/tarvik/", downloads.Path(), name, scheme, "tvksrv*.upd", confirm, progress);
    return name;
  }
  // Lists whatever is in the folder, signatures and unfinished .part files included, so an empty
  // result means that nothing at all was left behind.
  std::vector<std::string> Downloaded() const {
    TFileList list;
    ListFiles(downloads.File("*"), faAnyFile, list);
    std::vector<std::string> names;
    for (const auto& f : list) names.push_back(f.Name);
    return names;
  }

  // Members are destroyed in reverse order: the manager goes before the texts it was given by
  // address, and the server object before the folder it serves.
  TempDir site, downloads;
  uint16_t port = 0;
  std::unique_ptr<testing::TestProcess> server;
  TTestUpdateKey key;
  Tdm_update_lang texts{0};
  Tdm_VersionManager manager;
};

const char* kListing =
    "<html><head><title>x</title></head><body>\r\n"
    "  tvksrv_1_0_2_9.upd<br>\r\n"
    "tvksrv_1_0_3_1.upd<br>\r\n"
    "tvksrv_2_0_0_0.upd<br>\r\n"
    "other_1_9_9_9.upd<br>\r\n"
    "\r\n"
    "</body></html>";

TEST_F(UpdateServer, TheLastNewerLineUnderTheSchemeIsDownloadedWithItsSignature) {
  Listing(kListing);
  for (const char* name : {"tvksrv_1_0_2_9.upd", "tvksrv_1_0_3_1.upd", "tvksrv_2_0_0_0.upd"}) Publish(name);
  std::vector<std::string> shown;
  EXPECT_EQ(Check(1, nullptr,
                  [&](Tdm_VersionManager&, const std::string& text, const std::function<void()>&, int64_t) {
                    // Calls without a text report progress alone; leaving them out makes the list
                    // independent of how many pieces the download came in.
                    if (!text.empty()) shown.push_back(text);
                  }),
            "tvksrv_1_0_3_1.upd");
  // The signature is kept beside the package, so the file can be checked again later with
  // CheckUpdatePackageFile.
  EXPECT_EQ(Downloaded(), (std::vector<std::string>{"tvksrv_1_0_3_1.upd", "tvksrv_1_0_3_1.upd.sig"}));
  EXPECT_EQ(testing::ReadFileBytes(downloads.File("tvksrv_1_0_3_1.upd")),
            testing::ReadFileBytes(Folder() + "tvksrv_1_0_3_1.upd"));
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Looking for a new version...", "Loading a new version...", "Loading done."}));
  // Scheme 3 keeps to the installed minor and release.
  EXPECT_EQ(Check(3), "tvksrv_1_0_2_9.upd");
  // Scheme 2 keeps to the minor: the 1.0.3.1 package, present already, is not fetched again.
  RemoveFile(Folder() + "tvksrv_1_0_3_1.upd");
  // Fetching the removed package would raise a 404, so the name returned here rests on the copy
  // from the first check.
  EXPECT_EQ(Check(2), "tvksrv_1_0_3_1.upd");
}

TEST_F(UpdateServer, NothingNewerOrNoBodyGivesNothing) {
  // The package is newer and published, yet the page has no body element, so its line is not
  // considered.
  Listing("<html>tvksrv_1_0_3_1.upd</html>");
  Publish("tvksrv_1_0_3_1.upd");
  EXPECT_EQ(Check(1), "");
  Listing("<body>\r\ntvksrv_2_1_0_0.upd<br>\r\ntvksrv_1_0_2_8.upd\r\n</body>");
  EXPECT_EQ(Check(1), "");
  EXPECT_TRUE(Downloaded().empty());
}

TEST_F(UpdateServer, ADeclinedQuestionDownloadsNothing) {
  Listing(kListing);
  Publish("tvksrv_1_0_3_1.upd");
  std::string asked;
  EXPECT_EQ(Check(1,
                  [&](Tdm_VersionManager&, const std::string& q) {
                    asked = q;
                    return false;
                  }),
            "");
  // The fixture's texts are in language 0, and this is text 14 of group 4.
  EXPECT_EQ(asked, "A new version is avilable. Continue upgrade?");
  EXPECT_TRUE(Downloaded().empty());
}

TEST_F(UpdateServer, RefusedPackagesAreDeletedWithTheReason) {
  Listing(kListing);
  // A proper key pair, but not the one whose public half the manager was given in SetUp.
  TTestUpdateKey stranger;
  const struct {
    const char* name;
    std::function<void()> publish;
    const char* error;
  } cases[] = {
      {"signed by another key", [&] { Publish("tvksrv_1_0_3_1.upd", 1000, &stranger); },
       "The update package signature is not valid (the package was altered or signed by another key); it was "
       "refused and deleted: tvksrv_1_0_3_1.upd"},
      {"altered by one byte",
       [&] {
         Publish("tvksrv_1_0_3_1.upd");
         std::string data = testing::ReadFileBytes(Folder() + "tvksrv_1_0_3_1.upd");
         // The signature was made before this change and is not renewed.
         data[500] ^= 1;
         testing::WriteFileBytes(Folder() + "tvksrv_1_0_3_1.upd", data);
       },
       "The update package signature is not valid (the package was altered or signed by another key); it was "
       "refused and deleted: tvksrv_1_0_3_1.upd"},
      {"unsigned",
       [&] {
         // Publishing first puts an unaltered package in place of the one from the previous case,
         // so that the absent signature is the one thing wrong.
         Publish("tvksrv_1_0_3_1.upd");
         RemoveFile(Folder() + "tvksrv_1_0_3_1.upd.sig");
       },
       "The update package is not signed; it was refused and deleted: tvksrv_1_0_3_1.upd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    EXPECT_EQ(testing::ErrorMessageOf([&] { Check(1); }), c.error);
    // This matters for the next case too: a package left in the folder would count as present and
    // would not be fetched again.
    EXPECT_TRUE(Downloaded().empty());
  }
}

TEST_F(UpdateServer, ACancelledDownloadLeavesNothing) {
  Listing(kListing);
  // 8 MiB, so that progress is reported while the download is still under way.
  Publish("tvksrv_1_0_3_1.upd", 8 << 20);
  bool sawPart = false;
  EXPECT_EQ(Check(1, nullptr,
                  [&](Tdm_VersionManager& m, const std::string&, const std::function<void()>& cancel, int64_t value) {
                    // Waits for a value above 0, so the cancel falls in the middle of the transfer
                    // and not at its announcement.
                    if (cancel && value > 0) {
                      // Until it is complete, the package lies under its name with .part added.
                      sawPart = FileExists(downloads.File("tvksrv_1_0_3_1.upd.part"));
                      m.CancelDownload();
                    }
                  }),
            "");
  EXPECT_TRUE(sawPart);
  // The empty name alone would look like "nothing newer"; this flag tells a caller that the user
  // broke off.
  EXPECT_TRUE(manager.Cancelled());
  EXPECT_TRUE(Downloaded().empty());
}

TEST_F(UpdateServer, ACancelAsSoonAsTheDownloadIsAnnouncedFetchesNothing) {
  Listing(kListing);
  Publish("tvksrv_1_0_3_1.upd");
  // The break button is clicked once, while the download is announced.
  int cancels = 0;
  EXPECT_EQ(Check(1, nullptr,
                  [&](Tdm_VersionManager&, const std::string&, const std::function<void()>& cancel, int64_t) {
                    // The value is not looked at, unlike in the test above, so the first call that
                    // offers a cancel function uses it. Calls without one are not counted.
                    if (cancel && cancels++ == 0) cancel();
                  }),
            "");
  EXPECT_TRUE(manager.Cancelled());
  EXPECT_TRUE(Downloaded().empty());
}

// The listing names a package that was not published, so the server's own status line becomes the
// error. Its first 12 characters are compared, as the wording after the code is Python's.
TEST_F(UpdateServer, AMissingPackageRaisesAndLeavesNothing) {
  Listing(kListing);
  EXPECT_EQ(testing::ErrorMessageOf([&] { Check(1); }).substr(0, 12), "HTTP/1.0 404");
  EXPECT_TRUE(Downloaded().empty());
}

TEST_F(UpdateServer, TheInstallCommandAsksWithItsTextsAndSaysWhenTheUpdaterIsMissing) {
  Listing(kListing);
  Publish("tvksrv_1_0_3_1.upd");
  TempDir data;
  TInstallUpdateSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = port;
  settings.ServerFolder = "/distrib/tarvik/";
  // Nothing here creates this folder, yet the package is found in it at the end.
  settings.UpdateFolder = data.File("upd");
  settings.DataFolder = data.Path();
  settings.FileMask = "tvksrv*.upd";
  settings.ObjectName = "TVKSRVINSTMTX";
  std::vector<std::string> questions;
  const TUpdateConfirmEvent confirm = [&](Tdm_VersionManager&, const std::string& q) {
    questions.push_back(q);
    // Agreeing to both questions carries the run through the download to the start of the updater.
    return true;
  };
  // No updater beside the test program: the camera server's texts (Czech) say so.
  EXPECT_EQ(testing::ErrorMessageOf([&] { InstallUpdate(settings, confirm, nullptr, &manager); }),
            "Program nebo knihovna potřebná k aktualizaci neexistuje");
  // Both questions were asked before the error was raised, the one about the restart included.
  EXPECT_EQ(questions, (std::vector<std::string>{
                           "Na internetu je k dispozici nová verze. Přejete si provést aktualizaci?",
                           "K dokončení aktualizace je třeba restartovat aplikaci. Přejete si pokračovat?"}));
  // The package passed its check, so it stays although the updater could not be started.
  EXPECT_TRUE(FileExists(data.File("upd/tvksrv_1_0_3_1.upd")));
}

TEST_F(UpdateServer, EachDownloadIsBoundedByWhatItCanBeAndSaysWhatWasWrong) {
  // A listing page of 2 MiB: refused before it is all held.
  Listing("<body>\r\n" + std::string(2 << 20, 'x') + "\r\ntvksrv_1_0_3_1.upd<br>\r\n</body>");
  // The page does name this package, so nothing but its length stands in the way: 2097152 bytes of
  // filler against a limit of 524288.
  Publish("tvksrv_1_0_3_1.upd");
  EXPECT_EQ(testing::ErrorMessageOf([&] { Check(1); }),
            "The update listing is longer than 524288 bytes: http://127.0.0.1:" + std::to_string(port) +
                "/distrib/tarvik/dircont.php");
  // A signature of more than its 64 bytes.
  Listing(kListing);
  // Overwrites the good signature that Publish made; the package itself is unchanged.
  testing::WriteFileBytes(Folder() + "tvksrv_1_0_3_1.upd.sig", std::string(1 << 20, 's'));
  EXPECT_EQ(testing::ErrorMessageOf([&] { Check(1); }),
            "The signature tvksrv_1_0_3_1.upd.sig is longer than its 64 bytes");
  EXPECT_TRUE(Downloaded().empty());
  // A package whose pack stream announces 10 bytes, followed by a megabyte.
  TUpdatePackageHeader header;
  header.Major = 1;
  header.Build = 1;
  const std::vector<uint8_t> head = BuildUpdatePackageHeader(header);
  std::string package(head.begin(), head.end());
  package += std::string("\x8E\xB8\x31\x9F\x0A\x00\x00\x00", 8);  // LZHUF magic, 10 bytes unpacked
  package += std::string(1 << 20, 'z');
  testing::WriteFileBytes(Folder() + "tvksrv_1_0_3_1.upd", package);
  // The signature is right, so the refusal below comes from the length alone.
  key.SignFile(Folder() + "tvksrv_1_0_3_1.upd");
  // With the 377-byte header the limit is 377 + 8 + 20 + 65536 = 65941 bytes, while the package
  // carries 1048576 bytes after its header and pack prefix.
  EXPECT_EQ(testing::ErrorMessageOf([&] { Check(1); }),
            "The update package tvksrv_1_0_3_1.upd is longer than its header allows (" +
                std::to_string(kUpdateHeaderSize + 8 + 2 * 10 + 65536) + " bytes)");
  EXPECT_TRUE(Downloaded().empty());
  // The same package within its size is fetched.
  package.resize(kUpdateHeaderSize + 8 + 100);
  testing::WriteFileBytes(Folder() + "tvksrv_1_0_3_1.upd", package);
  // Cutting the file changed the signed bytes, so without a new signature it would be refused as
  // altered.
  key.SignFile(Folder() + "tvksrv_1_0_3_1.upd");
  EXPECT_EQ(Check(1), "tvksrv_1_0_3_1.upd");
}

TEST(UpdateCancel, TheListingOfASilentServerIsCancelledFromItsFirstRequest) {
  // A server that takes the connection and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose a free one; getsockname below reads back which
  // it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // From here on the system completes connections by itself, so the manager can connect before the
  // thread calls accept.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  Tdm_VersionManager manager;
  manager.SetServer("127.0.0.1", ntohs(a.sin_port));
  std::function<void()> cancel;
  std::thread user;
  int peer = -1;
  const TUpdateProgressEvent progress = [&](Tdm_VersionManager&, const std::string&, const std::function<void()>& c,
                                            int64_t) {
    // Takes just the first call that offers a cancel function. Assigning a second thread to one
    // that is still joinable would end the program.
    if (!c || cancel) return;
    // Stored before the thread starts, so the thread is sure to see it.
    cancel = c;
    // The user clicks the break button once the request has reached the server.
    user = std::thread([&] {
      peer = accept(listener, nullptr, nullptr);
      std::string request;
      char buffer[512];
      // An empty line ends the request's header, so after it the manager has sent its request and
      // is waiting for an answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        // A closed connection or an error ends the reading, and the cancel below still follows.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      cancel();
    });
  };
  TempDir downloads;
  std::string name;
  const int64_t start = MonotonicMs();
  manager.CheckForUpdate("/distrib/tarvik/", downloads.Path(), name, 1, "tvksrv*.upd", nullptr, progress);
  const int64_t took = MonotonicMs() - start;
  // Joining comes before peer is read and before the locals that the thread uses by reference go
  // away. Without an offered cancel there is no thread to join.
  if (user.joinable()) user.join();
  EXPECT_TRUE(static_cast<bool>(cancel));
  EXPECT_TRUE(manager.Cancelled());
  EXPECT_EQ(name, "");
  // Well within the read time-out that the wait would otherwise run into.
  EXPECT_LT(took, manager.KelCoreHttp1.ReadTimeout());
  // Stays -1 when no connection was accepted.
  if (peer >= 0) close(peer);
  close(listener);
}

TEST(UpdateRunner, CameraServerSettings) {
  TempDir home;
  testing::ScopedEnv homeEnv("VISTREL_HOME", home.Path());
  testing::WriteFileBytes(
      home.File("vistrel.ini"),
      "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\nRK_UPDATE_HOST=updates.example\nRK_UPDATE_PORT=8080\n");
  // The ini file gives host and port; the other values come without a setting, and the update
  // folder is "upd" under the given data folder.
  const TInstallUpdateSettings s = CameraServerUpdateSettings("/d", "Camera server 1.0.2.8");
  EXPECT_EQ(s.Host, "updates.example");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.ServerFolder, "/distrib/tarvik/");
  EXPECT_EQ(s.UpdateFolder, "/d/upd");
  EXPECT_EQ(s.FileMask, "tvksrv*.upd");
  EXPECT_EQ(s.ObjectName, "TVKSRVINSTMTX");
  EXPECT_EQ(s.PackageId, 7);
  EXPECT_EQ(s.Scheme, 1);
}

TEST(UpdateRunner, StartsTheUpdaterWithSixArguments) {
  TempDir dir;
  // The file has to exist, but its content does not matter because the hook takes the place of the
  // start.
  testing::WriteFileBytes(dir.File("kelupd"), "x");
  Tdm_VersionManager manager;
  manager.ProgramFile = "/opt/vistrel/tvksrv";
  std::string started;
  std::vector<std::string> args;
  manager.StartProcessHook = [&](const std::string& program, const std::vector<std::string>& a) {
    started = program;
    args = a;
  };
  // The program and the folder are quoted, the rest is not. The 0 is the language used while no
  // texts are attached.
  EXPECT_EQ(manager.UpdaterCommandLine("/home/u/data/upd", "TVKSRVINSTMTX", 7, 3),
            "\"/opt/vistrel/tvksrv\" \"/home/u/data/upd\" TVKSRVINSTMTX 0 UCL3 7");
  // The object name carries a trailing zero, 13 letters and 14 bytes, which must be gone from the
  // arguments compared below.
  EXPECT_TRUE(
      manager.RunUpdater("/home/u/data/upd", std::string("TVKSRVINSTMTX\0", 14), dir.File("kelupd"), nullptr, 7, 3));
  EXPECT_EQ(started, dir.File("kelupd"));
  EXPECT_EQ(args,
            (std::vector<std::string>{"/opt/vistrel/tvksrv", "/home/u/data/upd", "TVKSRVINSTMTX", "0", "UCL3", "7"}));
  // With texts attached the language goes along, and a declined restart starts nothing.
  Tdm_update_lang texts(1);
  manager.SetClientInfo(&texts, "");
  EXPECT_EQ(manager.UpdaterArguments("f", "o", 2, 2)[3], "1");
  EXPECT_EQ(manager.UpdaterArguments("f", "o", 2, 2)[4], "UCL2");
  // The first run left the updater's path here, which would otherwise spoil the last check.
  started.clear();
  std::string asked;
  EXPECT_FALSE(manager.RunUpdater(
      "f", "o", dir.File("kelupd"),
      [&](Tdm_VersionManager&, const std::string& q) {
        asked = q;
        return false;
      },
      2, 2));
  EXPECT_EQ(asked, "K dokončení aktualizace je třeba restartovat aplikaci. Přejete si pokračovat?");
  EXPECT_EQ(started, "");
}

TEST(UpdateRunner, AMissingUpdaterRaisesOnlyWithTexts) {
  Tdm_VersionManager manager;
  // Any start at all fails the test.
  manager.StartProcessHook = [](const std::string&, const std::vector<std::string>&) { FAIL(); };
  TempDir dir;
  // Without texts there is nothing to word an error with, so the result is a plain false; with
  // them the same call raises.
  EXPECT_FALSE(manager.RunUpdater("f", "o", dir.File("kelupd"), nullptr, 7, 3));
  Tdm_update_lang texts(0);
  manager.SetClientInfo(&texts, "");
  EXPECT_EQ(testing::ErrorMessageOf([&] { manager.RunUpdater("f", "o", dir.File("kelupd"), nullptr, 7, 3); }),
            "Missing an installation library");
}

}  // namespace
}  // namespace vistrel
