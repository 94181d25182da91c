// doscmd: built-ins, redirections, escapes and outside programs, run in-process on real
// temporary directories; a few runs of the real program for the command-line forms.
#include "doscmd/doscmd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/dos.h"
#include "tests/doscmd/shell.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// These markers are compared with std::string values, so the match is on text, not on pointer
// identity. An expected file whose real contents were this exact text would be taken for the
// marker.
constexpr const char* kAbsent = "<absent>";
constexpr const char* kDirectory = "<directory>";

// One command line with the state before and after it. Paths in files and expect are host paths
// with "/", while line uses the command's own form, such as uploads.bbs\\FOO.ARC. A path left out
// of expect is not checked at all.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // before the run
  std::string line;
  int code;
  std::string out;
  std::string err;
  // after the run: file contents, kAbsent or kDirectory
  std::vector<std::pair<std::string, std::string>> expect;
};

const Case kCases[] = {
    {"echo appends trailing blanks and CR LF",
     {{"r.rpt", "first\r\n"}},
     "echo NO FILE DETECTED  >>r.rpt",
     0,
     "",
     "",
     {{"r.rpt", "first\r\nNO FILE DETECTED  \r\n"}}},
    {"echo > empties the file first",
     {{"r.rpt", "old line one\r\nold line two\r\n"}},
     "echo GUEST uploaded FOO.ZIP >r.rpt",
     0,
     "",
     "",
     {{"r.rpt", "GUEST uploaded FOO.ZIP \r\n"}}},
    {"append with a blank after >>", {}, "echo A >> r.rpt", 0, "", "", {{"r.rpt", "A \r\n"}}},
    {"redirection in the middle", {}, "echo A >r.rpt B", 0, "", "", {{"r.rpt", "A  B\r\n"}}},
    {"escaped > is text", {}, "echo A^>B>r.txt", 0, "", "", {{"r.txt", "A>B\r\n"}, {"B", kAbsent}}},
    {"escaped caret and pipe", {}, "echo ^^^|^<", 0, "^|<\r\n", "", {}},
    {"echo alone", {}, "echo", 0, "ECHO is on\r\n", "", {}},
    {"echo off prints nothing", {}, "echo off", 0, "", "", {}},
    {"nul discards, any case", {}, "echo hidden >NuL", 0, "", "", {{"NuL", kAbsent}}},
    {"md makes a directory", {}, "md upsieve >nul", 0, "", "", {{"upsieve", kDirectory}}},
    {"md of an existing directory is quiet with nul",
     {{"upsieve/old.txt", "left over"}},
     "md upsieve >nul",
     1,
     "",
     "",
     {{"upsieve/old.txt", "left over"}}},
    {"md failure message goes to standard output",
     {{"upsieve/old.txt", "x"}},
     "MD upsieve",
     1,
     "Unable to create directory\r\n",
     "",
     {}},
    {"copy into a directory",
     {{"uploads.bbs/FOO.ARC", "archive bytes"}, {"upsieve/keep", ""}},
     "copy uploads.bbs\\FOO.ARC upsieve >nul",
     0,
     "",
     "",
     {{"upsieve/FOO.ARC", "archive bytes"}}},
    {"copy into a file, case-insensitive names",
     {{"a.txt", "text\r\n"}},
     "COPY A.TXT b.txt",
     0,
     "        1 file(s) copied\r\n",
     "",
     {{"b.txt", "text\r\n"}}},
    {"copy of a missing source",
     {},
     "copy nothere.zip x.zip",
     1,
     "File not found - nothere.zip\r\n        0 file(s) copied\r\n",
     "",
     {{"x.zip", kAbsent}}},
    {"copy into a missing directory",
     {{"a.txt", "text"}},
     "copy a.txt nodir\\b.txt",
     1,
     "Cannot create nodir\\b.txt: Path not found\r\n        0 file(s) copied\r\n",
     "",
     {}},
    {"copy onto itself keeps the file",
     {{"a.txt", "precious"}},
     "copy a.txt A.TXT",
     1,
     "File cannot be copied onto itself\r\n        0 file(s) copied\r\n",
     "",
     {{"a.txt", "precious"}}},
    {"unknown command",
     {},
     "nosuchprogram -x y",
     doscmd::kExitNotFound,
     "",
     "Bad command or file name\r\n",
     {}},
    {"output to a missing directory: nothing runs",
     {},
     "md made >nodir\\out.txt",
     doscmd::kExitCannotRun,
     "",
     "Cannot open nodir\\out.txt for output: Path not found\r\n",
     {{"made", kAbsent}}},
    {"missing input: nothing runs, outputs untouched",
     {{"r.rpt", "keep me"}},
     "md made >r.rpt <missing.txt",
     doscmd::kExitCannotRun,
     "",
     "File not found - missing.txt\r\n",
     {{"made", kAbsent}, {"r.rpt", "keep me"}}},
    {"redirection without a name",
     {},
     "echo x >",
     doscmd::kExitCannotRun,
     "",
     "The syntax of the command is incorrect\r\n",
     {}},
    {"unescaped pipe refused",
     {},
     "echo a | md made",
     doscmd::kExitCannotRun,
     "",
     "Pipes are not supported\r\n",
     {{"made", kAbsent}}},
    {"only a redirection creates the file", {}, ">made.txt", 0, "", "", {{"made.txt", ""}}},
    // DOS ignores a trailing dot: README. is README, for a redirection as for copy.
    {"append to a name with a trailing dot",
     {{"README", "one\r\n"}},
     "echo two>>README.",
     0,
     "",
     "",
     {{"README", "one\r\ntwo\r\n"}, {"README.", kAbsent}}},
    {"create a name with a trailing dot",
     {},
     "echo new>NOTES.",
     0,
     "",
     "",
     {{"NOTES", "new\r\n"}, {"NOTES.", kAbsent}}},
    {"copy a name with a trailing dot",
     {{"README", "text"}},
     "copy README. b.txt >nul",
     0,
     "",
     "",
     {{"b.txt", "text"}}},
    // NUL is the device in every directory that exists, and only there.
    {"nul in a missing directory",
     {},
     "echo x >nosuchdir\\nul",
     doscmd::kExitCannotRun,
     "",
     "Cannot open nosuchdir\\nul for output: Path not found\r\n",
     {}},
    {"nul in a directory that exists", {{"sub/a.txt", "x"}}, "echo x >sub\\NUL.TXT", 0, "", "", {}},
    {"input from nul in a missing directory",
     {},
     "md made <nosuchdir\\nul",
     doscmd::kExitCannotRun,
     "",
     "Cannot open nosuchdir\\nul: Path not found\r\n",
     {{"made", kAbsent}}},
};

