// A terminal of the ANSI.SYS family, as BBS callers' terminals are: 80 by 25 code page 437
// cells, the cursor moves and erases ANSI.SYS knows, and of the colour codes only 0, 1 (bold,
// which is a bright foreground), 4, 5 (blink), 7 (reverse), 8 (concealed), 30 to 37 and 40 to
// 47. Whatever else arrives is ignored, as such a terminal ignores it, and counted, so a test
// can say what the terminal never understood.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

class AnsiSysScreen {
 public:
  struct Cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 0x07;  // PC attribute: foreground bits 0-3, background 4-6, blink 7
  };

  AnsiSysScreen();

  // Takes the bytes as the terminal would, in the order they come.
  void Feed(std::string_view bytes);

  // (column, row), both from 1.
  const Cell& At(int column, int row) const { return cells_[row - 1][column - 1]; }
  // Every cell whose glyph cannot be seen (its foreground is its background), as
  // "(column,row) 'c'"; blanks and the blank glyphs 0 and 255 do not count.
  std::vector<std::string> InvisibleCells() const;
  // The SGR parameters and control sequences the terminal did not know, in arrival order.
  const std::vector<std::string>& Unknown() const { return unknown_; }
  // Bytes 0xFF that arrived: a telnet client takes each for the start of a command.
  int iac_bytes() const { return iac_bytes_; }
  // The characters of row `row`, as code page 437 bytes.
  std::string Row(int row) const;

 private:
  void Put(std::uint8_t ch);
  void LineFeed();
  void Sequence(std::string_view params, char final);
  void Select(const std::vector<int>& params);

  std::array<std::array<Cell, 80>, 25> cells_;
  int column_ = 1;
  int row_ = 1;
  int saved_column_ = 1;
  int saved_row_ = 1;
  std::uint8_t attr_ = 0x07;
  bool bold_ = false;
  bool blink_ = false;
  bool reverse_ = false;
  bool concealed_ = false;
  int fg_ = 7;  // 0..7, PC order
  int bg_ = 0;
  bool wrap_ = true;
  // An escape sequence being read: 0 none, 1 after ESC, 2 after ESC [.
  int escape_ = 0;
  std::string params_;
  std::vector<std::string> unknown_;
  int iac_bytes_ = 0;
};

}  // namespace testutil
