// Paths that cannot be redirected: resolution never through a link, device names shown as
// aliases, aliases that never move (in this process, a fresh one and a child), case twins
// told apart by birth and never by timing, the host's listing order, a symlinked drive root
// and a lost current directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/internals.h"
#include "platform/walk.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// Keeps the search order, which some tests compare or index into.
std::vector<std::string> List(dos::System& sys, const std::string& pattern, std::uint8_t mask) {
  std::vector<std::string> out;
  dos::DTA dta{};
  for (int rc = dos::FindFirst(sys, pattern, mask, &dta); rc == 0; rc = dos::FindNext(sys, &dta))
    out.push_back(dta.d_fname);
  return out;
}

// A failure comes back as "error N", the same text the probe prints, so results from this process
// and from a child can be checked alike.
std::string Read(dos::System& sys, const std::string& path) {
  std::string content;
  int rc = dos::ReadWholeFile(sys, path, &content);
  return rc == 0 ? content : "error " + std::to_string(rc);
}

// What a fresh process reads under the DOS name `path` of drive D: = `root`.
std::string ReadInChild(const std::string& root, const std::string& path) {
  // The extra "read" makes the probe print the file. It exits with 0 even if the read fails, so a
  // DOS error arrives as its "error N" output, and "probe failed" means that the probe itself did
  // not end normally.
  testutil::RunResult r = testutil::Run({LIST_PROBE, root, path, "read"});
  return r.exit_code == 0 ? r.out : "probe failed";
}

class Paths : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
  dos::System Fresh() { return dos::MakeSystem("D=" + tmp.path(), tmp.path()); }
};

// --- No path goes through a link ---------------------------------------------------------

TEST_F(Paths, APathThroughALinkIsNotFoundByAnyService) {
  testutil::WriteFile(tmp / "victim/sub/f.txt", "keep");
  testutil::MakeDirs(tmp / "victim/empty");
  ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "link").c_str()), 0);
  struct Case {
    const char* what;
    // Wrapping each service in a call that returns its DOS code lets one loop demand the same
    // answer from lookup, search, open, create, delete, rename, replace and the directory calls.
    std::function<int()> call;
  } cases[] = {
      {"resolve",
       [&] {
         std::string h;
         return dos::ResolvePath(sys, "D:\\LINK\\SUB\\F.TXT", &h);
       }},
      {"search",
       [&] {
         dos::DTA d{};
         return dos::FindFirst(sys, "D:\\LINK\\*.*", 0x16, &d);
       }},
      {"find one",
       [&] {
         dos::DTA d{};
         return dos::FindFirst(sys, "D:\\LINK\\SUB", 0x10, &d);
       }},
      {"open",
       [&] {
         dos::File f;
         return f.Open(sys, "D:\\LINK\\SUB\\F.TXT", dos::FileMode::kRead);
       }},
      {"create",
       [&] {
         dos::File f;
         return f.Open(sys, "D:\\LINK\\NEW.TXT", dos::FileMode::kCreate);
       }},
      {"delete", [&] { return dos::DeleteFile(sys, "D:\\LINK\\SUB\\F.TXT"); }},
      {"rmdir", [&] { return dos::RemoveDirectory(sys, "D:\\LINK\\EMPTY"); }},
      {"mkdir", [&] { return dos::MakeDirectory(sys, "D:\\LINK\\NEWDIR"); }},
      {"cd", [&] { return dos::ChangeDirectory(sys, "D:\\LINK\\SUB"); }},
      {"rename", [&] { return dos::RenameFile(sys, "D:\\LINK\\SUB\\F.TXT", "D:\\G.TXT"); }},
      {"replace", [&] { return dos::WriteFileAtomically(sys, "D:\\LINK\\SUB\\F.TXT", "lost"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), dos::kErrPathNotFound) << c.what;
    dos::IoResult(sys);
  }
  // The codes alone do not show that nothing happened, so the target of the link is checked: its
  // file unchanged, its empty directory still there and neither new name made in it.
  EXPECT_EQ(testutil::ReadFile(tmp / "victim/sub/f.txt"), "keep");
  EXPECT_TRUE(testutil::Exists(tmp / "victim/empty"));
  EXPECT_FALSE(testutil::Exists(tmp / "victim/NEW.TXT"));
  EXPECT_FALSE(testutil::Exists(tmp / "victim/NEWDIR"));
  // The link itself is a file, and deleting it removes the link only.
  EXPECT_EQ(dos::DeleteFile(sys, "D:\\LINK"), 0);
  EXPECT_TRUE(testutil::Exists(tmp / "victim/sub/f.txt"));
}

