// The real program, started as UPSIEVE starts it: from a directory of drive D:, the answer
// redirected from a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/treeax/fixture.h"

namespace treeax_test {
namespace {

using testutil::Bin;
using testutil::Exists;

using testutil::TempDir;
using testutil::WriteFile;

class EndToEnd : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"UPSIEVE_DRIVES=D=" + tmp.path()}; }
  TempDir tmp;
};

TEST_F(EndToEnd, RemovesTheWorkDirectoryWithTheAnswerFromAFile) {
  WriteFile(tmp / "BBS/upsieve/FOO.ZIP", "zip");
  WriteFile(tmp / "BBS/upsieve/SUB/README.TXT", "text");
  WriteFile(tmp / "OUT/KEEP.TXT", "keep");
  symlink((tmp / "OUT").c_str(), (tmp / "BBS/upsieve/SUB/OUTLINK").c_str());
  auto r = testutil::Run({Bin("treeax"), "upsieve"}, tmp / "BBS", "Y\r\n", Env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kIdLine + Dos("\a\nDelete directory D:\\BBS\\UPSIEVE ? (Y/N): \n\n"));
  // The three files are FOO.ZIP, README.TXT and the link OUTLINK, which goes as an entry of SUB
  // without being followed.
  EXPECT_EQ(r.out, Dos("  D:\\BBS\\UPSIEVE\\SUB ... deleted.\n  D:\\BBS\\UPSIEVE ... deleted.\n\n"
                       "3 files and 2 directories deleted\n"));
  EXPECT_FALSE(Exists(tmp / "BBS/upsieve"));
  EXPECT_TRUE(Exists(tmp / "OUT/KEEP.TXT"));
}

TEST_F(EndToEnd, InputEndingBeforeAnAnswerDeletesNothing) {
  WriteFile(tmp / "T/F.TXT", "x");
  auto r = testutil::Run({Bin("treeax"), "T"}, tmp.path(), "", Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Exists(tmp / "T/F.TXT"));
}

TEST_F(EndToEnd, ACopyUnderAnotherNameNamesItself) {
  std::string wiper = tmp / "wiper";
  // The link gives the same binary another argv[0]; the usage line follows it, while the
  // identification line still says TREEAX.
  ASSERT_EQ(symlink(Bin("treeax").c_str(), wiper.c_str()), 0);
  auto r = testutil::Run({wiper}, tmp.path(), "", Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kIdLine + Dos("\n  Usage:  wiper dirname\n"));
}

TEST_F(EndToEnd, RefusesTheCurrentDirectory) {
  testutil::MakeDirs(tmp / "A/B");
  // From A\B the name ".." means D:\A, which holds the current directory. The refusal comes before
  // the question, so the "y" changes nothing.
  auto r = testutil::Run({Bin("treeax"), ".."}, tmp / "A/B", "y", Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kIdLine + Dos("\a\nDirectory to be deleted is D:\\A\nCurrent directory is "
                                 "D:\\A\\B\nMove out of D:\\A and re-execute treeax command\n"));
  EXPECT_TRUE(Exists(tmp / "A/B"));
}

}  // namespace
}  // namespace treeax_test
