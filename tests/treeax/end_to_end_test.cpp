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

// Through the command interpreter, as UPSIEVE runs it: a wildcard written inside double quotes
// stays literal (the interpreter tells TREEAX which words were quoted), an unquoted one expands.
TEST_F(EndToEnd, AQuotedWildcardFromTheInterpreterStaysLiteral) {
  WriteFile(tmp / "W/ONLY1/KEEP.TXT", "keep");
  WriteFile(tmp / "ANSWER", "Y\r\n");
  std::vector<std::string> env = Env();
  env.push_back("PATH=" + std::string(UPSIEVE_BIN_DIR) + ":/usr/bin:/bin");
  auto quoted =
      testutil::Run({Bin("doscmd"), "/c treeax \"W\\ONL*\" <ANSWER"}, tmp.path(), "", env);
  EXPECT_EQ(quoted.exit_code, 1) << quoted.out << quoted.err;
  EXPECT_NE((quoted.out + quoted.err).find("D:\\W\\ONL* not found"), std::string::npos)
      << quoted.out << quoted.err;
  EXPECT_TRUE(Exists(tmp / "W/ONLY1/KEEP.TXT"));
  // The flags are for the program the interpreter starts, never for one started otherwise.
  auto direct = testutil::Run({Bin("treeax"), "W\\ONL*"}, tmp.path(), "Y\r\n",
                              {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_QUOTED_ARGS=11"});
  EXPECT_EQ(direct.exit_code, 0) << direct.out << direct.err;
  EXPECT_FALSE(Exists(tmp / "W/ONLY1"));
  WriteFile(tmp / "W/ONLY2/KEEP.TXT", "keep");
  auto plain = testutil::Run({Bin("doscmd"), "/c treeax W\\ONL* <ANSWER"}, tmp.path(), "", env);
  EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_FALSE(Exists(tmp / "W/ONLY2"));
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
