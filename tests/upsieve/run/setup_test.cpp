// The set-up check in-process: which outside programs the settings need, and which sysop's files
// must open, so a step switched off by "NONE" asks for nothing.
#include "upsieve/run/setup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <tuple>

#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

struct SetUpCase {
  const char* name;
  const char* missing_program;  // taken off PATH ("" for none)
  upsieve::Config config;
  const char* fault;  // the start of setting + " " + reason; "" when the set-up is sound
};

void PrintTo(const SetUpCase& c, std::ostream* os) {
  *os << c.name;
}

const upsieve::Config kAll = {"D:", "D:\\AD.TXT", "D:\\BAD.LST", "D:\\INS.TXT", "10", "SYSOP"};

upsieve::Config With(std::string upsieve::Config::*field, std::string value) {
  upsieve::Config c = kAll;
  c.*field = std::move(value);
  return c;
}

upsieve::Config ZipStepsOff() {
  upsieve::Config c = kAll;
  c.CommentFile = c.BadFileList = c.InsertFile = "NONE";
  return c;
}

class SetUpTable : public testing::TestWithParam<SetUpCase> {};

TEST_P(SetUpTable, NamesTheFirstFault) {
  const SetUpCase& c = GetParam();
  Harness h;
  for (const char* file : {"AD.TXT", "BAD.LST", "INS.TXT"}) testutil::WriteFile(h.dir / file, "x");
  testutil::WriteFile(h.dir / "users.lst", "GUEST 20\r\n");
  testutil::MakeDirs(h.dir / "ELSE");
  if (*c.missing_program) std::remove((h.tools / c.missing_program).c_str());
  upsieve::Run& run = h.NewRun();
  run.config = c.config;
  upsieve::SetUpFault fault = upsieve::FindSetUpFault(run);
  std::string said = fault.setting.empty() ? "" : fault.setting + " " + fault.reason;
  EXPECT_EQ(said.rfind(c.fault, 0), 0u) << said;
  EXPECT_EQ(said.empty(), std::string(c.fault).empty()) << said;
  EXPECT_TRUE(h.starter.commands.empty()) << "the check runs nothing";
  // The scanner is asked last, and only when everything before it is sound.
  EXPECT_EQ(h.starter.ready_probes, said.empty() ? 1 : 0);
  EXPECT_FALSE(testutil::Exists(h.dir / "upsieve.rpt")) << "nothing is made";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SetUpTable,
    testing::Values(
        SetUpCase{"all_sound", "", kAll, ""},
        SetUpCase{"pkzip_missing", "pkzip", kAll, "PATH holds no program pkzip"},
        SetUpCase{"pkzip_missing_with_no_zip_step", "pkzip", ZipStepsOff(), ""},
        SetUpCase{"slmail_missing", "slmail", kAll, "PATH holds no program slmail"},
        SetUpCase{"slmail_missing_without_mail", "slmail",
                  With(&upsieve::Config::SysopMailbox, "NONE"), ""},
        SetUpCase{"validate_missing", "validate", kAll, "PATH holds no program validate"},
        SetUpCase{"validate_missing_without_a_drop", "validate",
                  With(&upsieve::Config::AccessDropLevel, "NONE"), ""},
        SetUpCase{"treeax_missing", "treeax", ZipStepsOff(), "PATH holds no program treeax"},
        SetUpCase{"pkunzip_missing", "pkunzip", ZipStepsOff(), "PATH holds no program pkunzip"},
        SetUpCase{"comment_missing", "", With(&upsieve::Config::CommentFile, "D:\\NO.TXT"),
                  "CommentFile D:\\NO.TXT cannot be read: File not found"},
        SetUpCase{"comment_lower_case_none_is_a_file", "",
                  With(&upsieve::Config::CommentFile, "none"), "CommentFile none cannot be read"},
        SetUpCase{"insert_a_directory", "", With(&upsieve::Config::InsertFile, "D:\\ELSE"),
                  "InsertFile D:\\ELSE is a directory: it must name a file"},
        // Each fault names its real cause.
        SetUpCase{"comment_missing_with_a_long_name", "",
                  With(&upsieve::Config::CommentFile, "D:\\VERYLONGCOMMENT.TXT"),
                  "CommentFile D:\\VERYLONGCOMMENT.TXT cannot be read: File not found"},
        SetUpCase{"comment_on_a_drive_the_map_lacks", "",
                  With(&upsieve::Config::CommentFile, "E:\\AD.TXT"),
                  "UPSIEVE_DRIVES maps no drive E:, which CommentFile names"},
        SetUpCase{"board_on_a_drive_the_map_lacks", "", With(&upsieve::Config::BbsDirectory, "F:"),
                  "UPSIEVE_DRIVES maps no drive F:, which BbsDirectory names"},
        SetUpCase{"lines_that_end_in_a_line_feed", "",
                  With(&upsieve::Config::BbsDirectory, "D:\nD:\\AD.TXT\nD:\\BAD.LST\n"),
                  "upsieve.CFG has lines that end in a line feed alone"},
        SetUpCase{"level_too_long", "",
                  With(&upsieve::Config::AccessDropLevel, std::string(240, '9')),
                  "AccessDropLevel makes a command"},
        // The access drop gives a level from 0 to 255; anything else would fail at the drop.
        SetUpCase{"level_a_word", "", With(&upsieve::Config::AccessDropLevel, "ten"),
                  "AccessDropLevel ten is not an access level"},
        SetUpCase{"level_over_255", "", With(&upsieve::Config::AccessDropLevel, "300"),
                  "AccessDropLevel 300 is not an access level"},
        SetUpCase{"level_256", "", With(&upsieve::Config::AccessDropLevel, "256"),
                  "AccessDropLevel 256 is not an access level"},
        SetUpCase{"level_negative", "", With(&upsieve::Config::AccessDropLevel, "-1"),
                  "AccessDropLevel -1 is not an access level"},
        SetUpCase{"level_with_a_blank", "", With(&upsieve::Config::AccessDropLevel, "10 "),
                  "AccessDropLevel 10  is not an access level"},
        SetUpCase{"level_empty", "", With(&upsieve::Config::AccessDropLevel, ""),
                  "AccessDropLevel  is not an access level"},
        SetUpCase{"level_255", "", With(&upsieve::Config::AccessDropLevel, "255"), ""},
        SetUpCase{"level_0", "", With(&upsieve::Config::AccessDropLevel, "0"), ""},
        // The stages find the board through BbsDirectory, the work directory and the report
        // lie in the directory the check runs in: one directory.
        SetUpCase{"board_directory_elsewhere", "", With(&upsieve::Config::BbsDirectory, "D:\\ELSE"),
                  "BbsDirectory D:\\ELSE is "},
        SetUpCase{"board_directory_missing", "", With(&upsieve::Config::BbsDirectory, "D:\\GONE"),
                  "BbsDirectory D:\\GONE names no directory; set it to D:\\ with upsieve /c"},
        SetUpCase{"board_directory_as_the_root", "", With(&upsieve::Config::BbsDirectory, "D:\\"),
                  ""}),
    [](const testing::TestParamInfo<SetUpCase>& p) { return std::string(p.param.name); });

