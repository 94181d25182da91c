#include "upsieve/process/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "platform/vectors.h"
#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

TEST(RunShellCommand, StartsComspecWithTheCommandTextAsTail) {
  Harness h;
  upsieve::RunShellCommand(h.sys, h.con, "/c md upsieve >nul");
  ASSERT_EQ(h.starter.commands.size(), 1u);
  EXPECT_EQ(h.starter.commands[0], "/c md upsieve >nul");
  EXPECT_EQ(h.starter.programs[0], h.comspec);
  EXPECT_EQ(h.sys.dos_error, 0);
}

TEST(RunShellCommand, ChildOutputLandsAtTheConsoleCursor) {
  Harness h;
  upsieve::SetBackground(h.con, 1);
  upsieve::SetForeground(h.con, 15);
  upsieve::MoveCursor(h.con, 5, 3);
  h.starter.output = "HI\r\nTHERE";
  upsieve::RunShellCommand(h.sys, h.con, "/c echo HI");
  EXPECT_EQ(h.Row(3).substr(4, 2), "HI");
  EXPECT_EQ(h.Row(4).substr(0, 5), "THERE");
  EXPECT_EQ(h.con.cells[3][0].attr, 0x1F);
  EXPECT_EQ(h.con.column, 6);
  EXPECT_EQ(h.con.row, 4);
}

TEST(RunShellCommand, ABreakDuringChildOutputStopsOnlyAfterTheChildEnded) {
  Harness h;
  h.starter.output = "output";
  h.term.Break();
  EXPECT_EQ(StopCode([&] { upsieve::RunShellCommand(h.sys, h.con, "/c echo x"); }), 255);
  EXPECT_EQ(h.starter.finished, 1);
}

TEST(RunShellCommand, MissingComspecStartsNothing) {
  Harness h;
  unsetenv("COMSPEC");
  upsieve::RunShellCommand(h.sys, h.con, "/c md upsieve >nul");
  EXPECT_TRUE(h.starter.commands.empty());
  EXPECT_EQ(h.sys.dos_error, dos::kErrFileNotFound);
}

// Our interpreter reads its whole tail: a text of up to 255 characters reaches it whole, and a
// longer one is never run, so no command loses its redirection.
TEST(RunShellCommand, CommandTextsUpTo255ReachTheInterpreterWholeLongerOnesNeverRun) {
  Harness h;
  std::string fits = "/c echo " + std::string(255 - 8, 'x');
  upsieve::RunShellCommand(h.sys, h.con, fits);
  EXPECT_EQ(h.sys.dos_error, 0);
  upsieve::RunShellCommand(h.sys, h.con, fits + "y");
  EXPECT_EQ(h.sys.dos_error, dos::kErrNameTooLong);
  ASSERT_EQ(h.starter.commands.size(), 1u);
  EXPECT_EQ(h.starter.commands[0], fits);
}

TEST(RunShellCommand, ALongComspecIsUsedWhole) {
  Harness h;
  std::string comspec = h.dir / (std::string(100, 'c') + "/doscmd");
  testutil::WriteFile(comspec, "");
  setenv("COMSPEC", comspec.c_str(), 1);
  upsieve::RunShellCommand(h.sys, h.con, "/c md upsieve >nul");
  EXPECT_EQ(h.sys.dos_error, 0);
  ASSERT_EQ(h.starter.programs.size(), 1u);
  EXPECT_EQ(h.starter.programs[0], comspec);
}

// The 18 start-up vectors go back to what they were when the program began, and return.
TEST(SwapStartupVectors, ExchangesExactlyTheEighteenVectors) {
  Harness h;
  auto before = h.sys.vectors->vectors;
  for (int n = 0; n < 256; ++n) {
    dos::SetVector(h.sys, static_cast<std::uint8_t>(n), {0x4000, static_cast<std::uint16_t>(n)});
  }
  auto ours = h.sys.vectors->vectors;
  upsieve::SwapStartupVectors(h.sys);
  std::set<int> swapped(std::begin(upsieve::kStartupVectors), std::end(upsieve::kStartupVectors));
  EXPECT_EQ(swapped, (std::set<int>{0x00, 0x02, 0x1B, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37, 0x38,
                                    0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75}));
  for (int n = 0; n < 256; ++n) {
    EXPECT_EQ(h.sys.vectors->vectors[n], swapped.count(n) ? before[n] : ours[n]) << n;
  }
  upsieve::SwapStartupVectors(h.sys);
  EXPECT_EQ(h.sys.vectors->vectors, ours);
}

}  // namespace
}  // namespace upsieve_test
