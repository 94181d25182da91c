// Whole checks by the real programs that must judge the caller by the caller's own upload and
// by nothing else: the upload the BBS names (several nodes on one board), a directory of
// several files with none named, a hidden upload, the caller's whole name, text that is no
// check, and a set-up fault of the sysop's, which never reaches the caller.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <thread>

#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

constexpr int kNoCheck = 1;
constexpr int kWhichUpload = 9;

bool Shows(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

class CheckCaller : public CheckBoard {
 protected:
  // The mail that begins with `first_line`, or "".
  std::string MailFor(const std::string& first_line) const {
    for (const std::string& m : Mail())
      if (m.find("\r\n\r\n" + first_line) != std::string::npos) return m;
    return "";
  }
  // Nothing of the board changed: no report, mail or work directory, the users as they were.
  void ExpectNothingChanged(const std::string& users) const {
    EXPECT_FALSE(Exists(Board("upsieve.rpt")));
    EXPECT_FALSE(Exists(Board("mail")));
    EXPECT_FALSE(Exists(Board("upsieve")));
    EXPECT_FALSE(Exists(Board("y.dat")));
    EXPECT_EQ(ReadFile(Board("users.lst")), users);
  }
  // `upsieve args` with `env` added to the board's environment.
  RunResult CheckWith(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const std::string& e : Environment()) argv.push_back(e);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(Bin("upsieve"));
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, Board());
  }
};

