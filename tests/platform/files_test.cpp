// Deleting, making, removing and renaming through the layer, and files with their I/O status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"
#include "tests/support/testutil.h"

namespace {

using testutil::Exists;
using testutil::TempDir;

// Tests name files by DOS path on drive D: and check the effect through the host path in tmp, so
// the layer's answer and the real outcome are compared separately.
class Files : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
};

TEST_F(Files, DeleteFileCases) {
  testutil::WriteFile(tmp / "plain.txt", "");
  testutil::WriteFile(tmp / "ro.txt", "");
  // On a POSIX host the directory's permissions decide whether a file can be removed, so the
  // refusal for this read-only file has to come from the layer.
  chmod((tmp / "ro.txt").c_str(), 0444);
  testutil::WriteFile(tmp / "dir/keep.txt", "");
  // gone tells what the host must show afterwards, so a name that never existed is gone too.
  struct Case {
    const char* dos;
    int rc;
    const char* host;
    bool gone;
  } cases[] = {
      {"D:\\PLAIN.TXT", 0, "plain.txt", true},
      {"D:\\RO.TXT", dos::kErrAccessDenied, "ro.txt", false},
      {"D:\\DIR", dos::kErrAccessDenied, "dir", false},
      {"D:\\NOSUCH.TXT", dos::kErrFileNotFound, "nosuch.txt", true},
      {"D:\\NOSUCH\\X.TXT", dos::kErrPathNotFound, "nosuch", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::DeleteFile(sys, c.dos), c.rc) << c.dos;
    EXPECT_EQ(Exists(tmp / c.host), !c.gone) << c.dos;
  }
}

// Deletes inside a running search, so the search must neither skip nor repeat entries while the
// directory shrinks under it. Half of the generated names are too long for 8.3 and are deleted by
// the alias the search reports.
TEST_F(Files, DeletingEachEntryAsItIsFoundEmptiesTheDirectoryButKeepsReadOnlyFiles) {
  for (int i = 0; i < 150; ++i) {
    testutil::WriteFile(tmp / ("work/f" + std::to_string(i) + ".txt"), "");
    testutil::WriteFile(tmp / ("work/Long upload name " + std::to_string(i) + ".zip"), "");
  }
  testutil::WriteFile(tmp / "work/ro.txt", "");
  chmod((tmp / "work/ro.txt").c_str(), 0444);
  int deleted = 0, refused = 0;
  dos::DTA dta{};
  for (int rc = dos::FindFirst(sys, "D:\\WORK\\*.*", 0x20, &dta); rc == 0;
       rc = dos::FindNext(sys, &dta)) {
    int del = dos::DeleteFile(sys, std::string("D:\\WORK\\") + dta.d_fname);
    (del == 0 ? deleted : refused) += 1;
    // Bit 0x01 of the attribute is the DOS read-only flag, so a refusal is accepted only for an
    // entry the search itself showed as read-only.
    EXPECT_TRUE(del == 0 || (del == dos::kErrAccessDenied && (dta.d_attr & 0x01))) << dta.d_fname;
  }
  EXPECT_EQ(deleted, 300);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(Exists(tmp / "work/ro.txt"));
  EXPECT_EQ(dos::FindFirst(sys, "D:\\WORK\\*.ZIP", 0x20, &dta), dos::kErrNoMoreFiles);
}

// Deleting the entry a search has just handed out takes a short way; it must refuse and
// allow exactly what the long way does, whatever the spelling of the name.
TEST_F(Files, DeletingTheEntryJustFoundKeepsEveryDosRule) {
  const std::string deep = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF";
  testutil::WriteFile(tmp / "work/plain1.txt", "");
  testutil::WriteFile(tmp / "work/plain2.txt", "");
  testutil::WriteFile(tmp / "work/ro.txt", "");
  chmod((tmp / "work/ro.txt").c_str(), 0444);
  testutil::MakeDirs(tmp / "work/subdir");
  testutil::WriteFile(tmp / "work/Long host name.txt", "");
  testutil::WriteFile(tmp / (deep + "/abcdefgh.txt"), "");
  struct Case {
    const char* pattern;
    std::uint8_t mask;
    const char* spelling;  // "" for the search's directory and the name as found
    int rc;
    std::string host;
  } cases[] = {
      {"D:\\WORK\\PLAIN1.*", 0x20, "d:/work/PLAIN1.txt", 0, "work/plain1.txt"},
      {"D:\\WORK\\PLAIN2.*", 0x20, "D:\\WORK\\..\\WORK\\PLAIN2.TXT", 0, "work/plain2.txt"},
      {"D:\\WORK\\RO.*", 0x20, "", dos::kErrAccessDenied, "work/ro.txt"},
      {"D:\\WORK\\SUBDIR.*", 0x10, "", dos::kErrAccessDenied, "work/subdir"},
      {"D:\\WORK\\LONG*.*", 0x20, "", 0, "work/Long host name.txt"},
      // 56 characters of directory and a 12-character name: a name over 64 characters.
      {"D:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\*.*", 0x20, "",
       dos::kErrNameTooLong, deep + "/abcdefgh.txt"},
  };
  for (const Case& c : cases) {
    dos::DTA dta{};
    ASSERT_EQ(dos::FindFirst(sys, c.pattern, c.mask, &dta), 0) << c.pattern;
    std::string pattern = c.pattern;
    // An empty spelling keeps the pattern up to its last backslash and adds the found name:
    // D:\WORK\RO.* gives D:\WORK\RO.TXT.
    std::string path = *c.spelling ? std::string(c.spelling)
                                   : pattern.substr(0, pattern.rfind('\\') + 1) + dta.d_fname;
    EXPECT_EQ(dos::DeleteFile(sys, path), c.rc) << path;
    EXPECT_EQ(Exists(tmp / c.host), c.rc != 0) << path;
  }
}

