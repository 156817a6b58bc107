/*
 * Runs the platform helpers against real files and the running Linux system: directory listing by
 * mask, file size and copying, machine description, default browser lookup and version numbers
 * kept in ELF notes. The file cases build their input inside a TempDir, so the expected results
 * follow from bytes, modes and names set a few lines earlier. GnuNote and VersionNote supply note
 * records, ElfWithNotes wraps them into an image, and GetFileVersionNumbers has to find its way
 * back to the four numbers. The note stamped into this binary by the macro near the top is read
 * back the same way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

// This test program carries a version note, as every program of the system will.
VISTREL_VERSION_NOTE(1, 2, 3, 40000)

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileBytes;

void ForceDir(const std::string& path) { std::filesystem::create_directories(path); }

// Keeps the order of the list, so the comparisons below check sorting as well as membership.
std::vector<std::string> Names(const TFileList& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.Name);
  return out;
}

TEST(ListFiles, MatchesTheMaskAndFiltersAttributes) {
  TempDir dir;
  for (const char* name : {"b.jpg", "a.JPG", ".hidden.jpg", "noext", "x.txt", "c.d.jpg"})
    WriteFileBytes(dir.File(name), "x");
  // A directory whose name fits the mask, so only the attribute filter can keep it out.
  ASSERT_EQ(mkdir(dir.File("sub.jpg").c_str(), 0755), 0);
  chmod(dir.File("x.txt").c_str(), 0444);

  // The stale entry shows that ListFiles replaces the content of the list instead of appending to
  // it.
  TFileList list = {{"stale", 0}};
  ListFiles(dir.File("*.jpg"), 0, list);
  // With attribute 0 the hidden file and the directory are left out; a.JPG shows that the mask
  // ignores case.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a.JPG", "b.jpg", "c.d.jpg"}));
  EXPECT_EQ(list[0].Attr, faArchive);

  ListFiles(dir.File("*.jpg"), faHidden | faDirectory, list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{".hidden.jpg", "a.JPG", "b.jpg", "c.d.jpg", "sub.jpg"}));
  EXPECT_EQ(list[0].Attr, faArchive | faHidden);
  EXPECT_EQ(list[4].Attr, faDirectory);

  ListFiles(dir.File("*.*"), faAnyFile, list);
  // Seven is the six files plus sub.jpg; the entries "." and ".." are not listed.
  EXPECT_EQ(list.size(), 7u);  // "*.*" finds names without a point too
  // A read-only file is listed even with attribute 0: that bit is reported but does not filter.
  ListFiles(dir.File("?.txt"), 0, list);
  ASSERT_EQ(Names(list), (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(list[0].Attr, faArchive | faReadOnly);  // by its mode bits, also for root
  ListFiles(dir.File("noext.*"), 0, list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"noext"}));

  ListFiles(dir.File("missing/*"), faAnyFile, list);
  EXPECT_TRUE(list.empty());
}

TEST(Files, FileSizeIsSixtyFourBit) {
  TempDir dir;
  WriteFileBytes(dir.File("small"), "12345");
  EXPECT_EQ(FileSizeByName(dir.File("small")), 5);
  // A sparse file of 5 GiB takes no room.
  const std::string big = dir.File("big");
  WriteFileBytes(big, "");
  ASSERT_EQ(truncate(big.c_str(), 5LL << 30), 0);
  // 5 GiB is 5368709120; cut to 32 bits it would come back as 1073741824.
  EXPECT_EQ(FileSizeByName(big), 5LL << 30);
  EXPECT_THROW(FileSizeByName(dir.File("none")), EOSError);
  // A named pipe without a writer neither blocks the size query nor a copy.
  const std::string pipe = dir.File("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(FileSizeByName(pipe), 0);
  // Opening a pipe for reading normally waits for a writer, so a copy that opened it that way
  // would hang here instead of throwing.
  EXPECT_THROW(CopyFileChecked(pipe, dir.File("copy"), 1), EOSError);
  EXPECT_FALSE(std::filesystem::exists(dir.File("copy")));
}

TEST(Files, CopyReplacesOnlyWithOverwriteOne) {
  TempDir dir;
  const std::string src = dir.File("src"), dst = dir.File("dst");
  const std::string data(200000, 'q');
  WriteFileBytes(src, data);
  // 0640 differs from the 0644 a new file commonly gets, so the mode check below shows that the
  // copy took over the source's mode.
  chmod(src.c_str(), 0640);
  CopyFileChecked(src, dst, 0);
  EXPECT_EQ(ReadFileBytes(dst), data);
  struct stat st {};
  stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  WriteFileBytes(dst, "old");
  // 2 and -1 would count as true in a plain condition; they must refuse just as 0 does and leave
  // the old bytes alone.
  for (int overwrite : {0, 2, -1}) {
    EXPECT_THROW(CopyFileChecked(src, dst, overwrite), EOSError) << overwrite;
    EXPECT_EQ(ReadFileBytes(dst), "old");
  }
  CopyFileChecked(src, dst, 1);
  EXPECT_EQ(ReadFileBytes(dst), data);

  // A failed copy leaves no new target behind, and a file is never copied onto itself.
  EXPECT_THROW(CopyFileChecked(dir.File("none"), dir.File("t2"), 1), EOSError);
  EXPECT_NE(access(dir.File("t2").c_str(), F_OK), 0);
  // Opening the target for writing first would empty the source, hence the content check after the
  // refusal.
  EXPECT_THROW(CopyFileChecked(src, src, 1), EOSError);
  EXPECT_EQ(ReadFileBytes(src), data);
}

TEST(Machine, Information) {
  char host[256] = {};
  // The last byte stays zero because gethostname need not terminate a name that it cuts.
  gethostname(host, sizeof host - 1);
  const std::string name = GetComputerNameStr();
  EXPECT_EQ(name, std::string(host).substr(0, 15));
  EXPECT_LE(name.size(), 15u);

  const std::string cpu = GetProcessorInfoStr();
  // Three right-aligned numbers in fields of 8, 5 and 5 characters, 18 in all; the last place of
  // each field must be a digit.
  EXPECT_TRUE(std::regex_match(cpu, std::regex("[ 0-9]{7}[0-9][ 0-9]{4}[0-9][ 0-9]{4}[0-9]"))) << cpu;

  utsname u{};
  uname(&u);
  const std::string os = GetOSVersionStr();
  EXPECT_TRUE(std::regex_match(os, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\\..*"))) << os;
  EXPECT_EQ(os.substr(0, os.find('.')), std::string(u.release).substr(0, std::string(u.release).find('.')));
  EXPECT_EQ(os.substr(os.size() - std::string(u.sysname).size()), u.sysname);
}

TEST(Machine, DefaultBrowserFromTheDesktopDefaults) {
  TempDir dir;
  // All five variables point into the temporary folder, so the desktop settings of the machine
  // running this cannot supply an answer.
  ScopedEnv home("HOME", dir.Path());
  ScopedEnv config("XDG_CONFIG_HOME", dir.File("config"));
  ScopedEnv configDirs("XDG_CONFIG_DIRS", dir.File("etc"));
  ScopedEnv dataHome("XDG_DATA_HOME", dir.File("data"));
  ScopedEnv dataDirs("XDG_DATA_DIRS", dir.File("share"));
  // Filled beforehand to show that both outputs are cleared when no browser is found.
  std::string program = "x", arguments = "y";
  GetDefaultBrowser(program, arguments);
  EXPECT_EQ(program, "");
  EXPECT_EQ(arguments, "");

  ForceDir(dir.File("config"));
  ForceDir(dir.File("share/applications"));
  // The entry under Added Associations must be ignored, and missing.desktop has no file, so the
  // lookup has to go on to web.desktop.
  WriteFileBytes(dir.File("config/mimeapps.list"),
                 "[Added Associations]\ntext/html=wrong.desktop;\n\n[Default Applications]\n"
                 "image/png=viewer.desktop\ntext/html=missing.desktop;web.desktop;\n");
  // The Exec line of the action group comes first and must not be taken. The quotes keep the blank
  // inside the program path; what follows becomes the arguments, with %u left as it is.
  WriteFileBytes(
      dir.File("share/applications/web.desktop"),
      "[Desktop Action New]\nExec=/wrong\n[Desktop Entry]\nName=Web\nExec=\"/opt/my web/browser\" --new %u\n");
  GetDefaultBrowser(program, arguments);
  EXPECT_EQ(program, "/opt/my web/browser");
  EXPECT_EQ(arguments, "--new %u");

  // A bare program name is looked up in PATH.
  ForceDir(dir.File("bin"));
  WriteFileBytes(dir.File("bin/webby"), "#!/bin/sh\n");
  chmod(dir.File("bin/webby").c_str(), 0755);
  ScopedEnv path("PATH", dir.File("bin"));
  WriteFileBytes(dir.File("share/applications/web.desktop"), "[Desktop Entry]\nExec=webby %U\n");
  GetDefaultBrowser(program, arguments);
  EXPECT_EQ(program, dir.File("bin/webby"));
  EXPECT_EQ(arguments, "%U");
}

// A minimal little-endian ELF64 file laid out by hand: header, one note area with a
// foreign note and then the version note, and the section headers (null + note).
Bytes ElfWithNotes(const Bytes& notes, uint64_t noteOffsetOverride = 0, uint64_t noteSizeOverride = 0) {
  // The notes start right behind the 64-byte header and the section headers follow them. There are
  // no program headers, so the notes can be found only through the section table.
  const uint64_t noteOffset = 64;
  const uint64_t shoff = noteOffset + notes.size();
  Bytes b;
  b.raw({0x7F, 'E', 'L', 'F', 2, 1, 1, 0}).zeros(8);
  b.i16(2).i16(62).i32(1).i64(0).i64(0).i64(static_cast<int64_t>(shoff)).i32(0);
  b.i16(64).i16(56).i16(0).i16(64).i16(2).i16(0);
  b.raw(notes.data());
  b.zeros(64);  // section 0
  b.i32(0).i32(7 /* SHT_NOTE */).i64(2).i64(0);
  // An override changes only what the section header claims, not the bytes; 0 means no override.
  b.i64(static_cast<int64_t>(noteOffsetOverride ? noteOffsetOverride : noteOffset));
  b.i64(static_cast<int64_t>(noteSizeOverride ? noteSizeOverride : notes.size()));
  b.i32(0).i32(0).i64(4).i64(0);
  return b;
}

