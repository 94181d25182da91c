#include "upsieve/run/dialogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "tests/upsieve/harness.h"
#include "upsieve/run/config.h"

namespace upsieve_test {
namespace {

using Cells = decltype(upsieve::Console::cells);

constexpr std::uint8_t kOnBlack = 0x0F;    // white on black
constexpr std::uint8_t kOnRed = 0x40;      // black on red
constexpr std::uint8_t kTitle = 0x4E;      // yellow on red
constexpr std::uint8_t kOnGrey = 0x70;     // black on light grey
constexpr std::uint8_t kWhiteGrey = 0x7F;  // white on light grey

Cells Blank(std::uint8_t attr) {
  Cells cells;
  for (auto& row : cells) row.fill(upsieve::Cell{' ', attr});
  return cells;
}

void Put(Cells& cells, int column, int row, std::string_view text, std::uint8_t attr) {
  for (unsigned char c : text) cells[row - 1][column++ - 1] = upsieve::Cell{c, attr};
}

std::string Times(int n, char c) {
  return std::string(n, c);
}

// The frame as the sysop sees it: a red title box in rows 1-3 and a grey box in rows 4-15,
// both columns 1 to 77, on a black screen.
Cells ExpectedFrame() {
  const std::string title = Times(8, ' ') + "****" + Times(8, ' ') +
                            "UPSIEVE CONFIGURATION SECTION" + Times(12, ' ') + "****" +
                            Times(10, ' ');
  EXPECT_EQ(title.size(), 75u);
  Cells s = Blank(kOnBlack);
  Put(s, 1, 1, "\xDA" + Times(75, '\xC4') + "\xBF", kOnRed);
  Put(s, 1, 2, "\xB3", kOnRed);
  Put(s, 2, 2, title, kTitle);
  Put(s, 77, 2, "\xB3", kOnRed);
  Put(s, 1, 3, "\xC0" + Times(75, '\xC4') + "\xD9", kOnRed);
  Put(s, 1, 4, "\xDA" + Times(75, '\xC4'), kOnGrey);
  Put(s, 77, 4, "\xBF", kWhiteGrey);
  for (int row = 5; row <= 14; ++row) {
    Put(s, 1, row, "\xB3" + Times(75, ' '), kOnGrey);
    Put(s, 77, row, "\xB3", kWhiteGrey);
  }
  Put(s, 1, 15, "\xC0", kOnGrey);
  Put(s, 2, 15, Times(75, '\xC4') + "\xD9", kWhiteGrey);
  return s;
}

struct Line {
  int row;
  std::string text;
};

// The six prompt screens in the order they are shown; the last line is the prompt.
const std::vector<std::vector<Line>> kScreens = {
    {{5, "BBS DIRECTORY: The bbs directory is the DOS directory where you have the"},
     {6, "main Searchlight bbs program files in. The syntax is [drive][path] "},
     {8, Times(2, ' ') + "EXAMPLES:" + Times(3, ' ') + "D:\\BBS "},
     {9, Times(14, ' ') + "C:\\SLBBS\\NODE1"},
     {11, "Please input your bbs directory >"}},
    {{5, "BADFILELIST: The Bad File List is a ascii text file that contains a list"},
     {6, "a list of filenames that you want remove from a uploaded file. These "},
     {7, "files are usialy bbs ads from other systems. If you do not wish to have"},
     {8, "any files removed from the archive, type in NONE (in all caps)"},
     {10, Times(3, ' ') + "EXAMPLES: D:\\badfiles.lst"},
     {11, Times(13, ' ') + "C:\\BBS\\BAD.TXT"},
     {12, Times(13, ' ') + "NONE"},
     {14, "Input filename of filelist to be removed >"}},
    {{5, "INSERT FILE: The Insert File is a file you want to insert right in the"},
     {6, "archive with the files already there. If you do NOT wish to add any"},
     {7, "files to the uploaded file, type NONE (in all caps)."},
     {9, Times(3, ' ') + "EXAMPLES: d:\\bbs\\myfile.txt"},
     {10, Times(13, ' ') + "c:\\slbbs\\bbsad.doc"},
     {11, Times(13, ' ') + "NONE"},
     {13, "Input filename to be inserted >"}},
    {{5, "COMMENT FILE: The Comment file is a ascii (or ansi) text file that you"},
     {6, "want to include in the zipcomment of a zipfile. This is usialy a bbs ad"},
     {7, "of some type. Type NONE (all caps) if no zipcomment is to be inserted."},
     {9, Times(3, ' ') + "EXAMPLES:" + Times(2, ' ') + "d:\\BBSPLUG.TXT"},
     {10, Times(14, ' ') + "C:\\BBS\\LOGO.ASC"},
     {11, Times(14, ' ') + "NONE"},
     {13, "Please input your comment file path & filename >"}},
    {{5, "ACCESS DROP LEVEL: Upsieve can drop the users access level if"},
     {6, "it detects the user uploaded an infected file. Input the access"},
     {7, "level NUMBER to drop to. If you do not want the users access to"},
     {8, "be dropped when a virus is detected, type NONE (all caps)."},
     {10, Times(3, ' ') + "EXAMPLES:" + Times(2, ' ') + "40"},
     {11, Times(14, ' ') + "NONE"},
     {13, "Input access level to drop to >"}},
    {{5, "SYSOP MAILBOX: UPSieve can mail a report of each upload to the Sysop of"},
     {6, "the bbs so he (or she) can remove passwords or move files to proper area."},
     {7, "Type NONE (all caps) if you want the mail function disabled."},
     {9, Times(2, ' ') + "EXAMPLES: SYSOP"},
     {10, Times(12, ' ') + "ROBIN VALE"},
     {11, Times(12, ' ') + "NONE"},
     {14, "Input the Sysop mailbox name >"}},
};

Cells ExpectedPromptScreen(const std::vector<Line>& lines) {
  Cells s = ExpectedFrame();
  for (const Line& line : lines) Put(s, 2, line.row, line.text, kOnGrey);
  return s;
}

// Where the first cell that differs lies, for a readable failure.
std::string FirstDifference(const Cells& got, const Cells& want) {
  for (int r = 0; r < upsieve::kScreenRows; ++r)
    for (int c = 0; c < upsieve::kScreenColumns; ++c)
      if (!(got[r][c] == want[r][c]))
        return "(" + std::to_string(c + 1) + "," + std::to_string(r + 1) + "): got '" +
               std::string(1, static_cast<char>(got[r][c].ch)) + "' attr " +
               std::to_string(got[r][c].attr) + ", want '" +
               std::string(1, static_cast<char>(want[r][c].ch)) + "' attr " +
               std::to_string(want[r][c].attr);
  return "";
}

TEST(DrawConfigFrame, DrawsBothBoxesOverWhateverWasOnScreen) {
  Harness h;
  upsieve::SetBackground(h.con, 1);
  upsieve::SetForeground(h.con, 14);
  for (int i = 0; i < 300; ++i) upsieve::WriteText(h.con, "junk ");
  upsieve::DrawConfigFrame(h.con);
  EXPECT_EQ(FirstDifference(h.con.cells, ExpectedFrame()), "");
  EXPECT_EQ(h.con.column, 1);
  EXPECT_EQ(h.con.row, 16);
  EXPECT_EQ(h.con.attr, kOnGrey);
}

// Types the six answers, one line each, and runs the dialogue to its stop.
struct Dialogue {
  explicit Dialogue(const std::vector<std::string>& answers) {
    for (const std::string& a : answers) h.term.Type(a + "\r");
    h.term.watched = &h.con;
    exit_code = h.RunProgram({"/c"});
  }
  Harness h;
  int exit_code = -1;
};

TEST(RunConfiguration, EveryPromptScreenMatchesCellForCell) {
  // Something on screen first, in other colours: the first prompt shows none of it.
  const std::vector<std::string> answers = {"D:\\BBS",         "D:\\BAD.LST", "D:\\AD.TXT",
                                            "D:\\COMMENT.TXT", "40",          "SYSOP"};
  Harness h;
  upsieve::SetBackground(h.con, 3);
  upsieve::WriteText(h.con, "left over from before");
  for (const std::string& a : answers) h.term.Type(a + "\r");
  h.term.watched = &h.con;
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);

