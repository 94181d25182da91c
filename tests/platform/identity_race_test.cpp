// The identity of a file written while it is read: the write comes in the middle of the read
// (see pread_hook.h), and the read says so rather than give a digest of bytes that were never
// the file's all at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/identity.h"
#include "platform/unique_fd.h"
#include "tests/support/pread_hook.h"
#include "tests/support/testutil.h"

namespace {

TEST(FileIdentity, AFileWrittenWhileItIsReadIsNoIdentity) {
  testutil::TempDir dir;
  const std::string path = dir / "a";
  for (bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "grown" : "rewritten in place");
    testutil::WriteFile(path, std::string(3 << 20, 'a'));
    // Times from the past, so the write's own time differs within any clock tick.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    dos::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    testutil::ChangeDuringRead(path, [&] {
      dos::UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      const off_t at = grows ? (3 << 20) : (2 << 20);
      ASSERT_EQ(::pwrite(w.get(), "MALLORY", 7, at), 7);
    });
    dos::FileIdentity id;
    EXPECT_EQ(dos::IdentifyFile(fd.get(), &id), dos::kErrSharingViolation);
  }
}

}  // namespace
