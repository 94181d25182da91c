// TREEAX against a tree that changes under it: directories swapped for links while the walk
// runs and the target swapped while the question waits (racer processes, many rounds), case
// twins, a deleted current directory and a bind mount of the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/treeax/fixture.h"

namespace treeax_test {
namespace {

// A process that swaps two names for as long as it lives.
class Racer {
 public:
  Racer(const std::string& a, const std::string& b) {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Racer() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

const std::vector<std::string> kVictimFiles = {"v1.txt", "v2.txt", "V3.DAT", "sub/v4.txt"};

void MakeVictim(Machine& m) {
  for (const std::string& f : kVictimFiles) m.File("victim/" + f, "precious");
}

int VictimFilesLeft(Machine& m) {
  int left = 0;
  for (const std::string& f : kVictimFiles) left += m.Exists("victim/" + f) ? 1 : 0;
  return left;
}

struct SwapCase {
  const char* name;
  int rounds;
  // Builds round `r`'s tree below T<r>; returns the two host paths the racer swaps.
  std::function<std::pair<std::string, std::string>(Machine&, const std::string&)> build;
};
void PrintTo(const SwapCase& c, std::ostream* os) {
  *os << c.name;
}

class Swapped : public ::testing::TestWithParam<SwapCase> {};

TEST_P(Swapped, TheVictimNeverLosesAFile) {
  const SwapCase& c = GetParam();
  Machine m;
  MakeVictim(m);
  for (int round = 0; round < c.rounds; ++round) {
    std::string target = "T" + std::to_string(round);
    auto [a, b] = c.build(m, target);
    Racer racer(a, b);
    Outcome r = m.Run({"treeax", target}, "y");
    racer.Stop();
    ASSERT_EQ(VictimFilesLeft(m), static_cast<int>(kVictimFiles.size()))
        << "round " << round << "\n"
        << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Swapped,
    ::testing::Values(
        // A directory of the tree and a link to the victim change places over and over.
        SwapCase{"DirectoryInTheTree", 200,
                 [](Machine& m, const std::string& dir) {
                   for (const char* f : {"/D/a.txt", "/D/b.txt", "/D/E/c.txt", "/x.txt"})
                     m.File(dir + f);
                   symlink(m.Host("victim").c_str(), m.Host(dir + "/L").c_str());
                   return std::make_pair(m.Host(dir + "/D"), m.Host(dir + "/L"));
                 }},
        // The same with directories of enough files for the walk's helper thread to delete
        // ahead of the walk, in the swapped directory and in the one that holds it.
        SwapCase{"DirectoryOfManyFiles", 100,
                 [](Machine& m, const std::string& dir) {
                   for (int i = 0; i < 40; ++i) {
                     m.File(dir + "/D/f" + std::to_string(i) + ".txt");
                     m.File(dir + "/g" + std::to_string(i) + ".txt");
                   }
                   m.File(dir + "/D/E/c.txt");
                   symlink(m.Host("victim").c_str(), m.Host(dir + "/L").c_str());
                   return std::make_pair(m.Host(dir + "/D"), m.Host(dir + "/L"));
                 }},
        SwapCase{"NestedDirectory", 50,
                 [](Machine& m, const std::string& dir) {
                   for (const char* f : {"/A/B/D/a.txt", "/A/B/D/E/F/b.txt", "/A/B/c.txt"})
                     m.File(dir + f);
                   symlink(m.Host("victim").c_str(), m.Host(dir + "/A/B/L").c_str());
                   return std::make_pair(m.Host(dir + "/A/B/D"), m.Host(dir + "/A/B/L"));
                 }},
        // The target itself, from before the question to the end of the walk.
        SwapCase{"TheTarget", 100,
                 [](Machine& m, const std::string& dir) {
                   m.File(dir + "/a.txt");
                   m.File(dir + "/D/b.txt");
                   symlink(m.Host("victim").c_str(), m.Host(dir + "L").c_str());
                   return std::make_pair(m.Host(dir), m.Host(dir + "L"));
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

// Keys that swap the target for a link to the victim while the question waits.
class SwappingKeys : public treeax::KeySource {
 public:
  explicit SwappingKeys(std::function<void()> swap) : swap_(std::move(swap)) {}
  int ReadByte() override {
    if (swap_) {
      swap_();
      swap_ = nullptr;
    }
    return 'y';
  }
  void ClearTypeAhead() override {}

 private:
  std::function<void()> swap_;
};

TEST(Question, ATargetSwappedWhileTheQuestionWaitsIsNotTouched) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> swap;
    const char* message;
  } cases[] = {
      {"for a link to the victim",
       [](Machine& m) {
         rename(m.Host("T").c_str(), m.Host("OLD").c_str());
         symlink(m.Host("victim").c_str(), m.Host("T").c_str());
       },
       "D:\\T is not a subdirectory"},
      {"for another directory",
       [](Machine& m) {
         rename(m.Host("T").c_str(), m.Host("OLD").c_str());
         rename(m.Host("victim").c_str(), m.Host("T").c_str());
       },
       "D:\\T changed while the question waited, nothing deleted"},
  };
  for (const Case& c : cases) {
    Machine m;
    MakeVictim(m);
    m.File("T/a.txt");
    treeax::StringSink out, err;
    SwappingKeys keys([&] { c.swap(m); });
    treeax::TreeaxRun run(m.sys, out, err, keys);
    const char* argv[] = {"treeax", "T", nullptr};
    EXPECT_EQ(treeax::treeax_main(run, 2, argv), 1) << c.name;
    EXPECT_EQ(err.text, kIdLine + Dos("\a\nDelete directory D:\\T ? (Y/N): \n\n\a\n" +
                                      std::string(c.message) + "\n"))
        << c.name;
    EXPECT_EQ(out.text, "") << c.name;
    EXPECT_TRUE(m.Exists("OLD/a.txt")) << c.name;
    if (m.Exists("victim")) {
      EXPECT_EQ(VictimFilesLeft(m), static_cast<int>(kVictimFiles.size())) << c.name;
    } else {
      for (const std::string& f : kVictimFiles) EXPECT_TRUE(m.Exists("T/" + f)) << c.name << f;
    }
  }
}

// --- Depth --------------------------------------------------------------------------------

// Makes `levels` directories "d" one inside the next below the host directory `top`, each
// with a file "f", by descriptor: the deepest names are far past what a host path may hold.
void MakeChain(const std::string& top, int levels) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels && fd >= 0; ++level) {
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    if (fd >= 0) close(openat(fd, "f", O_WRONLY | O_CREAT, 0644));
  }
  if (fd >= 0) close(fd);
}

// Every level keeps its own place while the levels below it run, however deep the tree, and
// with a small limit on open descriptors: the tree goes whole, the top level's files after the
// rest, and the run ends with 0.
TEST(Depth, ADeepTreeGoesWholeWhateverTheDescriptorLimit) {
  struct Case {
    int levels;
    rlim_t descriptors;  // 0: the process's own limit
  } cases[] = {{150, 0}, {600, 0}, {400, 1024}, {2000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, limit " + std::to_string(c.descriptors));
    Machine m;
    for (int i = 0; i < 20; ++i) m.File("T/top" + std::to_string(i));
    MakeChain(m.Host("T"), c.levels);
    std::string totals = "\r\n" + std::to_string(c.levels + 20) + " files and " +
                         std::to_string(c.levels + 1) + " directories deleted\r\n";
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit limit = {c.descriptors, c.descriptors};
      if (c.descriptors != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
      Outcome r = m.Run({"treeax", "T"}, "y");
      bool whole = r.code == 0 && r.out.size() >= totals.size() &&
                   r.out.compare(r.out.size() - totals.size(), totals.size(), totals) == 0 &&
                   r.out.find("NOT") == std::string::npos;
      if (!whole) {
        std::fprintf(stderr, "exit %d\n%s\n%s\n", r.code,
                     r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0).c_str(),
                     r.err.c_str());
      }
      _exit(whole ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(m.Exists("T"));
  }
}

// --- No thread to be had -------------------------------------------------------------------

// Where no thread can be started (the process limit reached), the walk deletes each
// directory's files alone: the tree goes whole, and the run ends with 0.
TEST(NoThread, TheWalkDeletesAloneWhenNoThreadCanBeStarted) {
  Machine m;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 40; ++i) m.File("T/D" + std::to_string(d) + "/F" + std::to_string(i));
  }
  int rc = testutil::InChildWithoutThreads([&] {
    Outcome r = m.Run({"treeax", "T"}, "y");
    bool whole = r.code == 0 &&
                 r.out.find("\r\n120 files and 4 directories deleted\r\n") != std::string::npos;
    if (!whole) std::fprintf(stderr, "exit %d\n%s\n%s\n", r.code, r.out.c_str(), r.err.c_str());
    return whole;
  });
  if (rc < 0) GTEST_SKIP() << "no system call filter";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(m.Exists("T"));
}

// --- Other file systems inside the tree ---------------------------------------------------

// A file system mounted inside the target (a tmpfs, a bind mount of a directory outside) is
// not entered and its line says NOT deleted, as rm --one-file-system leaves it; the rest of
// the tree goes, the target stays with the mount, and the run ends with 1.
TEST(Mounts, AFileSystemMountedInsideTheTreeIsNotEntered) {
  Machine m;
  m.File("T/A.TXT");
  m.File("T/SUB/B.TXT");
  m.Dir("T/SUB/TMP");
  m.Dir("T/BIND");
  m.File("OUTSIDE/KEEP.TXT");
  m.File("OUTSIDE/DEEP/KEEP2.TXT");
  // In a mount namespace of its own, so nothing is left mounted whatever happens.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", m.Host("T/SUB/TMP").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        mount(m.Host("OUTSIDE").c_str(), m.Host("T/BIND").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
      _exit(77);
    }
    m.File("T/SUB/TMP/ON_TMPFS.TXT");
    Outcome r = m.Run({"treeax", "T"}, "y");
    const std::string lines[] = {
        "  D:\\T\\SUB\\TMP ... \aNOT deleted.\r\n",
        "  D:\\T\\SUB ... \aNOT deleted.\r\n",
        "  D:\\T\\BIND ... \aNOT deleted.\r\n",
        "  D:\\T ... \aNOT deleted.\r\n\r\n2 files and 0 directories deleted\r\n",
    };
    bool ok = r.code == 1 && m.Exists("T/SUB/TMP/ON_TMPFS.TXT") && m.Exists("OUTSIDE/KEEP.TXT") &&
              m.Exists("OUTSIDE/DEEP/KEEP2.TXT") && !m.Exists("T/A.TXT") &&
              !m.Exists("T/SUB/B.TXT") && r.err.find("not found") == std::string::npos;
    for (const std::string& line : lines) ok = ok && r.out.find(line) != std::string::npos;
    if (!ok) std::fprintf(stderr, "%d\n%s\n%s", r.code, r.out.c_str(), r.err.c_str());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount here (needs mount rights)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a mount inside the tree was entered";
  EXPECT_TRUE(m.Exists("OUTSIDE/DEEP/KEEP2.TXT"));
}

// --- Case twins ---------------------------------------------------------------------------

TEST(CaseTwins, BothAreDeletedWhicheverCameFirst) {
  struct Case {
    const char* name;
    const char* first;   // host path made first, below CS
    const char* second;  // made a tick later
  } cases[] = {
      {"file FOO, then directory foo", "FOO", "foo/f"},
      {"directory foo, then file FOO", "foo/f", "FOO"},
      {"directory FOO, then directory foo", "FOO/g", "foo/f"},
      {"directory foo, then directory FOO", "foo/f", "FOO/g"},
  };
  for (const Case& c : cases) {
    Machine m;
    m.File(std::string("CS/") + c.first);
    testutil::NextBirthTick(m.Host("CS"));
    m.File(std::string("CS/") + c.second);
    Outcome r = m.Run({"treeax", "CS"}, "y");
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_FALSE(m.Exists("CS")) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << c.name << r.err;
  }
}

// --- No current directory -----------------------------------------------------------------

TEST(NoCurrentDirectory, ARelativeNameIsAnErrorAndNothingIsDeleted) {
  struct Case {
    const char* name;
    std::function<dos::System(Machine&)> boot;
  } cases[] = {
      {"deleted",
       [](Machine& m) {
         m.Dir("gone");
         std::string gone = m.Host("gone");
         rmdir(gone.c_str());
         return dos::MakeSystem("D=" + m.tmp.path(), gone);
       }},
      {"on no drive",
       [](Machine& m) {
         m.Dir("elsewhere");
         return dos::MakeSystem("C=" + m.Host("DATA") + ";D=" + m.tmp.path() + "/DATA",
                                m.Host("elsewhere"));
       }},
  };
  for (const Case& c : cases) {
    Machine m;
    m.File("DATA/keep.txt");
    m.File("DATA/DATA/keep.txt");
    m.sys = c.boot(m);
    Outcome r = m.Run({"treeax", "data"}, "y");
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find("not available"), std::string::npos) << c.name << r.err;
    EXPECT_TRUE(m.Exists("DATA/keep.txt")) << c.name;
    EXPECT_TRUE(m.Exists("DATA/DATA/keep.txt")) << c.name;
  }
}

// --- A bind mount of the target -----------------------------------------------------------

TEST(BindMount, TheCurrentDirectoryInsideABindMountOfTheTargetIsRefused) {
  Machine probe;
  probe.Dir("X/sub");
  probe.Dir("M");
  // In a mount namespace of its own, so nothing is left mounted whatever happens.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(probe.Host("X").c_str(), probe.Host("M").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    probe.File("X/sub/keep.txt");
    probe.sys = dos::MakeSystem("D=" + probe.tmp.path(), probe.Host("M/sub"));
    Outcome r = probe.Run({"treeax", "\\X"}, "y");
    bool refused =
        r.code == 1 && r.out.empty() &&
        r.err.find("Move out of D:\\X and re-execute treeax command") != std::string::npos;
    if (!refused) std::fprintf(stderr, "%d\n%s%s", r.code, r.out.c_str(), r.err.c_str());
    _exit(refused && probe.Exists("X/sub/keep.txt") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "cannot make a bind mount here (needs mount rights)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the target inside its bind mount was not refused";
}

}  // namespace
}  // namespace treeax_test