// A Shell is built for each case, and both output streams and the exit code are compared exactly.
// A message that moves from standard output to standard error therefore fails even when its words
// are right.
TEST(DoscmdLine, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // Cases such as "upsieve/old.txt" rely on WriteFile making the parent directory, because
    // nothing else here creates it before the run.
    for (const auto& [path, data] : c.files) testutil::WriteFile(shell.dir / path, data);
    EXPECT_EQ(shell.Run(c.line), c.code);
    EXPECT_EQ(shell.out.text, c.out);
    EXPECT_EQ(shell.err.text, c.err);
    for (const auto& [path, want] : c.expect) {
      struct stat st;
      // st holds nothing usable when stat fails, so the directory check below must test exists
      // before it looks at st_mode.
      bool exists = ::stat((shell.dir / path).c_str(), &st) == 0;
      if (want == kAbsent) {
        EXPECT_FALSE(exists) << path;
      } else if (want == kDirectory) {
        EXPECT_TRUE(exists && S_ISDIR(st.st_mode)) << path;
      } else {
        EXPECT_EQ(testutil::ReadFile(shell.dir / path), want) << path;
      }
    }
  }
}

// Checks the parser alone, without running anything: text outside the redirections is kept to the
// last blank, and the redirections keep the order they had on the line.
TEST(DoscmdLine, ParseKeepsRedirectionsApart) {
  doscmd::ParsedLine p = doscmd::ParseLine("scan D:\\BBS\\upsieve\\*.* /a >> upsieve.rpt <in^ x");
  // The two trailing blanks are the one before ">>" and the one between "upsieve.rpt" and "<". The
  // redirections are lifted out from around them.
  EXPECT_EQ(p.command, "scan D:\\BBS\\upsieve\\*.* /a  ");
  ASSERT_EQ(p.redirections.size(), 2u);
  EXPECT_EQ(p.redirections[0].kind, doscmd::Redirection::kAppend);
  EXPECT_EQ(p.redirections[0].target, "upsieve.rpt");
  EXPECT_EQ(p.redirections[1].kind, doscmd::Redirection::kInput);
  // The caret makes the blank part of the name; a plain blank would have ended the target at "in".
  EXPECT_EQ(p.redirections[1].target, "in x");
  EXPECT_TRUE(p.error.empty());
}