  std::size_t key = 0;
  for (std::size_t i = 0; i < kScreens.size(); ++i) {
    SCOPED_TRACE("screen " + std::to_string(i + 1));
    ASSERT_LT(key + answers[i].size(), h.term.snapshots.size());
    const std::string& prompt = kScreens[i].back().text;
    int prompt_row = kScreens[i].back().row;

    // Waiting for the first key: the screen, the cursor right after the prompt's ">".
    const auto& waiting = h.term.snapshots[key];
    Cells want = ExpectedPromptScreen(kScreens[i]);
    EXPECT_EQ(FirstDifference(waiting.cells, want), "");
    EXPECT_EQ(waiting.column, 2 + static_cast<int>(prompt.size()));
    EXPECT_EQ(waiting.row, prompt_row);

    // Waiting for Enter: the answer echoed after the prompt in black on grey.
    const auto& typed = h.term.snapshots[key + answers[i].size()];
    Put(want, 2 + static_cast<int>(prompt.size()), prompt_row, answers[i], kOnGrey);
    EXPECT_EQ(FirstDifference(typed.cells, want), "");
    key += answers[i].size() + 1;
  }

  Cells done = Blank(kOnBlack);
  Put(done, 1, 1, " FILE UPDATED!!", kOnBlack);
  EXPECT_EQ(FirstDifference(h.con.cells, done), "");
  EXPECT_EQ(h.con.column, 1);
  EXPECT_EQ(h.con.row, 2);
}

TEST(RunConfiguration, AnswersInPromptOrderLandInFileOrder) {
  Dialogue d({"bbs dir", "bad list", "insert", "comment", "40", "mailbox"});
  EXPECT_EQ(d.exit_code, upsieve::kExitNoCheck);
  EXPECT_EQ(testutil::ReadFile(d.h.dir / "upsieve.CFG"),
            "bbs dir\r\ncomment\r\nbad list\r\ninsert\r\n40\r\nmailbox\r\n");
}

// Empty answers are stored as typed, but for the access level, which the drop must be able to
// give: NONE or a number.
TEST(RunConfiguration, EmptyAnswersWriteEmptyLines) {
  Dialogue d({"", "", "", "", "NONE", ""});
  EXPECT_EQ(d.exit_code, upsieve::kExitNoCheck);
  EXPECT_EQ(testutil::ReadFile(d.h.dir / "upsieve.CFG"), "\r\n\r\n\r\n\r\nNONE\r\n\r\n");
  EXPECT_EQ(d.h.Row(1), Padded(" FILE UPDATED!!"));
}

TEST(RunConfiguration, AnAnswerKeepsAtMost126Characters) {
  const std::string typed = std::string(100, 'a') + std::string(30, 'b');
  Dialogue d({typed, "", "", "", "10", ""});
  EXPECT_EQ(testutil::ReadFile(d.h.dir / "upsieve.CFG"),
            typed.substr(0, 126) + "\r\n\r\n\r\n\r\n10\r\n\r\n");
}

TEST(RunConfiguration, ReplacesAnOldFileWithTheNewAnswersOnly) {
  Harness h;
  testutil::WriteFile(h.dir / "upsieve.CFG", "OLD1\r\nOLD2\r\nOLD3\r\nOLD4\r\nOLD5\r\nOLD6\r\n");
  for (const char* a : {"1", "3", "4", "2", "5", "6"}) h.term.Type(std::string(a) + "\r");
  h.term.watched = &h.con;
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);
  EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"), "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
  for (const char* old : {"OLD1", "OLD6"}) EXPECT_EQ(h.Row(11).find(old), std::string::npos);
}

