// The console model: each operation case by case on a fake terminal and clock.
#include "upsieve/screens/console.h"

#include <iconv.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/halt.h"
#include "platform/terminal.h"
#include "tests/support/ansi_sys.h"

namespace upsieve {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { InitConsole(con, term, clock); }

  // The characters of one row, columns first..last.
  std::string RowText(int row, int first = 1, int last = kScreenColumns) const {
    std::string s;
    for (int c = first; c <= last; ++c) s += static_cast<char>(con.cells[row - 1][c - 1].ch);
    return s;
  }
  Cell At(int column, int row) const { return con.cells[row - 1][column - 1]; }
  void ExpectCursor(int column, int row) const {
    EXPECT_EQ(con.column, column);
    EXPECT_EQ(con.row, row);
  }
  // Every row labelled "row N" in attribute 0x07.
  void LabelRows() {
    for (int r = 1; r <= kScreenRows; ++r) {
      MoveCursor(con, 1, r);
      WriteText(con, "row " + std::to_string(r));
    }
  }

  dos::FakeTerminal term;
  dos::FakeClock clock;
  Console con;
};

std::string Pad(std::string s, std::size_t n = kScreenColumns) {
  s.resize(n, ' ');
  return s;
}

TEST_F(ConsoleTest, StartsBlankLightGreyOnBlackWithNothingDrawn) {
  for (int r = 1; r <= kScreenRows; ++r) EXPECT_EQ(RowText(r), Pad(""));
  EXPECT_EQ(At(80, 25).attr, 0x07);
  EXPECT_EQ(con.attr, 0x07);
  ExpectCursor(1, 1);
  EXPECT_EQ(term.output(), "");
}

TEST_F(ConsoleTest, ColoursFollowTheForegroundAndBackgroundRules) {
  struct Case {
    std::uint8_t start;
    bool foreground;  // SetForeground, else SetBackground
    int c;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {0x07, true, 14, 0x0E},   // yellow, background kept
      {0x17, true, 15, 0x1F},   // white on blue
      {0x17, true, 30, 0x9E},   // 16 and more: mod 16, blinking
      {0x07, true, 142, 0x8E},  // 142 is blinking yellow
      {0x9E, true, 3, 0x13},    // below 16 switches blink off
      {0x07, true, 16, 0x80},   // blinking black
      {0x8E, false, 7, 0xFE},   // foreground and blink kept
      {0x07, false, 9, 0x17},   // background mod 8
      {0x9E, false, 0, 0x8E},  {0x07, false, 15, 0x77},
  };
  for (const Case& c : cases) {
    con.attr = c.start;
    if (c.foreground) {
      SetForeground(con, c.c);
    } else {
      SetBackground(con, c.c);
    }
    EXPECT_EQ(con.attr, c.expected)
        << (c.foreground ? "fg " : "bg ") << c.c << " from " << int(c.start);
  }
}

TEST_F(ConsoleTest, WriteTextAndWriteCharRightAlignInTheirWidth) {
  struct Case {
    std::string text;
    int width;
    std::string shown;
  };
  const Case cases[] = {
      {"abc", 0, "abc"}, {"abc", 6, "   abc"},
      {"abc", 3, "abc"}, {"abcdef", 3, "abcdef"},  // longer than its field: written whole
      {"", 4, "    "},   {"", 0, ""},
  };
  for (const Case& c : cases) {
    InitConsole(con, term, clock);
    SetForeground(con, 14);
    MoveCursor(con, 10, 5);
    WriteText(con, c.text, c.width);
    EXPECT_EQ(RowText(5, 10, 9 + static_cast<int>(c.shown.size())), c.shown) << c.text;
    EXPECT_EQ(At(10 + static_cast<int>(c.shown.size()), 5), (Cell{' ', 0x07})) << c.text;
    for (std::size_t i = 0; i < c.shown.size(); ++i) EXPECT_EQ(At(10 + int(i), 5).attr, 0x0E);
    ExpectCursor(10 + static_cast<int>(c.shown.size()), 5);
  }
  const std::pair<int, std::string> chars[] = {{0, "x"}, {1, "x"}, {3, "  x"}};
  for (const auto& [width, shown] : chars) {
    InitConsole(con, term, clock);
    WriteChar(con, 'x', width);
    EXPECT_EQ(RowText(1, 1, 4), Pad(shown, 4)) << width;
    ExpectCursor(1 + static_cast<int>(shown.size()), 1);
  }
}

