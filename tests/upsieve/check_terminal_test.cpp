// A whole check in a real terminal (tmux, 80 by 25): the status screen while the virus scan
// runs, then the closing banner, each compared cell by cell, characters and colours, with a
// model of what the caller must see. A stand-in "scan" first on PATH holds the stage until the
// test has looked, then hands over to the real scan.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "tests/support/tmux_screen.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

using testutil::ModelCell;
using testutil::ScreenModel;

// PC colours.
constexpr int k = 0;  // black
constexpr int b = 1;  // blue
constexpr int kCyan = 3;
constexpr int kRed = 4;
constexpr int kGrey = 7;
constexpr int Y = 14;  // yellow
constexpr int W = 15;  // white
constexpr int kBlink = 128;

const std::string kH(1, '\xC4');  // "─"
const std::string kV(1, '\xB3');  // "│"

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string RightAligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Writes model rows part by part, left to right, as the screen is drawn.
class Painter {
 public:
  explicit Painter(ScreenModel& model) : model_(model) {}
  Painter& At(int column, int row) {
    column_ = column;
    row_ = row;
    return *this;
  }
  Painter& Back(int background) {
    background_ = background;
    return *this;
  }
  // `text` in code page 437, in `foreground` (blink bit included) on the background in force.
  Painter& Put(std::string_view text, int foreground) {
    for (char c : text) {
      if (column_ <= 80)
        model_[row_ - 1][column_ - 1] = {
            static_cast<std::uint8_t>(c),
            static_cast<std::uint8_t>((foreground & 0x8F) | (background_ << 4))};
      ++column_;
    }
    return *this;
  }

 private:
  ScreenModel& model_;
  int column_ = 1;
  int row_ = 1;
  int background_ = 0;
};

// The status display as it stands while the scan of a zip runs: the title box, the panel with
// the two fields, the six cells ("CRC Test" done, "Virus Scan" active), the scan's activity text
// and the 20 per cent progress line; the command area blank.
ScreenModel StatusWhileScanning(const std::string& uploader, const std::string& upload) {
  ScreenModel m;
  Painter p(m);
  p.Back(kRed).At(1, 1).Put("\xDA", k).Put(Times(kH, 75), k).Put("\xBF", k);
  p.At(1, 2).Put(kV, k);
  p.Put("        ****   UPSIEVE Searchlight Upload Processer v1.1     ****          ", Y);
  p.Put(kV, k);
  p.At(1, 3).Put("\xC0", k).Put(Times(kH, 75), k).Put("\xD9", k);

  p.Back(kGrey).At(1, 4).Put("\xDA", k).Put(Times(kH, 75), k).Put("\xBF", W);
  p.At(1, 5).Put(kV, k).Put("      Uploader: ", k);
  p.Back(kCyan).Put(RightAligned(uploader, 20), k);
  p.Back(kGrey).Put("               File: ", k);
  p.Back(kCyan).Put(RightAligned(upload, 12), k);
  p.Back(kGrey).Put("      ", W).Put(kV, W);
  p.At(1, 6).Put(kV, k).Put(std::string(75, ' '), k).Put(kV, W);
  p.At(1, 7).Put(kV, k).Put("   CRC Test ", b).Put("<", W).Put(" >", k);
  p.Put("           Virus Scan", b).Put(" <", W).Put(" >", k);
  p.Put("      Comment Processing", b).Put(" <", W).Put(" >       ", k).Put(kV, W);
  p.At(1, 8).Put(kV, k).Put(" Ad Removal", b).Put(" <", W).Put(" >", k);
  p.Put("      File Processing", b).Put(" <", W).Put(" >", k);
  p.Put("       Generating Report", b).Put(" <", W).Put(" >       ", k).Put(kV, W);
  p.At(1, 9).Put(kV, k).Put(std::string(17, ' '), k).Put("\xDA", W).Put(Times(kH, 36), W);
  p.Put("\xBF", k).Put(std::string(20, ' '), k).Put(kV, W);
  p.At(1, 10).Put(kV, k).Put(" NOW Active ---> ", b).Put(kV, W).Put(std::string(36, ' '), k);
  p.Put(kV, k).Put(" <--- NOW Active    ", b).Put(kV, W);
  p.At(1, 11).Put(kV, k).Put(std::string(17, ' '), k).Put("\xC0", W).Put(Times(kH, 36), k);
  p.Put("\xD9", k).Put(std::string(20, ' '), k).Put(kV, W);
  p.At(1, 12).Put("\xC0", k).Put(Times(kH, 75), W).Put("\xD9", W);

  // What the stages have changed by the time the scan runs.
  p.At(15, 7).Put("\xFB", kRed);
  p.At(40, 7).Put("\x04", kBlink | Y);
  p.At(25, 10).Put(" Scanning files for viruses...", W);
  p.Back(k).At(15, 13).Put(" [", Y).Put(std::string(4, '\xB1'), Y);
  p.Put("                 ] 20% Processing Complete ", Y);
  return m;
}

