// pkunzip and pkzip on real archives in temporary directories. Archives are made at test time
// by Info-ZIP zip (or python3's zipfile, for names zip will not write) and checked afterwards
// with Info-ZIP unzip.
#include "tests/tools/zip/fixture.h"

namespace {

using namespace ziptest;
// --- pkunzip -t --------------------------------------------------------------------------

struct TestCase {
  // Doubles as the last part of the test's name once the generator below has replaced its spaces,
  // so each label must be unique and hold only letters, digits and spaces.
  const char* what;
  // Changes the good archive's bytes (stored members "aaaa.txt" and "data.bin").
  std::function<std::string(std::string)> damage;
  // True means exit code zero. Failures are not told apart by code here, only by the text in
  // line_holds.
  bool passes;
  // Every fragment must appear in one line of the output.
  std::vector<std::string> line_holds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TestCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TestCase& c, std::ostream* os) {
  *os << c.what;
}

class PkunzipTest : public ZipFixture, public ::testing::WithParamInterface<TestCase> {};

TEST_P(PkunzipTest, ExitCodeAndListing) {
  const TestCase& c = GetParam();
  // Storing without compression (-0) keeps the names and the word "payload" readable in the
  // archive, which the damage functions search for. The 3000 letters plus the 7 of "payload" give
  // the size 3007 that one case expects in the listing.
  MakeZip("GOOD.ZIP",
          {{"aaaa.txt", std::string(3000, 'a') + "payload"}, {"data.bin", RandomBytes(20000, 1)}},
          {"-q", "-X", "-0"});
  WriteFile(Host("X.ZIP"), c.damage(ReadFile(Host("GOOD.ZIP"))));
  testutil::MakeDirs(tmp / "upsieve");
  // The real program, as the command text runs it.
  RunResult r = testutil::Run({testutil::Bin("pkunzip"), "-t", "D:\\X.ZIP", "D:\\upsieve"},
                              tmp.path(), "", {drives});
  // Both sides are reduced to true or false, so any non-zero code counts as a failure.
  EXPECT_EQ(r.exit_code == 0, c.passes) << r.out;
  bool found = false;
  // Cuts the output at each newline and stops at the first line that holds all fragments.
  // Fragments scattered over several lines do not count, and empty output leaves found false,
  // which fails the test.
  for (std::size_t start = 0; start < r.out.size() && !found;) {
    std::size_t end = r.out.find('\n', start);
    // A last line without a newline runs to the end of the output. start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    found = std::all_of(c.line_holds.begin(), c.line_holds.end(),
                        [&](const std::string& f) { return line.find(f) != std::string::npos; });
    start = end + 1;
  }
  EXPECT_TRUE(found) << r.out;
  EXPECT_TRUE(AllLinesCrLf(r.out)) << r.out;
}

// Flips the lowest bit of one byte, counted from the first place where find occurs, and keeps the
// length. Flip(b, "payload", 3) turns the 'l' (0x6c) into 'm' (0x6d), so the stored CRC no longer
// fits. Flip(b, "aaaa.txt", 3) hits the local header, which comes first in the file, while the
// central directory keeps the old name; hence the expected "disagree".
std::string Flip(std::string bytes, std::string_view find, std::size_t offset) {
  std::size_t at = bytes.find(find);
  // When the text is not found the bytes come back unchanged. The caller must keep offset within
  // the bytes that follow the match, since it is not checked.
  if (at != std::string::npos) bytes[at + offset] ^= 0x01;
  return bytes;
}

