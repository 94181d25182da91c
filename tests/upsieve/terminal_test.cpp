// The real program in a real terminal (tmux, 80 by 25): the usage text below the shell's
// lines, the configuration dialogue with its colours, and typed characters of code page 437.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "tests/support/tmux_screen.h"

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A row of the grey box: its left edge, the text padded to the box's 75 columns, its right edge.
std::string BoxRow(std::string text) {
  text.resize(75, ' ');
  return "│" + text + "│";
}

// Nothing checked, so never the completed check's 0.
TEST(UpsieveProgram, NoArgumentGivesTheUsageTextAndNoCompletedCheck) {
  testutil::TempDir dir;
  testutil::RunResult r = testutil::Run({testutil::Bin("upsieve")}, dir.path());
  EXPECT_EQ(r.exit_code, 8);
  std::size_t at = 0;
  for (const char* line : {"NO COMMAND PARAMIDERS GIVEN!",
                           "Proper syntax :", "               UPSIEVE %U       <= pass users name",
                           "               UPSIEVE /C       <= configure program"}) {
    at = r.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in " << r.out;
  }
  EXPECT_FALSE(testutil::Exists(dir / "upsieve")) << "no work directory for the usage text";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One 80 by 25 window running a shell command in a UTF-8 locale, on a tmux server of its own.
class Window {
 public:
  static std::string Program() { return testutil::FindOnPath("tmux"); }
  Window(const std::string& command, const std::string& cwd)
      : tmux_(Program(), dir_ / "tmux.sock"),
        started_(tmux_.Start("w", cwd, "env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm " + command)) {}
  bool started() const { return started_; }
  bool WaitFor(const std::string& text) { return tmux_.WaitFor("w", text); }
  std::string Capture(bool colours = false) {
    return colours ? tmux_.Coloured("w") : tmux_.Do({"capture-pane", "-p", "-N", "-t", "w"}).out;
  }
  // The 25 rows, trailing blanks cut.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows = Lines(tmux_.Text("w"));
    for (std::string& row : rows) {
      while (!row.empty() && row.back() == ' ') row.pop_back();
    }
    rows.resize(25);
    return rows;
  }
  void Type(const std::string& text) { tmux_.Do({"send-keys", "-t", "w", "-l", text}); }
  void Press(const std::string& key) { tmux_.Do({"send-keys", "-t", "w", key}); }

 private:
  testutil::TempDir dir_;
  testutil::Tmux tmux_;
  bool started_;
};

