// Every command text of a check, byte for byte, for sample boards; and the escaping that keeps
// outside values from adding a redirection, a pipe or a command.
#include "upsieve/process/commands.h"

#include <gtest/gtest.h>

#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

struct Board {
  const char* name;
  std::vector<std::string> words;
  upsieve::Config config;
  std::string upload;
  // The expected texts, in the order of the builders below.
  std::vector<std::string> texts;
};

void PrintTo(const Board& b, std::ostream* os) {
  *os << b.name;
}

std::vector<std::string> AllTexts(const upsieve::Run& run) {
  return {upsieve::StartReportCommand(run),    upsieve::PkunzipTestCommand(run),
          upsieve::PkunzipExtractCommand(run), upsieve::CopyCommand(run),
          upsieve::ScanCommand(run),           upsieve::PkzipCommentCommand(run),
          upsieve::PkzipDeleteCommand(run),    upsieve::PkzipAddCommand(run),
          upsieve::SlmailCommand(run),         upsieve::AnswerFileCommand(run),
          upsieve::TreeaxCommand(run),         upsieve::ValidateCommand(run)};
}

const std::string kLongBoard = "D:\\BBSYSTEM\\NODES\\NODE1\\FILES\\INCOM";  // 35 characters

const Board kBoards[] = {
    {"plain_board",
     {"GUEST"},
     {"D:\\BBS", "D:\\BBS\\AD.TXT", "D:\\BBS\\BAD.LST", "D:\\BBS\\BBSAD.TXT", "40", "SYSOP"},
     "FOO.ZIP",
     {"/c echo GUEST uploaded FOO.ZIP >upsieve.rpt",
      "/c pkunzip -t D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve >>upsieve.rpt",
      "/c pkunzip -o D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve >nul",
      "/c copy D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve >nul",
      "/c scan D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve\\*.* /a /nomem /nopause >> "
      "upsieve.rpt",
      "/c pkzip -z D:\\BBS\\uploads.bbs\\FOO.ZIP <D:\\BBS\\AD.TXT >nul",
      "/c pkzip -d D:\\BBS\\uploads.bbs\\FOO.ZIP @D:\\BBS\\BAD.LST",
      "/c pkzip -a D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\BBSAD.TXT >nul",
      "/c slmail s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT -xD:\\BBS\\upsieve.rpt >nul",
      "/c echo Y >D:\\BBS\\y.dat", "/c treeax upsieve <D:\\BBS\\y.dat",
      "/c validate GUEST /A40 >nul"}},
    {"long_board_twelve_character_name_two_word_mailbox",
     {"JOHN"},
     {kLongBoard, "C:\\ADS\\LOGO.ASC", "none", "c:\\slbbs\\bbsad.doc", "NONE", "ROBIN VALE"},
     "ABCDEFGH.ZIP",
     {"/c echo JOHN uploaded ABCDEFGH.ZIP >upsieve.rpt",
      "/c pkunzip -t " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP " + kLongBoard +
          "\\upsieve >>upsieve.rpt",
      "/c pkunzip -o " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP " + kLongBoard +
          "\\upsieve >nul",
      "/c copy " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP " + kLongBoard + "\\upsieve >nul",
      "/c scan " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP " + kLongBoard +
          "\\upsieve\\*.* /a /nomem /nopause >> upsieve.rpt",
      "/c pkzip -z " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP <C:\\ADS\\LOGO.ASC >nul",
      "/c pkzip -d " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP @none",
      "/c pkzip -a " + kLongBoard + "\\uploads.bbs\\ABCDEFGH.ZIP c:\\slbbs\\bbsad.doc >nul",
      "/c slmail s mail -t ROBIN VALE -f UPSIEVE -s UPLOAD REPORT -x" + kLongBoard +
          "\\upsieve.rpt >nul",
      "/c echo Y >" + kLongBoard + "\\y.dat", "/c treeax upsieve <" + kLongBoard + "\\y.dat",
      "/c validate JOHN /ANONE >nul"}},
    {"outside_values_are_escaped",
     {"EVIL>X.TXT"},
     {"D:\\B|B", "A\"D.TXT", "<BAD", "IN^S", "1 >nul & x", "SYS\"OP"},
     "A^B.ZIP",
     {"/c echo EVIL^>X.TXT uploaded A^^B.ZIP >upsieve.rpt",
      "/c pkunzip -t D:\\B^|B\\uploads.bbs\\A^^B.ZIP D:\\B^|B\\upsieve >>upsieve.rpt",
      "/c pkunzip -o D:\\B^|B\\uploads.bbs\\A^^B.ZIP D:\\B^|B\\upsieve >nul",
      "/c copy D:\\B^|B\\uploads.bbs\\A^^B.ZIP D:\\B^|B\\upsieve >nul",
      "/c scan D:\\B^|B\\uploads.bbs\\A^^B.ZIP D:\\B^|B\\upsieve\\*.* /a /nomem /nopause >> "
      "upsieve.rpt",
      "/c pkzip -z D:\\B^|B\\uploads.bbs\\A^^B.ZIP <A^\"D.TXT >nul",
      "/c pkzip -d D:\\B^|B\\uploads.bbs\\A^^B.ZIP @^<BAD",
      "/c pkzip -a D:\\B^|B\\uploads.bbs\\A^^B.ZIP IN^^S >nul",
      "/c slmail s mail -t SYS^\"OP -f UPSIEVE -s UPLOAD REPORT -xD:\\B^|B\\upsieve.rpt >nul",
      "/c echo Y >D:\\B^|B\\y.dat", "/c treeax upsieve <D:\\B^|B\\y.dat",
      "/c validate EVIL^>X.TXT /A1 ^>nul & x >nul"}},
};

