// Whole upload checks by the real programs, as the BBS starts them: `upsieve NAME` in the
// board's directory, COMSPEC naming doscmd, the outside programs on PATH, the board on drive D:.
// Each case is a board of its own in a temporary directory and looks at the files afterwards.
// The real pauses (the closing banner's ten seconds, the bad-format screen's two and a half)
// are taken, so the cases are few and ctest runs them side by side.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <thread>

#include "platform/internals.h"
#include "tests/tools/zip/zipbuild.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

class CheckEndToEnd : public CheckBoard {};

// Where `line` stands in `lines`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

bool Shows(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

TEST_F(CheckEndToEnd, ZipWithEverySettingIsTestedScannedChangedReportedAndMailed) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;

  EXPECT_NE(Unzip({"-z", Upload("FOO.ZIP")}).out.find(Trim(Lines(kCommentText)[0])),
            std::string::npos)
      << Unzip({"-z", Upload("FOO.ZIP")}).out;
  EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  RunResult tested = Unzip({"-t", Upload("FOO.ZIP")});
  EXPECT_EQ(tested.exit_code, 0) << tested.out;
  EXPECT_EQ(Unzip({"-p", Upload("FOO.ZIP"), "BBSAD.TXT"}).out, kInsertText);

  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 6u) << ReadFile(Board("upsieve.rpt"));
  EXPECT_EQ(report[0], "GUEST uploaded FOO.ZIP ");
  EXPECT_EQ(std::count(report.begin(), report.end(), report[0]), 1);
  EXPECT_EQ(report[1], kCrcBanner);
  int scan_banner = IndexOf(report, kScanBanner);
  ASSERT_GT(scan_banner, 2) << ReadFile(Board("upsieve.rpt"));
  // The archive listing between the banners names every member of the upload as it came.
  std::string listing;
  for (int i = 2; i < scan_banner; ++i) listing += report[i] + "\n";
  for (const auto& [name, data] : kCleanMembers)
    EXPECT_NE(listing.find(name), std::string::npos) << name << " in\n" << listing;
  EXPECT_NE(listing.find("all OK"), std::string::npos) << listing;
  // The findings follow the scan banner and close the report.
  std::string findings;
  for (std::size_t i = scan_banner + 1; i < report.size(); ++i) findings += report[i] + "\n";
  // The four members and the upload itself.
  EXPECT_NE(findings.find("Files scanned:  5"), std::string::npos) << findings;
  EXPECT_NE(findings.find("Infected:       0"), std::string::npos) << findings;

  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("Subject: UPLOAD REPORT"), std::string::npos) << mail[0];
  EXPECT_NE(mail[0].find("GUEST uploaded FOO.ZIP"), std::string::npos) << mail[0];
  EXPECT_NE(mail[0].find("Infected:       0"), std::string::npos) << mail[0];

  EXPECT_FALSE(Exists(Board("upsieve")));
  // Nothing of the check is left in the board directory: no answer file, no lock file.
  EXPECT_FALSE(Exists(Board("y.dat")));
  EXPECT_FALSE(Exists(Board("users.lst.lock")));
  EXPECT_EQ(Level("GUEST"), 20);
  EXPECT_TRUE(Shows(r, kBannerStart));
}

TEST_F(CheckEndToEnd, LongBoardDirectoryFullNameAndTwoWordMailboxLoseNothing) {
  // A board directory of 35 characters makes the archive test's command 127 characters long,
  // with a 12-character upload name longer still: every command must arrive whole.
  const std::string relative = "BOARDS/THEBEST/FILEAREA/INCOMING";
  ASSERT_EQ(std::string("D:\\").size() + relative.size(), 35u);
  MakeBoard(relative, "ROBIN VALE");
  Zip(Upload("LONGNAME.ZIP"), kCleanMembers);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;

  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u) << ReadFile(Board("upsieve.rpt"));
  EXPECT_EQ(report[0], "GUEST uploaded LONGNAME.ZIP ");
  EXPECT_EQ(report[1], kCrcBanner);
  EXPECT_NE(IndexOf(report, "4 member(s) tested, all OK"), -1);
  EXPECT_NE(IndexOf(report, kScanBanner), -1);
  EXPECT_NE(ReadFile(Board("upsieve.rpt")).find("Infected:       0"), std::string::npos);
  EXPECT_TRUE(Exists(Board("upsieve.rpt")));
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"BOARDS"});

  std::vector<std::string> mail = Mail("ROBIN VALE");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("ROBIN VALE"), std::string::npos) << mail[0];
  EXPECT_NE(Unzip({"-z", Upload("LONGNAME.ZIP")}).out.find("THE TEST BOARD"), std::string::npos);
  EXPECT_EQ(MemberNames(Upload("LONGNAME.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  EXPECT_FALSE(Exists(Board("upsieve")));
}

TEST_F(CheckEndToEnd, UploadThatIsNotAZipIsCopiedScannedAndLeftAsItCame) {
  const std::string text = "Not an archive, just a text.\r\n";
  WriteFile(Upload("README.TXT"), text);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;
  EXPECT_EQ(ReadFile(Upload("README.TXT")), text);

  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u) << ReadFile(Board("upsieve.rpt"));
  EXPECT_EQ(report[0], "GUEST uploaded README.TXT ");
  EXPECT_EQ(report[1], kScanBanner);
  EXPECT_EQ(IndexOf(report, kCrcBanner), -1);
  std::string findings;
  for (std::size_t i = 2; i < report.size(); ++i) findings += report[i] + "\n";
  // Its copy in the work directory and the upload itself.
  EXPECT_NE(findings.find("Files scanned:  2"), std::string::npos) << findings;
  EXPECT_NE(findings.find("Infected:       0"), std::string::npos) << findings;

  EXPECT_EQ(Mail().size(), 1u);
  EXPECT_FALSE(Exists(Board("upsieve")));
  EXPECT_TRUE(Shows(r, kBannerStart));
}

TEST_F(CheckEndToEnd, NothingUploadedIsReportedAndMailed) {
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kNothingUploaded) << r.err;
  EXPECT_EQ(Report(), (std::vector<std::string>{"GUEST uploaded  ",
                                                "NO FILE DETECTED IN UPLOAD DIRECTORY!!!  "}));
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("NO FILE DETECTED IN UPLOAD DIRECTORY!!!"), std::string::npos);
  EXPECT_TRUE(Shows(r, " *** NO FILE DETECTED IN UPLOAD DIRECTORY ***"));
  EXPECT_FALSE(Shows(r, kBannerStart));
  // A work directory left after this ending holds nothing.
  EXPECT_EQ(Entries(Board("upsieve")), std::vector<std::string>{});
}

