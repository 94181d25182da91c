// slmail: delivery into a Maildir, the message's headers and body, and what is refused.
#include "tools/slmail/slmail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "platform/dos.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

using testutil::ListDir;

// Headers are keyed by the name exactly as written, so lookups are case sensitive and a repeated
// header keeps its last value. Reading an absent one through headers[...] gives an empty string,
// which then fails the comparison.
struct Message {
  std::map<std::string, std::string> headers;
  std::string body;
  bool crlf_only = true;
};

// Splits a message at its blank line; header lines are "Name: value".
Message Parse(const std::string& text) {
  Message m;
  // Looks for a line feed with no carriage return before it; one is enough to clear crlf_only. The
  // raw text is scanned here because the splitting below would hide such a line end inside a
  // header or the body.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) m.crlf_only = false;
  }
  // The first blank line ends the headers, so later blank lines stay in the body. Without one,
  // substr(0, npos) takes the whole text as headers and the body is empty.
  std::size_t split = text.find("\r\n\r\n");
  std::string head = text.substr(0, split);
  m.body = split == std::string::npos ? "" : text.substr(split + 4);
  std::size_t pos = 0;
  while (pos <= head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::size_t colon = line.find(": ");
    // The first ": " divides the line, so "Subject: hi  Bcc: x" gives Subject the value "hi  Bcc:
    // x". Lines without the separator are skipped.
    if (colon != std::string::npos) m.headers[line.substr(0, colon)] = line.substr(colon + 2);
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return m;
}

class SlmailTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: sys needs dir's path, and run needs both,
  // so this order must stay.
  TempDir dir;
  dos::System sys = dos::MakeSystem("D=" + dir.path(), dir.path());
  // The fixed clock, in microseconds, and the process id make file names predictable:
  // 1766368000123456 splits into 1766368000 seconds and 123456 microseconds.
  slmail::SlmailRun run{sys, dir / "maildir", 1766368000123456, "bbs.example", 4242};

  // Each call in a test works on the same run, so a test that needs the first call's results must
  // copy them before the next call.
  int Mail(std::vector<std::string> args) { return slmail::SlmailMain(run, args); }
};

