// The caller's line during a whole check in-process. On a code page 437 line, as a BBS
// caller's terminal of the ANSI.SYS family takes it: at every command and every pause, what
// the terminal shows is what the screen model holds, every glyph can be seen, and nothing was
// sent that such a terminal does not know. A line that goes mid-check: the check runs to its
// end without waiting for anybody.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ansi_sys.h"
#include "tests/upsieve/check_harness.h"

namespace upsieve_test {
namespace {

// Compares the terminal with the model each time it is asked to look.
class AnsiSysWatcher {
 public:
  AnsiSysWatcher(const dos::FakeTerminal& term, const upsieve::Console& con)
      : term_(term), con_(con) {}

  void Look(const std::string& when) {
    screen_.Feed(std::string_view(term_.output()).substr(fed_));
    fed_ = term_.output().size();
    ++looks_;
    for (int row = 1; row <= upsieve::kScreenRows; ++row) {
      for (int column = 1; column <= upsieve::kScreenColumns; ++column) {
        const upsieve::Cell& want = con_.cells[row - 1][column - 1];
        const testutil::AnsiSysScreen::Cell& shown = screen_.At(column, row);
        const bool blank = want.ch == ' ' || want.ch == 0 || want.ch == 0xFF;
        const bool same = blank ? (shown.ch == ' ' || shown.ch == want.ch) &&
                                      (shown.attr & 0x70) == (want.attr & 0x70)
                                : shown.ch == want.ch && shown.attr == want.attr;
        if (!same && differences_.size() < 20)
          differences_.push_back(when + ": (" + std::to_string(column) + "," + std::to_string(row) +
                                 ")");
      }
    }
    for (const std::string& cell : screen_.InvisibleCells())
      invisible_.push_back(when + ": " + cell);
  }

  int looks() const { return looks_; }
  const std::vector<std::string>& differences() const { return differences_; }
  const std::vector<std::string>& invisible() const { return invisible_; }
  const testutil::AnsiSysScreen& screen() const { return screen_; }

 private:
  const dos::FakeTerminal& term_;
  const upsieve::Console& con_;
  testutil::AnsiSysScreen screen_;
  std::size_t fed_ = 0;
  int looks_ = 0;
  std::vector<std::string> differences_;
  std::vector<std::string> invisible_;
};

// Looks at the terminal whenever the check pauses.
class LookingClock : public dos::Clock {
 public:
  explicit LookingClock(AnsiSysWatcher& watcher) : watcher_(watcher) {}
  void SleepMs(std::uint32_t ms) override {
    now_ += ms;
    watcher_.Look("pause of " + std::to_string(ms) + " ms");
  }
  std::uint64_t NowMs() override { return now_; }

 private:
  AnsiSysWatcher& watcher_;
  std::uint64_t now_ = 0;
};

struct OutcomeCase {
  const char* name;
  const char* upload;
  std::vector<Answer> answers;  // before the one that looks at every command
  int exit_code;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class OnACodePage437Line : public testing::TestWithParam<OutcomeCase> {};

TEST_P(OnACodePage437Line, EveryScreenShowsAsTheModelHoldsIt) {
  const OutcomeCase& c = GetParam();
  CheckHarness h;
  dos::FakeTerminal line(false);
  upsieve::InitConsole(h.con, line, h.pauses);
  AnsiSysWatcher watcher(line, h.con);
  LookingClock clock(watcher);
  h.con.clock = &clock;
  h.sys.clock = &clock;
  h.Configure({});
  h.Upload(c.upload);
  h.scripted.answers = c.answers;
  h.scripted.answers.push_back(
      Answer("", 0, 0, 0, [&h, &watcher] { watcher.Look(h.scripted.starts.back().command); }));
  EXPECT_EQ(h.Check(), c.exit_code);
  watcher.Look("the end");
  EXPECT_GT(watcher.looks(), 3);
  EXPECT_EQ(watcher.differences(), std::vector<std::string>{});
  EXPECT_EQ(watcher.invisible(), std::vector<std::string>{});
  EXPECT_EQ(watcher.screen().Unknown(), std::vector<std::string>{});
  EXPECT_EQ(watcher.screen().iac_bytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OnACodePage437Line,
    testing::Values(OutcomeCase{"completed_zip", "FOO.ZIP", {}, 0},
                    OutcomeCase{"completed_other_file", "README.TXT", {}, 0},
                    OutcomeCase{"virus", "FOO.ZIP", {Answer("/c scan", 0, 1)}, 5},
                    OutcomeCase{"corrupted", "FOO.ZIP", {Answer("pkunzip -t", 0, 1)}, 4},
                    OutcomeCase{"bad_format", "FOO.ZIP", {Answer("pkzip -z", 0, 1)}, 3}),
    [](const testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.name); });

// What a program prints lands in the command area in the line's charset: a UTF-8 member name as
// its code page 437 characters, the byte 255 as a blank.
TEST(ProgramOutputOnTheLine, ReachesTheCallerInCodePage437) {
  Harness h;
  dos::FakeTerminal line(false);
  upsieve::InitConsole(h.con, line, h.clock);
  upsieve::ClearScreen(h.con);
  h.starter.output = "  M\xC3\x9CLLER\xE2\x94\x80.TXT \xFF ok\r\n";
  upsieve::RunShellCommand(h.sys, h.con, "/c pkunzip -t X.ZIP");
  EXPECT_EQ(h.Row(1).substr(0, 18), "  M\x9ALLER\xC4.TXT \xFF ok");
  EXPECT_EQ(line.output().find('\xFF'), std::string::npos);
  EXPECT_EQ(line.output().find("\xC3\x9C"), std::string::npos);
  testutil::AnsiSysScreen screen;
  screen.Feed(line.output());
  EXPECT_EQ(screen.Row(1).substr(0, 18), "  M\x9ALLER\xC4.TXT   ok");
}

// The caller hangs up during the scan: every command still runs, in order, the check ends as
// completed, and none of the pauses after it waits.
TEST(ALineThatGoes, LeavesTheCheckToRunToItsEndWithoutPauses) {
  CheckHarness plain;
  plain.Configure({});
  plain.Upload("FOO.ZIP");
  ASSERT_EQ(plain.Check(), 0);

  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  h.scripted.answers.push_back(Answer("/c scan", 0, 0, 0, [&h] { h.term.HangUp(); }));
  EXPECT_EQ(h.Check(), 0);
  EXPECT_EQ(h.scripted.Traces(), plain.scripted.Traces());
  EXPECT_EQ(plain.pauses.pauses, (std::vector<std::uint32_t>{500, 30, 10000}));
  EXPECT_EQ(h.pauses.pauses, std::vector<std::uint32_t>{}) << "the pauses after the scan waited";
}

}  // namespace
}  // namespace upsieve_test
