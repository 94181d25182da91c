#include "upsieve/run/dialogue.h"

#include <initializer_list>
#include <string>

#include "platform/halt.h"
#include "upsieve/process/commands.h"
#include "upsieve/run/config.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

// Columns between the two side edges, so a box is 77 columns wide with them. Prompt text starts in
// column 2 and must stay within these 75 characters or it overwrites the right edge.
constexpr int kBoxInside = 75;

// Padded to exactly kBoxInside characters (8 + 4 + 8 + 29 + 12 + 4 + 10 = 75), which is what puts
// the right edge in line; a changed title needs its blanks recounted.
constexpr const char* kTitle =
    "        ****        UPSIEVE CONFIGURATION SECTION            ****          ";

struct ScreenLine {
  // Counted on the whole screen, not within the box; only rows 5 to 14 lie inside the frame.
  int row;
  const char* text;
};

// The list does not own its lines. They last as long as the table because each is written directly
// in its braces; a PromptScreen filled from a temporary list would be left pointing at dead lines.
struct PromptScreen {
  std::initializer_list<ScreenLine> lines;  // the last one is the prompt
  // Says which setting the answer goes to, so the order of the screens can change without touching
  // the file's order, which SaveConfig fixes.
  std::string Config::*field;
};

// In the order the sysop is asked; the fields lie in the file in another order.
const PromptScreen kPromptScreens[] = {
    {{{5, "BBS DIRECTORY: The bbs directory is the DOS directory where you have the"},
      {6, "main Searchlight bbs program files in. The syntax is [drive][path] "},
      {8, "  EXAMPLES:   D:\\BBS "},
      {9, "              C:\\SLBBS\\NODE1"},
      {11, "Please input your bbs directory >"}},
     &Config::BbsDirectory},
    {{{5, "BADFILELIST: The Bad File List is a ascii text file that contains a list"},
      {6, "a list of filenames that you want remove from a uploaded file. These "},
      {7, "files are usialy bbs ads from other systems. If you do not wish to have"},
      {8, "any files removed from the archive, type in NONE (in all caps)"},
      {10, "   EXAMPLES: D:\\badfiles.lst"},
      {11, "             C:\\BBS\\BAD.TXT"},
      {12, "             NONE"},
      {14, "Input filename of filelist to be removed >"}},
     &Config::BadFileList},
    {{{5, "INSERT FILE: The Insert File is a file you want to insert right in the"},
      {6, "archive with the files already there. If you do NOT wish to add any"},
      {7, "files to the uploaded file, type NONE (in all caps)."},
      {9, "   EXAMPLES: d:\\bbs\\myfile.txt"},
      {10, "             c:\\slbbs\\bbsad.doc"},
      {11, "             NONE"},
      {13, "Input filename to be inserted >"}},
     &Config::InsertFile},
    {{{5, "COMMENT FILE: The Comment file is a ascii (or ansi) text file that you"},
      {6, "want to include in the zipcomment of a zipfile. This is usialy a bbs ad"},
      {7, "of some type. Type NONE (all caps) if no zipcomment is to be inserted."},
      {9, "   EXAMPLES:  d:\\BBSPLUG.TXT"},
      {10, "              C:\\BBS\\LOGO.ASC"},
      {11, "              NONE"},
      {13, "Please input your comment file path & filename >"}},
     &Config::CommentFile},
    {{{5, "ACCESS DROP LEVEL: Upsieve can drop the users access level if"},
      {6, "it detects the user uploaded an infected file. Input the access"},
      {7, "level NUMBER to drop to. If you do not want the users access to"},
      {8, "be dropped when a virus is detected, type NONE (all caps)."},
      {10, "   EXAMPLES:  40"},
      {11, "              NONE"},
      {13, "Input access level to drop to >"}},
     &Config::AccessDropLevel},
    {{{5, "SYSOP MAILBOX: UPSieve can mail a report of each upload to the Sysop of"},
      {6, "the bbs so he (or she) can remove passwords or move files to proper area."},
      {7, "Type NONE (all caps) if you want the mail function disabled."},
      {9, "  EXAMPLES: SYSOP"},
      {10, "            ROBIN VALE"},
      {11, "            NONE"},
      {14, "Input the Sysop mailbox name >"}},
     &Config::SysopMailbox},
};

