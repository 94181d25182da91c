#include "upsieve/process/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
  // HI starts at column 5 of row 3, CR LF moves to column 1 of row 4, and THERE fills columns 1 to
  // 5, which leaves the cursor at column 6.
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
  // The starter raises its count after passing the output on, so a stop thrown from inside the
  // output channel would leave finished at 0.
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

TEST(RunShellCommand, CommandTextOverTheTailLimitNeverRunsCut) {
  Harness h;
  std::string fits = "/c echo " + std::string(126 - 8, 'x');
  upsieve::RunShellCommand(h.sys, h.con, fits);
  EXPECT_EQ(h.sys.dos_error, 0);
  upsieve::RunShellCommand(h.sys, h.con, fits + "y");
  EXPECT_EQ(h.sys.dos_error, dos::kErrNameTooLong);
  ASSERT_EQ(h.starter.commands.size(), 1u);
  EXPECT_EQ(h.starter.commands[0], fits);
}

}  // namespace
}  // namespace upsieve_test
