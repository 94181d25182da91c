// The status screen and the closing banner drawn on their own, from plain values, on a console
// with a fake terminal: the display against its rows written as text, the six markers between
// their brackets, the activity field, the command area; the sponsor lines.
#include "upsieve/screens/status.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "tests/upsieve/screens/status_model.h"
#include "upsieve/screens/banner.h"
#include "upsieve/screens/console.h"

namespace upsieve_test {
namespace {

class StatusScreen : public testing::Test {
 protected:
  void SetUp() override { upsieve::InitConsole(con, term, clock); }

  std::string RowText(int row, int first, int count) const {
    return ShownText(con.cells, row, first, count);
  }

  dos::FakeTerminal term;
  dos::FakeClock clock;
  upsieve::Console con;
};

// Whatever was on the screen before, the display is drawn whole on black.
TEST_F(StatusScreen, AStatusScreenReturnsYellowOnGreyAtColumn64) {
  upsieve::SetBackground(con, upsieve::kCyan);
  upsieve::MoveCursor(con, 70, 20);
  upsieve::WriteText(con, "left over");
  upsieve::DrawStatusScreen(con, "GUEST", "FOO.ZIP");
  EXPECT_EQ(con.column, 64);
  EXPECT_EQ(con.row, 13);
  EXPECT_EQ(con.attr, 0x7E);
  ExpectStatusRows(con.cells);
  for (int row = 14; row <= 25; ++row) {
    EXPECT_EQ(ShownText(con.cells, row), std::string(80, ' ')) << row;
    EXPECT_EQ(ShownColours(con.cells, row), std::string(80, '.')) << row;
  }
}

// A name of 23 characters moves the rest of row 5 right to column 80; the rows below are drawn
// as always.
TEST_F(StatusScreen, ALongUploaderNameIsWrittenWhole) {
  upsieve::DrawStatusScreen(con, "ABCDEFGHIJKLMNOPQRSTUVW", "FOO.ZIP");
  ExpectStatusRows(
      con.cells,
      ModelRow{"│      Uploader: ABCDEFGHIJKLMNOPQRSTUVW               File:      FOO.ZIP      │",
               "kkkkkkkkkkkkkkkkkccccccccccccccccccccccckkkkkkkkkkkkkkkkkkkkkccccccccccccwwwwwww"});
}

// Each cell's marker stands between its "<" and ">": blinking yellow "♦" while active, red "√"
// on grey when done; nothing else on the screen changes.
struct MarkerCase {
  upsieve::StageCell cell;
  const char* name;
  int column, row;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.name;
}

class Markers : public testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, StandBetweenTheirBrackets) {
  const MarkerCase& c = GetParam();
  dos::FakeTerminal term;
  dos::FakeClock clock;
  upsieve::Console con;
  upsieve::InitConsole(con, term, clock);
  upsieve::DrawStatusScreen(con, "GUEST", "FOO.ZIP");
  EXPECT_EQ(ShownText(con.cells, c.row, c.column - 1, 3), "< >");

  upsieve::MarkStageActive(con, c.cell);
  EXPECT_EQ(con.cells[c.row - 1][c.column - 1], (upsieve::Cell{4, 0xFE}));
  upsieve::MarkStageDone(con, c.cell);
  EXPECT_EQ(con.cells[c.row - 1][c.column - 1], (upsieve::Cell{251, 0x74}));
  EXPECT_EQ(con.attr, 0x74);

  // Every other cell as drawn.
  std::string expected(kStatusRows[c.row - 1].text);
  std::string shown = ShownText(con.cells, c.row);
  EXPECT_EQ(shown.replace(shown.find("√"), std::string("√").size(), " "), expected);
  for (int row = 1; row <= 13; ++row) {
    if (row == c.row) continue;
    EXPECT_EQ(ShownText(con.cells, row), kStatusRows[row - 1].text) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Markers,
    testing::Values(MarkerCase{upsieve::StageCell::kCrcTest, "crc_test", 15, 7},
                    MarkerCase{upsieve::StageCell::kVirusScan, "virus_scan", 40, 7},
                    MarkerCase{upsieve::StageCell::kCommentProcessing, "comment_processing", 68, 7},
                    MarkerCase{upsieve::StageCell::kAdRemoval, "ad_removal", 15, 8},
                    MarkerCase{upsieve::StageCell::kFileProcessing, "file_processing", 40, 8},
                    MarkerCase{upsieve::StageCell::kGeneratingReport, "generating_report", 68, 8}),
    [](const testing::TestParamInfo<MarkerCase>& p) { return std::string(p.param.name); });

// The activity text right-aligned in 30 columns from the given column, over whatever stood
// there; in the given foreground, else in the one in force.
TEST_F(StatusScreen, TheActivityFieldIsThirtyColumnsRightAligned) {
  upsieve::DrawStatusScreen(con, "GUEST", "FOO.ZIP");
  upsieve::ShowActivity(con, 25, " Scanning files for viruses...", upsieve::kWhite);
  upsieve::ShowActivity(con, 25, " Short", upsieve::kWhite);
  EXPECT_EQ(RowText(10, 25, 30), "                         Short");
  EXPECT_EQ(ShownColours(con.cells, 10).substr(24, 30), std::string(30, 'w'));
  // In the foreground in force (white, as set above); columns 50 to 54 keep the earlier text.
  upsieve::ShowActivity(con, 20, " Kept");
  EXPECT_EQ(RowText(10, 20, 36), "                          KeptShort ");
  EXPECT_EQ(ShownColours(con.cells, 10).substr(19, 30), std::string(30, 'w'));
  EXPECT_EQ(con.column, 50);
}

// Rows 14 to 17, columns 1 to 77, blank white on black; columns 78 to 80 as they were; the
// cursor at (1,14).
TEST_F(StatusScreen, TheCommandAreaIsRowsFourteenToSeventeen) {
  upsieve::DrawStatusScreen(con, "GUEST", "FOO.ZIP");
  upsieve::SetBackground(con, upsieve::kCyan);
  for (int row = 13; row <= 18; ++row) {
    upsieve::MoveCursor(con, 1, row);
    upsieve::WriteText(con, std::string(80, 'x'));
  }
  upsieve::ClearCommandArea(con);
  EXPECT_EQ(con.column, 1);
  EXPECT_EQ(con.row, 14);
  EXPECT_EQ(con.attr, 0x0F);
  EXPECT_EQ(ShownText(con.cells, 13), std::string(80, 'x'));
  for (int row = 14; row <= 17; ++row) {
    EXPECT_EQ(ShownText(con.cells, row), std::string(77, ' ') + "xxx") << row;
    EXPECT_EQ(ShownColours(con.cells, row).substr(0, 77), std::string(77, '.')) << row;
  }
  EXPECT_EQ(ShownText(con.cells, 18), std::string(80, 'x'));
}

TEST(ClosingBanner, SponsorLinesAre75CharactersCentredOrFromColumn9) {
  for (std::size_t i = 0; i < upsieve::kSponsorLines.size(); ++i) {
    std::string_view line = upsieve::kSponsorLines[i];
    ASSERT_EQ(line.size(), 75u) << i;
    std::size_t first = line.find_first_not_of(' ');
    std::size_t last = line.find_last_not_of(' ');
    ASSERT_NE(first, std::string_view::npos) << i;
    if (i < 4) {
      std::size_t right = 74 - last;
      EXPECT_LE(first > right ? first - right : right - first, 1u) << "centred: " << i;
    } else {
      EXPECT_EQ(first, 7u) << "from column 9: " << i;
    }
  }
}

}  // namespace
}  // namespace upsieve_test
