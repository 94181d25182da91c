#include "upsieve/screens/console.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/halt.h"
#include "platform/terminal.h"

namespace upsieve {
namespace {

constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;

// Keys ReadLine acts on.
constexpr int kKeyBackspace = 8;
constexpr int kKeyCtrlS = 19;
constexpr int kKeyEsc = 27;
constexpr int kKeyCtrlA = 1;
constexpr int kKeyCtrlD = 4;
constexpr int kKeyCtrlF = 6;
constexpr int kKeyEnter = 13;

// The PC numbers its colours blue-green-red, ANSI red-green-blue.
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// --- Rendering: keeps the terminal showing what the model holds. ---
//
// Until the program first clears the screen, the terminal is not the program's: text goes at
// the terminal's own cursor, in the colours in force, with the terminal's autowrap, and moves
// are relative, so a shell's lines above stay where they are (the usage text never wipes the
// sysop's screen). The first ClearScreen takes the whole screen over, and from then on the
// terminal shows the model cell for cell.

// The attribute the terminal's own colours stand for while it is not the program's.
constexpr std::uint8_t kColoursInForce = 0x07;

void Repaint(Console& con);

// First ClearScreen: autowrap off, so that a character in the last column never moves the
// terminal's cursor on its own (a character at (80,25) would otherwise scroll a real terminal
// when the model does not); then the terminal is made to show the model.
void StartTerminal(Console& con) {
  if (con.term_started) return;
  con.term_started = true;
  con.term_attr = -1;  // the colours in force are no longer what the model's cells stand for
  con.terminal->Write("\x1b[?7l");
  Repaint(con);
}

// Before the first ClearScreen: from where the terminal's cursor is to (column, row) by
// relative moves. Going down is line feeds, which scroll at the terminal's bottom as the text
// would; a terminal's tty layer may add a carriage return to each, so the column follows.
void MoveInline(Console& con, int column, int row) {
  char buf[16];
  if (row > con.term_row || con.term_column == 0) {
    // A carriage return first: after the last column the terminal may be waiting to wrap.
    con.terminal->Write("\r");
    con.term_column = 1;
  }
  if (row > con.term_row) {
    for (int r = con.term_row; r < row; ++r) con.terminal->Write("\n");
  } else if (row < con.term_row) {
    std::snprintf(buf, sizeof buf, "\x1b[%dA", con.term_row - row);
    con.terminal->Write(buf);
  }
  con.term_row = row;
  if (column != con.term_column) {
    if (column == 1) {
      con.terminal->Write("\r");
    } else {
      std::snprintf(buf, sizeof buf, "\x1b[%dG", column);
      con.terminal->Write(buf);
    }
    con.term_column = column;
  }
}

void MoveTerminalCursor(Console& con, int column, int row) {
  if (con.term_column == column && con.term_row == row) return;
  if (!con.term_started) {
    MoveInline(con, column, row);
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row, column);
  con.terminal->Write(buf);
  con.term_column = column;
  con.term_row = row;
}

void SetTerminalAttr(Console& con, std::uint8_t attr) {
  if (con.term_attr == attr) return;
  std::string sgr = "\x1b[0";
  if (con.term_started || attr != kColoursInForce) {
    // A code page 437 line leads to a BBS terminal of the ANSI.SYS family, which knows the
    // colour codes up to 47 only and shows a bright foreground as bold. A UTF-8 terminal gets
    // the bright colours 90 to 97: one that does not brighten bold would show bold white grey.
    const bool bold_is_bright = !con.terminal->utf8();
    sgr += ';';
    if (attr & 0x80) sgr += "5;";
    if (bold_is_bright && (attr & 0x08)) sgr += "1;";
    sgr += (attr & 0x08) && !bold_is_bright ? '9' : '3';
    sgr += static_cast<char>('0' + kPcToAnsi[attr & 7]);
    sgr += ";4";
    sgr += static_cast<char>('0' + kPcToAnsi[(attr >> 4) & 7]);
  }
  sgr += 'm';
  con.terminal->Write(sgr);
  con.term_attr = attr;
}

// Code page 437 bytes below 32 (and 127) are glyphs on the PC but controls to a terminal.
// Those a terminal acts on (moving the cursor, starting or cancelling an escape sequence)
// would put it out of step with the model, so in raw code page 437 output they go out as
// a space; the others go out as they are, for BBS terminals that draw them.
bool TerminalActsOn(std::uint8_t ch) {
  return ch == 0 || (ch >= 7 && ch <= 15) || ch == 24 || ch == 26 || ch == 27 || ch == 127;
}

// Draws the model's cell at (column, row) on the terminal.
void RenderCell(Console& con, int column, int row) {
  const Cell& cell = con.cells[row - 1][column - 1];
  MoveTerminalCursor(con, column, row);
  SetTerminalAttr(con, cell.attr);
  bool cursor_known = column < kScreenColumns;
  if (con.terminal->utf8()) {
    con.terminal->Write(dos::Cp437ToUtf8(cell.ch));
  } else if (cell.ch == 0xFF) {
    // The blank that code page 437 has at 255 goes out as a blank: a telnet client takes the
    // byte 255 for the start of one of its commands.
    con.terminal->Write(" ");
  } else if (cell.ch < 32 || cell.ch == 127) {
    // Some terminals do not advance over these, so the next character is placed explicitly.
    con.terminal->Write(TerminalActsOn(cell.ch)
                            ? std::string_view(" ")
                            : std::string_view(reinterpret_cast<const char*>(&cell.ch), 1));
    cursor_known = false;
  } else {
    con.terminal->Write(std::string_view(reinterpret_cast<const char*>(&cell.ch), 1));
  }
  // In the last column the terminal's cursor stays there (autowrap off) or waits to wrap;
  // either way the next character is positioned explicitly.
  con.term_column = cursor_known ? column + 1 : 0;
}

// The terminal is cleared to the attribute of the top-left cell, then every cell that differs
// from that blank is drawn.
void Repaint(Console& con) {
  const Cell blank{' ', con.cells[0][0].attr};
  SetTerminalAttr(con, blank.attr);
  con.terminal->Write("\x1b[2J\x1b[H");
  con.term_column = 1;
  con.term_row = 1;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= kScreenColumns; ++column) {
      if (!(con.cells[row - 1][column - 1] == blank)) RenderCell(con, column, row);
    }
  }
}

