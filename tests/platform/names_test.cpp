// DOS names on the host: 8.3 checks, full names, the drive map and lookup without regard to
// case, on real temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/dos.h"
#include "platform/file.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// The two parts hold up to 8 and 3 characters, with one dot between them if there is an extension.
// "~" is accepted, as aliases contain it. The last row ends in a two-byte UTF-8 letter and is
// refused.
TEST(IsValid83, Cases) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"FOO.ZIP", true},
      {"foo.zip", true},
      {"README", true},
      {"A", true},
      {"12345678.123", true},
      {"MYLONG~1.ZIP", true},
      {"(V2)!#$%.&'@", true},
      {"123456789", false},
      {"FOO.ZIPX", false},
      {"FOO.", false},
      {".ZIP", false},
      {".hidden", false},
      {"A.B.C", false},
      {"MY FILE", false},
      {"A+B", false},
      {"A<B", false},
      {"A>B", false},
      {"A|B", false},
      {"*.*", false},
      {"A?", false},
      {".", false},
      {"..", false},
      {"", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::IsValid83(c.name), c.valid) << c.name;
}

TEST(ParseDriveSetting, Cases) {
  struct Case {
    const char* setting;
    bool ok;
    char letter;
    const char* root;
  } cases[] = {
      {"D=/srv/bbs", true, 'D', "/srv/bbs"},
      {"d=/srv/bbs/", true, 'D', "/srv/bbs"},
      {"E=\\mnt\\cd", true, 'E', "/mnt/cd"},
      {"D=/srv/bbs;E=/mnt/cd", true, 'E', "/mnt/cd"},
      {" D=/srv//bbs ; ", true, 'D', "/srv/bbs"},
      {"C=/srv", true, 'C', "/srv"},
      {"F=/", true, 'F', "/"},
      {"", true, 'C', "/"},
      {"D=relative", false, 'D', ""},
      {"D:/srv", false, 'D', ""},
      {"1=/srv", false, 'D', ""},
      {"D=", false, 'D', ""},
      {"D=/srv;junk", false, 'D', ""},
  };
  for (const Case& c : cases) {
    // The map starts afresh for each row with C: at index 2, as 'C' - 'A' is 2. "D=/srv;junk"
    // expects D: to stay empty, so a setting is applied whole or not at all, even when its first
    // part is well formed.
    std::array<std::string, 26> roots;
    roots[2] = "/";
    EXPECT_EQ(dos::ParseDriveSetting(c.setting, &roots), c.ok) << c.setting;
    EXPECT_EQ(roots[c.letter - 'A'], c.root) << c.setting;
    if (!c.ok) {
      EXPECT_EQ(roots[2], "/") << "a malformed setting leaves the map alone";
    }
  }
}

TEST(MakeSystem, DefaultsToTheHostRootOnC) {
  dos::System sys = dos::MakeSystem("", "/usr/lib");
  EXPECT_EQ(sys.drive_root[2], "/");
  // Drives are counted from 0 here, so 2 is C:. GetCurrentDirectory counts from 1 and takes 0 for
  // the current drive, so its 4 is D: and its 5 is E:.
  EXPECT_EQ(dos::GetCurrentDrive(sys), 2);
  std::string dir;
  ASSERT_EQ(dos::GetCurrentDirectory(sys, 0, &dir), 0);
  EXPECT_EQ(dir, "usr\\lib");
  EXPECT_NE(sys.clock, nullptr);
  EXPECT_NE(sys.starter, nullptr);
}

// The working directory lies under the roots of C:, D: and E: at once. The longest root, that of
// D:, wins and gets "work" as its directory, while E: stays at its root although the directory is
// beneath it too.
TEST(MakeSystem, DriveSettingMapsDAndTheCurrentDriveFollowsTheLongestRoot) {
  TempDir tmp;
  testutil::MakeDirs(tmp / "bbs/work");
  dos::System sys = dos::MakeSystem("D=" + tmp.path() + "/bbs;E=" + tmp.path(), tmp / "bbs/work");
  EXPECT_EQ(sys.drive_root[3], tmp / "bbs");
  EXPECT_EQ(sys.drive_root[4], tmp.path());
  EXPECT_EQ(sys.drive_root[2], "/");
  EXPECT_EQ(dos::GetCurrentDrive(sys), 3);
  std::string dir;
  ASSERT_EQ(dos::GetCurrentDirectory(sys, 0, &dir), 0);
  EXPECT_EQ(dir, "work");
  ASSERT_EQ(dos::GetCurrentDirectory(sys, 5, &dir), 0);  // E:
  EXPECT_EQ(dir, "");
  EXPECT_EQ(dos::GetCurrentDirectory(sys, 6, &dir), dos::kErrInvalidDrive);  // F:

  testutil::WriteFile(tmp / "bbs/work/x.txt", "x");
  std::string host;
  ASSERT_EQ(dos::ResolvePath(sys, "D:\\WORK\\X.TXT", &host), 0);
  EXPECT_EQ(host, tmp / "bbs/work/x.txt");
  ASSERT_EQ(dos::ResolvePath(sys, "x.txt", &host), 0);
  EXPECT_EQ(host, tmp / "bbs/work/x.txt");
}

