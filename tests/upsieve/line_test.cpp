// The caller's line during a check, with the real program on a pseudo-terminal: a Ctrl-C typed
// on it is an ordinary key, a hang-up does not stop the check, and only a signal the sysop
// sends ends it (exit code 255). The interpreter is a script that waits, at the first command,
// until the test has done what it does to the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/testutil.h"

namespace {

struct LineCase {
  const char* name;
  // What the test does to the line or the program once the first command runs.
  std::function<void(int master, pid_t pid)> act;
  bool script_reads_the_line;  // the script then takes the typed key off the line itself
  int exit_code;
  bool check_finished;  // the no-file line was still written
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// Reads whatever the program writes, so it never blocks on a full terminal.
void Drain(int master) {
  char buf[4096];
  while (master >= 0) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || read(master, buf, sizeof buf) <= 0) return;
  }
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
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::string upsieve = testutil::Bin("upsieve");
  pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(board.path().c_str()) != 0) _exit(126);
    setenv("UPSIEVE_DRIVES", ("D=" + board.path()).c_str(), 1);
    setenv("COMSPEC", (board / "comspec").c_str(), 1);
    setenv("PATH", (board / "tools").c_str(), 1);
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
            "  if [ -e \"$BOARD/read\" ]; then read -r -t 5 -n 1 key </dev/tty; "
            "printf '%d' \"'$key\" >\"$BOARD/key\"; fi;;\n"
            "esac\n"
            "exit 0\n");
  if (c.script_reads_the_line) testutil::WriteFile(board / "read", "");

  int master = -1;
  pid_t pid = StartOnPty(board, &master);
  ASSERT_GE(pid, 0);
  for (int i = 0; i < 1000 && !testutil::Exists(board / "ready"); ++i) {
    Drain(master);
    usleep(10000);
  }
  ASSERT_TRUE(testutil::Exists(board / "ready"));
  c.act(master, pid);
  if (c.name == std::string("hang_up")) master = -1;  // closed by the act
  testutil::WriteFile(board / "go", "");

  int status = 0;
  for (;;) {
    Drain(master);
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    usleep(10000);
  }
  if (master >= 0) close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  std::string log = testutil::ReadFile(board / "log");
  EXPECT_EQ(log.find("NO FILE DETECTED") != std::string::npos, c.check_finished) << log;
  if (c.script_reads_the_line) {
    EXPECT_EQ(testutil::ReadFile(board / "key"), "3") << "the Ctrl-C stayed a key on the line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Line,
    testing::Values(
        LineCase{"ctrl_c_typed", [](int master, pid_t) { ASSERT_EQ(write(master, "\x03", 1), 1); },
                 true, 2, true},
        LineCase{"hang_up", [](int master, pid_t) { close(master); }, false, 2, true},
        LineCase{"sysop_interrupt", [](int, pid_t pid) { kill(pid, SIGINT); }, false, 255, false},
        LineCase{"sysop_termination", [](int, pid_t pid) { kill(pid, SIGTERM); }, false, 255,
                 false}),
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