// The closing banner: a black-on-cyan box of rows 1 to 16, its fourth row's text yellow. The
// sponsor lines are the program's own, so their characters come from what the terminal shows;
// the fixed lines, the frame and every colour come from the model.
ScreenModel Banner(const std::vector<std::vector<testutil::ShownCell>>& shown) {
  ScreenModel m;
  Painter p(m);
  p.Back(kCyan).At(1, 1).Put("\xDA", k).Put(Times(kH, 75), k).Put("\xBF", k);
  for (int row = 2; row <= 15; ++row) {
    std::string line(75, ' ');
    if (row == 2)
      line = "            This freeware program is bought to you by...                   ";
    else if (row == 8)
      line = std::string(10, ' ') + std::string(53, '-') + std::string(12, ' ');
    else if (row != 3 && row != 11 && row != 13)
      for (int c = 0; c < 75 && row - 1 < static_cast<int>(shown.size()) &&
                      c + 1 < static_cast<int>(shown[row - 1].size());
           ++c)
        line[c] = static_cast<char>(shown[row - 1][c + 1].ch);
    p.At(1, row).Put(kV, k).Put(line, row == 4 ? Y : k).Put(kV, k);
  }
  p.At(1, 16).Put("\xC0", k).Put(Times(kH, 75), k).Put("\xD9", k);
  return m;
}