class Names : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp, whose path it needs: members are built in declaration order.
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
};

TEST_F(Names, FullPathCases) {
  // Set straight into the System with no such directory on the host, so these rows show that
  // FullPath does not need the directories to exist. It capitalises the drive letter but keeps the
  // rest as typed, stops ".." at the root and keeps a trailing backslash.
  sys.drive_cwd[3] = "BBS\\WORK";
  struct Case {
    const char* path;
    int rc;
    const char* full;
  } cases[] = {
      {"D:\\X\\Y.TXT", 0, "D:\\X\\Y.TXT"},
      {"d:/x/y.txt", 0, "D:\\x\\y.txt"},
      {"Y.TXT", 0, "D:\\BBS\\WORK\\Y.TXT"},
      {"D:Y.TXT", 0, "D:\\BBS\\WORK\\Y.TXT"},
      {"..\\UP", 0, "D:\\BBS\\UP"},
      {"\\A\\.\\B\\..\\C", 0, "D:\\A\\C"},
      {"D:\\..\\..", 0, "D:\\"},
      {"D:\\WORK\\", 0, "D:\\WORK\\"},
      {"C:\\", 0, "C:\\"},
      {"Q:\\X", dos::kErrInvalidDrive, ""},
      {"1:\\X", dos::kErrInvalidDrive, ""},
  };
  for (const Case& c : cases) {
    std::string full;
    EXPECT_EQ(dos::FullPath(sys, c.path, &full), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(full, c.full) << c.path;
    }
  }
}

TEST_F(Names, NamesOverTheLimitsAreRefusedNeverCut) {
  // Starts at 11 characters and grows by 9 to 56, where another step would give 65. A backslash
  // and 7 letters B then make 64. Appending one more B still gives a valid 8-letter name, so the
  // total length is what causes the refusal.
  std::string at_limit = "D:\\" + std::string(8, 'A');
  while (at_limit.size() + 9 <= 64) at_limit += "\\" + std::string(8, 'A');
  at_limit += "\\" + std::string(64 - at_limit.size() - 1, 'B');
  ASSERT_EQ(at_limit.size(), 64u);
  std::string full;
  EXPECT_EQ(dos::FullPath(sys, at_limit, &full), 0);
  EXPECT_EQ(dos::FullPath(sys, at_limit + "B", &full), dos::kErrNameTooLong);
  std::string host;
  EXPECT_EQ(dos::ResolvePath(sys, at_limit + "B", &host), dos::kErrNameTooLong);
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\TOOLONGNAME.TXT", &host), dos::kErrNameTooLong);
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\NAME.TEXT", &host), dos::kErrNameTooLong);
  // This name is short enough, but its blank makes it no DOS name, so the code differs from the
  // one for excess length.
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\MY FILE", &host), dos::kErrPathNotFound);
  EXPECT_STRNE(dos::ErrorText(dos::kErrNameTooLong), dos::ErrorText(dos::kErrPathNotFound));
}

TEST_F(Names, LookupIgnoresCaseAndOpensTheHostFile) {
  testutil::WriteFile(tmp / "foo.zip", "lower");
  testutil::WriteFile(tmp / "Mixed.Txt", "mixed");
  testutil::WriteFile(tmp / "sub/deeper/READ.ME", "upper");
  struct Case {
    const char* dos;
    const char* host;
  } cases[] = {
      {"D:\\FOO.ZIP", "foo.zip"},
      {"D:\\foo.zip", "foo.zip"},
      {"D:\\Foo.Zip", "foo.zip"},
      {"D:\\MIXED.TXT", "Mixed.Txt"},
      {"D:\\mixed.txt", "Mixed.Txt"},
      {"D:\\SUB\\DEEPER\\read.me", "sub/deeper/READ.ME"},
      {"D:/Sub/Deeper/Read.Me", "sub/deeper/READ.ME"},
      {"D:\\NEW.TXT", "NEW.TXT"},  // missing: named as given, so it can be created
  };
  for (const Case& c : cases) {
    std::string host;
    ASSERT_EQ(dos::ResolvePath(sys, c.dos, &host), 0) << c.dos;
    EXPECT_EQ(host, tmp / c.host) << c.dos;
  }
  dos::File f;
  ASSERT_EQ(f.Open(sys, "D:\\FOO.ZIP", dos::FileMode::kRead), 0);
  char buf[16];
  EXPECT_EQ(f.Read(buf, sizeof buf), 5);
  // Read returns the byte count and the buffer was not cleared beforehand, so the string is built
  // from exactly 5 bytes.
  EXPECT_EQ(std::string(buf, 5), "lower");

  std::string host;
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\NOSUCH\\X.TXT", &host), dos::kErrPathNotFound);
  EXPECT_EQ(dos::ResolvePath(sys, "D:\\FOO.ZIP\\X.TXT", &host), dos::kErrPathNotFound);
  EXPECT_EQ(dos::ResolvePath(sys, "Q:\\X.TXT", &host), dos::kErrInvalidDrive);
}