TEST(RunConfiguration, InputThatEndsBeforeTheLastAnswerKeepsTheOldFile) {
  Harness h;
  const std::string old = "OLD1\r\nOLD2\r\nOLD3\r\nOLD4\r\nOLD5\r\nOLD6\r\n";
  testutil::WriteFile(h.dir / "upsieve.CFG", old);
  h.term.Type("D:\\BBS\rNONE\r");  // two answers, then the input runs out
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);
  EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"), old);
  EXPECT_EQ(h.Row(1).find("FILE UPDATED"), std::string::npos);
}

// A file that cannot be written is told before the first screen: no answer is asked for, and
// the sysop reads why.
TEST(RunConfiguration, AFileThatCannotBeWrittenIsToldBeforeAnyScreen) {
  Harness h;
  testutil::MakeDirs(h.dir / "upsieve.CFG");  // a directory cannot be replaced by the file
  for (const char* a : {"x", "x", "x", "x", "10", "x"}) h.term.Type(std::string(a) + "\r");
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);
  EXPECT_EQ(h.Row(1).rfind("upsieve.CFG cannot be written (", 0), 0u) << h.Row(1);
  const std::string told = h.Row(1) + h.Row(2);  // the line wraps at the right edge
  EXPECT_NE(told.find("): Access denied... nothing changed"), std::string::npos) << told;
  EXPECT_EQ(h.Row(3), Padded(""));
  EXPECT_EQ(h.con.cells[0][1].ch, 'p') << "no frame was drawn";
}

