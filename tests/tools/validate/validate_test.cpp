// validate: one user's level changed in place, everything else left byte for byte, and the
// refusals that change nothing.
#include "tools/validate/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

TEST(ValidateSetLevel, ChangesOnlyTheNamedUser) {
  struct Case {
    std::string users;
    std::string user;
    int found;
    std::string result;
  } cases[] = {
      {"SYSOP 255\r\nGUEST 10\r\nBOB 20\r\n", "guest", 1, "SYSOP 255\r\nGUEST 40\r\nBOB 20\r\n"},
      {"SYSOP 255\nGUEST 10\n", "GUEST", 1, "SYSOP 255\nGUEST 40\n"},
      {"ROBIN   VALE\t 10  \r\nROBIN 5\r\n", "robin vale", 1, "ROBIN   VALE\t 40  \r\nROBIN 5\r\n"},
      // The whole name: JOHN is never JOHN DOE, nor JOHN DOE JOHN.
      {"JOHN 20\r\nJOHN DOE 20\r\n", "JOHN DOE", 1, "JOHN 20\r\nJOHN DOE 40\r\n"},
      {"JOHN DOE 20\r\nJOHN 20\r\n", "JOHN", 1, "JOHN DOE 20\r\nJOHN 40\r\n"},
      {"GUEST 10", "GUEST", 1, "GUEST 40"},  // no line end at the end stays so
      {"GUESTS 10\r\nXGUEST 1\r\n", "GUEST", 0, "GUESTS 10\r\nXGUEST 1\r\n"},
      {"GUEST\r\nGUEST abc\r\n", "GUEST", 0, "GUEST\r\nGUEST abc\r\n"},
      {"GUEST 10\r\nguest 30\r\n", "Guest", 2, "GUEST 40\r\nguest 40\r\n"},
      {"", "GUEST", 0, ""},
      // A byte order mark from the sysop's editor is no part of the first name, and stays.
      {"\xEF\xBB\xBFGUEST 10\r\n", "GUEST", 1, "\xEF\xBB\xBFGUEST 40\r\n"},
      // A line in another layout names no one: the drop fails, and is told.
      {"GUEST,20\r\n", "GUEST", 0, "GUEST,20\r\n"},
  };
  for (const Case& c : cases) {
    std::string changed;
    EXPECT_EQ(validate::SetLevel(c.users, c.user, 40, &changed), c.found) << c.users;
    EXPECT_EQ(changed, c.result) << c.users;
  }
}

TEST(ValidateArgs, LevelAndUser) {
  // Levels run from 0 to 255 and the option letter may be in either case. "/Alice" becomes the
  // user because "/A5" follows it as the level, while "/Axx" in last place is refused as a level.
  // Several words of a name are joined by one blank.
  struct Case {
    std::vector<std::string> args;
    std::string problem_start;  // "" when accepted
    std::string user;
    int level;
  } cases[] = {
      {{"GUEST", "/A40"}, "", "GUEST", 40},
      {{"GUEST", "/a0"}, "", "GUEST", 0},
      {{"JOHN", "DOE", "/A255"}, "", "JOHN DOE", 255},
      {{"/Alice", "/A5"}, "", "/Alice", 5},
      {{"GUEST", "/Axx"}, "Access level is not a number", "", 0},
      {{"GUEST", "/A"}, "Access level is not a number", "", 0},
      {{"GUEST", "/A256"}, "Access level is not a number", "", 0},
      {{"GUEST", "/A-1"}, "Access level is not a number", "", 0},
      {{"GUEST"}, "No access level given", "", 0},
      {{"/A40"}, "No user given", "", 0},
  };
  for (const Case& c : cases) {
    validate::Request request;
    std::string problem = validate::ParseArgs(c.args, &request);
    // An empty problem_start matches any text, so accepted rows need the exact comparison below as
    // well.
    EXPECT_EQ(problem.rfind(c.problem_start, 0), 0u) << problem;
    if (c.problem_start.empty()) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(request.user, c.user);
      EXPECT_EQ(request.level, c.level);
    }
  }
}

TEST(ValidateRun, ReplacesTheFileOrLeavesItAlone) {
  TempDir dir;
  const std::string users = "SYSOP 255\r\nGUEST 10\r\nBOB 20\r\n";
  testutil::WriteFile(dir / "users.lst", users);
  // The rows share one file and run in order. The two refusals come first and must leave the
  // original text, which the last row then changes. Code 1 means no such user, 2 a bad argument.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string after;
  } cases[] = {
      {{"NOBODY", "/A40"}, 1, users},
      {{"GUEST", "/Afourty"}, 2, users},
      {{"GUEST", "/A40"}, 0, "SYSOP 255\r\nGUEST 40\r\nBOB 20\r\n"},
  };
  for (const Case& c : cases) {
    validate::ValidateRun run{dir / "users.lst"};
    EXPECT_EQ(validate::ValidateMain(run, c.args), c.code) << run.err;
    EXPECT_EQ(testutil::ReadFile(dir / "users.lst"), c.after);
    // No users.lst.new may remain, whether the run changed the file or refused.
    EXPECT_FALSE(testutil::Exists(dir / "users.lst.new"));
  }
  validate::ValidateRun missing{dir / "nofile.lst"};
  EXPECT_EQ(validate::ValidateMain(missing, {"GUEST", "/A40"}), 1);
  EXPECT_NE(missing.err.find("Cannot read the users file"), std::string::npos);
  // A missing users file is an error and must not be created by the attempt.
  EXPECT_FALSE(testutil::Exists(dir / "nofile.lst"));
}

