// scan on real files in temporary directories, with the shipped test signatures or a database
// written by the test. The EICAR test file is put together at run time, so the source never
// holds it in one piece; archives are made by Info-ZIP zip.
#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "tools/scan/scan_core.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kTestDb = std::string(UPSIEVE_SOURCE_DIR) + "/tools/scan/testdb";
const std::string kTestFiles = "/usr/share/clamav-testfiles";
const std::string kZip = "/usr/bin/zip";
const std::string kClamscan = "/usr/bin/clamscan";
const std::string kEicarSignature = "Upsieve.Test.EICAR.UNOFFICIAL";

// One line for the test program of Debian's clamav-testfiles: the start of its code.
const std::string kTestProgramSignature =
    "ClamAV-Test-File:0:*:bb7110400033c050508bf3535350b02940300466ac79f9ba3100780dad50ff66700e1f"
    "be3100e9e5ffb409cd21b44ccd21";

std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
         "FILE!$H+H*";
}

bool IsExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

bool AllLinesCrLf(const std::string& out) {
  if (out.empty() || out.back() != '\n') return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) return false;
  return true;
}

// A board mapped as drive D: with its work directory, and in-process runs of scan.
class ScanFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string empty_dir = tmp / "nodb";
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  void SetUp() override { testutil::MakeDirs(empty_dir); }

  std::string Work(const std::string& rel) const { return tmp / ("work/" + rel); }

  // Zips `files` (name, content) into work/ARCHIVE with Info-ZIP zip and `options`.
  void MakeZip(const std::string& archive,
               const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& options = {}) {
    std::string src = tmp / ("src-" + std::to_string(++zips_));
    testutil::MakeDirs(src);
    std::vector<std::string> argv = {kZip, "-q", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Work(archive));
    for (const auto& [name, content] : files) {
      WriteFile(src + "/" + name, content);
      argv.push_back(name);
    }
    testutil::MakeDirs(tmp / "work");
    RunResult r = testutil::Run(argv, src);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };

  // Runs scan in-process. The system database directory is an empty one, so the host's own
  // databases never change a result; `db_setting` stands for UPSIEVE_SCAN_DB.
  Outcome Scan(const std::vector<std::string>& args, const std::string& db_setting = "",
               const std::string& system_db = "") {
    scanfront::ScanRun run;
    run.sys = &sys;
    Outcome o;
    run.write_out = [&](std::string_view t) { o.out += t; };
    run.db_setting = db_setting;
    run.system_db_dir = system_db.empty() ? empty_dir : system_db;
    run.test_db_dir = kTestDb;
    o.code = scanfront::RunScan(run, args);
    return o;
  }

  bool HaveZip() const { return IsExecutable(kZip); }

 private:
  int zips_ = 0;
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// What a work directory holds, and what the scan of it must come to.
struct DirCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> files;   // plain files in work/
  std::vector<std::pair<std::string, std::string>> zipped;  // zipped into work/UP.ZIP
  std::vector<std::pair<std::string, std::string>> secret;  // added to UP.ZIP with -P
  int exit_code;
  std::vector<std::string> lines;  // each must appear in the output
};

