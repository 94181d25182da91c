// doscmd on names that are not what they seem: one file under two names, devices and FIFOs
// behind a name, and "/" in every place a path can stand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "doscmd/doscmd.h"
#include "platform/dos.h"
#include "platform/identity.h"
#include "tests/doscmd/shell.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// The real program, ended if it blocks: a line that waits on a FIFO or reads an endless device
// must fail the test, not hang the suite.
testutil::RunResult RunDoscmd(const TempDir& dir, const std::string& line,
                              const std::vector<std::string>& shell_prefix = {}) {
  std::string doscmd = testutil::Bin("doscmd");
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "10"};
  if (!shell_prefix.empty()) {
    // sh -c 'PREFIX; exec doscmd "/c LINE"' for limits the program must run under
    argv.insert(argv.end(),
                {"/bin/sh", "-c", shell_prefix[0] + "; exec \"$0\" \"$1\"", doscmd, "/c " + line});
  } else {
    argv.insert(argv.end(), {doscmd, "/c " + line});
  }
  return testutil::Run(argv, dir.path(), "", {"UPSIEVE_DRIVES=D=" + dir.path()});
}

bool MakeNode(const std::string& path, mode_t type, int major_number, int minor_number) {
  return ::mknod(path.c_str(), type | 0666, makedev(major_number, minor_number)) == 0;
}

mode_t TypeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// --- copy onto the same file ---------------------------------------------------------------

