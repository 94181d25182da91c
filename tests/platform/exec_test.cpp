// Starting children: DOS errors of the start, exit statuses, redirection and the output pipe,
// program lookup, and command-tail splitting.
#include "platform/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
            const dos::ExecOptions&, std::uint16_t* exit_status) override {
    ++starts;
    started_program = program;
    started_args = args;
    *exit_status = 0;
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

// A bound that runs out ends the child and everything it started, including a grandchild
// that keeps the output pipe open after the child itself has ended.
TEST_F(ExecTest, BoundEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    bool captured;
  } cases[] = {
      {"sleeping child with sleeping children",
       "sleep 60 & echo $! >>\"$P\"; sleep 60 & echo $! >>\"$P\"; echo $$ >>\"$P\"; wait", false},
      {"grandchild holding the pipe", "sh -c 'exec sleep 60' & echo $! >>\"$P\"; exit 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "pids").c_str());
    dos::ExecOptions options;
    std::string seen;
    if (c.captured) options.output = [&](std::string_view bytes) { seen.append(bytes); };
    options.timeout_seconds = 1;
    bool timed_out = false;
    options.timed_out = &timed_out;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", "P=" + dir / "pids" + "; " + c.script}, options), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(timed_out);
    EXPECT_LT(took, std::chrono::seconds(10));
    std::istringstream pids(testutil::ReadFile(dir / "pids"));
    int count = 0;
    for (std::string pid; pids >> pid; ++count) EXPECT_TRUE(testutil::ProcessEnded(pid)) << pid;
    EXPECT_GT(count, 0);
  }
}

TEST_F(ExecTest, ChildWithinTheBoundIsUnaffected) {
  dos::ExecOptions options;
  std::string seen;
  options.output = [&](std::string_view bytes) { seen.append(bytes); };
  options.timeout_seconds = 30;
  bool timed_out = true;
  options.timed_out = &timed_out;
  ASSERT_EQ(dos::Exec(sys, "/bin/sh", {"-c", "echo done; exit 5"}, options), 0);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(sys.exit_status, 5);
  EXPECT_EQ(seen, "done\n");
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

TEST(SplitCommandTail, FollowsTheDosRunTimeRules) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
    std::vector<bool> quoted;
  } cases[] = {
      {"", {}, {}},
      {"  \t ", {}, {}},
      {"upsieve", {"upsieve"}, {false}},
      {" a  b\tc ", {"a", "b", "c"}, {false, false, false}},
      {"-t ROBIN VALE -f", {"-t", "ROBIN", "VALE", "-f"}, {false, false, false, false}},
      {"\"two words\" x", {"two words", "x"}, {true, false}},
      {"a\"b c\"d", {"ab cd"}, {true}},
      {"\"\"", {""}, {true}},
      {"C:\\BBS\\upsieve\\*.*", {"C:\\BBS\\upsieve\\*.*"}, {false}},
      {"a\\\\b", {"a\\\\b"}, {false}},               // backslashes not before a quote stay
      {"a\\\"b", {"a\"b"}, {true}},                  // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}, {true}},          // 2: one backslash, the quote groups
      {"a\\\\\\\"b", {"a\\\"b"}, {true}},            // 3: one backslash and a literal quote
      {"\"a\\\\\" b", {"a\\", "b"}, {true, false}},  // quote closed after 2 backslashes
      {"\"open ended", {"open ended"}, {true}},
  };
  for (const Case& c : cases) {
    std::vector<bool> quoted;
    EXPECT_EQ(dos::SplitCommandTail(c.tail, &quoted), c.words) << c.tail;
    EXPECT_EQ(quoted, c.quoted) << c.tail;
  }
}

}  // namespace