TEST_F(Paths, ASysopsLongDirectoryNameResolvesAsTypedAndSearchesShowItsAlias) {
  testutil::WriteFile(tmp / "home/alexander/bbs/upsieve.CFG", "cfg");
  EXPECT_EQ(Read(sys, "D:\\home\\alexander\\bbs\\upsieve.CFG"), "cfg");
  EXPECT_EQ(Read(sys, "D:\\HOME\\alexander\\BBS\\UPSIEVE.CFG"), "cfg");
  EXPECT_EQ(Read(sys, "D:\\home\\ALEXANDER\\bbs\\upsieve.CFG"), "error 3")
      << "a name DOS could not have matches its exact spelling only: path not found";
  std::vector<std::string> shown = List(sys, "D:\\HOME\\*.*", 0x10);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(dos::IsValid83(shown[2])) << shown[2];
  EXPECT_EQ(Read(sys, "D:\\HOME\\" + shown[2] + "\\BBS\\UPSIEVE.CFG"), "cfg");
}

// --- Device names ------------------------------------------------------------------------

TEST_F(Paths, HostFilesNamedLikeDevicesAreShownByAliasesAndNulStillMeansTheDevice) {
  const char* devices[] = {"nul.exe", "NUL.ZIP", "con", "Aux.txt", "prn.c", "com1.doc", "LPT9"};
  // Each file holds its own host name, so what is read through an alias tells which file it
  // reached.
  for (const char* name : devices)
    testutil::WriteFile(tmp / ("up/" + std::string(name)), std::string("is ") + name);
  testutil::WriteFile(tmp / "up/COM0", "not a device");
  testutil::WriteFile(tmp / "up/LPT10.TXT", "not a device either");
  std::vector<std::string> shown = List(sys, "D:\\UP\\*.*", 0x20);
  ASSERT_EQ(shown.size(), 9u);
  std::set<std::string> contents;
  for (const std::string& name : shown) {
    EXPECT_TRUE(dos::IsValid83(name)) << name;
    EXPECT_FALSE(dos::IsDeviceName(name)) << name;
    contents.insert(Read(sys, "D:\\UP\\" + name));
  }
  for (const char* name : devices) EXPECT_TRUE(contents.count(std::string("is ") + name)) << name;
  EXPECT_TRUE(contents.count("not a device"));
  EXPECT_TRUE(std::count(shown.begin(), shown.end(), "COM0"));
  // Typed, a device name means the device: the upload is not read as nothing, and nothing
  // written to NUL lands in it.
  EXPECT_EQ(Read(sys, "D:\\UP\\NUL.ZIP"), "");
  // The write reports success, as a write to NUL does, but the data goes nowhere: the next line
  // finds the file of that host name unchanged.
  EXPECT_EQ(dos::WriteFileAtomically(sys, "D:\\UP\\NUL.ZIP", "lost"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "up/NUL.ZIP"), "is NUL.ZIP");
  std::string host;
  ASSERT_EQ(dos::ResolvePath(sys, "D:\\UP\\nul.exe", &host), 0);
  // The extension does not matter: nul.exe is NUL. CON is known as a device too, but it is refused
  // and not given a host path.
  EXPECT_EQ(host, "/dev/null");
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\UP\\CON", &host), dos::kErrAccessDenied);
  EXPECT_EQ(dos::DeleteFile(sys, "D:\\UP\\NUL.ZIP"), dos::kErrAccessDenied);
  EXPECT_TRUE(testutil::Exists(tmp / "up/NUL.ZIP"));
}

