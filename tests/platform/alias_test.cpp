// DOS names that can neither run out nor move: an entry whose every first alias is taken still
// gets one; a rewrite through the layer keeps the name; a rival that goes, a file moved in
// with an old birth time or a status change never hands a shown name to another entry; and a
// property test of random directory contents and operations, each checked in a fresh process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/internals.h"
#include "platform/replace.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// DOS name -> host name, as a fresh process shows and resolves every entry of `dir` (drive
// D:); "search ended N" lines count as a name "" for host "search ended N".
std::vector<std::pair<std::string, std::string>> ShownInChild(const std::string& dir) {
  testutil::RunResult r = testutil::Run({LIST_PROBE, dir, "D:\\*.*", "map"});
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      out.emplace_back("", line);
      continue;
    }
    if (line[0] == '=') continue;  // a name asked for, not shown
    std::string dos = line.substr(0, tab);
    if (dos == "." || dos == "..") continue;
    out.emplace_back(dos, line.substr(tab + 1));
  }
  return out;
}

std::string ShownNameOfHost(const std::vector<std::pair<std::string, std::string>>& shown,
                            const std::string& host) {
  for (const auto& [dos, h] : shown) {
    if (h == host) return dos;
  }
  return "";
}

std::string ReadDos(dos::System& sys, const std::string& path) {
  std::string content;
  int rc = dos::ReadWholeFile(sys, path, &content);
  return rc == 0 ? content : "error " + std::to_string(rc);
}

// --- No entry goes without a name ----------------------------------------------------------

TEST(AliasesNeverRunOut, AnEntryWhoseFirstAliasesAreAllTakenStillGetsOne) {
  struct Case {
    const char* what;
    std::uint64_t decoys;  // files named like the first aliases of the long name
    bool decoys_first;     // made before the long name (older) or after
  } cases[] = {
      {"every hashed alias taken by older files", 32, true},
      {"the hashed aliases and the first of the rest", 70, true},
      {"decoys made after the long name was shown", 40, false},
  };
  const std::string hidden = "game setup.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dos::System sys = dos::MakeSystem("D=" + dir.path(), dir.path());
    auto make_decoys = [&] {
      for (std::uint64_t k = 0; k < c.decoys; ++k)
        testutil::WriteFile(dir / dos::AliasProbe(hidden, k), "decoy");
    };
    if (c.decoys_first) make_decoys();
    testutil::WriteFile(dir / hidden, "the hidden one");
    std::string first_shown;
    if (!c.decoys_first) {
      first_shown = ShownNameOfHost(ShownInChild(dir.path()), hidden);
      make_decoys();
    }
    std::vector<std::pair<std::string, std::string>> shown = ShownInChild(dir.path());
    ASSERT_EQ(shown.size(), c.decoys + 1);
    std::string name = ShownNameOfHost(shown, hidden);
    ASSERT_FALSE(name.empty()) << "the long name has a DOS name";
    EXPECT_TRUE(dos::IsValid83(name)) << name;
    if (!first_shown.empty()) {
      EXPECT_EQ(name, first_shown);
    }
    std::set<std::string> names;
    for (const auto& [n, host] : shown) {
      EXPECT_TRUE(names.insert(dos::ToUpper(n)).second) << n << " shown twice";
      EXPECT_NE(host, "?") << n;
    }
    EXPECT_EQ(ReadDos(sys, "D:\\" + name), "the hidden one");
  }
}

TEST(AliasesNeverRunOut, TheSequenceOfEveryNameIsLongAndItsNamesDistinct) {
  for (const char* host : {"game setup.com", "a b", ".profile", "x.y.z.long extension"}) {
    std::set<std::string> seen;
    for (std::uint64_t k = 0; k < 5000; ++k) {
      std::string alias = dos::AliasProbe(host, k);
      ASSERT_TRUE(dos::IsValid83(alias)) << host << " " << k << " " << alias;
      if (k >= 32) {
        EXPECT_TRUE(seen.insert(alias).second) << alias;
      }
    }
    // Far along the sequence, and past its end.
    EXPECT_TRUE(dos::IsValid83(dos::AliasProbe(host, 4000000000ull)));
    EXPECT_EQ(dos::AliasProbe(host, 1ull << 62), "");
  }
}

