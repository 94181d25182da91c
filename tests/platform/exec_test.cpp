// Starting children: DOS errors of the start, exit statuses, redirection and the output pipe,
// the bound, the end of everything a child started, the terminal, and program lookup.
#include "platform/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/dos.h"
#include "platform/file.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// Records the start instead of making it.
class RecordingStarter : public dos::ProcessStarter {
 public:
  int Start(const std::string& program, const std::vector<std::string>& args,
            const dos::ExecOptions&, dos::ExecResult* result) override {
    ++starts;
    started_program = program;
    started_args = args;
    *result = {};
    return 0;
  }
  int starts = 0;
  std::string started_program;
  std::vector<std::string> started_args;
};

void WriteProgram(const std::string& path, std::string_view script) {
  testutil::WriteFile(path, script);
  ::chmod(path.c_str(), 0755);
}

class ExecTest : public ::testing::Test {
 protected:
  TempDir dir;
  dos::System sys = dos::MakeSystem("D=" + dir.path(), dir.path());
};

TEST_F(ExecTest, StartErrorsAreDosErrors) {
  testutil::WriteFile(dir / "plain.txt", "not a program\n");
  testutil::MakeDirs(dir / "subdir");
  struct Case {
    std::string program;
    int error;
  } cases[] = {
      {dir / "missing", dos::kErrFileNotFound},
      {dir / "plain.txt", dos::kErrAccessDenied},  // no execute permission
      {dir / "subdir", dos::kErrAccessDenied},
      {"MISSING.EXE", dos::kErrFileNotFound},  // a DOS name in the current directory
  };
  for (const Case& c : cases) {
    sys.exit_status = 77;
    EXPECT_EQ(dos::Exec(sys, c.program, {}), c.error) << c.program;
    EXPECT_EQ(sys.dos_error, c.error) << c.program;
    EXPECT_EQ(sys.exit_status, 0) << c.program;
  }
}

TEST_F(ExecTest, ExitStatusHoldsCodeAndKindOfEnding) {
  struct Case {
    std::string script;
    std::uint16_t status;
  } cases[] = {
      {"exit 0", 0x0000},
      {"exit 3", 0x0003},
      {"exit 255", 0x00ff},
      {"kill -TERM $$", (dos::kExitCritical << 8) | 15},
      {"kill -KILL $$", (dos::kExitCritical << 8) | 9},
      {"kill -INT $$", (dos::kExitCtrlC << 8) | 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", c.script}), 0) << c.script;
    EXPECT_EQ(sys.exit_status, c.status) << c.script;
  }
}

TEST_F(ExecTest, OutputCallbackReceivesStandardOutputAndError) {
  std::string seen;
  dos::ExecOptions options;
  options.output = [&](std::string_view bytes) { seen.append(bytes); };
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, options), 0);
  EXPECT_EQ(seen, "out\nerr\n");
  EXPECT_EQ(sys.exit_status, 4);
}

TEST_F(ExecTest, RedirectedStreamsBypassTheCallback) {
  testutil::WriteFile(dir / "in.txt", "fed in\n");
  dos::File in;
  dos::File out;
  ASSERT_EQ(in.Open(sys, "in.txt", dos::FileMode::kRead), 0);
  ASSERT_EQ(out.Open(sys, "out.txt", dos::FileMode::kCreate), 0);
  std::string seen;
  dos::ExecOptions options;
  options.stdin_file = &in;
  options.stdout_file = &out;
  options.output = [&](std::string_view bytes) { seen.append(bytes); };
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", "cat; echo to-err >&2"}, options), 0);
  out.Close();
  EXPECT_EQ(testutil::ReadFile(dir / "out.txt"), "fed in\n");
  EXPECT_EQ(seen, "to-err\n");  // standard error was not redirected, so it comes through
}

// The pids a script wrote to the file `path`, one a word.
std::vector<std::string> PidsIn(const std::string& path) {
  std::istringstream words(testutil::ReadFile(path));
  std::vector<std::string> pids;
  for (std::string pid; words >> pid;) pids.push_back(pid);
  return pids;
}

