// Find first / find next on real temporary directories: attributes, the search mask, DOS
// wildcards, aliases and the search table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// One match copied out of the search record. The name is the DOS name as shown, so it can be an
// alias.
struct Entry {
  std::string name;
  int attr;
};

// Each test gets its own temporary directory, mapped as drive D: and also taken as the current
// directory, and fills it with real host entries before it searches.
class Find : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are built in the order they are declared, and this one needs the
  // directory's path.
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  // Runs FindFirst once and then FindNext on the same record until a call returns nonzero, keeping
  // the order of the matches. A search that fails at once gives an empty list.
  std::vector<Entry> List(const std::string& pattern, std::uint8_t mask) {
    std::vector<Entry> out;
    dos::DTA dta{};
    int rc = dos::FindFirst(sys, pattern, mask, &dta);
    while (rc == 0) {
      out.push_back({dta.d_fname, dta.d_attr});
      rc = dos::FindNext(sys, &dta);
    }
    EXPECT_NE(rc, 0);
    return out;
  }
  std::set<std::string> Names(const std::string& pattern, std::uint8_t mask) {
    std::set<std::string> out;
    for (const Entry& e : List(pattern, mask)) out.insert(e.name);
    return out;
  }
};

TEST_F(Find, AttributesFollowTheHostEntry) {
  testutil::WriteFile(tmp / "plain.txt", "12345");
  testutil::WriteFile(tmp / "ro.txt", "");
  chmod((tmp / "ro.txt").c_str(), 0444);
  testutil::MakeDirs(tmp / "dir");
  testutil::WriteFile(tmp / ".dotfile", "");
  testutil::MakeDirs(tmp / ".dotdir");
  ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  std::vector<Entry> all = List("D:\\*.*", 0x16);
  auto attr_of = [&](const std::string& name) {
    for (const Entry& e : all) {
      if (e.name == name) return e.attr;
    }
    return -1;
  };
  EXPECT_EQ(attr_of("plain.txt"), 0x20);
  EXPECT_EQ(attr_of("ro.txt"), 0x21);
  EXPECT_EQ(attr_of("dir"), 0x10);
  EXPECT_EQ(attr_of("dirlink"), 0x20) << "a link to a directory is a file";
  EXPECT_EQ(attr_of("fifo"), 0x04);
  // The dot names are shown under aliases, so these two cannot be looked up by name. They are
  // counted by attribute instead: 22h is hidden plus archive for .dotfile, 12h is hidden plus
  // directory for .dotdir.
  int hidden_files = 0, hidden_dirs = 0;
  for (const Entry& e : all) {
    if (e.attr == 0x22) ++hidden_files;
    if (e.attr == 0x12) ++hidden_dirs;
    EXPECT_TRUE(dos::IsValid83(e.name)) << e.name;
  }
  EXPECT_EQ(hidden_files, 1);
  EXPECT_EQ(hidden_dirs, 1);
  dos::DTA dta{};
  // A mask of 0 still finds this file although its attribute is 20h, because the archive bit need
  // not be in the mask. The record gives back the host's spelling, not the typed capitals.
  ASSERT_EQ(dos::FindFirst(sys, "D:\\PLAIN.TXT", 0, &dta), 0);
  std::int32_t size = dta.d_fsize;  // a packed field: copied, not bound to a reference
  EXPECT_EQ(size, 5);
  EXPECT_STREQ(dta.d_fname, "plain.txt");
  // A DOS date keeps the years since 1980 in its top seven bits, so the shift by 9 leaves the
  // year: a file from 2024 gives 44.
  EXPECT_GE(dta.d_mdate >> 9, 2024 - 1980);
}