// What the table's harness does not hold: the users file, the report, the scanner's answer.
TEST(SetUp, TheUsersFileTheReportAndTheScannerAreTheBoards) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    const char* fault;
  };
  const Case cases[] = {
      {"users_file_missing", [](Harness& h) { std::remove((h.dir / "users.lst").c_str()); },
       "users.lst cannot be read: File not found"},
      {"users_file_a_directory",
       [](Harness& h) {
         std::remove((h.dir / "users.lst").c_str());
         testutil::MakeDirs(h.dir / "users.lst");
       },
       "users.lst cannot be read: Access denied"},
      {"users_file_named_by_the_setting",
       [](Harness& h) {
         testutil::WriteFile(h.dir / "levels.txt", "GUEST 20\r\n");
         std::remove((h.dir / "users.lst").c_str());
         setenv("UPSIEVE_USERS", "levels.txt", 1);
       },
       ""},
      {"users_file_the_setting_names_missing",
       [](Harness&) { setenv("UPSIEVE_USERS", "/nonexistent/levels.txt", 1); },
       "UPSIEVE_USERS /nonexistent/levels.txt cannot be read: File not found"},
      {"report_a_directory", [](Harness& h) { testutil::MakeDirs(h.dir / "upsieve.rpt"); },
       "upsieve.rpt in the board directory cannot be written"},
      {"scanner_not_ready",
       [](Harness& h) {
         h.starter.ready_exit_code = 2;
         h.starter.ready_output =
             "scan: not ready: UPSIEVE_CLAMD=/run/clamd.sock cannot be used: Connection "
             "refused; start clamd there\r\n";
       },
       "UPSIEVE_CLAMD=/run/clamd.sock cannot be used: Connection refused; start clamd there"},
      {"scanner_silent", [](Harness& h) { h.starter.ready_exit_code = 139; },
       "scan did not say it could check anything (exit code 139)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const char* file : {"AD.TXT", "BAD.LST", "INS.TXT"})
      testutil::WriteFile(h.dir / file, "x");
    testutil::WriteFile(h.dir / "users.lst", "GUEST 20\r\n");
    unsetenv("UPSIEVE_USERS");
    c.arrange(h);
    upsieve::Run& run = h.NewRun();
    run.config = kAll;
    upsieve::SetUpFault fault = upsieve::FindSetUpFault(run);
    unsetenv("UPSIEVE_USERS");
    std::string said = fault.setting.empty() ? "" : fault.setting + " " + fault.reason;
    EXPECT_EQ(said.rfind(c.fault, 0), 0u) << said;
    EXPECT_EQ(said.empty(), std::string(c.fault).empty()) << said;
    EXPECT_TRUE(h.starter.commands.empty());
  }
}