class CommandTexts : public testing::TestWithParam<Board> {};

TEST_P(CommandTexts, AreBuiltByteForByte) {
  const Board& b = GetParam();
  Harness h;
  upsieve::Run& run = h.NewRun(b.words);
  run.config = b.config;
  run.UploadName = b.upload;
  std::vector<std::string> texts = AllTexts(run);
  ASSERT_EQ(texts.size(), b.texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], b.texts[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Boards, CommandTexts, testing::ValuesIn(kBoards),
                         [](const testing::TestParamInfo<Board>& p) { return p.param.name; });

TEST(CommandTexts, FixedTextsCountTheirBlanks) {
  EXPECT_EQ(upsieve::kMakeDirectoryCommand, "/c md upsieve >nul");
  EXPECT_EQ(upsieve::kCrcBannerCommand, "/c echo " + std::string(27, '=') + " ZIP CRC CHECK " +
                                            std::string(30, '=') + "  >>upsieve.rpt");
  EXPECT_EQ(upsieve::kScanBannerCommand, "/c echo " + std::string(26, '=') + " VIRUS SCAN REPORT " +
                                             std::string(30, '=') + "  >>upsieve.rpt");
  EXPECT_EQ(upsieve::kNoFileLineCommand,
            "/c echo NO FILE DETECTED IN UPLOAD DIRECTORY!!!  >>upsieve.rpt");
  EXPECT_EQ(upsieve::kBadFormatLineCommand, "/c echo BAD FILE OR FORMAT  >>upsieve.rpt");
  EXPECT_EQ(upsieve::kRuleLineCommand, "/c echo " + std::string(38, '=') + "  >>upsieve.rpt");
  EXPECT_EQ(upsieve::kCorruptedLineCommand, "/c echo UPLOAD IS CORRUPTED! >>upsieve.rpt");
}

// The 35-character board directory makes the archive test's text 127 characters: it reaches
// the interpreter whole, redirection included.
TEST(CommandTexts, TheLongBoardsArchiveTestFitsWhole) {
  EXPECT_EQ(kLongBoard.size(), 35u);
  EXPECT_EQ(kBoards[1].texts[1].size(), 132u);
  Harness h;
  upsieve::Run& run = h.NewRun({"JOHN"});
  run.config.BbsDirectory = kLongBoard;
  run.UploadName = "FOO.ZIP";
  EXPECT_EQ(upsieve::PkunzipTestCommand(run).size(), 127u);
}

// The scan names the board directory twice and the upload once: with the longest directory a
// DOS path can be (64 characters) and an 8.3 name it still fits within the 255 characters.
TEST(CommandTexts, TheScanOfTheLongestBoardDirectoryFits) {
  Harness h;
  upsieve::Run& run = h.NewRun({"JOHN"});
  run.config.BbsDirectory = "D:\\" + std::string(61, 'B');
  ASSERT_EQ(run.config.BbsDirectory.size(), 64u);
  run.UploadName = "ABCDEFGH.ZIP";
  EXPECT_EQ(upsieve::ScanCommand(run).size(), 208u);
  EXPECT_LE(upsieve::ScanCommand(run).size(), upsieve::kMaxCommandText);
}

TEST(EscapeForCommand, PutsACaretBeforeEachSpecialCharacterOnly) {
  EXPECT_EQ(upsieve::EscapeForCommand("GUEST"), "GUEST");
  EXPECT_EQ(upsieve::EscapeForCommand("a<b>c|d\"e^f"), "a^<b^>c^|d^\"e^^f");
  EXPECT_EQ(upsieve::EscapeForCommand("ROBIN VALE"), "ROBIN VALE");
  EXPECT_EQ(upsieve::EscapeForCommand(""), "");
}

// A held upload's reason lines: escaped, and a reason too long for a command is cut, never the
// redirection that puts it into the report.
TEST(HeldLineCommand, EscapesTheReasonAndKeepsTheRedirection) {
  EXPECT_EQ(upsieve::HeldLineCommand("the scan failed"),
            "/c echo UPLOAD HELD, NOT CHECKED: the scan failed >>upsieve.rpt");
  EXPECT_EQ(upsieve::HeldLineCommand("a>b"),
            "/c echo UPLOAD HELD, NOT CHECKED: a^>b >>upsieve.rpt");
  for (const std::string& reason : {std::string(400, 'x'), std::string(400, '>')}) {
    std::string text = upsieve::HeldLineCommand(reason);
    EXPECT_LE(text.size(), upsieve::kMaxCommandText);
    EXPECT_TRUE(text.ends_with(" >>upsieve.rpt")) << text;
    EXPECT_EQ(text.find("^ >>"), std::string::npos) << "no escape cut in half: " << text;
  }
}

}  // namespace
}  // namespace upsieve_test
