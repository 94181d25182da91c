// Files opened by name are regular files or NUL, never something that blocks; a file a
// program made is the only one it may take back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/dos.h"
#include "platform/file.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// Each test gets its own temporary directory as drive D:. tmp is declared before sys because sys
// is built from its path.
class FileKinds : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
};

TEST_F(FileKinds, OnlyRegularFilesOpenAndNothingWaits) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0666), 0);
  // Making a device node usually needs privileges that a test run lacks; when it fails, the ZERO
  // rows are skipped and the rest still run.
  bool device = ::mknod((tmp / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  testutil::MakeDirs(tmp / "dir");
  testutil::WriteFile(tmp / "plain.txt", "text");
  struct Case {
    const char* path;
    dos::FileMode mode;
    int result;
  } cases[] = {
      {"D:\\FIFO", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kCreate, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kAppend, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kOpenOrCreate, dos::kErrAccessDenied},
      {"D:\\ZERO", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\ZERO", dos::FileMode::kCreate, dos::kErrAccessDenied},
      {"D:\\DIR", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\PLAIN.TXT", dos::FileMode::kRead, dos::kOk},
      {"D:\\NUL", dos::FileMode::kRead, dos::kOk},
  };
  // An open that waited for the other end of the FIFO would hang here, since nothing else opens
  // it.
  for (const Case& c : cases) {
    if (!device && std::string(c.path) == "D:\\ZERO") continue;
    dos::File f;
    EXPECT_EQ(f.Open(sys, c.path, c.mode), c.result) << c.path << " " << static_cast<int>(c.mode);
    EXPECT_EQ(f.is_open(), c.result == dos::kOk) << c.path;
    // Reading the status clears it, so a refused open is not carried into the next case.
    dos::IoResult(sys);
  }
  // lstat looks at the entry itself: the create modes must not have replaced the FIFO with a
  // regular file.
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileKinds, OpenOrCreateKeepsTheContentsUntilTruncated) {
  testutil::WriteFile(tmp / "old.txt", "old contents");
  dos::File f;
  ASSERT_EQ(f.Open(sys, "D:\\OLD.TXT", dos::FileMode::kOpenOrCreate), dos::kOk);
  EXPECT_FALSE(f.created());
  EXPECT_EQ(testutil::ReadFile(tmp / "old.txt"), "old contents");
  // Without this step, writing 3 bytes over the start of the file would leave "new contents".
  ASSERT_EQ(f.Truncate(), dos::kOk);
  ASSERT_EQ(f.Write("new"), dos::kOk);
  ASSERT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(testutil::ReadFile(tmp / "old.txt"), "new");
  // A file that was there before is never taken back.
  ASSERT_EQ(f.Open(sys, "D:\\OLD.TXT", dos::FileMode::kCreate), dos::kOk);
  // kCreate on an existing name does not count as having made the file, so the removal is refused
  // even though this handle opened it for creation.
  EXPECT_NE(f.RemoveCreated(), dos::kOk);
  EXPECT_TRUE(testutil::Exists(tmp / "old.txt"));
}

TEST_F(FileKinds, SameFileAsSeesThroughEveryName) {
  testutil::WriteFile(tmp / "a.txt", "a");
  testutil::WriteFile(tmp / "b.txt", "b");
  // A hard link is a second name for the same host file, so comparing names would wrongly tell
  // these two apart.
  ASSERT_EQ(::link((tmp / "a.txt").c_str(), (tmp / "hard.txt").c_str()), 0);
  dos::File a, hard, b;
  ASSERT_EQ(a.Open(sys, "D:\\A.TXT", dos::FileMode::kRead), dos::kOk);
  ASSERT_EQ(hard.Open(sys, "D:\\HARD.TXT", dos::FileMode::kRead), dos::kOk);
  ASSERT_EQ(b.Open(sys, "D:\\B.TXT", dos::FileMode::kRead), dos::kOk);
  EXPECT_TRUE(a.SameFileAs(hard));
  EXPECT_FALSE(a.SameFileAs(b));
  dos::File closed;
  // A File that was never opened does not match an open one.
  EXPECT_FALSE(a.SameFileAs(closed));
}

TEST_F(FileKinds, RemoveCreatedTakesBackOnlyWhatItMade) {
  dos::File made;
  ASSERT_EQ(made.Open(sys, "D:\\NEW.TXT", dos::FileMode::kCreate), dos::kOk);
  EXPECT_TRUE(made.created());
  EXPECT_EQ(made.RemoveCreated(), dos::kOk);
  EXPECT_FALSE(testutil::Exists(tmp / "NEW.TXT"));

  // The name taken over by another file meanwhile: that file stays.
  dos::File swapped;
  ASSERT_EQ(swapped.Open(sys, "D:\\NEW.TXT", dos::FileMode::kCreate), dos::kOk);
  // The rename moves the file that swapped still has open, and the next line puts a different one
  // under its old name; removal by name alone would delete that one.
  ASSERT_EQ(::rename((tmp / "NEW.TXT").c_str(), (tmp / "moved.txt").c_str()), 0);
  testutil::WriteFile(tmp / "NEW.TXT", "someone else's");
  EXPECT_NE(swapped.RemoveCreated(), dos::kOk);
  EXPECT_EQ(testutil::ReadFile(tmp / "NEW.TXT"), "someone else's");
  EXPECT_TRUE(testutil::Exists(tmp / "moved.txt"));
}

}  // namespace
