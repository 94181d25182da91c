// scan on real files in temporary directories, with the shipped test signatures or a database
// written by the test. The EICAR test file is put together at run time, so the source never
// holds it in one piece; archives are made by Info-ZIP zip.
#include <clamav.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/identity.h"
#include "tests/support/testutil.h"
#include "tests/tools/scan/office_fixture.h"
#include "tools/scan/clamd.h"
#include "tools/scan/office.h"
#include "tools/scan/scan_core.h"

namespace {

using officefixture::CompoundFile;
using officefixture::CurrentUserStream;
using officefixture::WordStream;
using officefixture::WorkbookStream;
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
    Outcome o;
    o.code = ScanWriting(
        args, [&](std::string_view t) { o.out += t; }, db_setting, system_db);
    return o;
  }

  // The same, with what scan prints going to `write_out`; returns the exit code.
  int ScanWriting(const std::vector<std::string>& args,
                  std::function<void(std::string_view)> write_out,
                  const std::string& db_setting = "", const std::string& system_db = "") {
    scanfront::ScanRun run;
    run.sys = &sys;
    run.write_out = std::move(write_out);
    run.db_setting = db_setting;
    run.system_db_dir = system_db.empty() ? empty_dir : system_db;
    run.test_db_dir = kTestDb;
    run.default_clamd = tmp / "no-daemon.sock";  // never the host's own daemon
    run.max_file_size = max_file_size;
    run.max_scan_size = max_scan_size;
    return scanfront::RunScan(run, args);
  }

  // The engine's limits for the in-process runs; small ones keep the cases fast.
  std::uint64_t max_file_size = scanfront::kDefaultMaxFileSize;
  std::uint64_t max_scan_size = scanfront::kDefaultMaxScanSize;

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
  // Sparse, so it costs nothing to make; it is refused by its size alone.
  WriteFile(Work("BIG.BIN"), "x");
  ASSERT_EQ(truncate(Work("BIG.BIN").c_str(), scanfront::kDefaultMaxFileSize + 1), 0);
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

// Listed files stay open until their lines are printed. An output that fails part way (its
// writer throws) leaves every one of them closed, those not reported yet too.
TEST_F(ScanFixture, OutputThatFailsPartWayLeavesNoListedFileOpen) {
  for (const char* name : {"A.COM", "B.COM", "C.COM", "D.COM"}) WriteFile(Work(name), Eicar());
  // A first run settles what the layer keeps open for the next (its directory cache).
  ASSERT_EQ(Scan({"D:\\WORK\\*.*"}).code, scanfront::kExitInfected);
  const int before = testutil::OpenDescriptors();
  struct OutputFailed {};
  auto failing = [](std::string_view text) {
    if (text.find(": infected by ") != std::string_view::npos) throw OutputFailed{};
  };
  EXPECT_THROW(ScanWriting({"D:\\WORK\\*.*"}, failing), OutputFailed);
  EXPECT_EQ(testutil::OpenDescriptors(), before);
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
                              tmp.path(), "", {drives, "UPSIEVE_CLAMD=none"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "D:\\work\\EICAR.COM: infected by ")) << r.out;
  EXPECT_TRUE(AllLinesCrLf(r.out)) << r.out;
  testutil::MakeDirs(tmp / "nodb");
  r = testutil::Run({testutil::Bin("scan"), "D:\\work\\*.*", "/a"}, tmp.path(), "",
                    {drives, "UPSIEVE_SCAN_DB=" + (tmp / "nodb"), "UPSIEVE_CLAMD=none"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "no signature database")) << r.out;
  r = testutil::Run({testutil::Bin("scan"), "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "Usage: scan")) << r.out;
}

// The engine makes a temporary directory for every check, in TMPDIR (or a worker's own
// directory there); when it cannot, it gives up before looking and still answers clean. Such
// a file is never passed: with the file checked in scan's own process, and with more files
// than one, when worker processes would check them.
TEST(ScanProgram, AFileTheEngineCouldNotMakeTemporaryFilesForIsNotPassed) {
  TempDir tmp;
  WriteFile(tmp / "not-a-directory", "a file");
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"TMPDIR missing", tmp / "missing"},
      {"TMPDIR a file", tmp / "not-a-directory"},
  };
  const std::vector<std::vector<std::string>> listings = {{"EICAR.COM"},
                                                          {"EICAR.COM", "CLEAN.TXT", "OTHER.TXT"}};
  for (const auto& [label, base] : bases) {
    for (const std::vector<std::string>& names : listings) {
      SCOPED_TRACE(label + ", " + std::to_string(names.size()) + " file(s)");
      testutil::Run({"/bin/rm", "-rf", tmp / "work"});
      for (const std::string& name : names) {
        WriteFile(tmp / ("work/" + name), name == "EICAR.COM" ? Eicar() : "clean " + name);
      }
      RunResult r =
          testutil::Run({testutil::Bin("scan"), "D:\\work\\*.*", "/a"}, tmp.path(), "",
                        {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none", "TMPDIR=" + base});
      EXPECT_EQ(r.exit_code, scanfront::kExitCouldNotScan) << r.out << r.err;
      for (const std::string& name : names) {
        EXPECT_TRUE(Contains(
            r.out, "D:\\work\\" + name + ": could not scan: the scan engine did not look at it"))
            << name << "\n"
            << r.out;
      }
      EXPECT_TRUE(Contains(r.out, "Could not scan: " + std::to_string(names.size()))) << r.out;
    }
  }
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
  run.clamd_setting = "none";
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
  serial.clamd_setting = "none";
  serial.workers = 1;
  EXPECT_EQ(scanfront::RunScan(serial, {"T:\\*.*", "/a"}), code);
  EXPECT_EQ(serial_out, out);
}

}  // namespace