TEST_F(CheckEndToEnd, ZipWithADamagedMemberIsCorruptedAndCleanedUp) {
  const std::string marked = "THIS MEMBER IS DAMAGED IN TRANSFER. " + std::string(200, 'x');
  Zip(Upload("BROKEN.ZIP"), {{"README.TXT", "fine\r\n"}, {"HURT.TXT", marked}}, /*store=*/true);
  std::string bytes = ReadFile(Upload("BROKEN.ZIP"));
  std::size_t at = bytes.find(marked);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = 'Q';  // the stored data no longer matches its CRC
  WriteFile(Upload("BROKEN.ZIP"), bytes);

  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCorrupted) << r.err;
  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], "GUEST uploaded BROKEN.ZIP ");
  EXPECT_EQ(report[1], kCrcBanner);
  EXPECT_EQ(Trim(report.back()), "UPLOAD IS CORRUPTED!");
  EXPECT_EQ(IndexOf(report, kScanBanner), -1);
  EXPECT_EQ(Mail().size(), 1u);
  EXPECT_FALSE(Exists(Board("upsieve")));
  EXPECT_EQ(ReadFile(Upload("BROKEN.ZIP")), bytes) << "a corrupted upload is left as it came";
  EXPECT_TRUE(Shows(r, " ZIPFILE IS CORRUPTED PROCESSING ABORTED!!"));
  EXPECT_FALSE(Shows(r, kBannerStart));
}

// A zip whose members cannot be read here gets no verdict from the archive test: it is held for
// the sysop, nobody lowered, and the report says why: encrypted, or which compression method,
// never that the upload is damaged.
struct UnreadableCase {
  const char* label;
  std::vector<std::string> options;  // 7z's, for a zip of one text file
  const char* reason;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.label;
}

class UnreadableZip : public CheckEndToEnd, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableZip, IsHeldAndTheReportSaysWhy) {
  const UnreadableCase& c = GetParam();
  TempDir stage;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the text file\r\n";
  WriteFile(stage / "text.txt", text);
  std::vector<std::string> argv = {"/usr/bin/7z", "a", "-tzip", "-bd", "-bso0"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {Upload("SEALED.ZIP"), "text.txt"});
  RunResult made = testutil::Run(argv, stage.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string before = ReadFile(Upload("SEALED.ZIP"));

  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kHeld) << r.err;
  EXPECT_FALSE(Shows(r, "CORRUPTED")) << r.out;
  EXPECT_EQ(Level("GUEST"), 20);
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("text.txt"), std::string::npos) << mail[0];
  EXPECT_NE(mail[0].find(c.reason), std::string::npos) << mail[0];
  EXPECT_EQ(mail[0].find("damaged"), std::string::npos) << mail[0];
  EXPECT_EQ(ReadFile(Upload("SEALED.ZIP")), before);
}