// No process outlives the child: a bound that runs out ends the child and everything it
// started, and a child that ends by itself takes along what it left running, in its group or
// in a session of its own, holding the output pipe or not.
TEST_F(ExecTest, NoProcessOutlivesTheChild) {
  // $P gets the pids to look for; each script waits until its descendants have written theirs.
  const std::string ready = "until [ -e \"$P.ready\" ]; do sleep 0.01; done; ";
  const std::string setsid_child =
      "setsid sh -c 'echo $$ >>\"$P\"; touch \"$P.ready\"; exec sleep 60' & ";
  struct Case {
    const char* name;
    std::string script;
    bool captured;
    int timeout;
    bool timed_out;
    std::uint16_t status;
  } cases[] = {
      {"sleeping children, past the bound",
       "sleep 60 & echo $! >>\"$P\"; sleep 60 & echo $! >>\"$P\"; echo $$ >>\"$P\"; wait", false, 1,
       true, (dos::kExitCritical << 8) | 9},
      {"a child in a session of its own, past the bound",
       setsid_child + ready + "echo $$ >>\"$P\"; sleep 60", false, 1, true,
       (dos::kExitCritical << 8) | 9},
      {"a background child of a program that ends", "sleep 60 & echo $! >>\"$P\"; exit 3", false,
       30, false, 3},
      {"a grandchild holding the pipe of a program that ends",
       "sh -c 'exec sleep 60' & echo $! >>\"$P\"; exit 0", true, 30, false, 0},
      {"a child in a session of its own holding the pipe, no bound",
       setsid_child + ready + "exit 4", true, 0, false, 4},
      {"a session of its own with children of its own",
       "setsid sh -c 'sleep 60 & echo $! >>\"$P\"; echo $$ >>\"$P\"; touch \"$P.ready\"; wait' "
       "& " +
           ready + "exit 0",
       false, 30, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "pids").c_str());
    ::unlink((dir / "pids.ready").c_str());
    dos::ExecOptions options;
    std::string seen;
    if (c.captured) options.output = [&](std::string_view bytes) { seen.append(bytes); };
    if (c.timeout > 0) {
      options.group = dos::ExecOptions::Group::kOwn;
      options.bound_seconds = c.timeout;
    }
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(
        dos::Exec(sys, "/bin/sh", {"-c", "export P=" + dir / "pids" + "; " + c.script}, options),
        0);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(sys.timed_out, c.timed_out);
    EXPECT_EQ(sys.exit_status, c.status);
    EXPECT_LT(took, std::chrono::seconds(10));
    std::vector<std::string> pids = PidsIn(dir / "pids");
    EXPECT_FALSE(pids.empty());
    for (const std::string& pid : pids) EXPECT_TRUE(testutil::ProcessEnded(pid)) << pid;
  }
}

// Children this program had before a start are not the child's: they are left alone.
TEST_F(ExecTest, ChildrenOfThisProgramFromBeforeAreLeftAlone) {
  pid_t mine = fork();
  if (mine == 0) {
    pause();
    _exit(0);
  }
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(::waitpid(mine, nullptr, WNOHANG), 0) << "the older child was ended";
  ::kill(mine, SIGKILL);
  ::waitpid(mine, nullptr, 0);
}