// Outside programs: real children found on PATH (sh, cat) or in the current directory.
TEST(DoscmdPrograms, ExitCodesArePassedOn) {
  // A child killed by a signal is reported as 128 plus the signal number, so the shell that sends
  // itself SIGTERM (15) must give 143.
  struct {
    const char* line;
    int code;
  } cases[] = {
      {"sh -c \"exit 3\"", 3},
      {"SH -c \"exit 0\"", 0},  // found without regard to case
      {"Sh -c \"kill -TERM $$\"", 128 + 15},
  };
  for (const auto& c : cases) {
    Shell shell;
    EXPECT_EQ(shell.Run(c.line), c.code) << c.line;
  }
}

TEST(DoscmdPrograms, InputRedirectionFeedsTheChild) {
  Shell shell;
  testutil::WriteFile(shell.dir / "comment.txt", "Visit our board\r\n");
  EXPECT_EQ(shell.Run("cat <comment.txt"), 0);
  EXPECT_EQ(shell.out.text, "Visit our board\r\n");
  EXPECT_EQ(shell.Run("cat <comment.txt >copy.txt"), 0);
  EXPECT_EQ(testutil::ReadFile(shell.dir / "copy.txt"), "Visit our board\r\n");
  // out.text still holds the text of the first run. Without the clear, the check after ">nul"
  // could not show that this run printed nothing.
  shell.out.text.clear();
  EXPECT_EQ(shell.Run("cat <comment.txt >nul"), 0);
  EXPECT_EQ(shell.out.text, "");
}

TEST(DoscmdPrograms, CurrentDirectoryFirstAndTailSplitting) {
  Shell shell;
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends. A wrong split or a stray empty argument becomes visible in the output.
  testutil::WriteFile(shell.dir / "tool", "#!/bin/sh\nprintf '[%s]' \"$@\"\n");
  ::chmod((shell.dir / "tool").c_str(), 0755);
  // Upper-case TOOL must find the file "tool" in the current directory. On the line itself the
  // last argument is a\"b, where the backslash turns the quote into a plain character instead of
  // the start of a group.
  EXPECT_EQ(shell.Run("TOOL -t ROBIN VALE \"two words\" a\\\"b >>out.txt"), 0);
  EXPECT_EQ(testutil::ReadFile(shell.dir / "out.txt"), "[-t][ROBIN][VALE][two words][a\"b]");
}

// An escaped character is an ordinary character of its argument: an escaped quote never
// groups, so a name that UPSIEVE escapes reaches the program as one argument, whole.
TEST(DoscmdPrograms, EscapedCharactersStayLiteralInTheArguments) {
  // Compare a\^"b with the a\"b of the test above: with the caret the quote is already plain, so
  // the backslash stays and the program gets a\"b, not a"b. Likewise ^"x y^" splits at its blank
  // into "x and y", since neither quote groups.
  struct {
    const char* line;
    const char* args;
  } cases[] = {
      {"tool a^\"b c", "[a\"b][c]"},
      {"tool ^\"x y^\"", "[\"x][y\"]"},
      {"tool a^^b", "[a^b]"},
      {"tool a^>b", "[a>b]"},
      {"tool ^\"SYSOP^\" /A10", "[\"SYSOP\"][/A10]"},
      {"tool GUEST^\" /A10", "[GUEST\"][/A10]"},
      {"tool a\\^\"b", "[a\\\"b]"},
      {"tool \"two words\" a^\"", "[two words][a\"]"},
  };
  for (const auto& c : cases) {
    Shell shell;
    testutil::WriteFile(shell.dir / "tool", "#!/bin/sh\nprintf '[%s]' \"$@\"\n");
    ::chmod((shell.dir / "tool").c_str(), 0755);
    // The added redirection leaves a blank at the end of the command, and the exact comparison
    // below also shows that this blank does not become an empty argument.
    EXPECT_EQ(shell.Run(std::string(c.line) + " >out.txt"), 0) << c.line << shell.err.text;
    EXPECT_EQ(testutil::ReadFile(shell.dir / "out.txt"), c.args) << c.line;
  }
}

TEST(DoscmdPrograms, ProgramOnALongHostPathStarts) {
  Shell shell;
  // A directory name of 90 characters does not fit the DOS 8.3 form, so the program can be started
  // only if the search keeps the host path as it is.
  std::string bin = shell.dir / (std::string(90, 'd') + "/bin");
  testutil::WriteFile(bin + "/longtool", "#!/bin/sh\nexit 6\n");
  ::chmod((bin + "/longtool").c_str(), 0755);
  // setenv changes the environment of the whole test process, and other tests find sh and cat
  // through PATH, so the old value is kept and put back at the end. The null check comes first
  // because a std::string must not be built from a null pointer.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  // EXPECT, not ASSERT: an ASSERT would return from the test here and leave the changed PATH in
  // place.
  EXPECT_EQ(shell.Run("LongTool"), 6) << shell.err.text;
  ::setenv("PATH", old_path.c_str(), 1);
}

