// A whole check in-process: the commands in order with the vectors in force at each, the
// tests after them and where a failure leads, the pauses, and what the screens show.
#include <gtest/gtest.h>

#include <utility>

#include "tests/upsieve/check_harness.h"
#include "tests/upsieve/screens/status_model.h"
#include "upsieve/process/commands.h"
#include "upsieve/process/outcomes.h"
#include "upsieve/process/stages.h"
#include "upsieve/run/config.h"
#include "upsieve/run/discover.h"
#include "upsieve/screens/banner.h"
#include "upsieve/screens/status.h"

namespace upsieve_test {
namespace {

using Strings = std::vector<std::string>;

const std::string kCrcBanner = "BS " + std::string(upsieve::kCrcBannerCommand);
const std::string kTest =
    "BS /c pkunzip -t D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve >>upsieve.rpt";
const std::string kExtract = "BS /c pkunzip -o D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve >nul";
const std::string kScanBanner = "B- " + std::string(upsieve::kScanBannerCommand);
const std::string kScan =
    "B- /c scan D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\upsieve\\*.* /a /nomem /nopause >> "
    "upsieve.rpt";
const std::string kComment = "B- /c pkzip -z D:\\BBS\\uploads.bbs\\FOO.ZIP <D:\\BBS\\AD.TXT >nul";
const std::string kDelete = "B- /c pkzip -d D:\\BBS\\uploads.bbs\\FOO.ZIP @D:\\BBS\\BAD.LST";
const std::string kAdd = "B- /c pkzip -a D:\\BBS\\uploads.bbs\\FOO.ZIP D:\\BBS\\BBSAD.TXT >nul";
const std::string kMail =
    "B- /c slmail s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT -xD:\\BBS\\upsieve.rpt >nul";
const std::string kAnswer = "B- /c echo Y >D:\\BBS\\y.dat";
const std::string kTreeax = "B- /c treeax upsieve <D:\\BBS\\y.dat";
const std::string kMd = "-- /c md upsieve >nul";
const std::string kReportZip = "-- /c echo GUEST uploaded FOO.ZIP >upsieve.rpt";

Strings Concat(std::initializer_list<Strings> parts) {
  Strings all;
  for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Strings kZipStages = {kMd,   kReportZip, kReportZip, kCrcBanner, kTest, kExtract, kScanBanner,
                            kScan, kComment,   kDelete,    kAdd,       kMail, kAnswer,  kTreeax};

TEST(Check, AZipWithEverySettingRunsEveryStageInOrder) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  EXPECT_EQ(h.Check(), 0);
  EXPECT_EQ(h.scripted.Traces(), kZipStages);
  EXPECT_EQ(h.pauses.pauses, (std::vector<std::uint32_t>{500, 30, 10000}));
  EXPECT_EQ(dos::GetVector(h.sys, 0x10), kBiosVideo) << "the BBS's exchange undone";
  EXPECT_EQ(dos::GetVector(h.sys, 0x23), kOwnCtrlBreak) << "the start-up exchange undone";
  EXPECT_TRUE(h.term.held()) << "a check holds the caller's line";
}

TEST(Check, AnUploadThatIsNoZipIsCopiedAndScannedOnly) {
  CheckHarness h;
  h.Configure({});
  h.Upload("README.TXT");
  EXPECT_EQ(h.Check(), 0);
  EXPECT_EQ(
      h.scripted.Traces(),
      (Strings{kMd, "-- /c echo GUEST uploaded README.TXT >upsieve.rpt",
               "B- /c copy D:\\BBS\\uploads.bbs\\README.TXT D:\\BBS\\upsieve >nul", kScanBanner,
               "B- /c scan D:\\BBS\\uploads.bbs\\README.TXT D:\\BBS\\upsieve\\*.* /a /nomem "
               "/nopause >> upsieve.rpt",
               kMail, kAnswer, kTreeax}));
  EXPECT_EQ(h.pauses.pauses, (std::vector<std::uint32_t>{500, 30, 10000}));
}

struct NoneCase {
  const char* name;
  CheckSettings settings;
  Strings traces;
};

void PrintTo(const NoneCase& c, std::ostream* os) {
  *os << c.name;
}

CheckSettings With(std::string CheckSettings::*field, std::string value) {
  CheckSettings s;
  s.*field = std::move(value);
  return s;
}

Strings Without(const Strings& all, std::initializer_list<std::string> dropped) {
  Strings kept;
  for (const std::string& t : all) {
    bool drop = false;
    for (const std::string& d : dropped) drop = drop || t == d;
    if (!drop) kept.push_back(t);
  }
  return kept;
}

class NoneSwitchesOff : public testing::TestWithParam<NoneCase> {};

TEST_P(NoneSwitchesOff, ItsStepOnly) {
  CheckHarness h;
  h.Configure(GetParam().settings);
  h.Upload("FOO.ZIP");
  EXPECT_EQ(h.Check(), 0);
  EXPECT_EQ(h.scripted.Traces(), GetParam().traces);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NoneSwitchesOff,
    testing::Values(NoneCase{"comment", With(&CheckSettings::CommentFile, "NONE"),
                             Without(kZipStages, {kComment})},
                    NoneCase{"bad_file_list", With(&CheckSettings::BadFileList, "NONE"),
                             Without(kZipStages, {kDelete})},
                    NoneCase{"insert", With(&CheckSettings::InsertFile, "NONE"),
                             Without(kZipStages, {kAdd})},
                    NoneCase{"mailbox", With(&CheckSettings::SysopMailbox, "NONE"),
                             Without(kZipStages, {kMail})},
                    NoneCase{"level", With(&CheckSettings::AccessDropLevel, "NONE"), kZipStages},
                    NoneCase{"lower_case_none_is_a_name", With(&CheckSettings::CommentFile, "none"),
                             Concat({Strings(kZipStages.begin(), kZipStages.begin() + 8),
                                     {"B- /c pkzip -z D:\\BBS\\uploads.bbs\\FOO.ZIP <none >nul"},
                                     Strings(kZipStages.begin() + 9, kZipStages.end())})}),
    [](const testing::TestParamInfo<NoneCase>& p) { return std::string(p.param.name); });

// What a failed start (the interpreter could not run) or a non-zero exit (the program failed
// and the interpreter passed its code on) at each step leads to.
struct FailureCase {
  const char* name;
  std::string upload;
  Answer answer;
  int exit_code;
  Strings after;  // the starts that follow the failing one
  std::vector<std::uint32_t> pauses;
  CheckSettings settings = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const Strings kCorruptedTail = {"-- " + std::string(upsieve::kCorruptedLineCommand), kMail, kAnswer,
                                kTreeax};
const Strings kBadFormatTail = {"B- " + std::string(upsieve::kBadFormatLineCommand),
                                "B- " + std::string(upsieve::kRuleLineCommand), kMail, kAnswer,
                                kTreeax};
const Strings kVirusTail = {"-- /c validate GUEST /A10 >nul", kMail, kAnswer, kTreeax};

// A held upload: one report line for the reason, the mail, the clean-up; nobody lowered.
Strings HeldTail(const std::string& reason) {
  return {"-- /c echo UPLOAD HELD, NOT CHECKED: " + reason + " >>upsieve.rpt", kMail, kAnswer,
          kTreeax};
}

const std::string kTestUnreadable =
    "the archive test could not read every member: encrypted, or packed with a method nothing "
    "here decodes (the listing above)";
const std::string kScanUnreadable =
    "the virus scan could not read all of it (its lines above say what)";

const FailureCase kFailures[] = {
    // Only the archive test's own verdict on the archive is the caller's: a test that could not
    // run, or could not read the members at all, holds the upload for the sysop.
    {"test_cannot_start",
     "FOO.ZIP",
     {"pkunzip -t", 8},
     upsieve::kExitHeld,
     HeldTail("the archive test could not be started: Not enough memory (COMSPEC)"),
     {500}},
    {"test_fails",
     "FOO.ZIP",
     {"pkunzip -t", 0, 1},
     upsieve::kExitCorrupted,
     kCorruptedTail,
     {500, 30}},
    {"test_refuses_by_its_bounds",
     "FOO.ZIP",
     {"pkunzip -t", 0, 3},
     upsieve::kExitCorrupted,
     kCorruptedTail,
     {500, 30}},
    {"test_cannot_read_the_members",
     "FOO.ZIP",
     {"pkunzip -t", 0, 4},
     upsieve::kExitHeld,
     HeldTail(kTestUnreadable),
     {500}},
    {"test_runs_past_its_bound",
     "FOO.ZIP",
     {"pkunzip -t", 0, 124},
     upsieve::kExitHeld,
     HeldTail("the archive test ran longer than UPSIEVE_COMMAND_TIMEOUT allows and was ended"),
     {500}},
    {"test_leaves_an_io_error",
     "FOO.ZIP",
     {"pkunzip -t", 0, 0, 5},
     upsieve::kExitHeld,
     HeldTail("the archive test's output could not be taken in: Access denied"),
     {500}},
    {"extract_cannot_start",
     "FOO.ZIP",
     {"pkunzip -o", 8},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"extract_fails",
     "FOO.ZIP",
     {"pkunzip -o", 0, 3},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"copy_cannot_start",
     "README.TXT",
     {"/c copy", 2},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"copy_fails",
     "README.TXT",
     {"/c copy", 0, 1},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    // Only a signature found in the caller's own bytes lowers the caller.
    {"scan_cannot_start",
     "FOO.ZIP",
     {"/c scan", 8},
     upsieve::kExitHeld,
     HeldTail("the virus scan could not be started: Not enough memory (COMSPEC)"),
     {500}},
    {"scan_finds_a_virus", "FOO.ZIP", {"/c scan", 0, 1}, upsieve::kExitVirus, kVirusTail, {500}},
    // With AccessDropLevel "NONE" the virus outcome lowers no one's access.
    {"scan_finds_a_virus_no_access_drop",
     "FOO.ZIP",
     {"/c scan", 0, 1},
     upsieve::kExitVirus,
     {kMail, kAnswer, kTreeax},
     {500},
     With(&CheckSettings::AccessDropLevel, "NONE")},
    {"scan_cannot_read_everything",
     "FOO.ZIP",
     {"/c scan", 0, 2},
     upsieve::kExitHeld,
     HeldTail(kScanUnreadable),
     {500}},
    {"scan_runs_past_its_bound",
     "FOO.ZIP",
     {"/c scan", 0, 124},
     upsieve::kExitHeld,
     HeldTail("the virus scan ran longer than UPSIEVE_COMMAND_TIMEOUT allows and was ended"),
     {500}},
    {"scan_not_found_by_the_interpreter",
     "FOO.ZIP",
     {"/c scan", 0, 127},
     upsieve::kExitHeld,
     HeldTail("the virus scan could not be run by the command interpreter (exit code 127; PATH, "
              "or the report file)"),
     {500}},
    {"scan_killed",
     "FOO.ZIP",
     {"/c scan", 0, 137},
     upsieve::kExitHeld,
     HeldTail("the virus scan was ended by signal 9"),
     {500}},
    {"scan_interpreter_killed",
     "README.TXT",
     {"/c scan", 0, 0x0209},
     upsieve::kExitHeld,
     HeldTail("the virus scan was broken off"),
     {500}},
    // A step broken off is no verdict, whatever its low byte holds.
    {"scan_interpreter_broken_off_with_a_verdicts_code",
     "FOO.ZIP",
     {"/c scan", 0, 0x0201},
     upsieve::kExitHeld,
     HeldTail("the virus scan was broken off"),
     {500}},
    {"test_interpreter_broken_off_with_a_verdicts_code",
     "FOO.ZIP",
     {"pkunzip -t", 0, 0x0201},
     upsieve::kExitHeld,
     HeldTail("the archive test was broken off"),
     {500}},
    {"scan_fails_otherwise",
     "FOO.ZIP",
     {"/c scan", 0, 3},
     upsieve::kExitHeld,
     HeldTail("the virus scan failed with exit code 3"),
     {500}},
    {"comment_cannot_start",
     "FOO.ZIP",
     {"pkzip -z", 8},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"comment_fails",
     "FOO.ZIP",
     {"pkzip -z", 0, 1},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"add_cannot_start",
     "FOO.ZIP",
     {"pkzip -a", 8},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"add_fails",
     "FOO.ZIP",
     {"pkzip -a", 0, 1},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    // Nothing of the list in the archive is no failure; a deletion that failed leaves an ad in
    // the published upload and ends as a failed comment or insert does.
    {"delete_finds_nothing",
     "FOO.ZIP",
     {"pkzip -d", 0, 12},
     0,
     {kAdd, kMail, kAnswer, kTreeax},
     {500, 30, 10000}},
    {"delete_cannot_start",
     "FOO.ZIP",
     {"pkzip -d", 8},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    {"delete_fails",
     "FOO.ZIP",
     {"pkzip -d", 0, 1},
     upsieve::kExitBadFormat,
     kBadFormatTail,
     {2500, 500}},
    // Untested steps: the check goes on as if they had worked.
    {"mail_fails", "FOO.ZIP", {"slmail", 0, 1}, 0, {kAnswer, kTreeax}, {500, 30, 10000}},
    {"treeax_fails", "FOO.ZIP", {"treeax", 0, 1}, 0, {}, {500, 30, 10000}},
    // A report that could not be begun is never mailed: the file may hold an earlier caller's.
    {"report_line_cannot_start",
     "FOO.ZIP",
     {"GUEST uploaded", 8},
     0,
     {kReportZip, kCrcBanner, kTest, kExtract, kScanBanner, kScan, kComment, kDelete, kAdd, kAnswer,
      kTreeax},
     {500, 30, 10000}},
};

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, LeadToTheirOutcome) {
  const FailureCase& c = GetParam();
  CheckHarness h;
  h.Configure(c.settings);
  h.Upload(c.upload);
  h.scripted.answers.push_back(c.answer);
  EXPECT_EQ(h.Check(), c.exit_code);
  Strings traces = h.scripted.Traces();
  std::size_t failing = 0;
  while (failing < traces.size() && traces[failing].find(c.answer.match) == std::string::npos)
    ++failing;
  ASSERT_LT(failing, traces.size());
  EXPECT_EQ(Strings(traces.begin() + static_cast<std::ptrdiff_t>(failing) + 1, traces.end()),
            c.after);
  EXPECT_EQ(h.pauses.pauses, c.pauses);
  EXPECT_EQ(dos::GetVector(h.sys, 0x10), kBiosVideo) << "every exchange undone";
  EXPECT_EQ(dos::GetVector(h.sys, 0x23), kOwnCtrlBreak);
}

INSTANTIATE_TEST_SUITE_P(Steps, Failures, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& p) {
                           return std::string(p.param.name);
                         });

// What only the sysop can mend is found before the first command, whatever was uploaded: no
// command runs, and the one line names the setting.
TEST(Check, WithoutComspecNothingRunsAndTheSetUpIsNamed) {
  for (const char* upload : {"FOO.ZIP", "README.TXT"}) {
    CheckHarness h;
    h.Configure({});
    h.Upload(upload);
    unsetenv("COMSPEC");
    EXPECT_EQ(h.Check(), upsieve::kExitNotConfigured) << upload;
    EXPECT_TRUE(h.scripted.starts.empty());
    EXPECT_EQ(h.Row(1).rfind("Not set up: COMSPEC is not set", 0), 0u) << h.Row(1);
  }
}

TEST(Check, ASettingThatMakesACommandOver255RunsNothing) {
  CheckHarness h;
  CheckSettings s;
  s.SysopMailbox = std::string(200, 'M');
  h.Configure(s);
  h.Upload("FOO.ZIP");
  EXPECT_EQ(h.Check(), upsieve::kExitNotConfigured);
  EXPECT_TRUE(h.scripted.starts.empty());
  EXPECT_EQ(h.Row(1).rfind("Not set up: SysopMailbox makes a command 2", 0), 0u) << h.Row(1);
}

TEST(Check, NothingUploadedReportsNoFileAndMails) {
  CheckHarness h;
  h.Configure({});
  EXPECT_EQ(h.Check(), upsieve::kExitNoFile);
  EXPECT_EQ(h.scripted.Traces(),
            (Strings{kMd, "-- /c echo GUEST uploaded  >upsieve.rpt",
                     "-- " + std::string(upsieve::kNoFileLineCommand), kMail, kAnswer, kTreeax}));
  // The clean-up's pause: the work directory made for the check goes too.
  EXPECT_EQ(h.pauses.pauses, std::vector<std::uint32_t>{500});
  // The black screen with its two lines, and what the mail and clean-up stages drew on it.
  EXPECT_EQ(h.Row(1), Padded(" *** NO FILE DETECTED IN UPLOAD DIRECTORY ***"));
  EXPECT_EQ(h.Row(2), Padded("   Processing Aborted!   "));
  EXPECT_EQ(h.con.cells[0][1].attr, 0x0F);
  EXPECT_EQ(h.Row(10).substr(24, 30), "        Deleting Temp Files...");
  EXPECT_EQ(h.con.cells[7][67].ch, 251);
  EXPECT_EQ(h.Row(13).substr(14, 48),
            " [" + std::string(20, '\xB1') + "] 99% Processing Complete ");
}

// A work directory left by an earlier run is removed before this check makes its own; one
// that stays is never checked as this upload.
TEST(Check, ALeftoverWorkDirectoryIsRemovedFirst) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  testutil::WriteFile(h.board() + "/upsieve/EICAR.COM", "old");
  h.scripted.answers.push_back({"treeax upsieve <y.dat", 0, 0, 0, [&h] {
                                  testutil::Run({"/bin/rm", "-rf", h.board() + "/upsieve"});
                                }});
  EXPECT_EQ(h.Check(), 0);
  Strings traces = h.scripted.Traces();
  ASSERT_GE(traces.size(), 3u);
  EXPECT_EQ(traces[0], "-- /c echo Y >y.dat");
  EXPECT_EQ(traces[1], "-- /c treeax upsieve <y.dat");
  EXPECT_EQ(traces[2], kMd);
}

TEST(Check, ALeftoverThatCannotBeRemovedStopsTheCheck) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  testutil::WriteFile(h.board() + "/upsieve/EICAR.COM", "old");
  EXPECT_EQ(h.Check(), upsieve::kExitWorkDirectory);
  EXPECT_EQ(h.scripted.Traces(), (Strings{"-- /c echo Y >y.dat", "-- /c treeax upsieve <y.dat"}));
}

TEST(Check, UsageAndDialogueDoNotHoldTheLine) {
  CheckHarness h;
  EXPECT_EQ(h.Check({}), upsieve::kExitNameTooLong);
  EXPECT_FALSE(h.term.held());
}

// --- The screens ---------------------------------------------------------------------------

// One part of a model row: text, foreground and background.
struct Part {
  std::string text;
  int fg;
  int bg;
};

std::string Repeat(int n, unsigned char ch) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(ch));
}