// The part before the first dot decides, without regard to case: "Nul.Tar.Gz" is NUL, while
// "CONS.TXT" is not CON. COM and LPT need a single digit other than 0, so COM0 and LPT10 are
// ordinary names. "NUL~ABC" shows that a device name followed by "~" is no device.
TEST(IsDeviceName, Cases) {
  struct Case {
    const char* name;
    bool device;
  } cases[] = {
      {"NUL", true},      {"nul.exe", true},  {"Nul.Tar.Gz", true}, {"CON", true},
      {"aux.txt", true},  {"PRN.C", true},    {"COM1", true},       {"com9.x", true},
      {"LPT1", true},     {"lpt9.doc", true}, {"COM0", false},      {"LPT10", false},
      {"NULL", false},    {"NU", false},      {"CONS.TXT", false},  {"XNUL", false},
      {"NUL~ABC", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::IsDeviceName(c.name), c.device) << c.name;
}

// --- Aliases never move ------------------------------------------------------------------

// A host name "My Long A <n>.zip" or "My Long Z <n>.zip" (so before or after `other`, "My Long
// Upload ...", in byte order) whose first alias is `alias`.
std::string Colliding(const std::string& alias, const std::string& other, bool before) {
  // Tries numbers until a name's first alias equals the wanted one. The letters A and Z put the
  // name before or after "Upload" in byte order. An empty result means that no number gave a
  // match, and the caller stops on it.
  for (int n = 0; n < 10000000; ++n) {
    std::string name = (before ? "My Long A " : "My Long Z ") + std::to_string(n) + ".zip";
    if (name != other && dos::AliasProbe(name, 0) == alias) return name;
  }
  return "";
}

TEST_F(Paths, AnAliasShownKeepsItsEntryWhateverArrivesLater) {
  struct Case {
    const char* what;
    bool before;     // the newcomer sorts before the first entry
    bool real_name;  // the newcomer's own name is exactly the alias text
  } cases[] = {
      {"colliding newcomer sorting before", true, false},
      {"colliding newcomer sorting after", false, false},
      {"a real file named like the alias", false, true},
  };
  const std::string first = "My Long Upload (v2).zip";
  for (const Case& c : cases) {
    TempDir dir;
    testutil::WriteFile(dir / first, "the first");
    std::string alias;
    {
      dos::System parent = dos::MakeSystem("D=" + dir.path(), dir.path());
      std::vector<std::string> shown = List(parent, "D:\\*.ZIP", 0x20);
      ASSERT_EQ(shown.size(), 1u) << c.what;
      alias = shown[0];
      // Colliding looks for a name whose first-choice alias is this one, so the first entry must
      // really have been given its first choice, or there would be no collision.
      ASSERT_EQ(alias, dos::AliasProbe(first, 0)) << c.what;
      // Makes the newcomer younger than the first entry. Age has to decide who keeps the alias,
      // since one newcomer sorts before the first entry and another even bears the alias as its
      // real name.
      testutil::NextBirthTick(dir.path());
      std::string newcomer = c.real_name ? alias : Colliding(alias, first, c.before);
      ASSERT_FALSE(newcomer.empty()) << c.what;
      testutil::WriteFile(dir / newcomer, "the newcomer");
      // The process that showed the alias, a fresh one, and a child all still mean the first.
      EXPECT_EQ(Read(parent, "D:\\" + alias), "the first") << c.what;
    }
    dos::System fresh = dos::MakeSystem("D=" + dir.path(), dir.path());
    EXPECT_EQ(Read(fresh, "D:\\" + alias), "the first") << c.what;
    // The child and the fresh System first see the directory with both files in it, so they must
    // work out the same owner without having seen the alias given.
    EXPECT_EQ(ReadInChild(dir.path(), "D:\\" + alias), "the first") << c.what;
    // The newcomer has a name of its own that reaches it.
    std::vector<std::string> shown = List(fresh, "D:\\*.*", 0x20);
    ASSERT_EQ(shown.size(), 2u) << c.what;
    std::string other = shown[0] == alias ? shown[1] : shown[0];
    EXPECT_NE(other, alias) << c.what;
    EXPECT_TRUE(dos::IsValid83(other)) << other;
    EXPECT_EQ(Read(fresh, "D:\\" + other), "the newcomer") << c.what;
    EXPECT_EQ(ReadInChild(dir.path(), "D:\\" + other), "the newcomer") << c.what;
  }
}

// --- Case twins: birth decides, never a clock ----------------------------------------------

TEST_F(Paths, CaseTwinsAreToldApartByBirthRightAfterASearchAndLater) {
  // Both orders are tried, so neither byte order nor a preference for capitals can explain the
  // result.
  for (bool upper_first : {true, false}) {
    TempDir dir;
    const char* older = upper_first ? "FOO.TXT" : "foo.txt";
    const char* younger = upper_first ? "foo.txt" : "FOO.TXT";
    testutil::WriteFile(dir / older, "older");
    testutil::NextBirthTick(dir.path());
    testutil::WriteFile(dir / younger, "younger");
    dos::System s = dos::MakeSystem("D=" + dir.path(), dir.path());
    std::vector<std::string> shown = List(s, "D:\\*.*", 0x20);
    ASSERT_EQ(shown.size(), 2u);
    // The older twin is shown under its own spelling, which may be foo.txt, so the comparison
    // ignores case. The other name shown is then the alias of the younger.
    std::string alias = dos::EqualNoCase(shown[0], "FOO.TXT") ? shown[1] : shown[0];
    ASSERT_FALSE(dos::EqualNoCase(alias, "FOO.TXT"));
    // Right after the search, and after more work, each name reaches the same entry.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Read(s, "D:\\FOO.TXT"), "older") << upper_first << round;
      // When upper_first is true this is the younger's exact host spelling, yet it must reach the
      // older: case does not count in a DOS name, so the younger is reached by its alias.
      EXPECT_EQ(Read(s, "D:\\foo.txt"), "older") << upper_first << round;
      EXPECT_EQ(Read(s, "D:\\" + alias), "younger") << upper_first << round;
      List(s, "D:\\*.*", 0x20);
    }
    // Deleting the alias right after the search deletes the younger, and only it.
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(s, "D:\\*.*", 0x20, &dta), 0);
    // The delete must take the entry the alias stood for in the search just made, and leave its
    // twin.
    EXPECT_EQ(dos::DeleteFile(s, "D:\\" + alias), 0);
    EXPECT_TRUE(testutil::Exists(dir / older));
    EXPECT_FALSE(testutil::Exists(dir / younger));
  }
}