namespace {

// A file of `size` bytes: zeros, then the EICAR test file at the very end.
void WriteEicarAfterZeros(const std::string& path, std::size_t size) {
  std::string eicar = Eicar();
  std::string data(size - eicar.size(), '\0');
  WriteFile(path, data + eicar);
}

// A database at `dir` with one signature for the EICAR test file anywhere in a file (the shipped
// one matches it only at the start, as the test file is meant to be used).
const std::string kAnywhereSignature = "Upsieve.Test.EICAR.Anywhere.UNOFFICIAL";
void WriteAnywhereDatabase(const std::string& dir) {
  std::string hex;
  for (unsigned char c : Eicar()) {
    const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  WriteFile(dir + "/anywhere.ndb", "Upsieve.Test.EICAR.Anywhere:0:*:" + hex + "\n");
}

}  // namespace

// Content that the engine does not read to its end could not be checked, whatever the
// container: an unpacker that cuts a member at the size limit raises no alert of its own.
TEST_F(ScanFixture, PartsCutAtTheSizeLimitCouldNotBeScanned) {
  if (!HaveZip()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  max_file_size = 1 << 20;
  max_scan_size = 8 << 20;
  WriteAnywhereDatabase(tmp / "anywhere");
  std::string src = tmp / "cut";
  const std::size_t over = (1 << 20) + 4096;
  WriteEicarAfterZeros(src + "/over.bin", over);
  WriteEicarAfterZeros(src + "/under.bin", (1 << 20) - 4096);
  WriteFile(src + "/clean.txt", std::string((1 << 20) + 4096, 'c'));
  struct Case {
    std::string label;
    std::vector<std::string> command;  // run in src, makes OUT
    int exit_code;
    std::string line;
  };
  const std::string cut = ": could not scan: beyond the scanner's size or nesting limits";
  const std::vector<Case> cases = {
      {"zip member past the limit, EICAR at its end",
       {kZip, "-q", "-X", "OUT.BIN", "over.bin"},
       2,
       "D:\\WORK\\OUT" + cut},
      {"clean zip member past the limit",
       {kZip, "-q", "-X", "OUT.BIN", "clean.txt"},
       2,
       "D:\\WORK\\OUT" + cut},
      {"zip member within the limit, EICAR at its end",
       {kZip, "-q", "-X", "OUT.BIN", "under.bin"},
       1,
       "D:\\WORK\\OUT: infected by " + kAnywhereSignature},
      {"gzip tar past the limit",
       {"/bin/tar", "czf", "OUT.BIN", "over.bin"},
       2,
       "D:\\WORK\\OUT" + cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::Run({"/bin/rm", "-rf", tmp / "work", src + "/OUT.BIN"});
    ASSERT_EQ(testutil::Run(c.command, src).exit_code, 0);
    testutil::MakeDirs(tmp / "work");
    ASSERT_EQ(rename((src + "/OUT.BIN").c_str(), Work("OUT").c_str()), 0);
    // The same archive twice: the engine's memory of clean content must not hide the second.
    ASSERT_EQ(testutil::Run({"/bin/cp", Work("OUT"), Work("COPY")}).exit_code, 0);
    Outcome o = Scan({"D:\\WORK\\*.*", "/a"}, tmp / "anywhere");
    EXPECT_EQ(o.code, c.exit_code) << o.out;
    EXPECT_TRUE(Contains(o.out, c.line)) << o.out;
    std::string copy_line = c.line;
    copy_line.replace(copy_line.find("OUT"), 3, "COPY");
    EXPECT_TRUE(Contains(o.out, copy_line)) << o.out;
  }
}

// The fault as it was found, with the program as UPSIEVE runs it: the EICAR test file after
// 100 MB of padding in one zip member was passed as clean.
TEST(ScanProgram, EicarAfterHundredMegabytesInAZipMemberIsNotPassed) {
  if (!IsExecutable(kZip)) GTEST_SKIP() << "Info-ZIP zip is not installed";
  TempDir tmp;
  WriteEicarAfterZeros(tmp / "src/padded.bin", (100 << 20) + 4096);
  testutil::MakeDirs(tmp / "work");
  ASSERT_EQ(
      testutil::Run({kZip, "-q", "-X", tmp / "work/UP.ZIP", "padded.bin"}, tmp / "src").exit_code,
      0);
  WriteAnywhereDatabase(tmp / "db");
  RunResult r = testutil::Run(
      {testutil::Bin("scan"), "D:\\work\\*.*", "/a"}, tmp.path(), "",
      {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + (tmp / "db")});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "D:\\work\\UP.ZIP: infected by " + kAnywhereSignature)) << r.out;
}

// The system's databases sit at a host path; moving drive C: must not hide them.
TEST_F(ScanFixture, SystemDatabaseIsFoundWhenDriveCIsMoved) {
  std::string sysdb = tmp / "sysdb";
  WriteFile(sysdb + "/testprog.ndb", kTestProgramSignature + "\n");
  WriteFile(tmp / "bbs/work/EICAR.COM", Eicar());
  sys = dos::MakeSystem("C=" + (tmp / "bbs"), tmp / "bbs");
  Outcome o = Scan({"C:\\WORK\\*.*", "/a"}, "", sysdb);
  EXPECT_TRUE(Contains(o.out, "1 signature loaded from " + sysdb)) << o.out;
  EXPECT_FALSE(Contains(o.out, "only test signatures")) << o.out;
  // The system's signatures alone are loaded: they know nothing of EICAR.
  EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
}

TEST(ScanOffice, EncryptionMarksTable) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> streams;
    bool encrypted;
  };
  const std::string info(200, 'i'), package(5000, 'p');
  const std::vector<Case> cases = {
      {"Office 2007+ encrypted package",
       {{"EncryptionInfo", info}, {"EncryptedPackage", package}},
       true},
      {"Word, encrypted", {{"WordDocument", WordStream(true)}}, true},
      {"Word, plain", {{"WordDocument", WordStream(false)}}, false},
      {"Word, encrypted, in the mini stream",
       {{"WordDocument", WordStream(true).substr(0, 512)}},
       true},
      {"Excel, FILEPASS", {{"Workbook", WorkbookStream(true)}}, true},
      {"Excel 5, FILEPASS", {{"Book", WorkbookStream(true)}}, true},
      {"Excel, plain", {{"Workbook", WorkbookStream(false)}}, false},
      {"PowerPoint, encrypted",
       {{"Current User", CurrentUserStream(true)}, {"PowerPoint Document", package}},
       true},
      {"PowerPoint, plain",
       {{"Current User", CurrentUserStream(false)}, {"PowerPoint Document", package}},
       false},
      {"other streams only", {{"Contents", package}, {"Data", info}}, false},
  };
  for (const Case& c : cases) {
    std::string file = CompoundFile(c.streams);
    EXPECT_EQ(scanfront::IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(file.data()),
                                               file.size()),
              c.encrypted)
        << c.label;
  }
  // Damaged and foreign input: never a crash, never a mark.
  std::string file = CompoundFile({{"WordDocument", WordStream(true)}});
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{8}, std::size_t{511}, std::size_t{1024}, file.size() - 1}) {
    std::string part = file.substr(0, cut);
    scanfront::IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(part.data()),
                                     part.size());
  }
  std::string looped = file;
  looped[512 + 4] = 1;  // the directory's chain points at itself
  looped[512 + 5] = looped[512 + 6] = looped[512 + 7] = 0;
  scanfront::IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(looped.data()),
                                   looped.size());
  EXPECT_FALSE(scanfront::IsEncryptedOfficeFile(nullptr, 0));
}

