// The layer's one atomic replace (by DOS name and by host path alike), opening a listed entry
// by the search's own directory, the one case-insensitive comparison and the errno table.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"
#include "platform/replace.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// The mode of the entry itself, a link's included.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Each TEST_P body runs twice, once per value of the bool, so the two routines must return the
// same codes and leave the same files behind. A check that holds for only one of them does not
// belong in this fixture.
class Replace : public ::testing::TestWithParam<bool> {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  // Replaces D:\<name> through the DOS-name routine or the host-path one.
  int Write(const std::string& name, const std::string& data) {
    if (GetParam()) return dos::WriteFileAtomically(sys, "D:\\" + name, data);
    return dos::ReplaceHostFile(tmp / name, data);
  }
  mode_t Mode(const std::string& rel) { return ModeOf(tmp / rel); }
};

TEST_P(Replace, ALinkedFileIsRefusedAndWhatItLeadsToIsKept) {
  testutil::WriteFile(tmp / "real/upsieve.cfg", "old");
  chmod((tmp / "real/upsieve.cfg").c_str(), 0640);
  ASSERT_EQ(symlink("real/upsieve.cfg", (tmp / "LINKED.CFG").c_str()), 0);
  EXPECT_EQ(Write("LINKED.CFG", "new\r\n"), dos::kErrAccessDenied);
  EXPECT_TRUE(S_ISLNK(Mode("LINKED.CFG"))) << "the link is kept";
  EXPECT_EQ(testutil::ReadFile(tmp / "real/upsieve.cfg"), "old");
  EXPECT_EQ(Mode("real/upsieve.cfg") & 07777, 0640u);
}

TEST_P(Replace, ModeIsKeptAndNeverZero) {
  struct Case {
    const char* name;
    int old_mode;  // -1: no file yet
    int rc;
  } cases[] = {
      {"A.TXT", 0600, 0},
      {"B.TXT", 0755, 0},
      {"C.TXT", -1, 0},
      {"RO.TXT", 0444, dos::kErrAccessDenied},
  };
  // The mask is pinned so that the file with no old mode has a known result: 0666 with 022 taken
  // away is 0644. It belongs to the whole process, so the old value is put back after the loop.
  mode_t mask = umask(022);
  for (const Case& c : cases) {
    if (c.old_mode >= 0) {
      testutil::WriteFile(tmp / c.name, "old");
      // The mode given at creation is cut by the umask, while chmod sets exactly what the table
      // says.
      chmod((tmp / c.name).c_str(), static_cast<mode_t>(c.old_mode));
    }
    // A rename needs write permission on the directory, not on the file, so RO.TXT is refused only
    // if the routine looks at the file itself. The row holds for root too, whom the kernel would
    // let write.
    EXPECT_EQ(Write(c.name, "new"), c.rc) << c.name;
    mode_t expected = c.old_mode >= 0 ? static_cast<mode_t>(c.old_mode) : 0644;
    EXPECT_EQ(Mode(c.name) & 07777, expected) << c.name;
    EXPECT_EQ(testutil::ReadFile(tmp / c.name), c.rc == 0 ? "new" : "old") << c.name;
  }
  umask(mask);
  dos::DTA dta{};
  int entries = 0;
  // The attribute mask 0x16 adds hidden (0x02), system (0x04) and directory (0x10) entries to the
  // plain files, so a leftover with one of those attributes would be counted as well. The four
  // expected are A, B, C and RO.
  for (int rc = dos::FindFirst(sys, "D:\\*.*", 0x16, &dta); rc == 0; rc = dos::FindNext(sys, &dta))
    ++entries;
  EXPECT_EQ(entries, 4) << "no temporary left behind";
}

TEST_P(Replace, OwnerIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another owner";
  testutil::WriteFile(tmp / "USERS.DAT", "old");
  // chown takes bare numbers, so no such accounts need to exist. A newly created file starts with
  // the ids of its creator, here root, so finding 1234 and 2345 afterwards shows they were carried
  // over.
  ASSERT_EQ(chown((tmp / "USERS.DAT").c_str(), 1234, 2345), 0);
  ASSERT_EQ(Write("USERS.DAT", "new"), 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "USERS.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST_P(Replace, ADirectoryOrFifoIsNeverReplaced) {
  testutil::MakeDirs(tmp / "DIR");
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a routine
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((tmp / "FIFO").c_str(), 0644), 0);
  EXPECT_EQ(Write("DIR", "x"), dos::kErrAccessDenied);
  EXPECT_EQ(Write("FIFO", "x"), dos::kErrAccessDenied);
  EXPECT_TRUE(S_ISFIFO(Mode("FIFO")));
}

