#include "upsieve/run/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

using upsieve::Config;

std::vector<std::string> Fields(const Config& c) {
  return {c.BbsDirectory, c.CommentFile,     c.BadFileList,
          c.InsertFile,   c.AccessDropLevel, c.SysopMailbox};
}

struct LoadCase {
  const char* name;
  std::string file;
  std::vector<std::string> fields;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string k300 = std::string(150, 'a') + std::string(150, 'b');

class LoadConfigTable : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfigTable, FillsTheSixFields) {
  const LoadCase& c = GetParam();
  Harness h;
  testutil::WriteFile(h.dir / "upsieve.CFG", c.file);
  upsieve::Run& run = h.NewRun();
  upsieve::LoadConfig(run);
  EXPECT_EQ(Fields(run.config), c.fields);
  EXPECT_EQ(h.Row(1), Padded("")) << "nothing is shown";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LoadConfigTable,
    testing::Values(
        LoadCase{"six_lines",
                 "D:\\BBS\r\nD:\\C.TXT\r\nD:\\B.LST\r\nD:\\I.TXT\r\n40\r\nSYSOP\r\n",
                 {"D:\\BBS", "D:\\C.TXT", "D:\\B.LST", "D:\\I.TXT", "40", "SYSOP"}},
        LoadCase{"none_is_kept_as_typed",
                 "D:\\BBS\r\nnone\r\nNONE\r\n NONE\r\nNone\r\nNONE \r\n",
                 {"D:\\BBS", "none", "NONE", " NONE", "None", "NONE "}},
        LoadCase{"lf_only_lines_are_one_field",
                 "D:\\BBS\nC.TXT\nB.LST\n",
                 {"D:\\BBS\nC.TXT\nB.LST\n", "", "", "", "", ""}},
        LoadCase{"lf_only_then_cr", "A\nB\rC\r\n", {"A\nB", "C", "", "", "", ""}},
        LoadCase{"three_lines", "D:\\BBS\r\nC\r\nB\r\n", {"D:\\BBS", "C", "B", "", "", ""}},
        LoadCase{"ctrl_z_in_line_3",
                 "A\r\nB\r\nC1\x1a"
                 "C2\r\nD\r\nE\r\nF\r\n",
                 {"A", "B", "C1", "", "", ""}},
        LoadCase{"line_1_of_300",
                 k300 + "\r\nLINE2\r\n3\r\n4\r\n5\r\n6\r\n",
                 {k300.substr(0, 255), "LINE2", "3", "4", "5", "6"}},
        LoadCase{"cr_alone_ends_a_line", "A\rB\rC\r", {"A", "B", "C", "", "", ""}},
        LoadCase{"only_one_lf_belongs_to_the_end", "A\r\n\nB\r\n", {"A", "\nB", "", "", "", ""}},
        LoadCase{"empty_lines", "\r\n\r\nX\r\n\r\n\r\n\r\n", {"", "", "X", "", "", ""}},
        LoadCase{"empty_file", "", {"", "", "", "", "", ""}},
        LoadCase{
            "last_line_without_cr", "A\r\nB\r\nC\r\nD\r\nE\r\nF", {"A", "B", "C", "D", "E", "F"}},
        LoadCase{
            "seven_lines", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n", {"1", "2", "3", "4", "5", "6"}}),
    [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(SaveConfig, WritesSixCrLfLinesThatLoadBackTheSame) {
  Harness h;
  upsieve::Run& run = h.NewRun();
  run.config = Config{"D:\\BBS", "", "none", "D:\\INS.TXT", "", "ROBIN VALE"};
  ASSERT_TRUE(upsieve::SaveConfig(run));
  EXPECT_EQ(testutil::ReadFile(h.dir / "upsieve.CFG"),
            "D:\\BBS\r\n\r\nnone\r\nD:\\INS.TXT\r\n\r\nROBIN VALE\r\n");
  upsieve::Run& again = h.NewRun();
  upsieve::LoadConfig(again);
  EXPECT_EQ(Fields(again.config), Fields(run.config));
}

TEST(SaveConfig, ReplacesAnOldFileOfAnyCase) {
  Harness h;
  testutil::WriteFile(h.dir / "UPSIEVE.CFG", "OLD\r\n");
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "NEW";
  ASSERT_TRUE(upsieve::SaveConfig(run));
  upsieve::Run& again = h.NewRun();
  upsieve::LoadConfig(again);
  EXPECT_EQ(again.config.BbsDirectory, "NEW");
}

TEST(SaveConfig, AFailedSaveReportsFailureAndClearsTheStatus) {
  Harness h;
  testutil::MakeDirs(h.dir / "upsieve.CFG");
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:\\BBS";
  EXPECT_FALSE(upsieve::SaveConfig(run));
  EXPECT_EQ(h.sys.io_status, 0);
}

TEST(LoadConfig, AFileThatCannotBeReadIsDefective) {
  Harness h;
  testutil::MakeDirs(h.dir / "upsieve.CFG");
  upsieve::Run& run = h.NewRun();
  EXPECT_EQ(StopCode([&] { upsieve::LoadConfig(run); }), upsieve::kExitNotConfigured);
  EXPECT_EQ(h.Row(1), Padded("Defective config file... Please type UPSIEVE /C"));
  EXPECT_EQ(h.con.column, 1);
  EXPECT_EQ(h.con.row, 2);
}

// The files the settings name may be links the sysop put there: each setting then names the
// file the link leads to, so every command reads the real file; other settings stay as typed.
TEST(LoadConfig, SettingsNamingLinksNameTheRealFiles) {
  Harness h;
  testutil::WriteFile(h.dir / "ads/comment.txt", "ours");
  testutil::WriteFile(h.dir / "ads/bad.lst", "*.AD");
  ASSERT_EQ(symlink("ads/comment.txt", (h.dir / "COMMENT.TXT").c_str()), 0);
  ASSERT_EQ(symlink((h.dir / "ads/bad.lst").c_str(), (h.dir / "BAD.LST").c_str()), 0);
  ASSERT_EQ(symlink("ads/none.txt", (h.dir / "GONE.TXT").c_str()), 0);
  testutil::WriteFile(h.dir / "adsdir/bbsad.txt", "ad");
  ASSERT_EQ(symlink("adsdir", (h.dir / "adlink").c_str()), 0);
  testutil::WriteFile(
      h.dir / "upsieve.CFG",
      "D:\\\r\nD:\\COMMENT.TXT\r\nD:\\adlink\\bbsad.txt\r\nD:\\GONE.TXT\r\n10\r\nSYSOP\r\n");
  upsieve::Run& run = h.NewRun();
  upsieve::LoadConfig(run);
  EXPECT_EQ(run.config.CommentFile, "D:\\ads\\comment.txt");
  EXPECT_EQ(run.config.BadFileList, "D:\\adsdir\\bbsad.txt") << "a link on the way";
  EXPECT_EQ(run.config.InsertFile, "D:\\GONE.TXT")
      << "a link to nothing is left for the set-up check";
  EXPECT_EQ(run.config.AccessDropLevel, "10");
}

}  // namespace
}  // namespace upsieve_test
