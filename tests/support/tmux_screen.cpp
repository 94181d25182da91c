#include "tests/support/tmux_screen.h"

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "platform/cp437.h"
#include "platform/terminal.h"

namespace testutil {

Tmux::Tmux(std::string tmux, std::string socket)
    : tmux_(std::move(tmux)), socket_(std::move(socket)) {}

Tmux::~Tmux() {
  // The result is ignored: if no session was ever started there is no server to kill, and tmux
  // merely reports an error.
  Do({"kill-server"});
}

RunResult Tmux::Do(const std::vector<std::string>& args) {
  // "-S" keeps these commands away from a developer's own tmux server, and "-f /dev/null" keeps
  // personal settings from changing what panes show.
  std::vector<std::string> argv = {tmux_, "-u", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, "", "", {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
}

bool Tmux::Start(const std::string& name, const std::string& cwd, const std::string& command) {
  return Do({"new-session", "-d", "-s", name, "-x", "80", "-y", "25", "-c", cwd, command})
             .exit_code == 0;
}

std::string Tmux::Text(const std::string& name) {
  return Do({"capture-pane", "-p", "-t", name}).out;
}

std::string Tmux::Coloured(const std::string& name) {
  return Do({"capture-pane", "-p", "-e", "-N", "-t", name}).out;
}

bool Tmux::WaitFor(const std::string& name, const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // The pane is looked at once even when seconds is 0. Rows come separated by newlines, so a text
  // that wraps onto the next row is not found.
  do {
    if (Text(name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<std::string> Tmux::AwaitScreen(const std::string& name, const ScreenModel& model,
                                           int first_row, int last_row, double seconds,
                                           std::string* captured) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::string> diffs;
  do {
    *captured = Coloured(name);
    // The capture and the differences come from the same look, so a failure message can print both
    // without their disagreeing.
    diffs = Differences(model, ParseCapture(*captured), first_row, last_row);
    if (diffs.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return diffs;
}

std::string FirstLines(const std::vector<std::string>& lines, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
  return text;
}

std::vector<std::vector<ShownCell>> ParseCapture(const std::string& text) {
  // ANSI and PC colour numbers have the red and blue bits swapped: ANSI 1 (red) is PC 4, ANSI 3
  // (yellow) is PC 6, and 0, 2, 5 and 7 stay as they are.
  static const int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::map<std::string, std::uint8_t> glyphs;
  // Counting down lets the lowest byte win when several share a glyph, and the space is then fixed
  // to 32 explicitly. Byte 0 is left out, so no parsed cell ever holds it.
  for (int b = 255; b >= 1; --b) glyphs[dos::Cp437ToUtf8(static_cast<unsigned char>(b))] = b;
  glyphs[" "] = ' ';

  std::vector<std::vector<ShownCell>> rows(1);
  int fg = -1, bg = -1;
  bool bold = false, blink = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // Finds the letter that ends the sequence; sequences other than 'm' are skipped whole, and
      // one cut off by the end of the text stops the parse.
      std::size_t end = text.find_first_of("ABCDEFGHJKSTfmhlsu", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::vector<int> params;
        std::stringstream ps(text.substr(i + 2, end - i - 2));
        std::string p;
        while (std::getline(ps, p, ';')) params.push_back(p.empty() ? 0 : std::stoi(p));
        if (params.empty()) params.push_back(0);
        // Parameters apply from left to right on top of the state so far: "0;1;34" resets, sets
        // bold and then makes the foreground PC 1. An empty list counts as 0, a full reset.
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
      // The lead byte gives the length of the UTF-8 sequence: 0xE2 starts one of three bytes,
      // which becomes a single cell.
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::string glyph = text.substr(i, len);
      ShownCell cell;
      cell.ch = glyphs.count(glyph) ? glyphs[glyph] : '?';
      cell.fg = fg < 0 ? 7 : fg;
      // Bold is not taken for bright: a terminal that does not brighten bold shows it dark.
      cell.bold = bold;
      cell.bg = bg < 0 ? 0 : bg;
      cell.blink = blink;
      rows.back().push_back(cell);
      i += len;
    }
  }
  return rows;
}

std::vector<std::string> Differences(const ScreenModel& model,
                                     const std::vector<std::vector<ShownCell>>& shown,
                                     int first_row, int last_row) {
  std::vector<std::string> out;
  // Rows and columns count from 1 as in the messages. The model is indexed without a check, so the
  // range must lie within 1 to 25.
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= 80; ++c) {
      const ModelCell& m = model[r - 1][c - 1];
      bool reported =
          r - 1 < static_cast<int>(shown.size()) && c - 1 < static_cast<int>(shown[r - 1].size());
      // A cell missing from the capture is taken as a default blank, so it differs only where the
      // model wants a character other than a space.
      ShownCell s = reported ? shown[r - 1][c - 1] : ShownCell{};
      // For example, attribute 0x9E splits into foreground 14, background 1 and blink on.
      int fg = m.attr & 15, bg = (m.attr >> 4) & 7;
      bool blink = m.attr & 0x80;
      std::ostringstream why;
      // Only the first mismatch of a cell is reported, the character before the colours. The casts
      // print codes, since a uint8_t would go out as a character.
      if (s.ch != m.ch) {
        why << "char " << int(s.ch) << " want " << int(m.ch);
      } else if (reported && s.bg != bg) {
        why << "bg " << s.bg << " want " << bg;
      } else if (reported && s.bold) {
        why << "bold, where bright colours are wanted";
      } else if (reported && m.ch != ' ' && (s.fg != fg || s.blink != blink)) {
        why << "fg " << s.fg << (s.blink ? " blink" : "") << " want " << fg
            << (blink ? " blink" : "");
      }
      if (!why.str().empty())
        out.push_back("(" + std::to_string(c) + "," + std::to_string(r) + ") " + why.str());
    }
  }
  return out;
}

}  // namespace testutil