// Bool() yields false and true, and the naming function turns them into HostPath and DosName, so
// the name of a failed test tells which routine broke.
INSTANTIATE_TEST_SUITE_P(ByDosNameAndByHostPath, Replace, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "DosName" : "HostPath"; });

// The one replace under every choice its callers make: the settings files' (synced, renamed, a
// linked directory followed), the archive rewrite's (unsynced, exchanged, links refused) and
// every mixture.
using Options = dos::ReplaceOptions;

std::vector<Options> EveryChoice() {
  std::vector<Options> all;
  for (auto d : {Options::Durability::kSynced, Options::Durability::kUnsynced})
    for (auto p : {Options::Placing::kRename, Options::Placing::kExchange})
      for (auto l : {Options::Links::kFollow, Options::Links::kRefuse}) all.push_back({d, p, l});
  return all;
}

std::string ChoiceName(const Options& o) {
  std::string name = o.durability == Options::Durability::kSynced ? "Synced" : "Unsynced";
  name += o.placing == Options::Placing::kExchange ? "Exchange" : "Rename";
  return name + (o.links == Options::Links::kFollow ? "Follow" : "Refuse");
}

class ReplaceChoice : public ::testing::TestWithParam<Options> {
 protected:
  TempDir tmp;

  // Runs the whole sequence of Begin, Write and Commit and stops at the first error. After a
  // failed step the object is destroyed without a Commit, the same path the dropped-before-commit
  // test takes. Inside this fixture the name Replace means this method, not the fixture class
  // above.
  int Replace(const std::string& rel, const std::string& data) {
    dos::HostReplacement r;
    int rc = r.Begin(tmp / rel, GetParam());
    if (rc == 0) rc = r.out().Write(data);
    return rc == 0 ? r.Commit() : rc;
  }
  mode_t Mode(const std::string& rel) { return ModeOf(tmp / rel); }
};

// The temporary's directory a killed replace of `base` left in `dir`, holding `files`.
std::string LeaveKilledReplace(const std::string& dir, const std::string& base,
                               const std::vector<std::string>& files, const char* random) {
  const std::string left = dos::HostReplacement::TempPrefix(base) + random;
  testutil::MakeDirs(dir + "/" + left);
  for (const std::string& f : files) testutil::WriteFile(dir + "/" + left + "/" + f, "left");
  return left;
}

TEST_P(ReplaceChoice, ReplacesKeepingTheModeAndTouchesNothingElseBeside) {
  testutil::WriteFile(tmp / "T.ZIP", "old");
  chmod((tmp / "T.ZIP").c_str(), 0640);
  // The sysop's files and a caller's hidden uploads, some shaped like the temporaries of this
  // or an older layout; and the directory a killed replace of another file left.
  const std::vector<std::string> theirs = {"T.ZIP.bak", ".T.ZIP.ab12CD", "T.ZIP.pkztmp",
                                           ".T.ZIP.pkztmp",
                                           dos::HostReplacement::TempPrefix("T.ZIP") + "Ab12Cd"};
  for (const std::string& n : theirs) testutil::WriteFile(tmp / n, n);
  LeaveKilledReplace(tmp.path(), "OTHER.ZIP", {"OTHER.ZIP"}, "Zz9Zz9");

  ASSERT_EQ(Replace("T.ZIP", "new"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "T.ZIP"), "new");
  EXPECT_EQ(Mode("T.ZIP") & 07777, 0640u);
  for (const std::string& n : theirs) EXPECT_EQ(testutil::ReadFile(tmp / n), n);
  std::vector<std::string> expected = theirs;
  expected.push_back("T.ZIP");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testutil::ListDir(tmp.path()), expected);
}