// Two nodes on one board directory, two callers' uploads there at once: each node's BBS names
// its caller's file (one as a host path, one as a DOS path), and each caller is judged by that
// file alone: Alice's clean zip is changed and passes, Bob's infected one lowers Bob only.
TEST_F(CheckCaller, TwoNodesOnOneBoardEachCheckTheirOwnCallersUpload) {
  WriteFile(Board("users.lst"), "SYSOP 100\r\nALICE 20\r\nBOB 20\r\n");
  Zip(Upload("ALICE.ZIP"), kCleanMembers);
  Zip(Upload("BOB.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  const std::string bob_before = ReadFile(Upload("BOB.ZIP"));
  RunResult alice, bob;
  std::thread node1(
      [&] { alice = CheckWith({"UPSIEVE_UPLOAD=" + Upload("ALICE.ZIP")}, {"ALICE"}); });
  std::thread node2(
      [&] { bob = CheckWith({"UPSIEVE_UPLOAD=D:\\BBS\\uploads.bbs\\BOB.ZIP"}, {"BOB"}); });
  node1.join();
  node2.join();
  EXPECT_EQ(alice.exit_code, kCompleted) << alice.out;
  EXPECT_EQ(bob.exit_code, kVirus) << bob.out;

  std::string alice_mail = MailFor("ALICE uploaded ALICE.ZIP ");
  std::string bob_mail = MailFor("BOB uploaded BOB.ZIP ");
  EXPECT_NE(alice_mail.find("Infected:       0"), std::string::npos) << alice_mail;
  EXPECT_EQ(alice_mail.find("BOB.ZIP"), std::string::npos) << alice_mail;
  EXPECT_NE(bob_mail.find("GAME.COM: infected by"), std::string::npos) << bob_mail;
  EXPECT_EQ(bob_mail.find("ALICE.ZIP"), std::string::npos) << bob_mail;
  EXPECT_EQ(Mail().size(), 2u);

  EXPECT_EQ(Level("ALICE"), 20);
  EXPECT_EQ(Level("BOB"), 10);
  EXPECT_EQ(MemberNames(Upload("ALICE.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  EXPECT_EQ(ReadFile(Upload("BOB.ZIP")), bob_before);
  EXPECT_FALSE(Exists(Board("upsieve")));
}

// Named the other way round, each check judges the file it is given: Bob's virus is Bob's.
TEST_F(CheckCaller, TheNamedUploadIsCheckedWhateverIsListedFirst) {
  WriteFile(Board("users.lst"), "SYSOP 100\r\nALICE 20\r\nBOB 20\r\n");
  Zip(Upload("BOB.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  for (const char* name : {"A1.ZIP", "A2.ZIP", "A3.ZIP"}) Zip(Upload(name), kCleanMembers);
  RunResult r = CheckWith({"UPSIEVE_UPLOAD=bob.zip"}, {"BOB"});
  EXPECT_EQ(r.exit_code, kVirus) << r.out;
  EXPECT_EQ(Report().at(0), "BOB uploaded BOB.ZIP ");
  EXPECT_EQ(Level("BOB"), 10);
  EXPECT_EQ(Level("ALICE"), 20);
}

// A setting that names no file of the upload directory is the BBS's set-up; one that names a
// file that is not there is nothing uploaded.
TEST_F(CheckCaller, AnUploadSettingOutsideTheUploadDirectoryIsASetUpFault) {
  const std::string users = ReadFile(Board("users.lst"));
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  for (const std::string& setting :
       {Board("users.lst"), std::string("D:\\BBS\\users.lst"), Board("uploads.bbs/../users.lst"),
        std::string("D:\\BBS\\uploads.bbs\\*.ZIP"), std::string("/nowhere/FOO.ZIP")}) {
    RunResult r = CheckWith({"UPSIEVE_UPLOAD=" + setting}, {"GUEST"});
    EXPECT_EQ(r.exit_code, kNotConfigured) << setting << "\n" << r.out;
    EXPECT_TRUE(Shows(r, "Not set up: UPSIEVE_UPLOAD ")) << r.out;
    ExpectNothingChanged(users);
  }
  // A setting from outside is shown with its control characters made harmless.
  RunResult shown = CheckWith({"UPSIEVE_UPLOAD=/nowhere/\x1b[2J\x07.ZIP"}, {"GUEST"});
  EXPECT_EQ(shown.exit_code, kNotConfigured);
  EXPECT_TRUE(Shows(shown, "Not set up: UPSIEVE_UPLOAD /nowhere/?[2J?.ZIP")) << shown.out;
  EXPECT_FALSE(Shows(shown, "\x07")) << shown.out;
  RunResult r = CheckWith({"UPSIEVE_UPLOAD=" + Upload("GONE.ZIP")}, {"GUEST"});
  EXPECT_EQ(r.exit_code, kNothingUploaded) << r.out;
  EXPECT_EQ(Report().at(0), "GUEST uploaded  ");
  EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
            (std::set<std::string>{"README.TXT", "DATA.BIN", "OTHER.AD", "BBSLIST.TXT"}));
}

// Several files and none named: no file is taken for the caller's, so none is checked,
// reported or changed; the names go out in one line. A hidden file counts as one.
struct SeveralCase {
  const char* label;
  const char* infected;
  const char* beside;
};

void PrintTo(const SeveralCase& c, std::ostream* os) {
  *os << c.label;
}

class SeveralUploads : public CheckCaller, public ::testing::WithParamInterface<SeveralCase> {};

TEST_P(SeveralUploads, CheckNothingAndSaySo) {
  const SeveralCase& c = GetParam();
  const std::string users = ReadFile(Board("users.lst"));
  std::string infected = Upper(c.infected).find(".ZIP") != std::string::npos ? "" : Eicar();
  if (infected.empty()) {
    Zip(Upload(c.infected), {{"GAME.COM", Eicar()}});
  } else {
    WriteFile(Upload(c.infected), infected);
  }
  Zip(Upload(c.beside), kCleanMembers);
  const std::string infected_before = ReadFile(Upload(c.infected));
  const std::string beside_before = ReadFile(Upload(c.beside));

  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kWhichUpload) << r.out;
  EXPECT_TRUE(Shows(r, "2 files in the upload directory, none named:")) << r.out;
  EXPECT_TRUE(Shows(r, c.beside)) << r.out;
  EXPECT_EQ(ReadFile(Upload(c.infected)), infected_before);
  EXPECT_EQ(ReadFile(Upload(c.beside)), beside_before);
  ExpectNothingChanged(users);
}

INSTANTIATE_TEST_SUITE_P(CheckCaller, SeveralUploads,
                         ::testing::Values(SeveralCase{"TextBesideAZip", "EVIL.TXT", "CLEAN.ZIP"},
                                           SeveralCase{"ZipBesideAnExe", "X.ZIP", "Y.EXE"},
                                           SeveralCase{"HiddenBesideAZip", ".GAME.ZIP",
                                                       "CLEAN.ZIP"}),
                         [](const ::testing::TestParamInfo<SeveralCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

// A leading dot is the caller's choice on this host: a hidden upload alone is the upload.
TEST_F(CheckCaller, AHiddenUploadAloneIsChecked) {
  Zip(Upload(".GAME.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kVirus) << r.out;
  EXPECT_EQ(Level("GUEST"), 10);
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("GAME.COM: infected by"), std::string::npos) << mail[0];
  EXPECT_FALSE(Exists(Board("upsieve")));
}

// The caller's whole name, as the BBS passes it (in one argument or as several words): the
// report names it, and the access drop lowers that user and no other.
TEST_F(CheckCaller, JohnDoeIsLoweredAndJohnIsNot) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"JOHN", "DOE"}, std::vector<std::string>{"JOHN  DOE"}}) {
    WriteFile(Board("users.lst"), "SYSOP 100\r\nJOHN 20\r\nJOHN DOE 20\r\n");
    Zip(Upload("GAME.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
    RunResult r = CheckWords(args);
    EXPECT_EQ(r.exit_code, kVirus) << r.out;
    EXPECT_EQ(Report().at(0), "JOHN DOE uploaded GAME.ZIP ");
    EXPECT_EQ(ReadFile(Board("users.lst")), "SYSOP 100\r\nJOHN 20\r\nJOHN DOE 10\r\n");
    EXPECT_TRUE(Shows(r, "JOHN DOE")) << "the status screen's Uploader field";
    fs::remove(Upload("GAME.ZIP"));
  }
}

// Text that is no check never ends with the code of a completed one, and checks nothing.
TEST_F(CheckCaller, HelpIsNoCompletedCheck) {
  const std::string users = ReadFile(Board("users.lst"));
  Zip(Upload("GAME.ZIP"), {{"GAME.COM", Eicar()}});
  const std::string before = ReadFile(Upload("GAME.ZIP"));
  RunResult r = Check("--help");
  EXPECT_EQ(r.exit_code, kNoCheck) << r.out;
  EXPECT_TRUE(Shows(r, "Exit codes:"));
  EXPECT_EQ(ReadFile(Upload("GAME.ZIP")), before);
  ExpectNothingChanged(users);
  RunResult usage = CheckWords({});
  EXPECT_EQ(usage.exit_code, kNameTooLong) << "the bare usage text: nothing was checked";
  EXPECT_TRUE(Shows(usage, "NO COMMAND PARAMIDERS GIVEN!"));
}

// A BBS that runs UPSIEVE without the door setting passes a caller named /c on as it is: the
// set-up dialogue, whether the line ends in it or six answers are typed, is no check either.
TEST_F(CheckCaller, TheSetUpDialogueIsNoCompletedCheck) {
  const std::string users = ReadFile(Board("users.lst"));
  Zip(Upload("GAME.ZIP"), {{"GAME.COM", Eicar()}});
  const std::string before = ReadFile(Upload("GAME.ZIP"));
  const std::string settings = ReadFile(Board("upsieve.CFG"));
  RunResult ended = Check("/c");
  EXPECT_EQ(ended.exit_code, kNoCheck) << ended.out;
  EXPECT_TRUE(Shows(ended, "Input ended: configuration file not changed.")) << ended.out;
  EXPECT_EQ(ReadFile(Board("upsieve.CFG")), settings);
  RunResult answered = Check("/c", true, "D:\\BBS\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\nNONE\r\n");
  EXPECT_EQ(answered.exit_code, kNoCheck) << answered.out;
  EXPECT_TRUE(Shows(answered, "FILE UPDATED!!")) << answered.out;
  EXPECT_EQ(ReadFile(Upload("GAME.ZIP")), before);
  ExpectNothingChanged(users);
}

// A name too long for the commands stops the check before anything is made.
TEST_F(CheckCaller, ANameTooLongLeavesNoWorkDirectory) {
  const std::string users = ReadFile(Board("users.lst"));
  Zip(Upload("GAME.ZIP"), {{"GAME.COM", Eicar()}});
  RunResult r = Check(std::string(240, 'L'));
  EXPECT_EQ(r.exit_code, kNameTooLong) << r.out;
  ExpectNothingChanged(users);
}

// What only the sysop can mend is found before the first command: one line names the setting
// and the reason, and nothing is changed, reported or punished. The upload is infected, so an
// access drop would show.
class SetUpFault;

struct SetUpCase {
  const char* label;
  std::function<void(SetUpFault&, std::vector<std::string>&)> breaks;
  const char* line;  // what the one line shows
};

void PrintTo(const SetUpCase& c, std::ostream* os) {
  *os << c.label;
}

class SetUpFault : public CheckCaller, public ::testing::WithParamInterface<SetUpCase> {
 public:
  std::string File(const std::string& relative) const { return Board(relative); }
  // A PATH directory with every program of the system but `left_out`.
  std::string ProgramsWithout(const std::string& left_out) {
    for (const char* program :
         {"doscmd", "pkunzip", "pkzip", "scan", "slmail", "treeax", "validate"}) {
      if (program != left_out) fs::create_symlink(Bin(program), tools_ / program);
    }
    return tools_.path();
  }
  void Settings(const std::string& comment, const std::string& mailbox) {
    WriteFile(Board("upsieve.CFG"),
              "D:\\BBS\r\n" + comment +
                  "\r\nD:\\BBS\\BADFILES.LST\r\nD:\\BBS\\BBSAD.TXT\r\n10\r\n" + mailbox + "\r\n");
  }

 private:
  TempDir tools_;
};

TEST_P(SetUpFault, EndsInSixWithItsLineAndChangesNothing) {
  const SetUpCase& c = GetParam();
  const std::string users = ReadFile(Board("users.lst"));
  Zip(Upload("GAME.ZIP"), {{"README.TXT", "Play me.\r\n"}, {"GAME.COM", Eicar()}});
  const std::string before = ReadFile(Upload("GAME.ZIP"));
  std::vector<std::string> env = Environment();
  c.breaks(*this, env);
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(Bin("upsieve"));
  argv.push_back("GUEST");
  RunResult r = testutil::Run(argv, Board());
  EXPECT_EQ(r.exit_code, kNotConfigured) << r.out;
  EXPECT_TRUE(Shows(r, c.line)) << r.out;
  EXPECT_FALSE(Shows(r, "not a normal zip archive file"));
  EXPECT_FALSE(Shows(r, "VIRUS DETECTED"));
  EXPECT_EQ(ReadFile(Upload("GAME.ZIP")), before);
  ExpectNothingChanged(users);
}

void Replace(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  for (std::string& e : env)
    if (e.rfind(name + "=", 0) == 0) e = name + "=" + value;
}

INSTANTIATE_TEST_SUITE_P(CheckCaller, SetUpFault,
                         ::testing::Values(
                             SetUpCase{"CommentFileOver64KiB",
                                       [](SetUpFault& board, std::vector<std::string>&) {
                                         WriteFile(board.File("COMMENT.TXT"),
                                                   std::string(65536, 'c'));
                                       },
                                       "Not set up: CommentFile D:\\BBS\\COMMENT.TXT holds more "
                                       "than 65,535 bytes"},
                             SetUpCase{"CommentFileMissing",
                                       [](SetUpFault& board, std::vector<std::string>&) {
                                         fs::remove(board.File("COMMENT.TXT"));
                                       },
                                       "Not set up: CommentFile D:\\BBS\\COMMENT.TXT cannot be "
                                       "read: File not found"},
                             SetUpCase{"InsertFileMissing",
                                       [](SetUpFault& board, std::vector<std::string>&) {
                                         fs::remove(board.File("BBSAD.TXT"));
                                       },
                                       "Not set up: InsertFile D:\\BBS\\BBSAD.TXT cannot be read"},
                             SetUpCase{
                                 "BadFileListMissing",
                                 [](SetUpFault& board, std::vector<std::string>&) {
                                   fs::remove(board.File("BADFILES.LST"));
                                 },
                                 "Not set up: BadFileList D:\\BBS\\BADFILES.LST cannot be read"},
                             SetUpCase{"CommentFilePathOf240Characters",
                                       [](SetUpFault& board, std::vector<std::string>&) {
                                         board.Settings("D:\\" + std::string(237, 'C'), "SYSOP");
                                       },
                                       "Not set up: CommentFile D:\\CCC"},
                             SetUpCase{"MailCommandOver255Characters",
                                       [](SetUpFault& board, std::vector<std::string>&) {
                                         board.Settings("D:\\BBS\\COMMENT.TXT",
                                                        std::string(200, 'M'));
                                       },
                                       "Not set up: SysopMailbox makes a command 2"},
                             SetUpCase{"PkzipMissingFromPath",
                                       [](SetUpFault& board, std::vector<std::string>& env) {
                                         Replace(env, "PATH",
                                                 board.ProgramsWithout("pkzip") + ":/usr/bin:/bin");
                                       },
                                       "Not set up: PATH holds no program pkzip"},
                             SetUpCase{"ScanMissingFromPath",
                                       [](SetUpFault& board, std::vector<std::string>& env) {
                                         Replace(env, "PATH",
                                                 board.ProgramsWithout("scan") + ":/usr/bin:/bin");
                                       },
                                       "Not set up: PATH holds no program scan for the virus scan"},
                             SetUpCase{"ComspecUnset",
                                       [](SetUpFault&, std::vector<std::string>& env) {
                                         std::erase_if(env, [](const std::string& e) {
                                           return e.rfind("COMSPEC=", 0) == 0;
                                         });
                                       },
                                       "Not set up: COMSPEC is not set"},
                             SetUpCase{"ComspecADirectory",
                                       [](SetUpFault&, std::vector<std::string>& env) {
                                         Replace(env, "COMSPEC", UPSIEVE_BIN_DIR);
                                       },
                                       "Not set up: COMSPEC " UPSIEVE_BIN_DIR " is not a program"}),
                         [](const ::testing::TestParamInfo<SetUpCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace check_test