TEST_F(ConsoleTest, WritingPastColumn80WrapsToTheNextRow) {
  MoveCursor(con, 78, 3);
  WriteText(con, "ABCDE");
  EXPECT_EQ(RowText(3, 78, 80), "ABC");
  EXPECT_EQ(RowText(4, 1, 3), "DE ");
  ExpectCursor(3, 4);

  MoveCursor(con, 80, 7);
  WriteChar(con, 'Z');
  EXPECT_EQ(At(80, 7).ch, 'Z');
  ExpectCursor(1, 8);
}

TEST_F(ConsoleTest, GoingBelowRow25ScrollsWithTheNewRowInTheCurrentAttribute) {
  LabelRows();
  SetBackground(con, 1);
  SetForeground(con, 14);
  MoveCursor(con, 79, 25);
  WriteText(con, "XYZ");
  for (int r = 1; r <= 23; ++r) EXPECT_EQ(RowText(r), Pad("row " + std::to_string(r + 1)));
  EXPECT_EQ(RowText(24), Pad("row 25", 78) + "XY");
  EXPECT_EQ(RowText(25), Pad("Z"));
  EXPECT_EQ(At(1, 25).attr, 0x1E);
  for (int c = 2; c <= kScreenColumns; ++c) ASSERT_EQ(At(c, 25), (Cell{' ', 0x1E})) << c;
  EXPECT_EQ(At(1, 24).attr, 0x07);  // the rows that moved keep their own attributes
  ExpectCursor(2, 25);
}

TEST_F(ConsoleTest, LineEndsAtTheBottomScrollToo) {
  struct Case {
    const char* what;
    std::function<void(Console&)> op;
    int column;
  };
  const Case cases[] = {
      {"EndLine", [](Console& c) { EndLine(c); }, 1},
      {"line feed", [](Console& c) { WriteChar(c, 10); }, 6},
      {"CR LF", [](Console& c) { WriteText(c, "\r\n"); }, 1},
  };
  for (const Case& c : cases) {
    InitConsole(con, term, clock);
    LabelRows();
    SetBackground(con, 4);
    MoveCursor(con, 6, 25);
    c.op(con);
    EXPECT_EQ(RowText(1), Pad("row 2")) << c.what;
    EXPECT_EQ(RowText(24), Pad("row 25")) << c.what;
    EXPECT_EQ(At(1, 25), (Cell{' ', 0x47})) << c.what;
    ExpectCursor(c.column, 25);
  }
  // Above the bottom nothing scrolls.
  InitConsole(con, term, clock);
  LabelRows();
  MoveCursor(con, 6, 10);
  EndLine(con);
  EXPECT_EQ(RowText(1), Pad("row 1"));
  ExpectCursor(1, 11);
}

TEST_F(ConsoleTest, ControlCharactersMoveTheCursorAndBellBeeps) {
  struct Case {
    int column, row;
    std::uint8_t ch;
    int to_column, to_row;
    bool beeps;
  };
  const Case cases[] = {
      {10, 5, 13, 1, 5, false},   // carriage return
      {10, 5, 10, 10, 6, false},  // line feed keeps the column
      {10, 5, 8, 9, 5, false},    // backspace
      {1, 5, 8, 1, 5, false},     // not past column 1
      {10, 5, 7, 10, 5, true},    // bell
  };
  for (const Case& c : cases) {
    InitConsole(con, term, clock);
    MoveCursor(con, c.column, c.row);
    term.ClearOutput();
    WriteChar(con, c.ch);
    ExpectCursor(c.to_column, c.to_row);
    EXPECT_EQ(term.output().find('\a') != std::string::npos, c.beeps) << int(c.ch);
    for (int r = 1; r <= kScreenRows; ++r) ASSERT_EQ(RowText(r), Pad("")) << int(c.ch);
  }
  // Other control codes are glyphs, as on the PC.
  WriteChar(con, 4);
  EXPECT_EQ(At(10, 5).ch, 4);
}