// The temporary is written in a directory of its own, so a kill at any moment leaves no file
// beside the file (the upload search would take one for a second upload): what a killed
// replace left there, the next replace clears; what no replace leaves, or a live one holds, it
// does not touch.
TEST(ReplaceDirectory, TheTemporaryIsNoFileBesideAndOnlyKilledReplacesLeftoversGo) {
  struct Case {
    const char* name;
    std::vector<std::string> inside;  // what the left directory holds
    bool mkdir_only;                  // a subdirectory, not files
    bool goes;
  } cases[] = {
      {"empty", {}, false, true},
      {"the half-written file", {"T.ZIP"}, false, true},
      {"the new file and the old after an exchange", {"T.ZIP", "X"}, false, true},
      {"more than a replace leaves", {"a", "b", "c"}, false, false},
      {"a directory", {"sub"}, true, false},
  };
  for (const Options& options : EveryChoice()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ChoiceName(options) + ", " + c.name);
      TempDir tmp;
      testutil::WriteFile(tmp / "T.ZIP", "old");
      std::string left;
      if (c.mkdir_only) {
        left = LeaveKilledReplace(tmp.path(), "T.ZIP", {}, "Ab12Cd");
        testutil::MakeDirs(tmp / (left + "/sub"));
      } else {
        left = LeaveKilledReplace(tmp.path(), "T.ZIP", c.inside, "Ab12Cd");
      }
      dos::HostReplacement r;
      ASSERT_EQ(r.Begin(tmp / "T.ZIP", options), 0);
      EXPECT_EQ(testutil::Exists(tmp / left), !c.goes);
      // While the new file is written, the file's directory holds no file but the file itself.
      ASSERT_EQ(r.out().Write("new"), 0);
      std::vector<std::string> names = testutil::ListDir(tmp.path());
      std::vector<std::string> files;
      for (const std::string& n : names)
        if (!S_ISDIR(ModeOf(tmp / n))) files.push_back(n);
      EXPECT_EQ(files, std::vector<std::string>{"T.ZIP"});
      EXPECT_EQ(names.size(), c.goes ? 2u : 3u);
      ASSERT_EQ(r.Commit(), 0);
      EXPECT_EQ(testutil::ReadFile(tmp / "T.ZIP"), "new");
      std::vector<std::string> after = {"T.ZIP"};
      if (!c.goes) after.insert(after.begin(), left);
      EXPECT_EQ(testutil::ListDir(tmp.path()), after);
    }
  }
}

// A replace that is still going holds its directory locked: another replace in the same
// directory leaves it alone, and each puts its own file in place.
TEST(ReplaceDirectory, ALiveReplacesDirectoryIsNeverTaken) {
  TempDir tmp;
  testutil::WriteFile(tmp / "A.ZIP", "old a");
  testutil::WriteFile(tmp / "B.ZIP", "old b");
  dos::HostReplacement a;
  ASSERT_EQ(a.Begin(tmp / "A.ZIP"), 0);
  ASSERT_EQ(a.out().Write("new a"), 0);
  dos::HostReplacement b;
  ASSERT_EQ(b.Begin(tmp / "B.ZIP"), 0);
  ASSERT_EQ(b.out().Write("new b"), 0);
  ASSERT_EQ(b.Commit(), 0);
  ASSERT_EQ(dos::RemoveLeftoverReplacements(tmp.path()), 0);
  ASSERT_EQ(a.Commit(), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "A.ZIP"), "new a");
  EXPECT_EQ(testutil::ReadFile(tmp / "B.ZIP"), "new b");
  EXPECT_EQ(testutil::ListDir(tmp.path()), (std::vector<std::string>{"A.ZIP", "B.ZIP"}));
}

TEST_P(ReplaceChoice, ANewFileGetsTheUmaskNeverModeZero) {
  // The mask 027 turns 0666 into 0640, which differs from the common 0644, so a hard-coded mode
  // would show. It is put back before the checks that follow.
  mode_t mask = umask(027);
  // Under kExchange there is no old file to swap with, so a missing target must still end up in
  // place by some other means.
  EXPECT_EQ(Replace("NEW.ZIP", "new"), 0);
  umask(mask);
  EXPECT_EQ(Mode("NEW.ZIP") & 07777, 0640u);
  EXPECT_EQ(testutil::ListDir(tmp.path()), std::vector<std::string>{"NEW.ZIP"});
}