// Encrypted documents are files that could not be checked, as encrypted archives are.
TEST_F(ScanFixture, EncryptedDocumentsCouldNotBeScanned) {
  struct Case {
    std::string label;
    std::string name;
    std::string content;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"encrypted PDF", "SECRET.PDF", scanfront::EncryptedPdfProbe(), 2},
      {"encrypted Office 2007+ document", "SECRET.DOC",
       CompoundFile({{"EncryptionInfo", std::string(200, 'i')},
                     {"EncryptedPackage", std::string(5000, 'p')}}),
       2},
      {"encrypted Word document", "SECRET.DOC", CompoundFile({{"WordDocument", WordStream(true)}}),
       2},
      {"plain Word document", "PLAIN.DOC", CompoundFile({{"WordDocument", WordStream(false)}}), 0},
      {"encrypted Excel workbook", "SECRET.XLS", CompoundFile({{"Workbook", WorkbookStream(true)}}),
       2},
      {"encrypted PowerPoint file", "SECRET.PPT",
       CompoundFile({{"Current User", CurrentUserStream(true)},
                     {"PowerPoint Document", std::string(5000, 'p')}}),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::Run({"/bin/rm", "-rf", tmp / "work"});
    WriteFile(Work(c.name), c.content);
    Outcome o = Scan({"D:\\WORK\\*.*", "/a"});
    EXPECT_EQ(o.code, c.exit_code) << o.out;
    if (c.exit_code == 2) {
      EXPECT_TRUE(Contains(o.out, "D:\\WORK\\" + c.name + ": could not scan: encrypted")) << o.out;
    }
    if (c.exit_code == 2 && HaveZip()) {
      // Inside an archive as well.
      testutil::Run({"/bin/rm", "-rf", tmp / "work"});
      MakeZip("UP.ZIP", {{c.name, c.content}});
      o = Scan({"D:\\WORK\\*.*", "/a"});
      EXPECT_EQ(o.code, 2) << o.out;
      EXPECT_TRUE(Contains(o.out, "D:\\WORK\\UP.ZIP: could not scan: encrypted")) << o.out;
    }
  }
}