// The users file as the setting names it (board/users.lst) and as it really is: the file
// itself, a link to a file elsewhere (the sysop's: the real file is changed in its own
// directory, the link kept), read-only, missing, or something that is no file. Each run goes
// through the real program, ended should it block. No lock file or temporary is left anywhere.
TEST(ValidateProgram, EveryKindOfUsersFile) {
  const std::string before = "SYSOP 255\r\nGUEST 10\r\n";
  const std::string after = "SYSOP 255\r\nGUEST 40\r\n";
  struct Case {
    const char* kind;
    int code;
    const char* err;  // start of standard error
    bool changed;     // the real file holds the new level
  } cases[] = {
      {"a plain file", 0, "", true},
      {"a link to a file elsewhere", 0, "", true},
      {"a relative link", 0, "", true},
      {"a read-only file", 1, "The users file cannot be written: ", false},
      {"a link to a read-only file", 1, "The users file cannot be written: ", false},
      {"missing", 1, "Cannot read the users file ", false},
      {"a link to nothing", 1, "Cannot read the users file ", false},
      {"a FIFO", 1, "The users file cannot be written: ", false},
      {"a directory", 1, "The users file cannot be written: ", false},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string kind = c.kind;
    const std::string named = dir / "board/users.lst";
    const std::string real =
        kind.find("link") != std::string::npos ? dir / "real/users.lst" : named;
    testutil::MakeDirs(dir / "board");
    testutil::MakeDirs(dir / "real");
    const mode_t mode = kind.find("read-only") != std::string::npos ? 0444 : 0640;
    if (kind == "a FIFO") {
      ASSERT_EQ(::mkfifo(named.c_str(), 0666), 0);
    } else if (kind == "a directory") {
      testutil::MakeDirs(named);
    } else if (kind != "missing" && kind != "a link to nothing") {
      testutil::WriteFile(real, before);
      ASSERT_EQ(::chmod(real.c_str(), mode), 0);
      // As root, the board's own user must keep the file.
      if (root) {
        ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0);
      }
    }
    std::string link_text;
    if (kind == "a relative link") link_text = "../real/users.lst";
    if (kind.find("link") != std::string::npos && link_text.empty()) link_text = real;
    if (!link_text.empty()) {
      ASSERT_EQ(::symlink(link_text.c_str(), named.c_str()), 0);
    }

    testutil::RunResult r = testutil::Run(
        {"/usr/bin/timeout", "-s", "KILL", "10", testutil::Bin("validate"), "GUEST", "/A40"},
        dir.path(), "", {"UPSIEVE_USERS=" + named});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;

    struct stat st;
    if (!link_text.empty()) {
      ASSERT_EQ(::lstat(named.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
      char text[256] = {};
      ASSERT_GT(::readlink(named.c_str(), text, sizeof text - 1), 0);
      EXPECT_EQ(std::string(text), link_text);
    }
    if (kind == "missing" || kind == "a link to nothing") {
      EXPECT_FALSE(testutil::Exists(real)) << "no users file made";
    } else if (kind != "a FIFO" && kind != "a directory") {
      EXPECT_EQ(testutil::ReadFile(real), c.changed ? after : before);
      ASSERT_EQ(::lstat(real.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, mode);
      if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
      }
    }
    // Nothing else is left beside either name: no lock file, no temporary, no stray file.
    EXPECT_EQ(
        testutil::ListDir(dir / "board"),
        (kind == "missing" ? std::vector<std::string>{} : std::vector<std::string>{"users.lst"}));
    EXPECT_EQ(testutil::ListDir(dir / "real"), (real == named || kind == "a link to nothing"
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"users.lst"}));
  }
}

TEST(ValidateProgram, UsersFileFromTheSettingOrHere) {
  TempDir dir;
  testutil::WriteFile(dir / "users.lst", "GUEST 10\n");
  testutil::WriteFile(dir / "other.lst", "GUEST 10\n");
  // The empty setting counts as unset, so users.lst in the working directory is used.
  testutil::RunResult here = testutil::Run({testutil::Bin("validate"), "GUEST", "/A40"}, dir.path(),
                                           "", {"UPSIEVE_USERS="});
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(testutil::ReadFile(dir / "users.lst"), "GUEST 40\n");
  // No working directory is given here, so the full path in the setting alone must lead to
  // other.lst. The name and the option are in lower case on purpose: both must still match.
  testutil::RunResult set = testutil::Run({testutil::Bin("validate"), "guest", "/a5"}, "", "",
                                          {"UPSIEVE_USERS=" + (dir / "other.lst")});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(testutil::ReadFile(dir / "other.lst"), "GUEST 5\n");
  EXPECT_EQ(testutil::Run({testutil::Bin("validate"), "--help"}).exit_code, 0);
}

}  // namespace