TEST_P(ReplaceChoice, DroppedBeforeCommitLeavesTheOldFileAndNoTemporary) {
  testutil::WriteFile(tmp / "T.ZIP", "old");
  {
    // The inner block ends the object's life with data written and no Commit, so its destructor
    // has to remove the temporary before the directory is listed.
    dos::HostReplacement r;
    ASSERT_EQ(r.Begin(tmp / "T.ZIP", GetParam()), 0);
    ASSERT_EQ(r.out().Write("half of the new"), 0);
  }
  EXPECT_EQ(testutil::ReadFile(tmp / "T.ZIP"), "old");
  EXPECT_EQ(testutil::ListDir(tmp.path()), std::vector<std::string>{"T.ZIP"});
}

TEST_P(ReplaceChoice, WhatIsNoWritableRegularFileIsRefusedUnchanged) {
  testutil::WriteFile(tmp / "RO.ZIP", "old");
  chmod((tmp / "RO.ZIP").c_str(), 0444);
  testutil::MakeDirs(tmp / "DIR");
  ASSERT_EQ(mkfifo((tmp / "FIFO").c_str(), 0644), 0);
  // The refusal has to be the same for all the choices, whether links are followed or not, since
  // none of these three entries is a link.
  for (const char* name : {"RO.ZIP", "DIR", "FIFO"})
    EXPECT_EQ(Replace(name, "new"), dos::kErrAccessDenied) << name;
  EXPECT_EQ(testutil::ReadFile(tmp / "RO.ZIP"), "old");
  EXPECT_EQ(Mode("RO.ZIP") & 07777, 0444u);
  EXPECT_TRUE(S_ISFIFO(Mode("FIFO")));
  // A temporary made before the refusal and then forgotten would show up as a fourth name.
  EXPECT_EQ(testutil::ListDir(tmp.path()), (std::vector<std::string>{"DIR", "FIFO", "RO.ZIP"}));
}

TEST_P(ReplaceChoice, ALinkAtTheNameIsRefusedAndNothingItLeadsToIsWritten) {
  testutil::WriteFile(tmp / "real/T.ZIP", "old");
  chmod((tmp / "real/T.ZIP").c_str(), 0604);
  ASSERT_EQ(symlink("real/T.ZIP", (tmp / "LINK.ZIP").c_str()), 0);
  ASSERT_EQ(symlink("real", (tmp / "linkdir").c_str()), 0);
  ASSERT_EQ(symlink("../linkdir/T.ZIP", (tmp / "real/VIA.ZIP").c_str()), 0);
  ASSERT_EQ(symlink("real/NEW.ZIP", (tmp / "DANGLING.ZIP").c_str()), 0);
  for (const char* name : {"LINK.ZIP", "real/VIA.ZIP", "DANGLING.ZIP"}) {
    EXPECT_EQ(Replace(name, std::string("new through ") + name), dos::kErrAccessDenied) << name;
    EXPECT_TRUE(S_ISLNK(Mode(name))) << name << ": the link stays";
    EXPECT_EQ(testutil::ReadFile(tmp / "real/T.ZIP"), "old");
    EXPECT_EQ(Mode("real/T.ZIP") & 07777, 0604u);
  }
  EXPECT_EQ(testutil::ListDir(tmp / "real"), (std::vector<std::string>{"T.ZIP", "VIA.ZIP"}));
  // A linked directory on the way is followed (a sysop's board directory) unless refused.
  bool follow = GetParam().links == Options::Links::kFollow;
  EXPECT_EQ(Replace("linkdir/T.ZIP", "new"), follow ? 0 : dos::kErrPathNotFound);
  EXPECT_EQ(testutil::ReadFile(tmp / "real/T.ZIP"), follow ? "new" : "old");
}