INSTANTIATE_TEST_SUITE_P(
    CheckEndToEnd, UnreadableZip,
    ::testing::Values(UnreadableCase{"Aes", {"-ppassword", "-mem=AES256"}, "  encrypted"},
                      UnreadableCase{
                          "Ppmd", {"-mm=PPMd"}, "compression method 98 is not supported"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& param_info) {
      return std::string(param_info.param.label);
    });

// Zips that read as two archives: the test and the extraction see a harmless file, the readers
// of the published upload the EICAR file (a whole archive in a member's file comment, which the
// comment, ad and insert changes kept; a directory hidden in the zip64 end record's extensible
// data, published unchanged when the three zip settings are NONE). The check ends at the
// archive test, the upload as it came, and the mailed report says why.
struct TwoReadingsCase {
  const char* label;
  std::string (*make)();
  bool settings_none;
  const char* reason;
};

void PrintTo(const TwoReadingsCase& c, std::ostream* os) {
  *os << c.label;
}

zipbuild::RawMember Member(const std::string& name, const std::string& data) {
  zipbuild::RawMember m;
  m.name = name;
  m.plain = data;
  return m;
}

std::string SecondDirectoryInAFileComment() {
  zipbuild::RawMember forged = Member("VIRUS.COM", "harmless text, nothing to see here");
  forged.comment = zipbuild::BuildZip({Member("VIRUS.COM", Eicar())});
  return zipbuild::BuildZip({Member("README.TXT", "read me\r\n"), forged});
}

std::string DirectoryInTheZip64ExtensibleData() {
  zipbuild::RawEnd end;
  end.zip64 = true;
  end.zip64_extensible = zipbuild::BuildZip({Member("VIRUS.COM", Eicar())});
  return zipbuild::BuildZip({Member("README.TXT", "read me\r\n")}, end);
}

class TwoReadings : public CheckEndToEnd, public ::testing::WithParamInterface<TwoReadingsCase> {};

TEST_P(TwoReadings, EndAtTheArchiveTestWithTheUploadAsItCame) {
  const TwoReadingsCase& c = GetParam();
  if (c.settings_none)
    WriteFile(Board("upsieve.CFG"), "D:\\BBS\r\nNONE\r\nNONE\r\nNONE\r\n10\r\nSYSOP\r\n");
  const std::string bytes = c.make();
  WriteFile(Upload("TWO.ZIP"), bytes);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCorrupted) << r.err;
  EXPECT_EQ(ReadFile(Upload("TWO.ZIP")), bytes);
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find(c.reason), std::string::npos) << mail[0];
}

INSTANTIATE_TEST_SUITE_P(
    CheckEndToEnd, TwoReadings,
    ::testing::Values(TwoReadingsCase{"FileComment", SecondDirectoryInAFileComment, false,
                                      "holds a record signature in its comment"},
                      TwoReadingsCase{"Zip64ExtensibleData", DirectoryInTheZip64ExtensibleData,
                                      true, "zip64 end record does not end at its locator"}),
    [](const ::testing::TestParamInfo<TwoReadingsCase>& param_info) {
      return std::string(param_info.param.label);
    });

// The uploader of an infected zip is lowered, and only the uploader: a name that holds quotes
// stays one name, it never turns into another user's.
struct VirusCase {
  const char* label;
  const char* uploader;
  int guest_level;
  int sysop_level;
};

void PrintTo(const VirusCase& c, std::ostream* os) {
  *os << c.label;
}

class VirusFound : public CheckEndToEnd, public ::testing::WithParamInterface<VirusCase> {};

