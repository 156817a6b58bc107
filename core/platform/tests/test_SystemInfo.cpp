/*
 * Checks the platform helpers for host and kernel facts, processor ids, ELF notes, local time, the
 * user's config folder and program lookup. Parsers that take text get fixed samples, while
 * functions that ask the system are compared with the same system calls made here. Tests that
 * depend on environment variables set them through scoped objects, and those that need files build
 * them in a temporary directory, so each case prepares its own input.
 */
#include "core/platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/Folders.h"
#include "core/platform/LocalTime.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ScopedEnv;
using testing::TempDir;

TEST(SystemInfo, HostNameAndKernelAreWhatTheSystemSays) {
  char host[256] = {};
  // One byte is held back so that the zeroed array still ends in a zero if the name fills the
  // rest.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(HostName(), host);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const TKernelVersion v = KernelVersion();
  EXPECT_EQ(v.SysName, u.sysname);
  // Only the text before the first dot is compared, so "6.1.0-18-amd64" must give a Major of 6.
  EXPECT_EQ(std::to_string(v.Major), std::string(u.release).substr(0, std::string(u.release).find('.')));
}

TEST(SystemInfo, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    int major, minor, patch, abi;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0, 18}, {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153, 0},
      {"6.8.0", 6, 8, 0, 0},           {"6.9.0rc1-3", 6, 9, 0, 3},
      {"6.10", 6, 10, 0, 0},           {"", 0, 0, 0, 0},
      {"x.y.z-w", 0, 0, 0, 0},         {"99999999999.1.2-3", 0, 1, 2, 3},  // too large for a number: 0
  };
  for (const auto& c : cases) {
    const TKernelVersion v = KernelVersionFromRelease("Linux", c.release);
    EXPECT_EQ(v.Major, c.major) << c.release;
    EXPECT_EQ(v.Minor, c.minor) << c.release;
    EXPECT_EQ(v.Patch, c.patch) << c.release;
    EXPECT_EQ(v.Abi, c.abi) << c.release;
    EXPECT_EQ(v.SysName, "Linux");
  }
}

TEST(SystemInfo, ProcessorIdsOfTheFirstProcessor) {
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
      "model name\t: Some CPU @ 2.00GHz\nstepping\t: 7\n\n"
      "processor\t: 1\ncpu family\t: 15\nmodel\t\t: 1\nstepping\t: 2\n\n";
  // The second processor has other values, so reading past the first block would give family 15
  // instead of 6. The "model name" line must not be taken for "model" either.
  TProcessorIds ids = ProcessorIdsFromCpuInfo(x86);
  EXPECT_EQ(ids.Family, 6);
  EXPECT_EQ(ids.Model, 85);
  EXPECT_EQ(ids.Stepping, 7);
  // Another architecture names none of them; a damaged value counts as 0.
  ids = ProcessorIdsFromCpuInfo("processor\t: 0\nBogoMIPS\t: 50.00\nCPU part\t: 0xd0c\n\nprocessor\t: 1\n");
  EXPECT_EQ(ids.Family + ids.Model + ids.Stepping, 0);
  // Here the separators are plain spaces and the last line has no newline. "six" and "-3" become 0
  // without spoiling the valid stepping after them.
  ids = ProcessorIdsFromCpuInfo("cpu family : six\nmodel : -3\nstepping : 4");
  EXPECT_EQ(ids.Family, 0);
  EXPECT_EQ(ids.Model, 0);
  EXPECT_EQ(ids.Stepping, 4);
}

TEST(SystemInfo, ElfNoteIsFoundByOwnerTypeAndSize) {
  TempDir dir;
  // Header, one note area (a foreign note, then ours) and two section headers.
  const Bytes notes = Bytes()
                          .i32(4)
                          .i32(4)
                          .i32(3)
                          .raw(std::string("GNU\0", 4))
                          .raw({9, 9, 9, 9})
                          .i32(5)
                          .i32(4)
                          .i32(7)
                          .raw(std::string("Test\0\0\0\0", 8))
                          .raw({1, 2, 3, 4});
  // The ELF64 header takes 64 bytes and the notes 20 + 24 = 44, so the section table starts at
  // 108. The name size of 5 counts the closing zero of "Test", which is then padded to 8 bytes.
  Bytes elf;
  elf.raw({0x7F, 'E', 'L', 'F', 2, 1, 1, 0}).zeros(8);
  elf.i16(2).i16(62).i32(1).i64(0).i64(0).i64(static_cast<int64_t>(64 + notes.size())).i32(0);
  elf.i16(64).i16(56).i16(0).i16(64).i16(2).i16(0);
  elf.raw(notes.data());
  // Section 0 is the empty entry that ELF reserves; the next header has type 7, a note section,
  // and points at offset 64.
  elf.zeros(64);
  elf.i32(0).i32(7).i64(2).i64(0).i64(64).i64(static_cast<int64_t>(notes.size())).i32(0).i32(0).i64(4).i64(0);
  testing::WriteFileBytes(dir.File("prog"), elf.data());

  uint8_t desc[4] = {};
  ASSERT_TRUE(ReadElfNote(dir.File("prog"), "Test", 7, desc, sizeof desc));
  // Each byte has its own decimal place, so 1, 2, 3, 4 in order give 1 + 20 + 300 + 4000 = 4321.
  EXPECT_EQ(desc[0] + desc[1] * 10 + desc[2] * 100 + desc[3] * 1000, 4321);
  EXPECT_FALSE(ReadElfNote(dir.File("prog"), "Test", 8, desc, sizeof desc));
  // The note holds 4 bytes, so a request for 8 must fail; a shortened owner name must not match
  // either.
  EXPECT_FALSE(ReadElfNote(dir.File("prog"), "Test", 7, desc, 8));
  EXPECT_FALSE(ReadElfNote(dir.File("prog"), "Tes", 7, desc, sizeof desc));
  EXPECT_FALSE(ReadElfNote(dir.File("missing"), "Test", 7, desc, sizeof desc));
  EXPECT_FALSE(ReadElfNote(dir.Path(), "Test", 7, desc, sizeof desc));
  // 40 bytes keep the ELF magic but cut the 64-byte header short.
  testing::WriteFileBytes(dir.File("short"), elf.data().substr(0, 40));
  EXPECT_FALSE(ReadElfNote(dir.File("short"), "Test", 7, desc, sizeof desc));
}

