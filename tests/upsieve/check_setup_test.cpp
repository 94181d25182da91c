// Whole checks by the real programs on a board whose set-up is at fault, or whose scanner is:
// each is found before anything changes and ends with exit code 6 and one line naming what to
// mend, the caller's access untouched, nothing shown of a virus, nothing mailed. Each case is a
// ctest test of its own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>

#include "tests/tools/scan/clamd_fixture.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

// What the screen shows, without its escape sequences and line ends: a line longer than the
// screen is wrapped.
std::string Plain(const std::string& out) {
  std::string plain;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !(out[i] >= '@' && out[i] <= '~')) ++i;
      continue;
    }
    if (out[i] != '\r' && out[i] != '\n') plain += out[i];
  }
  return plain;
}

bool Shows(const RunResult& r, const std::string& text) {
  return Plain(r.out).find(text) != std::string::npos;
}

// A Unix socket that takes connections and never answers: a hung daemon.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 64) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class NotSetUp : public CheckBoard {
 protected:
  // The check of a clean zip on this board; the screen must name `fault` as not set up.
  void ExpectNotSetUp(const std::string& fault, const std::string& run_prefix = "") {
    Zip(Upload("FOO.ZIP"), kCleanMembers);
    const std::string before = ReadFile(Upload("FOO.ZIP"));
    const bool had_report = Exists(Board("upsieve.rpt"));
    RunResult r;
    if (run_prefix.empty()) {
      r = Check("GUEST");
    } else {
      std::vector<std::string> argv = {"/usr/bin/env", "-i"};
      for (const std::string& e : Environment()) argv.push_back(e);
      argv.insert(argv.end(),
                  {"/bin/bash", "-c", run_prefix + " exec \"$0\" GUEST", Bin("upsieve")});
      r = testutil::Run(argv, Board());
    }
    EXPECT_EQ(r.exit_code, kNotConfigured) << r.out << r.err;
    EXPECT_TRUE(Shows(r, "Not set up: " + fault)) << r.out;
    EXPECT_FALSE(Shows(r, "VIRUS")) << r.out;
    EXPECT_EQ(Level("GUEST"), 20);
    EXPECT_TRUE(Mail().empty());
    EXPECT_EQ(ReadFile(Upload("FOO.ZIP")), before);
    EXPECT_EQ(Entries(Board("uploads.bbs")), std::vector<std::string>{"FOO.ZIP"});
    EXPECT_FALSE(Exists(Board("upsieve"))) << "no work directory is made";
    if (!had_report) {
      EXPECT_FALSE(Exists(Board("upsieve.rpt"))) << "no report is started";
    }
  }
};

// The scanner's faults are the sysop's: a daemon down, hung or refused, a database missing,
// empty or broken.
TEST_F(NotSetUp, TheDaemonIsDown) {
  extra_env_ = {"UPSIEVE_CLAMD=" + Board("clamd.sock")};
  ExpectNotSetUp("UPSIEVE_CLAMD=" + Board("clamd.sock") + " cannot be used");
}

TEST_F(NotSetUp, TheDaemonHangs) {
  SilentSocket daemon(Board("clamd.sock"));
  ASSERT_TRUE(daemon.ok());
  extra_env_ = {"UPSIEVE_CLAMD=" + Board("clamd.sock"), "UPSIEVE_CLAMD_TIMEOUT=2"};
  ExpectNotSetUp("UPSIEVE_CLAMD=" + Board("clamd.sock") + " cannot be used");
}

