#include "tests/support/ansi_sys.h"

#include <algorithm>
#include <cstdio>

namespace testutil {
namespace {

// ANSI colour numbers are red-green-blue, the PC's blue-green-red.
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

AnsiSysScreen::AnsiSysScreen() {
  for (auto& row : cells_) row.fill(Cell{});
}

void AnsiSysScreen::Feed(std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == 0xFF) ++iac_bytes_;
    if (escape_ == 1) {
      escape_ = b == '[' ? 2 : 0;
      params_.clear();
      if (escape_ == 0) unknown_.push_back(std::string("ESC ") + static_cast<char>(b));
      continue;
    }
    if (escape_ == 2) {
      if (b >= 0x40 && b <= 0x7E) {
        escape_ = 0;
        Sequence(params_, static_cast<char>(b));
      } else {
        params_ += static_cast<char>(b);
      }
      continue;
    }
    switch (b) {
      case 27:
        escape_ = 1;
        break;
      case 7:  // the bell
        break;
      case 8:
        if (column_ > 1) --column_;
        break;
      case 9:
        column_ = column_ < 73 ? ((column_ - 1) / 8 + 1) * 8 + 1 : 80;
        break;
      case 10:
        LineFeed();
        break;
      case 13:
        column_ = 1;
        break;
      default:
        Put(b);
        break;
    }
  }
}

void AnsiSysScreen::Put(std::uint8_t ch) {
  cells_[row_ - 1][column_ - 1] = Cell{ch, attr_};
  if (column_ < 80) {
    ++column_;
  } else if (wrap_) {
    // ANSI.SYS wraps at once: the cursor goes to the next row, which scrolls at the bottom.
    column_ = 1;
    LineFeed();
  }
}

void AnsiSysScreen::LineFeed() {
  if (row_ < 25) {
    ++row_;
    return;
  }
  // As the BIOS scrolls for the teletype: the new row takes the attribute of the cell the
  // cursor is on.
  const std::uint8_t fill = cells_[row_ - 1][column_ - 1].attr;
  for (int r = 0; r < 24; ++r) cells_[r] = cells_[r + 1];
  cells_[24].fill(Cell{' ', fill});
}

void AnsiSysScreen::Sequence(std::string_view params, char final) {
  std::string mode;
  if (!params.empty() && (params[0] == '?' || params[0] == '=')) {
    mode = params[0];
    params.remove_prefix(1);
  }
  std::vector<int> numbers;
  std::size_t at = 0;
  bool well_formed = true;
  while (at <= params.size()) {
    std::size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    int value = -1;  // left out
    for (std::size_t i = at; i < end; ++i) {
      if (params[i] < '0' || params[i] > '9') well_formed = false;
      value = (value < 0 ? 0 : value * 10) + (params[i] - '0');
    }
    numbers.push_back(value);
    at = end + 1;
  }
  auto number = [&numbers](std::size_t i, int fallback) {
    return i < numbers.size() && numbers[i] >= 0 ? numbers[i] : fallback;
  };
  const std::string whole = "ESC [" + mode + std::string(params) + final;
  if (!well_formed) {
    unknown_.push_back(whole);
    return;
  }
  if (!mode.empty()) {
    // Line wrap on and off: ESC [=7h / ESC [=7l, and the ? form that later drivers took.
    if ((final == 'h' || final == 'l') && number(0, 0) == 7) {
      wrap_ = final == 'h';
    } else {
      unknown_.push_back(whole);
    }
    return;
  }
  switch (final) {
    case 'H':
    case 'f':
      row_ = std::min(std::max(number(0, 1), 1), 25);
      column_ = std::min(std::max(number(1, 1), 1), 80);
      break;
    case 'A':
      row_ = std::max(row_ - number(0, 1), 1);
      break;
    case 'B':
      row_ = std::min(row_ + number(0, 1), 25);
      break;
    case 'C':
      column_ = std::min(column_ + number(0, 1), 80);
      break;
    case 'D':
      column_ = std::max(column_ - number(0, 1), 1);
      break;
    case 'J':
      // ANSI.SYS clears the whole screen for ESC [2J and puts the cursor home.
      if (number(0, 0) != 2) {
        unknown_.push_back(whole);
        break;
      }
      for (auto& row : cells_) row.fill(Cell{' ', attr_});
      row_ = 1;
      column_ = 1;
      break;
    case 'K':
      // From the cursor to the end of the row, whatever the parameter.
      for (int c = column_; c <= 80; ++c) cells_[row_ - 1][c - 1] = Cell{' ', attr_};
      break;
    case 's':
      saved_column_ = column_;
      saved_row_ = row_;
      break;
    case 'u':
      column_ = saved_column_;
      row_ = saved_row_;
      break;
    case 'm':
      Select(numbers);
      break;
    default:
      unknown_.push_back(whole);
      break;
  }
}

void AnsiSysScreen::Select(const std::vector<int>& params) {
  for (int p : params) {
    if (p < 0) p = 0;
    if (p == 0) {
      bold_ = blink_ = reverse_ = concealed_ = false;
      fg_ = 7;
      bg_ = 0;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 4) {
      // underline: a colour adapter has none
    } else if (p == 5) {
      blink_ = true;
    } else if (p == 7) {
      reverse_ = true;
    } else if (p == 8) {
      concealed_ = true;
    } else if (p >= 30 && p <= 37) {
      fg_ = kAnsiToPc[p - 30];
    } else if (p >= 40 && p <= 47) {
      bg_ = kAnsiToPc[p - 40];
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "SGR %d", p);
      unknown_.push_back(text);
    }
  }
  int fg = reverse_ ? bg_ : fg_;
  int bg = reverse_ ? fg_ : bg_;
  if (bold_) fg |= 8;
  if (concealed_) fg = bg;
  attr_ = static_cast<std::uint8_t>(fg | (bg << 4) | (blink_ ? 0x80 : 0));
}

std::vector<std::string> AnsiSysScreen::InvisibleCells() const {
  std::vector<std::string> found;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      const Cell& cell = At(column, row);
      if (cell.ch == ' ' || cell.ch == 0 || cell.ch == 0xFF) continue;
      if ((cell.attr & 0x0F) != ((cell.attr >> 4) & 0x07)) continue;
      char text[32];
      std::snprintf(text, sizeof text, "(%d,%d) 0x%02X attr 0x%02X", column, row, cell.ch,
                    cell.attr);
      found.push_back(text);
    }
  }
  return found;
}

std::string AnsiSysScreen::Row(int row) const {
  std::string text;
  for (const Cell& cell : cells_[row - 1]) text += static_cast<char>(cell.ch);
  return text;
}

}  // namespace testutil