// The explicit length 4 keeps the zero byte of the name, which a plain literal would lose. The
// record is 12 + 4 + 4 = 20 bytes, which the reader must step over to reach a note behind it.
Bytes GnuNote() { return Bytes().i32(4).i32(4).i32(3).raw(std::string("GNU\0", 4)).raw({9, 9, 9, 9}); }
Bytes VersionNote(uint32_t type = 1) {
  return Bytes()
      .i32(8)
      .i32(8)
      .u32(type)
      .raw(std::string("Vistrel\0", 8))
      .i16(7)
      .i16(8)
      .i16(9)
      .i16(static_cast<int16_t>(65535));
}

TEST(Versions, ReadsTheNoteOfAnElfFile) {
  TempDir dir;
  const std::string file = dir.File("prog");
  WriteFileBytes(file, ElfWithNotes(Bytes().raw(GnuNote().data()).raw(VersionNote().data())).data());
  int major = -1, minor = -1, release = -1, build = -1;
  ASSERT_TRUE(GetFileVersionNumbers(file, major, minor, release, build));
  // 65535 is stored as FF FF, so the fields must be read as unsigned; a signed read would give -1.
  EXPECT_EQ((std::vector<int>{major, minor, release, build}), (std::vector<int>{7, 8, 9, 65535}));
}

