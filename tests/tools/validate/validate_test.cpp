// validate: one user's level changed in place, everything else left byte for byte, and the
// refusals that change nothing.
#include "tools/validate/validate.h"

#include <gtest/gtest.h>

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
      {"GUEST 10", "GUEST", 1, "GUEST 40"},  // no line end at the end stays so
      {"GUESTS 10\r\nXGUEST 1\r\n", "GUEST", 0, "GUESTS 10\r\nXGUEST 1\r\n"},
      {"GUEST\r\nGUEST abc\r\n", "GUEST", 0, "GUEST\r\nGUEST abc\r\n"},
      {"GUEST 10\r\nguest 30\r\n", "Guest", 2, "GUEST 40\r\nguest 40\r\n"},
      {"", "GUEST", 0, ""},
  };
  for (const Case& c : cases) {
    std::string changed;
    EXPECT_EQ(validate::SetLevel(c.users, c.user, 40, &changed), c.found) << c.users;
    EXPECT_EQ(changed, c.result) << c.users;
  }
}

TEST(ValidateArgs, LevelAndUser) {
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
    EXPECT_FALSE(testutil::Exists(dir / "users.lst.new"));
  }
  validate::ValidateRun missing{dir / "nofile.lst"};
  EXPECT_EQ(validate::ValidateMain(missing, {"GUEST", "/A40"}), 1);
  EXPECT_NE(missing.err.find("Cannot read the users file"), std::string::npos);
  EXPECT_FALSE(testutil::Exists(dir / "nofile.lst"));
}

TEST(ValidateProgram, UsersFileFromTheSettingOrHere) {
  TempDir dir;
  testutil::WriteFile(dir / "users.lst", "GUEST 10\n");
  testutil::WriteFile(dir / "other.lst", "GUEST 10\n");
  testutil::RunResult here = testutil::Run({testutil::Bin("validate"), "GUEST", "/A40"}, dir.path(),
                                           "", {"UPSIEVE_USERS="});
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(testutil::ReadFile(dir / "users.lst"), "GUEST 40\n");
  testutil::RunResult set = testutil::Run({testutil::Bin("validate"), "guest", "/a5"}, "", "",
                                          {"UPSIEVE_USERS=" + (dir / "other.lst")});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(testutil::ReadFile(dir / "other.lst"), "GUEST 5\n");
  EXPECT_EQ(testutil::Run({testutil::Bin("validate"), "--help"}).exit_code, 0);
}

}  // namespace