// Marks the first member as imploded (method 6) in both its headers.
std::string SetMethodOfFirstMember(std::string bytes) {
  // A zip file names each member twice: in a local header before its data and in the central
  // directory near the end. The first match of each signature belongs to the first member. Both
  // copies must change, or the archive would fail for disagreeing headers and not for its method.
  std::size_t local = bytes.find("PK\x03\x04");
  std::size_t central = bytes.find("PK\x01\x02");
  // The method is a 16-bit little-endian field at offset 8 here and at offset 10 in the central
  // header, which has one more version field in front. Stored members have method 0, so writing
  // the low byte is enough.
  if (local != std::string::npos) bytes[local + 8] = 6;
  if (central != std::string::npos) bytes[central + 10] = 6;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, PkunzipTest,
    ::testing::Values(
        TestCase{"good", [](std::string b) { return b; }, true, {"2 member(s) tested, all OK"}},
        TestCase{"member data altered",
                 [](std::string b) { return Flip(b, "payload", 3); },
                 false,
                 {"aaaa.txt", "3007", "CRC error"}},
        TestCase{"local header altered",
                 [](std::string b) { return Flip(b, "aaaa.txt", 3); },
                 false,
                 {"D:\\X.ZIP", "disagree"}},
        TestCase{"method with no decoder here",
                 SetMethodOfFirstMember,
                 false,
                 {"aaaa.txt", "compression method 6 is not supported"}},
        TestCase{"truncated",
                 [](std::string b) { return b.substr(0, b.size() / 2); },
                 false,
                 {"D:\\X.ZIP", "not a zip archive"}},
        TestCase{"text file",
                 [](std::string) { return std::string("just text\r\n"); },
                 false,
                 {"D:\\X.ZIP: not a zip archive"}},
        TestCase{"empty file",
                 [](std::string) { return std::string(); },
                 false,
                 {"D:\\X.ZIP", "not a zip archive"}}),
    [](const auto& tp) {
      std::string n = tp.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// Not read, so not judged: an encrypted member fails the test with a code of its own, never the
// damaged archive's.
TEST_F(ZipFixture, EncryptedMemberFailsTheTest) {
  MakeZip("ENC.ZIP", {{"secret.txt", "hidden text"}}, {"-q", "-X", "-P", "pw"});
  Result r = Pkunzip({"-t", "D:\\ENC.ZIP"});
  EXPECT_EQ(r.code, zipfront::kExitUnreadable);
  EXPECT_NE(r.out.find("secret.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("encrypted"), std::string::npos) << r.out;
}

// --- pkunzip -o --------------------------------------------------------------------------

TEST_F(ZipFixture, ExtractsFlatAndNothingLeavesTheDirectory) {
  // (Names that reduce to nothing, "..", "sub/..", are refused: readers skip them.)
  MakeZipPython("EVIL.ZIP", {"../../evil.txt", "sub/dir/ok.txt", "/abs/root.txt"});
  testutil::MakeDirs(tmp / "board/upsieve");
  WriteFile(tmp / "board/upsieve/evil.txt", "left from an earlier run");
  std::set<std::string> board_before = ListDir(tmp.path());
  Result r = Pkunzip({"-o", "D:\\EVIL.ZIP", "D:\\board\\upsieve"});
  EXPECT_EQ(r.code, zipfront::kExitOk) << r.out;
  // Every member holds data, so every one lands, under the last part of its name. (A directory
  // entry with data is refused: see the faults.)
  EXPECT_EQ(ListDir(tmp / "board/upsieve"),
            (std::set<std::string>{"evil.txt", "ok.txt", "root.txt"}));
  EXPECT_EQ(ReadFile(tmp / "board/upsieve/evil.txt"), "content of ../../evil.txt");
  EXPECT_EQ(ListDir(tmp / "board"), std::set<std::string>{"upsieve"});
  EXPECT_EQ(ListDir(tmp.path()), board_before);
}

TEST_F(ZipFixture, SameBaseNameTwiceKeepsBoth) {
  // The third name is the one that the second member's replacement takes. "b/x.txt" becomes
  // "x~2.txt", so the real "x~2.txt" has to move on to "x~2~2.txt" and no content is lost.
  MakeZipPython("DUP.ZIP", {"a/x.txt", "b/x.txt", "x~2.txt"});
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\DUP.ZIP", "D:\\out"});
  EXPECT_EQ(r.code, zipfront::kExitOk) << r.out;
  EXPECT_EQ(ListDir(tmp / "out"), (std::set<std::string>{"x.txt", "x~2.txt", "x~2~2.txt"}));
  EXPECT_EQ(ReadFile(tmp / "out/x.txt"), "content of a/x.txt");
  EXPECT_EQ(ReadFile(tmp / "out/x~2.txt"), "content of b/x.txt");
  EXPECT_EQ(ReadFile(tmp / "out/x~2~2.txt"), "content of x~2.txt");
}

TEST_F(ZipFixture, MembersWithALeadingDotAreNotExtractedHidden) {
  // Every leading dot of the last name part is replaced, not just the first: "..profile" becomes
  // "__profile". Dots further in, as in "plain.txt", stay.
  MakeZipPython("DOT.ZIP", {".hidden", "sub/..profile", "plain.txt"});
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\DOT.ZIP", "D:\\out"});
  EXPECT_EQ(r.code, zipfront::kExitOk) << r.out;
  EXPECT_EQ(ListDir(tmp / "out"), (std::set<std::string>{"_hidden", "__profile", "plain.txt"}));
  EXPECT_EQ(ReadFile(tmp / "out/_hidden"), "content of .hidden");
}

TEST_F(ZipFixture, ControlCharacterNameIsSubstituted) {
  // The name carries an escape sequence that clears an ANSI terminal. Only the control byte is
  // replaced, so "[2J" remains as ordinary text.
  MakeZipPython("CTRL.ZIP", {"bad\x1b[2Jname.txt", "good.txt"});
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\CTRL.ZIP", "D:\\out"});
  EXPECT_EQ(r.code, zipfront::kExitOk) << r.out;
  EXPECT_EQ(ListDir(tmp / "out"), (std::set<std::string>{"bad_[2Jname.txt", "good.txt"}));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "names are printed without controls";
}

TEST_F(ZipFixture, DamagedMemberIsNotLeftBehind) {
  MakeZip("GOOD.ZIP", {{"aaaa.txt", "payload one"}, {"bbbb.txt", "payload two"}},
          {"-q", "-X", "-0"});
  // Only the second member is hit, so its CRC fails after the first was extracted. The first file
  // stays although the run as a whole reports failure.
  WriteFile(Host("BAD.ZIP"), Flip(ReadFile(Host("GOOD.ZIP")), "payload two", 2));
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\BAD.ZIP", "D:\\out"});
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_EQ(ListDir(tmp / "out"), std::set<std::string>{"aaaa.txt"});
}

// The two members unpack to 6000 bytes each. A limit of exactly 12000 passes; at 11999 neither
// file may remain, though "one.bin" alone would fit. The limit covers the whole archive, and a
// refused run leaves no partial result.
struct LimitCase {
  std::uint64_t limit;
  int code;
  std::set<std::string> files;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "limit " << c.limit;
}

class ExtractLimitTest : public ZipFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ExtractLimitTest, BoundsWhatIsWritten) {
  MakeZip("BIG.ZIP", {{"one.bin", RandomBytes(6000, 2)}, {"two.bin", RandomBytes(6000, 3)}});
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\BIG.ZIP", "D:\\out"}, GetParam().limit);
  EXPECT_EQ(r.code, GetParam().code) << r.out;
  EXPECT_EQ(ListDir(tmp / "out"), GetParam().files);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ExtractLimitTest,
    ::testing::Values(LimitCase{12000, zipfront::kExitOk, {"one.bin", "two.bin"}},
                      LimitCase{11999, zipfront::kExitLimit, {}},
                      LimitCase{100, zipfront::kExitLimit, {}}));

TEST_F(ZipFixture, LimitSettingReachesTheProgram) {
  MakeZip("BIG.ZIP", {{"one.bin", RandomBytes(6000, 2)}});
  testutil::MakeDirs(tmp / "out");
  // Runs the real program, since the limit comes from its environment here and not from a helper's
  // argument. 5999 is one byte less than the member needs.
  RunResult r = testutil::Run({testutil::Bin("pkunzip"), "-o", "D:\\BIG.ZIP", "D:\\out"},
                              tmp.path(), "", {drives, "UPSIEVE_EXTRACT_LIMIT=5999"});
  EXPECT_EQ(r.exit_code, zipfront::kExitLimit) << r.out;
  EXPECT_TRUE(ListDir(tmp / "out").empty());
  // A value that is not a number is a usage error; it must not be taken as zero or as no limit.
  r = testutil::Run({testutil::Bin("pkunzip"), "-o", "D:\\BIG.ZIP", "D:\\out"}, tmp.path(), "",
                    {drives, "UPSIEVE_EXTRACT_LIMIT=lots"});
  EXPECT_EQ(r.exit_code, zipfront::kExitUsage) << r.out;
}

// --- pkzip -z ----------------------------------------------------------------------------

TEST_F(ZipFixture, CommentIsReplacedByteForByte) {
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}, {"data.bin", RandomBytes(5000, 4)}});
  // All rounds work on the same archive, so each comment replaces the one before, and the empty
  // one must remove the old text. The last is 65534 + 1 = 65535 bytes, the most that the 16-bit
  // length field can hold. The bytes above 0x7f must pass without conversion.
  for (std::string comment : {std::string("an old comment\n"),
                              std::string("Visit \xb0\xb1\xb2 THE BOARD \xdb\n  line two\n"),
                              std::string(), std::string(65534, 'c') + "\n"}) {
    Result r = Pkzip({"-z", "D:\\FOO.ZIP"}, comment);
    ASSERT_EQ(r.code, zipfront::kExitOk) << r.out;
    RunResult shown = Unzip({"-qz", Host("FOO.ZIP")});
    // Compared inside EXPECT_TRUE, so a failure prints the two sizes and not up to 65535 bytes of
    // comment.
    EXPECT_TRUE(shown.out == comment) << shown.out.size() << " bytes shown of " << comment.size();
    EXPECT_EQ(Unzip({"-tq", Host("FOO.ZIP")}).exit_code, 0);
  }
}