// --- Listing order ----------------------------------------------------------------------

TEST_F(Paths, SearchesHandOutALargeDirectoryInTheHostsOrderAndAWalkByInode) {
  testutil::MakeDirs(tmp / "big");
  for (int i = 0; i < 10050; ++i) {
    int fd = open((tmp / ("big/F" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::vector<std::string> host;
  DIR* d = opendir((tmp / "big").c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") host.push_back(name);
  }
  closedir(d);
  EXPECT_EQ(List(sys, "D:\\BIG\\*.*", 0x20), host);
  dos::DTA dta{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\BIG\\*.*", 0x20, &dta), 0);
  EXPECT_EQ(std::string(dta.d_fname), host.front()) << "upload discovery takes the first listed";
  // A walk's own search takes the order that deletes fastest.
  std::vector<std::pair<ino_t, std::string>> by_inode;
  for (const std::string& name : host) {
    struct stat st;
    ASSERT_EQ(lstat((tmp / ("big/" + name)).c_str(), &st), 0);
    by_inode.emplace_back(st.st_ino, name);
  }
  std::sort(by_inode.begin(), by_inode.end());
  dos::DirHandle big;
  ASSERT_EQ(dos::FindFirst(sys, "D:\\BIG", 0x10, &dta), 0);
  ASSERT_EQ(dos::OpenFoundDirectory(sys, dta, &big), 0);
  dos::TreeWalk walk(sys, std::move(big));
  std::vector<std::string> walked;
  for (int rc = walk.List(0x10, &dta); rc == 0; rc = walk.Next(&dta))
    if (std::string(dta.d_fname) != "." && std::string(dta.d_fname) != "..")
      walked.push_back(dta.d_fname);
  ASSERT_EQ(walked.size(), by_inode.size());
  for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], by_inode[i].second) << i;
}

// --- Drive roots and the current directory ----------------------------------------------

TEST_F(Paths, ASymlinkedDriveRootIsRecognisedAsTheCurrentDrive) {
  testutil::MakeDirs(tmp / "real/bbs/work");
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // Comparing the text of the paths alone would miss the first of these, as the drive root is
  // given through the link while this directory is the real path.
  for (const std::string& cwd : {tmp / "real/bbs/work", tmp / "link/bbs/work"}) {
    dos::System s = dos::MakeSystem("D=" + tmp / "link", cwd);
    EXPECT_EQ(dos::GetCurrentDrive(s), 3) << cwd;
    std::string dir;
    ASSERT_EQ(dos::GetCurrentDirectory(s, 0, &dir), 0) << cwd;
    EXPECT_EQ(dir, "bbs\\work") << cwd;
  }
}

TEST_F(Paths, WithoutACurrentDirectoryRelativeNamesAreNotFound) {
  testutil::WriteFile(tmp / "DATA/keep.txt", "keep");
  testutil::MakeDirs(tmp / "gone");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir((tmp / "gone").c_str()), 0);
  // Linux lets a process remove its own working directory. After that the host has no path to
  // report for it, and MakeSystem below runs in that state.
  ASSERT_EQ(rmdir((tmp / "gone").c_str()), 0);
  // MakeSystem without arguments takes the drive map from this variable, so it is set just around
  // that call and removed again.
  setenv("UPSIEVE_DRIVES", ("D=" + tmp.path()).c_str(), 1);
  dos::System deleted = dos::MakeSystem();  // the host's current directory was deleted
  unsetenv("UPSIEVE_DRIVES");
  // The host is back in a valid directory before the checks, so the first System must remember
  // that it started without one.
  ASSERT_EQ(chdir(saved), 0);
  // With C: moved to DATA, no drive covers /usr.
  dos::System outside = dos::MakeSystem("C=" + tmp / "DATA", "/usr");  // on no drive
  for (dos::System* s : {&deleted, &outside}) {
    std::string dir, host, full;
    EXPECT_EQ(dos::GetCurrentDirectory(*s, 0, &dir), dos::kErrPathNotFound);
    EXPECT_EQ(dos::FullPath(*s, "DATA", &full), dos::kErrPathNotFound);
    EXPECT_EQ(dos::ResolvePath(*s, "KEEP.TXT", &host), dos::kErrPathNotFound);
    // If a relative name fell back to the root of a drive, the second System would delete keep.txt
    // here, as the root of its C: is DATA itself. The last check of the test shows that the file
    // is still there.
    EXPECT_EQ(dos::DeleteFile(*s, "KEEP.TXT"), dos::kErrPathNotFound);
    dos::DTA dta{};
    EXPECT_NE(dos::FindFirst(*s, "*.*", 0x16, &dta), 0);
  }
  EXPECT_EQ(Read(deleted, "D:\\DATA\\KEEP.TXT"), "keep") << "absolute names still work";
  EXPECT_EQ(Read(outside, "C:\\KEEP.TXT"), "keep");
  // A directory made current again gives relative names their start back.
  EXPECT_EQ(dos::ChangeDirectory(outside, "C:\\"), 0);
  EXPECT_EQ(Read(outside, "KEEP.TXT"), "keep");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(testutil::Exists(tmp / "DATA/keep.txt"));
}

}  // namespace

namespace {

// --- Working on what a search found, by descriptor ----------------------------------------

// Finds `name` (a single name) in D:\W and returns the record.
dos::DTA Found(dos::System& sys, const std::string& name, std::uint8_t mask = 0x16) {
  // Checks with EXPECT, since ASSERT needs a function that returns void. When nothing is found the
  // test is marked as failed, but the caller still gets a record and goes on.
  dos::DTA dta{};
  EXPECT_EQ(dos::FindFirst(sys, "D:\\W\\" + name, mask, &dta), 0) << name;
  return dta;
}

// A read-only file is refused, although the host would allow the unlink, which depends on the
// directory's permissions. A link is removed itself and its target stays. A name that has come to
// lead to a directory since the search is refused just like a directory that was found as one.
TEST_F(Paths, DeletingWhatWasFoundKeepsTheDosRulesAndNeverFollowsASwap) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::function<void(const TempDir&)> after_search;  // what changes between find and delete
    int rc;
    const char* stays;  // host path that must still be there, or ""
  } cases[] = {
      {"plain file", [](const TempDir& t) { testutil::WriteFile(t / "W/A.TXT", "x"); }, nullptr, 0,
       ""},
      {"read-only file",
       [](const TempDir& t) {
         testutil::WriteFile(t / "W/A.TXT", "x");
         chmod((t / "W/A.TXT").c_str(), 0444);
       },
       nullptr, dos::kErrAccessDenied, "W/A.TXT"},
      {"directory", [](const TempDir& t) { testutil::MakeDirs(t / "W/A.TXT"); }, nullptr,
       dos::kErrAccessDenied, "W/A.TXT"},
      {"link, removed itself",
       [](const TempDir& t) {
         testutil::WriteFile(t / "target.txt", "keep");
         symlink((t / "target.txt").c_str(), (t / "W/A.TXT").c_str());
       },
       nullptr, 0, "target.txt"},
      {"file swapped for a directory",
       [](const TempDir& t) { testutil::WriteFile(t / "W/A.TXT", "x"); },
       [](const TempDir& t) {
         unlink((t / "W/A.TXT").c_str());
         testutil::MakeDirs(t / "W/A.TXT/inner");
       },
       dos::kErrAccessDenied, "W/A.TXT/inner"},
  };
  for (const Case& c : cases) {
    TempDir t;
    testutil::MakeDirs(t / "W");
    c.make(t);
    dos::System s = dos::MakeSystem("D=" + t.path(), t.path());
    dos::DTA dta = Found(s, "A.TXT");
    // Rows with nullptr hold an empty std::function, which would throw if it were called.
    if (c.after_search) c.after_search(t);
    EXPECT_EQ(dos::DeleteFoundFile(s, dta), c.rc) << c.name;
    if (*c.stays) {
      EXPECT_TRUE(testutil::Exists(t / c.stays)) << c.name;
    }
    if (c.rc == 0) {
      EXPECT_FALSE(testutil::Exists(t / "W/A.TXT")) << c.name;
    }
  }
}