TEST_P(VirusFound, LowersTheUploaderAndTellsTheSysop) {
  const VirusCase& c = GetParam();
  Zip(Upload("GAME.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  const std::string before = ReadFile(Upload("GAME.ZIP"));
  RunResult r = Check(c.uploader);
  EXPECT_EQ(r.exit_code, kVirus) << r.err;
  // A name no user has is lowered nowhere, and the caller is not told otherwise; the drop that
  // could not be made is a line of the report the sysop is mailed.
  const bool lowered = c.guest_level != 20;
  const char* lowered_lines[] = {
      " You have uploaded a virus infected or defective file. Your access",
      " has been lowered temperarly and SYSOP notified."};
  EXPECT_TRUE(Shows(r, "       VIRUS DETECTED!!!"));
  for (const char* line : lowered_lines) EXPECT_EQ(Shows(r, line), lowered) << line;
  EXPECT_EQ(Shows(r, " has been notified."), !lowered);
  EXPECT_EQ(Level("GUEST"), c.guest_level);
  EXPECT_EQ(Level("SYSOP"), c.sysop_level);

  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(
      mail[0].find("ACCESS NOT LOWERED: validate failed with exit code 1") != std::string::npos,
      !lowered)
      << mail[0];
  EXPECT_NE(mail[0].find(std::string(c.uploader) + " uploaded GAME.ZIP"), std::string::npos)
      << mail[0];
  EXPECT_NE(mail[0].find("GAME.COM: infected by"), std::string::npos) << mail[0];
  EXPECT_FALSE(Exists(Board("upsieve"))) << "no infected file is left behind";
  EXPECT_EQ(ReadFile(Upload("GAME.ZIP")), before) << "an infected upload gets no comment or ad";
  EXPECT_FALSE(Shows(r, kBannerStart));
}

INSTANTIATE_TEST_SUITE_P(CheckEndToEnd, VirusFound,
                         ::testing::Values(VirusCase{"ByGuest", "GUEST", 10, 100},
                                           VirusCase{"ByANameInQuotes", "\"SYSOP\"", 20, 100}),
                         [](const ::testing::TestParamInfo<VirusCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

// An uploader who knows the alias rule fills every alias a member's name draws first with
// members of those very names; the member must still get a name of its own, be scanned and
// found. The decoys are computed from the rule in force, asked of the layer.
TEST_F(CheckEndToEnd, MembersNamedLikeEveryFirstAliasOfAnotherHideNothing) {
  const std::string hidden = "game setup.com";
  Members members;
  for (std::uint64_t k = 0; k < 40; ++k)
    members.push_back({dos::AliasProbe(hidden, k), "decoy\r\n"});
  members.push_back({hidden, Eicar()});
  Zip(Upload("DECOYS.ZIP"), members);
  const std::string before = ReadFile(Upload("DECOYS.ZIP"));
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kVirus) << r.err << ReadFile(Board("upsieve.rpt"));
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find(": infected by"), std::string::npos) << mail[0];
  EXPECT_EQ(Level("GUEST"), 10);
  EXPECT_FALSE(Exists(Board("upsieve"))) << "nothing is left in the work directory";
  EXPECT_EQ(ReadFile(Upload("DECOYS.ZIP")), before);
}

// Another caller's zip beside the upload under the same name in another case (FOO.ZIP and
// foo.zip): every rewrite of the upload keeps its DOS name, so the comment, the ad removal and
// the insert all go into the upload, and the other zip is never touched. Either may be the
// older one.
class TwinUpload : public CheckEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(TwinUpload, EveryRewriteReachesTheUploadAndNeverItsTwin) {
  const bool upload_older = GetParam();
  const std::string upload = upload_older ? "FOO.ZIP" : "foo.zip";
  const std::string other = upload_older ? "foo.zip" : "FOO.ZIP";
  const Members others = {{"THEIRS.TXT", "another caller's\r\n"}, {"BBSAD.TXT", "their ad\r\n"}};
  Zip(Upload(upload_older ? upload : other), upload_older ? kCleanMembers : others);
  testutil::NextBirthTick(Board("uploads.bbs"));
  Zip(Upload(upload_older ? other : upload), upload_older ? others : kCleanMembers);
  const std::string other_before = ReadFile(Upload(other));
  extra_env_.push_back("UPSIEVE_UPLOAD=" + Upload(upload));
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err << ReadFile(Board("upsieve.rpt"));
  EXPECT_EQ(ReadFile(Upload(other)), other_before) << "the other caller's zip is untouched";
  EXPECT_EQ(MemberNames(Upload(upload)),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  EXPECT_EQ(Unzip({"-p", Upload(upload), "BBSAD.TXT"}).out, kInsertText);
  EXPECT_NE(Unzip({"-z", Upload(upload)}).out.find(Trim(Lines(kCommentText)[0])),
            std::string::npos);
  EXPECT_EQ(Unzip({"-t", Upload(upload)}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(CheckEndToEnd, TwinUpload, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "UploadOlder" : "UploadYounger";
                         });

// The sysop's users file as a link to the BBS's own file: the infected caller is lowered in
// the real file, the link stays, and nothing is left beside either (no lock file, no
// temporary, no answer file).
TEST_F(CheckEndToEnd, ALinkedUsersFileIsLoweredInItsRealFileTheLinkKept) {
  Zip(Upload("GAME.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  testutil::MakeDirs(root_ / "bbsdata");
  fs::rename(Board("users.lst"), root_ / "bbsdata/USERS.DAT");
  ASSERT_EQ(symlink("../bbsdata/USERS.DAT", Board("users.lst").c_str()), 0);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kVirus) << r.err;
  EXPECT_TRUE(Shows(r, " has been lowered temperarly and SYSOP notified."));
  EXPECT_EQ(ReadFile(root_ / "bbsdata/USERS.DAT"), "SYSOP 100\r\nGUEST 10\r\n");
  EXPECT_TRUE(fs::is_symlink(Board("users.lst")));
  EXPECT_EQ(Entries(root_ / "bbsdata"), std::vector<std::string>{"USERS.DAT"});
  for (const char* left : {"users.lst.lock", "y.dat", "upsieve"}) EXPECT_FALSE(Exists(Board(left)));
}

// Each users file in which the infected caller cannot be lowered: the check still ends as a
// virus, the caller is not told the access was lowered, and the report the sysop is mailed and
// the record both say the drop was not made.
TEST_F(CheckEndToEnd, EachDropThatCannotBeMadeIsToldNeverShownAsDone) {
  const std::pair<const char*, std::string> users_files[] = {
      {"another layout", "SYSOP 100\r\nGUEST,20\r\n"},
      {"the caller missing", "SYSOP 100\r\n"},
  };
  for (const auto& [what, users] : users_files) {
    SCOPED_TRACE(what);
    MakeBoard("BBS", "SYSOP");
    Zip(Upload("GAME.ZIP"), {{"GAME.COM", Eicar()}});
    WriteFile(Board("users.lst"), users);
    extra_env_ = {"UPSIEVE_RESULT=" + Board("result.json")};
    RunResult r = Check("GUEST");
    EXPECT_EQ(r.exit_code, kVirus) << r.err;
    EXPECT_FALSE(Shows(r, "Your access")) << r.out;
    EXPECT_TRUE(Shows(r, " has been notified."));
    bool reported = false;
    for (const std::string& line : Report())
      reported = reported || line.rfind("ACCESS NOT LOWERED: validate failed", 0) == 0;
    EXPECT_TRUE(reported) << ReadFile(Board("upsieve.rpt"));
    std::vector<std::string> mail = Mail();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_NE(mail[0].find("ACCESS NOT LOWERED"), std::string::npos);
    std::string record = ReadFile(Board("result.json"));
    EXPECT_NE(record.find("\"access\": {\"done\": false, \"reason\": \"validate failed"),
              std::string::npos)
        << record;
  }
}

// upsieve.CFG as a link to the sysop's settings kept elsewhere: a check reads the real file
// (no "Defective config file"), and the dialogue writes the real file in its own directory,
// the link kept.
TEST_F(CheckEndToEnd, ALinkedConfigurationIsReadAndTheDialogueWritesItsRealFile) {
  testutil::MakeDirs(root_ / "etc");
  fs::rename(Board("upsieve.CFG"), root_ / "etc/upsieve.cfg");
  ASSERT_EQ(symlink("../etc/upsieve.cfg", Board("upsieve.CFG").c_str()), 0);
  RunResult check = Check("GUEST");
  EXPECT_EQ(check.exit_code, kNothingUploaded) << check.out << check.err;
  EXPECT_FALSE(Shows(check, "Defective config file"));

  RunResult dialogue =
      CheckWords({"/c"}, true, "D:\\BBS\rD:\\BBS\\BADFILES.LST\rNONE\rNONE\r20\rSYSOP\r");
  EXPECT_EQ(dialogue.exit_code, 1) << dialogue.err;
  EXPECT_TRUE(Shows(dialogue, " FILE UPDATED!!")) << dialogue.out;
  EXPECT_EQ(ReadFile(root_ / "etc/upsieve.cfg"),
            "D:\\BBS\r\nNONE\r\nD:\\BBS\\BADFILES.LST\r\nNONE\r\n20\r\nSYSOP\r\n");
  EXPECT_TRUE(fs::is_symlink(Board("upsieve.CFG")));
  EXPECT_EQ(Entries(root_ / "etc"), std::vector<std::string>{"upsieve.cfg"});
}

// Hidden files are uploads too: BOB's waiting upload named as pkzip's temporaries once were
// named, and one named as they are named now, both survive every rewrite of GUEST's FOO.ZIP.
TEST_F(CheckEndToEnd, AnotherCallersHiddenUploadNamedLikeATemporarySurvives) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  const std::vector<std::string> bobs = {".FOO.ZIP.pkztmp", ".FOO.ZIP.replacing.Ab12Cd"};
  for (const std::string& name : bobs) WriteFile(Upload(name), "BOB's upload " + name);
  extra_env_.push_back("UPSIEVE_UPLOAD=FOO.ZIP");
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err << ReadFile(Board("upsieve.rpt"));
  for (const std::string& name : bobs) EXPECT_EQ(ReadFile(Upload(name)), "BOB's upload " + name);
  std::vector<std::string> expected = bobs;
  expected.push_back("FOO.ZIP");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(Board("uploads.bbs")), expected);
  EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
}

// The board's report as a symbolic link to a file outside the board: no line of the check is
// ever written through it.
TEST_F(CheckEndToEnd, AReportLinkedOutOfTheBoardIsNeverWrittenThrough) {
  TempDir outside;
  WriteFile(outside / "victim.txt", "the sysop's own file\r\n");
  ASSERT_EQ(::symlink((outside / "victim.txt").c_str(), Board("upsieve.rpt").c_str()), 0);
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  RunResult r = Check("GUEST");
  EXPECT_EQ(ReadFile(outside / "victim.txt"), "the sysop's own file\r\n") << r.out << r.err;
  EXPECT_EQ(Entries(outside.path()), std::vector<std::string>{"victim.txt"});
  // No report could be written: the check never counts as completed.
  EXPECT_NE(r.exit_code, kCompleted);
}

TEST_F(CheckEndToEnd, ZipBombBeyondTheExtractionBoundIsNeverDone) {
  // 600 MB of zeros in a zip of a few megabytes, past the 512 MiB that one extraction writes.
  TempDir stage;
  RunResult made = testutil::Run({"/bin/sh", "-c",
                                  "truncate -s 600M ZEROS.DAT && printf 'hi\\r\\n' >README.TXT &&"
                                  " zip -q -1 -X '" +
                                      Upload("BOMB.ZIP") + "' README.TXT ZEROS.DAT"},
                                 stage.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string before = ReadFile(Upload("BOMB.ZIP"));

  RunResult r = Check("GUEST");
  // The archive test may refuse the bound already (it and the extraction agree on it); else the
  // extraction refuses it. Either way it is not a completed check.
  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u);
  if (r.exit_code == kCorrupted) {
    EXPECT_EQ(Trim(report.back()), "UPLOAD IS CORRUPTED!");
  } else {
    EXPECT_EQ(r.exit_code, kBadFormat) << r.err;
    ASSERT_GE(report.size(), 4u);
    EXPECT_EQ(report[report.size() - 2], "BAD FILE OR FORMAT  ");
    EXPECT_EQ(report.back(), std::string(38, '=') + "  ");
    EXPECT_TRUE(Shows(r, "The file you uploaded was not a normal zip archive file."));
  }
  EXPECT_EQ(IndexOf(report, kScanBanner), -1)
      << "nothing was scanned, so nothing is reported clean";
  EXPECT_EQ(ReadFile(Upload("BOMB.ZIP")), before);
  EXPECT_EQ(Mail().size(), 1u);
  EXPECT_FALSE(Shows(r, kBannerStart));
  EXPECT_TRUE(FindNamed(root_.path(), "ZEROS.DAT").empty()) << "nothing of it was extracted";
}

TEST_F(CheckEndToEnd, MissingSettingsStopTheCheckWithoutTheDialogue) {
  // Whoever is on the line may be a caller, who must never get to type the board's settings.
  std::remove(Board("upsieve.CFG").c_str());
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  const std::string before = ReadFile(Upload("FOO.ZIP"));
  RunResult r = Check("GUEST", true, "C:\\\r\nNONE\r\nNONE\r\nC:\\etc\\passwd\r\n255\r\nNONE\r\n");
  EXPECT_EQ(r.exit_code, kNotConfigured) << r.out;
  EXPECT_FALSE(Exists(Board("upsieve.CFG")));
  EXPECT_FALSE(Exists(Board("upsieve.rpt")));
  EXPECT_EQ(ReadFile(Upload("FOO.ZIP")), before);
  EXPECT_FALSE(Shows(r, "Please input your bbs directory"));
}

// A report over the mail bound (an archive listing of 17 MB: 4,200 members with names of 4,025
// characters, as long as host paths and file names allow) is still mailed: cut, with how it
// began, a line on what was left out, and the scan's findings, which are what the sysop must
// read.
TEST_F(CheckEndToEnd, AHugeReportIsMailedCutWithItsFindings) {
  RunResult made = testutil::Run({testutil::FindOnPath("python3"), "-c",
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                  "    for i in range(4200): z.writestr('N%04d' % i + ('/' + 'x' * "
                                  "250) * 16 + '.TXT', 'hi %d' % i)\n"
                                  "    z.writestr('GAME.COM', sys.argv[2])\n",
                                  Upload("BIG.ZIP"), Eicar()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kVirus) << r.err;
  const std::string report = ReadFile(Board("upsieve.rpt"));
  ASSERT_GT(report.size(), std::size_t{16} << 20) << "the report is over the default bound";
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u) << "SYSOP notified, as the caller was told";
  EXPECT_LE(mail[0].size(), (std::size_t{16} << 20) + 1000);
  std::size_t body = mail[0].find("\r\n\r\n") + 4;
  EXPECT_EQ(mail[0].compare(body, 23, "GUEST uploaded BIG.ZIP "), 0) << mail[0].substr(0, 2000);
  EXPECT_NE(mail[0].find(kCrcBanner), std::string::npos);
  EXPECT_NE(mail[0].find("lines longer than 1024 bytes were cut]"), std::string::npos);
  std::size_t findings = mail[0].find(kScanBanner);
  ASSERT_NE(findings, std::string::npos);
  EXPECT_NE(mail[0].find("GAME.COM: infected by", findings), std::string::npos);
  EXPECT_NE(mail[0].find("Infected:", findings), std::string::npos);
  EXPECT_EQ(mail[0].find("Infected:       0", findings), std::string::npos);
  EXPECT_EQ(Level("GUEST"), 10);
  EXPECT_FALSE(Exists(Board("upsieve")));
}

TEST_F(CheckEndToEnd, LeftoverWorkDirectoryIsNotTakenForThisUpload) {
  // A killed check left an infected file behind; this caller's clean upload must not pay for it.
  WriteFile(Board("upsieve/OLD.COM"), Eicar());
  WriteFile(Board("upsieve/SUB/OLDER.TXT"), "left over\r\n");
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;
  EXPECT_EQ(Level("GUEST"), 20);
  std::string report = ReadFile(Board("upsieve.rpt"));
  EXPECT_EQ(report.find("OLD.COM"), std::string::npos) << report;
  EXPECT_NE(report.find("Infected:       0"), std::string::npos) << report;
  EXPECT_FALSE(Exists(Board("upsieve")));
  EXPECT_TRUE(Shows(r, kBannerStart));
}

// Two nodes that share a board directory share its work directory and report: their checks
// run one after the other, so neither's clean-up empties the other's work directory mid-scan.
TEST_F(CheckEndToEnd, TwoChecksOnOneBoardRunOneAfterTheOther) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  // A scanner that logs when each check's scan begins and ends, and takes a moment.
  TempDir tools;
  // The set-up's question (scan /ready) goes straight through.
  WriteFile(tools / "scan", "#!/bin/sh\n[ \"$1\" = /ready ] && exec \"" + Bin("scan") +
                                "\" \"$@\"\necho begin >>" + Board("scan.log") + "\nsleep 1\n\"" +
                                Bin("scan") + "\" \"$@\"\ncode=$?\necho end >>" +
                                Board("scan.log") + "\nexit $code\n");
  chmod((tools / "scan").c_str(), 0755);
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const std::string& e : Environment(true, tools.path())) argv.push_back(e);
  argv.push_back(Bin("upsieve"));
  argv.push_back("GUEST");
  RunResult first, second;
  std::thread a([&] { first = testutil::Run(argv, Board()); });
  std::thread b([&] { second = testutil::Run(argv, Board()); });
  a.join();
  b.join();
  EXPECT_EQ(first.exit_code, kCompleted) << first.err;
  EXPECT_EQ(second.exit_code, kCompleted) << second.err;
  EXPECT_EQ(ReadFile(Board("scan.log")), "begin\nend\nbegin\nend\n");
  // The caller who waited was told why the screen stayed still.
  const std::string waiting = "Another node is checking an upload... Please wait";
  EXPECT_NE(Shows(first, waiting), Shows(second, waiting)) << first.out << "\n" << second.out;
  EXPECT_EQ(Mail().size(), 2u);
  EXPECT_FALSE(Exists(Board("upsieve")));
}

TEST_F(CheckEndToEnd, UploaderNameHoldingARedirectionIsOnlyEverAName) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  RunResult r = Check("EVIL>X.TXT");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;
  EXPECT_TRUE(FindNamed(root_.path(), "X.TXT").empty());
  std::vector<std::string> report = Report();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0], "EVIL>X.TXT uploaded FOO.ZIP ");
  EXPECT_EQ(Mail().size(), 1u);
  EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
}