TEST_F(ZipFixture, CommentKeepsCrLfAndMembers) {
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}});
  std::string before = ReadFile(Host("FOO.ZIP"));
  // Line ends and the closing 0x1a, the DOS end-of-file mark, are data here and must neither be
  // translated nor end the comment early.
  std::string comment = "DOS text\r\nsecond line\r\n\x1a";
  ASSERT_EQ(Pkzip({"-z", "D:\\FOO.ZIP"}, comment).code, zipfront::kExitOk);
  std::string after = ReadFile(Host("FOO.ZIP"));
  // Guards the substr below: with a shorter file the unsigned subtraction would wrap and substr
  // would throw.
  ASSERT_GE(after.size(), comment.size());
  EXPECT_EQ(after.substr(after.size() - comment.size()), comment);
  // An archive without a comment ends with the two bytes of the comment length. Everything before
  // them must be identical, so members and directory are not rewritten differently.
  EXPECT_EQ(after.substr(0, before.size() - 2), before.substr(0, before.size() - 2))
      << "everything up to the comment length stays";
}

TEST_F(ZipFixture, OverlongCommentIsRefusedAndArchiveUnchanged) {
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}});
  std::string before = ReadFile(Host("FOO.ZIP"));
  // 65536 bytes is one more than the length field can hold. The text must be refused whole, not
  // cut, and the message must name the limit.
  RunResult r = testutil::Run({testutil::Bin("pkzip"), "-z", "D:\\FOO.ZIP"}, tmp.path(),
                              std::string(65536, 'x'), {drives});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("65535"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
}

