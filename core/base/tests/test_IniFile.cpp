/*
 * Checks TIniFile on real files in temporary folders: what it makes of hand-edited text, and byte
 * for byte what it leaves on the disk. Names are matched without regard to case, and a missing
 * value gives the caller's default. Each write reaches the disk within its call and starts from
 * the file's current content, so several objects can work on one path. Bad names are refused
 * before the file changes, while line breaks in values are turned into blanks.
 */
#include "core/base/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Nearly each line is a trap for the parser: blanks around names and values, both kinds of quotes,
// unpaired quotes, a semicolon inside a value, repeated keys and, at the end, a section that
// repeats the first in other letter case.
const char kHandWritten[] =
    "; Vistrel settings, edited by hand\r\n"
    "\r\n"
    "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\r\n"
    "RK_VTS_MHS = 7 \r\n"
    "  rk_vts_ema=\"  a@b.cz  \"\r\n"
    "RK_VTS_ALS='/home/u/alarm.wav'\r\n"
    "RK_VTS_SMHN=smtp.example.com ; not a comment\r\n"
    "; RK_VTS_THC=3\r\n"
    "RK_VTS_THC=1\r\n"
    "rk_vts_thc=2\r\n"
    "RK_VTS_EMPTY=\r\n"
    "RK_VTS_ONEQUOTE=\"\r\n"
    "RK_VTS_MIXED=\"a'\r\n"
    "RK_VTS_QEMPTY=\"\"\r\n"
    "RK_VTS_SQEMPTY=''\r\n"
    "a line without an equals sign\r\n"
    "\t\r\n"
    "[  Other Section ]\r\n"
    "Key = Value with blanks inside\r\n"
    "[\\SOFTWARE\\brovik-cz\\vistrel\\sk_vistrel_cmn]\r\n"
    "RK_VTS_LG=1\r\n";

// Spelled exactly as in the first header, because the section list is expected to return that
// spelling.
const char kCmn[] = "\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN";