TEST_F(ConsoleTest, MoveCursorIsIgnoredOutsideTheScreen) {
  const std::pair<int, int> inside[] = {{1, 1}, {80, 25}, {40, 12}};
  const std::pair<int, int> outside[] = {{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, -3}};
  for (auto [c, r] : inside) {
    MoveCursor(con, c, r);
    ExpectCursor(c, r);
  }
  MoveCursor(con, 7, 8);
  for (auto [c, r] : outside) {
    MoveCursor(con, c, r);
    ExpectCursor(7, 8);
  }
}

TEST_F(ConsoleTest, ClearScreenBlanksInTheCurrentAttributeAndHomesTheCursor) {
  LabelRows();
  SetBackground(con, 4);
  SetForeground(con, 15);
  ClearScreen(con);
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) ASSERT_EQ(At(c, r), (Cell{' ', 0x4F}));
  }
  ExpectCursor(1, 1);
}

// A key queue: characters, then extended keys and control codes.
std::vector<int> Keys(std::string_view typed) {
  std::vector<int> keys;
  for (unsigned char c : typed) keys.push_back(c);
  return keys;
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ConsoleTest, ReadLineEditingKeys) {
  constexpr int kBs = 8, kCtrlS = 19, kEsc = 27, kCtrlA = 1, kCtrlD = 4, kCtrlF = 6, kEnter = 13;
  struct Case {
    std::string previous;
    std::vector<int> keys;
    std::string line;
  };
  const Case cases[] = {
      {"", Keys("hello") + std::vector{kEnter}, "hello"},
      {"", Keys("abc") + std::vector{kBs} + Keys("d") + std::vector{kEnter}, "abd"},
      {"", Keys("abc") + std::vector{kCtrlS, kCtrlS, kEnter}, "a"},
      {"", Keys("ab") + std::vector{kBs, kBs, kBs} + Keys("z") + std::vector{kEnter}, "z"},
      {"", Keys("abc") + std::vector{kEsc} + Keys("x") + std::vector{kEnter}, "x"},
      {"", Keys("abc") + std::vector{kCtrlA, kEnter}, ""},
      // other keys are ignored: extended keys, Ctrl-B, DEL, NUL
      {"",
       Keys("a") + std::vector{dos::kKeyF1, dos::kKeyUp, 2, 127, 0} + Keys("b") +
           std::vector{kEnter},
       "ab"},
      {"", Keys("abc"), "abc"},  // input ends: the line ends there
      {"", Keys("ab") + std::vector{kEnter} + Keys("cd"), "ab"},
      {"hello", std::vector{kCtrlD, kCtrlD, kEnter}, "he"},
      {"hello", std::vector{kCtrlF, kEnter}, "hello"},
      {"hello", Keys("X") + std::vector{kCtrlF, kEnter}, "Xello"},
      {"hello", Keys("ab") + std::vector{kCtrlD, kEnter}, "abl"},
      {"hi", Keys("abc") + std::vector{kCtrlD, kCtrlF, kEnter}, "abc"},  // nothing left
      {"hello", std::vector{kCtrlD, kBs, kCtrlD, kCtrlD, kEnter}, "he"},
  };
  for (const Case& c : cases) {
    dos::FakeTerminal keys;
    for (int k : c.keys) keys.Key(k);
    InitConsole(con, keys, clock);
    con.previous_line = c.previous;
    SetForeground(con, 0);
    SetBackground(con, 7);
    std::string line = ReadLine(con);
    EXPECT_EQ(line, c.line) << c.previous;
    EXPECT_EQ(con.previous_line, c.line);
    // The echo shows the line as it ended, in the current attribute, then a line end.
    EXPECT_EQ(RowText(1), Pad(c.line)) << c.line;
    for (std::size_t i = 0; i < c.line.size(); ++i) EXPECT_EQ(At(1 + int(i), 1).attr, 0x70);
    ExpectCursor(1, 2);
  }
}