TEST_F(Files, AliasesShownStayGoodWhileOtherEntriesGo) {
  for (int i = 0; i < 150; ++i) {
    testutil::WriteFile(tmp / ("Long upload name " + std::to_string(i) + ".zip"), "");
  }
  // The aliases are gathered first and used only after the search has ended, so each must still
  // lead to its own file while the others disappear.
  std::vector<std::string> shown;
  dos::DTA dta{};
  for (int rc = dos::FindFirst(sys, "D:\\*.*", 0x20, &dta); rc == 0;
       rc = dos::FindNext(sys, &dta)) {
    shown.push_back(dta.d_fname);
  }
  ASSERT_EQ(shown.size(), 150u);
  testutil::WriteFile(tmp / "Another long name.zip", "");  // the host adds one meanwhile
  for (const std::string& name : shown) {
    EXPECT_EQ(dos::DeleteFile(sys, "D:\\" + name), 0) << name;
  }
  // If an alias had moved on to the new file, one of the deletes would have taken it.
  EXPECT_TRUE(Exists(tmp / "Another long name.zip"));
}

TEST_F(Files, DeletingALinkToADirectoryLeavesTheTargetWhole) {
  testutil::WriteFile(tmp / "target/inside.txt", "kept");
  ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(dos::DeleteFile(sys, "D:\\LINK"), 0);
  EXPECT_FALSE(Exists(tmp / "link"));
  EXPECT_EQ(testutil::ReadFile(tmp / "target/inside.txt"), "kept");
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\LINK"), dos::kErrPathNotFound);
}

TEST_F(Files, MakeAndRemoveDirectory) {
  EXPECT_EQ(dos::MakeDirectory(sys, "D:\\WORK"), 0);
  EXPECT_TRUE(Exists(tmp / "WORK"));
  EXPECT_EQ(dos::MakeDirectory(sys, "D:\\work"), dos::kErrAccessDenied);
  EXPECT_EQ(dos::MakeDirectory(sys, "D:\\NOSUCH\\SUB"), dos::kErrPathNotFound);
  // The name has 11 characters and no dot, over the 8 allowed, and is refused rather than cut.
  EXPECT_EQ(dos::MakeDirectory(sys, "D:\\A LONG NAME"), dos::kErrNameTooLong);
  testutil::WriteFile(tmp / "WORK/file.txt", "");
  // The directory still holds a file, which is why that file is deleted before the later attempts.
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\WORK"), dos::kErrAccessDenied);
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\WORK\\FILE.TXT"), dos::kErrPathNotFound);
  ASSERT_EQ(dos::DeleteFile(sys, "D:\\WORK\\FILE.TXT"), 0);
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\"), dos::kErrAccessDenied);
  // Index 3 is D:, and the entry has no drive or leading backslash.
  sys.drive_cwd[3] = "WORK";  // as after a change of directory, without moving the test
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\WORK"), dos::kErrCurrentDirectory);
  sys.drive_cwd[3] = "";
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\WORK"), 0);
  EXPECT_FALSE(Exists(tmp / "WORK"));
  EXPECT_EQ(dos::RemoveDirectory(sys, "D:\\WORK"), dos::kErrPathNotFound);
}

TEST_F(Files, RenameFile) {
  testutil::WriteFile(tmp / "old.txt", "data");
  testutil::WriteFile(tmp / "taken.txt", "");
  testutil::MakeDirs(tmp / "sub");
  // Rename does not overwrite: an existing target name is refused and the source stays for the
  // move below.
  EXPECT_EQ(dos::RenameFile(sys, "D:\\OLD.TXT", "D:\\TAKEN.TXT"), dos::kErrAccessDenied);
  EXPECT_EQ(dos::RenameFile(sys, "D:\\MISSING.TXT", "D:\\X.TXT"), dos::kErrFileNotFound);
  ASSERT_EQ(dos::RenameFile(sys, "D:\\OLD.TXT", "D:\\SUB\\NEW.TXT"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "sub/NEW.TXT"), "data");
  EXPECT_FALSE(Exists(tmp / "old.txt"));
}