// End of an operation: the terminal's cursor shows where the model's is, and everything
// queued goes out.
void Finish(Console& con) {
  MoveTerminalCursor(con, con.column, con.row);
  con.terminal->Flush();
}

// --- The model, each change rendered at once. ---

void ScrollUp(Console& con) {
  for (int row = 1; row < kScreenRows; ++row) con.cells[row - 1] = con.cells[row];
  con.cells[kScreenRows - 1].fill(Cell{' ', con.attr});
  // A line feed on the bottom row scrolls the terminal the same way; the new row is then
  // erased in the current colours (erasing fills with the background in force). Before the
  // first ClearScreen the terminal's own rows scroll with the text and are left as they are.
  // From column 1, so the line feed leaves the cursor there whether or not the terminal adds a
  // carriage return, and the erase (which terminals of the ANSI.SYS family take from the
  // cursor on, whatever its parameter) takes the whole new row.
  MoveTerminalCursor(con, 1, kScreenRows);
  con.terminal->Write("\n");
  con.term_column = 0;  // the terminal may or may not add a carriage return
  if (!con.term_started) return;
  SetTerminalAttr(con, con.attr);
  con.terminal->Write("\x1b[2K");
}

void NextRow(Console& con) {
  if (con.row < kScreenRows) {
    ++con.row;
  } else {
    ScrollUp(con);
  }
}

void NewLine(Console& con) {
  con.column = 1;
  NextRow(con);
}

// One character at the cursor, as the BIOS teletype writes it.
void PutChar(Console& con, std::uint8_t ch) {
  switch (ch) {
    case kBell:
      con.terminal->Write("\a");
      return;
    case kBackspace:
      if (con.column > 1) --con.column;
      return;
    case kLineFeed:
      NextRow(con);
      return;
    case kCarriageReturn:
      con.column = 1;
      return;
    default:
      break;
  }
  con.cells[con.row - 1][con.column - 1] = Cell{ch, con.attr};
  RenderCell(con, con.column, con.row);
  if (++con.column > kScreenColumns) NewLine(con);
}

void PutSpaces(Console& con, std::size_t length, int width) {
  for (int i = static_cast<int>(length); i < width; ++i) PutChar(con, ' ');
}

// Ctrl-Break: "^C" and a line end, then the program stops with exit code 255.
void CheckBreak(Console& con) {
  if (!con.terminal->TakeBreak()) return;
  PutChar(con, '^');
  PutChar(con, 'C');
  NewLine(con);
  Finish(con);
  dos::Halt(255);
}

// ReadLine's echo: the last character echoed is blanked and the cursor put on it, going back
// over a row end when the echo had wrapped.
void EraseLastEcho(Console& con) {
  if (con.column > 1) {
    --con.column;
  } else if (con.row > 1) {
    --con.row;
    con.column = kScreenColumns;
  } else {
    return;
  }
  con.cells[con.row - 1][con.column - 1] = Cell{' ', con.attr};
  RenderCell(con, con.column, con.row);
}

void EchoFromPrevious(Console& con, std::string& line, std::size_t count) {
  while (count-- > 0 && line.size() < con.previous_line.size() &&
         line.size() < static_cast<std::size_t>(kMaxLineInput)) {
    char ch = con.previous_line[line.size()];
    line += ch;
    PutChar(con, static_cast<std::uint8_t>(ch));
  }
}

}  // namespace