TEST_F(Paths, ADirectoryIsRemovedByDescriptorOnlyWhileItsNameStillLeadsToIt) {
  testutil::MakeDirs(tmp / "W/EMPTY");
  testutil::WriteFile(tmp / "W/FULL/f.txt", "x");
  testutil::MakeDirs(tmp / "W/MOVED");
  testutil::MakeDirs(tmp / "W/CWD");
  testutil::MakeDirs(tmp / "other");
  testutil::WriteFile(tmp / "W/FILE.TXT", "x");
  ASSERT_EQ(symlink((tmp / "other").c_str(), (tmp / "W/LINK").c_str()), 0);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(dos::ChangeDirectory(sys, "D:\\W\\CWD"), 0);
  dos::DirHandle empty, full, moved, cwd, none;
  // Each handle is taken while its name still leads to the directory, so the renames below happen
  // between opening and removing.
  ASSERT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "EMPTY"), &empty), 0);
  ASSERT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "FULL"), &full), 0);
  ASSERT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "MOVED"), &moved), 0);
  ASSERT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "CWD"), &cwd), 0);
  // A link counts as a file even if it points at a directory, so it is refused with the same code
  // as FILE.TXT.
  EXPECT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "LINK"), &none), dos::kErrPathNotFound);
  EXPECT_EQ(dos::OpenFoundDirectory(sys, Found(sys, "FILE.TXT"), &none), dos::kErrPathNotFound);
  // MOVED renamed away and another directory put under its name.
  ASSERT_EQ(rename((tmp / "W/MOVED").c_str(), (tmp / "W/AWAY").c_str()), 0);
  // The name MOVED now leads to the former "other", while the handle still holds the directory now
  // called AWAY. Going by the name alone would remove the wrong one, so the call must fail and
  // leave both.
  ASSERT_EQ(rename((tmp / "other").c_str(), (tmp / "W/MOVED").c_str()), 0);
  EXPECT_EQ(dos::RemoveOpenedDirectory(sys, moved), dos::kErrPathNotFound);
  EXPECT_TRUE(testutil::Exists(tmp / "W/AWAY"));
  EXPECT_TRUE(testutil::Exists(tmp / "W/MOVED"));
  EXPECT_EQ(dos::RemoveOpenedDirectory(sys, full), dos::kErrAccessDenied);
  // This directory is empty, so nothing but its being the current directory stands in the way, and
  // that has a code of its own.
  EXPECT_EQ(dos::RemoveOpenedDirectory(sys, cwd), dos::kErrCurrentDirectory);
  EXPECT_TRUE(dos::HoldsCurrentDirectory(sys, cwd));
  EXPECT_FALSE(dos::HoldsCurrentDirectory(sys, empty));
  EXPECT_EQ(dos::RemoveOpenedDirectory(sys, empty), 0);
  EXPECT_FALSE(testutil::Exists(tmp / "W/EMPTY"));
  EXPECT_TRUE(testutil::Exists(tmp / "W/FULL/f.txt"));
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
