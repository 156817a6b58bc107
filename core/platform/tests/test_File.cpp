/*
 * Checks TFile's positioned transfers, its locks, and the atomic saving of whole files, using real
 * files in a temporary folder. Contents are read back through a separate helper, and locks are
 * judged from a second open file, so the checks see what others would see and not one object's own
 * view.
 */
#include "core/platform/File.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::ReadFileBytes;
using vistrel::testing::TempDir;
using vistrel::testing::WriteFileBytes;

TEST(File, GatheredAndPositionedTransfers) {
  TempDir d;
  const std::string path = d.File("f.bin");
  TFile f = TFile::Open(path, kFileReadWrite | kFileCreate, 0600, path);
  f.WriteAt("0123456789", 10, 0);
  // The slices, one of them empty, are laid end to end from offset 4: ab and cde replace 45678.
  const TFileSlice slices[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
  f.WriteAt(slices, 3, 4);
  EXPECT_EQ(ReadFileBytes(path), "0123abcde9");
  char buf[16] = {};
  // 10 bytes less the offset 6 leaves 4 of the 16 asked for.
  EXPECT_EQ(f.ReadAt(buf, 16, 6), 4);  // short only at the end of the file
  EXPECT_EQ(std::string(buf, 4), "cde9");
  f.Truncate(3);
  EXPECT_EQ(f.Size(), 3);
  f.SyncData();
  TFileInfo info;
  ASSERT_TRUE(StatFile(path, info));
  EXPECT_TRUE(info.Regular);
  EXPECT_EQ(info.Mode, 0600u);
  EXPECT_EQ(info, f.Info());
  // Errors carry the file name and the system's text.
  const std::string missing = d.File("none/x");
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { TFile::Open(missing, kFileRead, 0, "Cannot open " + missing); }),
            "Cannot open " + missing + ": No such file or directory");
  // The path exists, so exclusive creation fails; TryOpen reports this through Valid() and does
  // not throw.
  EXPECT_FALSE(TFile::TryOpen(path, kFileWrite | kFileCreate | kFileExclusive).Valid());
}

TEST(File, LocksAreHeldByTheOpenFile) {
  TempDir d;
  const std::string path = d.File("l");
  WriteFileBytes(path, "x");
  TFile a = TFile::Open(path, kFileReadWrite, 0, path);
  TFile b = TFile::Open(path, kFileReadWrite, 0, path);
  // Two descriptors of one process exclude each other.
  ASSERT_TRUE(a.TryLock(TFileLockKind::Shared));
  EXPECT_TRUE(b.TryLock(TFileLockKind::Shared));
  EXPECT_FALSE(b.TryLock(TFileLockKind::Exclusive));  // a still reads
  // b gives up its own lock first, so what it sees next is due to a alone.
  b.Unlock();
  EXPECT_TRUE(b.IsLockedElsewhere(TFileLockKind::Exclusive));
  // Shared locks go together, so a's lock is no obstacle to another reader.
  EXPECT_FALSE(b.IsLockedElsewhere(TFileLockKind::Shared));
  a.Close();  // closing releases
  EXPECT_FALSE(b.IsLockedElsewhere(TFileLockKind::Exclusive));
  EXPECT_TRUE(b.TryLock(TFileLockKind::Exclusive));
  TFile folder = TFile::OpenFolder(d.Path());
  ASSERT_TRUE(folder.Valid());
  // Passes by returning without an exception.
  folder.LockFolder();
}

TEST(File, AtomicSaveReplacesWholeOrNotAtAll) {
  TempDir d;
  const std::string path = d.File("s.ini");
  WriteFileBytes(path, "old");
  SaveFileAtomically(path, "new content");
  EXPECT_EQ(ReadFileBytes(path), "new content");
  TFileInfo info;
  ASSERT_TRUE(StatFile(path, info));
  EXPECT_EQ(info.Mode, 0600u);
  // The mode comes from the call, 0600 when left out, and not from the file being replaced.
  SaveFileAtomically(path, "shared", 0644);
  ASSERT_TRUE(StatFile(path, info));
  EXPECT_EQ(info.Mode, 0644u);
  const std::string missing = d.File("gone/s.ini");
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { SaveFileAtomically(missing, "x"); }),
            "Cannot write " + missing + ": No such file or directory");
  // The part before the last slash, except that the root keeps its slash and a bare name belongs
  // to the current folder.
  EXPECT_EQ(FolderOfPath("/a/b"), "/a");
  EXPECT_EQ(FolderOfPath("/b"), "/");
  EXPECT_EQ(FolderOfPath("b"), ".");
}