// Compares the cells of `row` from column 1 with the parts, character and attribute.
void ExpectRow(const Screen& screen, int row, const std::vector<Part>& parts) {
  int column = 1;
  for (const Part& p : parts) {
    for (char ch : p.text) {
      const upsieve::Cell& cell = screen[row - 1][column - 1];
      int attr = (p.fg & 0x0F) | ((p.bg & 7) << 4) | (p.fg >= 16 ? 0x80 : 0);
      EXPECT_EQ(cell.ch, static_cast<unsigned char>(ch)) << "row " << row << " column " << column;
      EXPECT_EQ(cell.attr, attr) << "row " << row << " column " << column;
      ++column;
    }
  }
}

constexpr int k = 0, Y = 14, W = 15, G = 7, C = 3;

TEST(StatusScreen, RowsOneToThirteenCellByCell) {
  for (const auto& [name, row5] :
       {std::pair{"GUEST", kStatusRows[4]}, std::pair{"ABCDEFGHIJKLMNOPQRST", kRow5FullName}}) {
    SCOPED_TRACE(name);
    CheckHarness h;
    CheckSettings settings;
    settings.SysopMailbox = "NONE";  // so the archive test draws nothing before its restart
    h.Configure(settings);
    h.Upload("FOO.ZIP");
    h.Check({name});
    // The screen as the archive test restarted the report: the status screen, whole.
    ExpectStatusRows(h.scripted.starts[2].screen, row5);
  }
}

