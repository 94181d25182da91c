// The configuration dialogue of the real program in a real terminal (tmux, 80 by 25).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace {

std::string FindTmux() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

class Tmux {
 public:
  Tmux(std::string tmux, std::string socket) : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
  ~Tmux() { Do({"kill-server"}); }
  testutil::RunResult Do(std::vector<std::string> args) {
    std::vector<std::string> argv = {tmux_, "-f", "/dev/null", "-L", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv);
  }
  std::vector<std::string> Screen() {
    std::vector<std::string> rows;
    std::istringstream in(Do({"capture-pane", "-p", "-t", "dialogue"}).out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    rows.resize(25);
    return rows;
  }
  // Polls the pane until `text` shows in it; false after a few seconds.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      if (Do({"capture-pane", "-p", "-t", "dialogue"}).out.find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string tmux_;
  std::string socket_;
};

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

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(UpsieveProgram, NoArgumentGivesTheUsageTextAndExitZero) {
  testutil::TempDir dir;
  testutil::RunResult r = testutil::Run({testutil::Bin("upsieve")}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  std::size_t at = 0;
  for (const char* line : {"NO COMMAND PARAMIDERS GIVEN!",
                           "Proper syntax :", "               UPSIEVE %U       <= pass users name",
                           "               UPSIEVE /C       <= configure program"}) {
    at = r.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in " << r.out;
  }
  EXPECT_FALSE(testutil::Exists(dir / "upsieve")) << "no work directory for the usage text";
}

TEST(UpsieveInATerminal, DialogueDrawsTheFirstScreenAndWritesTheFile) {
  std::string tmux = FindTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  testutil::TempDir dir;
  Tmux t(tmux, "upsieve-test-" + std::to_string(getpid()));
  std::string command = "env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm " + testutil::Bin("upsieve") +
                        " /c; echo EXIT=$?; sleep 30";
  ASSERT_EQ(t.Do({"new-session", "-d", "-s", "dialogue", "-x", "80", "-y", "25", "-c", dir.path(),
                  command})
                .exit_code,
            0);
  ASSERT_TRUE(t.WaitFor("Please input your bbs directory >"));

  std::vector<std::string> rows = t.Screen();
  for (std::string& row : rows) row = TrimRight(row);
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

  // The colours as tmux reports them: black on red with the title in bright yellow, black on
  // grey with the box's right edge in white.
  std::vector<std::string> sgr;
  std::istringstream in(t.Do({"capture-pane", "-p", "-e", "-t", "dialogue"}).out);
  for (std::string line; std::getline(in, line);) sgr.push_back(line);
  ASSERT_GE(sgr.size(), 5u);
  EXPECT_EQ(sgr[0].rfind("\x1b[30m\x1b[41m┌", 0), 0u) << sgr[0];
  EXPECT_NE(sgr[1].find("\x1b[1m\x1b[33m        ****"), std::string::npos) << sgr[1];
  EXPECT_NE(sgr[4].find("\x1b[30m\x1b[47m│BBS DIRECTORY"), std::string::npos) << sgr[4];
  EXPECT_NE(sgr[4].find("\x1b[1m\x1b[37m│"), std::string::npos) << sgr[4];

  const std::vector<std::pair<std::string, std::string>> answers = {
      {"Please input your bbs directory >", "D:\\BBS"},
      {"Input filename of filelist to be removed >", "D:\\BAD.LST"},
      {"Input filename to be inserted >", "NONE"},
      {"Please input your comment file path & filename >", "D:\\AD.TXT"},
      {"Input access level to drop to >", "40"},
      {"Input the Sysop mailbox name >", "ROBIN VALE"}};
  for (const auto& [prompt, answer] : answers) {
    ASSERT_TRUE(t.WaitFor(prompt)) << prompt;
    t.Do({"send-keys", "-t", "dialogue", "-l", answer});
    ASSERT_TRUE(t.WaitFor(prompt + answer)) << answer;
    t.Do({"send-keys", "-t", "dialogue", "Enter"});
  }
  ASSERT_TRUE(t.WaitFor("EXIT=0"));
  EXPECT_EQ(TrimRight(t.Screen()[0]), " FILE UPDATED!!");
  EXPECT_EQ(testutil::ReadFile(dir / "upsieve.CFG"),
            "D:\\BBS\r\nD:\\AD.TXT\r\nD:\\BAD.LST\r\nNONE\r\n40\r\nROBIN VALE\r\n");
}

}  // namespace
