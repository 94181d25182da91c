#include "upsieve/run/run.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

const char* const kConfig = "D:\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\n";

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// Nothing was checked: never 0, which a BBS takes for a completed check.
TEST(ShowUsage, FiveLinesAtTheCursorThenNoCompletedCheck) {
  Harness h;
  upsieve::SetBackground(h.con, 1);
  upsieve::MoveCursor(h.con, 1, 3);
  auto before = Entries(h.dir.path());
  EXPECT_EQ(h.RunProgram({}), upsieve::kExitNameTooLong);
  EXPECT_EQ(h.Row(3), Padded("NO COMMAND PARAMIDERS GIVEN!"));
  EXPECT_EQ(h.Row(4), Padded(""));
  EXPECT_EQ(h.Row(5), Padded("Proper syntax :"));
  EXPECT_EQ(h.Row(6), Padded("               UPSIEVE %U       <= pass users name"));
  EXPECT_EQ(h.Row(7), Padded("               UPSIEVE /C       <= configure program"));
  EXPECT_EQ(h.Row(8), Padded(""));
  EXPECT_EQ(h.con.cells[2][0].attr, 0x17) << "in the console's current colours";
  EXPECT_EQ(h.con.column, 1);
  EXPECT_EQ(h.con.row, 8);
  EXPECT_TRUE(h.starter.commands.empty());
  EXPECT_EQ(Entries(h.dir.path()), before) << "no file or directory made";
}

// Under the BBS's door the first word is whatever name the caller chose: it never opens the
// dialogue or the help, and a run without one is no completed check.
TEST(RunUpsieve, UnderTheDoorEveryFirstWordIsAnUploadersName) {
  setenv("UPSIEVE_DOOR", "1", 1);
  for (const char* name : {"/c", "--help"}) {
    Harness h;
    testutil::WriteFile(h.dir / "upsieve.CFG", kConfig);
    testutil::WriteFile(h.dir / "uploads.bbs/FOO.ZIP", "zip");
    for (int i = 0; i < 6; ++i) h.term.Type("C:\\etc\\passwd\r");
    EXPECT_EQ(h.RunProgram({name}), 0) << name;
    EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"), kConfig) << name;
    ASSERT_GE(h.starter.commands.size(), 2u) << name;
    EXPECT_EQ(h.starter.commands[1],
              "/c echo " + std::string(name) + " uploaded FOO.ZIP >upsieve.rpt");
  }
  {
    Harness h;
    testutil::WriteFile(h.dir / "upsieve.CFG", kConfig);
    EXPECT_EQ(h.RunProgram({}), upsieve::kExitNameTooLong);
    EXPECT_TRUE(h.starter.commands.empty());
  }
  setenv("UPSIEVE_DOOR", "0", 1);
  {
    Harness h;
    EXPECT_EQ(h.RunProgram({}), upsieve::kExitNameTooLong) << "0 is not the door";
    EXPECT_EQ(h.Row(1), Padded("NO COMMAND PARAMIDERS GIVEN!"));
  }
  unsetenv("UPSIEVE_DOOR");
}

TEST(ShowHelp, NamesEveryExitCodeAndChecksNothing) {
  Harness h;
  testutil::WriteFile(h.dir / "upsieve.CFG", kConfig);
  EXPECT_EQ(h.RunProgram({"--help"}), upsieve::kExitNoCheck) << "no check, so never 0";
  EXPECT_TRUE(h.starter.commands.empty());
  std::string screen;
  for (int row = 1; row <= 25; ++row) screen += h.Row(row);
  for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  ", "  7  ",
                           "  8  ", "  9  ", "  255  "})
    EXPECT_NE(screen.find(code), std::string::npos) << code;
  // No line fills the 80th column, where the console would wrap it into an empty row.
  EXPECT_EQ(h.Row(3).rfind("mails the report.", 0), 0u) << h.Row(3);
  EXPECT_EQ(h.Row(4), Padded(""));
  EXPECT_EQ(h.Row(5).rfind("  UPSIEVE name", 0), 0u) << h.Row(5);
}