std::string Progress(int blocks, const std::string& tail) {
  return " [" + Repeat(blocks, 177) + tail;
}

// Row 13 from column 15 as each command of a zip check started, and at the 500 ms pause.
TEST(StatusScreen, TheProgressLineAfterEveryStage) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  h.Check();
  auto at = [&h](std::size_t start) {
    return CheckHarness::RowOf(h.scripted.starts[start].screen, 13).substr(14, 49);
  };
  const std::string p10 = Progress(2, "                   ] 10% Processing Complete ");
  EXPECT_EQ(at(3), p10);                                                         // CRC banner
  EXPECT_EQ(at(6), Progress(4, "                 ] 20% Processing Complete "));  // scan banner
  EXPECT_EQ(at(8), Progress(6, "               ] 30% Processing Complete "));    // comment
  EXPECT_EQ(at(9), Progress(8, "             ] 40% Processing Complete "));      // delete
  EXPECT_EQ(at(10), Progress(10, "           ] 50% Processing Complete "));      // add
  EXPECT_EQ(at(11), Progress(14, "       ] 70% Processing Complete "));          // mail
  EXPECT_EQ(at(12), Progress(18, "   ] 90% Processing Complete "));              // answer file
  // The 99 per cent line: "]" in column 37, the last column of the longer text kept.
  std::string row = CheckHarness::RowOf(h.pauses.screens[0], 13);
  EXPECT_EQ(row.substr(14, 49), Progress(20, "] 99% Processing Complete  "));
  EXPECT_EQ(row[36], ']');
  // Every cell marked done.
  for (auto cell : {upsieve::StageCell::kCrcTest, upsieve::StageCell::kVirusScan,
                    upsieve::StageCell::kCommentProcessing, upsieve::StageCell::kAdRemoval,
                    upsieve::StageCell::kFileProcessing, upsieve::StageCell::kGeneratingReport}) {
    upsieve::CellPosition p = upsieve::MarkerPosition(cell);
    EXPECT_EQ(h.pauses.screens[0][p.row - 1][p.column - 1], (upsieve::Cell{251, 0x74}));
  }
  // " Returning to BBS..." for 30 ms, then the closing banner.
  EXPECT_EQ(CheckHarness::RowOf(h.pauses.screens[1], 10).substr(24, 30),
            "           Returning to BBS...");
}

