// The updater's install step without its window: arguments, the choice of the
// package, the signature checked again, the wait for the caller, the swap with ".old"
// and the restart, on files in a temporary folder.
#include "apps/updater/UpdInstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/FileTools.h"
#include "core/base/LZPacker.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/platform/File.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UpdateSigning.h"

namespace vistrel {
namespace {

using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TTestUpdateKey;
using testing::WriteFileBytes;

std::string TestBin() {
  const char* dir = std::getenv("VISTREL_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/testbin";
}

class UpdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(upd());
    // The installed program: version 1.0.2.8 in its version note.
    std::filesystem::copy_file(TestBin() + "/updater_testprog_1_0_2_8", program());
    oldContent = ReadFileBytes(program());
    options.publicKey = key.PublicHex();
    options.callerWaitMs = 20000;
    options.pollMs = 10;
    options.objectExists = [this](const std::string&) { return callerRuns; };
    options.startProgram = [this](const std::string& p) { started.push_back(p); };
  }
  std::string program() const { return dir.File("prog"); }
  std::string upd() const { return dir.File("upd"); }
  std::string upd(const std::string& name) const { return dir.File("upd/" + name); }

  // A package of the given version and id whose program file holds content.
  std::string Package(const std::string& name, uint16_t build, uint16_t id = 7, const std::string& content = "",
                      uint16_t release = 3, uint16_t format = 1, const TTestUpdateKey* signer = nullptr) {
    TUpdatePackageHeader h;
    h.Major = 1;
    h.Minor = 0;
    h.Release = release;
    h.Build = build;
    h.PackageId = id;
    h.Format = format;
    h.Caption = "Test program";
    const auto head = BuildUpdatePackageHeader(h);
    TMemoryStream out;
    out.WriteBuffer(head.data(), int64_t(head.size()));
    const std::string body = content.empty() ? "new program " + name : content;
    TMemoryStream in(std::vector<uint8_t>(body.begin(), body.end()));
    TLZPacker packer;
    packer.Method = body.size() > 100000 ? 1 : 0;  // program files go the fast way
    packer.Pack(in, out);
    WriteFileBytes(upd(name), std::string(out.Bytes().begin(), out.Bytes().end()));
    (signer ? *signer : key).SignFile(upd(name));
    return body;
  }
  std::vector<std::string> Args(const std::string& scheme = "UCL3") const {
    return {"\"" + program() + "\"", "\"" + upd() + "\"", "TESTOBJ", "0", scheme, "7"};
  }
  std::string Run(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, int64_t>>* progress = nullptr) {
    Tdm_UpdVersionManager manager(options);
    manager.SetClientInfo(&texts, "");
    return testing::ErrorMessageOf([&] {
      manager.Install(
          args, [this](const std::string& c) { caption = c; }, nullptr,
          [progress](const std::string& t, int64_t v) {
            if (progress) progress->emplace_back(t, v);
          });
    });
  }
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(upd())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  TTestUpdateKey key;
  Tdm_update_lang texts{0};
  TUpdOptions options;
  bool callerRuns = false;
  std::vector<std::string> started;
  std::string caption;
  std::string oldContent;
};

TEST_F(UpdInstall, WrongArgumentsSayWhichAndShowTheCommandLine) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"five", {"a", "b", "c", "d", "e"}, "Invalid parameter\r\n>> a b c d e"},
      {"seven", {"a", "b", "c", "d", "e", "f", "g"}, "Invalid parameter\r\n>> a b c d e f g"},
      {"no folder",
       {program(), "/nonexistent/upd", "O", "1", "UCL1", "7"},
       ("Invalid parameter [2]\r\n>> " + program() + " /nonexistent/upd O 1 UCL1 7")},
      // The language argument holds from here on: the rest is said in Czech.
      {"no program",
       {dir.File("missing"), upd(), "O", "1", "UCL1", "7"},
       ("Chybné parametry pro spuštění aktualizace [1]\r\n>> " + dir.File("missing") + " " + upd() + " O 1 UCL1 7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    texts.SetLanguage(0);
    EXPECT_EQ(Run(c.args), c.error);
    EXPECT_TRUE(started.empty());
  }
}

TEST_F(UpdInstall, ReadsTheArgumentsLikeTheCallerWroteThem) {
  Tdm_UpdVersionManager manager(options);
  const TUpdParams p = manager.ReadParams({"\"/a b/prog\"", "\"/u\"", "OBJ", "x", "ucl2", "seven"});
  EXPECT_EQ(p.ProgramFile, "/a b/prog");
  EXPECT_EQ(p.PackageFolder, "/u");
  EXPECT_EQ(p.ObjectName, "OBJ");
  EXPECT_EQ(p.Language, 0);
  EXPECT_EQ(p.Scheme, 2);
  EXPECT_EQ(p.PackageId, 0);
  EXPECT_EQ(manager.ReadParams({"p", "u", "o", "1", "UCLX", "7"}).Scheme, 3);
  EXPECT_EQ(Tdm_UpdVersionManager::TempFileName("/a.b/prog"), "/a.b/prog.tmp");
  EXPECT_EQ(Tdm_UpdVersionManager::TempFileName("/a/prog.exe"), "/a/prog.tmp");
}

