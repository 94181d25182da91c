// scan: the virus scanner that UPSIEVE's scan command runs, on libclamav. It checks the files
// that a DOS path pattern names (inside archives too) and prints one line per file that is
// infected or could not be checked, then a summary, all as DOS text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct cl_engine;

namespace dos {
struct System;
}  // namespace dos

namespace scanfront {

// Exit codes. An infection outranks a file that could not be checked.
enum ExitCode : int {
  kExitClean = 0,
  kExitInfected = 1,
  kExitCouldNotScan = 2,  // also: no signature database, or a wrong command line
};

// The environment setting that names the signature database directory (or one file).
inline constexpr char kDatabaseSetting[] = "UPSIEVE_SCAN_DB";

// What the command line asks for.
struct ScanOptions {
  bool help = false;
  bool all_files = false;  // "/a": every file, not only program and archive files
  bool no_mem = false;     // "/nomem": accepted; there is no memory to check on this host
  bool no_pause = false;   // "/nopause": accepted; the output never pauses anyway
  std::vector<std::string> patterns;  // DOS paths, wildcards allowed in the last component
};

// What one file came to.
enum class Verdict { kClean, kInfected, kCouldNotScan };

struct EngineFree {
  void operator()(cl_engine* engine) const;
};
using Engine = std::unique_ptr<cl_engine, EngineFree>;

// One run of scan: the DOS services, where the signatures may come from, the loaded engine and
// the counts. main() fills it from the host; tests fill it themselves and capture the output.
struct ScanRun {
  dos::System* sys = nullptr;
  // Receives everything the program prints (whole lines, CR LF included).
  std::function<void(std::string_view)> write_out;
  // Host path of the database the setting names; empty when the setting is not given.
  std::string db_setting;
  // Host directory of the system's ClamAV databases (libclamav's default).
  std::string system_db_dir;
  // Host directory of the small test database shipped with the program.
  std::string test_db_dir;

  Engine engine;
  unsigned int signatures = 0;
  bool test_signatures_only = false;

  int files_scanned = 0;  // checked to the end, clean or infected
  int files_infected = 0;
  int files_not_scanned = 0;
  int files_skipped = 0;  // not program or archive files, without "/a"

  // How many files are checked at a time; 0 picks one per processor, at most 8.
  unsigned threads = 0;
};

// What the check of one file came to: the signature for an infection, or why it could not be
// checked.
struct FileResult {
  Verdict verdict = Verdict::kClean;
  std::string detail;
};

// Prints `text` and a CR LF.
void PrintLine(ScanRun& run, std::string_view text);

// Parses the arguments (without the program name). Switches begin with "/" and hold no further
// "/" or "\" (so "/tmp/x/*.*" is a path); they are matched without regard to case. False with
// `error` set for an unknown switch or when no path is given (unless help is asked for).
bool ParseScanArgs(const std::vector<std::string>& args, ScanOptions* options, std::string* error);

// True when the host directory holds a file that libclamav loads as a signature database (by
// its extension). False when it holds none or cannot be listed.
bool HasDatabaseFiles(ScanRun& run, const std::string& host_dir);

// Loads and compiles the signatures: from run.db_setting when given (nothing else is tried),
// else from run.system_db_dir when it holds a database, else from run.test_db_dir, and then
// says that only test signatures are loaded. Prints what was loaded; on failure prints why and
// returns false.
bool LoadSignatures(ScanRun& run);

// Sorts a detection name: the engine's alerts for encrypted content and for content beyond
// its size, nesting or time limits mean the file could not be checked; anything else is an
// infection.
Verdict ClassifyDetection(std::string_view signature);

// Checks one file (host path) with the loaded engine, archives included. Prints nothing and
// changes nothing in `run`, so several checks may run at once.
FileResult CheckFile(const ScanRun& run, const std::string& host_path);

// Counts the result and prints a line under `shown_name` when the file is infected or could
// not be checked.
void ReportFile(ScanRun& run, std::string_view shown_name, const FileResult& result);

// CheckFile and ReportFile in one.
Verdict ScanFile(ScanRun& run, std::string_view shown_name, const std::string& host_path);

// Checks every file that the DOS pattern names. A pattern without wildcards that names a
// directory means all its files. Matching subdirectories are checked whole, so nothing below
// the directory goes unchecked; "." and ".." are not. Without `all_files` only program and
// archive files are checked (the rest are counted as skipped). Devices, FIFOs and sockets are
// never opened: they count as could not scan. A path that cannot be searched counts as could
// not scan; a wildcard pattern matching nothing is no error, a single name that is missing is.
// The files are checked several at a time (run.threads); the lines come in listing order.
void ScanPattern(ScanRun& run, const ScanOptions& options, std::string_view pattern);

// Prints the summary lines.
void PrintSummary(ScanRun& run);

// The whole program: arguments (without the program name) in, exit code out.
int RunScan(ScanRun& run, const std::vector<std::string>& args);

// The usage text, one line per element.
std::vector<std::string> UsageLines();

}  // namespace scanfront