// The real program: the command line comes whole or in words.
TEST(DoscmdProgram, CommandLineForms) {
  TempDir dir;
  std::string doscmd = testutil::Bin("doscmd");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), doscmd);
    return testutil::Run(args, dir.path(), "", {"UPSIEVE_DRIVES=D=" + dir.path()});
  };
  EXPECT_EQ(run({"/c echo one  >>r.rpt"}).exit_code, 0);
  EXPECT_EQ(run({"/c", "echo two  >>r.rpt"}).exit_code, 0);
  EXPECT_EQ(run({"/C", "echo", "three", ">>r.rpt"}).exit_code, 0);
  EXPECT_EQ(testutil::ReadFile(dir / "r.rpt"), "one  \r\ntwo  \r\nthree \r\n");

  EXPECT_EQ(run({"/c sh -c \"exit 7\""}).exit_code, 7);
  EXPECT_EQ(run({"/c md upsieve >nul"}).exit_code, 0);
  testutil::RunResult again = run({"/c md upsieve >nul"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");

  // A carriage return ends the command tail, as DOS ends it there: what follows never runs.
  EXPECT_EQ(run({"/c echo cr\r md after >>r.rpt"}).exit_code, 0);
  EXPECT_EQ(run({"/c", "echo four >>r.rpt\recho five >>r.rpt"}).exit_code, 0);
  EXPECT_EQ(run({"/c", "echo six", ">>r.rpt\r", "md after"}).exit_code, 0);
  EXPECT_FALSE(testutil::Exists(dir / "after"));
  EXPECT_EQ(testutil::ReadFile(dir / "r.rpt"), "one  \r\ntwo  \r\nthree \r\nfour \r\nsix \r\n");
  testutil::RunResult cr = run({"/c echo cr\r md after >>r.rpt"});
  EXPECT_EQ(cr.out, "cr\r\n");

  testutil::RunResult bad = run({"/c frobnicate"});
  EXPECT_EQ(bad.exit_code, doscmd::kExitNotFound);
  EXPECT_EQ(bad.err, "Bad command or file name\r\n");

  testutil::RunResult usage = run({});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.err.find("doscmd /c"), std::string::npos);
  testutil::RunResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("doscmd /c LINE"), std::string::npos);
}