TEST_F(Files, FailedOperationsLeaveTheIoStatusUntilItIsRead) {
  dos::File f;
  EXPECT_EQ(f.Open(sys, "D:\\MISSING.TXT", dos::FileMode::kRead), dos::kErrFileNotFound);
  EXPECT_EQ(f.Open(sys, "D:\\NOSUCH\\X.TXT", dos::FileMode::kCreate), dos::kErrPathNotFound);
  // The later failure has replaced the earlier one, and reading the status resets it to 0, as the
  // second call shows.
  EXPECT_EQ(dos::IoResult(sys), dos::kErrPathNotFound);
  EXPECT_EQ(dos::IoResult(sys), 0);
  testutil::WriteFile(tmp / "ro.txt", "");
  chmod((tmp / "ro.txt").c_str(), 0444);
  EXPECT_EQ(f.Open(sys, "D:\\RO.TXT", dos::FileMode::kAppend), dos::kErrAccessDenied);
  EXPECT_EQ(f.Open(sys, "D:\\", dos::FileMode::kRead), dos::kErrAccessDenied);
  EXPECT_EQ(dos::IoResult(sys), dos::kErrAccessDenied);
  char c;
  // No open of f has succeeded, so Read returns -1 and the reason comes through the status.
  EXPECT_EQ(f.Read(&c, 1), -1);
  EXPECT_EQ(dos::IoResult(sys), dos::kErrInvalidHandle);
}

