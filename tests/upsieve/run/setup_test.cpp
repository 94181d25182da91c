// The set-up check in-process: which outside programs the settings need, and which sysop's files
// must open, so a step switched off by "NONE" asks for nothing.
#include "upsieve/run/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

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
  if (*c.missing_program) std::remove((h.tools / c.missing_program).c_str());
  upsieve::Run& run = h.NewRun();
  run.config = c.config;
  upsieve::SetUpFault fault = upsieve::FindSetUpFault(run);
  std::string said = fault.setting.empty() ? "" : fault.setting + " " + fault.reason;
  EXPECT_EQ(said.rfind(c.fault, 0), 0u) << said;
  EXPECT_EQ(said.empty(), std::string(c.fault).empty()) << said;
  EXPECT_TRUE(h.starter.commands.empty()) << "the check runs nothing";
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
        SetUpCase{"insert_a_directory", "", With(&upsieve::Config::InsertFile, "D:\\"),
                  "InsertFile D:\\ cannot be read"},
        SetUpCase{"level_too_long", "",
                  With(&upsieve::Config::AccessDropLevel, std::string(240, '9')),
                  "AccessDropLevel makes a command"}),
    [](const testing::TestParamInfo<SetUpCase>& p) { return std::string(p.param.name); });

// The comment file's bound is the zip comment's: 65,535 bytes pass, one more does not.
TEST(SetUp, TheCommentFileHoldsAtMost65535Bytes) {
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}}) {
    Harness h;
    for (const char* file : {"BAD.LST", "INS.TXT"}) testutil::WriteFile(h.dir / file, "x");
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