TEST_F(SlmailTest, DeliversTheReportIntoNew) {
  // The three lines end in CRLF, a bare LF and nothing. The body expected below has CRLF after
  // each, with the blank after FOO.ZIP kept.
  testutil::WriteFile(dir / "upsieve.rpt", "GUEST uploaded FOO.ZIP \r\nline two\nend");
  // Words after an option are joined by a blank until the next option, so ROBIN VALE is one
  // mailbox. The file name is given in capitals and must still find upsieve.rpt.
  ASSERT_EQ(Mail({"s", "mail", "-t", "ROBIN", "VALE", "-f", "UPSIEVE", "-s", "UPLOAD", "REPORT",
                  "-xUPSIEVE.RPT"}),
            0)
      << run.err;
  std::string box = dir / "maildir/ROBIN VALE";
  // A Maildir delivery is written in tmp and appears in new once complete, so a file left in tmp
  // would mean an unfinished or uncleaned delivery.
  EXPECT_TRUE(ListDir(box + "/tmp").empty());
  EXPECT_TRUE(ListDir(box + "/cur").empty());
  std::vector<std::string> delivered = ListDir(box + "/new");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "1766368000.M123456P4242.bbs.example");
  EXPECT_EQ(run.delivered, box + "/new/" + delivered[0]);

  Message m = Parse(testutil::ReadFile(run.delivered));
  EXPECT_TRUE(m.crlf_only);
  EXPECT_EQ(m.headers["From"], "\"UPSIEVE\" <UPSIEVE@bbs.example>");
  // The blank in the mailbox name becomes an underscore in the address, while the quoted name and
  // the directory keep it.
  EXPECT_EQ(m.headers["To"], "\"ROBIN VALE\" <ROBIN_VALE@bbs.example>");
  EXPECT_EQ(m.headers["Subject"], "UPLOAD REPORT");
  // The form alone is matched, with either sign of offset, so the result does not depend on the
  // machine's time zone.
  EXPECT_TRUE(std::regex_match(
      m.headers["Date"],
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << m.headers["Date"];
  EXPECT_EQ(m.headers["Message-ID"], "<1766368000.M123456P4242@bbs.example>");
  EXPECT_EQ(m.headers["MIME-Version"], "1.0");
  EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=us-ascii");
  EXPECT_EQ(m.body, "GUEST uploaded FOO.ZIP \r\nline two\r\nend\r\n");
}

// The Maildir (the folder of all mailboxes, or one mailbox) may be a link the sysop put there to
// the mail reader's own folder: the message lands where it leads, and the links stay.
TEST_F(SlmailTest, ALinkedMaildirIsTheSysopsAndIsDeliveredInto) {
  testutil::WriteFile(dir / "upsieve.rpt", "report\r\n");
  testutil::MakeDirs(dir / "home/Mail/sysop-box");
  ASSERT_EQ(symlink((dir / "home/Mail").c_str(), (dir / "maildir").c_str()), 0);
  ASSERT_EQ(symlink("sysop-box", (dir / "home/Mail/SYSOP").c_str()), 0);
  ASSERT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-f", "UPSIEVE", "-s", "R", "-xUPSIEVE.RPT"}), 0)
      << run.err;
  EXPECT_EQ(ListDir(dir / "home/Mail/sysop-box/new").size(), 1u);
  struct stat st;
  ASSERT_EQ(lstat((dir / "maildir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((dir / "home/Mail/SYSOP").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SlmailTest, RefusalsDeliverNothing) {
  testutil::WriteFile(dir / "r.txt", "x\r\n");
  // Code 1 stands for a message file that cannot be read, 2 for arguments that are refused. err is
  // the start of the expected text, since what follows may vary.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"s", "mail", "-t", "SYSOP", "-x", "missing.rpt"}, 1, "Cannot read missing.rpt: "},
      {{"s", "mail", "-t", "..", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "../../etc", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "a\\b", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", ".hidden", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "bad\nname", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      // Blanks at an end would make a second mailbox that looks like the first.
      {{"s", "mail", "-t", " SYSOP", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "SYSOP ", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "ROBIN", "VALE  ", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t", "   ", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-t SYSOP ", "-xr.txt"}, 2, "Mailbox name cannot be used"},
      {{"s", "mail", "-f", "X", "-xr.txt"}, 2, "No mailbox given"},
      {{"s", "mail", "-t", "SYSOP"}, 2, "No message file given"},
      {{"r", "mail", "-t", "SYSOP", "-xr.txt"}, 2, "Only sending is supported"},
  };
  for (const Case& c : cases) {
    run.err.clear();
    EXPECT_EQ(Mail(c.args), c.code) << c.err;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  EXPECT_TRUE(ListDir(dir / "maildir").empty());
  // A count of one also shows that the maildir root itself was not created by a refused run.
  EXPECT_TRUE(ListDir(dir.path()).size() == 1);  // only r.txt: nothing escaped the root either
}

TEST_F(SlmailTest, HeadersCannotBeInjectedAndCharsetFollowsTheText) {
  testutil::WriteFile(dir / "r.txt", "Caf\x82 \xb3 box\r\n\x1a");
  ASSERT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-s", "hi\r\nBcc: all@example.org", "-xr.txt"}), 0);
  std::string text = testutil::ReadFile(run.delivered);
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
  Message m = Parse(text);
  EXPECT_EQ(m.headers["Subject"], "hi  Bcc: all@example.org");
  EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=IBM437");
  EXPECT_EQ(m.headers["Content-Transfer-Encoding"], "8bit");
  EXPECT_EQ(m.body, "Caf\x82 \xb3 box\r\n");  // the DOS end-of-file mark is dropped
  EXPECT_EQ(slmail::BodyCharset("caf\xc3\xa9"), "utf-8");
  EXPECT_EQ(slmail::BodyCharset("caf\xc3"), "IBM437");
  // Bytes in the form of UTF-8 that are no character: a surrogate, an overlong "/".
  EXPECT_EQ(slmail::BodyCharset("\xed\xa0\x80"), "IBM437");
  EXPECT_EQ(slmail::BodyCharset("\xe0\x80\xaf"), "IBM437");
}

TEST_F(SlmailTest, NeverReplacesAMessageAlreadyInNew) {
  // Two deliveries by one process id in the same microsecond get the same first name.
  testutil::WriteFile(dir / "one.txt", "first report\r\n");
  testutil::WriteFile(dir / "two.txt", "second report\r\n");
  ASSERT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-xone.txt"}), 0) << run.err;
  // Copied now because the second delivery overwrites run.delivered.
  std::string first = run.delivered;
  ASSERT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-xtwo.txt"}), 0) << run.err;
  EXPECT_NE(run.delivered, first);
  std::vector<std::string> delivered = ListDir(dir / "maildir/SYSOP/new");
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_EQ(Parse(testutil::ReadFile(first)).body, "first report\r\n");
  EXPECT_EQ(Parse(testutil::ReadFile(run.delivered)).body, "second report\r\n");
  EXPECT_TRUE(ListDir(dir / "maildir/SYSOP/tmp").empty());
}

TEST_F(SlmailTest, TheMessageFileIsBoundedBySize) {
  struct Case {
    const char* name;
    std::string setting;
    std::size_t size;
    int code;
    std::string err;
  } cases[] = {
      {"at the bound", "100", 100, 0, ""},
      {"one byte over", "100", 101, 0, "Message file r.txt is larger than 100 bytes"},
      {"the default bound", "", std::size_t{16} << 20, 0, ""},
      {"one byte over the default", "", (std::size_t{16} << 20) + 1, 0,
       "Message file r.txt is larger than 16777216 bytes; its first and last lines are mailed"},
      {"a setting that is no number", "16M", 10, 2, "UPSIEVE_MAIL_MAX_BYTES is not a number"},
      {"a bound of nothing", "0", 10, 2, "UPSIEVE_MAIL_MAX_BYTES is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir box;
    testutil::WriteFile(dir / "r.txt", std::string(c.size, 'x'));
    run.maildir_root = box.path();
    run.max_bytes = c.setting;
    run.err.clear();
    EXPECT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-xr.txt"}), c.code);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(ListDir(box / "SYSOP/new").size(), c.code == 0 ? 1u : 0u);
    if (c.code == 0) {
      std::string body = Parse(testutil::ReadFile(run.delivered)).body;
      EXPECT_EQ(body.find("[slmail: ") != std::string::npos, !c.err.empty()) << body.size();
      EXPECT_LE(body.size(), std::max<std::size_t>(c.size + 2, 100));
    }
  }
}

// A report over the bound is mailed cut, never not at all: how it began (its first lines), a
// line saying what was left out, and how it ended (the scan's findings), each line bounded.
TEST_F(SlmailTest, AMessageFileOverTheBoundIsMailedCut) {
  std::string report = "GUEST uploaded BIG.ZIP \r\n==== ZIP CRC CHECK ====\r\n";
  for (int i = 0; i < 300; ++i)
    report += "  N" + std::to_string(i) + std::string(60000, 'x') + ".TXT   10  OK\r\n";
  report += "==== VIRUS SCAN REPORT ====\r\nD:\\upsieve\\GAME.COM: infected by EICAR\r\n";
  report += "Files scanned:  301\r\nInfected:       1\r\n";
  testutil::WriteFile(dir / "r.txt", report);
  run.max_bytes = "100000";
  ASSERT_EQ(Mail({"s", "mail", "-t", "SYSOP", "-xr.txt"}), 0) << run.err;
  std::string body = Parse(testutil::ReadFile(run.delivered)).body;
  EXPECT_LE(body.size(), 100000u);
  EXPECT_EQ(body.rfind("GUEST uploaded BIG.ZIP \r\n==== ZIP CRC CHECK ====\r\n  N0xxx", 0), 0u);
  const std::string ending =
      "==== VIRUS SCAN REPORT ====\r\nD:\\upsieve\\GAME.COM: infected by EICAR\r\n"
      "Files scanned:  301\r\nInfected:       1\r\n";
  ASSERT_GE(body.size(), ending.size());
  EXPECT_EQ(body.substr(body.size() - ending.size()), ending);
  std::regex said(R"(\[slmail: the message file held 18\d{6} bytes, over the 100000-byte bound: )"
                  R"(\d+ lines \(\d+ bytes\) were left out here, and \d+ lines longer than 1024 )"
                  R"(bytes were cut\]\r\n)");
  EXPECT_TRUE(std::regex_search(body, said)) << body.substr(0, 3000);
  EXPECT_TRUE(
      std::regex_search(body, std::regex(R"(  N\d+x{1000,1020} \[\.\.\. 5\d{4} bytes of this )"
                                         R"(line left out\]\r\n)")));
  EXPECT_TRUE(Parse(testutil::ReadFile(run.delivered)).crlf_only);
}

// Through the real program, ended if it blocks: a FIFO or a device as the message file.
TEST(SlmailProgram, OnlyARegularFileIsMailedAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // On Linux, character device 1,5 is the endless zero device: reading it to the end would never
  // finish, just as opening a FIFO for reading can wait for a writer.
  bool device = ::mknod((dir / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  for (const char* name : {"fifo", "zero"}) {
    if (std::string(name) == "zero" && !device) continue;  // no right to make device nodes
    // If the program hangs, timeout kills it after ten seconds and the exit code is then not 1, so
    // the check below fails instead of the test run stalling.
    testutil::RunResult r = testutil::Run(
        {"/usr/bin/timeout", "-s", "KILL", "10", testutil::Bin("slmail"), "s", "mail", "-t",
         "SYSOP", std::string("-x") + name},
        dir.path(), "", {"UPSIEVE_MAILDIR=" + (dir / "mail"), "UPSIEVE_DRIVES=D=" + dir.path()});
    EXPECT_EQ(r.exit_code, 1) << name << ": " << r.err;
    // The whole of standard error is compared here, so one extra line or a missing CRLF fails.
    EXPECT_EQ(r.err, std::string("Cannot read ") + name + ": Access denied\r\n");
    EXPECT_TRUE(ListDir(dir / "mail/SYSOP/new").empty()) << name;
  }
}

TEST(SlmailProgram, DefaultMaildirUnderTheCurrentDirectory) {
  TempDir dir;
  testutil::WriteFile(dir / "upsieve.rpt", "report\r\n");
  // The empty UPSIEVE_MAILDIR counts as unset, and delivery goes to mail under the working
  // directory, which is dir.
  testutil::RunResult r =
      testutil::Run({testutil::Bin("slmail"), "s", "mail", "-t", "SYSOP", "-f", "UPSIEVE", "-s",
                     "UPLOAD", "REPORT", "-xupsieve.rpt"},
                    dir.path(), "", {"UPSIEVE_MAILDIR=", "UPSIEVE_DRIVES=D=" + dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ListDir(dir / "mail/SYSOP/new").size(), 1u);
  testutil::RunResult help = testutil::Run({testutil::Bin("slmail"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("slmail s mail -t MAILBOX"), std::string::npos);
}

}  // namespace