TEST(StatusScreen, ANonZipShowsTenThenThirtyPerCent) {
  CheckHarness h;
  h.Configure({});
  h.Upload("README.TXT");
  h.Check();
  auto row13 = [&h](std::size_t start) {
    return CheckHarness::RowOf(h.scripted.starts[start].screen, 13).substr(14, 49);
  };
  const std::string p10 = Progress(2, "                   ] 10% Processing Complete ");
  EXPECT_EQ(row13(2), p10);  // copy
  EXPECT_EQ(row13(3), p10);  // scan banner: drawn again, its last blank kept
  EXPECT_EQ(row13(5), Progress(6, "               ] 30% Processing Complete "));  // mail
  // " Copying file(s)..." stands at columns 20 to 49, yellow on grey.
  const Screen& s = h.scripted.starts[2].screen;
  EXPECT_EQ(CheckHarness::RowOf(s, 10).substr(19, 30), "            Copying file(s)...");
  EXPECT_EQ(s[9][30].attr, 0x7E);
  // Only the scan and the mail cells are marked.
  const Screen& end = h.pauses.screens[0];
  EXPECT_EQ(end[6][14].ch, ' ');
  EXPECT_EQ(end[6][39].ch, 251);
  EXPECT_EQ(end[7][67].ch, 251);
}