// Without a pidfd (the descriptors used up, or an old kernel) the bound still holds.
TEST_F(ExecTest, TheBoundHoldsWithoutADescriptorToSpare) {
  pid_t pid = fork();
  if (pid == 0) {
    dos::ExecOptions options;
    options.group = dos::ExecOptions::Group::kOwn;
    options.bound_seconds = 1;
    // The fixture's members and a first start are reached while descriptors are still free:
    // the undefined-behaviour checker of a sanitized build needs a pipe when it first checks
    // an object's type, and would report the access as invalid without one.
    dos::System& child_sys = sys;
    if (dos::Exec(child_sys, "/bin/sh", {"-c", "exit 0"}, options) != 0) _exit(3);
    int highest = 2;
    for (const std::string& fd : testutil::ListDir("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(fd.c_str()));
    }
    // Not one descriptor more: no pidfd, no pipe, no listing. Gaps below the highest inherited
    // descriptor are filled, so the test does not depend on what it was started with.
    struct rlimit limit = {static_cast<rlim_t>(highest), static_cast<rlim_t>(highest)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    auto begin = std::chrono::steady_clock::now();
    int rc = dos::Exec(child_sys, "/bin/sh", {"-c", "sleep 60"}, options);
    auto took = std::chrono::steady_clock::now() - begin;
    _exit(rc == 0 && child_sys.timed_out && took < std::chrono::seconds(10) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child dies with this program, and with it what it started, when the child is the
// command interpreter: killed with SIGKILL, the program leaves nothing running.
TEST_F(ExecTest, EverythingStartedEndsWhenThisProgramIsKilled) {
  std::string pids = dir / "pids";
  testutil::WriteFile(dir / "kids.sh",
                      "export P=" + pids +
                          "\n"
                          "echo $PPID >>\"$P\"\n"  // the interpreter
                          "setsid sh -c 'echo $$ >>\"$P\"; exec sleep 60' &\n"
                          "sleep 60 & echo $! >>\"$P\"\n"
                          "echo $$ >>\"$P\"\n"
                          "sleep 0.2; touch \"$P.ready\"; wait\n");
  pid_t check = fork();
  if (check == 0) {
    // A check of its own, running the interpreter as a check does.
    dos::System own = dos::MakeSystem("D=" + dir.path(), dir.path());
    dos::Exec(own, testutil::Bin("doscmd"), {"/c sh " + dir / "kids.sh"});
    _exit(0);
  }
  for (int i = 0; i < 500 && !testutil::Exists(pids + ".ready"); ++i) ::usleep(10000);
  ASSERT_TRUE(testutil::Exists(pids + ".ready"));
  ::kill(check, SIGKILL);
  ::waitpid(check, nullptr, 0);
  std::vector<std::string> started = PidsIn(pids);
  EXPECT_EQ(started.size(), 4u);
  for (const std::string& pid : started) EXPECT_TRUE(testutil::ProcessEnded(pid)) << pid;
}

// A descriptor shared with children is every child's descriptor 3, and no other is.
TEST_F(ExecTest, ASharedDescriptorIsTheChildsThird) {
  testutil::MakeDirs(dir / "locked");
  int fd = ::open((dir / "locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string seen;
  dos::ExecOptions options;
  options.output = [&](std::string_view bytes) { seen.append(bytes); };
  // No pipeline: the shell would hold the pipe's ends open while ls looks.
  const std::vector<std::string> list = {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/3"};
  dos::ShareWithChildren(fd);
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", list, options), 0);
  EXPECT_EQ(seen, "0\n1\n2\n3\n" + dir / "locked" + "\n");
  dos::ShareWithChildren(-1);
  seen.clear();
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", list, options), 0);
  EXPECT_EQ(seen, "0\n1\n2\n");
  ::close(fd);
}

// A bounded child runs in a group of its own. One that takes over this program's terminal
// gets the terminal's foreground whatever its output does, so it may read it rather than be
// stopped until the bound; where the terminal is only this program's input (its output goes to
// whoever draws on the terminal, as under a check), the terminal stays with them and the
// child's read fails at once.
TEST_F(ExecTest, ABoundedChildWithRedirectedOutputReadsTheTerminalOrFailsAtOnce) {
  struct Case {
    const char* name;
    bool output_on_terminal;  // this program's own standard output
    const char* read;         // what the child wrote
  } cases[] = {
      {"this program's terminal", true, "got hello\n"},
      {"its parent's terminal", false, "no terminal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
      // A session whose controlling terminal is the pseudo-terminal, this process in front.
      ::setsid();
      int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(2);
      ::dup2(tty, 0);
      if (c.output_on_terminal) {
        ::dup2(tty, 1);
      } else {
        ::dup2(::open("/dev/null", O_WRONLY), 1);
      }
      dos::System own = dos::MakeSystem("D=" + dir.path(), dir.path());
      dos::File out;
      if (out.Open(own, "read.txt", dos::FileMode::kCreate) != 0) _exit(3);
      dos::ExecOptions options;
      options.stdout_file = &out;
      options.group = dos::ExecOptions::Group::kOwn;
      options.bound_seconds = 5;
      int rc = dos::Exec(own, "/bin/sh",
                         {"-c", "if read line; then echo \"got $line\"; else echo no terminal; fi"},
                         options);
      out.Close();
      bool kept = ::tcgetpgrp(0) == ::getpgrp();
      _exit(rc == 0 && !own.timed_out && kept ? 0 : 1);
    }
    const char typed[] = "hello\n";
    ASSERT_EQ(::write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stopped until the bound";
    EXPECT_EQ(testutil::ReadFile(dir / "read.txt"), c.read);
  }
}

TEST_F(ExecTest, DosProgramPathResolvesWithoutRegardToCase) {
  WriteProgram(dir / "bin/tool", "#!/bin/sh\n");
  RecordingStarter fake;
  sys.starter = &fake;
  ASSERT_EQ(dos::Exec(sys, "BIN\\TOOL", {"a", "b c"}), 0);
  EXPECT_EQ(fake.started_program, dir / "bin/tool");
  EXPECT_EQ(fake.started_args, (std::vector<std::string>{"a", "b c"}));
}

TEST_F(ExecTest, LimitsRefuseAndNothingRuns) {
  RecordingStarter fake;
  sys.starter = &fake;
  EXPECT_EQ(dos::Exec(sys, "C:\\" + std::string(77, 'x'), {}), dos::kErrNameTooLong);
  EXPECT_EQ(dos::ExecWithTail(sys, "/bin/sh", std::string(127, 'x')), dos::kErrNameTooLong);
  EXPECT_EQ(sys.dos_error, dos::kErrNameTooLong);
  EXPECT_EQ(fake.starts, 0);

  ASSERT_EQ(dos::ExecWithTail(sys, "/bin/sh", "/c echo x  " + std::string(115, 'y')), 0);
  ASSERT_EQ(fake.started_args.size(), 1u);
  EXPECT_EQ(fake.started_args[0].size(), 126u);
  ASSERT_EQ(dos::ExecWithTail(sys, "/bin/sh", ""), 0);
  EXPECT_TRUE(fake.started_args.empty());
}

// The DOS limit on a program's name concerns DOS names; a host path (COMSPEC's, say) is
// started whole, never cut or refused for its length.
TEST_F(ExecTest, AHostProgramPathIsTakenWhole) {
  RecordingStarter fake;
  sys.starter = &fake;
  std::string host = "/" + std::string(120, 'x') + "/doscmd";
  EXPECT_EQ(dos::Exec(sys, host, {"/c echo x"}), 0);
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(fake.started_program, host);
}

TEST_F(ExecTest, FindProgramLooksHereThenOnPathWithoutRegardToCase) {
  WriteProgram(dir / "Local", "#!/bin/sh\n");
  WriteProgram(dir / "onpath/PKUNZIP", "#!/bin/sh\n");
  WriteProgram(dir / "later/pkunzip", "#!/bin/sh\n");
  testutil::WriteFile(dir / "noexec/scan", "not executable");
  WriteProgram(dir / "onpath2/scan", "#!/bin/sh\n");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string path =
      dir / "noexec" + ":" + dir / "onpath" + ":" + dir / "later" + ":" + dir / "onpath2";
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(dos::FindProgram(sys, "LOCAL"), dir / "Local");
  EXPECT_EQ(dos::FindProgram(sys, "pkunzip"), dir / "onpath/PKUNZIP");
  EXPECT_EQ(dos::FindProgram(sys, "Scan"), dir / "onpath2/scan");  // non-executables skipped
  EXPECT_EQ(dos::FindProgram(sys, "nothere"), "");
  EXPECT_EQ(dos::FindProgram(sys, "onpath\\pkunzip"), "");  // a name, not a path
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
