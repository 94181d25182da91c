#include "upsieve/screens/banner.h"

#include <string>

#include "upsieve/screens/console.h"

namespace upsieve {

const std::array<std::string_view, 9> kSponsorLines = {
    "                      UPSIEVE  -  the upload checker                       ",
    "          Every upload is tested, scanned and stamped on arrival           ",
    "               Free for every sysop who keeps a clean board                ",
    "                 Thank you for sharing your files with us!                 ",
    "       Your upload was tested for damage and scanned for viruses before    ",
    "       it goes into the file areas, so every caller gets a clean copy.     ",
    "       Questions about your upload? Leave a message to the Sysop.          ",
    "       Please upload zip archives made with PKZIP: they are checked best.  ",
    "       Returning you to the board now...                                   ",
};

namespace {

constexpr std::string_view kInvitation =
    "            This freeware program is bought to you by...                   ";
constexpr std::string_view kRule =
    "          -----------------------------------------------------            ";

// Nothing pads or cuts `text`: it must be 75 characters, making 77 columns with both frame
// characters, or the right edge goes out of line. Black is restored before that edge so that only
// the text is yellow.
void FramedRow(Console& con, std::string_view text, bool yellow = false) {
  WriteChar(con, kVertical);
  if (yellow) SetForeground(con, kYellow);
  WriteText(con, text);
  if (yellow) SetForeground(con, kBlack);
  WriteChar(con, kVertical);
  EndLine(con);
}

}  // namespace

void DrawClosingBanner(Console& con) {
  const std::string blank(75, ' ');
  const std::string edge(75, static_cast<char>(kHorizontal));

  ClearScreen(con);
  SetBackground(con, kCyan);
  SetForeground(con, kBlack);
  WriteChar(con, kTopLeft);
  WriteText(con, edge);
  WriteChar(con, kTopRight);
  EndLine(con);

  FramedRow(con, kInvitation);
  FramedRow(con, blank);
  FramedRow(con, kSponsorLines[0], true);
  FramedRow(con, kSponsorLines[1]);
  FramedRow(con, kSponsorLines[2]);
  FramedRow(con, kSponsorLines[3]);
  FramedRow(con, kRule);
  FramedRow(con, kSponsorLines[4]);
  FramedRow(con, kSponsorLines[5]);
  FramedRow(con, blank);
  FramedRow(con, kSponsorLines[6]);
  FramedRow(con, blank);
  FramedRow(con, kSponsorLines[7]);
  FramedRow(con, kSponsorLines[8]);

  WriteChar(con, kBottomLeft);
  WriteText(con, edge);
  WriteChar(con, kBottomRight);
  SetBackground(con, kBlack);
  WriteChar(con, ' ');
  EndLine(con);
}

}  // namespace upsieve