// The activity field (columns 25 to 54 of row 10) as each stage's first command of a zip check
// started: the stage's text right-aligned in 30 columns, yellow on grey where the stage keeps
// the colour in force, else white on grey.
struct ActivityCase {
  const char* stage;
  std::size_t start;  // the command, by its place in kZipStages
  const char* field;
  std::uint8_t attr;
};

void PrintTo(const ActivityCase& c, std::ostream* os) {
  *os << c.stage;
}

class ActivityField : public testing::TestWithParam<ActivityCase> {};

TEST_P(ActivityField, NamesTheStageAsItsCommandStarts) {
  const ActivityCase& c = GetParam();
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  EXPECT_EQ(h.Check(), 0);
  ASSERT_EQ(h.scripted.Traces(), kZipStages);
  const Screen& s = h.scripted.starts[c.start].screen;
  EXPECT_EQ(CheckHarness::RowOf(s, 10).substr(24, 30), c.field);
  for (int column = 25; column <= 54; ++column) {
    EXPECT_EQ(s[9][column - 1].attr, c.attr) << "column " << column;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ActivityField,
    testing::Values(ActivityCase{"report_restart", 2, "  Initializing Sysop Report...", 0x7E},
                    ActivityCase{"archive_test", 3, " Testing Zip for corruption...", 0x7E},
                    ActivityCase{"scan", 6, " Scanning files for viruses...", 0x7F},
                    ActivityCase{"comment", 8, "     Zip Comment Processing...", 0x7F},
                    ActivityCase{"bad_files", 9, "    Removing unwanted files...", 0x7F},
                    ActivityCase{"insert", 10, "   Processing Include Files...", 0x7F},
                    ActivityCase{"mail", 11, "    Mailing Report to Sysop...", 0x7F},
                    ActivityCase{"temp_files", 12, "        Deleting Temp Files...", 0x7F}),
    [](const testing::TestParamInfo<ActivityCase>& p) { return std::string(p.param.stage); });

// Without mail the archive test names nothing before it restarts the report: the field stays
// as the status screen drew it.
TEST(StatusScreen, NoSysopReportLineWithoutMail) {
  CheckHarness h;
  CheckSettings settings;
  settings.SysopMailbox = "NONE";
  h.Configure(settings);
  h.Upload("FOO.ZIP");
  h.Check();
  const Screen& s = h.scripted.starts[2].screen;
  ASSERT_NE(h.scripted.starts[2].command.find("GUEST uploaded"), std::string::npos);
  EXPECT_EQ(CheckHarness::RowOf(s, 10).substr(24, 30), std::string(30, ' '));
  EXPECT_EQ(ShownColours(s, 10), kStatusRows[9].colours);
}

// The same three lines whether or not the access is lowered; the command after them is VALIDATE
// or, with AccessDropLevel "NONE", the mail.
// The caller is told the access was lowered only when it was: the drop runs before the lines
// are drawn, and a drop switched off or failed says only that the sysop was told.
TEST(FailureScreens, VirusLinesOnGrey) {
  struct Case {
    const char* level;
    int validate_code;
    bool lowered;
  } cases[] = {{"10", 0, true}, {"NONE", 0, false}, {"10", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.validate_code));
    CheckHarness h;
    h.Configure(With(&CheckSettings::AccessDropLevel, c.level));
    h.Upload("FOO.ZIP");
    h.scripted.answers.push_back({"/c scan", 0, 1});
    h.scripted.answers.push_back({"/c validate", 0, c.validate_code});
    EXPECT_EQ(h.Check(), upsieve::kExitVirus);
    const Screen* s = nullptr;  // as the mail started
    for (const Started& started : h.scripted.starts)
      if (started.command.find("slmail") != std::string::npos) s = &started.screen;
    ASSERT_NE(s, nullptr);
    ExpectRow(*s, 1, {{"       VIRUS DETECTED!!!" + std::string(56, ' '), W, G}});
    if (c.lowered) {
      ExpectRow(*s, 2,
                {{" You have uploaded a virus infected or defective file. Your access" +
                      std::string(14, ' '),
                  W, G}});
      ExpectRow(
          *s, 3,
          {{" has been lowered temperarly and SYSOP notified." + std::string(32, ' '), W, G}});
    } else {
      ExpectRow(*s, 2,
                {{" You have uploaded a virus infected or defective file. The SYSOP" +
                      std::string(16, ' '),
                  W, G}});
      ExpectRow(*s, 3, {{" has been notified." + std::string(61, ' '), W, G}});
    }
    ExpectRow(*s, 4, {{std::string(80, ' '), W, G}});
    // A drop that failed is a line of its own in the report that is mailed.
    bool told = false;
    for (const std::string& t : h.scripted.Traces())
      told = told || t.find(
                         "echo ACCESS NOT LOWERED: validate failed with exit code 1 "
                         ">>upsieve.rpt") != std::string::npos;
    EXPECT_EQ(told, c.validate_code != 0);
  }
}