TEST_F(ConsoleTest, ReadLineHoldsAtMost126Characters) {
  term.Type(std::string(130, 'x'));
  term.Key(13);
  std::string line = ReadLine(con);
  EXPECT_EQ(line, std::string(126, 'x'));
  EXPECT_EQ(RowText(1), std::string(80, 'x'));
  EXPECT_EQ(RowText(2), Pad(std::string(46, 'x')));
  ExpectCursor(1, 3);

  // Ctrl-F stops at the limit too.
  dos::FakeTerminal more;
  more.Type("ab");
  more.Key(6);
  more.Key(13);
  InitConsole(con, more, clock);
  con.previous_line = std::string(126, 'p');
  EXPECT_EQ(ReadLine(con), "ab" + std::string(124, 'p'));
}

TEST_F(ConsoleTest, ReadLineErasesBackOverAWrappedEcho) {
  term.Type(std::string(81, 'y'));
  term.Key(8);
  term.Key(8);
  term.Key(13);
  MoveCursor(con, 1, 1);
  EXPECT_EQ(ReadLine(con), std::string(79, 'y'));
  EXPECT_EQ(RowText(1), Pad(std::string(79, 'y')));
  EXPECT_EQ(RowText(2), Pad(""));
  ExpectCursor(1, 2);
}

TEST_F(ConsoleTest, PauseWaitsOnTheClock) {
  Pause(con, 1500);
  Pause(con, 0);
  Pause(con, 10000);
  EXPECT_EQ(clock.slept_ms(), 11500u);
  EXPECT_EQ(clock.sleeps(), 3);
}

// Nobody is left to read a screen on a line that has gone: a check goes on without waiting.
TEST_F(ConsoleTest, NoPauseWaitsOnALineThatHasGone) {
  term.HoldLine();
  Pause(con, 500);
  term.HangUp();
  Pause(con, 10000);
  EXPECT_EQ(clock.slept_ms(), 500u);
  EXPECT_EQ(clock.sleeps(), 1);
}

// Raises a break after a number of keys have been read.
class BreakingTerminal : public dos::FakeTerminal {
 public:
  explicit BreakingTerminal(int after) : after_(after) {}
  int ReadKey() override {
    int key = FakeTerminal::ReadKey();
    if (--after_ == 0) Break();
    return key;
  }

 private:
  int after_;
};

TEST_F(ConsoleTest, CtrlBreakEchoesCaretCAndStopsWith255) {
  struct Case {
    const char* what;
    std::function<void(Console&)> op;
  };
  const Case cases[] = {
      {"WriteText", [](Console& c) { WriteText(c, "abc"); }},
      {"WriteChar", [](Console& c) { WriteChar(c, 'a'); }},
      {"EndLine", [](Console& c) { EndLine(c); }},
      {"ClearScreen", [](Console& c) { ClearScreen(c); }},
      {"MoveCursor", [](Console& c) { MoveCursor(c, 1, 1); }},
      {"ReadLine", [](Console& c) { ReadLine(c); }},
      {"Pause", [](Console& c) { Pause(c, 100); }},
  };
  for (const Case& c : cases) {
    dos::FakeTerminal keys;
    keys.Type("typed\r");
    InitConsole(con, keys, clock);
    MoveCursor(con, 5, 3);
    WriteText(con, "> ");
    keys.Break();
    int code = -1;
    try {
      c.op(con);
    } catch (const dos::ProgramHalt& halt) {
      code = halt.exit_code;
    }
    EXPECT_EQ(code, 255) << c.what;
    EXPECT_EQ(RowText(3, 5, 12), "> ^C    ") << c.what;  // the operation itself did nothing
    ExpectCursor(1, 4);
    EXPECT_NE(keys.output().find("> ^C"), std::string::npos) << c.what;
  }
}

