// Read-only views of files that change while they are read.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/workers.h"
#include "tests/support/testutil.h"

namespace {

TEST(FileView, AFileThatShrinksUnderItsViewReadsAsZerosNotASignal) {
  testutil::TempDir tmp;
  const std::string path = tmp / "big.bin";
  const std::size_t size = 3 << 20;
  struct Case {
    std::string label;
    off_t new_size;
  };
  for (const Case& c : {Case{"to nothing", 0}, Case{"to a page and a half", 6144}}) {
    SCOPED_TRACE(c.label);
    testutil::WriteFile(path, std::string(size, 'v'));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      dos::FileView view;
      ASSERT_EQ(view.Map(fd, size), 0);
      EXPECT_EQ(view.data()[size - 1], 'v');
      EXPECT_FALSE(view.cut());
      ASSERT_EQ(truncate(path.c_str(), c.new_size), 0);
      // Past the new end: zeros, from the first page touched there to the end of the view.
      EXPECT_EQ(view.data()[size - 1], 0);
      EXPECT_EQ(view.data()[size / 2], 0);
      EXPECT_TRUE(view.cut());
      if (c.new_size > 0) {
        EXPECT_EQ(view.data()[0], 'v');
      }
    }
    // A view made afterwards is whole again.
    testutil::WriteFile(path, std::string(size, 'w'));
    dos::FileView again;
    ASSERT_EQ(again.Map(fd, size), 0);
    EXPECT_EQ(again.data()[size - 1], 'w');
    EXPECT_FALSE(again.cut());
    close(fd);
  }
}

}  // namespace
