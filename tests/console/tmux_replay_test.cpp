// Replays the console's ANSI stream into a real terminal (tmux at 80 by 25) and checks that the
// terminal shows the model's characters and colours: box characters in UTF-8, bright and
// blinking colours, a wrap at column 80 and scrolls at row 25.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "tests/support/testutil.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A cell as the terminal reports it; colours as PC colours, -1 where not reported.
struct Shown {
  std::uint8_t ch = ' ';
  int fg = -1;  // 0..15, bright included
  int bg = -1;
  bool blink = false;
};

// Parses `capture-pane -p -e` output: text rows with SGR sequences, whose state carries on
// from row to row. Trailing blank cells of a row are not reported.
std::vector<std::vector<Shown>> ParseCapture(const std::string& text) {
  static const int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::map<std::string, std::uint8_t> glyphs;
  for (int b = 255; b >= 1; --b) glyphs[dos::Cp437ToUtf8(static_cast<unsigned char>(b))] = b;
  glyphs[" "] = ' ';

  std::vector<std::vector<Shown>> rows(1);
  int fg = -1, bg = -1;
  bool bold = false, blink = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = text.find_first_of("ABCDEFGHJKSTfmhlsu", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::vector<int> params;
        std::stringstream ps(text.substr(i + 2, end - i - 2));
        std::string p;
        while (std::getline(ps, p, ';')) params.push_back(p.empty() ? 0 : std::stoi(p));
        if (params.empty()) params.push_back(0);
        for (int v : params) {
          if (v == 0)
            fg = bg = -1, bold = blink = false;
          else if (v == 1)
            bold = true;
          else if (v == 5)
            blink = true;
          else if (v == 22)
            bold = false;
          else if (v == 25)
            blink = false;
          else if (v >= 30 && v <= 37)
            fg = kAnsiToPc[v - 30];
          else if (v == 39)
            fg = -1;
          else if (v >= 40 && v <= 47)
            bg = kAnsiToPc[v - 40];
          else if (v == 49)
            bg = -1;
          else if (v >= 90 && v <= 97)
            fg = kAnsiToPc[v - 90] + 8;
        }
      }
      i = end + 1;
    } else {
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::string glyph = text.substr(i, len);
      Shown cell;
      cell.ch = glyphs.count(glyph) ? glyphs[glyph] : '?';
      // A terminal's default colours stand for the PC's light grey on black.
      cell.fg = fg < 0 ? 7 : fg;
      if (bold && cell.fg < 8) cell.fg += 8;
      cell.bg = bg < 0 ? 0 : bg;
      cell.blink = blink;
      rows.back().push_back(cell);
      i += len;
    }
  }
  return rows;
}

// Every difference between the model and what the terminal shows. A blank's foreground and
// blink cannot be seen, so only its background counts.
std::vector<std::string> Differences(const Console& con,
                                     const std::vector<std::vector<Shown>>& rows) {
  std::vector<std::string> out;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) {
      const Cell& m = con.cells[r - 1][c - 1];
      bool reported =
          r - 1 < static_cast<int>(rows.size()) && c - 1 < static_cast<int>(rows[r - 1].size());
      Shown s = reported ? rows[r - 1][c - 1] : Shown{};
      int fg = m.attr & 15, bg = (m.attr >> 4) & 7;
      bool blink = m.attr & 0x80;
      std::ostringstream why;
      if (s.ch != m.ch) {
        why << "char " << int(s.ch) << " want " << int(m.ch);
      } else if (reported && s.bg != bg) {
        why << "bg " << s.bg << " want " << bg;
      } else if (reported && m.ch != ' ' && (s.fg != fg || s.blink != blink)) {
        why << "fg " << s.fg << (s.blink ? " blink" : "") << " want " << fg
            << (blink ? " blink" : "");
      }
      if (!why.str().empty()) {
        out.push_back("(" + std::to_string(c) + "," + std::to_string(r) + ") " + why.str());
      }
    }
  }
  return out;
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
  const std::string tmux = FindOnPath("tmux");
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
  const std::string socket = dir / "tmux.sock";
  const std::vector<std::string> env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  auto Tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {tmux, "-u", "-S", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, dir.path(), "", env);
  };
  struct ServerGuard {
    std::function<void()> stop;
    ~ServerGuard() { stop(); }
  } guard{[&] { Tmux({"kill-server"}); }};

  auto started = Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "replay",
                       "cat '" + stream + "'; exec sleep 30"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto size = Tmux({"display-message", "-p", "-t", "replay", "#{pane_width}x#{pane_height}"});
  ASSERT_EQ(size.out, "80x25\n");

  // The terminal takes the stream in its own time: look until it shows the model, for a few
  // seconds at most.
  std::vector<std::string> diffs;
  std::string captured;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    captured = Tmux({"capture-pane", "-p", "-e", "-t", "replay"}).out;
    diffs = Differences(con, ParseCapture(captured));
    if (diffs.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);

  std::string report;
  for (std::size_t i = 0; i < diffs.size() && i < 20; ++i) report += diffs[i] + "\n";
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " cells differ:\n" << report << captured;
}

}  // namespace
}  // namespace upsieve