TEST_F(ConsoleTest, CtrlBreakWhileTypingStopsTheLine) {
  BreakingTerminal keys(2);
  keys.Type("abcd\r");
  InitConsole(con, keys, clock);
  int code = -1;
  try {
    ReadLine(con);
  } catch (const dos::ProgramHalt& halt) {
    code = halt.exit_code;
  }
  EXPECT_EQ(code, 255);
  EXPECT_EQ(RowText(1, 1, 6), "a^C   ");
  ExpectCursor(1, 2);
}

TEST_F(ConsoleTest, ABreakDuringAPauseIsTakenWhenItEnds) {
  struct BreakingClock : dos::FakeClock {
    dos::FakeTerminal* t;
    void SleepMs(std::uint32_t ms) override {
      FakeClock::SleepMs(ms);
      t->Break();
    }
  } breaking;
  breaking.t = &term;
  InitConsole(con, term, breaking);
  EXPECT_THROW(Pause(con, 10000), dos::ProgramHalt);
  EXPECT_EQ(breaking.slept_ms(), 10000u);
  EXPECT_EQ(RowText(1, 1, 2), "^C");
}

// --- Rendering details the replay test does not see. ---

TEST_F(ConsoleTest, Cp437OutputSendsRawBytesAndNeverATerminalControl) {
  dos::FakeTerminal cp437(false);
  InitConsole(con, cp437, clock);
  WriteText(con, "\xDA\xC4\xBF\x04");
  std::string out = cp437.output();
  EXPECT_NE(out.find("\xDA\xC4\xBF"), std::string::npos);
  EXPECT_NE(out.find('\x04'), std::string::npos);
  EXPECT_EQ(out.find("\xE2"), std::string::npos);  // no UTF-8

  // An escape byte drawn as a glyph must not start an escape sequence on the terminal.
  cp437.ClearOutput();
  WriteChar(con, 27);
  EXPECT_EQ(At(5, 1).ch, 27);
  EXPECT_EQ(cp437.output(), " \r\x1b[6G");  // a blank, then the next cell placed explicitly
}

TEST_F(ConsoleTest, UnchangedColoursAndPositionsAreNotSentAgain) {
  WriteText(con, "ab");
  term.ClearOutput();
  WriteText(con, "cd");
  EXPECT_EQ(term.output(), "cd");
  SetForeground(con, 14);
  WriteText(con, "e");
  EXPECT_EQ(term.output(), "cd\x1b[0;93;40me");
}