// --- A shown name never moves ----------------------------------------------------------------

// Two entries contest one DOS name (case twins, or a long name and a file named like its
// alias); then something happens to one of them or beside them. Every name shown before goes
// on reaching its own entry, in a fresh process, and no entry loses or changes its name.
TEST(AliasesNeverMove, ContestedNamesStayWhateverHappensBeside) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // made in this order, a birth tick apart
    std::function<void(const std::string& dir, dos::System& sys)> change;
  } cases[] = {
      {"the twin shown as stored is rewritten through the layer",
       {"FOO.ZIP", "foo.zip"},
       [](const std::string& d, dos::System&) {
         ASSERT_EQ(dos::ReplaceHostFile(d + "/FOO.ZIP", "rewritten"), 0);
       }},
      {"the twin shown by its alias is rewritten through the layer",
       {"FOO.ZIP", "foo.zip"},
       [](const std::string& d, dos::System&) {
         ASSERT_EQ(dos::ReplaceHostFile(d + "/foo.zip", "rewritten"), 0);
       }},
      {"a twin rewritten by its DOS name",
       {"foo.zip", "FOO.ZIP"},
       [](const std::string&, dos::System& sys) {
         ASSERT_EQ(dos::WriteFileAtomically(sys, "D:\\FOO.ZIP", "rewritten"), 0);
       }},
      {"the older twin deleted",
       {"FOO.ZIP", "foo.zip"},
       [](const std::string& d, dos::System&) {
         ASSERT_EQ(::unlink((d + "/FOO.ZIP").c_str()), 0);
       }},
      {"the older of two long names deleted",
       {"My Long Upload (v2).zip", "My Long Upload (v3).zip"},
       [](const std::string& d, dos::System&) {
         ASSERT_EQ(::unlink((d + "/My Long Upload (v2).zip").c_str()), 0);
       }},
      {"a file moved in with an older birth than the twin it meets",
       {"FOO.ZIP"},
       [](const std::string& d, dos::System&) {
         // Made before everything else in the directory, then moved in beside its twin.
         ASSERT_EQ(::rename((d + "/../old-foo").c_str(), (d + "/foo.zip").c_str()), 0);
       }},
      {"the status of the older twin changed",
       {"FOO.ZIP", "foo.zip"},
       [](const std::string& d, dos::System&) {
         ASSERT_EQ(::chmod((d + "/FOO.ZIP").c_str(), 0600), 0);
         testutil::WriteFile(d + "/FOO.ZIP", "written");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    const std::string dir = top / "d";
    testutil::MakeDirs(dir);
    testutil::WriteFile(top / "old-foo", "moved in");
    testutil::NextBirthTick(dir);
    for (const std::string& name : c.before) {
      testutil::WriteFile(dir + "/" + name, name);
      testutil::NextBirthTick(dir);
    }
    // A long name whose first alias is an 8.3 file made after it.
    if (c.before.size() == 2 && c.before[0].size() > 12) {
      testutil::WriteFile(dir + "/" + dos::AliasProbe(c.before[0], 0), "named like the alias");
    }
    // The check's first process: its children share what it and they have shown.
    dos::System sys = dos::MakeSystem("D=" + dir, dir);
    std::vector<std::pair<std::string, std::string>> was = ShownInChild(dir);
    c.change(dir, sys);
    std::vector<std::pair<std::string, std::string>> now = ShownInChild(dir);
    std::map<std::string, std::string> host_of;
    for (const auto& [dos_name, host] : now) {
      ASSERT_FALSE(dos_name.empty()) << host;
      EXPECT_NE(host, "?") << dos_name;
      EXPECT_TRUE(host_of.emplace(dos::ToUpper(dos_name), host).second) << dos_name << " twice";
    }
    for (const auto& [dos_name, host] : was) {
      auto it = host_of.find(dos::ToUpper(dos_name));
      if (it != host_of.end()) {
        EXPECT_EQ(it->second, host) << dos_name << " moved";
      }
      if (testutil::Exists(dir + "/" + host)) {
        EXPECT_EQ(ShownNameOfHost(now, host), dos_name) << host << " changed its name";
      }
    }
  }
}

// ramfs keeps no birth times: a status change made the older twin look the younger.
TEST(AliasesNeverMove, WithoutBirthTimesAStatusChangeMovesNoName) {
  TempDir top;
  const std::string dir = top / "ramfs";
  testutil::MakeDirs(dir);
  if (::mount("none", dir.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here";
  }
  struct statx sx;
  testutil::WriteFile(dir + "/FOO.ZIP", "older");
  ASSERT_EQ(statx(AT_FDCWD, (dir + "/FOO.ZIP").c_str(), 0, STATX_BTIME, &sx), 0);
  EXPECT_FALSE(sx.stx_mask & STATX_BTIME) << "a file system without birth times";
  testutil::NextBirthTick(dir);
  testutil::WriteFile(dir + "/foo.zip", "younger");
  {
    dos::System sys = dos::MakeSystem("D=" + dir, dir);
    std::vector<std::pair<std::string, std::string>> was = ShownInChild(dir);
    ASSERT_EQ(ShownNameOfHost(was, "FOO.ZIP"), "FOO.ZIP");
    std::string alias = ShownNameOfHost(was, "foo.zip");
    testutil::NextBirthTick(dir);
    ASSERT_EQ(::chmod((dir + "/FOO.ZIP").c_str(), 0600), 0);
    std::vector<std::pair<std::string, std::string>> now = ShownInChild(dir);
    EXPECT_EQ(ShownNameOfHost(now, "FOO.ZIP"), "FOO.ZIP");
    EXPECT_EQ(ShownNameOfHost(now, "foo.zip"), alias);
    EXPECT_EQ(ReadDos(sys, "D:\\FOO.ZIP"), "older");
  }
  ::umount2(dir.c_str(), MNT_DETACH);
}

// FOO.ZIP held its own name, its twin foo.zip an alias; FOO.ZIP is gone. The name FOO.ZIP,
// in any spelling, never reaches the twin; the layer may make a new FOO.ZIP under it.
TEST(AliasesNeverMove, ANameHeldForAGoneEntryNeverReachesItsTwin) {
  TempDir dir;
  dos::System sys = dos::MakeSystem("D=" + dir.path(), dir.path());
  testutil::WriteFile(dir / "FOO.ZIP", "gone");
  testutil::NextBirthTick(dir.path());
  testutil::WriteFile(dir / "foo.zip", "the twin");
  std::string alias = ShownNameOfHost(ShownInChild(dir.path()), "foo.zip");
  ASSERT_FALSE(dos::EqualNoCase(alias, "FOO.ZIP")) << alias;
  ASSERT_EQ(::unlink((dir / "FOO.ZIP").c_str()), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"read", [&] { return ReadDos(sys, "D:\\foo.zip") == "error 2" ? 2 : 0; }, 2},
      {"create",
       [&] {
         dos::File f;
         return f.Open(sys, "D:\\foo.zip", dos::FileMode::kCreate);
       },
       dos::kErrAccessDenied},
      {"append",
       [&] {
         dos::File f;
         return f.Open(sys, "D:\\foo.zip", dos::FileMode::kAppend);
       },
       dos::kErrAccessDenied},
      {"replace", [&] { return dos::WriteFileAtomically(sys, "D:\\foo.zip", "x"); },
       dos::kErrAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.rc) << c.what;
    dos::IoResult(sys);
    EXPECT_EQ(testutil::ReadFile(dir / "foo.zip"), "the twin") << c.what;
  }
  EXPECT_EQ(ReadDos(sys, "D:\\" + alias), "the twin");
  // Made anew by the layer under that very name, it holds it, in every process.
  ASSERT_EQ(dos::WriteFileAtomically(sys, "D:\\FOO.ZIP", "new"), 0);
  EXPECT_EQ(testutil::ReadFile(dir / "FOO.ZIP"), "new");
  std::vector<std::pair<std::string, std::string>> shown = ShownInChild(dir.path());
  EXPECT_EQ(ShownNameOfHost(shown, "FOO.ZIP"), "FOO.ZIP");
  EXPECT_EQ(ShownNameOfHost(shown, "foo.zip"), alias);
  EXPECT_EQ(ReadDos(sys, "D:\\foo.zip"), "new");
}

// --- The ledger is the layer's own -----------------------------------------------------------

// A setting that names anything but a ledger the layer made (a sysop's file, by its path or
// through /proc) is never written: the program keeps a ledger of its own.
TEST(AliasLedger, AStraySettingNeverHasAFileWritten) {
  TempDir dir;
  testutil::WriteFile(dir / "d/My Long Upload.zip", "upload");
  testutil::WriteFile(dir / "victim.txt", "the sysop's");
  int held = ::open((dir / "victim.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string through_proc =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
  for (const std::string& setting : {dir / "victim.txt", through_proc}) {
    SCOPED_TRACE(setting);
    testutil::RunResult r = testutil::Run({LIST_PROBE, dir / "d", "D:\\*.*", "map"}, "", "",
                                          {"UPSIEVE_ALIAS_LEDGER=" + setting});
    EXPECT_NE(r.out.find("\tMy Long Upload.zip"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::ReadFile(dir / "victim.txt"), "the sysop's");
  }
  ::close(held);
}

// Records that went out cut short (a program killed while writing them, or stopped by a door's
// file size limit) must not cost the records written after them: the older twin's deletion
// then hands its name to the younger in every later process.
TEST(AliasLedger, ARecordCutShortLosesNoLaterRecord) {
  struct Case {
    const char* what;
    std::function<void(const std::string& many)> cut;
  } cases[] = {
      {"a program killed while writing",
       [](const std::string&) {
         const char* named = std::getenv("UPSIEVE_ALIAS_LEDGER");
         ASSERT_NE(named, nullptr);
         int fd = ::open(named, O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // The length of a whole record, and less than half of it.
         const char cut[16] = {100, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
         ASSERT_EQ(::write(fd, cut, sizeof cut), static_cast<ssize_t>(sizeof cut));
         ::close(fd);
       }},
      {"a program under a file size limit",
       [](const std::string& many) {
         struct stat st;
         ASSERT_EQ(::stat(std::getenv("UPSIEVE_ALIAS_LEDGER"), &st), 0);
         // The limit falls within the records of the first listing of a directory of long
         // names. The program lists them all, never ended by SIGXFSZ over its records.
         std::string blocks = std::to_string(st.st_size / 512 + 1);
         testutil::RunResult r =
             testutil::Run({"/bin/sh", "-c", "ulimit -f " + blocks + "; exec \"$@\"", "sh",
                            LIST_PROBE, many, "D:\\*.*", "map"});
         EXPECT_EQ(r.exit_code, 0);
         EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200) << r.out << r.err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    dos::System sys = dos::MakeSystem("D=" + top.path(), top.path());  // the check's first
    for (int i = 0; i < 200; ++i)
      testutil::WriteFile(top / ("many/Long name number " + std::to_string(i) + ".txt"), "");
    const std::string dir = top / "twins";
    testutil::MakeDirs(dir);
    testutil::WriteFile(dir + "/FOO.ZIP", "older");
    testutil::NextBirthTick(dir);
    testutil::WriteFile(dir + "/foo.zip", "younger");
    c.cut(top / "many");
    std::string alias = ShownNameOfHost(ShownInChild(dir), "foo.zip");
    ASSERT_FALSE(dos::EqualNoCase(alias, "FOO.ZIP")) << alias;
    ASSERT_EQ(::unlink((dir + "/FOO.ZIP").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> now = ShownInChild(dir);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].first, alias) << "foo.zip changed its name";
    EXPECT_EQ(now[0].second, "foo.zip");
  }
}

// --- Property: random directories and operations ----------------------------------------------

// Host names that contest DOS names among themselves: case twins, long names with one prefix,
// device names, and (made at run time) 8.3 names equal to other entries' aliases.
const std::vector<std::string> kPool = {"FOO.ZIP",
                                        "foo.zip",
                                        "Foo.Zip",
                                        "READ.ME",
                                        "read.me",
                                        "NUL.TXT",
                                        "nul.txt",
                                        "My Long Upload 1.zip",
                                        "My Long Upload 2.zip",
                                        "My Long Upload (v2).zip",
                                        "my long upload 1.zip",
                                        "game setup.com",
                                        "Game Setup.com",
                                        ".hidden",
                                        "A B"};

// What a fresh process shows (as ShownInChild) and, for each of `names`, the host name of the
// existing entry that name reaches ("?" for none).
struct Probed {
  std::vector<std::pair<std::string, std::string>> shown;
  std::map<std::string, std::string> reaches;
};

Probed ProbeInChild(const std::string& dir, const std::set<std::string>& names) {
  std::vector<std::string> argv = {LIST_PROBE, dir, "D:\\*.*", "map"};
  argv.insert(argv.end(), names.begin(), names.end());
  testutil::RunResult r = testutil::Run(argv);
  Probed p;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      p.shown.emplace_back("", line);
    } else if (line[0] == '=') {
      p.reaches[line.substr(1, tab - 1)] = line.substr(tab + 1);
    } else if (std::string dos = line.substr(0, tab); dos != "." && dos != "..") {
      p.shown.emplace_back(dos, line.substr(tab + 1));
    }
  }
  return p;
}

TEST(AliasesNeverMove, PropertyRandomOperationsCheckedInFreshProcesses) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir top;
    const std::string dir = top / "d";
    testutil::MakeDirs(dir);
    dos::System sys = dos::MakeSystem("D=" + dir, dir);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::set<std::string> present;
    int serial = 0;
    // Random contents to begin with: some of the pool, and files named like the first
    // aliases of one long name (half the time every hashed one and some after), all made in
    // random order.
    {
      std::vector<std::string> first;
      for (const std::string& n : kPool)
        if (pick(3) == 0) first.push_back(n);
      const std::string& target = kPool[7 + pick(5)];
      bool every = pick(2) == 0;
      std::uint64_t decoys = every ? 32 + pick(4) : 36;
      for (std::uint64_t k = 0; k < decoys; ++k)
        if (every || pick(2) == 0) first.push_back(dos::AliasProbe(target, k));
      std::shuffle(first.begin(), first.end(), random);
      // Every decoy older than the name they are meant to crowd out, or in random order.
      if (every) {
        first.push_back(target);
      } else if (pick(3) != 0) {
        first.insert(first.begin() + static_cast<long>(pick(first.size() + 1)), target);
      }
      for (const std::string& n : first) {
        if (!present.insert(n).second) continue;
        testutil::WriteFile(dir + "/" + n, std::to_string(++serial));
      }
    }
    std::map<std::string, std::string> host_of_name;  // every DOS name ever shown -> its host
    std::map<std::string, std::string> name_of_host;  // every host present -> its DOS name
    std::vector<std::pair<std::string, std::string>> shown;
    // Step -1 looks at the contents as made.
    for (int step = -1; step < 40; ++step) {
      std::string op = "none";
      std::string created_by_dos;  // a DOS name the layer made an entry under
      if (step >= 0) {
        std::vector<std::string> absent;
        for (const std::string& n : kPool)
          if (!present.count(n)) absent.push_back(n);
        // A file named like one of a present entry's aliases, mostly its first ones.
        for (const auto& [dos_name, host] : shown) {
          std::uint64_t k = pick(3) == 0 ? pick(40) : pick(2);
          std::string alias = dos::AliasProbe(host, k);
          if (!present.count(alias)) absent.push_back(alias);
        }
        // A name shown for an entry that is gone, in either case.
        for (const auto& [upper, host] : host_of_name) {
          std::string name = pick(2) ? upper : dos::ToLower(upper);
          if (!present.count(host) && !present.count(name)) absent.push_back(name);
        }
        std::vector<std::string> here(present.begin(), present.end());
        int kind = static_cast<int>(pick(8));
        if (here.empty() || (kind == 0 && !absent.empty())) {
          std::string name = absent[pick(absent.size())];
          op = "create " + name;
          testutil::WriteFile(dir + "/" + name, std::to_string(++serial));
          present.insert(name);
        } else if (kind == 1) {
          std::string name = here[pick(here.size())];
          op = "delete " + name;
          ASSERT_EQ(::unlink((dir + "/" + name).c_str()), 0);
          present.erase(name);
        } else if (kind == 2 && !absent.empty()) {
          std::string from = here[pick(here.size())];
          // Mostly to a free name, sometimes onto another entry, which it replaces.
          std::string to = pick(4) == 0 ? here[pick(here.size())] : absent[pick(absent.size())];
          op = "rename " + from + " to " + to;
          ASSERT_EQ(::rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()), 0);
          present.erase(from);
          present.insert(to);
        } else if (kind == 3) {
          std::string name = here[pick(here.size())];
          op = "rewrite " + name + " through the layer";
          ASSERT_EQ(dos::ReplaceHostFile(dir + "/" + name, std::to_string(++serial)), 0);
        } else if (kind == 4) {
          std::string name = here[pick(here.size())];
          op = "rewrite " + name + " by its DOS name";
          ASSERT_EQ(dos::WriteFileAtomically(sys, "D:\\" + name_of_host[name], "x"), 0) << op;
        } else if (kind == 5) {
          // The layer makes a file under an 8.3 name that reaches nothing now.
          std::string name = "N" + std::to_string(pick(3)) + ".TXT";
          if (random() % 2) name = dos::ToLower(name);
          dos::File f;
          int rc = f.Open(sys, "D:\\" + name, dos::FileMode::kCreate);
          op = "create " + name + " by its DOS name";
          if (rc == 0 && f.created()) {
            created_by_dos = dos::ToUpper(name);
            present.insert(name);
          }
          f.Close();
          dos::IoResult(sys);
        } else if (kind == 6) {
          std::string name = here[pick(here.size())];
          op = "delete " + name + " by its DOS name " + name_of_host[name];
          ASSERT_EQ(dos::DeleteFile(sys, "D:\\" + name_of_host[name]), 0) << op;
          present.erase(name);
        } else {
          // The layer renames an entry to an 8.3 name; refused where that name is taken.
          std::string from = here[pick(here.size())];
          std::string to = "R" + std::to_string(pick(3)) + ".TXT";
          if (random() % 2) to = dos::ToLower(to);
          op = "rename " + from + " to " + to + " by DOS names";
          if (dos::RenameFile(sys, "D:\\" + name_of_host[from], "D:\\" + to) == 0) {
            ASSERT_TRUE(testutil::Exists(dir + "/" + to)) << op;
            created_by_dos = dos::ToUpper(to);
            present.erase(from);
            present.insert(to);
          }
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + op);
      // Every name ever shown is asked for, in both cases.
      std::set<std::string> asked;
      for (const auto& [upper, host] : host_of_name) {
        asked.insert(upper);
        asked.insert(dos::ToLower(upper));
      }
      Probed probed = ProbeInChild(dir, asked);
      shown = probed.shown;
      std::set<std::string> names, hosts;
      for (const auto& [dos_name, host] : shown) {
        ASSERT_FALSE(dos_name.empty()) << host;
        EXPECT_TRUE(dos::IsValid83(dos_name)) << dos_name;
        EXPECT_TRUE(names.insert(dos::ToUpper(dos_name)).second) << dos_name << " reaches two";
        EXPECT_TRUE(hosts.insert(host).second) << host << " has two names";
        EXPECT_TRUE(present.count(host)) << dos_name << " resolves to " << host;
      }
      EXPECT_EQ(hosts, present) << "an entry without a name";
      // A name shown before reaches its entry while that is there, else nothing.
      for (const std::string& name : asked) {
        std::string upper = dos::ToUpper(name);
        if (upper == created_by_dos) continue;
        const std::string& was = host_of_name[upper];
        EXPECT_EQ(probed.reaches[name], present.count(was) ? was : "?")
            << name << " was shown for " << was;
      }
      for (const auto& [dos_name, host] : shown) {
        std::string upper = dos::ToUpper(dos_name);
        auto before = host_of_name.find(upper);
        if (before != host_of_name.end() && upper != created_by_dos) {
          EXPECT_EQ(before->second, host) << dos_name << " moved to another entry";
        }
        auto had = name_of_host.find(host);
        if (had != name_of_host.end()) {
          EXPECT_EQ(dos::ToUpper(had->second), upper) << host << " changed its name";
        }
        host_of_name[upper] = host;
      }
      name_of_host.clear();
      for (const auto& [dos_name, host] : shown) name_of_host[host] = dos_name;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
