// Whole checks by the real programs while another writer changes the upload under them, as a
// second caller's receiver on another node does: the check ends as held, the other bytes are
// neither stamped with the sysop's comment and insert nor passed under this check's verdict.
// Each case is a ctest test of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

bool Shows(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

struct WriterCase {
  const char* label;
  const char* after;   // the program after whose run the other writer comes
  const char* change;  // shell: $1 the upload, $2 the other caller's file
  bool same_inode;
  const char* what;  // what the report says changed
};

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.label;
}

class AnotherWriter : public CheckBoard, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(AnotherWriter, EndsTheCheckAsHeldAndTheirBytesStayAsTheyCame) {
  const WriterCase& c = GetParam();
  Zip(Upload("A.ZIP"), kCleanMembers);
  const std::string theirs = Board("MALLORY.ZIP");
  Zip(theirs, {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}, {"OTHER.AD", "ad\r\n"}});
  const std::string their_bytes = ReadFile(theirs);
  struct stat before;
  ASSERT_EQ(stat(Upload("A.ZIP").c_str(), &before), 0);

  // The program runs as it does, and then the other writer changes the upload (the set-up's
  // question to the scanner, scan /ready, goes straight through).
  TempDir tools;
  WriteFile(tools / c.after, std::string("#!/bin/sh\n[ \"$1\" = /ready ] && exec \"") +
                                 Bin(c.after) + "\" \"$@\"\n\"" + Bin(c.after) +
                                 "\" \"$@\"\ncode=$?\nset -- \"" + Upload("A.ZIP") + "\" \"" +
                                 theirs + "\"\n" + c.change + "\nexit $code\n");
  chmod((tools / c.after).c_str(), 0755);
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const std::string& e : Environment(true, tools.path())) argv.push_back(e);
  argv.push_back(Bin("upsieve"));
  argv.push_back("ALICE");
  WriteFile(Board("users.lst"), "SYSOP 100\r\nALICE 20\r\n");
  RunResult r = testutil::Run(argv, Board());

  EXPECT_EQ(r.exit_code, kHeld) << r.out << r.err;
  EXPECT_EQ(ReadFile(Upload("A.ZIP")), their_bytes) << "nothing of the sysop's is put in it";
  struct stat after;
  ASSERT_EQ(stat(Upload("A.ZIP").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
  EXPECT_EQ(Level("ALICE"), 20);
  EXPECT_FALSE(Shows(r, kBannerStart));
  const std::string report = ReadFile(Board("upsieve.rpt"));
  EXPECT_NE(report.find(std::string("UPLOAD HELD, NOT CHECKED: the upload changed during the "
                                    "check: ") +
                        c.what),
            std::string::npos)
      << report;
  ASSERT_EQ(Mail().size(), 1u);
  EXPECT_NE(Mail()[0].find("UPLOAD HELD"), std::string::npos);
  EXPECT_FALSE(Exists(Board("upsieve")));
}

INSTANTIATE_TEST_SUITE_P(
    CheckEndToEnd, AnotherWriter,
    testing::Values(
        // rz without -E or -p on another node: the same file written over from its start.
        WriterCase{"rewritten_in_place_once_the_scan_is_over", "scan", "cat \"$2\" >\"$1\"", true,
                   "its size changed"},
        WriterCase{"renamed_over_once_the_scan_is_over", "scan",
                   "cp \"$2\" \"$1.new\" && mv \"$1.new\" \"$1\"", false,
                   "another file is at its name"},
        WriterCase{"renamed_over_once_the_comment_is_set", "pkzip",
                   "cp \"$2\" \"$1.new\" && mv \"$1.new\" \"$1\"", false,
                   "after its edit, another file is at its name"}),
    [](const testing::TestParamInfo<WriterCase>& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace check_test