// A name too long for the commands that carry it: the report could not be started (the last
// caller's report would be mailed as this one's) and the access drop could not run, so the
// check does not start at all, and the upload is not passed.
TEST_F(CheckEndToEnd, UploaderNameTooLongForTheCommandsStopsTheCheck) {
  const std::string uploader(240, 'L');
  WriteFile(Board("users.lst"), "SYSOP 100\r\nGUEST 20\r\n" + uploader + " 20\r\n");
  WriteFile(Board("upsieve.rpt"), "GUEST uploaded OLD.ZIP \r\n");
  Zip(Upload("GAME.ZIP"), {{"README.TXT", "Play it!\r\n"}, {"GAME.COM", Eicar()}});
  const std::string before = ReadFile(Upload("GAME.ZIP"));
  RunResult r = Check(uploader);
  EXPECT_EQ(r.exit_code, kNameTooLong) << r.err;
  EXPECT_TRUE(Shows(r, "name is too long")) << r.out;
  EXPECT_TRUE(Mail().empty()) << "no report of another caller is mailed as this one's";
  EXPECT_EQ(ReadFile(Board("upsieve.rpt")), "GUEST uploaded OLD.ZIP \r\n");
  EXPECT_EQ(ReadFile(Upload("GAME.ZIP")), before);
  EXPECT_EQ(Level("GUEST"), 20);
  EXPECT_FALSE(Shows(r, kBannerStart));
  EXPECT_FALSE(Exists(Board("upsieve"))) << "nothing is made for a check that does not run";
}

