// The caller's line during a check, with the real program on a pseudo-terminal: what is
// typed on it (a Ctrl-C, a megabyte) is read and dropped, a hang-up or a termination signal
// (the line gone) does not stop the check but drops its output, and only the sysop's
// interrupt ends it (exit code 255). The interpreter is a script that waits, at the first
// command, until the test has done what it does to the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/testutil.h"

namespace {

struct LineCase {
  const char* name;
  // What the test does to the line or the program once the first command runs.
  std::function<void(int master, pid_t pid)> act;
  int ignored_at_start;  // a signal the launcher started the program with ignored, or 0
  int exit_code;
  bool check_finished;  // the no-file line was still written
  int screen_after;     // 1: the screen drawn after the act reached the line, 0: not, -1: unseen
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// Reads whatever the program writes, so it never blocks on a full terminal; appends it to
// `shown` when given.
void Drain(int master, std::string* shown = nullptr) {
  char buf[4096];
  while (master >= 0) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return;
    if (shown != nullptr) shown->append(buf, static_cast<std::size_t>(n));
  }
}

// Types `count` bytes on the line as fast as it takes them, reading the screen meanwhile; fails
// when the line takes nothing for ten seconds (a launcher would block there for ever).
void TypeOnTheLine(int master, std::size_t count) {
  int flags = fcntl(master, F_GETFL);
  ASSERT_EQ(fcntl(master, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'k');
  std::size_t typed = 0;
  int idle_ms = 0;
  while (typed < count && idle_ms < 10000) {
    ssize_t n = write(master, chunk.data(), std::min(chunk.size(), count - typed));
    if (n > 0) {
      typed += static_cast<std::size_t>(n);
      idle_ms = 0;
      continue;
    }
    Drain(master);
    pollfd p{master, POLLOUT, 0};
    poll(&p, 1, 10);
    idle_ms += 10;
  }
  fcntl(master, F_SETFL, flags);
  EXPECT_EQ(typed, count) << "the line stopped taking what the caller typed";
}

// A board where nothing is uploaded (a short check), its interpreter the script `comspec`.
void MakeBoard(const testutil::TempDir& board, const std::string& comspec) {
  testutil::WriteFile(board / "upsieve.CFG", "D:\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\n");
  testutil::MakeDirs(board / "uploads.bbs");
  testutil::WriteFile(board / "comspec", comspec);
  chmod((board / "comspec").c_str(), 0755);
  // The outside programs the set-up check looks for; the script runs none of them.
  for (const char* program : {"pkunzip", "pkzip", "scan", "slmail", "treeax", "validate"}) {
    testutil::WriteFile(board / "tools/" + program, "");
    chmod((board / "tools/" + program).c_str(), 0755);
  }
}

// `upsieve GUEST` in the board, on a new pseudo-terminal whose master end is *master; the
// extra environment entries come as name, value pairs.
pid_t StartOnPty(const testutil::TempDir& board, int* master,
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 int ignored = 0) {
  std::string upsieve = testutil::Bin("upsieve");
  pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (ignored != 0) signal(ignored, SIG_IGN);
    if (chdir(board.path().c_str()) != 0) _exit(126);
    setenv("UPSIEVE_DRIVES", ("D=" + board.path()).c_str(), 1);
    setenv("COMSPEC", (board / "comspec").c_str(), 1);
    // The stand-ins first; the script's own tools (sleep, head) after them.
    setenv("PATH", (board / "tools:/usr/bin:/bin").c_str(), 1);
    setenv("BOARD", board.path().c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(upsieve.c_str(), "upsieve", "GUEST", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, DuringACheck) {
  const LineCase& c = GetParam();
  testutil::TempDir board;
  // The interpreter: logs each command; at the first it says so and waits for the test.
  MakeBoard(board,
            "#!/bin/bash\n"
            "echo \"$*\" >>\"$BOARD/log\"\n"
            "case \"$*\" in *'md upsieve'*)\n"
            "  : >\"$BOARD/ready\"\n"
            "  while [ ! -e \"$BOARD/go\" ]; do sleep 0.01; done\n"
            "  echo survived >>\"$BOARD/log\";;\n"
            "esac\n"
            "exit 0\n");

  int master = -1;
  pid_t pid = StartOnPty(board, &master, {}, c.ignored_at_start);
  ASSERT_GE(pid, 0);
  for (int i = 0; i < 1000 && !testutil::Exists(board / "ready"); ++i) {
    Drain(master);
    usleep(10000);
  }
  ASSERT_TRUE(testutil::Exists(board / "ready"));
  Drain(master);
  c.act(master, pid);
  if (c.name == std::string("hang_up")) master = -1;  // closed by the act
  usleep(100000);  // the program takes the signal in its own time
  testutil::WriteFile(board / "go", "");

  int status = 0;
  std::string shown;
  for (int i = 0; i < 3000; ++i) {
    Drain(master, &shown);
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    usleep(10000);
  }
  Drain(master, &shown);
  if (master >= 0) close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  std::string log = testutil::ReadFile(board / "log");
  EXPECT_EQ(log.find("NO FILE DETECTED") != std::string::npos, c.check_finished) << log;
  // The program the check was running when the line went ran to its end.
  if (c.check_finished) {
    EXPECT_NE(log.find("survived"), std::string::npos) << log;
  }
  if (c.screen_after >= 0) {
    EXPECT_EQ(shown.find("NO FILE DETECTED IN UPLOAD") != std::string::npos, c.screen_after == 1)
        << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Line,
    testing::Values(
        LineCase{"ctrl_c_typed", [](int master, pid_t) { ASSERT_EQ(write(master, "\x03", 1), 1); },
                 0, 2, true, 1},
        LineCase{"megabyte_typed", [](int master, pid_t) { TypeOnTheLine(master, 1 << 20); }, 0, 2,
                 true, 1},
        LineCase{"hang_up", [](int master, pid_t) { close(master); }, 0, 2, true, -1},
        LineCase{"hang_up_signal", [](int, pid_t pid) { kill(pid, SIGHUP); }, 0, 2, true, 0},
        LineCase{"termination", [](int, pid_t pid) { kill(pid, SIGTERM); }, 0, 2, true, 0},
        // A launcher that ends the whole process group: the check's programs are not stopped
        // either.
        LineCase{"termination_to_the_group", [](int, pid_t pid) { kill(-pid, SIGTERM); }, 0, 2,
                 true, 0},
        LineCase{"hang_up_to_the_group", [](int, pid_t pid) { kill(-pid, SIGHUP); }, 0, 2, true, 0},
        LineCase{"termination_ignored_by_the_launcher", [](int, pid_t pid) { kill(pid, SIGTERM); },
                 SIGTERM, 2, true, 1},
        LineCase{"sysop_interrupt", [](int, pid_t pid) { kill(pid, SIGINT); }, 0, 255, false, -1},
        LineCase{"interrupt_ignored_by_the_launcher", [](int, pid_t pid) { kill(pid, SIGINT); },
                 SIGINT, 2, true, 1}),
    [](const testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A caller whose line takes no more output (a stalled connection, a terminal that is never
// read) must not hold the check for ever: after UPSIEVE_OUTPUT_TIMEOUT seconds without any
// output taken, the check goes on without showing it, as after a hang-up, and runs to its end.
TEST(StalledLine, DoesNotHoldTheCheck) {
  testutil::TempDir board;
  // The interpreter logs each command; the first one prints far more than a terminal holds.
  MakeBoard(board,
            "#!/bin/bash\n"
            "echo \"$*\" >>\"$BOARD/log\"\n"
            "case \"$*\" in *'md upsieve'*)\n"
            "  head -c 400000 /dev/zero | tr '\\0' x;;\n"
            "esac\n"
            "exit 0\n");

  int master = -1;
  pid_t pid = StartOnPty(board, &master, {{"UPSIEVE_OUTPUT_TIMEOUT", "1"}});
  ASSERT_GE(pid, 0);
  // The line is never read. The check must end on its own, well within this bound.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && done != pid; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done != pid) usleep(10000);
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_EQ(done, pid) << "the check waited for ever on a line that takes no output";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::string log = testutil::ReadFile(board / "log");
  EXPECT_NE(log.find("NO FILE DETECTED"), std::string::npos) << log;
}

}  // namespace