TEST_P(ReplaceChoice, AFileThatWouldChangeHandsIsLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file another user may replace";
  testutil::WriteFile(tmp / "T.ZIP", "old");
  // File and directory are open to everyone, so plain permissions cannot cause the refusal. What
  // remains is that the new file would belong to the other user, who cannot give it to root.
  chmod((tmp / "T.ZIP").c_str(), 0666);
  chmod(tmp.path().c_str(), 0777);
  // Another user who may write the file and the directory, but cannot hand a file to root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on both paths, because a normal return would run the fixture's
  // cleanup and remove the directory the parent is about to check.
  if (pid == 0) {
    // Groups go first and the user id last, since after setuid the process may no longer change
    // its groups. Status 100 marks a failed setup, so it is not mistaken for the DOS error
    // expected below.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    // The return code of the replace travels to the parent as the exit status, which keeps only
    // its low eight bits.
    _exit(Replace("T.ZIP", "new"));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), dos::kErrAccessDenied);
  EXPECT_EQ(testutil::ReadFile(tmp / "T.ZIP"), "old");
  struct stat st;
  ASSERT_EQ(stat((tmp / "T.ZIP").c_str(), &st), 0);
  // The file still belongs to root, so the refusal came before anything was put in its place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(testutil::ListDir(tmp.path()), std::vector<std::string>{"T.ZIP"});
}

INSTANTIATE_TEST_SUITE_P(EveryChoice, ReplaceChoice, ::testing::ValuesIn(EveryChoice()),
                         [](const auto& p) { return ChoiceName(p.param); });

class OpenFound : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  // Reads in pieces of 256 bytes until Read returns zero or less. An error therefore looks like an
  // early end, and the caller's text comparison is what reveals it.
  std::string ReadAll(dos::File& f) {
    std::string out;
    char buf[256];
    for (long n; (n = f.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_F(OpenFound, OpensWhatTheSearchListedByItsDirectory) {
  testutil::WriteFile(tmp / "up/FOO.ZIP", "the upload");
  // One pattern is a wildcard and one a plain name. Both say UP for a directory stored as up, so
  // the search must ignore case and the open must still use the host's spelling.
  for (const char* pattern : {"D:\\UP\\*.*", "D:\\UP\\FOO.ZIP"}) {
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(sys, pattern, 0x20, &dta), 0) << pattern;
    dos::File f;
    ASSERT_EQ(dos::OpenFoundEntry(sys, dta, &f), 0) << pattern;
    EXPECT_EQ(ReadAll(f), "the upload") << pattern;
  }
  // The directory renamed after the search: the listed entry still opens.
  dos::DTA dta{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\UP\\*.*", 0x20, &dta), 0);
  ASSERT_EQ(rename((tmp / "up").c_str(), (tmp / "moved").c_str()), 0);
  // The old path now leads through a link to a directory that does not exist. Opening by path
  // again would fail, so success means the record leads to the directory the search really read.
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (tmp / "up").c_str()), 0);
  dos::File f;
  ASSERT_EQ(dos::OpenFoundEntry(sys, dta, &f), 0);
  EXPECT_EQ(ReadAll(f), "the upload");
}

TEST_F(OpenFound, WhatWasSwappedInAfterTheSearchIsRefused) {
  testutil::WriteFile(tmp / "secret.txt", "not for the scanner");
  struct Case {
    const char* what;
    // Puts something else under the name that the search has already listed and the test has just
    // removed.
    std::function<void(const std::string&)> swap;
    int rc;
  } cases[] = {
      {"link", [&](const std::string& p) { symlink((tmp / "secret.txt").c_str(), p.c_str()); },
       dos::kErrAccessDenied},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, dos::kErrAccessDenied},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }, dos::kErrAccessDenied},
      {"other file", [&](const std::string& p) { rename((tmp / "other.tmp").c_str(), p.c_str()); },
       dos::kErrFileNotFound},
      {"nothing", [](const std::string&) {}, dos::kErrFileNotFound},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(tmp / "up/FOO.ZIP", "upload");
    // Once renamed, this is a regular file under the right name, so only its identity gives it
    // away. The expected code is then file not found, not access denied.
    testutil::WriteFile(tmp / "other.tmp", "other");  // made first: its inode is not FOO.ZIP's
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(sys, "D:\\UP\\*.ZIP", 0x20, &dta), 0) << c.what;
    ASSERT_EQ(unlink((tmp / "up/FOO.ZIP").c_str()), 0);
    c.swap(tmp / "up/FOO.ZIP");
    dos::File f;
    EXPECT_EQ(dos::OpenFoundEntry(sys, dta, &f), c.rc) << c.what;  // never blocks on a FIFO
    EXPECT_FALSE(f.is_open()) << c.what;
    // The same code has to be left in the system's I/O result, for callers that ask there instead
    // of using the return value.
    EXPECT_EQ(dos::IoResult(sys), c.rc) << c.what;
    std::string rel = "up/FOO.ZIP";
    struct stat st;
    // lstat looks at the entry itself, and a directory needs rmdir because unlink will not remove
    // it. The name must be free for the next round: a link left here would send its WriteFile into
    // secret.txt.
    if (lstat((tmp / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      rmdir((tmp / rel).c_str());
    } else {
      unlink((tmp / rel).c_str());
    }
  }
}