TEST(FailureScreens, CorruptedLineOnTheActivityRow) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  h.scripted.answers.push_back({"pkunzip -t", 0, 1});
  h.Check();
  const Screen& s = h.scripted.starts[5].screen;  // as the corrupted line started
  ASSERT_NE(h.scripted.starts[5].command.find("CORRUPTED"), std::string::npos);
  std::string row = CheckHarness::RowOf(s, 10);
  EXPECT_EQ(row.substr(19, 42), " ZIPFILE IS CORRUPTED PROCESSING ABORTED!!");
  EXPECT_EQ(row.substr(61, 11), " NOW Active");
  for (int column = 20; column <= 61; ++column) EXPECT_EQ(s[9][column - 1].attr, 0x0F);
  // The run ends on a black screen, without the banner.
  EXPECT_EQ(h.Row(1), Padded(""));
  EXPECT_EQ(h.con.cells[0][0].attr, 0x0F);
}

// The four bad-format lines start where the failing stage left the cursor, in its colours,
// each after the last from column 1 of the next row.
struct BadFormatPlace {
  const char* name;
  std::string upload;
  std::string match;
  int column, row, attr;
};

void PrintTo(const BadFormatPlace& c, std::ostream* os) {
  *os << c.name;
}

class BadFormatLines : public testing::TestWithParam<BadFormatPlace> {};