TEST_F(ScanFixture, WorkDirectoryCases) {
  const std::string infected = ": infected by " + kEicarSignature;
  const std::vector<DirCase> cases = {
      {"plain EICAR file",
       {{"EICAR.COM", Eicar()}, {"README.TXT", "hello\r\n"}},
       {},
       {},
       1,
       {"D:\\WORK\\EICAR.COM" + infected, "Files scanned:  2", "Infected:       1"}},
      {"EICAR followed by blanks and CR LF",
       {{"TEST.TXT", Eicar() + "   \r\n"}},
       {},
       {},
       1,
       {"D:\\WORK\\TEST.TXT" + infected}},
      {"EICAR inside a zip",
       {},
       {{"eicar.com", Eicar()}, {"clean.txt", "clean"}},
       {},
       1,
       {"D:\\WORK\\UP.ZIP" + infected}},
      {"clean files and a clean zip",
       {{"A.TXT", "just text"}, {"B.EXE", "MZ not much"}},
       {{"clean.txt", "clean"}},
       {},
       0,
       {"Files scanned:  3", "Infected:       0", "Could not scan: 0"}},
      {"empty directory", {}, {}, {}, 0, {"Files scanned:  0"}},
      {"encrypted zip",
       {{"A.TXT", "just text"}},
       {},
       {{"secret.txt", "hidden"}},
       2,
       {"D:\\WORK\\UP.ZIP: could not scan: encrypted", "Could not scan: 1"}},
      {"EICAR beside an encrypted member",
       {},
       {{"eicar.com", Eicar()}},
       {{"secret.txt", "hidden"}},
       1,
       {"D:\\WORK\\UP.ZIP" + infected}},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.label);
    if ((!c.zipped.empty() || !c.secret.empty()) && !HaveZip()) continue;
    std::string work = tmp / "work";
    testutil::Run({"/bin/rm", "-rf", work});
    testutil::MakeDirs(work);
    for (const auto& [name, content] : c.files) WriteFile(Work(name), content);
    if (!c.zipped.empty()) MakeZip("UP.ZIP", c.zipped);
    if (!c.secret.empty()) MakeZip("UP.ZIP", c.secret, {"-P", "pass"});
    Outcome o = Scan({"D:\\WORK\\*.*", "/a", "/nomem", "/nopause"});
    EXPECT_EQ(o.code, c.exit_code) << o.out;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(Contains(o.out, line)) << line << "\n" << o.out;
    EXPECT_TRUE(AllLinesCrLf(o.out));
  }
}