TEST(DoscmdTimeout, SettingTable) {
  // Anything but plain digits gives the default of 600, and so does 1000000000, while 999999999 is
  // still taken. Zero is a valid setting and is returned as 0, not replaced by the default. "0600"
  // is 600; read as octal it would be 384.
  struct {
    const char* setting;
    int seconds;
  } cases[] = {
      {"", 600},           {"2", 2},    {"0", 0},    {"0600", 600}, {"999999999", 999999999},
      {"1000000000", 600}, {"-5", 600}, {"2s", 600}, {" 2", 600},   {"1.5", 600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(doscmd::CommandTimeoutSeconds(c.setting), c.seconds) << c.setting;
}

// A hung outside program: with a one-second bound the real interpreter ends it and everything
// it started, says so on the screen and where the output went, and exits non-zero; output
// written before the end is kept.
// Under a file-size limit the copy is not killed half way: the write fails, the copy says so,
// ends non-zero and removes the cut file it made.
TEST(DoscmdProgram, ACopyPastTheFileSizeLimitLeavesNothing) {
  TempDir dir;
  testutil::WriteFile(dir / "BIG.BIN", std::string(200000, 'x'));
  testutil::MakeDirs(dir / "work");
  testutil::RunResult r =
      testutil::Run({"/bin/bash", "-c", "ulimit -f 50; exec \"$0\" '/c copy BIG.BIN work'",
                     testutil::Bin("doscmd")},
                    dir.path(), "", {"UPSIEVE_DRIVES=D=" + dir.path()});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Write error on"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Write fault"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::ListDir(dir / "work"), std::vector<std::string>{});
}

// A hung outside program: with a one-second bound the real interpreter ends it and everything
// it started, says so on the screen and where the output went, and exits non-zero; output
// written before the end is kept.
TEST(DoscmdTimeout, HungProgramIsEndedWithItsChildren) {
  TempDir dir;
  // Three process numbers are recorded: a sleep started by the script, a sleep started by a nested
  // shell, and the script itself. The single quotes leave the inner $! to the nested shell, so it
  // names the grandchild. The waits keep both shells alive until they are ended.
  testutil::WriteFile(dir / "hang",
                      "#!/bin/sh\nsleep 60 & echo $! >>pids\n"
                      "sh -c 'sleep 60 & echo $! >>pids; wait' &\n"
                      "echo $$ >>pids; echo working; wait\n");
  ::chmod((dir / "hang").c_str(), 0755);
  auto begin = std::chrono::steady_clock::now();
  testutil::RunResult r =
      testutil::Run({testutil::Bin("doscmd"), "/c hang >>out.txt"}, dir.path(), "",
                    {"UPSIEVE_DRIVES=D=" + dir.path(), "UPSIEVE_COMMAND_TIMEOUT=1"});
  // The sleeps last 60 seconds, so finishing within 10 shows that the bound ended the run; the
  // margin over one second allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, doscmd::kExitTimedOut);
  EXPECT_EQ(r.err, "hang ended: it ran longer than 1 seconds\r\n");
  // "working" ends in a bare line feed because the script wrote it, while the interpreter's own
  // message ends in CR LF. The message follows the program's output in the same file.
  EXPECT_EQ(testutil::ReadFile(dir / "out.txt"),
            "working\nhang ended: it ran longer than 1 seconds\r\n");
  std::istringstream pids(testutil::ReadFile(dir / "pids"));
  int count = 0;
  for (std::string pid; pids >> pid; ++count) EXPECT_TRUE(testutil::ProcessEnded(pid)) << pid;
  // The loop above checks nothing if the file is empty, so the count proves that all three
  // processes had really started.
  EXPECT_EQ(count, 3);
}

// A termination signal sent to the interpreter alone reaches the program in its own process
// group as well, as it would have in a shared one; the interpreter passes the ending on.
TEST(DoscmdTimeout, TerminationReachesTheProgram) {
  TempDir dir;
  std::string doscmd = testutil::Bin("doscmd");
  // exec replaces the shell but keeps its process number, so the number in "pid" is that of the
  // running sleep.
  testutil::WriteFile(dir / "child", "#!/bin/sh\necho $$ >pid\nexec sleep 60\n");
  ::chmod((dir / "child").c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit leaves the forked copy without running the test process's exit handlers or flushing
    // its buffered output a second time.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::execl(doscmd.c_str(), doscmd.c_str(), "/c child", nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string child;
  // The shell creates the file before echo writes to it, so the loop waits for contents, not for
  // existence. The deadline stops it if the program never starts.
  while ((child = testutil::ReadFile(dir / "pid")).empty() &&
         std::chrono::steady_clock::now() < deadline)
    ::usleep(10000);
  ASSERT_FALSE(child.empty());
  // Drops the line end: for "1234\n" the last other character is at 3, so erasing starts at 4.
  child.erase(child.find_last_not_of("\n") + 1);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The interpreter must catch the signal and exit by itself with 128 + 15 = 143. Had the signal
  // killed it directly, WIFEXITED would be false.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(testutil::ProcessEnded(child)) << child;
}

// An outside program run from a terminal gets the terminal: it reads what is typed instead of
// being stopped as a background job, even though it runs in a process group of its own.
TEST(DoscmdTimeout, ProgramOnTheTerminalReadsTheKeyboard) {
  TempDir dir;
  // forkpty gives the child a new session with the terminal as its standard streams and
  // controlling terminal; the parent types and reads through master.
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // putenv keeps the pointer and does not copy the text, so this string must live until execl
    // replaces the process.
    std::string drives = "UPSIEVE_DRIVES=D=" + dir.path();
    ::putenv(drives.data());
    ::chdir(dir.path().c_str());
    std::string doscmd = testutil::Bin("doscmd");
    ::execl(doscmd.c_str(), doscmd.c_str(), "/c sh -c \"read x; echo got:$x\"", nullptr);
    ::_exit(127);
  }
  const char typed[] = "hello\n";
  // The terminal holds the typed line until someone reads it, so it may be written before the
  // program has started. The size less one leaves out the terminating null.
  ASSERT_EQ(::write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The terminal may echo what is typed, so "hello" alone would prove nothing; only the program's
  // own answer contains "got:hello".
  while (seen.find("got:hello") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // A timeout or an interrupted wait returns to the loop condition, so the deadline is looked at
    // about every 200 milliseconds even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    // When the program's side of the terminal has closed, read returns an error on Linux, which
    // ends the loop just as an end of file does.
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // EXPECT lets a failed run go on to the steps below, which end the child, collect it and close
  // the terminal.
  EXPECT_NE(seen.find("got:hello"), std::string::npos) << seen;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
}

}  // namespace