TEST(LocalTime, AgreesWithTheTimeZone) {
  // The zone's rules come from tzdata (scripts/packages).
  struct Zone {
    ScopedEnv env{"TZ", "Europe/Prague"};
    // The member env is set before this body runs, so tzset already sees Prague.
    Zone() { tzset(); }
    ~Zone() { tzset(); }  // after the old value is back (members go after the body)
  } zone;
  // Weekdays count from Sunday as 0: 1 January 1970, a Thursday, is 4. The last field is the
  // offset in minutes.
  struct Case {
    int64_t unix;
    TLocalTime local;
  } cases[] = {
      {0, {1970, 1, 1, 1, 0, 0, 0, 4, 60}},
      {1710032400, {2024, 3, 10, 2, 0, 0, 0, 0, 60}},   // winter time
      {1711846800, {2024, 3, 31, 3, 0, 0, 0, 0, 120}},  // the first hour of summer time
      {1729990800, {2024, 10, 27, 2, 0, 0, 0, 0, 60}},  // back to winter time
      {1720000000, {2024, 7, 3, 11, 46, 40, 0, 3, 120}},
  };
  for (const auto& c : cases) {
    TLocalTime t;
    ASSERT_TRUE(LocalTimeOf(c.unix, t)) << c.unix;
    EXPECT_EQ((std::vector<int>{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond, t.WeekDay,
                                t.UtcOffsetMinutes}),
              (std::vector<int>{c.local.Year, c.local.Month, c.local.Day, c.local.Hour, c.local.Minute, c.local.Second,
                                c.local.Millisecond, c.local.WeekDay, c.local.UtcOffsetMinutes}))
        << c.unix;
  }
}

TEST(LocalTime, NowLiesBetweenTwoReadingsOfTheClock) {
  // The same clock as LocalNow: time() reads a coarse copy of it that can lag behind
  // by a tick, which puts a reading taken after LocalNow a second before it.
  const auto realSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  const time_t before = realSeconds();
  const TLocalTime now = LocalNow();
  const time_t after = realSeconds();
  TLocalTime lo, hi;
  ASSERT_TRUE(LocalTimeOf(before, lo));
  ASSERT_TRUE(LocalTimeOf(after, hi));
  // Each factor exceeds the largest value of the field it makes room for (13 for months, 32 for
  // days), so a later local time gives a larger key. Milliseconds stay out because the bounds are
  // whole seconds.
  auto key = [](const TLocalTime& t) {
    return ((((t.Year * 13LL + t.Month) * 32 + t.Day) * 24 + t.Hour) * 60 + t.Minute) * 60 + t.Second;
  };
  EXPECT_GE(key(now), key(lo));
  EXPECT_LE(key(now), key(hi));
  EXPECT_GE(now.Millisecond, 0);
  EXPECT_LE(now.Millisecond, 999);
}

TEST(Folders, UserConfigDir) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/custom");
    EXPECT_EQ(UserConfigDir(), "/etc/custom");
  }
  // The trailing slash must not show up doubled in the result.
  ScopedEnv home("HOME", dir.Path() + "/");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as the base directory rules say
    EXPECT_EQ(UserConfigDir(), dir.Path() + "/.config");
  }
  // An empty variable counts as unset, so the folder under HOME is used.
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  EXPECT_EQ(UserConfigDir(), dir.Path() + "/.config");
}

TEST(Process, FindProgramInPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("a"));
  std::filesystem::create_directories(dir.File("b"));
  testing::WriteFileBytes(dir.File("a/tool"), "");  // not executable: skipped
  testing::WriteFileBytes(dir.File("b/tool"), "#!/bin/sh\n");
  ASSERT_EQ(chmod(dir.File("b/tool").c_str(), 0755), 0);
  // The list starts with an empty entry and ends with a slash; neither may disturb the search or
  // the path returned.
  ScopedEnv path("PATH", ":" + dir.File("a") + ":" + dir.File("b") + "/");
  EXPECT_EQ(FindProgramInPath("tool"), dir.File("b/tool"));
  EXPECT_EQ(FindProgramInPath("missing"), "missing");
  // A name containing a slash comes back as given, without a search.
  EXPECT_EQ(FindProgramInPath("./tool"), "./tool");
  EXPECT_EQ(FindProgramInPath(""), "");
}

}  // namespace
}  // namespace vistrel
