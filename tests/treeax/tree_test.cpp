// The tree removal on real temporary trees: the lines on standard output, the totals, and what
// is left on disk.
#include "treeax/tree.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>

#include "tests/treeax/fixture.h"
#include "treeax/lib/mdos.h"

namespace treeax_test {
namespace {

// Checks the removal at two levels. The table cases run the whole program on a tree built below T,
// answer "y" and compare the complete output, then look at what is on disk. The later tests mostly
// call clean_dir, del_empty_dir and report directly, with a directory handle from OpenDir, to see
// each one's share of the work. The totals live in the TreeaxRun, where clean_dir adds to them as
// it goes.
struct WalkCase {
  const char* name;
  std::function<void(Machine&)> build;
  std::string out;                     // standard output of the removal, "\n" line ends
  std::vector<std::string> remaining;  // host paths below the drive root still there after
  std::vector<std::string> gone;       // host paths removed
};
// Test names show the case by its name, not as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, LinesTotalsAndWhatIsLeft) {
  const WalkCase& c = GetParam();
  Machine m;
  c.build(m);
  Outcome r = m.Run({"treeax", "T"}, "y");
  // Whatever stays keeps the target, and a removal that leaves anything is no success.
  EXPECT_EQ(r.code, m.Exists("T") ? 1 : 0);
  EXPECT_EQ(r.out, Dos(c.out));
  EXPECT_EQ(r.err, kIdLine + Dos("\a\nDelete directory D:\\T ? (Y/N): \n\n"));
  for (const auto& p : c.remaining) EXPECT_TRUE(m.Exists(p)) << p;
  for (const auto& p : c.gone) EXPECT_FALSE(m.Exists(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Walk,
    ::testing::Values(WalkCase{"EmptyTarget",
                               [](Machine& m) { m.Dir("T"); },
                               "  D:\\T ... deleted.\n\n0 files and 1 directories deleted\n",
                               {},
                               {"T"}},
                      WalkCase{"TwoFilesAndASubdirectory",
                               [](Machine& m) {
                                 m.File("T/ONE.TXT");
                                 m.File("T/TWO.DAT");
                                 // THREE is counted with the two files of T, giving 3, and SUB
                                 // must go before T because a directory can only be removed when
                                 // empty.
                                 m.File("T/SUB/THREE");
                               },
                               "  D:\\T\\SUB ... deleted.\n  D:\\T ... deleted.\n\n"
                               "3 files and 2 directories deleted\n",
                               {},
                               {"T"}},
                      WalkCase{"ReadOnlyFileStaysAndHoldsItsDirectories",
                               [](Machine& m) {
                                 m.File("T/SUB/RO.TXT");
                                 m.File("T/OK.TXT");
                                 // Clearing the write bits makes the file read-only in DOS terms.
                                 // The host itself would allow the removal, since that depends on
                                 // the directory's permissions, so the refusal comes from the DOS
                                 // rules. The file then keeps SUB from being empty, and SUB keeps
                                 // T, which leaves OK.TXT as the only deletion counted.
                                 chmod(m.Host("T/SUB/RO.TXT").c_str(), 0444);
                               },
                               "\aFile      D:\\T\\SUB\\RO.TXT - NOT deleted\n"
                               "  D:\\T\\SUB ... \aNOT deleted.\n  D:\\T ... \aNOT deleted.\n\n"
                               "1 files and 0 directories deleted\n",
                               {"T/SUB/RO.TXT"},
                               {"T/OK.TXT"}},
                      WalkCase{"HiddenFileIsNotTouched",
                               [](Machine& m) {
                                 // A leading dot makes a host name hidden, and the search doesn't
                                 // return it. So unlike the read-only file it gets no line of its
                                 // own, and shows only through the failed removal of SUB and T.
                                 m.File("T/SUB/.profile");
                                 m.File("T/SUB/A");
                               },
                               "  D:\\T\\SUB ... \aNOT deleted.\n  D:\\T ... \aNOT deleted.\n\n"
                               "1 files and 0 directories deleted\n",
                               {"T/SUB/.profile"},
                               {"T/SUB/A"}},
                      WalkCase{"SystemEntryIsNotTouched",
                               [](Machine& m) {
                                 m.Dir("T/SUB");
                                 // A FIFO counts as a system entry, which the walk passes over
                                 // without a message. Nothing else is in the tree, so both totals
                                 // are 0.
                                 mkfifo(m.Host("T/SUB/PIPE").c_str(), 0644);
                               },
                               "  D:\\T\\SUB ... \aNOT deleted.\n  D:\\T ... \aNOT deleted.\n\n"
                               "0 files and 0 directories deleted\n",
                               {"T/SUB/PIPE"},
                               {}},
                      WalkCase{"HiddenSubdirectoryIsNotEntered",
                               [](Machine& m) {
                                 // No line appears for T\.git because the walk never sees it; T
                                 // then fails as not empty, with A.TXT already deleted and
                                 // counted.
                                 m.File("T/.git/config");
                                 m.File("T/A.TXT");
                               },
                               "  D:\\T ... \aNOT deleted.\n\n1 files and 0 directories deleted\n",
                               {"T/.git/config"},
                               {"T/A.TXT"}},
                      WalkCase{"NestedDirectoriesInnermostFirst",
                               [](Machine& m) { m.File("T/A/B/C/F"); },
                               "  D:\\T\\A\\B\\C ... deleted.\n  D:\\T\\A\\B ... deleted.\n"
                               "  D:\\T\\A ... deleted.\n  D:\\T ... deleted.\n\n"
                               "1 files and 4 directories deleted\n",
                               {},
                               {"T"}},
                      WalkCase{"LinkToAnOutsideDirectoryRemovesOnlyTheLink",
                               [](Machine& m) {
                                 m.File("OUTSIDE/KEEP1.TXT");
                                 // This file lies a level below the link's target, so it would be
                                 // lost if the walk went through the link.
                                 m.File("OUTSIDE/DEEP/KEEP2.TXT");
                                 m.Dir("T");
                                 // Both links, the one to a directory and the one to a file, are
                                 // counted as files, which gives 2 files and only T as a
                                 // directory.
                                 symlink(m.Host("OUTSIDE").c_str(), m.Host("T/LINK").c_str());
                                 symlink(m.Host("OUTSIDE/KEEP1.TXT").c_str(),
                                         m.Host("T/FLINK").c_str());
                               },
                               "  D:\\T ... deleted.\n\n2 files and 1 directories deleted\n",
                               {"OUTSIDE/KEEP1.TXT", "OUTSIDE/DEEP/KEEP2.TXT"},
                               {"T"}},
                      WalkCase{"LowerCaseAndLongHostNames",
                               [](Machine& m) {
                                 // Neither the length nor the lower case of a host name keeps it
                                 // from being deleted, and the output shows "sub" as the host
                                 // spells it.
                                 m.File("T/sub/a long name.text");
                                 m.File("T/sub/readme.txt");
                               },
                               "  D:\\T\\sub ... deleted.\n  D:\\T ... deleted.\n\n"
                               "2 files and 2 directories deleted\n",
                               {},
                               {"T"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The directory a DOS name leads to, opened as TREEAX opens its target.
dos::DirHandle OpenDir(Machine& m, const std::string& dos_path) {
  // Opening takes two steps: the search fills the record, and the handle is then opened from that
  // record instead of from the path.
  dos::DTA dta{};
  dos::DirHandle dir;
  // EXPECT is used because ASSERT can't return from a function with a result; after a failure the
  // handle is still returned.
  EXPECT_EQ(dos::FindFirst(m.sys, dos_path, dos::kAttrDirectory, &dta), 0) << dos_path;
  EXPECT_EQ(dos::OpenFoundDirectory(m.sys, dta, &dir), 0) << dos_path;
  return dir;
}

// Directly on the routines: a level that cannot be listed, and the totals' arithmetic.
TEST(CleanDir, ALevelThatCannotBeListedIsReportedAndItsRemovalFails) {
  Machine m;
  m.Dir("GONE");
  dos::DirHandle gone = OpenDir(m, "D:\\GONE");
  ASSERT_EQ(rmdir(m.Host("GONE").c_str()), 0);  // removed while the walk holds it
  treeax::StringSink out, err;
  treeax::StringKeys keys;
  treeax::TreeaxRun run(m.sys, out, err, keys);
  dos::TreeWalk walk(m.sys, std::move(gone));
  treeax::clean_dir(run, walk, "D:\\GONE");
  EXPECT_EQ(err.text, Dos("\a\nD:\\GONE\\ -- File not found\n"));
  EXPECT_EQ(walk.depth(), 1u);
  EXPECT_EQ(treeax::del_empty_dir(run, walk, "D:\\GONE", run.totnumdirs), -1);
  EXPECT_EQ(out.text, Dos("  D:\\GONE ... \aNOT deleted.\n"));
  EXPECT_EQ(run.totnumfiles, 0);
  EXPECT_EQ(run.totnumdirs, 0);
}

TEST(CleanDir, EmptiesButDoesNotRemoveTheDirectoryItIsGiven) {
  Machine m;
  m.File("T/S/F");
  m.File("T/G");
  treeax::StringSink out, err;
  treeax::StringKeys keys;
  treeax::TreeaxRun run(m.sys, out, err, keys);
  dos::TreeWalk walk(m.sys, OpenDir(m, "D:\\T"));
  treeax::clean_dir(run, walk, "D:\\T\\");  // a trailing backslash is taken as it stands
  EXPECT_EQ(out.text, Dos("  D:\\T\\S ... deleted.\n"));
  EXPECT_TRUE(m.Exists("T"));
  EXPECT_EQ(walk.depth(), 1u);
  EXPECT_EQ(run.totnumfiles, 2);
  EXPECT_EQ(run.totnumdirs, 1);
  EXPECT_FALSE(m.Exists("T/S"));
}

// Directories of many files (enough for the walk's helper thread to delete ahead of it), with
// read-only files, hidden files, a FIFO and subdirectories among them: every read-only file
// stays with its line, in the order the walk hands the files out, and holds its directories;
// what the search does not hand out (hidden files, the FIFO) is never touched; everything else
// goes, links (read-only targets included) as links, and the totals count what went.
TEST(CleanDir, ReadOnlyFilesAmongManyStayWithTheirLinesAndTheRestGoes) {
  Machine m;
  std::vector<std::string> kept;
  int files = 0;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "T/D" + std::to_string(d);
    for (int i = 0; i < 200; ++i) {
      const std::string path = dir + "/F" + std::to_string(i);
      m.File(path);
      if (i % 37 == d) {
        chmod(m.Host(path).c_str(), 0444);
        kept.push_back(path);
      } else if (i % 41 == d) {
        m.File(dir + "/.H" + std::to_string(i));
        kept.push_back(dir + "/.H" + std::to_string(i));
        ++files;
      } else {
        ++files;
      }
    }
    ASSERT_EQ(mkfifo(m.Host(dir + "/PIPE").c_str(), 0644), 0);
    kept.push_back(dir + "/PIPE");
    for (int s = 0; s < 3; ++s) {
      m.File(dir + "/S" + std::to_string(s) + "/INNER");
      ++files;
    }
  }
  ASSERT_EQ(symlink(m.Host("T/D0/F0").c_str(), m.Host("T/D1/LINKRO").c_str()), 0);
  ++files;
  // The read-only files' lines, in the order the host lists the directories.
  auto host_order = [&](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(m.Host(dir).c_str())) {
      while (struct dirent* e = readdir(listing)) names.emplace_back(e->d_name);
      closedir(listing);
    }
    return names;
  };
  std::string lines;
  for (const std::string& sub : host_order("T")) {
    if (sub.rfind("D", 0) != 0) continue;
    for (const std::string& name : host_order("T/" + sub)) {
      struct stat st;
      if (lstat(m.Host("T/" + sub + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & S_IWUSR) == 0) {
        lines += "\aFile      D:\\T\\" + sub + "\\" + name + " - NOT deleted\r\n";
      }
    }
  }
  Outcome r = m.Run({"treeax", "T"}, "y");
  EXPECT_EQ(r.code, 1);
  for (const std::string& path : kept) EXPECT_TRUE(m.Exists(path)) << path;
  std::string shown;
  for (std::size_t at = 0; (at = r.out.find("\aFile      ", at)) != std::string::npos;) {
    std::size_t end = r.out.find("\r\n", at) + 2;
    shown += r.out.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(shown, lines);
  EXPECT_FALSE(m.Exists("T/D1/LINKRO"));
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "T/D" + std::to_string(d) + "/";
    EXPECT_EQ(
        testutil::ListDir(m.Host(dir)).size(),
        static_cast<std::size_t>(std::count_if(
            kept.begin(), kept.end(), [&](const std::string& p) { return p.rfind(dir, 0) == 0; })));
  }
  EXPECT_NE(r.out.find("\r\n" + std::to_string(files) + " files and 9 directories deleted\r\n"),
            std::string::npos)
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
}

TEST(Report, CountsStayPluralAndCountBeyondSixteenBits) {
  Machine m;
  treeax::StringSink out, err;
  treeax::StringKeys keys;
  treeax::TreeaxRun run(m.sys, out, err, keys);
  // report prints the numbers it is handed, not the run's own totals, which are still 0 here.
  treeax::report(run, 1, 1);
  // 100000 is above 65535, the largest value an unsigned 16-bit counter could hold.
  treeax::report(run, 100000, 1001);
  EXPECT_EQ(out.text, Dos("\n1 files and 1 directories deleted\n"
                          "\n100000 files and 1001 directories deleted\n"));
}

// The walk builds no name it would look up, so a tree deeper than 64 characters goes whole
// and its lines show the long names whole.
TEST(CleanDir, NamesPastSixtyFourCharactersAreRemovedWholeAndShownWhole) {
  Machine m;
  std::string deep = "T/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG";
  m.File(deep + "/FILENAME.TXT");
  m.File("T/A long host name that DOS shows by an alias.txt");
  Outcome r = m.Run({"treeax", "T"}, "y");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(m.Exists("T"));
  EXPECT_NE(
      r.out.find("  D:\\T\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG"
                 " ... deleted.\r\n"),
      std::string::npos)
      << r.out;
  // The eight directories are T and the seven nested ones; the files are FILENAME.TXT and the
  // long-named one directly in T.
  EXPECT_NE(r.out.find("2 files and 8 directories deleted"), std::string::npos) << r.out;
}

// A subdirectory that cannot be listed (no read permission, for a user who cannot override
// it) gets the listing failure on standard error and then its own line, NOT deleted; what
// holds it stays, and the run ends with 1.
TEST(CleanDir, ASubdirectoryThatCannotBeListedIsNamedTwiceAndTheRunFails) {
  Machine m;
  m.File("T/A.TXT");
  m.File("T/SUB/F");
  chmod(m.tmp.path().c_str(), 0777);
  chmod(m.Host("T").c_str(), 0777);
  chmod(m.Host("T/SUB").c_str(), 0333);  // searchable and writable, not readable
  pid_t pid = fork();
  if (pid == 0) {
    // As an ordinary user: the superuser reads any directory.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    Outcome r = m.Run({"treeax", "T"}, "y");
    bool ok = r.code == 1 &&
              r.err == kIdLine + Dos("\a\nDelete directory D:\\T ? (Y/N): \n\n"
                                     "\a\nD:\\T\\SUB\\ -- File not found\n") &&
              r.out == Dos("  D:\\T\\SUB ... \aNOT deleted.\n  D:\\T ... \aNOT deleted.\n\n"
                           "1 files and 0 directories deleted\n");
    if (!ok) std::fprintf(stderr, "%d\n%s\n%s", r.code, r.out.c_str(), r.err.c_str());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(m.Host("T/SUB").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an ordinary user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(m.Exists("T/SUB/F"));
  EXPECT_FALSE(m.Exists("T/A.TXT"));
}

}  // namespace
}  // namespace treeax_test