// Until a screen clears, the terminal is the shell's: text at its cursor, relative moves, its
// colours, its autowrap. Each case starts a fresh console.
TEST(ConsoleBeforeAClear, TextGoesAtTheTerminalsCursor) {
  struct Case {
    const char* name;
    std::function<void(Console&)> draw;
    std::string output;
  } cases[] = {
      {"lines and an empty line",
       [](Console& con) {
         WriteText(con, "NO COMMAND");
         EndLine(con);
         EndLine(con);
         WriteText(con, "Proper");
         EndLine(con);
       },
       "NO COMMAND\r\n\r\nProper\r\n"},
      {"colours: bright yellow, then the terminal's own again",
       [](Console& con) {
         SetForeground(con, 14);
         WriteText(con, "Y");
         SetForeground(con, 7);
         WriteText(con, "n");
       },
       "\x1b[0;93;40mY\x1b[0mn"},
      {"a wrap past column 80", [](Console& con) { WriteText(con, std::string(80, 'a') + "b"); },
       std::string(80, 'a') + "\r\nb"},
      {"moves are relative",
       [](Console& con) {
         WriteText(con, "ab");
         EndLine(con);
         MoveCursor(con, 5, 1);
         WriteText(con, "c");
         MoveCursor(con, 1, 1);
       },
       "ab\r\n\x1b[1A\x1b[5Gc\r"},
      {"a bell and a backspace", [](Console& con) { WriteText(con, "x\a\by"); }, "x\a\ry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dos::FakeTerminal term;
    dos::FakeClock clock;
    Console con;
    InitConsole(con, term, clock);
    c.draw(con);
    EXPECT_EQ(term.output(), c.output);
  }
}

TEST(ConsoleBeforeAClear, TheFirstClearTakesTheScreenOver) {
  dos::FakeTerminal term;
  dos::FakeClock clock;
  Console con;
  InitConsole(con, term, clock);
  WriteText(con, "usage");
  EndLine(con);
  EXPECT_EQ(term.output().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(term.output().find("\x1b[?7l"), std::string::npos);  // the shell's autowrap stays
  term.ClearOutput();
  SetBackground(con, 1);
  ClearScreen(con);
  // Autowrap off, the whole screen cleared in the screen's own colours, cursor home.
  EXPECT_EQ(term.output(), "\x1b[?7l\x1b[0;37;44m\x1b[2J\x1b[H");
  term.ClearOutput();
  MoveCursor(con, 10, 5);
  WriteText(con, "x");
  EXPECT_EQ(term.output(), "\x1b[5;10Hx");  // from now on every place is absolute
}

// Bright foregrounds as SGR 90 to 97, never bold: a terminal that does not brighten bold
// text would show them dark.
TEST(ConsoleColours, BrightForegroundsAreBrightColoursNotBold) {
  struct Case {
    int foreground;
    int background;
    const char* sgr;
  } cases[] = {
      {15, 1, "\x1b[0;97;44m"}, {14, 4, "\x1b[0;93;41m"}, {142, 0, "\x1b[0;5;93;40m"},
      {8, 7, "\x1b[0;90;47m"},  {7, 0, "\x1b[0;37;40m"},  {0, 7, "\x1b[0;30;47m"},
      {9, 3, "\x1b[0;94;46m"},  {12, 0, "\x1b[0;91;40m"}, {4, 7, "\x1b[0;31;47m"},
  };
  dos::FakeTerminal term;
  dos::FakeClock clock;
  Console con;
  InitConsole(con, term, clock);
  ClearScreen(con);
  for (const Case& c : cases) {
    term.ClearOutput();
    SetBackground(con, c.background);
    SetForeground(con, c.foreground);
    WriteText(con, "x");
    EXPECT_EQ(term.output().substr(0, term.output().size() - 1), c.sgr) << c.foreground;
    EXPECT_EQ(term.output().find(";1;"), std::string::npos);
  }
}

// A code page 437 line leads to a BBS terminal of the ANSI.SYS family: it knows the colour
// codes up to 47 and shows bold as bright. Every attribute, drawn on such a terminal, must
// show as the model holds it, in codes it knows.
TEST(ConsoleColours, OnACodePage437LineEveryAttributeShowsOnAnAnsiSysTerminal) {
  dos::FakeTerminal term(false);
  dos::FakeClock clock;
  Console con;
  InitConsole(con, term, clock);
  ClearScreen(con);
  for (int attr = 0; attr < 256; ++attr) {
    SetBackground(con, (attr >> 4) & 7);
    SetForeground(con, (attr & 0x80 ? 16 : 0) + (attr & 0x0F));
    MoveCursor(con, 1 + attr % 64, 1 + attr / 64);
    WriteChar(con, 'A' + attr % 26);
  }
  // And scrolls, whose new rows are erased in the colours in force, one from the middle of the
  // bottom row as a program's output makes it.
  SetBackground(con, 1);
  MoveCursor(con, 1, 25);
  EndLine(con);
  SetBackground(con, 2);
  WriteText(con, "a line");
  WriteChar(con, 10);
  testutil::AnsiSysScreen screen;
  screen.Feed(term.output());
  EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= kScreenColumns; ++column) {
      const Cell& cell = con.cells[row - 1][column - 1];
      EXPECT_EQ(screen.At(column, row).ch, cell.ch) << column << "," << row;
      // A blank's foreground and blink cannot be seen.
      const int seen = cell.ch == ' ' ? 0x70 : 0xFF;
      EXPECT_EQ(screen.At(column, row).attr & seen, cell.attr & seen) << column << "," << row;
    }
  }
  EXPECT_EQ(term.output().find("\x1b[0;9"), std::string::npos);
}

