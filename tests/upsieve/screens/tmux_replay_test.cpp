// Replays the console's ANSI stream into a real terminal (tmux at 80 by 25) and checks that the
// terminal shows the model's characters and colours: box characters in UTF-8, bright and
// blinking colours, a wrap at column 80 and scrolls at row 25.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "tests/support/testutil.h"
#include "tests/support/tmux_screen.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

// The console's cells as a screen model.
testutil::ScreenModel ModelOf(const Console& con) {
  testutil::ScreenModel model;
  for (int r = 0; r < kScreenRows; ++r)
    for (int c = 0; c < kScreenColumns; ++c)
      model[r][c] = {con.cells[r][c].ch, con.cells[r][c].attr};
  return model;
}

// A screen that uses what the system's screens use, then a wrap and two scrolls.
void DrawScene(Console& con) {
  SetBackground(con, 1);
  SetForeground(con, 15);
  ClearScreen(con);
  MoveCursor(con, 5, 4);
  WriteChar(con, 218);
  WriteText(con, std::string(20, '\xC4'));
  WriteChar(con, 191);
  MoveCursor(con, 5, 5);
  WriteChar(con, 179);
  SetForeground(con, 14);
  WriteText(con, "Upload", 8);
  SetForeground(con, 142);
  WriteText(con, " BLINK");
  SetForeground(con, 15);
  MoveCursor(con, 26, 5);
  WriteChar(con, 179);
  MoveCursor(con, 5, 6);
  WriteChar(con, 192);
  WriteText(con, std::string(20, '\xC4'));
  WriteChar(con, 217);
  SetBackground(con, 7);
  SetForeground(con, 0);
  MoveCursor(con, 30, 5);
  WriteText(con, "\x04 \xB1\xB1\xB1 \xFB");
  SetBackground(con, 3);
  SetForeground(con, 4);
  WriteText(con, "42", 5);
  // A wrap from column 80 to the next row.
  SetBackground(con, 0);
  SetForeground(con, 7);
  MoveCursor(con, 75, 8);
  WriteText(con, "wrapped around");
  // Bottom rows, then a character in the last cell, which scrolls, then a line end on a
  // red background, which scrolls again.
  MoveCursor(con, 1, 24);
  WriteText(con, "row 24");
  EndLine(con);
  SetForeground(con, 10);
  WriteText(con, "row 25");
  MoveCursor(con, 78, 25);
  WriteText(con, "XYZ");
  SetBackground(con, 4);
  SetForeground(con, 11);
  EndLine(con);
  WriteText(con, "last row");
  // A mark at the end of every row, so the terminal reports the whole row's colours.
  SetBackground(con, 0);
  SetForeground(con, 7);
  for (int r = 1; r < kScreenRows; ++r) {
    MoveCursor(con, 80, r);
    WriteChar(con, '|');
  }
  MoveCursor(con, 79, kScreenRows);
  WriteChar(con, '|');
}

TEST(TmuxReplay, ATerminalShowsWhatTheModelHolds) {
  const std::string tmux = testutil::FindOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not on PATH";

  dos::FakeTerminal term(/*utf8=*/true);
  dos::FakeClock clock;
  Console con;
  InitConsole(con, term, clock);
  DrawScene(con);
  // The scene scrolled twice, so the box moved up two rows.
  ASSERT_EQ(con.cells[1][4].ch, 218);
  ASSERT_EQ(con.cells[22][78].ch, 'Y');

  testutil::TempDir dir;
  const std::string stream = dir / "screen.ans";
  testutil::WriteFile(stream, term.output());
  testutil::Tmux t(tmux, dir / "tmux.sock");
  ASSERT_TRUE(t.Start("replay", dir.path(), "cat '" + stream + "'; exec sleep 30"));
  auto size = t.Do({"display-message", "-p", "-t", "replay", "#{pane_width}x#{pane_height}"});
  ASSERT_EQ(size.out, "80x25\n");

  // The terminal takes the stream in its own time.
  std::string captured;
  std::vector<std::string> diffs = t.AwaitScreen("replay", ModelOf(con), 1, 25, 5, &captured);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " cells differ:\n"
                             << testutil::FirstLines(diffs) << captured;
}

}  // namespace
}  // namespace upsieve