TEST_F(Files, WriteReadAndAppend) {
  dos::File f;
  ASSERT_EQ(f.Open(sys, "D:\\OUT.TXT", dos::FileMode::kCreate), 0);
  ASSERT_EQ(f.Write("one\r\n"), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(f.Close(), 0);
  ASSERT_EQ(f.Open(sys, "d:\\out.txt", dos::FileMode::kAppend), 0);
  ASSERT_EQ(f.Write("two\r\n"), 0);
  // Moving hands over the open file: f becomes closed and the duty to close passes to moved.
  dos::File moved = std::move(f);
  EXPECT_FALSE(f.is_open());
  ASSERT_EQ(moved.Close(), 0);
  std::string content;
  ASSERT_EQ(dos::ReadWholeFile(sys, "D:\\OUT.TXT", &content), 0);
  EXPECT_EQ(content, "one\r\ntwo\r\n");
  EXPECT_EQ(dos::ReadWholeFile(sys, "D:\\NONE.TXT", &content), dos::kErrFileNotFound);
  EXPECT_EQ(dos::IoResult(sys), dos::kErrFileNotFound);
}

TEST_F(Files, TheNulDeviceIsInEveryDirectoryThatExists) {
  testutil::MakeDirs(tmp / "SUB");
  struct Case {
    const char* name;
    int rc;
  } cases[] = {
      {"NUL", 0},
      {"nul", 0},
      {"D:\\NUL.TXT", 0},
      {"D:\\SUB\\NUL", 0},
      {"D:\\NOSUCH\\NUL", dos::kErrPathNotFound},
      {"D:\\NOSUCHDIR\\NUL", dos::kErrPathNotFound},
      {"Q:\\NUL", dos::kErrInvalidDrive},
  };
  for (const Case& c : cases) {
    dos::File f;
    ASSERT_EQ(f.Open(sys, c.name, dos::FileMode::kCreate), c.rc) << c.name;
    if (c.rc != 0) continue;
    EXPECT_EQ(f.Write("gone"), 0);
    EXPECT_EQ(f.Close(), 0);
  }
  dos::File in;
  ASSERT_EQ(in.Open(sys, "NUL", dos::FileMode::kRead), 0);
  char c;
  EXPECT_EQ(in.Read(&c, 1), 0);
  EXPECT_FALSE(Exists(tmp / "NUL"));
  EXPECT_FALSE(Exists(tmp / "nul"));
  EXPECT_FALSE(Exists(tmp / "NOSUCH"));
}

TEST_F(Files, WriteFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
  testutil::WriteFile(tmp / "upsieve.CFG", "old");
  // A mode unlike the usual default, so a replacement that lost the old permissions would show in
  // the check below.
  chmod((tmp / "upsieve.CFG").c_str(), 0640);
  ASSERT_EQ(dos::WriteFileAtomically(sys, "D:\\UPSIEVE.CFG", "new\r\n"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "upsieve.CFG"), "new\r\n");
  struct stat st;
  ASSERT_EQ(stat((tmp / "upsieve.CFG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(dos::WriteFileAtomically(sys, "D:\\FRESH.TXT", "x"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "FRESH.TXT"), "x");
  testutil::WriteFile(tmp / "ro.txt", "keep");
  chmod((tmp / "ro.txt").c_str(), 0444);
  EXPECT_EQ(dos::WriteFileAtomically(sys, "D:\\RO.TXT", "lost"), dos::kErrAccessDenied);
  EXPECT_EQ(dos::IoResult(sys), dos::kErrAccessDenied);
  EXPECT_EQ(testutil::ReadFile(tmp / "ro.txt"), "keep");
  EXPECT_EQ(dos::WriteFileAtomically(sys, "D:\\NOSUCH\\X.TXT", "x"), dos::kErrPathNotFound);
  int entries = 0;
  dos::DTA dta{};
  // Mask 0x16 adds hidden, system and directory entries to the search, so a leftover with such an
  // attribute is counted too.
  for (int rc = dos::FindFirst(sys, "D:\\*.*", 0x16, &dta); rc == 0;
       rc = dos::FindNext(sys, &dta)) {
    ++entries;
  }
  // The three are upsieve.CFG, FRESH.TXT and ro.txt; the failed writes add nothing.
  EXPECT_EQ(entries, 3) << "no temporary left beside the files";
}

// POSIX environment names are case-sensitive, so the lower-case lookup succeeds only because the
// name is converted first. A missing variable gives an empty string.
TEST(Environment, GetEnvUpperCasesTheName) {
  setenv("UPSIEVE_TEST_VALUE", "C:\\DOSCMD", 1);
  EXPECT_EQ(dos::GetEnv("upsieve_test_value"), "C:\\DOSCMD");
  EXPECT_EQ(dos::GetEnv("UPSIEVE_TEST_VALUE"), "C:\\DOSCMD");
  EXPECT_EQ(dos::GetEnv("UPSIEVE_TEST_MISSING"), "");
  unsetenv("UPSIEVE_TEST_VALUE");
}

TEST(ExitProc, RunsOnce) {
  dos::System sys = dos::MakeSystem("", "/");
  int runs = 0;
  sys.exit_proc = [&runs] { ++runs; };
  dos::RunExitProc(sys);
  // The second call must not run the handler again, so the count stays at 1.
  dos::RunExitProc(sys);
  EXPECT_EQ(runs, 1);
}

TEST(ErrorText, EveryCodeOfTheLayerHasItsOwnText) {
  // A set drops equal strings, so 16 codes give size 16 only when no two share a text.
  std::set<std::string> texts;
  for (int code : {0, 2, 3, 4, 5, 6, 8, 11, 15, 16, 17, 18, 29, 30, 80, 206}) {
    texts.insert(dos::ErrorText(code));
  }
  EXPECT_EQ(texts.size(), 16u);
  EXPECT_STREQ(dos::ErrorText(3), "Path not found");
}

// A host file read a line at a time: the lines as a reader of text gets them, in memory that
// does not grow with the file, and only from a regular file.
TEST_F(Files, HostFileLinesComeOneAtATimeInBoundedMemory) {
  const std::string across(70000, 'x');  // past the reader's own buffer
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_line;
    std::size_t stop_after;  // 0: read to the end
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", "a\nbb\n", 100, 0, {"a", "bb"}},
      {"dos line ends", "a\r\nb\r\n", 100, 0, {"a", "b"}},
      {"no last line end", "a\nb", 100, 0, {"a", "b"}},
      {"empty lines kept", "\n\na\n", 100, 0, {"", "", "a"}},
      {"long lines cut", "abcdef\nxy\n", 3, 0, {"abc", "xy"}},
      {"a line across the buffer", across + "\nz\n", 100000, 0, {across, "z"}},
      {"cut across the buffer", across + "yz\nq", 69999, 0, {across.substr(1), "q"}},
      {"stopped", "a\nb\nc\n", 100, 2, {"a", "b"}},
      {"empty file", "", 100, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(tmp / "log.txt", c.text);
    std::vector<std::string> got;
    int rc = dos::ReadHostFileLines(tmp / "log.txt", c.max_line, [&](std::string_view line) {
      got.emplace_back(line);
      return c.stop_after == 0 || got.size() < c.stop_after;
    });
    EXPECT_EQ(rc, dos::kOk);
    EXPECT_EQ(got, c.lines);
  }
  // A FIFO or a directory at the name is refused at once, never waited on.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", "."}) {
    int calls = 0;
    EXPECT_EQ(dos::ReadHostFileLines(tmp / name, 100, [&](std::string_view) { return ++calls; }),
              dos::kErrAccessDenied)
        << name;
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(dos::ReadHostFileLines(tmp / "none", 100, [](std::string_view) { return true; }),
            dos::kErrFileNotFound);
}

}  // namespace
