// The whole update, end to end: a program of version 1.0.2.8 (built in three versions
// from one source) runs its install command against a loopback web server (Python's
// http.server) that serves the listing page and packages built and signed by
// scripts/make-update-package.sh with a key made for the test. The update client picks
// the package under the scheme, downloads and verifies it and starts kelupd, which
// waits for the program to end, swaps the files and starts the new version, which
// reports its version. Packages signed by another key or altered by one byte install
// nothing, and say why. kelupd runs on Qt's offscreen platform; the test looks into its
// windows through the UI probe and leaves pictures in <build>/screenshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/platform/File.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UiProbeClient.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestProcess;
using testing::WaitUntil;
using testing::WriteFileBytes;

std::string BuildDir() {
  const char* dir = std::getenv("VISTREL_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

std::string SourceDir() { return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path(); }

// Runs a program to its end; its exit code (-1 when it did not end within a minute).
int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  TestProcess p(program, args);
  int code = -1;
  return WaitProcess(p.Pid(), 60000, &code) ? code : -1;
}

// Processes running the program file (by /proc/<pid>/exe).
std::vector<pid_t> Running(const std::string& program) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == program) pids.push_back(pid);
  }
  return pids;
}

class KelUpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/python3", "openssl"}) {
      if (!testing::HaveProgram(p)) VISTREL_PEER_MISSING() << p << " is not installed";
    }
    fs::create_directories(app);
    fs::create_directories(site);
    fs::copy_file(BuildDir() + "/testbin/updater_testprog_1_0_2_8", program);
    fs::copy_file(BuildDir() + "/bin/kelupd", app + "/kelupd");
    oldProgram = ReadFileBytes(program);
    shots = BuildDir() + "/screenshots";
    fs::create_directories(shots);
    ASSERT_EQ(RunToEnd("openssl", {"genpkey", "-algorithm", "ed25519", "-out", home.File("key.pem")}), 0);
    ASSERT_EQ(RunToEnd("openssl", {"genpkey", "-algorithm", "ed25519", "-out", home.File("stranger.pem")}), 0);
    ASSERT_EQ(RunToEnd("openssl", {"pkey", "-in", home.File("key.pem"), "-pubout", "-outform", "DER", "-out",
                                   home.File("pub.der")}),
              0);
    const std::string der = ReadFileBytes(home.File("pub.der"));
    ASSERT_GE(der.size(), 32u);
    for (unsigned char c : der.substr(der.size() - 32)) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      publicKey += hex;
    }
    port = testing::FreeTcpPort();
    server = std::make_unique<TestProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                                     home.File("site"), std::to_string(port)});
    ASSERT_TRUE(WaitUntil([&] { return testing::LoopbackListening(port); }));
    WriteFileBytes(home.File("vistrel.ini"),
                   "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\r\nRK_UPDATE_PUBKEY=" + publicKey +
                       "\r\nRK_UPDATE_HOST=127.0.0.1\r\nRK_UPDATE_PORT=" + std::to_string(port) + "\r\n");
    WriteFileBytes(site + "/dircont.php",
                   "<html><body>\r\ntvksrv_1_0_2_9.upd<br>\r\ntvksrv_1_0_3_1.upd<br>\r\ntvksrv_2_0_0_0.upd<br>\r\n"
                   "</body></html>\r\n");
  }
  void TearDown() override {
    for (pid_t pid : Running(home.File("data/kelupd"))) kill(pid, SIGKILL);
  }

  // Builds and signs the package of a test program version with the script.
  void Publish(const std::string& version, const std::string& keyFile) {
    const std::string suffix = ReplaceAll(version, ".", "_");
    TestProcess script(
        "sh", {SourceDir() + "/scripts/make-update-package.sh", BuildDir() + "/testbin/updater_testprog_" + suffix, "7",
               "Test program", keyFile, site, "tvksrv"});
    int code = -1;
    ASSERT_TRUE(WaitProcess(script.Pid(), 120000, &code));
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(FileExists(site + "/tvksrv_" + suffix + ".upd.sig"));
  }
  std::vector<std::string> Report() const {
    std::vector<std::string> lines;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Reported(const std::string& prefix, std::string* line = nullptr) {
    return WaitUntil([&] {
      for (const auto& l : Report()) {
        if (l.rfind(prefix, 0) == 0) {
          if (line) *line = l;
          return true;
        }
      }
      return false;
    });
  }
  // One request to kelupd's UI probe; "" when it did not answer.
  std::string Probe(const std::string& request) { return testing::ProbeRequest(probe, request); }
  // Runs the old program's install command under the scheme and lets it end once the
  // updater shows that it waits for it.
  void RunUpdate(const std::string& scheme, const std::string& shot) {
    WriteFileBytes(home.File("update-request"), "");
    ScopedEnv schemeEnv("VISTREL_TESTPROG_SCHEME", scheme);
    TestProcess old(program, {});
    std::string line;
    ASSERT_TRUE(Reported("updater started", &line)) << testing::ReadFileBytes(report);
    // kelupd waits for the program: nothing is swapped yet.
    ASSERT_TRUE(WaitUntil([&] { return Probe("caption Panel1") == "Preparing update..."; }));
    EXPECT_EQ(Probe("caption fm_main"), "Application update");
    EXPECT_EQ(ReadFileBytes(program), oldProgram);
    if (!shot.empty()) {
      EXPECT_EQ(Probe("grab fm_main " + shots + "/" + shot).substr(0, 3), "ok ");
    }
    WriteFileBytes(home.File("go"), "");
    int code = -1;
    EXPECT_TRUE(WaitProcess(old.Pid(), 60000, &code));
    RemoveFile(home.File("go"));
  }

  TempDir home;
  const std::string app = home.File("app");
  const std::string program = app + "/tvksrv";
  const std::string site = home.File("site/distrib/tarvik");
  const std::string report = home.File("report.txt");
  const std::string probe = home.File("probe.sock");
  std::string oldProgram, publicKey, shots;
  uint16_t port = 0;
  std::unique_ptr<TestProcess> server;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv reportEnv{"VISTREL_TESTPROG_REPORT", report};
  ScopedEnv objectEnv{"VISTREL_TESTPROG_OBJECT", "UPDTEST" + std::to_string(getpid())};
  ScopedEnv probeEnv{"VISTREL_UI_PROBE", probe};
  ScopedEnv platformEnv{"QT_QPA_PLATFORM", "offscreen"};
  // The test programs are sanitizer builds of 10 MB: the fast codec keeps the test short
  // (LZHUF has the packer's and the updater's own tests).
  ScopedEnv methodEnv{"PACK_METHOD", "1"};
  ScopedEnv kelpackEnv{"KELPACK", BuildDir() + "/bin/kelpack"};
};