// Names a caller may give, each with the quick ending of an empty upload directory: the name
// reaches the report as given, and nothing else is created, read or changed.
class HostileUploader : public CheckEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileUploader, IsOnlyEverAName) {
  const std::string uploader = GetParam();
  const std::vector<std::string> before = Entries(Board());
  const std::string settings = ReadFile(Board("upsieve.CFG"));
  RunResult r = Check(uploader);
  EXPECT_EQ(r.exit_code, kNothingUploaded) << r.err;
  EXPECT_EQ(Report(), (std::vector<std::string>{uploader + " uploaded  ",
                                                "NO FILE DETECTED IN UPLOAD DIRECTORY!!!  "}));
  std::vector<std::string> made;
  for (const std::string& name : Entries(Board()))
    if (!std::binary_search(before.begin(), before.end(), name)) made.push_back(name);
  EXPECT_EQ(made, (std::vector<std::string>{"mail", "upsieve.log", "upsieve.rpt"}));
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"BBS"});
  EXPECT_EQ(ReadFile(Board("upsieve.CFG")), settings);
  EXPECT_EQ(Mail().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CheckEndToEnd, HostileUploader,
                         ::testing::Values("EVIL>X.TXT", "EVIL>>upsieve.CFG", "EVIL<users.lst",
                                           "A|B", "TRAIL^", "Q\"X", "^\"SYSOP^\""),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           return "Name" + std::to_string(param_info.index);
                         });