// The host's limits: a check needs some descriptors and processes, and says which is short.
TEST(SetUp, LimitsTooLowForACheckAreNamed) {
  for (auto [resource, value, fault] :
       {std::tuple{RLIMIT_NOFILE, rlim_t{40}, "the open file limit (ulimit -n) 40 is too low"},
        std::tuple{RLIMIT_NPROC, rlim_t{3}, "the process limit (ulimit -u) 3 is too low"}}) {
    SCOPED_TRACE(fault);
    Harness h;
    upsieve::Run& run = h.NewRun();
    run.config = kAll;
    struct rlimit old;
    ASSERT_EQ(getrlimit(resource, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = value;
    ASSERT_EQ(setrlimit(resource, &low), 0);
    upsieve::SetUpFault found = upsieve::FindSetUpFault(run);
    ASSERT_EQ(setrlimit(resource, &old), 0);
    std::string said = found.setting + " " + found.reason;
    EXPECT_EQ(said.rfind(fault, 0), 0u) << said;
  }
}

// The comment file's bound is the zip comment's: 65,535 bytes pass, one more does not.
TEST(SetUp, TheCommentFileHoldsAtMost65535Bytes) {
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}}) {
    Harness h;
    for (const char* file : {"BAD.LST", "INS.TXT"}) testutil::WriteFile(h.dir / file, "x");
    testutil::WriteFile(h.dir / "users.lst", "GUEST 20\r\n");
    testutil::WriteFile(h.dir / "AD.TXT", std::string(size, 'c'));
    upsieve::Run& run = h.NewRun();
    run.config = kAll;
    upsieve::SetUpFault fault = upsieve::FindSetUpFault(run);
    EXPECT_EQ(fault.setting.empty(), size == 65535) << size << ": " << fault.reason;
  }
}

// The fault stops the run with its one line, before anything: no command, no file.
TEST(SetUp, AFaultStopsWithSixAndOneLine) {
  Harness h;
  upsieve::Run& run = h.NewRun();
  run.config = kAll;
  EXPECT_EQ(StopCode([&] { upsieve::CheckSetUp(run); }), upsieve::kExitNotConfigured);
  EXPECT_EQ(h.Row(1).rfind("Not set up: CommentFile D:\\AD.TXT cannot be read: File not found", 0),
            0u)
      << h.Row(1);
  EXPECT_TRUE(h.starter.commands.empty());
}

}  // namespace
}  // namespace upsieve_test
