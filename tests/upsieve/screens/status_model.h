// The status display written out once as text, as the caller sees it, and the means to compare a
// screen with it row by row: the status screen's tests and the whole checks' share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "upsieve/screens/console.h"

namespace upsieve_test {

using Screen = decltype(upsieve::Console::cells);

// The status display as the caller sees it right after it is drawn for GUEST and FOO.ZIP,
// rows 1 to 13, all 80 columns: the characters, and under each row its colours, a letter a
// cell:
//   r black on red    y yellow on red
//   k black on grey   b blue on grey    w white on grey    c black on cyan
//   . white on black  Y yellow on black
struct ModelRow {
  std::string_view text;
  std::string_view colours;
};

inline constexpr ModelRow kStatusRows[13] = {
    {"┌───────────────────────────────────────────────────────────────────────────┐   ",
     "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..."},
    {"│        ****   UPSIEVE Searchlight Upload Processer v1.1     ****          │   ",
     "ryyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyr..."},
    {"└───────────────────────────────────────────────────────────────────────────┘   ",
     "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..."},
    {"┌───────────────────────────────────────────────────────────────────────────┐   ",
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkw..."},
    {"│      Uploader:                GUEST               File:      FOO.ZIP      │   ",
     "kkkkkkkkkkkkkkkkkcccccccccccccccccccckkkkkkkkkkkkkkkkkkkkkccccccccccccwwwwwww..."},
    {"│                                                                           │   ",
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkw..."},
    {"│   CRC Test < >           Virus Scan < >      Comment Processing < >       │   ",
     "kbbbbbbbbbbbbwkkbbbbbbbbbbbbbbbbbbbbbwwkkbbbbbbbbbbbbbbbbbbbbbbbbwwkkkkkkkkkw..."},
    {"│ Ad Removal < >      File Processing < >       Generating Report < >       │   ",
     "kbbbbbbbbbbbwwkkbbbbbbbbbbbbbbbbbbbbbwwkkbbbbbbbbbbbbbbbbbbbbbbbbwwkkkkkkkkkw..."},
    {"│                 ┌────────────────────────────────────┐                    │   ",
     "kkkkkkkkkkkkkkkkkkwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwkkkkkkkkkkkkkkkkkkkkkw..."},
    {"│ NOW Active ---> │                                    │ <--- NOW Active    │   ",
     "kbbbbbbbbbbbbbbbbbwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwkbbbbbbbbbbbbbbbbbbbbw..."},
    {"│                 └────────────────────────────────────┘                    │   ",
     "kkkkkkkkkkkkkkkkkkwkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkw..."},
    {"└───────────────────────────────────────────────────────────────────────────┘   ",
     "kwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww..."},
    {"               [▒▒                   ] 10% Processing Complete                  ",
     "..............YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY................."},
};

// Row 5 for a name that fills the uploader's field.
inline constexpr ModelRow kRow5FullName = {
    "│      Uploader: ABCDEFGHIJKLMNOPQRST               File:      FOO.ZIP      │   ",
    "kkkkkkkkkkkkkkkkkcccccccccccccccccccckkkkkkkkkkkkkkkkkkkkkccccccccccccwwwwwww..."};

// A cell's character as text: code page 437's frame, block and marker characters as their
// glyphs, anything else unprintable as <code>.
inline std::string ShownChar(const upsieve::Cell& cell) {
  static const std::map<unsigned char, std::string_view> kGlyphs = {
      {4, "♦"},   {177, "▒"}, {179, "│"}, {191, "┐"}, {192, "└"},
      {196, "─"}, {217, "┘"}, {218, "┌"}, {251, "√"}};
  if (cell.ch >= 32 && cell.ch < 127) return std::string(1, static_cast<char>(cell.ch));
  if (auto glyph = kGlyphs.find(cell.ch); glyph != kGlyphs.end()) return std::string(glyph->second);
  return "<" + std::to_string(cell.ch) + ">";
}

// The characters of `count` cells of a row from `first` (1-based) as text; a glyph takes more
// than one byte, so columns are counted in cells, never in the text's bytes.
inline std::string ShownText(const Screen& s, int row, int first = 1, int count = 80) {
  std::string text;
  for (int column = first; column < first + count && column <= 80; ++column)
    text += ShownChar(s[row - 1][column - 1]);
  return text;
}

// The colours of a row as letters of the legend above; "?" for any other attribute.
inline std::string ShownColours(const Screen& s, int row) {
  static const std::map<std::uint8_t, char> kLetters = {{0x40, 'r'}, {0x4E, 'y'}, {0x70, 'k'},
                                                        {0x71, 'b'}, {0x7F, 'w'}, {0x30, 'c'},
                                                        {0x0F, '.'}, {0x0E, 'Y'}};
  std::string colours;
  for (const upsieve::Cell& cell : s[row - 1]) {
    auto letter = kLetters.find(cell.attr);
    colours += letter != kLetters.end() ? letter->second : '?';
  }
  return colours;
}

// Rows 1 to 13 against the model, with `row5` in place of its row 5 (none: row 5 is not
// compared).
inline void ExpectStatusRows(const Screen& s, std::optional<ModelRow> row5 = kStatusRows[4]) {
  for (int row = 1; row <= 13; ++row) {
    std::optional<ModelRow> model = row == 5 ? row5 : kStatusRows[row - 1];
    if (!model) continue;
    EXPECT_EQ(ShownText(s, row), model->text) << "row " << row;
    EXPECT_EQ(ShownColours(s, row), model->colours) << "row " << row;
  }
}

}  // namespace upsieve_test