// The sysop's upsieve.CFG as a link to a file kept elsewhere: the check reads the real file,
// the dialogue replaces it in its own directory, and the link stays.
TEST(RunConfiguration, ALinkedFileIsReadAndReplacedWhereItReallyIs) {
  Harness h;
  testutil::WriteFile(h.dir / "real/upsieve.cfg", "D:\\OLD\r\nNONE\r\n");
  ASSERT_EQ(symlink("real/upsieve.cfg", (h.dir / "upsieve.CFG").c_str()), 0);
  upsieve::Run& check = h.NewRun();
  upsieve::LoadConfig(check);
  EXPECT_EQ(check.config.BbsDirectory, "D:\\OLD");
  EXPECT_EQ(check.config.CommentFile, "NONE");

  for (const char* answer : {"D:\\BBS", "BAD", "INS", "COM", "10", "SYSOP"})
    h.term.Type(std::string(answer) + "\r");
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);
  EXPECT_EQ(h.Row(1), Padded(" FILE UPDATED!!"));
  EXPECT_EQ(testutil::ReadFile(h.dir / "real/upsieve.cfg"),
            "D:\\BBS\r\nCOM\r\nBAD\r\nINS\r\n10\r\nSYSOP\r\n");
  struct stat st;
  ASSERT_EQ(lstat((h.dir / "upsieve.CFG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  EXPECT_EQ(testutil::ListDir(h.dir / "real"), std::vector<std::string>{"upsieve.cfg"});
}

// A level the access drop cannot give is asked for again, the reason on the prompt's screen,
// until the answer is NONE or a number from 0 to 255.
TEST(RunConfiguration, AnAccessLevelThatIsNoNumberIsAskedAgain) {
  Harness h;
  for (const char* a : {"D:", "NONE", "NONE", "NONE", "ten", "300", "255", "SYSOP"})
    h.term.Type(std::string(a) + "\r");
  h.term.watched = &h.con;
  EXPECT_EQ(h.RunProgram({"/c"}), upsieve::kExitNoCheck);
  EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"),
            "D:\r\nNONE\r\nNONE\r\nNONE\r\n255\r\nSYSOP\r\n");
  // As the level was asked the second time: the screen says why, and the prompt stands.
  std::size_t key = 2 + 5 * 4 + 4;  // the keys of "D:", three NONE and "ten", each with Enter
  ASSERT_LT(key, h.term.snapshots.size());
  std::string row12, row13;
  for (int col = 0; col < 80; ++col) {
    row12 += static_cast<char>(h.term.snapshots[key].cells[11][col].ch);
    row13 += static_cast<char>(h.term.snapshots[key].cells[12][col].ch);
  }
  EXPECT_NE(row12.find("That is no level: type a number from 0 to 255, or NONE"), std::string::npos)
      << row12;
  EXPECT_NE(row13.find("Input access level to drop to >"), std::string::npos) << row13;
}

// Whoever is on the line during a check may be a caller, who could otherwise type the
// board's settings: without a file the check says so in one line and writes nothing.
TEST(LoadConfig, WithoutAFileTellsTheSysopAndNeverShowsTheDialogue) {
  Harness h;
  for (int i = 0; i < 6; ++i) h.term.Type("v\r");
  upsieve::Run& run = h.NewRun();
  EXPECT_EQ(StopCode([&] { upsieve::LoadConfig(run); }), upsieve::kExitNotConfigured);
  EXPECT_FALSE(testutil::Exists(h.dir / "upsieve.CFG"));
  EXPECT_EQ(h.Row(1), Padded("No config file... The SYSOP must type UPSIEVE /c"));
  EXPECT_EQ(h.Row(2), Padded(""));
}

}  // namespace
}  // namespace upsieve_test