TEST_F(NotSetUp, TheDaemonLacksItsAlertSettings) {
  if (access(clamdfixture::kClamd.c_str(), X_OK) != 0) GTEST_SKIP() << "clamd is not installed";
  clamdfixture::Clamd clamd("", false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  extra_env_ = {"UPSIEVE_CLAMD=" + clamd.address()};
  ExpectNotSetUp("UPSIEVE_CLAMD=" + clamd.address() + " cannot be used: it would pass content");
}

TEST_F(NotSetUp, TheDatabaseIsMissing) {
  extra_env_ = {"UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + Board("db")};
  ExpectNotSetUp("UPSIEVE_SCAN_DB=" + Board("db") + " cannot be used");
}

TEST_F(NotSetUp, TheDatabaseHoldsNoSignatures) {
  testutil::MakeDirs(Board("db"));
  WriteFile(Board("db/empty.ndb"), "");
  extra_env_ = {"UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + Board("db")};
  ExpectNotSetUp("UPSIEVE_SCAN_DB=" + Board("db") + " cannot be used");
}

TEST_F(NotSetUp, TheDatabaseIsBroken) {
  testutil::MakeDirs(Board("db"));
  WriteFile(Board("db/broken.ndb"), "Not:a:signature\n");
  extra_env_ = {"UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + Board("db")};
  ExpectNotSetUp("UPSIEVE_SCAN_DB=" + Board("db") + " cannot be used: Malformed database");
}

// Without a lock two checks could judge one caller by another's upload.
TEST_F(NotSetUp, TheBoardCannotBeLocked) {
  extra_env_ = {std::string("LD_PRELOAD=") + FLOCK_ENOLCK, "ASAN_OPTIONS=verify_asan_link_order=0"};
  ExpectNotSetUp("the board lock on " + Board() + " cannot be taken");
}

// The settings the check and the dialogue refuse, and the board's own files.
TEST_F(NotSetUp, TheDropLevelIsNoNumber) {
  for (const char* level : {"ten", "300"}) {
    SCOPED_TRACE(level);
    WriteFile(Board("upsieve.CFG"),
              "D:\\BBS\r\nD:\\BBS\\COMMENT.TXT\r\nD:\\BBS\\BADFILES.LST\r\n"
              "D:\\BBS\\BBSAD.TXT\r\n" +
                  std::string(level) + "\r\nSYSOP\r\n");
    ExpectNotSetUp("AccessDropLevel " + std::string(level) + " is not an access level");
    std::filesystem::remove(Upload("FOO.ZIP"));
  }
}

TEST_F(NotSetUp, TheBoardDirectoryIsAnother) {
  testutil::MakeDirs(root_ / "OTHER/uploads.bbs");
  WriteFile(Board("upsieve.CFG"),
            "D:\\OTHER\r\nD:\\BBS\\COMMENT.TXT\r\nD:\\BBS\\BADFILES.LST\r\n"
            "D:\\BBS\\BBSAD.TXT\r\n10\r\nSYSOP\r\n");
  ExpectNotSetUp("BbsDirectory D:\\OTHER is ");
}

TEST_F(NotSetUp, TheBoardDirectoryIsMissing) {
  WriteFile(Board("upsieve.CFG"),
            "D:\\GONE\r\nD:\\BBS\\COMMENT.TXT\r\nD:\\BBS\\BADFILES.LST\r\n"
            "D:\\BBS\\BBSAD.TXT\r\n10\r\nSYSOP\r\n");
  ExpectNotSetUp("BbsDirectory D:\\GONE names no directory; set it to D:\\BBS");
}

TEST_F(NotSetUp, TheReportCannotBeWritten) {
  testutil::MakeDirs(Board("upsieve.rpt"));
  ExpectNotSetUp("upsieve.rpt in the board directory cannot be written");
}

TEST_F(NotSetUp, TheUsersFileCannotBeRead) {
  extra_env_ = {"UPSIEVE_USERS=" + Board("levels.lst")};
  ExpectNotSetUp("UPSIEVE_USERS " + Board("levels.lst") + " cannot be read: File not found");
}

// A drive map to a directory that is not there is named as the map's fault.
TEST_F(NotSetUp, TheDriveMapLeadsNowhere) {
  extra_env_ = {"UPSIEVE_DRIVES=D=" + root_.path() + ";E=" + root_.path() + "/gone"};
  WriteFile(Board("upsieve.CFG"),
            "D:\\BBS\r\nE:\\COMMENT.TXT\r\nD:\\BBS\\BADFILES.LST\r\n"
            "D:\\BBS\\BBSAD.TXT\r\n10\r\nSYSOP\r\n");
  ExpectNotSetUp("UPSIEVE_DRIVES maps E: to " + root_.path() + "/gone, which is no directory");
}

// A configuration file written with a Unix editor's line ends.
TEST_F(NotSetUp, TheSettingsEndTheirLinesInALineFeedAlone) {
  WriteFile(Board("upsieve.CFG"),
            "D:\\BBS\nD:\\BBS\\COMMENT.TXT\nD:\\BBS\\BADFILES.LST\n"
            "D:\\BBS\\BBSAD.TXT\n10\nSYSOP\n");
  ExpectNotSetUp("upsieve.CFG has lines that end in a line feed alone");
}

// The host's limits: a check that could not run is not run.
TEST_F(NotSetUp, TooFewDescriptorsForTheCheck) {
  Members many;
  for (int i = 0; i < 100; ++i) many.push_back({"F" + std::to_string(i) + ".TXT", "a file\r\n"});
  Zip(Upload("MANY.ZIP"), many);
  RunResult r;
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const std::string& e : Environment()) argv.push_back(e);
  argv.insert(argv.end(), {"/bin/bash", "-c", "ulimit -n 48; exec \"$0\" GUEST", Bin("upsieve")});
  r = testutil::Run(argv, Board());
  // A clean upload of 100 files: checked whole, or not at all and the sysop told.
  if (r.exit_code == kCompleted) return;
  EXPECT_EQ(r.exit_code, kNotConfigured) << r.out;
  EXPECT_TRUE(Shows(r, "Not set up: the open file limit (ulimit -n) 48 is too low")) << r.out;
  EXPECT_EQ(Level("GUEST"), 20);
}

// So few that a check could not even look for the upload (12) or test it (13).
TEST_F(NotSetUp, FarTooFewDescriptors) {
  for (const char* limit : {"12", "13"}) {
    SCOPED_TRACE(limit);
    ExpectNotSetUp("the open file limit (ulimit -n) " + std::string(limit) + " is too low",
                   "ulimit -n " + std::string(limit) + ";");
    std::filesystem::remove(Upload("FOO.ZIP"));
  }
}

TEST_F(NotSetUp, TooFewProcesses) {
  ExpectNotSetUp("the process limit (ulimit -u) 3 is too low", "ulimit -u 3;");
}

// A BBS whose name macro gives nothing or blanks gets the usage text, and never the code of a
// completed check: the upload stays unchecked, and the BBS must not publish it.
TEST_F(NotSetUp, ANameOfNothingOrBlanksIsNoCompletedCheck) {
  Zip(Upload("FOO.ZIP"), kCleanMembers);
  const std::string before = ReadFile(Upload("FOO.ZIP"));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {""}, {"   "}, {"", " \t"}}) {
    RunResult r = CheckWords(words);
    EXPECT_NE(r.exit_code, kCompleted) << r.out;
    EXPECT_EQ(r.exit_code, kNameTooLong) << r.out;
    EXPECT_TRUE(Shows(r, "NO COMMAND PARAMIDERS GIVEN!")) << r.out;
    EXPECT_EQ(ReadFile(Upload("FOO.ZIP")), before);
    EXPECT_TRUE(Mail().empty());
  }
}

}  // namespace
}  // namespace check_test