TEST_F(ZipFixture, CommentOnSomethingElseFails) {
  WriteFile(Host("X.ZIP"), "not an archive");
  Result r = Pkzip({"-z", "D:\\X.ZIP"}, "comment");
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_EQ(ReadFile(Host("X.ZIP")), "not an archive");
  EXPECT_EQ(Pkzip({"-z", "D:\\MISSING.ZIP"}, "comment").code, zipfront::kExitFailed);
}

// --- pkzip -d ----------------------------------------------------------------------------

struct DeleteCase {
  const char* what;
  // The content of the list file, one pattern to a line, with either kind of line end.
  const char* list;
  // Names as they stand in the archive: matching ignores case, but the members that stay keep
  // their spelling.
  std::set<std::string> left;
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.what;
}

class DeleteTest : public ZipFixture, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, LeavesExactlyTheOthers) {
  MakeZip("FOO.ZIP",
          {{"README.TXT", "read me"},
           {"advert.txt", "other board"},
           {"docs/BBSAD.NFO", "ad"},
           {"docs/manual.doc", "manual"},
           {"data.bin", RandomBytes(3000, 5)},
           {"makefile", "all:"}},
          {"-q", "-X", "-z"});  // -z takes a comment from standard input: none
  WriteFile(Host("BADFILES.LST"), GetParam().list);
  const std::string before = ReadFile(Host("FOO.ZIP"));
  Result r = Pkzip({"-d", "D:\\FOO.ZIP", "@D:\\BADFILES.LST"});
  // Nothing to delete has a code of its own, so a caller tells it from a deletion that failed.
  const bool none = GetParam().left.size() == 6;
  EXPECT_EQ(r.code, none ? zipfront::kExitNothingMatched : zipfront::kExitOk) << r.out;
  EXPECT_EQ(Members("FOO.ZIP"), GetParam().left);
  if (none) {
    EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
  }
  if (!GetParam().left.empty()) {
    RunResult t = Unzip({"-t", Host("FOO.ZIP")});
    EXPECT_EQ(t.exit_code, 0) << t.out;
  }
}