TEST(DoscmdCopy, TheSameFileUnderAnotherNameIsRefusedAndKept) {
  struct Case {
    const char* name;
    const char* line;
    // Besides the refusal itself, a path through a link may be refused as not found.
    bool through_link;
  } cases[] = {
      {"the same name in another case", "copy a.txt A.TXT", false},
      {"no target: the directory it is in", "copy a.txt", false},
      {"into the directory it is in, written with /", "copy a.txt /", false},
      {"a hard link", "copy a.txt hard.txt", false},
      {"the hard link the other way, into its directory", "copy hard.txt sub\\", false},
      {"a second drive on a linked root", "copy a.txt E:\\a.txt", false},
      {"a linked directory", "copy a.txt linked\\a.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    testutil::WriteFile(shell.dir / "a.txt", "precious contents");
    testutil::MakeDirs(shell.dir / "sub");
    ASSERT_EQ(::link((shell.dir / "a.txt").c_str(), (shell.dir / "hard.txt").c_str()), 0);
    ASSERT_EQ(::link((shell.dir / "a.txt").c_str(), (shell.dir / "sub/hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink(shell.dir.path().c_str(), (shell.dir / "linked").c_str()), 0);
    ASSERT_EQ(::symlink(shell.dir.path().c_str(), (shell.dir / "elink").c_str()), 0);
    // The second drive is made after its link exists, as a board's setting would find it.
    shell.sys =
        dos::MakeSystem("D=" + shell.dir.path() + ";E=" + (shell.dir / "elink"), shell.dir.path());

    EXPECT_EQ(shell.Run(c.line), 1);
    EXPECT_EQ(testutil::ReadFile(shell.dir / "a.txt"), "precious contents");
    const std::string refused = "File cannot be copied onto itself\r\n        0 file(s) copied\r\n";
    if (c.through_link && shell.out.text != refused) {
      EXPECT_NE(shell.out.text.find("Path not found"), std::string::npos) << shell.out.text;
    } else {
      EXPECT_EQ(shell.out.text, refused);
    }
  }
}

// --- a failed copy removes only what it made ----------------------------------------------

TEST(DoscmdCopy, AFailedCopyRemovesOnlyARegularFileItMade) {
  struct Case {
    const char* name;
    const char* target;
    const char* make;   // "" nothing, "old" a file with old contents, "full" a device, "fifo"
    mode_t type_after;  // 0: gone
    const char* message;
  } cases[] = {
      {"a new file cut short by the size limit", "new.bin", "", 0, "Write error on new.bin"},
      {"an old file cut short is not removed", "old.bin", "old", S_IFREG, "Write error on old.bin"},
      {"a character device is refused and stays", "full", "full", S_IFCHR,
       "Cannot create full: Access denied"},
      {"a FIFO is refused at once and stays", "fifo", "fifo", S_IFIFO,
       "Cannot create fifo: Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testutil::WriteFile(dir / "big.bin", std::string(200000, 'x'));
    const std::string target = dir / c.target;
    std::string make = c.make;
    if (make == "old") testutil::WriteFile(target, "old contents");
    if (make == "full" && !MakeNode(target, S_IFCHR, 1, 7)) continue;  // not allowed here
    if (make == "fifo") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
    }
    // A file-size limit makes the write fail part way; the signal it raises is ignored, so
    // the write returns an error instead.
    testutil::RunResult r =
        RunDoscmd(dir, std::string("copy big.bin ") + c.target, {"trap '' XFSZ; ulimit -f 64"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 file(s) copied"), std::string::npos) << r.out;
    EXPECT_EQ(TypeOf(target), c.type_after);
    EXPECT_EQ(testutil::ReadFile(dir / "big.bin").size(), 200000u);
  }
}

// --- what a search finds is what is copied ---------------------------------------------

TEST(DoscmdCopy, ALinkIsNotCopiedAsTheFileItLeadsTo) {
  Shell shell;
  testutil::WriteFile(shell.dir / "secret/key.txt", "not for callers");
  testutil::MakeDirs(shell.dir / "uploads");
  testutil::MakeDirs(shell.dir / "work");
  ASSERT_EQ(
      ::symlink((shell.dir / "secret/key.txt").c_str(), (shell.dir / "uploads/a.zip").c_str()), 0);
  testutil::WriteFile(shell.dir / "uploads/b.zip", "upload");
  EXPECT_EQ(shell.Run("copy uploads\\*.zip work"), 1);
  EXPECT_EQ(shell.out.text,
            "Cannot open uploads\\a.zip: Access denied\r\n        1 file(s) copied\r\n");
  EXPECT_FALSE(testutil::Exists(shell.dir / "work/a.zip"));
  EXPECT_EQ(testutil::ReadFile(shell.dir / "work/b.zip"), "upload");
}

// A check's upload is copied only while it is the file the check recorded: one renamed over
// since is not copied into the work directory as the caller's.
TEST(DoscmdCopy, TheChecksUploadIsCopiedOnlyAsRecorded) {
  Shell shell;
  testutil::MakeDirs(shell.dir / "work");
  const std::string upload = shell.dir / "uploads/GAME.EXE";
  testutil::WriteFile(upload, "the caller's program");
  dos::FileIdentity recorded;
  ASSERT_EQ(dos::IdentifyFileAt(upload, &recorded), dos::kOk);
  dos::ShareUploadIdentity(upload, recorded, "");
  EXPECT_EQ(shell.Run("copy uploads\\GAME.EXE work"), 0) << shell.out.text;
  EXPECT_EQ(testutil::ReadFile(shell.dir / "work/GAME.EXE"), "the caller's program");
  ASSERT_EQ(::unlink((shell.dir / "work/GAME.EXE").c_str()), 0);

  testutil::WriteFile(shell.dir / "OTHER", "another caller's program");
  ASSERT_EQ(::rename((shell.dir / "OTHER").c_str(), upload.c_str()), 0);
  shell.out.text.clear();
  int code = shell.Run("copy uploads\\GAME.EXE work");
  dos::ShareUploadIdentity("", {}, "");
  EXPECT_NE(code, 0);
  EXPECT_NE(shell.out.text.find("Cannot copy uploads\\GAME.EXE: the upload changed since it was "
                                "checked: another file is at its name"),
            std::string::npos)
      << shell.out.text;
  EXPECT_FALSE(testutil::Exists(shell.dir / "work/GAME.EXE"));
}

// --- no write goes through a link ------------------------------------------------------

// Every way doscmd writes a file meets a symbolic link at the name: the board's report linked
// to a file outside the board, a link to nothing, a link where copy puts a file. Each is
// refused, the link stays, and what it leads to is neither written nor made.
TEST(DoscmdLinks, NoWriteOrReadGoesThroughALinkAtTheName) {
  struct Case {
    const char* name;
    const char* line;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"output", "echo report >upsieve.rpt", doscmd::kExitCannotRun, "",
       "Cannot open upsieve.rpt for output: Access denied\r\n"},
      {"append", "echo report >>upsieve.rpt", doscmd::kExitCannotRun, "",
       "Cannot open upsieve.rpt for output: Access denied\r\n"},
      {"output to a link to nothing", "echo report >dangling.rpt", doscmd::kExitCannotRun, "",
       "Cannot open dangling.rpt for output: Access denied\r\n"},
      {"copy onto a link", "copy a.txt upsieve.rpt", 1,
       "Cannot create upsieve.rpt: Access denied\r\n        0 file(s) copied\r\n", ""},
      {"copy into a directory onto a link", "copy a.txt work", 1,
       "Cannot create D:\\work\\a.txt: Access denied\r\n        0 file(s) copied\r\n", ""},
      {"copy onto a link to nothing", "copy a.txt dangling.rpt", 1,
       "Cannot create dangling.rpt: Access denied\r\n        0 file(s) copied\r\n", ""},
      {"input", "sh -c \"cat\" <upsieve.rpt", doscmd::kExitCannotRun, "",
       "Cannot open upsieve.rpt: Access denied\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    testutil::WriteFile(shell.dir / "outside/victim.txt", "the sysop's file");
    testutil::WriteFile(shell.dir / "a.txt", "upload");
    testutil::MakeDirs(shell.dir / "work");
    const std::string victim = shell.dir / "outside/victim.txt";
    ASSERT_EQ(::symlink(victim.c_str(), (shell.dir / "upsieve.rpt").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (shell.dir / "work/a.txt").c_str()), 0);
    ASSERT_EQ(
        ::symlink((shell.dir / "outside/made.txt").c_str(), (shell.dir / "dangling.rpt").c_str()),
        0);
    EXPECT_EQ(shell.Run(c.line), c.code);
    EXPECT_EQ(shell.out.text, c.out);
    EXPECT_EQ(shell.err.text, c.err);
    EXPECT_EQ(testutil::ReadFile(victim), "the sysop's file");
    EXPECT_FALSE(testutil::Exists(shell.dir / "outside/made.txt"));
    EXPECT_EQ(TypeOf(shell.dir / "upsieve.rpt"), S_IFLNK);
    EXPECT_EQ(TypeOf(shell.dir / "work/a.txt"), S_IFLNK);
    EXPECT_EQ(TypeOf(shell.dir / "dangling.rpt"), S_IFLNK);
  }
}

// --- redirections only to and from files and NUL ------------------------------------------

TEST(DoscmdRedirection, FifosAndDevicesAreRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    const char* line;
    int code;
    const char* err;
  } cases[] = {
      {"output to a FIFO", "echo hi >fifo", doscmd::kExitCannotRun,
       "Cannot open fifo for output: Access denied\r\n"},
      {"append to a FIFO", "echo hi >>fifo", doscmd::kExitCannotRun,
       "Cannot open fifo for output: Access denied\r\n"},
      {"input from a FIFO", "sh -c \"cat\" <fifo", doscmd::kExitCannotRun,
       "Cannot open fifo: Access denied\r\n"},
      {"output to a device", "echo hi >full", doscmd::kExitCannotRun,
       "Cannot open full for output: Access denied\r\n"},
      {"input from an endless device", "sh -c \"cat\" <zero >out.txt", doscmd::kExitCannotRun,
       "Cannot open zero: Access denied\r\n"},
      {"input from the null device by its host name", "sh -c \"cat\" <hostnull",
       doscmd::kExitCannotRun, "Cannot open hostnull: Access denied\r\n"},
      {"NUL stays the null device for output", "echo hi >nul", 0, ""},
      {"NUL stays the null device for input", "sh -c \"cat\" <NUL", 0, ""},
  };
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  bool nodes = MakeNode(dir / "full", S_IFCHR, 1, 7) && MakeNode(dir / "zero", S_IFCHR, 1, 5) &&
               MakeNode(dir / "hostnull", S_IFCHR, 1, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    if (!nodes && line.find("fifo") == std::string::npos && line.find("nul") == std::string::npos)
      continue;  // no device nodes without the right to make them
    testutil::RunResult r = RunDoscmd(dir, line);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(TypeOf(dir / "fifo"), S_IFIFO);
  EXPECT_FALSE(testutil::Exists(dir / "out.txt"));  // nothing runs when an input is refused
}

// --- "/" and "\" are one separator everywhere --------------------------------------------

TEST(DoscmdPaths, SlashAndBackslashNameTheSameDosPath) {
  struct Case {
    const char* line;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"/bin/tool one", 0, "[D:bin/tool][one]", ""},
      {"\\bin\\tool two", 0, "[D:bin/tool][two]", ""},
      {"D:/BIN/TOOL three", 0, "[D:bin/tool][three]", ""},
      {"bin/tool four", 0, "[D:bin/tool][four]", ""},
      // The host's /bin/sh is not D:\bin\sh: it is not found.
      {"/bin/sh -c \"echo host\"", doscmd::kExitNotFound, "", "Bad command or file name\r\n"},
      {"/bin/tool five >/out/x.txt", 0, "", ""},
      {"copy /out/x.txt \\out\\y.txt >nul", 0, "", ""},
      {"md /out/sub", 0, "", ""},
  };
  Shell shell;
  testutil::WriteFile(shell.dir / "bin/tool",
                      "#!/bin/sh\nprintf '[D:bin/tool]'; printf '[%s]' \"$@\"\n");
  ::chmod((shell.dir / "bin/tool").c_str(), 0755);
  testutil::MakeDirs(shell.dir / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    shell.out.text.clear();
    shell.err.text.clear();
    EXPECT_EQ(shell.Run(c.line), c.code);
    EXPECT_EQ(shell.out.text, c.out);
    EXPECT_EQ(shell.err.text, c.err);
  }
  EXPECT_EQ(testutil::ReadFile(shell.dir / "out/x.txt"), "[D:bin/tool][five]");
  EXPECT_EQ(testutil::ReadFile(shell.dir / "out/y.txt"), "[D:bin/tool][five]");
  EXPECT_EQ(TypeOf(shell.dir / "out/sub"), S_IFDIR);
}

}  // namespace