TEST_P(BadFormatLines, StartAtTheCallersCursor) {
  const BadFormatPlace& c = GetParam();
  CheckHarness h;
  CheckSettings s;
  s.SysopMailbox = "NONE";  // nothing drawn over the lines before the pause
  h.Configure(s);
  h.Upload(c.upload);
  h.scripted.answers.push_back({c.match, 8});
  EXPECT_EQ(h.Check(), upsieve::kExitBadFormat);
  ASSERT_EQ(h.pauses.pauses, (std::vector<std::uint32_t>{2500, 500}));
  const Screen& screen = h.pauses.screens[0];
  const std::string lines[] = {
      "The file you uploaded was not a normal zip archive file.",
      "ALL PC-compatible files must be zipped with PKZIP as standard format.",
      "If your file was for a non-ibm computer, please leave message to ",
      "Sysop explaining what computer it was for or why it was not zipped."};
  // Read each line back from the screen, wrapping at the right edge.
  int column = c.column, row = c.row;
  for (const std::string& line : lines) {
    std::string seen;
    for (std::size_t i = 0; i < line.size(); ++i) {
      seen += static_cast<char>(screen[row - 1][column - 1].ch);
      EXPECT_EQ(screen[row - 1][column - 1].attr, c.attr) << line << ", character " << i;
      if (++column > 80) {
        column = 1;
        ++row;
      }
    }
    EXPECT_EQ(seen, line);
    column = 1;
    ++row;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, BadFormatLines,
    testing::Values(BadFormatPlace{"copy", "README.TXT", "/c copy", 1, 14, 0x0F},
                    BadFormatPlace{"extraction", "FOO.ZIP", "pkunzip -o", 1, 14, 0x7F},
                    // The comment stage clears the command area right before its command, so
                    // white on black is in force there.
                    BadFormatPlace{"comment", "FOO.ZIP", "pkzip -z", 1, 14, 0x0F},
                    BadFormatPlace{"insert", "FOO.ZIP", "pkzip -a", 41, 8, 0xFE}),
    [](const testing::TestParamInfo<BadFormatPlace>& p) { return std::string(p.param.name); });

TEST(FailureScreens, BadFormatLinesOfTheInsertStepWrapAtTheRightEdge) {
  CheckHarness h;
  CheckSettings s;
  s.SysopMailbox = "NONE";
  h.Configure(s);
  h.Upload("FOO.ZIP");
  h.scripted.answers.push_back({"pkzip -a", 8});
  h.Check();
  const Screen& screen = h.pauses.screens[0];
  EXPECT_EQ(CheckHarness::RowOf(screen, 8).substr(40), "The file you uploaded was not a normal z");
  EXPECT_EQ(CheckHarness::RowOf(screen, 9).substr(0, 16), "ip archive file.");
  EXPECT_EQ(CheckHarness::RowOf(screen, 10).substr(0, 20), "ALL PC-compatible fi");
}

// A break during the banner of a completed check (mailed, its files done with) cuts the banner
// short and keeps the check's 0: the BBS would otherwise refuse a good upload.
class BreakingClock : public PauseClock {
 public:
  void SleepMs(std::uint32_t ms) override {
    if (ms == 10000) term->Break();
    PauseClock::SleepMs(ms);
  }
  dos::FakeTerminal* term = nullptr;
};

TEST(ClosingBanner, ABreakDuringItKeepsTheChecksCode) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  BreakingClock clock;
  clock.con = &h.con;
  clock.term = &h.term;
  h.sys.clock = &clock;
  h.con.clock = &clock;
  EXPECT_EQ(h.Check(), upsieve::kExitCompleted);
  EXPECT_EQ(h.scripted.Traces(), kZipStages) << "every step done before the banner";
  EXPECT_EQ(clock.pauses, (std::vector<std::uint32_t>{500, 30, 10000}));
}