TEST(CommandLine, WordsAreSplitAtCharactersUpTo32) {
  const char* argv[] = {"upsieve", "JOHN DOE", "x\ty", "\x01z"};
  EXPECT_EQ(upsieve::JoinArguments(4, argv), "JOHN DOE x\ty \x01z");
  EXPECT_EQ(upsieve::SplitCommandWords(upsieve::JoinArguments(4, argv)),
            (std::vector<std::string>{"JOHN", "DOE", "x", "y", "z"}));
  EXPECT_TRUE(upsieve::SplitCommandWords("  \t ").empty());
  EXPECT_TRUE(upsieve::SplitCommandWords(upsieve::JoinArguments(1, argv)).empty());
  EXPECT_EQ(upsieve::SplitCommandWords(std::string("A\0B", 3)),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(upsieve::SplitCommandWords("\"JOHN DOE\""),
            (std::vector<std::string>{"\"JOHN", "DOE\""}))
      << "no quoting";
}

// JOHN DOE is never taken for JOHN: the name is every word, joined by one blank.
TEST(CommandLine, TheUploaderIsEveryWord) {
  Harness h;
  upsieve::Run& run = h.NewRun(upsieve::SplitCommandWords("JOHN \t DOE  JR"));
  EXPECT_EQ(upsieve::UploaderName(run), "JOHN DOE JR");
  EXPECT_EQ(upsieve::UploaderName(h.NewRun({})), "");
}

enum class Mode { kDialogue, kCheck, kNotConfigured };

struct ModeCase {
  const char* name;
  std::vector<std::string> words;
  bool config_file;
  Mode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class RunModeTable : public testing::TestWithParam<ModeCase> {};

// The dialogue writes the file from six typed answers and checks nothing; the check makes the
// work directory, reads the settings, finds the upload and checks it; a check without a
// configuration file only says so.
TEST_P(RunModeTable, PicksTheMode) {
  const ModeCase& c = GetParam();
  Harness h;
  if (c.config_file) testutil::WriteFile(h.dir / "upsieve.CFG", kConfig);
  testutil::WriteFile(h.dir / "uploads.bbs/FOO.ZIP", "zip");
  for (const char* a : {"A", "B", "C", "D", "40", "F"}) h.term.Type(std::string(a) + "\r");

  int code = h.RunProgram(c.words);
  if (c.mode == Mode::kNotConfigured) {
    EXPECT_EQ(code, upsieve::kExitNotConfigured);
    EXPECT_TRUE(h.starter.commands.empty()) << "no upload check";
    EXPECT_FALSE(testutil::Exists(h.dir / "upsieve.CFG")) << "no dialogue";
    EXPECT_EQ(h.Row(1), Padded("No config file... The SYSOP must type UPSIEVE /c"));
    return;
  }
  // A completed check is 0; the dialogue checks nothing, and says so.
  EXPECT_EQ(code, c.mode == Mode::kDialogue ? upsieve::kExitNoCheck : upsieve::kExitCompleted);
  if (c.mode == Mode::kDialogue) {
    EXPECT_TRUE(h.starter.commands.empty()) << "no upload check";
    EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"), "A\r\nD\r\nB\r\nC\r\n40\r\nF\r\n");
    EXPECT_EQ(h.Row(1), Padded(" FILE UPDATED!!"));
    EXPECT_EQ(h.run->UploadName, "");
  } else {
    ASSERT_FALSE(h.starter.commands.empty());
    EXPECT_EQ(h.starter.commands.front(), "/c md upsieve >nul");
    std::string name;
    for (const std::string& word : c.words) name += (name.empty() ? "" : " ") + word;
    EXPECT_EQ(h.starter.commands[1], "/c echo " + name + " uploaded FOO.ZIP >upsieve.rpt");
    EXPECT_EQ(h.starter.programs.back(), h.comspec);
    EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"), kConfig) << "only read";
    EXPECT_EQ(h.run->config.BbsDirectory, "D:");
    EXPECT_EQ(h.run->config.SysopMailbox, "NONE");
    EXPECT_EQ(upsieve::UploaderName(*h.run), name);
    EXPECT_FALSE(h.run->NoFile);
    EXPECT_TRUE(h.run->IsZip);
    EXPECT_EQ(h.run->UploadName, "FOO.ZIP");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RunModeTable,
    testing::Values(ModeCase{"c_with_config", {"/c"}, true, Mode::kDialogue},
                    ModeCase{"c_with_further_words", {"/c", "GUEST", "x"}, true, Mode::kDialogue},
                    ModeCase{"upper_c_with_config", {"/C"}, true, Mode::kCheck},
                    ModeCase{"upper_c_without_config", {"/C"}, false, Mode::kNotConfigured},
                    ModeCase{"name_without_config", {"GUEST"}, false, Mode::kNotConfigured},
                    ModeCase{"name_with_config", {"GUEST"}, true, Mode::kCheck},
                    ModeCase{"two_words", {"JOHN", "DOE"}, true, Mode::kCheck},
                    ModeCase{"c_with_more_letters", {"/cx"}, true, Mode::kCheck}),
    [](const testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

TEST(RunUpsieve, TheConfigFileIsFoundWhateverItsCase) {
  Harness h;
  testutil::WriteFile(h.dir / "UPSIEVE.cfg", kConfig);
  EXPECT_EQ(h.RunProgram({"GUEST"}), upsieve::kExitNoFile);
  EXPECT_EQ(h.run->config.BbsDirectory, "D:");
}

TEST(RunUpsieve, AConfigFileThatCannotBeReadIsDefective) {
  Harness h;
  testutil::MakeDirs(h.dir / "upsieve.CFG");
  EXPECT_EQ(h.RunProgram({"GUEST"}), upsieve::kExitNotConfigured);
  EXPECT_EQ(h.Row(1), Padded("Defective config file... Please type UPSIEVE /C"));
  EXPECT_TRUE(h.starter.commands.empty()) << "nothing is made before the settings are read";
  EXPECT_EQ(h.run->UploadName, "");
}

TEST(RunUpsieve, NoUploadEndsWithItsOwnCode) {
  Harness h;
  testutil::WriteFile(h.dir / "upsieve.CFG", kConfig);
  EXPECT_EQ(h.RunProgram({"GUEST"}), upsieve::kExitNoFile);
  EXPECT_TRUE(h.run->NoFile);
}

TEST(RunUpsieve, CtrlBreakStopsWith255AndStillRunsTheExitStep) {
  Harness h;
  int exits = 0;
  h.sys.exit_proc = [&exits] { ++exits; };
  h.term.Break();
  EXPECT_EQ(h.RunProgram({}), 255);
  EXPECT_EQ(exits, 1);
}

TEST(RunUpsieve, EveryStopRunsTheExitStepOnce) {
  Harness h;
  int exits = 0;
  h.sys.exit_proc = [&exits] { ++exits; };
  EXPECT_EQ(h.RunProgram({}), upsieve::kExitNameTooLong);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace upsieve_test