// Polls the pane until its row `row` reads `text` (trailing blanks aside); false after 20 s.
bool WaitForRow(testutil::Tmux& t, int row, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    std::string screen = t.Text("check");
    std::size_t at = 0;
    for (int r = 1; r < row && at != std::string::npos; ++r) {
      at = screen.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos && screen.compare(at, text.size(), text) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A board whose check runs in a tmux pane, with a stand-in "scan" first on PATH that holds the
// scan stage until the test lets it go (at most 30 seconds), then runs the real scan. While it
// holds, it leaves the check's process id (its parent's parent, past doscmd) in a file.
class CheckInATerminal : public CheckBoard {
 protected:
  void SetUp() override {
    CheckBoard::SetUp();
    tmux_path_ = testutil::FindOnPath("tmux");
    if (tmux_path_.empty()) GTEST_SKIP() << "tmux is not on PATH";
    // The set-up's question (scan /ready) goes straight through; the check's scan is held.
    WriteFile(hold_ / "bin/scan",
              "#!/bin/sh\n"
              "[ \"$1\" = /ready ] && exec '" +
                  Bin("scan") +
                  "' \"$@\"\n"
                  "awk '{ print $4 }' /proc/$PPID/stat >'" +
                  held_ +
                  "'\n"
                  "i=0\n"
                  "while [ ! -e '" +
                  go_ +
                  "' ] && [ $i -lt 600 ]; do\n"
                  "  sleep 0.05; i=$((i + 1))\n"
                  "done\n"
                  "exec '" +
                  Bin("scan") + "' \"$@\"\n");
    ASSERT_EQ(chmod((hold_ / "bin/scan").c_str(), 0755), 0);
    tmux_ = std::make_unique<testutil::Tmux>(tmux_path_, hold_ / "tmux.sock");
  }

  // Starts `upsieve GUEST` in the pane, in the board's environment; `then` is the shell text
  // that follows it.
  void StartCheck(const std::string& then) {
    std::string command = "env -i TERM=screen";
    for (const std::string& e : Environment(true, hold_ / "bin")) command += " '" + e + "'";
    command += " '" + Bin("upsieve") + "' GUEST" + then;
    ASSERT_TRUE(tmux_->Start("check", Board(), command));
  }

  // Waits until the stand-in holds the scan; returns the check's process id, or 0.
  pid_t WaitUntilHeld() {
    for (int i = 0; i < 500; ++i) {
      std::string pid = testutil::ReadFile(held_);
      if (!pid.empty() && pid.back() == '\n') return static_cast<pid_t>(std::stol(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  void Release() { WriteFile(go_, ""); }

  TempDir hold_;
  const std::string held_ = hold_ / "HELD";
  const std::string go_ = hold_ / "GO";
  std::string tmux_path_;
  std::unique_ptr<testutil::Tmux> tmux_;
};

TEST_F(CheckInATerminal, ShowsTheStatusScreenWhileAStageRunsAndThenTheBanner) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  testutil::Tmux& t = *tmux_;
  StartCheck("; echo EXIT=$?; exec sleep 60");

  // The stand-in scan has started: the screen must settle on the model.
  ASSERT_NE(WaitUntilHeld(), 0) << t.Text("check");
  std::string captured;
  std::vector<std::string> diffs =
      t.AwaitScreen("check", StatusWhileScanning("GUEST", "FOO.ZIP"), 1, 25, 5, &captured);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " cells differ:\n"
                             << testutil::FirstLines(diffs) << captured;
  // A Ctrl-C from the caller's line is an ordinary key during a check: ignored, never shown.
  t.Do({"send-keys", "-t", "check", "C-c"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Release();

  // The banner's last row (the status panel's bottom row looks the same, two rows higher) is
  // drawn: take the sponsor lines as shown.
  std::string bottom = "\u2514";
  for (int i = 0; i < 75; ++i) bottom += "\u2500";
  bottom += "\u2518";
  ASSERT_TRUE(WaitForRow(t, 16, bottom)) << t.Text("check");
  captured = t.Coloured("check");
  ScreenModel banner = Banner(testutil::ParseCapture(captured));
  diffs = t.AwaitScreen("check", banner, 1, 25, 5, &captured);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " cells differ:\n"
                             << testutil::FirstLines(diffs) << captured;

  ASSERT_TRUE(t.WaitFor("check", "EXIT=", 20)) << t.Text("check");
  EXPECT_NE(t.Text("check").find("EXIT=0"), std::string::npos) << t.Text("check");
  EXPECT_FALSE(Exists(Board("upsieve")));
  EXPECT_EQ(Mail().size(), 1u);
}

// True once process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST_F(CheckInATerminal, HangUpInTheMiddleLeavesTheCheckToRunToItsEnd) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  StartCheck("");
  pid_t check = WaitUntilHeld();
  ASSERT_NE(check, 0) << tmux_->Text("check");
  // The caller's line goes: the terminal is gone, and every program on it gets SIGHUP.
  tmux_->Do({"kill-session", "-t", "check"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Release();
  for (int i = 0; i < 1500 && !Ended(check); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Ended(check)) << "the check did not end";

  // Everything a completed check does, done.
  std::string report = ReadFile(Board("upsieve.rpt"));
  EXPECT_NE(report.find(kScanBanner), std::string::npos) << report;
  EXPECT_NE(report.find("Infected:       0"), std::string::npos) << report;
  EXPECT_EQ(Mail().size(), 1u);
  EXPECT_FALSE(Exists(Board("upsieve")));
  EXPECT_NE(Unzip({"-z", Upload("FOO.ZIP")}).out.find("THE TEST BOARD"), std::string::npos);
  EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
}

}  // namespace
}  // namespace check_test