// A break before the banner still ends the check as broken off.
TEST(ClosingBanner, ABreakBeforeItEndsTheCheckAsBrokenOff) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  h.scripted.answers.push_back({"treeax", 0, 0, 0, [&h] { h.term.Break(); }});
  EXPECT_EQ(h.Check(), upsieve::kExitBreak);
}

TEST(ClosingBanner, SixteenRowsOfBlackOnCyanForTenSeconds) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  h.term.Type("typed during the banner\r");
  EXPECT_EQ(h.Check(), 0);
  ASSERT_EQ(h.pauses.pauses.back(), 10000u);
  const Screen& s = h.pauses.screens.back();
  const std::string v = Repeat(1, 179);
  ExpectRow(s, 1, {{Repeat(1, 218) + Repeat(75, 196) + Repeat(1, 191), k, C}, {" ", W, k}});
  ExpectRow(s, 2,
            {{v + "            This freeware program is bought to you by...                   " + v,
              k, C}});
  ExpectRow(s, 3, {{v + std::string(75, ' ') + v, k, C}});
  ExpectRow(s, 4, {{v, k, C}, {std::string(upsieve::kSponsorLines[0]), Y, C}, {v, k, C}});
  const int text_rows[] = {5, 6, 7, 9, 10, 12, 14, 15};
  for (int i = 0; i < 8; ++i) {
    ExpectRow(s, text_rows[i], {{v + std::string(upsieve::kSponsorLines[i + 1]) + v, k, C}});
  }
  ExpectRow(s, 8,
            {{v + std::string(10, ' ') + std::string(53, '-') + std::string(12, ' ') + v, k, C}});
  ExpectRow(s, 11, {{v + std::string(75, ' ') + v, k, C}});
  ExpectRow(s, 13, {{v + std::string(75, ' ') + v, k, C}});
  ExpectRow(s, 16, {{Repeat(1, 192) + Repeat(75, 196) + Repeat(1, 217), k, C}, {" ", k, k}});
  ExpectRow(s, 17, {{std::string(80, ' '), W, k}});
  EXPECT_EQ(h.pauses.cursors.back(), (std::pair<int, int>{1, 17}));
  EXPECT_EQ(h.con.attr, 0x00) << "black on black in force";
  EXPECT_TRUE(h.term.KeyWaiting()) << "nothing typed is read";
}

}  // namespace
}  // namespace upsieve_test