TEST(Versions, NoNoteGivesFalseAndZeros) {
  TempDir dir;
  // The damaged images claim more than they hold: VersionNote gives a file of 64 + 28 + 128 = 220
  // bytes, while its header announces a note area of 524288 bytes or an offset of 2^30.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"only a foreign note", ElfWithNotes(GnuNote()).data()},
      {"another note type", ElfWithNotes(VersionNote(2)).data()},
      {"note area beyond the file", ElfWithNotes(VersionNote(), 64, 1u << 19).data()},
      {"note area offset beyond the file", ElfWithNotes(VersionNote(), 1u << 30, 28).data()},
      {"name size running past the area", ElfWithNotes(Bytes().i32(0x7FFFFFF0).i32(8).i32(1).raw("Vistrel")).data()},
      {"truncated header", std::string("\x7F"
                                       "ELF\x02\x01\x01",
                                       7)},
      {"not an ELF file", "#!/bin/sh\necho hello\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const std::string file = dir.File("f");
    WriteFileBytes(file, c.bytes);
    // Starting from -1 proves that a failing call itself sets the four outputs to zero.
    int major = -1, minor = -1, release = -1, build = -1;
    EXPECT_FALSE(GetFileVersionNumbers(file, major, minor, release, build)) << c.name;
    EXPECT_EQ((std::vector<int>{major, minor, release, build}), (std::vector<int>{0, 0, 0, 0})) << c.name;
  }
  int major = -1, minor = -1, release = -1, build = -1;
  EXPECT_FALSE(GetFileVersionNumbers(dir.File("missing"), major, minor, release, build));
  // A directory can be opened for reading on Linux but not read, so it must end in false as well.
  EXPECT_FALSE(GetFileVersionNumbers(dir.Path(), major, minor, release, build));
}

TEST(Versions, TheRunningProgramCarriesItsStampedNote) {
  int major = 0, minor = 0, release = 0, build = 0;
  ASSERT_TRUE(GetProgramVersionNumbers(major, minor, release, build));
  EXPECT_EQ((std::vector<int>{major, minor, release, build}), (std::vector<int>{1, 2, 3, 40000}));
  EXPECT_EQ(GetProgramVersion(), "1.2.3.40000");
}

TEST(WindowsLeftovers, DXCheckAndExecutionState) {
  EXPECT_NO_THROW(DXCheck(0));
  try {
    // The cast makes the code negative; the message must still show its eight unsigned hex digits.
    DXCheck(static_cast<int32_t>(0x8004025F));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "DirectX interface error [8004025f]");
  }
  // A positive code throws too, so the test is for nonzero, not for negative.
  EXPECT_THROW(DXCheck(1), Exception);
  EXPECT_EQ(DynSetThreadExecutionState(0x80000001u), 0u);
}

}  // namespace
}  // namespace vistrel