TEST_F(KelUpdTest, TheNewestPackageUnderTheSchemeIsInstalledAndTheNewVersionRuns) {
  Publish("1.0.2.9", home.File("key.pem"));
  Publish("1.0.3.1", home.File("key.pem"));
  const struct {
    const char* scheme;
    const char* version;
    const char* scale;
  } cases[] = {
      {"3", "1.0.2.9", "2"},  // the same minor and release: the build
      {"1", "1.0.3.1", "1"},  // any later release: the last newer line of the listing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("scheme ") + c.scheme);
    fs::remove(report);
    fs::remove_all(home.File("data/upd"));
    fs::remove(program + ".old");
    // Put in place by a rename, as the updater swaps files: the version the last case
    // started may still be on its way out, and its file can stay busy to a write for a
    // moment after its /proc entry no longer names it.
    fs::copy_file(BuildDir() + "/testbin/updater_testprog_1_0_2_8", program + ".new",
                  fs::copy_options::overwrite_existing);
    fs::rename(program + ".new", program);
    ScopedEnv scale("QT_SCALE_FACTOR", c.scale);
    ASSERT_NO_FATAL_FAILURE(RunUpdate(c.scheme, std::string("updater_main_scale") + c.scale + ".png"));
    // The new version starts and says so; the old file stays as ".old".
    ASSERT_TRUE(Reported(std::string("started ") + c.version)) << testing::ReadFileBytes(report);
    EXPECT_EQ(ReadFileBytes(program),
              ReadFileBytes(BuildDir() + "/testbin/updater_testprog_" + ReplaceAll(c.version, ".", "_")));
    EXPECT_EQ(ReadFileBytes(program + ".old"), oldProgram);
    EXPECT_FALSE(FileExists(app + "/tvksrv.tmp"));
    EXPECT_TRUE(FileExists(home.File("data/upd/tvksrv_" + ReplaceAll(c.version, ".", "_") + ".upd")));
    EXPECT_TRUE(WaitUntil([&] { return Running(home.File("data/kelupd")).empty(); }));
    // The next case's program must not find the started version still holding its
    // single-instance object.
    EXPECT_TRUE(WaitUntil([&] { return Running(program).empty(); }));
  }
}