namespace {

// Makes a Unix socket file at `path` (the socket itself closes again; the entry stays).
bool MakeSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Every listed entry is opened without following links and without waiting on it; only a
// regular file is read. Each kind runs the program under a timeout: a hang is a failure.
TEST(ScanProgram, EntriesThatAreNoRegularFilesCouldNotBeScanned) {
  TempDir tmp;
  WriteFile(tmp / "elsewhere/EICAR.COM", Eicar());
  ASSERT_EQ(mkfifo((tmp / "elsewhere/fifo").c_str(), 0600), 0);
  struct Case {
    std::string label;
    std::function<bool(const std::string&)> make;  // makes the entry at the path
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"link to a FIFO",
       [&](const std::string& p) {
         return symlink((tmp / "elsewhere/fifo").c_str(), p.c_str()) == 0;
       }},
      {"link to a directory",
       [&](const std::string& p) { return symlink((tmp / "elsewhere").c_str(), p.c_str()) == 0; }},
      {"link to a device",
       [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
      {"link to an infected file",
       [&](const std::string& p) {
         return symlink((tmp / "elsewhere/EICAR.COM").c_str(), p.c_str()) == 0;
       }},
      {"dangling link",
       [](const std::string& p) { return symlink("/nonexistent", p.c_str()) == 0; }},
      {"socket", [](const std::string& p) { return MakeSocketFile(p); }},
      {"character device (root only)",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string work = tmp / "work";
    testutil::Run({"/bin/rm", "-rf", work});
    WriteFile(work + "/CLEAN.TXT", "clean");
    if (!c.make(work + "/ENTRY.EXE")) {
      std::cout << "skipped: " << c.label << " cannot be made here\n";
      continue;
    }
    RunResult r =
        testutil::Run({"/usr/bin/timeout", "20", testutil::Bin("scan"), "D:\\work\\*.*", "/a"},
                      tmp.path(), "", {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none"});
    EXPECT_EQ(r.exit_code, 2) << r.out;  // 124 would be the timeout
    EXPECT_TRUE(Contains(r.out, "D:\\work\\ENTRY.EXE: could not scan: not a regular file"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Files scanned:  1")) << r.out;
  }
  // Asked for by its own name, a link is refused as well.
  testutil::Run({"/bin/rm", "-f", tmp / "work/ENTRY.EXE"});
  ASSERT_EQ(symlink((tmp / "elsewhere/fifo").c_str(), (tmp / "work/ENTRY.EXE").c_str()), 0);
  RunResult r =
      testutil::Run({"/usr/bin/timeout", "20", testutil::Bin("scan"), "D:\\work\\ENTRY.EXE", "/a"},
                    tmp.path(), "", {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "D:\\work\\ENTRY.EXE: could not scan: not a regular file")) << r.out;
}

namespace {

// Runs `script` under sh in a mount namespace of its own, where it may mount a private tmpfs
// on its first argument, `mount_dir`; its second is the scan program, its third the test's
// directory, which is drive D:. `db` is the signature database. The script exits with 99 when
// it cannot mount.
RunResult InPrivateMounts(const TempDir& tmp, const std::string& mount_dir,
                          const std::string& script, const std::string& db) {
  testutil::MakeDirs(mount_dir);
  return testutil::Run(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
       mount_dir, testutil::Bin("scan"), tmp.path()},
      tmp.path(), "",
      {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + db});
}

// With the engine's temporary directory on a full file system, libclamav answers clean for
// files it could not unpack (for a help file and a mail without a word): they could not be
// scanned. With room, the same files are found infected. Needs a private tmpfs (root and mount
// namespaces).
TEST(ScanProgram, AFullTemporaryDirectoryIsNeverPassedAsClean) {
  if (!testutil::Exists(kTestFiles + "/clam.chm")) {
    GTEST_SKIP() << "clamav-testfiles is not installed";
  }
  TempDir tmp;
  WriteFile(tmp / "db/testprog.ndb", kTestProgramSignature + "\n");
  testutil::MakeDirs(tmp / "work");
  for (const auto& [from, to] : {std::pair{"clam.chm", "CLAM.CHM"},
                                 {"clam.mail", "CLAM.EML"},
                                 {"clam.exe.mbox.uu", "MBOX.EML"}}) {
    ASSERT_EQ(testutil::Run({"/bin/cp", kTestFiles + "/" + from, tmp / (std::string("work/") + to)})
                  .exit_code,
              0);
  }
  // Each file alone (checked in scan's own process), then all at once (in worker processes),
  // first with the temporary directory full, then with a roomy one.
  std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99\n"
      "cat /dev/zero > \"$1/fill\" 2>/dev/null\n"
      "for t in \"$1\" \"$3\"; do\n"
      "  for f in CLAM.CHM CLAM.EML MBOX.EML '*.*'; do\n"
      "    TMPDIR=\"$t\" \"$2\" \"D:\\\\work\\\\$f\" /a > \"$3/out\"; c=$?\n"
      "    echo \"$c $(grep -c 'could not scan: ' \"$3/out\") $(grep -c 'infected by ' "
      "\"$3/out\")\"\n"
      "  done\n"
      "done\n";
  RunResult r = InPrivateMounts(tmp, tmp / "full", script, tmp / "db");
  if (r.exit_code == 99 || r.out.empty()) GTEST_SKIP() << "no private tmpfs here: " << r.err;
  EXPECT_EQ(r.out,
            "2 1 0\n2 1 0\n2 1 0\n2 3 0\n"   // full: could not scan, never clean
            "1 0 1\n1 0 1\n1 0 1\n1 0 3\n")  // roomy: infected, as before
      << r.err;
}

// A temporary directory with less room than the default scan size limit: every file could not
// be scanned, and the report names the setting; with the limit lowered below the room, the
// same file is found infected, and a file past the lowered limit could not be scanned. A
// setting out of its range is named and the default kept. Needs a private tmpfs.
TEST(ScanProgram, ALowerScanSizeLimitFitsASmallTemporaryDirectory) {
  TempDir tmp;
  testutil::MakeDirs(tmp / "work");
  WriteFile(tmp / "work/EICAR.COM", Eicar());
  WriteFile(tmp / "work/BIG.DAT", std::string(3 << 20, 'b'));
  std::string script =
      "mount -t tmpfs -o size=8m tmpfs \"$1\" || exit 99\n"
      "for limit in '' 4M 4096M; do\n"
      "  UPSIEVE_SCAN_MAXSCANSIZE=$limit TMPDIR=\"$1\" \"$2\" 'D:\\work\\*.*' /a > \"$3/out\"\n"
      "  echo \"$? $(grep -c 'could not scan: ' \"$3/out\") $(grep -c 'infected by ' \"$3/out\")"
      " $(grep -c 'UPSIEVE_SCAN_MAXSCANSIZE' \"$3/out\")\"\n"
      "done\n"
      "UPSIEVE_SCAN_MAXSCANSIZE=2M TMPDIR=\"$1\" \"$2\" 'D:\\work\\BIG.DAT' /a\n";
  RunResult r = InPrivateMounts(tmp, tmp / "small", script, kTestDb);
  if (r.exit_code == 99 || r.out.empty()) GTEST_SKIP() << "no private tmpfs here: " << r.err;
  EXPECT_TRUE(
      r.out.starts_with("2 2 0 2\n"    // no setting: nothing fits; the setting named
                        "1 0 1 0\n"    // 4M: scanned, the EICAR file found
                        "2 2 0 3\n"))  // out of range: named, the default kept
      << r.out << r.err;
  EXPECT_NE(r.out.find("D:\\work\\BIG.DAT: could not scan: beyond the scanner's size or nesting "
                       "limits (larger than 2 MB)"),
            std::string::npos)
      << r.out;
}

TEST(ScanEngineMessages, TemporaryFileFailuresTable) {
  // libclamav's own texts, as it gives them through its message callback.
  const std::pair<const char*, bool> cases[] = {
      {"cli_writen: write error: No space left on device", true},
      {"Can't create temporary directory", true},
      {"cli_gentempfd_with_prefix: Can't create temporary file /tmp/x: No space left on device",
       true},
      {"cli_magic_scan: Can't create tmp sub-directory for scan: /tmp/x.", true},
      {"fileblobAddData: Can't write 512 bytes to temporary file /tmp/x", true},
      {"cli_scanscript: Can't generate temporary file/descriptor", true},
      {"cli_unlink: unlink failure for /tmp/x", true},
      {"Can't unlink file /tmp/x", true},
      {"fmap_dump_to_file: failed to generate temporary file.", true},
      {"cli_loaddb: Malformed database", false},
      {"Can't allocate memory", false},
  };
  for (const auto& [text, failure] : cases) {
    EXPECT_EQ(scanfront::IsTemporaryFileFailure(text), failure) << text;
  }
}

// A check's upload, named on the command line, is scanned only while it is the file the check
// recorded; one renamed over since could not be scanned as the caller's, and files beside it
// are scanned as ever.
TEST_F(ScanFixture, TheChecksUploadIsScannedOnlyAsRecorded) {
  testutil::MakeDirs(tmp / "work");
  WriteFile(Work("README.TXT"), "clean\r\n");
  const std::string upload = tmp / "UP.ZIP";
  WriteFile(upload, "the caller's bytes");
  dos::FileIdentity recorded;
  ASSERT_EQ(dos::IdentifyFileAt(upload, &recorded), dos::kOk);
  dos::ShareUploadIdentity(upload, recorded, "");
  Outcome o = Scan({"D:\\WORK\\*.*", "D:\\UP.ZIP", "/a"});
  EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;

  WriteFile(tmp / "OTHER", Eicar());
  ASSERT_EQ(rename((tmp / "OTHER").c_str(), upload.c_str()), 0);
  o = Scan({"D:\\WORK\\*.*", "D:\\UP.ZIP", "/a"});
  dos::ShareUploadIdentity("", {}, "");
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(Contains(o.out,
                       "D:\\UP.ZIP: could not scan: the upload changed since it was "
                       "checked: another file is at its name"))
      << o.out;
  EXPECT_TRUE(Contains(o.out, "Infected:       0")) << "its bytes were never judged: " << o.out;
}

}  // namespace
