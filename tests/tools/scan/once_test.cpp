// Each byte read once: an upload and the files taken out of it checked in one run, the checking
// processes started once for the whole run, and as many files open at once as the descriptor
// limit leaves room for. The EICAR test file is put together at run time.
#include <clamav.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "tools/scan/scan_core.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;

const std::string kZip = "/usr/bin/zip";
const std::string kTestDb = std::string(UPSIEVE_SOURCE_DIR) + "/tools/scan/testdb";

std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
         "FILE!$H+H*";
}

std::string Text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(rng()) + " of a text\r\n";
  return text.substr(0, size);
}

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Every file or part the engine really scans goes through its pre-scan callback (what it
// passes over never does), which writes a byte here: a pipe the checking processes inherit.
int scans_pipe = -1;
cl_error_t CountScan(int /*fd*/, const char* /*type*/, void* /*context*/) {
  if (write(scans_pipe, "s", 1) != 1) std::abort();
  return CL_CLEAN;
}

using Files = std::vector<std::pair<std::string, std::string>>;

class OnceBoard : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  void SetUp() override {
    if (access(kZip.c_str(), X_OK) != 0) GTEST_SKIP() << "Info-ZIP zip is not installed";
  }

  // The upload D:\UP.ZIP of `members` (and `secret` ones, encrypted), and the work directory
  // D:\WORK with `files`.
  void Make(const Files& members, const Files& secret, const Files& files) {
    testutil::Run({"/bin/rm", "-rf", tmp / "work", tmp / "src", tmp / "UP.ZIP"});
    testutil::MakeDirs(tmp / "work");
    for (const auto& [name, content] : files) WriteFile(tmp / ("work/" + name), content);
    for (const auto& [list, options] :
         {std::pair{members, std::vector<std::string>{}},
          std::pair{secret, std::vector<std::string>{"-P", "secret"}}}) {
      if (list.empty()) continue;
      testutil::MakeDirs(tmp / "src");
      std::vector<std::string> argv = {kZip, "-q", "-X"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(tmp / "UP.ZIP");
      for (const auto& [name, content] : list) {
        WriteFile(tmp / ("src/" + name), content);
        argv.push_back(name);
      }
      ASSERT_EQ(testutil::Run(argv, tmp / "src").exit_code, 0);
    }
  }

  struct Outcome {
    int code = -1;
    std::string out;
    int scans = 0;  // files and parts the engine scanned
  };

  // Checks `patterns` in-process in `workers` processes and counts the engine's scans.
  Outcome Scan(const std::vector<std::string>& patterns, unsigned workers) {
    Outcome o;
    scanfront::ScanRun run;
    run.sys = &sys;
    run.write_out = [&](std::string_view t) { o.out += t; };
    run.db_setting = kTestDb;
    run.clamd_setting = "none";
    run.workers = workers;
    if (!scanfront::ChooseEngine(run)) {
      ADD_FAILURE() << o.out;
      return o;
    }
    cl_engine_set_clcb_pre_scan(run.engine.get(), CountScan);
    int counted[2];
    if (pipe2(counted, O_CLOEXEC) != 0) std::abort();
    scans_pipe = counted[1];
    std::vector<std::string> args = patterns;
    args.push_back("/a");
    scanfront::ScanOptions options;
    std::string error;
    EXPECT_TRUE(scanfront::ParseScanArgs(args, &options, &error)) << error;
    for (const std::string& p : options.patterns) scanfront::ScanPattern(run, options, p);
    run.pool.reset();  // the workers end, and their ends of the pipe with them
    close(counted[1]);
    char buffer[256];
    for (ssize_t n; (n = read(counted[0], buffer, sizeof buffer)) > 0;) o.scans += n;
    close(counted[0]);
    scanfront::PrintSummary(run);
    o.code = run.files_infected > 0      ? scanfront::kExitInfected
             : run.files_not_scanned > 0 ? scanfront::kExitCouldNotScan
                                         : scanfront::kExitClean;
    return o;
  }
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The upload and the work directory, checked in either order, in one process and in two: the
// same bytes met a second time are read by the engine only when their first check was not
// clean, and every verdict is the one each file gets on its own.
TEST_F(OnceBoard, BytesFoundCleanAreNotScannedAgainAndNothingElseIsPassedOver) {
  const std::string text = Text(20000, 1), binary = Random(30000, 2);
  const std::string infected_text = Eicar() + Text(20000 - 68, 3);
  struct Case {
    std::string label;
    Files members, secret, files;
    int code;
    std::vector<std::string> lines;
    // The engine's scans spared by what it found clean before, upload first and files first.
    int spared_upload_first, spared_files_first;
  };
  const std::vector<Case> cases = {
      {"the files taken out of a clean upload",
       {{"A.TXT", text}, {"B.BIN", binary}},
       {},
       {{"A.TXT", text}, {"B.BIN", binary}},
       0,
       {"Files scanned:  3"},
       2,
       2},
      {"a member that differs from the file of its name beside it",
       {{"A.TXT", infected_text}, {"B.BIN", binary}},
       {},
       {{"A.TXT", text}, {"B.BIN", binary}},
       1,
       {"D:\\UP.ZIP: infected by "},
       0,
       0},
      {"an infected file is never taken as known",
       {{"E.COM", Eicar() + Text(4000, 4)}},
       {},
       {{"E.COM", Eicar() + Text(4000, 4)}},
       1,
       {"D:\\UP.ZIP: infected by ", "D:\\WORK\\E.COM: infected by "},
       0,
       0},
      {"nothing of an upload that could not be checked is taken as known",
       {{"A.TXT", text}},
       {{"S.TXT", Text(3000, 5)}},
       {{"A.TXT", text}},
       2,
       {"D:\\UP.ZIP: could not scan: "},
       0,
       1},
  };
  for (const Case& c : cases) {
    Make(c.members, c.secret, c.files);
    for (unsigned workers : {1u, 2u}) {
      for (bool upload_first : {true, false}) {
        SCOPED_TRACE(c.label + (upload_first ? ", upload first" : ", files first") + ", " +
                     std::to_string(workers) + " process(es)");
        std::vector<std::string> both = {"D:\\UP.ZIP", "D:\\WORK\\*.*"};
        if (!upload_first) std::swap(both[0], both[1]);
        Outcome together = Scan(both, workers);
        Outcome upload = Scan({"D:\\UP.ZIP"}, workers);
        Outcome files = Scan({"D:\\WORK\\*.*"}, workers);
        EXPECT_EQ(together.code, c.code) << together.out;
        for (const std::string& line : c.lines) {
          EXPECT_TRUE(Contains(together.out, line)) << line << "\n" << together.out;
        }
        ASSERT_GT(files.scans, 0);
        const int spared = upload_first ? c.spared_upload_first : c.spared_files_first;
        EXPECT_EQ(together.scans, upload.scans + files.scans - spared) << together.out;
      }
    }
  }
}

// The checking processes are started once for the whole run, however many batches the
// descriptor limit makes of the files, and under a limit far below the number of files every
// one of them is checked: the program run under strace, which sees every process it forks.
TEST_F(OnceBoard, TheCheckingProcessesStartOnceAndEveryFileIsCheckedUnderALowLimit) {
  const std::string strace = testutil::FindOnPath("strace");
  const std::string prlimit = testutil::FindOnPath("prlimit");
  if (strace.empty() || prlimit.empty()) GTEST_SKIP() << "strace or prlimit is not installed";
  testutil::MakeDirs(tmp / "work");
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(tmp / ("work/F" + std::to_string(i) + ".TXT"), Text(500 + 37 * i, 10 + i));
  }
  for (int limit : {48, 64, 1024}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const std::string trace = tmp / "trace.txt";
    testutil::RunResult r =
        testutil::Run({prlimit, "--nofile=" + std::to_string(limit), strace, "-f", "-qq", "-e",
                       "trace=fork,vfork,clone,clone3", "-e", "signal=none", "-o", trace,
                       testutil::Bin("scan"), "D:\\WORK\\*.*", "/a"},
                      tmp.path(), "",
                      // A sanitized build's leak check cannot run under strace.
                      {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none",
                       "UPSIEVE_SCAN_DB=" + kTestDb, "ASAN_OPTIONS=detect_leaks=0"});
    if (r.exit_code != 0 && Contains(r.err, "ptrace")) GTEST_SKIP() << "no ptrace here: " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Files scanned:  " + std::to_string(kFiles))) << r.out;
    int forks = 0;
    std::istringstream lines(testutil::ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      // A thread is a clone that shares the address space; a process is any other.
      if ((Contains(line, "clone(") || Contains(line, "clone3(") || Contains(line, "fork(")) &&
          !Contains(line, "CLONE_THREAD")) {
        ++forks;
      }
    }
    EXPECT_LE(forks, static_cast<int>(scanfront::kDefaultWorkers));
    if (limit > 48) {
      EXPECT_EQ(forks, static_cast<int>(scanfront::kDefaultWorkers));
    }
  }
}

}  // namespace