TEST_F(KelUpdTest, APackageSignedByAnotherKeyOrAlteredInstallsNothingAndSaysWhy) {
  Publish("1.0.3.1", home.File("stranger.pem"));
  // The camera server's install command speaks Czech.
  const std::string why =
      "error Podpis aktualizačního souboru není platný (soubor byl změněn nebo podepsán jiným klíčem); byl odmítnut "
      "a smazán: tvksrv_1_0_3_1.upd";
  for (const char* how : {"another key", "one byte altered"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "one byte altered") {
      Publish("1.0.3.1", home.File("key.pem"));
      std::string bytes = ReadFileBytes(site + "/tvksrv_1_0_3_1.upd");
      bytes[1000] ^= 0x01;
      WriteFileBytes(site + "/tvksrv_1_0_3_1.upd", bytes);
    }
    fs::remove(report);
    WriteFileBytes(home.File("update-request"), "");
    ScopedEnv schemeEnv("VISTREL_TESTPROG_SCHEME", "1");
    TestProcess old(program, {});
    int code = -1;
    EXPECT_TRUE(WaitProcess(old.Pid(), 60000, &code));
    std::string line;
    ASSERT_TRUE(Reported("error", &line));
    EXPECT_EQ(line, why);
    EXPECT_EQ(ReadFileBytes(program), oldProgram);
    EXPECT_TRUE(fs::is_empty(home.File("data/upd")));
    EXPECT_TRUE(Running(home.File("data/kelupd")).empty());
  }
}

TEST_F(KelUpdTest, TheUpdaterRefusesATamperedPackageShowsWhyAndRestartsTheProgram) {
  Publish("1.0.3.1", home.File("key.pem"));
  const std::string upd = home.File("upd");
  fs::create_directories(upd);
  std::string bytes = ReadFileBytes(site + "/tvksrv_1_0_3_1.upd");
  bytes[2000] ^= 0x01;
  WriteFileBytes(upd + "/tvksrv_1_0_3_1.upd", bytes);
  fs::copy_file(site + "/tvksrv_1_0_3_1.upd.sig", upd + "/tvksrv_1_0_3_1.upd.sig");
  ScopedEnv scale("QT_SCALE_FACTOR", "1");
  TestProcess kelupd(app + "/kelupd", {"\"" + program + "\"", "\"" + upd + "\"", "UPDNOBODY", "0", "UCL1", "7"});
  ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_exception") == "1"; }));
  EXPECT_EQ(Probe("caption fm_exception"), "Update service message");
  EXPECT_EQ(Probe("caption Label1"),
            "The update package signature is not valid (the package was altered or signed by another key); it was "
            "refused and deleted: tvksrv_1_0_3_1.upd");
  EXPECT_EQ(Probe("grab fm_exception " + shots + "/updater_message_scale1.png").substr(0, 3), "ok ");
  // The program was started again, unchanged, before the message was shown.
  ASSERT_TRUE(Reported("started 1.0.2.8"));
  EXPECT_EQ(ReadFileBytes(program), oldProgram);
  EXPECT_TRUE(fs::is_empty(upd));
  EXPECT_EQ(Probe("click Button1"), "ok");
  int code = -1;
  EXPECT_TRUE(WaitProcess(kelupd.Pid(), 60000, &code));
  EXPECT_EQ(code, 1);
}

TEST_F(KelUpdTest, WrongArgumentsShowTheCommandLine) {
  ScopedEnv scale("QT_SCALE_FACTOR", "2");
  TestProcess kelupd(app + "/kelupd", {"a", "b", "c"});
  ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_exception") == "1"; }));
  EXPECT_EQ(Probe("caption Label1"), "Invalid parameter\n>> a b c");
  EXPECT_EQ(Probe("grab fm_exception " + shots + "/updater_message_scale2.png").substr(0, 3), "ok ");
  EXPECT_EQ(Probe("click Button1"), "ok");
  int code = -1;
  EXPECT_TRUE(WaitProcess(kelupd.Pid(), 60000, &code));
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace vistrel
