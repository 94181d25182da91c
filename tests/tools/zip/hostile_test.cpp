// pkunzip and pkzip against archives made by an attacker: the test must fail whenever the
// extraction would not write every member with data, structures that two readers would read
// differently are refused, and the rewrite keeps what is beside the archive and what is
// read-only. Info-ZIP unzip and python3's zipfile judge the results.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/tools/zip/fixture.h"

namespace {

using namespace ziptest;

// A member whose stored data is another member's local record: their bytes overlap, as in
// the archives whose entries share one compressed stream.
std::string OverlappedZip() {
  // Gives b.txt a real local record, 30 + 5 + 5000 = 5035 bytes, which then becomes the stored
  // data of a.txt.
  ZipBytes inner;
  inner.Local("b.txt", std::string(5000, 'b'));
  ZipBytes z;
  // Local runs first, as an argument, and returns 0, the offset that Central records. a.txt then
  // fills bytes 0 to 5069: 30 of header, 5 of name and the 5035 bytes of b.txt's record.
  z.Central("a.txt", inner.bytes, z.Local("a.txt", inner.bytes));
  std::uint64_t b_at = 30 + 5;  // b's local header inside a's data
  // The directory entry repeats the name, data and flags that b.txt's nested local header holds,
  // so the two headers agree and the shared bytes are the only fault in the archive.
  z.Central("b.txt", std::string(5000, 'b'), b_at);
  return z.Finish();
}

// A good archive of readme.txt whose comment holds a whole second archive of virus.com, local
// record, directory and end record: readers that take the last end record see only virus.com.
std::string TwoReadersZip() {
  ZipBytes outer;
  outer.Member("readme.txt", "read me first");
  std::uint64_t cd_at = outer.bytes.size();
  // Everything before the outer end record: 30 + 10 + 13 bytes for readme.txt and 46 + 10 for its
  // directory entry, 109 in all, which puts comment_at at 131.
  std::string head = outer.bytes + outer.central;
  // The comment starts after the outer end record (22 bytes).
  std::uint64_t comment_at = head.size() + 22;
  ZipBytes inner;
  // Local returns the current size of `bytes` as the offset, so padding with comment_at zeros
  // makes the inner offsets those of the final file. Without it the inner directory would point
  // into the outer archive.
  inner.bytes.assign(static_cast<std::size_t>(comment_at), '\0');  // offsets count from 0
  std::uint64_t virus_at = inner.Local("virus.com", kEicar);
  inner.Central("virus.com", kEicar, virus_at);
  std::string inner_all = inner.bytes + inner.central + inner.End(inner.bytes.size(), "");
  // Drops the zeros again. The outer bytes take their place in the file, so the inner offsets stay
  // right only while exactly comment_at bytes precede the comment.
  std::string comment = inner_all.substr(static_cast<std::size_t>(comment_at));
  return head + outer.End(cd_at, comment);
}

// Returns the bytes of an archive that python3 makes as P.ZIP on the board. An ASSERT that fails
// in MakeZipPython leaves only that helper, so this function still goes on to read the file.
std::string PythonZip(ZipFixture& f, const std::vector<std::string>& names) {
  f.MakeZipPython("P.ZIP", names);
  return ReadFile(f.Host("P.ZIP"));
}

// One archive and what `pkunzip -t` should say of it. `what` is also the test's name in gtest, so
// it must be unique and hold only letters, digits and underscores.
struct AgreementCase {
  const char* what;
  // Called in the test body, when the board exists, so a case may run zip or python3 there and
  // read back the archive it made.
  std::function<std::string(ZipFixture&)> make;
  // Given to both pkunzip processes. A case with settings skips the in-process check at the end,
  // which has no such settings.
  std::vector<std::string> env;  // settings, NAME=value
  bool passes;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failing case is printed as raw bytes.
void PrintTo(const AgreementCase& c, std::ostream* os) {
  *os << c.what;
}

// ZipFixture already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class AgreementTest : public ZipFixture, public ::testing::WithParamInterface<AgreementCase> {};

// Either the test fails, or the extraction succeeds and writes exactly the data of every member
// that python3's zipfile calls a file.
TEST_P(AgreementTest, TestFailsOrExtractionWritesEveryMember) {
  const AgreementCase& c = GetParam();
  WriteFile(Host("X.ZIP"), c.make(*this));
  testutil::MakeDirs(tmp / "upsieve");
  std::vector<std::string> env = c.env;
  env.push_back(drives);
  RunResult t = testutil::Run({testutil::Bin("pkunzip"), "-t", "D:\\X.ZIP", "D:\\upsieve"},
                              tmp.path(), "", env);
  EXPECT_EQ(t.exit_code == 0, c.passes) << t.out;
  EXPECT_TRUE(AllLinesCrLf(t.out)) << t.out;
  RunResult o = testutil::Run({testutil::Bin("pkunzip"), "-o", "D:\\X.ZIP", "D:\\upsieve"},
                              tmp.path(), "", env);
  if (t.exit_code != 0) return;
  EXPECT_EQ(o.exit_code, 0) << o.out;
  EXPECT_EQ(DirContents(tmp / "upsieve"), PythonContents(Host("X.ZIP"))) << o.out;
  EXPECT_EQ(Disagreeing(Host("X.ZIP"), Host("judges"), DirContents(tmp / "upsieve")), "");
  // And the in-process test on the bytes, as the fuzzer runs it, agrees.
  if (c.env.empty()) {
    dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
    zipfront::ZipRun run;
    run.sys = &sys;
    run.write_out = [](std::string_view) {};
    EXPECT_EQ(zipfront::TestArchiveBytes(run, ReadFile(Host("X.ZIP"))), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, AgreementTest,
    ::testing::Values(
        AgreementCase{"good_infozip",
                      [](ZipFixture& f) {
                        f.MakeZip("G.ZIP",
                                  {{"readme.txt", std::string(9000, 'r')},
                                   {"docs/data.bin", RandomBytes(7000, 8)},
                                   {"empty.txt", ""}},
                                  {"-q", "-X", "-r"});
                        return ReadFile(f.Host("G.ZIP"));
                      },
                      {},
                      true},
        AgreementCase{
            "bomb_over_the_byte_bound",
            [](ZipFixture& f) {
              f.MakeZip("B.ZIP", {{"zeros.bin", std::string(3 << 20, '\0')}, {"eicar.com", kEicar}},
                        {"-q", "-X", "-9"});
              return ReadFile(f.Host("B.ZIP"));
            },
            {"UPSIEVE_EXTRACT_LIMIT=1000000"},
            false},
        AgreementCase{"more_files_than_the_bound",
                      [](ZipFixture&) {
                        ZipBytes z;
                        for (int i = 0; i < 11; ++i) z.Member("f" + std::to_string(i), "x");
                        return z.Finish();
                      },
                      {"UPSIEVE_EXTRACT_FILES=10"},
                      false},
        AgreementCase{"files_at_the_bound",
                      [](ZipFixture&) {
                        ZipBytes z;
                        for (int i = 0; i < 10; ++i) z.Member("f" + std::to_string(i), "x");
                        return z.Finish();
                      },
                      {"UPSIEVE_EXTRACT_FILES=10"},
                      true},
        AgreementCase{
            "control_characters_in_names",
            [](ZipFixture&) {
              // (A NUL ends the name for some readers: refused, see the faults.)
              return StoredZip({{"bad\x01\x1b[2Jname.com", kEicar}, {"tab\there.txt", "three"}});
            },
            {},
            true},
        AgreementCase{"name_too_long_for_the_host",
                      [](ZipFixture&) {
                        return StoredZip({{std::string(260, 'n') + ".com", kEicar},
                                          {std::string(260, 'n') + ".COM", "second"},
                                          {"dir/" + std::string(300, 'd'), "third"}});
                      },
                      {},
                      false},
        AgreementCase{"data_under_names_that_reduce_to_nothing",
                      [](ZipFixture& f) {
                        // (A final backslash makes a directory for some readers: refused, see
                        // the faults.)
                        return PythonZip(f, {"sub\\..", "..", "./."});
                      },
                      {},
                      false},
        AgreementCase{"real_directory_entries",
                      [](ZipFixture&) {
                        return StoredZip({{"docs/", ""}, {"docs/a.txt", "a"}, {"b/", ""}});
                      },
                      {},
                      true},
        AgreementCase{"overlapped_members", [](ZipFixture&) { return OverlappedZip(); }, {}, false},
        AgreementCase{
            "ctrl_z_padding",
            [](ZipFixture&) {
              return StoredZip({{"a.txt", "a"}, {"virus.com", kEicar}}) + std::string(49, '\x1a');
            },
            {},
            true},
        AgreementCase{"comment_holds_a_second_directory",
                      [](ZipFixture&) { return TwoReadersZip(); },
                      {},
                      false},
        AgreementCase{"two_members_of_one_name",
                      [](ZipFixture&) {
                        return StoredZip({{"x.com", "harmless"}, {"x.com", kEicar}});
                      },
                      {},
                      false},
        AgreementCase{"device_names",
                      [](ZipFixture&) {
                        return StoredZip({{"NUL.COM", kEicar}, {"con", "x"}, {"Aux.Txt", "y"}});
                      },
                      {},
                      true},
        AgreementCase{"case_twins",
                      [](ZipFixture&) {
                        return StoredZip({{"README.TXT", "upper"}, {"readme.txt", "lower"}});
                      },
                      {},
                      true}),
    [](const auto& tp) { return std::string(tp.param.what); });

TEST_F(ZipFixture, SubstituteNamesAreShownAndFitTheHost) {
  // A case twin of a name as long as the host takes gets its tail within that length.
  WriteFile(Host("N.ZIP"), StoredZip({{"bad\x1b[2J.com", kEicar},
                                      {std::string(251, 'n') + ".com", "long"},
                                      {std::string(251, 'n') + ".COM", "long too"},
                                      {"sub\\x", "sub"}}));
  testutil::MakeDirs(tmp / "out");
  Result r = Pkunzip({"-o", "D:\\N.ZIP", "D:\\out"});
  EXPECT_EQ(r.code, 0) << r.out;
  std::string stem(255 - 2 - 4, 'n');
  EXPECT_EQ(
      ListDir(tmp / "out"),
      (std::set<std::string>{"bad_[2J.com", std::string(251, 'n') + ".com", stem + "~2.COM", "x"}));
  EXPECT_NE(r.out.find("extracted as bad_[2J.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 file(s) extracted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(ZipFixture, NamesReducingToNothingAreRefusedAsReadersSkipThem) {
  // The judges: some write these members as files, others skip them or refuse the archive, so
  // the data would reach some callers and not others.
  WriteFile(Host("E.ZIP"), PythonZip(*this, {"sub\\..", "./.", "a.txt"}));
  EXPECT_NE(Disagreeing(Host("E.ZIP"), Host("judges"),
                        {Content("content of sub\\.."), Content("content of ./."),
                         Content("content of a.txt")}),
            "");
  Result r = Pkunzip({"-t", "D:\\E.ZIP"});
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_NE(r.out.find("holds data under a name that names no file"), std::string::npos) << r.out;
}

// Tries the default bound on both sides: 10000 members pass and 10001 give kExitLimit. No setting
// is passed, so the default applies.
TEST_F(ZipFixture, DefaultFileBoundIsTenThousand) {
  for (int files : {10000, 10001}) {
    ZipBytes z;
    // Each member has its own directory, so the full names differ and the rule against two members
    // of one name does not come into play. Empty data keeps the byte limit out of it as well.
    for (int i = 0; i < files; ++i) z.Member("d" + std::to_string(i) + "/x.txt", "");
    WriteFile(Host("MANY.ZIP"), z.Finish());
    Result r = Pkunzip({"-t", "D:\\MANY.ZIP"});
    EXPECT_EQ(r.code, files <= 10000 ? zipfront::kExitOk : zipfront::kExitLimit) << files;
  }
}

TEST_F(ZipFixture, OverlapIsRefusedAsInfoZipRefusesIt) {
  WriteFile(Host("O.ZIP"), OverlappedZip());
  EXPECT_FALSE(UnzipAccepts(Host("O.ZIP")));
  Result r = Pkunzip({"-t", "D:\\O.ZIP"});
  // The exit code is the one for a faulty archive, not kExitLimit, and the message must name the
  // overlap.
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_NE(r.out.find("overlap"), std::string::npos) << r.out;
}

// A disk that cannot hold the members: the test says so before the extraction starts, and the
// extraction writes nothing. Needs a private tmpfs (root and mount namespaces).
TEST_F(ZipFixture, TestFailsWhenTheTargetDiskIsTooSmall) {
  // One MiB of zeros packs into a small archive but cannot fit on the 256 KiB disk mounted below.
  // SMALL.ZIP then shows that the same disk takes an archive that does fit.
  MakeZip("BIG.ZIP", {{"zeros.bin", std::string(1 << 20, '\0')}, {"eicar.com", kEicar}},
          {"-q", "-X", "-9"});
  MakeZip("SMALL.ZIP", {{"eicar.com", kEicar}});
  testutil::MakeDirs(tmp / "upsieve");
  // $1 is the target directory and $2 the pkunzip binary. The shell needs the doubled backslash
  // before $z: with a single one, "\$z" would be a literal dollar sign. Each round prints the
  // archive, the exit codes of -t and -o and the number of files, then empties the disk for the
  // next.
  std::string script =
      "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 99\n"
      "for z in BIG SMALL; do\n"
      "  \"$2\" -t \"D:\\\\$z.ZIP\" 'D:\\upsieve' >/dev/null; t=$?\n"
      "  \"$2\" -o \"D:\\\\$z.ZIP\" 'D:\\upsieve' >/dev/null; o=$?\n"
      "  echo \"$z $t $o $(ls \"$1\" | wc -l)\"; rm -f \"$1\"/*\n"
      "done\n";
  // The mount lives in a namespace of its own, so it is not seen outside and goes when the shell
  // ends. The archives lie outside the mount point and stay readable.
  RunResult r = testutil::Run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", script, "sh", tmp / "upsieve", testutil::Bin("pkunzip")},
                              tmp.path(), "", {drives});
  // The loop ends with `rm -f`, so pkunzip's exit codes do not become the script's. A failed
  // unshare or mount gives a non-zero code, and the test is skipped.
  if (r.exit_code != 0 || r.out.empty()) GTEST_SKIP() << "no private tmpfs here: " << r.err;
  // BIG: both commands exit with 3 and leave 0 files. SMALL: both exit with 0 and leave 1 file.
  EXPECT_EQ(r.out, "BIG 3 3 0\nSMALL 0 0 1\n");
}

// --- Padding and trailing bytes ----------------------------------------------------------------

struct TrailCase {
  const char* what;
  // Appended after the complete archive, so neither the comment length nor any offset accounts for
  // it.
  std::string trail;
  bool passes;
  const char* message;
};

void PrintTo(const TrailCase& c, std::ostream* os) {
  *os << c.what;
}

class TrailTest : public ZipFixture, public ::testing::WithParamInterface<TrailCase> {};

TEST_P(TrailTest, CtrlZPaddingPassesOtherBytesDoNot) {
  const TrailCase& c = GetParam();
  // The comment itself ends in a Ctrl-Z that its length field counts. It belongs to the comment,
  // so the padding has to be measured from the end that the length gives and not by stripping
  // Ctrl-Z from the end of the file.
  WriteFile(Host("T.ZIP"), StoredZip({{"a.txt", "a"}, {"b.txt", "bb"}}, "comment\x1a") + c.trail);
  Result r = Pkunzip({"-t", "D:\\T.ZIP"});
  EXPECT_EQ(r.code == 0, c.passes) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  // The judge is asked only about the cases that pass, to show that tolerated padding does not
  // make the archive unreadable elsewhere.
  if (c.passes) {
    EXPECT_TRUE(UnzipAccepts(Host("T.ZIP")));
  }
}

// XMODEM fills its last block with Ctrl-Z: at most 127 bytes in a block of 128, or 1023 in one of
// 1024. So 1023 is the last length that passes, and 1024, a whole block of nothing but padding, is
// refused. One other byte after the padding is enough to refuse it too.
INSTANTIATE_TEST_SUITE_P(
    Trails, TrailTest,
    ::testing::Values(TrailCase{"one_ctrl_z", std::string(1, '\x1a'), true, "all OK"},
                      TrailCase{"xmodem_49", std::string(49, '\x1a'), true, "all OK"},
                      TrailCase{"xmodem_127", std::string(127, '\x1a'), true, "all OK"},
                      TrailCase{"ymodem_1023", std::string(1023, '\x1a'), true, "all OK"},
                      TrailCase{"ctrl_z_1024", std::string(1024, '\x1a'), false,
                                "bytes after the end of the archive"},
                      TrailCase{"text", "junk after the archive", false,
                                "bytes after the end of the archive"},
                      TrailCase{"ctrl_z_then_text", std::string(49, '\x1a') + "x", false,
                                "bytes after the end of the archive"},
                      TrailCase{"second_end_record", StoredZip({{"v.com", "virus"}}), false,
                                "bytes after the end of the archive"}),
    [](const auto& tp) { return std::string(tp.param.what); });

struct CommentCase {
  const char* what;
  std::string comment;
};

// Takes each comment both ways: as part of an archive that pkunzip tests, and as input that pkzip
// is asked to store.
class CommentSignatureTest : public ZipFixture,
                             public ::testing::WithParamInterface<CommentCase> {};

TEST_P(CommentSignatureTest, CommentHoldingDirectoryRecordsIsRefused) {
  WriteFile(Host("C.ZIP"), StoredZip({{"a.txt", "a"}}, GetParam().comment));
  Result r = Pkunzip({"-t", "D:\\C.ZIP"});
  EXPECT_EQ(r.code, zipfront::kExitFailed) << r.out;
  EXPECT_NE(r.out.find("comment holds another archive directory"), std::string::npos) << r.out;
  // Nor does pkzip write such a comment.
  WriteFile(Host("G.ZIP"), StoredZip({{"a.txt", "a"}}));
  // The refusal must leave the archive byte for byte as it was, so the old bytes are kept for
  // comparison.
  std::string before = ReadFile(Host("G.ZIP"));
  EXPECT_EQ(Pkzip({"-z", "D:\\G.ZIP"}, GetParam().comment).code, zipfront::kExitFailed);
  EXPECT_EQ(ReadFile(Host("G.ZIP")), before);
}

// Each comment holds only the four signature bytes of a record, with no valid record behind them,
// and that is enough for a refusal, at the start of the comment or further in.
INSTANTIATE_TEST_SUITE_P(Signatures, CommentSignatureTest,
                         ::testing::Values(CommentCase{"end", std::string("x PK\x05\x06 y", 8)},
                                           CommentCase{"zip64_end", std::string("PK\x06\x06", 4)},
                                           CommentCase{"central", std::string("..PK\x01\x02", 6)}),
                         [](const auto& tp) { return std::string(tp.param.what); });

TEST_F(ZipFixture, SecondEndRecordInTheCommentIsRefused) {
  WriteFile(Host("TWO.ZIP"), TwoReadersZip());
  // Python's zipfile reads the archive in the comment.
  EXPECT_NE(PythonContents(Host("TWO.ZIP"))
                .count(std::to_string(Crc32(kEicar)) + ":" + std::to_string(kEicar.size())),
            0u);
  Result r = Pkunzip({"-t", "D:\\TWO.ZIP"});
  // The refusal has a message of its own here, different from the one for a comment with a mere
  // signature in it.
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_NE(r.out.find("second end record"), std::string::npos) << r.out;
}

// Every change of pkzip works on a padded upload and leaves a plain archive the judges read.
TEST_F(ZipFixture, PkzipChangesPaddedArchives) {
  WriteFile(Host("SYSOP.TXT"), "the board's insert");
  // The list names only ad.txt, so -d must find it through a list file with DOS line ends.
  WriteFile(Host("BAD.LST"), "ad.txt\r\n");
  std::string padded =
      StoredZip({{"a.txt", "a"}, {"ad.txt", "other board"}}) + std::string(49, '\x1a');
  for (std::vector<std::string> args : {std::vector<std::string>{"-z", "D:\\P.ZIP"},
                                        {"-d", "D:\\P.ZIP", "@D:\\BAD.LST"},
                                        {"-a", "D:\\P.ZIP", "D:\\SYSOP.TXT"}}) {
    // Each round starts again from the padded archive, so every command has to cope with the
    // padding itself and not with what an earlier one left.
    WriteFile(Host("P.ZIP"), padded);
    Result r = Pkzip(args, "new comment");
    EXPECT_EQ(r.code, 0) << args[0] << r.out;
    EXPECT_TRUE(UnzipAccepts(Host("P.ZIP"))) << args[0];
    EXPECT_EQ(PythonContents(Host("P.ZIP")).count("error"), 0u);
    EXPECT_EQ(Pkunzip({"-t", "D:\\P.ZIP"}).code, 0) << args[0];
  }
}

// Bytes that no member holds are never tested, extracted or scanned, yet they would stay in
// the published archive, where a reader that walks the local headers finds a member there.
// Info-ZIP lets each of these pass; the test refuses them, and so nothing is extracted.
TEST_F(ZipFixture, BytesThatNoMemberHoldsAreRefused) {
  // Each case calls Local without Central, or puts in raw bytes, so those bytes are in the file
  // but no directory entry leads to them.
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"hidden_entry_first",
       [] {
         ZipBytes z;
         z.Local("hidden.com", kEicar);
         z.Member("readme.txt", "read me");
         return z.Finish();
       }(),
       "bytes before the first member belong to no member"},
      {"stub_first",
       [] {
         ZipBytes z;
         // Set before Member is called, so the offset that Local returns already counts the stub
         // and the directory entry of readme.txt is right.
         z.bytes = "MZ" + kEicar;
         z.Member("readme.txt", "read me");
         return z.Finish();
       }(),
       "bytes before the first member belong to no member"},
      {"hidden_entry_between",
       [] {
         ZipBytes z;
         z.Member("a.txt", "a");
         z.Local("hidden.com", kEicar);
         z.Member("b.txt", "b");
         return z.Finish();
       }(),
       "bytes between members a.txt and b.txt belong to no member"},
      {"hidden_entry_last",
       [] {
         ZipBytes z;
         z.Member("a.txt", "a");
         // Finish puts the directory after everything in `bytes`, so the hidden record lies
         // between the last member and the directory.
         z.Local("hidden.com", kEicar);
         return z.Finish();
       }(),
       "bytes before the archive's directory belong to no member"},
  };
  for (const Case& c : cases) {
    WriteFile(Host("H.ZIP"), c.bytes);
    // Shows that the archive is otherwise sound, so that a refusal by pkunzip comes from the stray
    // bytes alone.
    EXPECT_TRUE(UnzipAccepts(Host("H.ZIP"))) << c.label << ": Info-ZIP reads it as an archive";
    Result t = Pkunzip({"-t", "D:\\H.ZIP"});
    EXPECT_NE(t.code, 0) << c.label << t.out;
    EXPECT_NE(t.out.find(c.message), std::string::npos) << c.label << t.out;
    // Empties the target for each case; a file left by an earlier one would spoil the check that
    // nothing was written.
    std::filesystem::remove_all(Host("out"));
    testutil::MakeDirs(Host("out"));
    EXPECT_NE(Pkunzip({"-o", "D:\\H.ZIP", "D:\\out"}).code, 0) << c.label;
    EXPECT_EQ(ListDir(Host("out")), std::set<std::string>{}) << c.label;
  }
}

// --- Messages ------------------------------------------------------------------------------

TEST_F(ZipFixture, EachFaultHasItsOwnMessage) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {StoredZip({{"x.txt", "1"}, {"x.txt", "2"}}), "two members are named x.txt"},
      {StoredZip({{"x.txt", "1"}}) + "tail", "bytes after the end of the archive"},
      {[] {
         ZipBytes z;
         // Bit 0 of the flags marks a member as encrypted. Member sets it in both headers while
         // the data stays plain, so the flag alone must bring the refusal.
         z.Member("secret.txt", "hidden", 0x0001);
         return z.Finish();
       }(),
       "encrypted"},
  };
  for (const Case& c : cases) {
    WriteFile(Host("M.ZIP"), c.bytes);
    Result r = Pkunzip({"-t", "D:\\M.ZIP"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// Under a file-size limit the rewrite fails with a write fault (the limit's signal is ignored,
// so pkzip is not ended half way): nothing is listed as deleted, the archive is as it was and
// nothing of the rewrite is left beside it.
TEST_F(ZipFixture, AFileSizeLimitFailsTheDeleteListingNothingAndLeavingNothing) {
  MakeZip("FOO.ZIP", {{"ad.txt", "ad"}, {"keep.bin", RandomBytes(40000, 8)}}, {"-q", "-X", "-0"});
  const std::string before = ReadFile(Host("FOO.ZIP"));
  const std::string pkzip = testutil::Bin("pkzip");
  RunResult r =
      testutil::Run({"/bin/bash", "-c", "ulimit -f 8; exec \"$0\" -d 'D:\\FOO.ZIP' AD.TXT", pkzip},
                    tmp.path(), "", {drives});
  EXPECT_EQ(r.exit_code, zipfront::kExitFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("Write fault"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deleting:"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Host("FOO.ZIP")), before);
  EXPECT_EQ(testutil::ListDir(tmp.path()), (std::vector<std::string>{"FOO.ZIP", "src-1"}));
  Result ok = Pkzip({"-d", "D:\\FOO.ZIP", "AD.TXT"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_NE(ok.out.find("deleting: ad.txt"), std::string::npos) << ok.out;
}

// --- Beside the archive --------------------------------------------------------------------

class BesideTest : public ZipFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(BesideTest, FilesBesideTheUploadSurviveOurTemporaryGoes) {
  MakeZip("KEEP.ZIP", {{"ad.txt", "ad"}, {"keep.txt", "keep"}});
  WriteFile(Host("INSERT.TXT"), "insert");
  // A killed rewrite's directory, and the sysop's files and other callers' hidden uploads,
  // some named as temporaries of this or an older layout are named.
  const std::string ours = dos::HostReplacement::TempPrefix("KEEP.ZIP") + "Ab12Cd";
  testutil::MakeDirs(Host(ours));
  WriteFile(Host(ours + "/KEEP.ZIP"), "left by a killed run");
  const std::vector<std::string> theirs = {"KEEP.ZIP.sha256",
                                           "KEEP.ZIP.backup",
                                           "KEEP.ZIP.ab12CD",
                                           "KEEP.ZIP.pkztmp",
                                           "KEEP.ZIP.$$$",
                                           ".KEEP.ZIP.pkztmp",
                                           dos::HostReplacement::TempPrefix("KEEP.ZIP") + "Xy34Zw"};
  for (const std::string& n : theirs) WriteFile(Host(n), "the sysop's " + n);
  for (const std::string& n : theirs) {
    utimbuf old = {time(nullptr) - 3600, time(nullptr) - 3600};
    utime(Host(n).c_str(), &old);
  }
  std::string option = GetParam();
  std::vector<std::string> args = {option, "D:\\KEEP.ZIP"};
  if (option == "-d") args.push_back("AD.TXT");
  if (option == "-a") args.push_back("D:\\INSERT.TXT");
  Result r = Pkzip(args, "comment");
  EXPECT_EQ(r.code, 0) << r.out;
  for (const std::string& n : theirs) EXPECT_EQ(ReadFile(Host(n)), "the sysop's " + n);
  EXPECT_FALSE(testutil::Exists(Host(ours)));
  EXPECT_TRUE(UnzipAccepts(Host("KEEP.ZIP")));
}

// The parameter is a C string, and + 1 skips its dash: "-z" becomes "z", since gtest allows no
// dash in a test name.
INSTANTIATE_TEST_SUITE_P(Commands, BesideTest, ::testing::Values("-z", "-d", "-a"),
                         [](const auto& tp) { return std::string(tp.param + 1); });

class ReadOnlyTest : public ZipFixture, public ::testing::WithParamInterface<const char*> {};

// Run as a user who could otherwise replace the file: the directory is writable to all.
TEST_P(ReadOnlyTest, ReadOnlyArchiveIsRefusedUnchanged) {
  MakeZip("RO.ZIP", {{"ad.txt", "ad"}, {"keep.txt", "keep"}});
  WriteFile(Host("INSERT.TXT"), "insert");
  WriteFile(Host("comment.txt"), "new comment");
  // Replacing a file takes write permission on its directory, not on the file. With 0777 the
  // system would let any user do it, so the refusal has to come from pkzip's own look at the
  // archive's mode.
  chmod(tmp.path().c_str(), 0777);
  // Readable to every user, so that -a does not fail over its input file instead of the archive.
  chmod(Host("INSERT.TXT").c_str(), 0644);
  chmod(Host("comment.txt").c_str(), 0644);
  chmod(Host("RO.ZIP").c_str(), 0444);
  std::string before = ReadFile(Host("RO.ZIP"));
  std::string option = GetParam();
  std::vector<std::string> argv;
  // Root passes permission checks regardless of the mode, so the command then runs under an
  // unprivileged user and group. An ordinary user runs pkzip directly.
  if (geteuid() == 0)
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(testutil::Bin("pkzip"));
  argv.push_back(option);
  argv.push_back("D:\\RO.ZIP");
  if (option == "-d") argv.push_back("AD.TXT");
  if (option == "-a") argv.push_back("D:\\INSERT.TXT");
  RunResult r = testutil::Run(argv, tmp.path(), "new comment", {drives});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  // The message tells this refusal from other failures, such as an unknown drive or an input that
  // cannot be read.
  EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(ReadFile(Host("RO.ZIP")), before);
  struct stat st;
  ASSERT_EQ(stat(Host("RO.ZIP").c_str(), &st), 0);
  // The mode must be unchanged too: making the archive writable and leaving it so would count as a
  // change.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

INSTANTIATE_TEST_SUITE_P(Commands, ReadOnlyTest, ::testing::Values("-z", "-d", "-a"),
                         [](const auto& tp) { return std::string(tp.param + 1); });

// --- Names ---------------------------------------------------------------------------------

TEST_F(ZipFixture, InsertReplacesEveryCaseVariantOfItsName) {
  // Three spellings of one name, not next to each other, so the insert must go through the whole
  // directory and not stop at the first match.
  WriteFile(Host("U.ZIP"), StoredZip({{"BBSAD.TXT", "uploader's one"},
                                      {"readme.txt", "read me"},
                                      {"bbsad.txt", "uploader's two"},
                                      {"BbsAd.Txt", "uploader's three"}}));
  testutil::MakeDirs(tmp / "sysop");
  WriteFile(tmp / "sysop/bbsad.txt", "the sysop's own");
  Result r = Pkzip({"-a", "D:\\U.ZIP", "D:\\sysop\\bbsad.txt"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Members("U.ZIP"), (std::set<std::string>{"bbsad.txt", "readme.txt"}));
  EXPECT_EQ(Unzip({"-p", Host("U.ZIP"), "bbsad.txt"}).out, "the sysop's own");
  EXPECT_TRUE(UnzipAccepts(Host("U.ZIP")));
  // Members returns a set, in which two entries named bbsad.txt would look like one. This multiset
  // has an element for every file entry, so a size of 2 rules that out.
  EXPECT_EQ(PythonContents(Host("U.ZIP")).size(), 2u);
}

TEST_F(ZipFixture, DeleteFoldsCodePage437Case) {
  MakeZipPython("E.ZIP", {"\xc3\xa9t\xc3\xa9.txt", "other.txt"});  // été.txt, marked UTF-8
  WriteFile(Host("L.LST"), "\x90T\x90.TXT\r\n");                   // ÉTÉ.TXT in code page 437
  // The member and the list differ in both encoding and case, so a match needs the two brought to
  // one encoding and then folded beyond ASCII: in code page 437, 0x90 and 0x82 are the two cases
  // of one letter.
  Result r = Pkzip({"-d", "D:\\E.ZIP", "@D:\\L.LST"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Members("E.ZIP"), std::set<std::string>{"other.txt"});
}

// The table fixes the DOS rules: a pattern that ends in a dot matches only names without an
// extension; a "?" just before the dot may match nothing, so FILE?.TXT takes FILE.TXT, but one
// inside the name needs a character, so F?LE.TXT does not take FLE.TXT.
TEST(ZipNames, DosWildcardsWithoutExtensionAndCodePage437) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.", "makefile", true},
      {"*.", "readme.txt", false},
      {"NOEXT.", "noext", true},
      {"NOEXT.", "noext.txt", false},
      {"FILE?.TXT", "FILE.TXT", true},
      {"FILE?.TXT", "FILE1.TXT", true},
      {"FILE?.TXT", "FILE12.TXT", false},
      {"F?LE.TXT", "FLE.TXT", false},
      {"\x90T\x90.TXT", "\x82t\x82.txt", true},  // ÉTÉ.TXT and été.txt
      {"\x8e*", "\x84x", true},                  // Ä* and äx
      {"*.*", "docs/x", false},
      {"*", "docs/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zipfront::DosWildcardMatch(c.pattern, c.name), c.match)
        << c.pattern << " vs " << c.name;
  // DosWildcardMatch does not let "*" cross a slash, as the "docs/x" rows show. MemberMatches does
  // match the pattern here, although the member lies in a directory.
  EXPECT_TRUE(zipfront::MemberMatches("*.", "docs/makefile"));
}

}  // namespace

// --- Rewriting by copying stored data ---------------------------------------------------------

struct RewriteCase {
  // Also the gtest name of the case, so only letters, digits and underscores may appear in it.
  const char* what;
  std::function<std::string(ZipFixture&)> make;
  const char* deleted;  // a member -d removes ("" when none)
};

void PrintTo(const RewriteCase& c, std::ostream* os) {
  *os << c.what;
}

class RewriteTest : public ZipFixture, public ::testing::WithParamInterface<RewriteCase> {};

// `body` holds Python statements that write to the open archive `z`. It must end in a newline,
// because the closing call is appended directly to it.
std::string PythonScriptZip(ZipFixture& f, const std::string& body) {
  WriteFile(f.tmp / "make.py",
            "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
                body + "z.close()\n");
  RunResult r = testutil::Run({"/usr/bin/python3", f.tmp / "make.py", f.Host("PY.ZIP")});
  // An ASSERT returns without a value and so does not compile in a function that returns a string;
  // this EXPECT records the failure and goes on.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ReadFile(f.Host("PY.ZIP"));
}

// Each change leaves an archive that Info-ZIP and python3 read, holding what it should.
TEST_P(RewriteTest, ChangesKeepEveryOtherMemberReadable) {
  const RewriteCase& c = GetParam();
  const std::string original = c.make(*this);
  WriteFile(Host("INSERT.TXT"), "the board's insert\r\n");
  std::map<std::string, std::string> many = {{"UPSIEVE_EXTRACT_FILES", "100000"}};
  WriteFile(Host("R.ZIP"), original);
  Result tested = Pkunzip({"-t", "D:\\R.ZIP"}, 0, many);
  EXPECT_EQ(tested.code, 0) << tested.out;
  std::multiset<std::string> before = PythonContents(Host("R.ZIP"));
  ASSERT_EQ(before.count("error"), 0u);

  // Every reader judges each stage, but for an archive of tens of thousands of members, which
  // seven readers writing four times would take minutes over: unzip and Python judge it.
  auto judged = [&](const std::string& stage, const std::multiset<std::string>& expected) {
    return before.size() > 1000 ? std::string()
                                : Disagreeing(Host("R.ZIP"), Host("judges-" + stage), expected);
  };
  EXPECT_EQ(judged("t", before), "");

  ASSERT_EQ(Pkzip({"-z", "D:\\R.ZIP"}, "a new comment\n").code, 0);
  EXPECT_EQ(judged("z", before), "");
  EXPECT_TRUE(UnzipAccepts(Host("R.ZIP")) || before.empty());  // unzip calls no members a fault
  EXPECT_EQ(Unzip({"-qz", Host("R.ZIP")}).out, "a new comment\n");
  EXPECT_EQ(PythonContents(Host("R.ZIP")), before);

  std::multiset<std::string> left = before;
  if (*c.deleted) {
    std::string data = Unzip({"-p", Host("R.ZIP"), c.deleted}).out;
    left.erase(left.find(std::to_string(Crc32(data)) + ":" + std::to_string(data.size())));
    ASSERT_EQ(Pkzip({"-d", "D:\\R.ZIP", c.deleted}).code, 0);
    EXPECT_TRUE(UnzipAccepts(Host("R.ZIP")));
    EXPECT_EQ(judged("d", left), "");
    EXPECT_EQ(PythonContents(Host("R.ZIP")), left);
  }

  ASSERT_EQ(Pkzip({"-a", "D:\\R.ZIP", "D:\\INSERT.TXT"}).code, 0);
  EXPECT_TRUE(UnzipAccepts(Host("R.ZIP")));
  left.insert(std::to_string(Crc32("the board's insert\r\n")) + ":20");
  EXPECT_EQ(PythonContents(Host("R.ZIP")), left);
  EXPECT_EQ(Unzip({"-qz", Host("R.ZIP")}).out, "a new comment\n");
  EXPECT_EQ(Pkunzip({"-t", "D:\\R.ZIP"}, 0, many).code, 0);
  EXPECT_EQ(judged("a", left), "");
}

INSTANTIATE_TEST_SUITE_P(
    Archives, RewriteTest,
    ::testing::Values(
        RewriteCase{"infozip_deflated_with_directories",
                    [](ZipFixture& f) {
                      f.MakeZip("I.ZIP",
                                {{"docs/readme.txt", std::string(5000, 'r')},
                                 {"data.bin", RandomBytes(9000, 9)},
                                 {"ad.txt", "other board"}},
                                {"-q", "-X", "-r"});
                      return ReadFile(f.Host("I.ZIP"));
                    },
                    "ad.txt"},
        RewriteCase{"infozip_data_descriptors",
                    [](ZipFixture& f) {
                      // With -fd the CRC and sizes follow the data in a descriptor, so copying a
                      // member means taking those trailing bytes into account as well.
                      f.MakeZip("D.ZIP",
                                {{"one.txt", std::string(3000, '1')},
                                 {"two.bin", RandomBytes(4000, 10)},
                                 {"ad.txt", "other board"}},
                                {"-q", "-X", "-fd"});
                      return ReadFile(f.Host("D.ZIP"));
                    },
                    "ad.txt"},
        RewriteCase{"python_zip64_members",
                    [](ZipFixture& f) {
                      // force_zip64 brings in the Zip64 fields although the members are only 2500
                      // or 3000 bytes long, so that layout is tested without huge files.
                      return PythonScriptZip(f,
                                             "for n in ('a.txt', 'ad.txt', 'c.txt'):\n"
                                             "  with z.open(n, 'w', force_zip64=True) as m:\n"
                                             "    m.write((n * 500).encode())\n");
                    },
                    "ad.txt"},
        RewriteCase{"python_zip64_end_record",
                    [](ZipFixture& f) {
                      // The classic end record counts members in 16 bits, at most 65535, so 65600
                      // call for the Zip64 records. After the deletion 65599 are left, so the
                      // rewritten archive still needs them.
                      return PythonScriptZip(f,
                                             "for i in range(65600):\n"
                                             "  z.writestr('m%05d.txt' % i, str(i))\n");
                    },
                    "m00007.txt"},
        RewriteCase{"empty_archive",
                    [](ZipFixture&) { return ZipBytes().Finish("only a comment"); }, ""}),
    [](const auto& tp) { return std::string(tp.param.what); });

// --- What the archive and the target directory may be ----------------------------------------

TEST_F(ZipFixture, ArchiveThatIsALinkOrAFifoIsRefused) {
  MakeZip("REAL.ZIP", {{"a.txt", "a"}});
  // The link leads to a good archive, so a refusal can only be about the link itself.
  ASSERT_EQ(symlink(Host("REAL.ZIP").c_str(), Host("LINK.ZIP").c_str()), 0);
  // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer and hang
  // the test, so pkunzip and pkzip must turn it down without one.
  ASSERT_EQ(mkfifo(Host("FIFO.ZIP").c_str(), 0644), 0);
  for (const char* name : {"D:\\LINK.ZIP", "D:\\FIFO.ZIP"}) {
    EXPECT_NE(Pkunzip({"-t", name}).code, 0) << name;
    EXPECT_NE(Pkzip({"-z", name}, "x").code, 0) << name;
  }
  struct stat st;
  // lstat looks at the link and not at its target, so this shows that -z has not put a regular
  // file in its place.
  ASSERT_EQ(lstat(Host("LINK.ZIP").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ZipFixture, ExtractionReplacesALinkInTheTargetNeverItsTarget) {
  WriteFile(Host("L.ZIP"), StoredZip({{"victim.txt", kEicar}}));
  WriteFile(Host("precious.txt"), "keep me");
  testutil::MakeDirs(tmp / "out");
  // Planted under the very name the archive will extract. Opening that name for writing would
  // follow the link and overwrite precious.txt.
  ASSERT_EQ(symlink(Host("precious.txt").c_str(), (tmp / "out/victim.txt").c_str()), 0);
  EXPECT_EQ(Pkunzip({"-o", "D:\\L.ZIP", "D:\\out"}).code, 0);
  EXPECT_EQ(ReadFile(Host("precious.txt")), "keep me");
  // ReadFile follows links, so if the link were still there this would read "keep me". Together
  // the two checks show that a new file took the link's place.
  EXPECT_EQ(ReadFile(tmp / "out/victim.txt"), kEicar);
}