TEST_F(CheckEndToEnd, UploadNameHoldingTheEscapeCharacterIsCheckedUnderItsName) {
  // "^" is allowed in a DOS name, and is the interpreter's escape character.
  Zip(Upload("A^B.ZIP"), kCleanMembers);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;
  std::vector<std::string> report = Report();
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], "GUEST uploaded A^B.ZIP ");
  EXPECT_NE(IndexOf(report, "4 member(s) tested, all OK"), -1);
  EXPECT_EQ(MemberNames(Upload("A^B.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  EXPECT_EQ(Entries(Board("uploads.bbs")), std::vector<std::string>{"A^B.ZIP"});
}

// An upload that is a symbolic link to a file of the host: nothing is read through it, nothing
// is changed at its target, the check does not complete.
struct LinkCase {
  const char* label;
  const char* upload;
  int exit_code;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.label;
}

class LinkedUpload : public CheckEndToEnd, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedUpload, IsNeverFollowed) {
  const LinkCase& c = GetParam();
  const std::string target = root_ / "PRIVATE/SECRET.DAT";
  testutil::MakeDirs(root_ / "PRIVATE");
  Zip(target, {{"SECRET.TXT", "SECRET-CONTENT of the sysop\r\n"}});
  const std::string before = ReadFile(target);
  ASSERT_EQ(symlink(target.c_str(), Upload(c.upload).c_str()), 0);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(ReadFile(target), before);
  for (const std::string& text : {ReadFile(Board("upsieve.rpt")), Mail().empty() ? "" : Mail()[0]})
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_TRUE(FindNamed(Board(), "SECRET.TXT").empty());
  EXPECT_TRUE(FindNamed(Board(), "SECRET.DAT").empty());
  EXPECT_FALSE(Shows(r, kBannerStart));
}

INSTANTIATE_TEST_SUITE_P(CheckEndToEnd, LinkedUpload,
                         ::testing::Values(LinkCase{"Zip", "FOO.ZIP", kCorrupted},
                                           LinkCase{"OtherUpload", "FOO.DAT", kBadFormat}),
                         [](const ::testing::TestParamInfo<LinkCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

TEST_F(CheckEndToEnd, FifoInTheUploadDirectoryIsNoUploadAndBlocksNothing) {
  ASSERT_EQ(mkfifo(Upload("FOO.ZIP").c_str(), 0644), 0);
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kNothingUploaded) << r.err;
  EXPECT_EQ(Report(), (std::vector<std::string>{"GUEST uploaded  ",
                                                "NO FILE DETECTED IN UPLOAD DIRECTORY!!!  "}));
}

// Host names no DOS name can be: blanks and redirections, a device name, a terminal escape.
// Each is checked under its alias, and nothing appears beside it or outside the board.
class HostileHostName : public CheckEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileHostName, IsCheckedUnderItsAlias) {
  const std::string host_name = GetParam();
  Zip(Upload(host_name), kCleanMembers);
  const std::vector<std::string> board_before = Entries(Board());
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kCompleted) << r.err;

  std::vector<std::string> report = Report();
  ASSERT_FALSE(report.empty());
  const std::string prefix = "GUEST uploaded ";
  ASSERT_EQ(report[0].rfind(prefix, 0), 0u) << report[0];
  std::string alias = Trim(report[0].substr(prefix.size()));
  ASSERT_GE(alias.size(), 5u) << alias;
  EXPECT_LE(alias.size(), 12u) << alias;
  for (char c : alias)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string("~_-.!#$%&'()@{}").find(c) != std::string::npos)
        << alias;
  EXPECT_EQ(Upper(alias.substr(alias.size() - 4)), ".ZIP") << alias;
  EXPECT_NE(Upper(alias), Upper(host_name));
  EXPECT_FALSE(Shows(r, host_name)) << "the host name never reaches the caller's screen";

  // The host file itself was checked and changed; nothing appeared beside it or the board.
  EXPECT_EQ(Entries(Board("uploads.bbs")), std::vector<std::string>{host_name});
  EXPECT_NE(Unzip({"-z", Upload(host_name)}).out.find("THE TEST BOARD"), std::string::npos);
  EXPECT_EQ(MemberNames(Upload(host_name)),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"BBS"});
  std::vector<std::string> made;
  for (const std::string& name : Entries(Board()))
    if (!std::binary_search(board_before.begin(), board_before.end(), name)) made.push_back(name);
  EXPECT_EQ(made, (std::vector<std::string>{"mail", "upsieve.log", "upsieve.rpt"}));
  EXPECT_TRUE(FindNamed(root_.path(), "x").empty());
  EXPECT_TRUE(FindNamed(root_.path(), "y.zip").empty());
}

INSTANTIATE_TEST_SUITE_P(CheckEndToEnd, HostileHostName,
                         ::testing::Values("my game >x;y.zip", "NUL.ZIP", "\x1b[2J\x1b[31mred.zip"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           return "Name" + std::to_string(param_info.index);
                         });

}  // namespace
}  // namespace check_test
