#include "upsieve/screens/status.h"

#include <string>

#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

constexpr std::uint8_t kActiveMarker = 4;
constexpr std::uint8_t kDoneMarker = 251;
constexpr std::uint8_t kBlock = 177;

constexpr std::string_view kTitle =
    "        ****   UPSIEVE Searchlight Upload Processer v1.1     ****          ";

// One part of a row: a text in a foreground colour.
void Part(Console& con, int foreground, std::string_view text, int width = 0) {
  SetForeground(con, foreground);
  WriteText(con, text, width);
}

void Part(Console& con, int foreground, std::uint8_t ch, int count = 1) {
  Part(con, foreground, std::string(static_cast<std::size_t>(count), static_cast<char>(ch)));
}

std::string Spaces(int count) {
  return std::string(static_cast<std::size_t>(count), ' ');
}

void DrawUploadFields(Console& con, std::string_view uploader, std::string_view upload_name) {
  Part(con, kBlack, kVertical);
  Part(con, kBlack, "      Uploader: ");
  SetBackground(con, kCyan);
  Part(con, kBlack, uploader, 20);
  SetBackground(con, kLightGrey);
  Part(con, kBlack, "               File: ");
  SetBackground(con, kCyan);
  Part(con, kBlack, upload_name, 12);
  SetBackground(con, kLightGrey);
  Part(con, kWhite, Spaces(6));
  Part(con, kWhite, kVertical);
}

// A row of three stage cells: label, "<", the marker position and ">". The first label of
// row 7 carries its own blank, so its "<" comes without one.
void DrawCellRow(Console& con, std::string_view first, std::string_view first_open,
                 std::string_view second, std::string_view third) {
  Part(con, kBlack, kVertical);
  Part(con, kBlue, first);
  Part(con, kWhite, first_open);
  Part(con, kBlack, " >");
  Part(con, kBlue, second);
  Part(con, kWhite, " <");
  Part(con, kBlack, " >");
  Part(con, kBlue, third);
  Part(con, kWhite, " <");
  Part(con, kBlack, " >       ");
  Part(con, kWhite, kVertical);
}

}  // namespace

CellPosition MarkerPosition(StageCell cell) {
  switch (cell) {
    case StageCell::kCrcTest:
      return {15, 7};
    case StageCell::kVirusScan:
      return {40, 7};
    case StageCell::kCommentProcessing:
      return {68, 7};
    case StageCell::kAdRemoval:
      return {15, 8};
    case StageCell::kFileProcessing:
      return {40, 8};
    case StageCell::kGeneratingReport:
      return {68, 8};
  }
  return {15, 7};
}

void DrawStatusScreen(Console& con, std::string_view uploader, std::string_view upload_name) {
  // A black screen.
  SetBackground(con, kBlack);
  SetForeground(con, kWhite);
  ClearScreen(con);

  // Rows 1 to 3: the title box on red.
  SetBackground(con, kRed);
  Part(con, kBlack, kTopLeft);
  Part(con, kBlack, kHorizontal, 75);
  Part(con, kBlack, kTopRight);
  EndLine(con);
  Part(con, kBlack, kVertical);
  Part(con, kYellow, kTitle);
  Part(con, kBlack, kVertical);
  EndLine(con);
  Part(con, kBlack, kBottomLeft);
  Part(con, kBlack, kHorizontal, 75);
  Part(con, kBlack, kBottomRight);
  EndLine(con);

  // Rows 4 to 12: the panel on light grey, its frame a shadow (top and left black, right and
  // bottom white).
  SetBackground(con, kLightGrey);
  Part(con, kBlack, kTopLeft);
  Part(con, kBlack, kHorizontal, 75);
  Part(con, kWhite, kTopRight);
  EndLine(con);
  DrawUploadFields(con, uploader, upload_name);
  EndLine(con);

  // Rows 6 to 8 are placed, since a long uploader's name wraps row 5 onto them.
  MoveCursor(con, 1, 6);
  Part(con, kBlack, kVertical);
  Part(con, kBlack, Spaces(75));
  Part(con, kWhite, kVertical);
  MoveCursor(con, 1, 7);
  DrawCellRow(con, "   CRC Test ", "<", "           Virus Scan", "      Comment Processing");
  MoveCursor(con, 1, 8);
  DrawCellRow(con, " Ad Removal", " <", "      File Processing", "       Generating Report");
  EndLine(con);

  // Rows 9 to 12; the inner box round the activity field is shaded the other way round.
  Part(con, kBlack, kVertical);
  Part(con, kBlack, Spaces(17));
  Part(con, kWhite, kTopLeft);
  Part(con, kWhite, kHorizontal, 36);
  Part(con, kBlack, kTopRight);
  Part(con, kBlack, Spaces(20));
  Part(con, kWhite, kVertical);
  EndLine(con);
  Part(con, kBlack, kVertical);
  EndLine(con);
  Part(con, kBlack, kVertical);
  Part(con, kBlack, Spaces(17));
  Part(con, kWhite, kBottomLeft);
  Part(con, kBlack, kHorizontal, 36);
  Part(con, kBlack, kBottomRight);
  Part(con, kBlack, Spaces(20));
  Part(con, kWhite, kVertical);
  EndLine(con);
  Part(con, kBlack, kBottomLeft);
  Part(con, kWhite, kHorizontal, 75);
  Part(con, kWhite, kBottomRight);
  EndLine(con);

  // The rest of row 10: the right frame, then the labels round the activity field.
  MoveCursor(con, 77, 10);
  Part(con, kWhite, kVertical);
  MoveCursor(con, 2, 10);
  Part(con, kBlue, " NOW Active ---> ");
  Part(con, kWhite, kVertical);
  Part(con, kWhite, Spaces(36));
  Part(con, kBlack, kVertical);
  Part(con, kBlue, " <--- NOW Active    ");

  // The progress line at 10 per cent.
  ShowProgress(con, 15, 13, 2, "                   ] 10% Processing Complete ");
}

void MarkStageActive(Console& con, StageCell cell) {
  CellPosition at = MarkerPosition(cell);
  MoveCursor(con, at.column, at.row);
  SetForeground(con, kBlinkingYellow);
  WriteChar(con, kActiveMarker);
}

void MarkStageDone(Console& con, StageCell cell) {
  SetBackground(con, kLightGrey);
  CellPosition at = MarkerPosition(cell);
  MoveCursor(con, at.column, at.row);
  SetForeground(con, kRed);
  WriteChar(con, kDoneMarker);
}

void ShowActivity(Console& con, int column, std::string_view text, std::optional<int> foreground) {
  MoveCursor(con, column, 10);
  if (foreground) SetForeground(con, *foreground);
  WriteText(con, text, 30);
}

void ShowProgress(Console& con, int column, int row, int blocks, std::string_view tail) {
  MoveCursor(con, column, row);
  SetBackground(con, kBlack);
  SetForeground(con, kYellow);
  WriteText(con, " [");
  for (int i = 0; i < blocks; ++i) WriteChar(con, kBlock);
  WriteText(con, tail);
  SetBackground(con, kLightGrey);
}

void ClearCommandArea(Console& con) {
  SetBackground(con, kBlack);
  SetForeground(con, kWhite);
  MoveCursor(con, 1, 14);
  for (int i = 0; i < 4; ++i) {
    WriteText(con, Spaces(77));
    EndLine(con);
  }
  MoveCursor(con, 1, 14);
}

}  // namespace upsieve