void InitConsole(Console& con, dos::Terminal& terminal, dos::Clock& clock) {
  con.attr = 0x07;
  for (auto& row : con.cells) row.fill(Cell{' ', con.attr});
  con.column = 1;
  con.row = 1;
  con.previous_line.clear();
  con.terminal = &terminal;
  con.clock = &clock;
  // The terminal's cursor is where the model's starts, in the colours in force.
  con.term_column = 1;
  con.term_row = 1;
  con.term_attr = kColoursInForce;
  con.term_started = false;
}

void ClearScreen(Console& con) {
  CheckBreak(con);
  for (auto& row : con.cells) row.fill(Cell{' ', con.attr});
  con.column = 1;
  con.row = 1;
  if (con.term_started) {
    Repaint(con);
  } else {
    StartTerminal(con);  // the screen becomes the program's, painted as the model now stands
  }
  Finish(con);
}

void MoveCursor(Console& con, int column, int row) {
  CheckBreak(con);
  if (column >= 1 && column <= kScreenColumns && row >= 1 && row <= kScreenRows) {
    con.column = column;
    con.row = row;
  }
  Finish(con);
}

void SetForeground(Console& con, int c) {
  CheckBreak(con);
  std::uint8_t background = con.attr & 0x70;
  if (c < 16) {
    con.attr = static_cast<std::uint8_t>(background | (c & 0x0f));
  } else {
    con.attr = static_cast<std::uint8_t>(0x80 | background | (c % 16));
  }
}

void SetBackground(Console& con, int c) {
  CheckBreak(con);
  con.attr = static_cast<std::uint8_t>((con.attr & 0x8f) | (((c % 8 + 8) % 8) << 4));
}

void WriteText(Console& con, std::string_view text, int width) {
  CheckBreak(con);
  PutSpaces(con, text.size(), width);
  for (char ch : text) PutChar(con, static_cast<std::uint8_t>(ch));
  Finish(con);
}

void WriteChar(Console& con, std::uint8_t code, int width) {
  CheckBreak(con);
  PutSpaces(con, 1, width);
  PutChar(con, code);
  Finish(con);
}

void EndLine(Console& con) {
  CheckBreak(con);
  NewLine(con);
  Finish(con);
}

std::string ReadLine(Console& con) {
  std::string line;
  for (;;) {
    CheckBreak(con);
    Finish(con);
    int key = con.terminal->ReadKey();
    CheckBreak(con);
    if (key == dos::kKeyEnd) con.input_ended = true;
    if (key == kKeyEnter || key == dos::kKeyEnd) break;
    switch (key) {
      case kKeyBackspace:
      case kKeyCtrlS:
        if (!line.empty()) {
          line.pop_back();
          EraseLastEcho(con);
        }
        break;
      case kKeyEsc:
      case kKeyCtrlA:
        while (!line.empty()) {
          line.pop_back();
          EraseLastEcho(con);
        }
        break;
      case kKeyCtrlD:
        EchoFromPrevious(con, line, 1);
        break;
      case kKeyCtrlF:
        EchoFromPrevious(con, line, con.previous_line.size());
        break;
      default:
        // Printable: code page 437 characters from the blank up, DEL excepted.
        if (key >= 32 && key <= 255 && key != 127 &&
            line.size() < static_cast<std::size_t>(kMaxLineInput)) {
          line += static_cast<char>(key);
          PutChar(con, static_cast<std::uint8_t>(key));
        }
        break;
    }
  }
  NewLine(con);
  Finish(con);
  con.previous_line = line;
  return line;
}

void WriteProgramOutput(Console& con, ProgramText& text, std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (!text.held.empty()) {
      if ((b & 0xC0) == 0x80) {
        text.held += c;
        if (text.held.size() < text.expected) continue;
        // A whole character: its code page 437 code, "?" when it has none; bytes that are no
        // UTF-8 after all (an overlong form) as they are.
        const char32_t cp = dos::DecodeUtf8(text.held);
        if (cp == dos::kNotUtf8) {
          EndProgramOutput(con, text);
          continue;
        }
        text.held.clear();
        const std::uint8_t code = dos::Cp437FromUnicode(cp);
        WriteChar(con, code != 0 ? code : static_cast<std::uint8_t>('?'));
        continue;
      }
      EndProgramOutput(con, text);  // no UTF-8 after all: the bytes as they are
    }
    text.expected = dos::Utf8Length(b);
    if (text.expected == 1) {
      WriteChar(con, b);
    } else {
      text.held.assign(1, c);
    }
  }
}

void EndProgramOutput(Console& con, ProgramText& text) {
  const std::string held = std::move(text.held);
  text.held.clear();
  for (char c : held) WriteChar(con, static_cast<std::uint8_t>(c));
}

void Pause(Console& con, std::uint32_t ms) {
  CheckBreak(con);
  // A pause is for the caller to read the screen; once the line has gone nobody is waited for.
  if (!con.terminal->LineGone()) con.clock->SleepMs(ms);
  // A break pressed during the wait is taken at once rather than lost if nothing follows.
  CheckBreak(con);
}

}  // namespace upsieve