TEST_F(OpenFound, ARecordWithoutASearchOpensNothing) {
  testutil::WriteFile(tmp / "a.txt", "x");
  // A zeroed record has never been through FindFirst, so there is no directory to open from.
  dos::DTA blank{};
  dos::File f;
  EXPECT_EQ(dos::OpenFoundEntry(sys, blank, &f), dos::kErrFileNotFound);
  dos::DTA dta{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\*.TXT", 0x20, &dta), 0);
  // Only a.txt matches, so the second call ends the search. After that the record must no longer
  // open the entry it listed before.
  EXPECT_NE(dos::FindNext(sys, &dta), 0);  // the search is over
  EXPECT_EQ(dos::OpenFoundEntry(sys, dta, &f), dos::kErrFileNotFound);
}

TEST(EqualNoCase, Cases) {
  // Only the ASCII letters fold. The pairs [ and { (0x5B, 0x7B) and @ and ` (0x40, 0x60) differ by
  // 0x20 just as letters do, so a comparison that merely masks that bit would wrongly match them.
  // The bytes 0xC9 and 0xE9 stay different as well.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"FOO.ZIP", "foo.zip", true},
      {"Foo.Zip", "fOO.zIP", true},
      {"", "", true},
      {"FOO", "FOO ", false},
      {"A~1", "a~1", true},
      {"\xc9", "\xe9", false},
      {"[", "{", false},
      {"@", "`", false},
      {"NUL", "nul", true},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::EqualNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_EQ(dos::ToUpper("foo.zip~\xe9"), "FOO.ZIP~\xe9");
}

TEST(DosErrorFromErrno, OneTable) {
  struct Case {
    int err;
    // The caller's meaning for ENOENT: the first two rows pass different codes and get them back.
    // The other rows show that it does not affect any other error, so ENOTDIR gives path not found
    // even when file not found is passed.
    int not_found;
    int dos;
  } cases[] = {
      {ENOENT, dos::kErrFileNotFound, dos::kErrFileNotFound},
      {ENOENT, dos::kErrPathNotFound, dos::kErrPathNotFound},
      {ENOTDIR, dos::kErrFileNotFound, dos::kErrPathNotFound},
      {ELOOP, dos::kErrFileNotFound, dos::kErrPathNotFound},
      {EACCES, dos::kErrFileNotFound, dos::kErrAccessDenied},
      {EROFS, dos::kErrFileNotFound, dos::kErrAccessDenied},
      {EEXIST, dos::kErrFileNotFound, dos::kErrFileExists},
      {EMFILE, dos::kErrFileNotFound, dos::kErrTooManyOpenFiles},
      {ENOSPC, dos::kErrFileNotFound, dos::kErrWriteFault},
      {EIO, dos::kErrFileNotFound, dos::kErrWriteFault},
      {ENAMETOOLONG, dos::kErrFileNotFound, dos::kErrNameTooLong},
      {EXDEV, dos::kErrFileNotFound, dos::kErrNotSameDevice},
      {EINVAL, dos::kErrFileNotFound, dos::kErrAccessDenied},
      {ENOEXEC, dos::kErrFileNotFound, dos::kErrBadFormat},
      {E2BIG, dos::kErrFileNotFound, dos::kErrNotEnoughMemory},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::DosErrorFromErrno(c.err, c.not_found), c.dos) << c.err;
}

}  // namespace