// The rule is that (attribute & 16h) may have no bit the mask lacks. Under mask 10h, dir (10h)
// passes but .dotdir (12h) does not, as its hidden bit is not covered. The read-only and archive
// bits do not keep an entry out.
TEST_F(Find, TheMaskAdmitsAnEntryOnlyWithAllItsHiddenSystemAndDirectoryBits) {
  testutil::WriteFile(tmp / "file.txt", "");
  testutil::WriteFile(tmp / "ro.txt", "");
  chmod((tmp / "ro.txt").c_str(), 0444);
  testutil::MakeDirs(tmp / "dir");
  testutil::WriteFile(tmp / ".dotfile", "");
  testutil::MakeDirs(tmp / ".dotdir");
  ASSERT_EQ(symlink("dir", (tmp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  // Counted by kind, since the dot names show as aliases.
  auto kinds = [&](std::uint8_t mask) {
    std::multiset<int> attrs;
    // Keeps just the three bits the mask rule looks at, so file.txt (20h) and ro.txt (21h) both
    // count as 0.
    for (const Entry& e : List("D:\\*.*", mask)) attrs.insert(e.attr & 0x16);
    return attrs;
  };
  using M = std::multiset<int>;
  EXPECT_EQ(kinds(0x20), (M{0, 0, 0})) << "regular files and the link only";
  EXPECT_EQ(kinds(0x00), (M{0, 0, 0}));
  EXPECT_EQ(kinds(0x10), (M{0, 0, 0, 0x10}));
  EXPECT_EQ(kinds(0x02), (M{0, 0, 0, 0x02}));
  EXPECT_EQ(kinds(0x12), (M{0, 0, 0, 0x10, 0x02, 0x12}));
  EXPECT_EQ(kinds(0x16), (M{0, 0, 0, 0x10, 0x02, 0x12, 0x04}));
  EXPECT_EQ(kinds(0x04), (M{0, 0, 0, 0x04}));
}

// A walk that needs names only gets exactly what the full search gives, less the status.
TEST_F(Find, ANamesOnlySearchFindsTheSameEntriesWithoutTheirStatus) {
  testutil::WriteFile(tmp / "sub/plain.txt", "12345");
  testutil::WriteFile(tmp / "sub/ro.txt", "");
  chmod((tmp / "sub/ro.txt").c_str(), 0444);
  testutil::MakeDirs(tmp / "sub/dir");
  testutil::MakeDirs(tmp / "sub/.dotdir");
  testutil::WriteFile(tmp / "sub/A long host name.txt", "");
  ASSERT_EQ(symlink("dir", (tmp / "sub/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "sub/fifo").c_str(), 0644), 0);
  for (std::uint8_t mask : {0x00, 0x10, 0x16}) {
    std::vector<Entry> full = List("D:\\SUB\\*.*", mask);
    std::vector<Entry> names;
    dos::DTA dta{};
    // The search starts with FindFirstNames but goes on with the ordinary FindNext, so the
    // names-only choice has to last from one call to the next.
    for (int rc = dos::FindFirstNames(sys, "D:\\SUB\\*.*", mask, &dta); rc == 0;
         rc = dos::FindNext(sys, &dta)) {
      names.push_back({dta.d_fname, dta.d_attr});
      std::int32_t size = dta.d_fsize;
      std::uint16_t date = dta.d_mdate, time = dta.d_mtime;
      EXPECT_EQ(size, 0) << dta.d_fname;
      EXPECT_EQ(date | time, 0) << dta.d_fname;
    }
    ASSERT_EQ(names.size(), full.size()) << int{mask};
    for (std::size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(names[i].name, full[i].name);
      // The read-only bit is the one attribute a names-only search leaves out: ro.txt is 21h in
      // the full search and 20h here. Comparing by index also demands the same order.
      EXPECT_EQ(names[i].attr, full[i].attr & ~0x01) << full[i].name;
    }
  }
}

TEST_F(Find, DotAndDotDotInSubdirectoriesOnly) {
  testutil::WriteFile(tmp / "sub/a.txt", "");
  EXPECT_EQ(Names("D:\\SUB\\*.*", 0x10), (std::set<std::string>{".", "..", "a.txt"}));
  EXPECT_EQ(Names("D:\\SUB\\*.*", 0x20), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(Names("D:\\*.*", 0x10), (std::set<std::string>{"sub"}));
  std::vector<Entry> sub = List("D:\\SUB\\*.*", 0x10);
  ASSERT_GE(sub.size(), 2u);
  EXPECT_EQ(sub[0].name, ".");
  EXPECT_EQ(sub[0].attr, 0x10);
  EXPECT_EQ(sub[1].name, "..");
}

TEST_F(Find, DosWildcards) {
  for (const char* name : {"READ", "README.TXT", "A.ZIP", "B.ZI", "foo1.txt", "game.exe"}) {
    testutil::WriteFile(tmp / name, "");
  }
  using S = std::set<std::string>;
  struct Case {
    const char* pattern;
    S names;
  } cases[] = {
      {"*.*", S{"READ", "README.TXT", "A.ZIP", "B.ZI", "foo1.txt", "game.exe"}},
      {"*.zip", S{"A.ZIP"}},
      {"*.ZI?", S{"A.ZIP", "B.ZI"}},
      {"*.EXE", S{"game.exe"}},
      {"*", S{"READ"}},
      {"*.", S{"READ"}},
      {"READ", S{"READ"}},
      {"read", S{"READ"}},
      {"READ?", S{"READ"}},
      {"READ*", S{"READ"}},
      {"READ*.*", S{"READ", "README.TXT"}},
      {"????.*", S{"READ", "foo1.txt", "game.exe", "A.ZIP", "B.ZI"}},  // "?" matches the padding
      {"?.ZIP", S{"A.ZIP"}},
      {"FOO?.TXT", S{"foo1.txt"}},
      {"F*X.TXT", S{"foo1.txt"}},  // what follows "*" in its field does not count
      {"README.TXT", S{"README.TXT"}},
      {"TOOLONGNAME.*", S{}},
      {"*.TEXT", S{}},
      {"A B.*", S{}},
  };
  for (const Case& c : cases) {
    // Names gives an empty set both for a pattern that matches nothing and for one that FindFirst
    // refuses, so the empty rows accept either outcome.
    EXPECT_EQ(Names(std::string("D:\\") + c.pattern, 0x20), c.names) << c.pattern;
  }
}

TEST_F(Find, FailsOnRootsTrailingBackslashesAndMissingDrives) {
  testutil::MakeDirs(tmp / "work");
  testutil::MakeDirs(tmp / ".hidden");
  testutil::WriteFile(tmp / "work/a.txt", "");
  struct Case {
    const char* pattern;
    std::uint8_t mask;
    bool found;
  } cases[] = {
      {"C:\\", 0x10, false},     {"D:\\", 0x10, false},     {"D:\\WORK\\", 0x10, false},
      {"D:/WORK/", 0x10, false}, {"Q:\\*.*", 0x10, false},  {"D:\\NOSUCH\\*.*", 0x10, false},
      {"D:\\WORK", 0x10, true},  {"D:\\WORK", 0x00, false}, {"D:\\WORK\\A.TXT", 0x10, true},
  };
  for (const Case& c : cases) {
    dos::DTA dta{};
    int rc = dos::FindFirst(sys, c.pattern, c.mask, &dta);
    EXPECT_EQ(rc == 0, c.found) << c.pattern << " rc " << rc;
  }
  dos::DTA dta{};
  EXPECT_EQ(dos::FindFirst(sys, "Q:\\*.*", 0x10, &dta), dos::kErrInvalidDrive);
  EXPECT_EQ(dos::FindFirst(sys, "D:\\NOSUCH\\*.*", 0x10, &dta), dos::kErrPathNotFound);
  ASSERT_EQ(dos::FindFirst(sys, "D:\\WORK", 0x10, &dta), 0);
  EXPECT_EQ(dta.d_attr, 0x10);
  EXPECT_STREQ(dta.d_fname, "work");
  EXPECT_NE(dos::FindNext(sys, &dta), 0);
  // The hidden directory by its alias: refused under 10h, found under 12h.
  ASSERT_EQ(dos::FindFirst(sys, "D:\\*.*", 0x12, &dta), 0);
  std::string alias;
  do {
    if (dta.d_attr == 0x12) alias = dta.d_fname;
  } while (dos::FindNext(sys, &dta) == 0);
  ASSERT_FALSE(alias.empty());
  EXPECT_NE(dos::FindFirst(sys, "D:\\" + alias, 0x10, &dta), 0);
  EXPECT_EQ(dos::FindFirst(sys, "D:\\" + alias, 0x12, &dta), 0);
}

TEST_F(Find, AFailedSearchLeavesTheRecordAsItWas) {
  testutil::WriteFile(tmp / "one.txt", "");
  dos::DTA dta{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\*.TXT", 0x20, &dta), 0);
  dos::DTA before = dta;
  EXPECT_NE(dos::FindFirst(sys, "D:\\*.ZIP", 0x20, &dta), 0);
  EXPECT_EQ(std::memcmp(&before, &dta, sizeof dta), 0);
}

TEST_F(Find, PatternLimitIsSeventyNineCharacters) {
  // The drive and root take 3 characters, seven names of 8 make 56 and six separators 6, so 65,
  // one over the limit for a directory part. With "\*.*" the pattern is 69 long, still under 79,
  // so its own length cannot cause the refusal.
  std::string dir = "D:\\" + std::string(8, 'A') + "\\" + std::string(8, 'B') + "\\" +
                    std::string(8, 'C') + "\\" + std::string(8, 'D') + "\\" + std::string(8, 'E') +
                    "\\" + std::string(8, 'F') + "\\" + std::string(8, 'G');  // 65 characters
  testutil::MakeDirs(tmp / "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG");
  dos::DTA dta{};
  // A directory part over 64 characters is refused, whatever the pattern's length.
  EXPECT_EQ(dos::FindFirst(sys, dir + "\\*.*", 0x10, &dta), dos::kErrNameTooLong);
  std::string long_pattern = "D:\\" + std::string(76, '?');
  ASSERT_EQ(long_pattern.size(), 79u);
  // At 79 characters the search may still fail for another reason, such as finding nothing; it
  // must just not be refused for its length. One more "?" makes 80, and that is refused.
  EXPECT_NE(dos::FindFirst(sys, long_pattern, 0x10, &dta), dos::kErrNameTooLong);
  EXPECT_EQ(dos::FindFirst(sys, long_pattern + "?", 0x10, &dta), dos::kErrNameTooLong);
}

TEST_F(Find, ALongHostNameGetsOneStableDosAliasThatOpensIt) {
  const std::string long_name = "My Long Upload (v2).zip";
  testutil::WriteFile(tmp / long_name, "payload");
  testutil::WriteFile(tmp / "other.txt", "");
  std::set<std::string> zips = Names("D:\\*.ZIP", 0x20);
  ASSERT_EQ(zips.size(), 1u);
  std::string alias = *zips.begin();
  EXPECT_TRUE(dos::IsValid83(alias)) << alias;
  EXPECT_EQ(alias.find_first_of(" <>|\"^&"), std::string::npos) << alias;
  // The alias starts with the first four letters of the host name without its blanks, in capitals:
  // "My Long" gives MYLO. After the "~" an 8.3 name has room for three more characters.
  EXPECT_EQ(alias.substr(0, 5), "MYLO~");
  EXPECT_EQ(alias.substr(alias.size() - 4), ".ZIP");

  std::string content;
  ASSERT_EQ(dos::ReadWholeFile(sys, "D:\\" + alias, &content), 0);
  EXPECT_EQ(content, "payload");
  std::string lower = alias;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(dos::ReadWholeFile(sys, "d:\\" + lower, &content), 0);

  // Two separate processes name it the same.
  for (int run = 0; run < 2; ++run) {
    // With two arguments the probe lists names. It shares no memory with this test, so an equal
    // alias cannot come from anything this process has kept.
    testutil::RunResult r = testutil::Run({LIST_PROBE, tmp.path(), "D:\\*.ZIP"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, alias + "\n");
  }
}

// Needs a host file system that tells case apart. The three names are one name once case is
// ignored, so at most one can keep its own. Birth order picks it, and NextBirthTick between the
// writes keeps the births apart.
TEST_F(Find, NamesThatDifferOnlyInCaseGetOneNameEach) {
  testutil::WriteFile(tmp / "FOO.ZIP", "upper");
  testutil::NextBirthTick(tmp.path());
  testutil::WriteFile(tmp / "foo.zip", "lower");
  testutil::NextBirthTick(tmp.path());
  testutil::WriteFile(tmp / "Foo.zip", "mixed");
  std::set<std::string> names = Names("D:\\*.*", 0x20);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.count("FOO.ZIP"), 1u) << "the first born keeps its name";
  std::set<std::string> contents;
  for (const std::string& n : names) {
    EXPECT_TRUE(dos::IsValid83(n)) << n;
    std::string content;
    ASSERT_EQ(dos::ReadWholeFile(sys, "D:\\" + n, &content), 0) << n;
    contents.insert(content);
  }
  EXPECT_EQ(contents, (std::set<std::string>{"lower", "upper", "mixed"}));
  std::string content;
  ASSERT_EQ(dos::ReadWholeFile(sys, "D:\\Foo.Zip", &content), 0);
  EXPECT_EQ(content, "upper");
}

TEST_F(Find, AbandonedSearchesDoNotPileUpAndAReusedSlotEndsTheOldSearch) {
  for (int i = 0; i < 5; ++i) testutil::WriteFile(tmp / ("f" + std::to_string(i) + ".txt"), "");
  dos::DTA first{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\*.*", 0x20, &first), 0);
  int before = testutil::OpenDescriptors();
  for (int i = 0; i < 500; ++i) {
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(sys, "D:\\*.*", 0x20, &dta), 0);
  }
  EXPECT_LE(testutil::OpenDescriptors(), before + 64);
  EXPECT_EQ(dos::FindNext(sys, &first), dos::kErrNoMoreFiles);
  // A record that never held a search, or held one of another System, finds nothing.
  dos::DTA blank{};
  EXPECT_EQ(dos::FindNext(sys, &blank), dos::kErrNoMoreFiles);
  dos::System other = dos::MakeSystem("D=" + tmp.path(), tmp.path());
  dos::DTA mine{};
  ASSERT_EQ(dos::FindFirst(sys, "D:\\*.*", 0x20, &mine), 0);
  EXPECT_EQ(dos::FindNext(other, &mine), dos::kErrNoMoreFiles);
  EXPECT_EQ(dos::FindNext(sys, &mine), 0);
}

TEST_F(Find, NestedSearchesKeepTheirOwnPlace) {
  testutil::WriteFile(tmp / "a/1.txt", "");
  testutil::WriteFile(tmp / "a/2.txt", "");
  testutil::WriteFile(tmp / "b/3.txt", "");
  std::set<std::string> seen;
  dos::DTA outer{};
  int rc = dos::FindFirst(sys, "D:\\*.*", 0x10, &outer);
  while (rc == 0) {
    dos::DTA inner{};
    std::string dir = outer.d_fname;
    // "*.TXT" cannot match "." or "..", and the root of D: lists neither, so the outer search
    // yields a and b and no loop has to skip them.
    int irc = dos::FindFirst(sys, "D:\\" + dir + "\\*.TXT", 0x10, &inner);
    while (irc == 0) {
      seen.insert(dir + "/" + inner.d_fname);
      irc = dos::FindNext(sys, &inner);
    }
    rc = dos::FindNext(sys, &outer);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a/1.txt", "a/2.txt", "b/3.txt"}));
}

}  // namespace

// An alias that moved when other long names arrived beside it would make a later command name
// a different upload than the one that was found.
TEST_F(Find, AnAliasStaysPutWhenSimilarNamesArriveBesideIt) {
  testutil::WriteFile(tmp / "My Long Upload (v2).zip", "the first upload");
  std::string first;
  {
    // This System ends with the block, before the other names arrive. The later one has nothing in
    // memory to go by and must still give the first upload the same alias.
    dos::System fresh = dos::MakeSystem("D=" + tmp.path(), tmp.path());
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(fresh, "D:\\*.ZIP", 0x20, &dta), 0);
    first = dta.d_fname;
  }
  for (int i = 3; i < 40; ++i)
    testutil::WriteFile(tmp / ("My Long Upload (v" + std::to_string(i) + ").zip"), "another");
  dos::System later = dos::MakeSystem("D=" + tmp.path(), tmp.path());
  std::string content;
  ASSERT_EQ(dos::ReadWholeFile(later, "D:\\" + first, &content), 0);
  EXPECT_EQ(content, "the first upload");
}

// A search goes past the entries deleted since it began, whether the directory shows its
// entries as stored or by their aliases, and ends as every search does.
TEST_F(Find, ASearchPassesOverEntriesDeletedAfterItBegan) {
  const std::vector<std::vector<std::string>> kinds = {
      {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"},
      {"long name one.txt", "long name two.txt", "long name three.txt", "long name four.txt",
       "long name five.txt"},
  };
  for (const auto& hosts : kinds) {
    SCOPED_TRACE(hosts.front());
    testutil::MakeDirs(tmp / "F");
    for (const std::string& h : hosts) testutil::WriteFile(tmp / ("F/" + h), "");
    std::vector<Entry> all = List("D:\\F\\*.*", 0x20);
    ASSERT_EQ(all.size(), hosts.size());
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(sys, "D:\\F\\*.*", 0x20, &dta), 0);
    ASSERT_EQ(std::string(dta.d_fname), all[0].name);
    // All but the first, which the search gave already, and the last, which it has to give.
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
      ASSERT_EQ(dos::DeleteFile(sys, "D:\\F\\" + all[i].name), 0) << all[i].name;
    }
    ASSERT_EQ(dos::FindNext(sys, &dta), 0);
    EXPECT_EQ(std::string(dta.d_fname), all.back().name);
    EXPECT_EQ(dos::FindNext(sys, &dta), dos::kErrNoMoreFiles);
    ASSERT_EQ(dos::DeleteFile(sys, "D:\\F\\" + all[0].name), 0);
    ASSERT_EQ(dos::DeleteFile(sys, "D:\\F\\" + all.back().name), 0);
    ASSERT_EQ(dos::RemoveDirectory(sys, "D:\\F"), 0);
  }
}