constexpr const char* kNotALevel =
    "   That is no level: type a number from 0 to 255, or NONE (all caps).";

void WriteRun(Console& con, std::uint8_t ch, int count) {
  for (int i = 0; i < count; ++i) WriteChar(con, ch);
}

}  // namespace

void DrawConfigFrame(Console& con) {
  SetBackground(con, kBlack);
  SetForeground(con, kWhite);
  ClearScreen(con);

  // The title box: black on red, the title in yellow.
  SetBackground(con, kRed);
  SetForeground(con, kBlack);
  WriteChar(con, kTopLeft);
  WriteRun(con, kHorizontal, kBoxInside);
  WriteChar(con, kTopRight);
  EndLine(con);
  WriteChar(con, kVertical);
  SetForeground(con, kYellow);
  WriteText(con, kTitle);
  // Back to black so that the right edge and the bottom line match the rest of the box.
  SetForeground(con, kBlack);
  WriteChar(con, kVertical);
  EndLine(con);
  WriteChar(con, kBottomLeft);
  WriteRun(con, kHorizontal, kBoxInside);
  WriteChar(con, kBottomRight);
  EndLine(con);

  // The text box: light grey, lit from the top left (black edges there, white ones opposite).
  SetBackground(con, kLightGrey);
  SetForeground(con, kBlack);
  WriteChar(con, kTopLeft);
  WriteRun(con, kHorizontal, kBoxInside);
  SetForeground(con, kWhite);
  WriteChar(con, kTopRight);
  EndLine(con);
  // The rows follow from the lines already written: three for the title box and one for the top
  // edge, so the first pass lands on row 5. The blanks paint the grey area.
  for (int row = 5; row <= 14; ++row) {
    SetForeground(con, kBlack);
    WriteChar(con, kVertical);
    WriteRun(con, ' ', kBoxInside);
    SetForeground(con, kWhite);
    WriteChar(con, kVertical);
    EndLine(con);
  }
  SetForeground(con, kBlack);
  WriteChar(con, kBottomLeft);
  SetForeground(con, kWhite);
  WriteRun(con, kHorizontal, kBoxInside);
  WriteChar(con, kBottomRight);
  EndLine(con);
  // The prompt text is written in whatever colours are left here.
  SetForeground(con, kBlack);
}

void RunConfiguration(Run& run) {
  Console& con = run.con;
  // Six answers are never asked for a file that cannot be written: the sysop is told why first.
  if (std::string problem = ConfigWriteProblem(run); !problem.empty()) {
    WriteText(con, std::string(kConfigFileName) + " cannot be written (" + run.config_file +
                       "): " + problem + "... nothing changed");
    EndLine(con);
    dos::Halt(kExitNoCheck);
  }
  for (const PromptScreen& screen : kPromptScreens) {
    // A level the access drop cannot give is asked again, with the reason on the screen.
    bool refused = false;
    do {
      DrawConfigFrame(con);
      if (refused) {
        MoveCursor(con, 2, 12);
        WriteText(con, kNotALevel);
      }
      for (const ScreenLine& line : screen.lines) {
        MoveCursor(con, 2, line.row);
        WriteText(con, line.text);
      }
      run.config.*screen.field = ReadLine(con);
      // Answers cut off by the end of the input are not the sysop's settings: keep the old
      // file.
      if (con.input_ended) {
        EndLine(con);
        WriteText(con, " Input ended: configuration file not changed.");
        EndLine(con);
        dos::Halt(kExitNoCheck);
      }
      const std::string& answer = run.config.*screen.field;
      refused =
          screen.field == &Config::AccessDropLevel && !IsNone(answer) && !IsAccessLevel(answer);
    } while (refused);
  }
  SetForeground(con, kWhite);
  SetBackground(con, kBlack);
  ClearScreen(con);
  if (SaveConfig(run)) {
    WriteText(con, " FILE UPDATED!!");
    EndLine(con);
  } else {
    // Checked before the first screen, so only a change since then (a full disk) ends here.
    WriteText(con, " FILE NOT UPDATED: " + std::string(kConfigFileName) + " could not be written.");
    EndLine(con);
  }
  // Not 0, as for the help: whoever ran it, no upload was checked.
  dos::Halt(kExitNoCheck);
}

}  // namespace upsieve