TEST_F(UpdInstall, TheFirstNewerPackageIsInstalledAndTheOldFileKept) {
  const std::string first = Package("a.upd", 9, 7, ReadFileBytes(TestBin() + "/updater_testprog_1_0_2_9"), 2);
  // 1.0.3.1: newer too, but the first newer one is taken; it stays for later.
  const std::string second = Package("b.upd", 1, 7, ReadFileBytes(TestBin() + "/updater_testprog_1_0_3_1"));
  Package("0c.upd", 8, 7, "", 2);  // 1.0.2.8: not newer, deleted
  Package("0d.upd", 9, 5, "", 2);  // another program's, left alone
  std::vector<std::pair<std::string, int64_t>> progress;
  EXPECT_EQ(Run(Args("UCL3"), &progress), "(no error)");
  EXPECT_EQ(caption, "Application update");
  EXPECT_EQ(ReadFileBytes(program()), first);
  EXPECT_EQ(ReadFileBytes(program() + ".old"), oldContent);
  EXPECT_FALSE(FileExists(dir.File("prog.tmp")));
  EXPECT_EQ(started, std::vector<std::string>{program()});
  EXPECT_EQ(Folder(), (std::vector<std::string>{"0d.upd", "0d.upd.sig", "a.upd", "a.upd.sig", "b.upd", "b.upd.sig"}));
  // The new file is a program like the old one.
  struct stat st {};
  ASSERT_EQ(stat(program().c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(progress.front(), (std::pair<std::string, int64_t>{"Preparing update...", 0}));
  EXPECT_EQ(progress.back(), (std::pair<std::string, int64_t>{"", -1}));

  // A second install (1.0.3.1 under scheme 1) replaces the ".old" file.
  EXPECT_EQ(Run(Args("UCL1")), "(no error)");
  EXPECT_EQ(ReadFileBytes(program()), second);
  EXPECT_EQ(ReadFileBytes(program() + ".old"), first);
}

TEST_F(UpdInstall, TheGaugeCountsThePackageLessItsHeader) {
  Package("a.upd", 9, 7, std::string(70000, 'q') + "tail", 2);  // LZHUF, whose decoder reports
  std::vector<std::pair<std::string, int64_t>> progress;
  EXPECT_EQ(Run(Args(), &progress), "(no error)");
  int64_t maximum = -1, steps = 0;
  for (const auto& [text, value] : progress) {
    if (text == "Loading a new version...") maximum = value;
    if (text.empty() && value > 0) steps += value;
  }
  EXPECT_EQ(maximum, int64_t(FileSizeByName(upd("a.upd"))) - 377);
  EXPECT_EQ(steps, maximum - 8);  // all but the pack stream's magic and size
}

TEST_F(UpdInstall, NoPackageRestartsTheProgramUnchanged) {
  EXPECT_EQ(Run(Args()), "(no error)");
  EXPECT_EQ(ReadFileBytes(program()), oldContent);
  EXPECT_FALSE(FileExists(program() + ".old"));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(UpdInstall, ACallerThatStaysGetsNothingInstalledAndIsNotRestarted) {
  Package("a.upd", 9, 7, "", 2);
  callerRuns = true;
  options.callerWaitMs = 200;
  EXPECT_EQ(Run(Args()), "(no error)");
  EXPECT_EQ(ReadFileBytes(program()), oldContent);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(FileExists(upd("a.upd")));
}

// Refused signatures and bad packages: the package goes with its signature, no
// temporary file stays, and the program runs again after the failure too.
TEST_F(UpdInstall, RefusedOrBadPackagesAreDeletedAndTheProgramRestarted) {
  TTestUpdateKey stranger;
  const std::string invalid =
      "The update package signature is not valid (the package was altered or signed by another key); it was refused "
      "and deleted: a.upd";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"another key", [&] { Package("a.upd", 9, 7, "", 2, 1, &stranger); }, invalid},
      {"one byte altered",
       [&] {
         Package("a.upd", 9, 7, "", 2);
         std::string bytes = ReadFileBytes(upd("a.upd"));
         bytes[380] ^= 1;
         WriteFileBytes(upd("a.upd"), bytes);
       },
       invalid},
      {"unsigned",
       [&] {
         Package("a.upd", 9, 7, "", 2);
         RemoveFile(upd("a.upd.sig"));
       },
       "The update package is not signed; it was refused and deleted: a.upd"},
      {"format 2", [&] { Package("a.upd", 9, 7, "", 2, 2); }, "Unsupported package version"},
      // Signed as made: the pack stream says 100 bytes, its data holds 5000, so the
      // program would be unpacked short.
      {"pack stream's size below its data",
       [&] {
         std::string content(5000, '\0');
         for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
         Package("a.upd", 9, 7, content, 2);
         std::string bytes = ReadFileBytes(upd("a.upd"));
         bytes.replace(381, 4, std::string("\x64\0\0\0", 4));
         WriteFileBytes(upd("a.upd"), bytes);
         key.SignFile(upd("a.upd"));
       },
       "Original and compressed sizes do not match"},
      {"packed data damaged",
       [&] {
         Package("a.upd", 9, 7, "", 2);
         std::string bytes = ReadFileBytes(upd("a.upd"));
         bytes[377] ^= 0x5A;  // the pack stream's magic
         WriteFileBytes(upd("a.upd"), bytes);
         key.SignFile(upd("a.upd"));
       },
       "Input stream contains no valid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    c.make();
    EXPECT_EQ(Run(Args()), c.error);
    EXPECT_EQ(ReadFileBytes(program()), oldContent);
    EXPECT_FALSE(FileExists(dir.File("prog.tmp")));
    EXPECT_TRUE(Folder().empty());
    EXPECT_EQ(started.size(), 1u);
  }
}

// The package is chosen (its signature checked) before the wait for the caller and
// read for the install after it: another package renamed over it in between keeps the
// old signature beside it, and the install checks what it read against that again.
TEST_F(UpdInstall, APackageReplacedAfterItsChoiceIsRefusedAndNothingInstalled) {
  Package("a.upd", 9, 7, "", 2);
  Package("b.upd", 9, 5, "", 2);  // another program's: never chosen itself
  bool replaced = false;
  options.objectExists = [&](const std::string&) {
    if (!replaced) {
      RenameFile(upd("b.upd"), upd("a.upd"), upd("a.upd"));
      replaced = true;
    }
    return false;
  };
  EXPECT_EQ(Run(Args()),
            "The update package signature is not valid (the package was altered or signed by another key); it was "
            "refused and deleted: a.upd");
  EXPECT_TRUE(replaced);
  EXPECT_EQ(ReadFileBytes(program()), oldContent);
  EXPECT_FALSE(FileExists(program() + ".old"));
  EXPECT_FALSE(FileExists(dir.File("prog.tmp")));
  EXPECT_EQ(started, std::vector<std::string>{program()});
  EXPECT_EQ(Folder(), std::vector<std::string>{"b.upd.sig"});
}

// A signed package whose program cannot run at all: the old program is put back and
// started, and the package goes so that it is not tried again.
TEST_F(UpdInstall, ANewProgramThatCannotStartIsReplacedByTheOldOneWhichIsStarted) {
  const std::string report = dir.File("report");
  ScopedEnv reportEnv{"VISTREL_TESTPROG_REPORT", report};
  ScopedEnv homeEnv{"VISTREL_HOME", dir.Path()};
  options.startProgram = [this](const std::string& p) {
    started.push_back(p);
    int code = -1;
    EXPECT_TRUE(WaitProcess(StartProcess(p, {}).processId, 30000, &code));
    EXPECT_EQ(code, 0);
  };
  Package("a.upd", 9, 7, std::string(100, 'x'), 2);
  const std::string error = Run(Args());
  EXPECT_NE(error.find("Exec format error"), std::string::npos) << error;
  EXPECT_EQ(ReadFileBytes(program()), oldContent);
  EXPECT_FALSE(FileExists(program() + ".old"));
  EXPECT_EQ(started, (std::vector<std::string>{program(), program()}));
  EXPECT_EQ(ReadFileBytes(report).rfind("started 1.0.2.8 ", 0), 0u) << ReadFileBytes(report);
  EXPECT_TRUE(Folder().empty());
}

TEST_F(UpdInstall, AFailedSwapPutsTheOldFileBack) {
  Package("a.upd", 9, 7, "", 2);
  options.renameMs = 50;
  options.rename = [this](const std::string& from, const std::string& to) {
    if (from == dir.File("prog.tmp")) throw Exception("Text file busy");
    RenameFile(from, to, to);
  };
  EXPECT_EQ(Run(Args()), "Text file busy");
  EXPECT_EQ(ReadFileBytes(program()), oldContent);
  EXPECT_FALSE(FileExists(program() + ".old"));
  EXPECT_FALSE(FileExists(dir.File("prog.tmp")));
  EXPECT_EQ(started, std::vector<std::string>{program()});
}

}  // namespace
}  // namespace vistrel