// What a program prints reaches the caller in the line's charset: UTF-8 characters (a member
// name) become their code page 437 characters, also when a piece ends inside one; bytes that
// are no UTF-8 stay code page 437 characters; the blank at 255 never goes out as the byte
// 255, which a telnet client takes for the start of a command.
TEST(ProgramOutput, ReachesTheCallerInTheLinesCharset) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string cells;
  } cases[] = {
      {"a UTF-8 name", {"M\xC3\x9CLLER \xE2\x94\x80 \xCE\xB1"}, "M\x9ALLER \xC4 \xE0"},
      {"cut between pieces", {"\xC3", "\x9C\xE2\x94", "\x80"}, "\x9A\xC4"},
      {"no code page 437 character", {"\xE2\x82\xAC!"}, "?!"},
      {"code page 437 bytes", {"\x9A\xB3\xC4x\x82"}, "\x9A\xB3\xC4x\x82"},
      {"a cut character at the end", {"ab\xE2\x94"}, "ab\xE2\x94"},
      {"an overlong form", {"\xE0\x80\xAF"}, "\xE0\x80\xAF"},
      // A literal split after a hex escape ends the escape there ("\xFF" "b" is two bytes).
      // clang-format off
      {"the byte 255", {"a\xFF" "b"}, "a\xFF" "b"},
      // U+009B, the 8-bit CSI of some terminals, is no code page 437 character.
      {"a C1 control in UTF-8", {"a\xC2\x9B" "b"}, "a?b"},
      // clang-format on
  };
  for (bool utf8 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (utf8 ? " (utf8)" : " (cp437)"));
      dos::FakeTerminal term(utf8);
      dos::FakeClock clock;
      Console con;
      InitConsole(con, term, clock);
      ClearScreen(con);
      term.ClearOutput();
      ProgramText text;
      for (const std::string& piece : c.pieces) WriteProgramOutput(con, text, piece);
      EndProgramOutput(con, text);
      std::string shown;
      for (std::size_t i = 0; i < c.cells.size(); ++i)
        shown += static_cast<char>(con.cells[0][i].ch);
      EXPECT_EQ(shown, c.cells);
      EXPECT_EQ(con.column, static_cast<int>(c.cells.size()) + 1);
      EXPECT_EQ(term.output().find('\xFF'), std::string::npos);
      if (!utf8) {
        testutil::AnsiSysScreen screen;
        screen.Feed(term.output());
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
          const auto want = static_cast<std::uint8_t>(c.cells[i]);
          EXPECT_EQ(screen.At(static_cast<int>(i) + 1, 1).ch, want == 0xFF ? ' ' : want) << i;
        }
      }
    }
  }
}

TEST(Cp437ToUtf8, DrawsTheScreensGlyphs) {
  const std::pair<int, const char*> glyphs[] = {
      {4, "♦"},   {177, "▒"}, {179, "│"}, {191, "┐"}, {192, "└"}, {196, "─"}, {217, "┘"},
      {218, "┌"}, {251, "√"}, {1, "☺"},   {127, "⌂"}, {'A', "A"}, {0, " "},
  };
  for (auto [byte, utf8] : glyphs) {
    EXPECT_EQ(dos::Cp437ToUtf8(static_cast<unsigned char>(byte)), utf8) << byte;
  }
}

TEST(Cp437ToUtf8, UpperHalfAgreesWithTheSystemConverter) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP437 converter";
  for (int byte = 128; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    std::size_t inleft = 1, outleft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<std::size_t>(-1));
    EXPECT_EQ(dos::Cp437ToUtf8(static_cast<unsigned char>(byte)), std::string(out, outp)) << byte;
  }
  iconv_close(cd);
}

}  // namespace
}  // namespace upsieve