TEST_F(Names, ANameMadeByTheHostAfterAScanIsFound) {
  testutil::WriteFile(tmp / "Early.Txt", "");
  std::string host;
  ASSERT_EQ(dos::ResolvePath(sys, "D:\\EARLY.TXT", &host), 0);  // the directory is scanned
  testutil::WriteFile(tmp / "Late.Txt", "");
  ASSERT_EQ(dos::ResolvePath(sys, "D:\\LATE.TXT", &host), 0);
  // The return code alone proves little, as a missing name also resolves, spelled as typed. Had
  // the lookup relied on the earlier scan, the result would be LATE.TXT.
  EXPECT_EQ(host, tmp / "Late.Txt");
}

TEST_F(Names, HostToDosPathShowsStoredNamesAndAliases) {
  testutil::WriteFile(tmp / "sub/x.txt", "");
  testutil::WriteFile(tmp / "A long directory/y.txt", "");
  std::string dos_path;
  ASSERT_EQ(dos::HostToDosPath(sys, tmp / "sub/x.txt", &dos_path), 0);
  EXPECT_EQ(dos_path, "D:\\sub\\x.txt");
  ASSERT_EQ(dos::HostToDosPath(sys, tmp / "A long directory/y.txt", &dos_path), 0);
  // Blanks are dropped, so "A long" gives ALON. The comparison stops at the "~", and the round
  // trip below checks the whole alias.
  EXPECT_EQ(dos_path.substr(0, 8), "D:\\ALON~");
  std::string host;
  ASSERT_EQ(dos::ResolvePath(sys, dos_path, &host), 0);
  EXPECT_EQ(host, tmp / "A long directory/y.txt");
  // This lies outside the root of D:, so C: at the host root covers it. With C: moved to the
  // temporary directory, as below, no drive reaches /usr.
  ASSERT_EQ(dos::HostToDosPath(sys, "/usr", &dos_path), 0);
  EXPECT_EQ(dos_path, "C:\\usr");

  dos::System only_d = dos::MakeSystem("C=" + tmp.path(), tmp.path());
  EXPECT_EQ(dos::HostToDosPath(only_d, "/usr", &dos_path), dos::kErrPathNotFound);
}

TEST_F(Names, ChangeDirectoryMovesTheDriveAndHostDirectory) {
  testutil::MakeDirs(tmp / "sub/inner");
  testutil::WriteFile(tmp / "file.txt", "");
  symlink((tmp / "sub").c_str(), (tmp / "link").c_str());
  // ChangeDirectory also moves the process's own directory, which later tests in the same process
  // share, so it is saved here and put back at the end.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  EXPECT_EQ(dos::ChangeDirectory(sys, "SUB\\INNER"), 0);
  std::string dir;
  dos::GetCurrentDirectory(sys, 0, &dir);
  // The stored spelling is kept, not the typed capitals.
  EXPECT_EQ(dir, "sub\\inner");
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), tmp / "sub/inner");
  EXPECT_EQ(dos::ChangeDirectory(sys, ".."), 0);
  dos::GetCurrentDirectory(sys, 4, &dir);
  EXPECT_EQ(dir, "sub");
  EXPECT_EQ(dos::ChangeDirectory(sys, "\\FILE.TXT"), dos::kErrPathNotFound);
  EXPECT_EQ(dos::ChangeDirectory(sys, "\\LINK"), dos::kErrPathNotFound);  // a link is a file
  EXPECT_EQ(dos::ChangeDirectory(sys, "\\NOSUCH"), dos::kErrPathNotFound);
  // The three failed changes above must leave the directory where it was.
  dos::GetCurrentDirectory(sys, 0, &dir);
  EXPECT_EQ(dir, "sub");
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
