// The status display that stays up while the stages of a check run: title box, uploader and
// file fields, six stage cells, the activity field and the progress line, with rows 14 to 17
// left for what the outside programs print. The stages change it only through the five
// operations below. Drawing only: what a check does around the display (the report's first
// line, the end when nothing was uploaded) is ShowStatusScreen's, among the stages.
#pragma once

#include <optional>
#include <string_view>

#include "upsieve/screens/console.h"

namespace upsieve {

// The six stage cells; each has its marker between a "<" and a ">".
enum class StageCell {
  kCrcTest,
  kVirusScan,
  kCommentProcessing,
  kAdRemoval,
  kFileProcessing,
  kGeneratingReport,
};

struct CellPosition {
  int column;
  int row;
};

// Where a cell's marker stands.
CellPosition MarkerPosition(StageCell cell);

// Draws the whole display on a black screen, `uploader` right-aligned in its 20 columns and
// `upload_name` in its 12 (either written whole when longer), with the progress line at 10
// per cent; returns with yellow on light grey in force and the cursor at (64,13).
void DrawStatusScreen(Console& con, std::string_view uploader, std::string_view upload_name);

// The marker of `cell` becomes a blinking yellow "♦" on the background in force.
void MarkStageActive(Console& con, StageCell cell);
// The marker of `cell` becomes a red "√" on light grey.
void MarkStageDone(Console& con, StageCell cell);
// `text` (at most 30 characters) right-aligned in 30 columns from (column, 10); in
// `foreground` when given, else in the foreground in force.
void ShowActivity(Console& con, int column, std::string_view text,
                  std::optional<int> foreground = std::nullopt);
// At (column, row): " [", `blocks` characters "▒" and `tail`, yellow on black; leaves yellow
// on light grey in force.
void ShowProgress(Console& con, int column, int row, int blocks, std::string_view tail);
// Rows 14 to 17, columns 1 to 77, blanked white on black; leaves white on black in force and
// the cursor at (1,14), where the next program's output begins.
void ClearCommandArea(Console& con);

}  // namespace upsieve
