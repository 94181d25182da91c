// Looking at what a real terminal shows: a tmux server of the test's own (80 by 25 panes) and a
// reader of `capture-pane -p -e` output as PC cells, compared with a model of the screen.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace testutil {

// A cell as the terminal reports it; colours as PC colours (bright ones 8 to 15).
struct ShownCell {
  std::uint8_t ch = ' ';
  int fg = 7;
  int bg = 0;
  bool blink = false;
  bool bold = false;  // never wanted: bright colours are sent as colours of their own
};

// Reads `capture-pane -p -e` output: rows of text with SGR sequences, whose state carries on
// from row to row. Characters are mapped back to code page 437 ('?' for anything else); the
// terminal's default colours stand for the PC's light grey on black.
std::vector<std::vector<ShownCell>> ParseCapture(const std::string& text);

// A model cell: code page 437 character and PC attribute (foreground bits 0-3, background
// bits 4-6, blink bit 7).
struct ModelCell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
};
using ScreenModel = std::array<std::array<ModelCell, 80>, 25>;  // [row-1][column-1]

// Every cell of rows `first_row` to `last_row` where the terminal differs from the model, as
// "(column,row) what". A blank's foreground and blink cannot be seen, so only its background
// counts; of a cell the terminal does not report (trailing blanks without -N) only the
// character counts.
std::vector<std::string> Differences(const ScreenModel& model,
                                     const std::vector<std::vector<ShownCell>>& shown,
                                     int first_row = 1, int last_row = 25);

// A tmux server on a socket of its own, killed on destruction.
class Tmux {
 public:
  // `tmux` is the program's path; `socket` a host path for the server's socket.
  Tmux(std::string tmux, std::string socket);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  // Runs one tmux command against the server (UTF-8 locale).
  RunResult Do(const std::vector<std::string>& args);
  // Starts the detached session `name`, 80 by 25, running `command` (a shell line) in `cwd`;
  // false when tmux refuses.
  bool Start(const std::string& name, const std::string& cwd, const std::string& command);
  // The pane as plain text (`-p`), or with colours and trailing blanks (`-p -e -N`).
  std::string Text(const std::string& name);
  std::string Coloured(const std::string& name);
  // Polls the pane until `text` shows in it; false after `seconds`.
  bool WaitFor(const std::string& name, const std::string& text, double seconds = 5);
  // Polls the pane until rows `first_row` to `last_row` show `model` (the terminal takes its
  // input in its own time); returns the differences of the last look (none when it matched)
  // and leaves that look's capture in `captured`.
  std::vector<std::string> AwaitScreen(const std::string& name, const ScreenModel& model,
                                       int first_row, int last_row, double seconds,
                                       std::string* captured);

 private:
  std::string tmux_;
  std::string socket_;
};

// The first `limit` differences, one a line, for a failure message.
std::string FirstLines(const std::vector<std::string>& lines, std::size_t limit = 20);

}  // namespace testutil