// A pattern may hit the full name or just its last part: "*.nfo" removes "docs/BBSAD.NFO", and
// "DOCS\MANUAL.DOC" finds "docs/manual.doc". As in DOS, ".*" also fits a name without an
// extension, so "MAKEFILE.*" removes "makefile" and "*.*" removes everything.
INSTANTIATE_TEST_SUITE_P(
    Lists, DeleteTest,
    ::testing::Values(
        DeleteCase{"one name any case",
                   "ADVERT.TXT\r\n",
                   {"README.TXT", "docs/BBSAD.NFO", "docs/manual.doc", "data.bin", "makefile"}},
        DeleteCase{"base name and blank lines",
                   "\r\n  bbsad.nfo  \r\n\r\nreadme.txt\n",
                   {"advert.txt", "docs/manual.doc", "data.bin", "makefile"}},
        DeleteCase{"full name with backslash",
                   "DOCS\\MANUAL.DOC\n",
                   {"README.TXT", "advert.txt", "docs/BBSAD.NFO", "data.bin", "makefile"}},
        DeleteCase{"wildcards",
                   "*.nfo\n?ATA.*\n",
                   {"README.TXT", "advert.txt", "docs/manual.doc", "makefile"}},
        DeleteCase{"no extension",
                   "MAKEFILE.*\n",
                   {"README.TXT", "advert.txt", "docs/BBSAD.NFO", "docs/manual.doc", "data.bin"}},
        DeleteCase{"nothing matches",
                   "other.zip\n",
                   {"README.TXT", "advert.txt", "docs/BBSAD.NFO", "docs/manual.doc", "data.bin",
                    "makefile"}},
        DeleteCase{"everything", "*.*\r\n", {}}),
    [](const auto& tp) {
      std::string n = tp.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST_F(ZipFixture, DeletingEveryMemberLeavesAnEmptyArchiveWithItsComment) {
  MakeZip("FOO.ZIP", {{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_EQ(Pkzip({"-z", "D:\\FOO.ZIP"}, "kept comment\n").code, zipfront::kExitOk);
  WriteFile(Host("ALL.LST"), "*\n");
  Result r = Pkzip({"-d", "D:\\FOO.ZIP", "@D:\\ALL.LST"});
  EXPECT_EQ(r.code, zipfront::kExitOk) << r.out;
  ASSERT_TRUE(testutil::Exists(Host("FOO.ZIP")));
  // An empty archive is just the end record of 22 bytes, followed here by the 13 bytes of "kept
  // comment\n".
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")).size(), 22u + 13u);
  RunResult info = testutil::Run({"/usr/bin/zipinfo", Host("FOO.ZIP")});
  EXPECT_NE(info.out.find("number of entries: 0"), std::string::npos) << info.out << info.err;
  EXPECT_EQ(Unzip({"-qz", Host("FOO.ZIP")}).out, "kept comment\n");
  // And it is still an archive pkzip can add to.
  WriteFile(Host("NEW.TXT"), "new");
  EXPECT_EQ(Pkzip({"-a", "D:\\FOO.ZIP", "D:\\NEW.TXT"}).code, zipfront::kExitOk);
  EXPECT_EQ(Members("FOO.ZIP"), std::set<std::string>{"NEW.TXT"});
}

TEST_F(ZipFixture, MissingListFails) {
  MakeZip("FOO.ZIP", {{"a.txt", "a"}});
  std::string before = ReadFile(Host("FOO.ZIP"));
  EXPECT_EQ(Pkzip({"-d", "D:\\FOO.ZIP", "@D:\\NONE.LST"}).code, zipfront::kExitFailed);
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
}

// --- pkzip -a ----------------------------------------------------------------------------

TEST_F(ZipFixture, AddsAndReplacesByName) {
  // INSERT.TXT must replace "insert.txt" although the case differs, and the new spelling wins.
  // BOARD.NFO is typed in capitals but is stored as "board.nfo", the way the file is spelled on
  // disk.
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}, {"insert.txt", "old insert"}});
  testutil::MakeDirs(tmp / "sysop");
  WriteFile(tmp / "sysop/INSERT.TXT", "the sysop's insert");
  WriteFile(tmp / "sysop/board.nfo", "about the board");
  EXPECT_EQ(Pkzip({"-a", "D:\\FOO.ZIP", "D:\\SYSOP\\BOARD.NFO"}).code, zipfront::kExitOk);
  EXPECT_EQ(Pkzip({"-a", "D:\\FOO.ZIP", "D:\\sysop\\INSERT.TXT"}).code, zipfront::kExitOk);
  EXPECT_EQ(Members("FOO.ZIP"), (std::set<std::string>{"readme.txt", "INSERT.TXT", "board.nfo"}));
  RunResult t = Unzip({"-t", Host("FOO.ZIP")});
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(Unzip({"-p", Host("FOO.ZIP"), "INSERT.TXT"}).out, "the sysop's insert");
}

TEST_F(ZipFixture, AddingAMissingFileLeavesTheArchive) {
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}});
  std::string before = ReadFile(Host("FOO.ZIP"));
  Result r = Pkzip({"-a", "D:\\FOO.ZIP", "D:\\NOSUCH.TXT"});
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
}