TEST_F(ScanFixture, FileBeyondTheSizeLimitIsNotPassedAsClean) {
  // Sparse, so it costs nothing to make; the engine refuses it by its size alone.
  WriteFile(Work("BIG.BIN"), "x");
  ASSERT_EQ(truncate(Work("BIG.BIN").c_str(), 300L * 1024 * 1024), 0);
  Outcome o = Scan({"D:\\WORK\\*.*", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\BIG.BIN: could not scan: beyond the scanner's size"))
      << o.out;
}

TEST_F(ScanFixture, ArchiveNestedBeyondTheLimitIsNotPassedAsClean) {
  if (!HaveZip()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  // Twenty zips, each holding the one before, around a clean text file.
  std::string src = tmp / "nest";
  WriteFile(src + "/n0", "clean");
  std::string inner = "n0";
  for (int i = 1; i <= 20; ++i) {
    std::string outer = "n" + std::to_string(i) + ".zip";
    ASSERT_EQ(testutil::Run({kZip, "-q", "-X", "-m", outer, inner}, src).exit_code, 0);
    inner = outer;
  }
  testutil::MakeDirs(tmp / "work");
  ASSERT_EQ(rename((src + "/" + inner).c_str(), Work("DEEP.ZIP").c_str()), 0);
  Outcome o = Scan({"D:\\WORK\\*.*", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out,
                       "D:\\WORK\\DEEP.ZIP: could not scan: beyond the scanner's size or "
                       "nesting limits (Heuristics.Limits.Exceeded.MaxRecursion)"))
      << o.out;
}

TEST_F(ScanFixture, WithoutSlashAOnlyProgramAndArchiveFilesAreChecked) {
  WriteFile(Work("NOTES.TXT"), Eicar());
  WriteFile(Work("RUN.COM"), Eicar());
  Outcome o = Scan({"D:\\WORK\\*.*"});
  EXPECT_EQ(o.code, scanfront::kExitInfected);
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\RUN.COM: infected")) << o.out;
  EXPECT_FALSE(Contains(o.out, "NOTES.TXT")) << o.out;
  EXPECT_TRUE(Contains(o.out, "Skipped (not program or archive files; /a checks all): 1"));
}

TEST_F(ScanFixture, SubdirectoriesHiddenAndLongNamedFilesAreChecked) {
  WriteFile(Work("SUB/DEEPER/X.TXT"), Eicar());
  WriteFile(Work(".hidden"), Eicar());
  WriteFile(Work("a rather long name.txt"), Eicar());
  Outcome o = Scan({"D:\\WORK", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitInfected);
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\SUB\\DEEPER\\X.TXT: infected")) << o.out;
  EXPECT_TRUE(Contains(o.out, "Infected:       3")) << o.out;
  // The long name is shown by its DOS alias, never with its blanks.
  EXPECT_FALSE(Contains(o.out, "rather long")) << o.out;
}

TEST_F(ScanFixture, FifoIsNeverOpened) {
  testutil::MakeDirs(tmp / "work");
  ASSERT_EQ(mkfifo(Work("PIPE").c_str(), 0600), 0);
  WriteFile(Work("A.TXT"), "clean");
  Outcome o = Scan({"D:\\WORK\\*.*", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\PIPE: could not scan: not a regular file")) << o.out;
}

TEST_F(ScanFixture, MissingPathsCouldNotBeScanned) {
  Outcome o = Scan({"D:\\NOWHERE\\*.*", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\NOWHERE\\*.*: could not scan:")) << o.out;
  o = Scan({"D:\\GONE.EXE", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\GONE.EXE: could not scan: file not found")) << o.out;
}

TEST_F(ScanFixture, DatabaseChoice) {
  WriteFile(Work("EICAR.COM"), Eicar());
  std::string own = tmp / "own";
  WriteFile(own + "/testprog.ndb", kTestProgramSignature + "\n");
  std::string broken = tmp / "broken";
  WriteFile(broken + "/main.ndb", "this is no signature line\n");

  // The shipped test signatures, when nothing else is there; the run says so.
  Outcome o = Scan({"D:\\WORK\\*.*", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitInfected);
  EXPECT_TRUE(Contains(o.out, "only test signatures are loaded")) << o.out;

  // The setting is used alone: its signatures know nothing of EICAR.
  o = Scan({"D:\\WORK\\*.*", "/a"}, own);
  EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
  EXPECT_TRUE(Contains(o.out, "1 signature loaded from " + own)) << o.out;
  EXPECT_FALSE(Contains(o.out, "only test signatures")) << o.out;

  // A system directory holding a database is used in preference to the test signatures.
  o = Scan({"D:\\WORK\\*.*", "/a"}, "", own);
  EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
  EXPECT_TRUE(Contains(o.out, "loaded from " + own)) << o.out;

  // No database in the named directory: nothing is scanned and the reason is given.
  o = Scan({"D:\\WORK\\*.*", "/a"}, empty_dir);
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan);
  EXPECT_TRUE(Contains(o.out, "no signature database could be loaded from " + empty_dir)) << o.out;
  EXPECT_FALSE(Contains(o.out, "EICAR.COM")) << o.out;

  // An installed database that will not load is an error, not a reason to fall back.
  o = Scan({"D:\\WORK\\*.*", "/a"}, "", broken);
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan);
  EXPECT_TRUE(Contains(o.out, "could not be loaded")) << o.out;
  EXPECT_FALSE(Contains(o.out, "only test signatures")) << o.out;
}

TEST(ScanArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool all_files;
    std::vector<std::string> patterns;
  };
  const std::vector<Case> cases = {
      {{"D:\\BBS\\upsieve\\*.*", "/a", "/nomem", "/nopause"},
       true,
       true,
       {"D:\\BBS\\upsieve\\*.*"}},
      {{"/A", "/NoMem", "X\\*.*"}, true, true, {"X\\*.*"}},
      {{"/tmp/work/*.*"}, true, false, {"/tmp/work/*.*"}},
      {{"A", "B"}, true, false, {"A", "B"}},
      {{"X\\*.*", "/sub"}, false, false, {}},
      {{"/a"}, false, false, {}},
      {{}, false, false, {}},
  };
  for (const Case& c : cases) {
    scanfront::ScanOptions options;
    std::string error;
    bool ok = scanfront::ParseScanArgs(c.args, &options, &error);
    EXPECT_EQ(ok, c.ok) << (c.args.empty() ? "(none)" : c.args[0]);
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.all_files, c.all_files);
    EXPECT_EQ(options.patterns, c.patterns);
  }
}

TEST(ScanClassify, Table) {
  using scanfront::Verdict;
  const std::vector<std::pair<std::string, Verdict>> cases = {
      {"Heuristics.Encrypted.Zip", Verdict::kCouldNotScan},
      {"Heuristics.Encrypted.RAR", Verdict::kCouldNotScan},
      {"Heuristics.Limits.Exceeded.MaxFileSize", Verdict::kCouldNotScan},
      {"Heuristics.Limits.Exceeded.MaxRecursion", Verdict::kCouldNotScan},
      {"Win.Test.EICAR_HDB-1", Verdict::kInfected},
      {"Heuristics.Phishing.Email.SpoofedDomain", Verdict::kInfected},
  };
  for (const auto& [name, verdict] : cases) {
    EXPECT_EQ(scanfront::ClassifyDetection(name), verdict) << name;
  }
}

// The built program, as UPSIEVE's scan command runs it, finding its test signatures from
// build/bin.
TEST(ScanProgram, RunsFromTheBuildDirectory) {
  TempDir tmp;
  WriteFile(tmp / "work/EICAR.COM", Eicar());
  WriteFile(tmp / "work/CLEAN.TXT", "clean");
  std::string drives = "UPSIEVE_DRIVES=D=" + tmp.path();
  RunResult r = testutil::Run({testutil::Bin("scan"), "D:\\work\\*.*", "/a", "/nomem", "/nopause"},
                              tmp.path(), "", {drives});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "D:\\work\\EICAR.COM: infected by ")) << r.out;
  EXPECT_TRUE(AllLinesCrLf(r.out)) << r.out;
  testutil::MakeDirs(tmp / "nodb");
  r = testutil::Run({testutil::Bin("scan"), "D:\\work\\*.*", "/a"}, tmp.path(), "",
                    {drives, "UPSIEVE_SCAN_DB=" + (tmp / "nodb")});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "no signature database")) << r.out;
  r = testutil::Run({testutil::Bin("scan"), "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "Usage: scan")) << r.out;
}

// Findings per host file name: the signature, or "could not scan".
using Findings = std::map<std::string, std::string>;
const char kNotScanned[] = "(could not scan)";

// Every file of Debian's clamav-testfiles holds the test program, packed or archived in some
// way; with the same one-line signature, scan finds exactly what clamscan finds.
TEST_F(ScanFixture, FindsTheTestProgramWhereClamscanDoes) {
  if (!IsExecutable(kClamscan) || !testutil::Exists(kTestFiles + "/clam.exe")) {
    GTEST_SKIP() << "clamscan or clamav-testfiles is not installed";
  }
  std::string db = tmp / "db";
  WriteFile(db + "/testprog.ndb", kTestProgramSignature + "\n");

  // clamscan with the alerts that scan turns into "could not scan".
  RunResult r = testutil::Run({kClamscan, "--no-summary", "--stdout", "-d", db, "--alert-encrypted",
                               "--alert-exceeds-max", kTestFiles});
  Findings clam;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string found = " FOUND";
    if (!line.ends_with(found)) continue;
    std::size_t colon = line.rfind(": ");
    std::string path = line.substr(0, colon);
    std::string sig = line.substr(colon + 2, line.size() - colon - 2 - found.size());
    clam[path.substr(path.rfind('/') + 1)] =
        scanfront::ClassifyDetection(sig) == scanfront::Verdict::kInfected ? sig : kNotScanned;
  }
  ASSERT_FALSE(clam.empty()) << r.out << r.err;

  dos::System files = dos::MakeSystem("T=" + kTestFiles, tmp.path());
  scanfront::ScanRun run;
  run.sys = &files;
  std::string out;
  run.write_out = [&](std::string_view t) { out += t; };
  run.db_setting = db;
  int code = scanfront::RunScan(run, {"T:\\*.*", "/a"});
  EXPECT_EQ(code, scanfront::kExitInfected) << out;
  Findings ours;
  std::istringstream our_lines(out);
  for (std::string line; std::getline(our_lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string shown, finding;
    if (std::size_t at = line.find(": infected by "); at != std::string::npos) {
      shown = line.substr(0, at);
      finding = line.substr(at + 14);
    } else if (std::size_t at2 = line.find(": could not scan: "); at2 != std::string::npos) {
      shown = line.substr(0, at2);
      finding = kNotScanned;
    } else {
      continue;
    }
    std::string host;
    ASSERT_EQ(dos::ResolvePath(files, shown, &host), dos::kOk) << shown;
    ours[host.substr(host.rfind('/') + 1)] = finding;
  }
  EXPECT_EQ(ours, clam);
  EXPECT_TRUE(Contains(out, "Files scanned:  " + std::to_string(clam.size()))) << out;

  // Checked one at a time, the report is the same, line for line.
  scanfront::ScanRun serial;
  serial.sys = &files;
  std::string serial_out;
  serial.write_out = [&](std::string_view t) { serial_out += t; };
  serial.db_setting = db;
  serial.threads = 1;
  EXPECT_EQ(scanfront::RunScan(serial, {"T:\\*.*", "/a"}), code);
  EXPECT_EQ(serial_out, out);
}

}  // namespace
