// The 80 by 25 PC text console. The model (character and attribute per cell, cursor, current
// attribute) is the truth; every character written is rendered at once to the terminal as
// ANSI. All screens of UPSIEVE are drawn through these operations.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dos {
class Clock;
class Terminal;
}  // namespace dos

namespace upsieve {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;
inline constexpr int kMaxLineInput = 126;

// The colours the screens use; 142 is blinking yellow.
inline constexpr int kBlack = 0;
inline constexpr int kBlue = 1;
inline constexpr int kCyan = 3;
inline constexpr int kRed = 4;
inline constexpr int kLightGrey = 7;
inline constexpr int kYellow = 14;
inline constexpr int kWhite = 15;
inline constexpr int kBlinkingYellow = 142;

// Code page 437 box characters.
inline constexpr std::uint8_t kTopLeft = 218;
inline constexpr std::uint8_t kTopRight = 191;
inline constexpr std::uint8_t kBottomLeft = 192;
inline constexpr std::uint8_t kBottomRight = 217;
inline constexpr std::uint8_t kHorizontal = 196;
inline constexpr std::uint8_t kVertical = 179;

struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

struct Console {
  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells{};  // [row-1][column-1]
  int column = 1;                                                     // cursor, 1-based
  int row = 1;
  std::uint8_t attr = 0x07;   // bits 0-3 foreground, 4-6 background, 7 blink
  std::string previous_line;  // for Ctrl-D / Ctrl-F in ReadLine
  bool input_ended = false;   // set by ReadLine when the keyboard input ran out before Enter
  dos::Terminal* terminal = nullptr;
  dos::Clock* clock = nullptr;
  // What the terminal is known to show, so only changes go out: its cursor (column 0 when
  // not known), the attribute its colours are set to (-1 when not known), and whether the
  // program has taken the screen over (the first ClearScreen; until then text goes at the
  // terminal's own cursor in the colours in force, and moves are relative).
  int term_column = 0;
  int term_row = 0;
  int term_attr = -1;
  bool term_started = false;
};

// Starts the console on a terminal and clock: blank screen model, light grey on black, cursor
// at (1,1), which stands for wherever the terminal's cursor is. Nothing is drawn.
void InitConsole(Console& con, dos::Terminal& terminal, dos::Clock& clock);

// Every cell a space in the current attribute; cursor to (1,1). The first call takes the
// terminal's whole screen over.
void ClearScreen(Console& con);
// Cursor to (column, row); ignored outside the screen.
void MoveCursor(Console& con, int column, int row);
// c < 16: foreground c, blink off; c >= 16: foreground c mod 16, blink on. Background kept.
void SetForeground(Console& con, int c);
// Background c mod 8; foreground and blink kept.
void SetBackground(Console& con, int c);
// `text` at the cursor; a width above its length puts (width - length) spaces first.
void WriteText(Console& con, std::string_view text, int width = 0);
// One character, same rules; CR, LF, backspace move the cursor, bell (7) beeps.
void WriteChar(Console& con, std::uint8_t code, int width = 0);
// Cursor to column 1 of the next row (scrolling at the bottom).
void EndLine(Console& con);
// One typed line, at most kMaxLineInput characters, with the editing keys: Backspace and
// Ctrl-S remove the last, Esc and Ctrl-A all, Ctrl-D and Ctrl-F bring back one or all
// characters of the previous line, Enter ends it (echoing a line end). Input that ends
// before Enter ends the line there and sets input_ended.
std::string ReadLine(Console& con);
// What an outside program prints, in the pieces it arrives in. Programs on this host print
// names as UTF-8: a UTF-8 character becomes its code page 437 character ("?" when code page
// 437 has none), so it reaches the caller in the line's charset, one cell wide; any other
// byte is a code page 437 character. A character cut off by the end of a piece waits in
// `held` for the next; EndProgramOutput writes what is still held when the program is done.
struct ProgramText {
  std::string held;
  std::size_t expected = 0;  // the length of the held character
};
void WriteProgramOutput(Console& con, ProgramText& text, std::string_view bytes);
void EndProgramOutput(Console& con, ProgramText& text);
// Waits that many milliseconds on the console's clock.
void Pause(Console& con, std::uint32_t ms);

// Ctrl-Break: when the terminal reports a pending break, every operation above echoes "^C"
// and a line end and stops the program with exit code 255 (dos::Halt).

}  // namespace upsieve