// --- Atomic change -----------------------------------------------------------------------

TEST_F(ZipFixture, KilledWhileWritingLeavesTheArchiveWhole) {
  MakeZip("FOO.ZIP", {{"readme.txt", "hello"}, {"data.bin", RandomBytes(20000, 6)}});
  std::string before = ReadFile(Host("FOO.ZIP"));
  WriteFile(Host("BIG.BIN"), RandomBytes(16 << 20, 7));
  // The rewrite's own directory, whatever its random part.
  auto temp_left = [this] {
    for (const std::string& n : testutil::ListDir(tmp.path()))
      if (n.rfind(dos::HostReplacement::TempPrefix("FOO.ZIP"), 0) == 0) return true;
    return false;
  };
  std::vector<std::string> args = {testutil::Bin("pkzip"), "-a", "D:\\FOO.ZIP", "D:\\BIG.BIN"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {drives};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Wait until the temporary exists, then kill the writer in the middle.
  bool seen = false;
  for (int i = 0; i < 10000 && !seen; ++i) {
    seen = temp_left();
    if (!seen) {
      timespec pause = {0, 200000};
      nanosleep(&pause, nullptr);
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "pkzip ended before the kill; make BIG.BIN larger";
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
  RunResult t = Unzip({"-t", Host("FOO.ZIP")});
  EXPECT_EQ(t.exit_code, 0) << t.out;

  // The next run clears what the killed one left.
  EXPECT_EQ(Pkzip({"-z", "D:\\FOO.ZIP"}, "after the kill\n").code, zipfront::kExitOk);
  EXPECT_FALSE(temp_left());
}

// --- Command lines -----------------------------------------------------------------------

TEST(ZipCommandLine, HelpAndUsage) {
  for (const char* program : {"pkunzip", "pkzip"}) {
    RunResult help = testutil::Run({testutil::Bin(program), "--help"});
    EXPECT_EQ(help.exit_code, 0) << program;
    EXPECT_TRUE(AllLinesCrLf(help.out)) << help.out;
    EXPECT_NE(help.out.find(std::string(program) + " -"), std::string::npos) << help.out;
    // Neither program knows -q, so this must give the usage code, and its message must keep DOS
    // line ends as well.
    RunResult bad = testutil::Run({testutil::Bin(program), "-q"});
    EXPECT_EQ(bad.exit_code, zipfront::kExitUsage) << program;
    EXPECT_TRUE(AllLinesCrLf(bad.out)) << bad.out;
  }
}

// A '?' stands for exactly one character here, so "READ?.TXT" does not fit "readme.txt". A '*' may
// span dots, but the pattern must reach the end of the name, which is why "readme.txt.exe" fails
// "*.TXT". Slash and backslash count as equal.
TEST(ZipNames, DosWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},
      {"*.*", "a.b.c", true},
      {"*.TXT", "readme.txt", true},
      {"*.TXT", "readme.txt.exe", false},
      {"READ??.TXT", "readme.txt", true},
      {"READ?.TXT", "readme.txt", false},
      {"README.*", "README", true},
      {"README.*", "READMEX", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"docs\\x.nfo", "DOCS/X.NFO", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zipfront::DosWildcardMatch(c.pattern, c.name), c.match)
        << c.pattern << " vs " << c.name;
  // A pattern without a directory is tried on the part after the last separator of either kind. A
  // directory alone does not select what lies in it.
  EXPECT_TRUE(zipfront::MemberMatches("x.nfo", "docs/x.nfo"));
  EXPECT_TRUE(zipfront::MemberMatches("x.nfo", "docs\\x.nfo"));
  EXPECT_FALSE(zipfront::MemberMatches("docs", "docs/x.nfo"));
}

}  // namespace