TEST(IniFile, ReadsAHandWrittenFile) {
  TempDir dir;
  WriteFileBytes(dir.File("a.ini"), kHandWritten);
  TIniFile ini(dir.File("a.ini"));
  struct Case {
    std::string section, key, expected;
  };
  const Case cases[] = {
      {kCmn, "RK_VTS_MHS", "7"},
      {"\\SOFTWARE\\BROVIK-CZ\\VISTREL\\SK_VISTREL_CMN", "rk_vts_mhs", "7"},
      {kCmn, "RK_VTS_EMA", "  a@b.cz  "},         // quotes removed, the inside kept
      {kCmn, "RK_VTS_ALS", "/home/u/alarm.wav"},  // single quotes too
      {kCmn, "RK_VTS_SMHN", "smtp.example.com ; not a comment"},
      {kCmn, "RK_VTS_THC", "1"},  // the first of duplicates wins
      {kCmn, "RK_VTS_EMPTY", ""},
      {kCmn, "RK_VTS_ONEQUOTE", "\""},
      {kCmn, "RK_VTS_MIXED", "\"a'"},
      {kCmn, "RK_VTS_QEMPTY", ""},  // a quoted empty value is empty
      {kCmn, "RK_VTS_SQEMPTY", ""},
      {kCmn, "RK_VTS_LG", "<def>"},  // only the first section counts
      {kCmn, "; RK_VTS_THC", "<def>"},
      {kCmn, "a line without an equals sign", "<def>"},
      {"Other Section", "KEY", "Value with blanks inside"},
      {"  other section  ", "key", "Value with blanks inside"},
      {"Missing", "RK_VTS_MHS", "<def>"},
  };
  // "<def>" occurs nowhere in the file, so getting it back means the key was not found, whereas an
  // empty result means it was found without a value.
  for (const Case& c : cases) EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected) << c.key;
  EXPECT_TRUE(ini.SectionExists("other section"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
  // A key with nothing after the equals sign still exists.
  EXPECT_TRUE(ini.ValueExists(kCmn, "rk_vts_empty"));
  EXPECT_FALSE(ini.ValueExists(kCmn, "RK_VTS_LG"));
  // The repeated section is listed once, under its first spelling, and the blanks inside the
  // brackets of the other one are gone.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{kCmn, "Other Section"}));
  // Keys come in file order with their own spelling. The second RK_VTS_THC, the commented line and
  // the line without an equals sign are left out.
  EXPECT_EQ(ini.ReadSection(kCmn), (std::vector<std::string>{"RK_VTS_MHS", "rk_vts_ema", "RK_VTS_ALS", "RK_VTS_SMHN",
                                                             "RK_VTS_THC", "RK_VTS_EMPTY", "RK_VTS_ONEQUOTE",
                                                             "RK_VTS_MIXED", "RK_VTS_QEMPTY", "RK_VTS_SQEMPTY"}));
}

TEST(IniFile, NumbersAndFlags) {
  TempDir dir;
  WriteFileBytes(dir.File("n.ini"),
                 "[s]\nd=12\nneg=-3\nplus=+5\nhex=$1A\nhex0x=0x1a\nnegHex=-$10\nall=$FFFFFFFF\nmax=2147483647\n"
                 "min=-2147483648\nover=2147483648\nbig=$100000000\ntext=abc\nempty=\ntrail=5x\nquoted=\"42\"\n"
                 "t=true\nzero=0\ntwo=2\nminus=-1\n");
  TIniFile ini(dir.File("n.ini"));
  struct Case {
    std::string key;
    int32_t expected;
  };
  // 99 is the default and marks text that is no valid number. Hex digits are taken as a 32-bit
  // pattern, so $FFFFFFFF is -1, but decimal 2147483648 is out of range, as is the nine-digit hex
  // value. Quotes are removed before the number is parsed.
  const Case ints[] = {{"d", 12},          {"neg", -3},     {"plus", 5},    {"hex", 26},
                       {"hex0x", 26},      {"negHex", -16}, {"all", -1},    {"max", 2147483647},
                       {"min", INT32_MIN}, {"over", 99},    {"big", 99},    {"text", 99},
                       {"empty", 99},      {"trail", 99},   {"quoted", 42}, {"missing", 99}};
  for (const Case& c : ints) EXPECT_EQ(ini.ReadInteger("s", c.key, 99), c.expected) << c.key;
  // A flag is read as an integer, and any value other than zero counts as true, negative ones
  // included.
  EXPECT_TRUE(ini.ReadBool("s", "two", false));
  EXPECT_TRUE(ini.ReadBool("s", "minus", false));
  EXPECT_FALSE(ini.ReadBool("s", "zero", true));
  // The same key is read with both defaults, which shows that the result comes from the default
  // and not from the word "true".
  EXPECT_TRUE(ini.ReadBool("s", "t", true));  // not a number: the default
  EXPECT_FALSE(ini.ReadBool("s", "t", false));
  EXPECT_TRUE(ini.ReadBool("s", "missing", true));
}

TEST(IniFile, RewriteKeepsCommentsAndLayout) {
  TempDir dir;
  const std::string path = dir.File("r.ini");
  // The input has a byte order mark, CRLF line ends and no line end after the last key. The
  // rewrite keeps the mark, writes LF throughout and ends the last line.
  WriteFileBytes(path,
                 "\xEF\xBB\xBF; top comment\r\n"
                 "[Main]\r\n"
                 "; about A\r\n"
                 "A = \"old\"\r\n"
                 "b=2\r\n"
                 "\r\n"
                 "; belongs to Next\r\n"
                 "[Next]\r\n"
                 "x=1");
  TIniFile ini(path);
  ini.WriteString("main", "a", "new value");  // existing key, other case
  // The new key goes right after b=2, ahead of the blank line and the comment, so that these stay
  // next to the following section.
  ini.WriteInteger("MAIN", "C", -7);          // new key: after the last key of the section
  ini.WriteBool("Third", "Flag", true);       // new section: appended after a blank line
  // The changed line keeps the file's spelling of the key, A and not a, but loses the blanks
  // around the equals sign and the old quotes.
  EXPECT_EQ(ReadFileBytes(path),
            "\xEF\xBB\xBF; top comment\n"
            "[Main]\n"
            "; about A\n"
            "A=new value\n"
            "b=2\n"
            "C=-7\n"
            "\n"
            "; belongs to Next\n"
            "[Next]\n"
            "x=1\n"
            "\n"
            "[Third]\n"
            "Flag=1\n");
  ini.DeleteKey("main", "B");
  // Erasing takes the header and the lines up to the next header, including the blank line before
  // [Third]. The comment above [Next] stays because it lies among the lines of [Main].
  ini.EraseSection("next");
  EXPECT_EQ(ReadFileBytes(path),
            "\xEF\xBB\xBF; top comment\n"
            "[Main]\n"
            "; about A\n"
            "A=new value\n"
            "C=-7\n"
            "\n"
            "; belongs to Next\n"
            "[Third]\n"
            "Flag=1\n");
  EXPECT_EQ(ini.ReadString("Main", "A", ""), "new value");
  EXPECT_FALSE(ini.SectionExists("Next"));
}

TEST(IniFile, CreatesAPrivateFileAndLeavesNoTemporaryFiles) {
  TempDir dir;
  const std::string path = dir.File("new.ini");
  TIniFile ini(path);
  // Reading from a path without a file is no error; it acts like an empty file.
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");  // no file yet
  ini.WriteString("s", "k", "v");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileBytes(path), "[s]\nk=v\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  // A leftover temporary file or a lock file in the folder would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST(IniFile, ValuesStayOnOneLineAndNamesAreChecked) {
  TempDir dir;
  const std::string path = dir.File("v.ini");
  TIniFile ini(path);
  // Written as it is, this value would open a section of its own. Each CR and each LF becomes one
  // blank, which is why two blanks follow "first" and one follows the bracket.
  ini.WriteString("s", "k", "first\r\n[evil]\nRK_VTS_CEB=1");
  EXPECT_EQ(ReadFileBytes(path), "[s]\nk=first  [evil] RK_VTS_CEB=1\n");
  EXPECT_FALSE(ini.SectionExists("evil"));
  // None of these could be read back as the same key: ";c" would become a comment, a line break
  // would split the line, and an equals sign would end the name early.
  for (const std::string bad : {"a=b", "", "  ", "x\ny", ";c", "[d"}) {
    try {
      ini.WriteString("s", bad, "v");
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid name in the configuration file");
    }
  }
  // Section names are checked too, since a closing bracket inside one would end the header early.
  EXPECT_THROW(ini.WriteString("a]b", "k", "v"), Exception);
  EXPECT_EQ(ReadFileBytes(path), "[s]\nk=first  [evil] RK_VTS_CEB=1\n");
}

TEST(IniFile, SeesWhatOthersWrote) {
  TempDir dir;
  const std::string path = dir.File("shared.ini");
  TIniFile first(path);
  // Both objects exist before the file does, so neither can rely on what it saw when it was
  // created.
  TIniFile second(path);
  EXPECT_EQ(second.ReadString("s", "k", "none"), "none");
  first.WriteString("s", "k", "1");
  EXPECT_EQ(second.ReadString("s", "k", "none"), "1");
  // With the size unchanged and the write following at once, a check of size and a coarse
  // modification time could miss this change.
  first.WriteString("s", "k", "2");  // same size, at once
  EXPECT_EQ(second.ReadString("s", "k", "none"), "2");
  // Another program rewriting the file in place, same size.
  WriteFileBytes(path, "[s]\nk=3\n");
  EXPECT_EQ(second.ReadString("s", "k", "none"), "3");
  EXPECT_EQ(first.ReadString("s", "k", "none"), "3");
  // A write starts from what is on the disk, not from a stale copy.
  second.WriteString("s", "other", "x");
  EXPECT_EQ(ReadFileBytes(path), "[s]\nk=3\nother=x\n");
  std::filesystem::remove(path);
  // Once the file is gone the default is returned, not the value read before.
  EXPECT_EQ(first.ReadString("s", "k", "gone"), "gone");
}

TEST(IniFile, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("c.ini");
  // Each thread has its own TIniFile, so a lock inside one object would not be enough. Reading,
  // changing and replacing the file must be one exclusive step across objects, or one writer would
  // drop the key the other has just added.
  auto writer = [&path](const std::string& prefix) {
    TIniFile ini(path);
    for (int i = 0; i < 40; ++i) ini.WriteInteger("s", prefix + std::to_string(i), i);
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  TIniFile ini(path);
  // Two writers with 40 distinct keys each; a lost update would leave fewer than 80.
  EXPECT_EQ(ini.ReadSection("s").size(), 80u);
  EXPECT_EQ(ini.ReadInteger("s", "a39", -1), 39);
  EXPECT_EQ(ini.ReadInteger("s", "b39", -1), 39);
}

TEST(IniFile, WriteIntoAMissingFolderRaises) {
  TempDir dir;
  TIniFile ini(dir.File("no/such/folder.ini"));
  // A missing folder is treated like a missing file when reading, but a write does not create the
  // folder and raises the system error.
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");
  EXPECT_THROW(ini.WriteString("s", "k", "v"), EOSError);
}

TEST(IniFile, WriteStringsChangesSeveralValuesInOneRewrite) {
  TempDir dir;
  const std::string path = dir.File("batch.ini");
  WriteFileBytes(path, "; kept\n[s]\nKeep=1\nA=old\n[t]\nx=1\n");
  TIniFile ini(path);
  // "a" and "A" name the same key, so the later pair wins and the existing line becomes A=again. B
  // is new and goes after the last key of the section, with its line break turned into a blank.
  ini.WriteStrings("S", {{"a", "new"}, {"B", "two\nlines"}, {"A", "again"}});
  EXPECT_EQ(ReadFileBytes(path), "; kept\n[s]\nKeep=1\nA=again\nB=two lines\n[t]\nx=1\n");
  // A batch for an unknown section creates it along with its keys.
  ini.WriteStrings("u", {{"k", "v"}, {"l", "w"}});
  EXPECT_EQ(ini.ReadString("u", "l", ""), "w");
  // One bad name refuses the whole batch before anything is written.
  const std::string before = ReadFileBytes(path);
  // The valid pair stands first, so writing pair by pair would already have changed Keep to 2
  // before the bad name was met.
  EXPECT_THROW(ini.WriteStrings("s", {{"Keep", "2"}, {"bad=name", "v"}}), Exception);
  EXPECT_EQ(ReadFileBytes(path), before);
}

}  // namespace
}  // namespace vistrel