// Before the program clears the screen, its text goes where the shell left the cursor, in the
// terminal's own colours: the shell's lines above stay.
TEST(UpsieveInATerminal, TextBeforeAScreenGoesBelowTheShellsLines) {
  if (Window::Program().empty()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* name;
    const char* arguments;
    bool unreadable_configuration;
    std::vector<std::string> rows;  // from row 3 on
  } cases[] = {
      {"the usage text",
       "",
       false,
       {"NO COMMAND PARAMIDERS GIVEN!", "",
        "Proper syntax :", "               UPSIEVE %U       <= pass users name",
        "               UPSIEVE /C       <= configure program", "EXIT=8"}},
      {"no configuration file",
       " GUEST",
       false,
       {"No config file... The SYSOP must type UPSIEVE /c", "EXIT=6"}},
      {"a configuration file that cannot be read",
       " GUEST",
       true,
       {"Defective config file... Please type UPSIEVE /C", "EXIT=6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.unreadable_configuration) testutil::MakeDirs(dir / "upsieve.CFG");  // not a file
    Window t(
        "sh -c \"printf 'shell line one\\nshell line two\\n'; COMSPEC=" + testutil::Bin("doscmd") +
            " " + testutil::Bin("upsieve") + c.arguments + "; echo EXIT=\\$?; exec sleep 30\"",
        dir.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitFor("EXIT="));
    std::vector<std::string> rows = t.Rows();
    EXPECT_EQ(rows[0], "shell line one");
    EXPECT_EQ(rows[1], "shell line two");
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(rows[i + 2], c.rows[i]) << i + 3;
    // The terminal's own colours: not one colour sequence in these rows.
    std::vector<std::string> sgr = Lines(t.Capture(true));
    ASSERT_GE(sgr.size(), c.rows.size() + 2);
    for (std::size_t i = 0; i < c.rows.size() + 2; ++i)
      EXPECT_EQ(sgr[i].find('\x1b'), std::string::npos) << "row " << i + 1 << ": " << sgr[i];
  }
}

TEST(UpsieveInATerminal, DialogueDrawsTheFirstScreenAndWritesTheFile) {
  if (Window::Program().empty()) GTEST_SKIP() << "tmux is not installed";
  testutil::TempDir dir;
  Window t(testutil::Bin("upsieve") + " /c; echo EXIT=$?; sleep 30", dir.path());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("Please input your bbs directory >"));

  std::vector<std::string> rows = t.Rows();
  const std::string top = "┌" + Repeat("─", 75) + "┐";
  const std::string bottom = "└" + Repeat("─", 75) + "┘";
  EXPECT_EQ(rows[0], top);
  EXPECT_EQ(rows[1],
            "│        ****        UPSIEVE CONFIGURATION SECTION            ****          │");
  EXPECT_EQ(rows[2], bottom);
  EXPECT_EQ(rows[3], top);
  EXPECT_EQ(rows[4],
            BoxRow("BBS DIRECTORY: The bbs directory is the DOS directory where you have the"));
  EXPECT_EQ(rows[7], BoxRow("  EXAMPLES:   D:\\BBS "));
  EXPECT_EQ(rows[10], BoxRow("Please input your bbs directory >"));
  EXPECT_EQ(rows[14], bottom);
  for (int r = 15; r < 25; ++r) EXPECT_EQ(rows[r], "") << "row " << r + 1;

  // The colours as tmux reports them: black on red with the title in bright yellow (14),
  // black on grey with the box's right edge in white (15). Bright colours are colours of
  // their own, never bold on the base colour.
  std::string captured = t.Capture(true);
  std::vector<std::string> sgr = Lines(captured);
  ASSERT_GE(sgr.size(), 5u);
  EXPECT_EQ(sgr[0].rfind("\x1b[30m\x1b[41m┌", 0), 0u) << sgr[0];
  EXPECT_NE(sgr[1].find("\x1b[93m        ****"), std::string::npos) << sgr[1];
  // (the grey background carries on from the row above, so only the foreground is set here)
  EXPECT_NE(sgr[4].find("\x1b[30m│BBS DIRECTORY"), std::string::npos) << sgr[4];
  EXPECT_NE(sgr[3].find("\x1b[47m┌"), std::string::npos) << sgr[3];
  EXPECT_NE(sgr[4].find("\x1b[97m│"), std::string::npos) << sgr[4];
  EXPECT_EQ(captured.find("\x1b[1m"), std::string::npos) << captured;

  const std::vector<std::pair<std::string, std::string>> answers = {
      {"Please input your bbs directory >", "D:\\BBS"},
      {"Input filename of filelist to be removed >", "D:\\BAD.LST"},
      {"Input filename to be inserted >", "NONE"},
      {"Please input your comment file path & filename >", "D:\\AD.TXT"},
      {"Input access level to drop to >", "40"},
      {"Input the Sysop mailbox name >", "ROBIN VALE"}};
  for (const auto& [prompt, answer] : answers) {
    ASSERT_TRUE(t.WaitFor(prompt)) << prompt;
    t.Type(answer);
    ASSERT_TRUE(t.WaitFor(prompt + answer)) << answer;
    t.Press("Enter");
  }
  ASSERT_TRUE(t.WaitFor("EXIT=1"));  // set up, nothing checked
  EXPECT_EQ(t.Rows()[0], " FILE UPDATED!!");
  EXPECT_EQ(testutil::ReadFile(dir / "upsieve.CFG"),
            "D:\\BBS\r\nD:\\AD.TXT\r\nD:\\BAD.LST\r\nNONE\r\n40\r\nROBIN VALE\r\n");
}

// A UTF-8 terminal's "é" is one character, code page 437's 130: echoed as "é", taken back by
// one Backspace, stored as that one byte. The same keys on a code page 437 line (the caller's
// terminal, whatever the locale) arrive as their bytes.
TEST(UpsieveInATerminal, TypedCharactersAreStoredAsCodePage437) {
  if (Window::Program().empty()) GTEST_SKIP() << "tmux is not installed";
  testutil::TempDir dir;
  Window t(testutil::Bin("upsieve") + " /c; echo EXIT=$?; sleep 30", dir.path());
  ASSERT_TRUE(t.started());
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"Please input your bbs directory >", "D:\\CAFÉ"},
      {"Input filename of filelist to be removed >", "NONE"},
      {"Input filename to be inserted >", "NONE"},
      {"Please input your comment file path & filename >", "NONE"},
      {"Input access level to drop to >", "40"},
      {"Input the Sysop mailbox name >", "café"}};
  for (const auto& [prompt, answer] : answers) {
    ASSERT_TRUE(t.WaitFor(prompt)) << prompt;
    // The last character typed twice and taken back once: the echo and the line agree on
    // what one character is.
    t.Type(answer);
    t.Type(answer.substr(answer.size() - (answer.back() & 0x80 ? 2 : 1)));
    t.Press("BSpace");
    ASSERT_TRUE(t.WaitFor(prompt + answer + " ")) << answer;
    t.Press("Enter");
  }
  ASSERT_TRUE(t.WaitFor("EXIT=1"));  // set up, nothing checked
  EXPECT_EQ(testutil::ReadFile(dir / "upsieve.CFG"),
            "D:\\CAF\x90\r\nNONE\r\nNONE\r\nNONE\r\n40\r\ncaf\x82\r\n");
}

}  // namespace
