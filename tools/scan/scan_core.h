// scan: the virus scanner that UPSIEVE's scan command runs, on libclamav. It checks the files
// that a DOS path pattern names (inside archives too) and prints one line per file that is
// infected or could not be checked, then a summary, all as DOS text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct cl_engine;

namespace dos {
struct System;
class WorkerPool;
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
// The setting that names the ClamAV daemon to check through: a Unix socket path or host:port;
// "none" checks in-process. Unset (and without UPSIEVE_SCAN_DB), the Debian daemon's socket is
// tried.
inline constexpr char kClamdSetting[] = "UPSIEVE_CLAMD";
inline constexpr char kDebianClamdSocket[] = "/var/run/clamav/clamd.ctl";
// The most seconds scan waits for any one answer of the daemon.
inline constexpr char kClamdTimeoutSetting[] = "UPSIEVE_CLAMD_TIMEOUT";
inline constexpr int kDefaultClamdTimeout = 120;
// A daemon found at the Debian socket without being named is passed over unless it answers its
// ping, version and probes within this many milliseconds in all.
inline constexpr int kUnnamedClamdBudgetMs = 2000;
// The setting that gives the daemon's MaxFileSize as its clamd.conf does ("25M", "1000M"): a
// zip member larger than this the daemon reads only in part, so it could not be checked. The
// default is the Debian daemon's.
inline constexpr char kClamdMaxFileSizeSetting[] = "UPSIEVE_CLAMD_MAXFILESIZE";
inline constexpr std::uint64_t kDefaultClamdMaxFileSize = std::uint64_t{25} << 20;

// The engine's size limits unless a run sets its own: a file, or a part of one that the engine
// unpacks (an archive member), may be this large; a file and everything unpacked from it may
// add up to the second. Anything larger is not read to its end and could not be checked.
inline constexpr std::uint64_t kDefaultMaxFileSize = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kDefaultMaxScanSize = std::uint64_t{2048} << 20;
// The setting that lowers the second ("512M", as clamd.conf writes MaxScanSize), for a board
// whose temporary directory has less room than it: a file is then bounded by it as well.
inline constexpr char kMaxScanSizeSetting[] = "UPSIEVE_SCAN_MAXSCANSIZE";
// How many processes check files at once by default.
inline constexpr unsigned kDefaultWorkers = 2;
// How many checks wait on the daemon at once by default: the daemon does the work, on threads of
// its own (Debian's runs up to 12), and a thread here mostly waits for its answer.
inline constexpr unsigned kDefaultDaemonWorkers = 8;

// What the command line asks for.
struct ScanOptions {
  bool help = false;
  bool all_files = false;  // "/a": every file, not only program and archive files
  bool no_mem = false;     // "/nomem": accepted; there is no memory to check on this host
  bool no_pause = false;   // "/nopause": accepted; the output never pauses anyway
  bool ready = false;      // "/ready": say whether a scan could check anything, check nothing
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

  // UPSIEVE_CLAMD as set ("" when unset), the socket tried when it is unset, and the bound on
  // each wait for the daemon.
  std::string clamd_setting;
  std::string default_clamd = kDebianClamdSocket;
  int clamd_timeout_s = kDefaultClamdTimeout;
  std::uint64_t clamd_max_file_size = kDefaultClamdMaxFileSize;
  // How long a daemon found without being named may take, in all, to show that it works.
  int unnamed_clamd_budget_ms = kUnnamedClamdBudgetMs;
  // Where the daemons whose probes passed are remembered (a directory of this user's own,
  // see ReadPrivateFile); empty: nowhere, every daemon is probed at every start.
  std::string probe_cache_dir;
  // The daemon the files go to; empty when they are checked in-process.
  std::string clamd_address;
  // The daemon's start-up probes, still running while the first files are checked; see
  // ConfirmEngine.
  std::shared_ptr<struct PendingProbe> pending_probe;
  bool refused = false;  // the daemon was refused after all: nothing is reported

  Engine engine;
  unsigned int signatures = 0;
  bool test_signatures_only = false;

  int files_scanned = 0;  // checked to the end, clean or infected
  int files_infected = 0;
  int files_not_scanned = 0;
  int files_skipped = 0;  // not program or archive files, without "/a"
  // Parts of the reported files that could not be read, counted by reason.
  std::map<std::string, int> unread_parts;

  std::uint64_t max_file_size = kDefaultMaxFileSize;
  std::uint64_t max_scan_size = kDefaultMaxScanSize;
  // How many processes check files at once; 0 means kDefaultWorkers (kDefaultDaemonWorkers
  // threads through the daemon), 1 checks in this process.
  unsigned workers = 0;
  // The checking processes: started at the first batch of files checked in-process and kept
  // for the whole run.
  std::shared_ptr<dos::WorkerPool> pool;
  // What the engine read and found clean in this run (see JudgedClean).
  std::shared_ptr<struct JudgedClean> judged;
  // How many listed files are kept open at once, from the descriptor limit; 0 until the first
  // listing works it out.
  std::size_t open_files_per_batch = 0;
};

// The size and SHA-256 of a file or part.
using PartKey = std::pair<std::uint64_t, std::array<unsigned char, 32>>;

// What the check of one file came to: the signature for an infection, or why it could not be
// checked.
struct FileResult {
  FileResult() = default;
  FileResult(Verdict v, std::string why) : verdict(v), detail(std::move(why)) {}
  Verdict verdict = Verdict::kClean;
  std::string detail;
  // One reason for each part of the file that could not be read ("RAR member: no decoder").
  std::vector<std::string> unread;
  // Clean: the file and every part of it that the engine read, by their bytes.
  std::vector<PartKey> clean_parts;
};

// Prints `text` and a CR LF.
void PrintLine(ScanRun& run, std::string_view text);

// Parses the arguments (without the program name). Switches begin with "/" and hold no further
// "/" or "\" (so "/tmp/x/*.*" is a path); they are matched without regard to case. False with
// `error` set for an unknown switch or when no path is given (unless help is asked for).
bool ParseScanArgs(const std::vector<std::string>& args, ScanOptions* options, std::string* error);

// True when the host directory holds a file that libclamav loads as a signature database (by
// libclamav's own rule). False when it holds none or cannot be listed.
bool HasDatabaseFiles(const std::string& host_dir);

// Reads a size as clamd.conf writes it: digits, then "K" or "M" (either case) or nothing for
// bytes. False for anything else, zero included.
bool ParseClamdSize(std::string_view text, std::uint64_t* bytes);
// Takes the value of kMaxScanSizeSetting into `run`: a size of at least 1M and at most the
// default limit becomes the scan size limit, and the file size limit when that is larger.
// False, `run` unchanged, for anything else.
bool ApplyMaxScanSize(std::string_view text, ScanRun* run);

// Picks the engine. With run.db_setting given, the engine in-process with those signatures (a
// daemon has its own; one named by run.clamd_setting is not used, and the report says so).
// Else the daemon named by run.clamd_setting ("none": in-process); unset, the daemon at
// run.default_clamd when it answers and passes its probes within
// run.unnamed_clamd_budget_ms, else in-process (with a line that says why, when a daemon
// answered there). A named daemon that cannot be reached is refused with the reason (false:
// nothing can be checked); its probes run on while the first files are checked, and
// ConfirmEngine waits for them.
bool ChooseEngine(ScanRun& run);

// Before anything is reported: waits for a named daemon's probes and says in the first line
// which engine answered. A daemon that does not report what it cannot read (encrypted and
// over-limit content, mail and HTML it does not decode) is refused: false, run.refused set,
// the reason printed.
bool ConfirmEngine(ScanRun& run);

// Loads and compiles the signatures: from run.db_setting when given (nothing else is tried),
// else from run.system_db_dir when it holds a database, else from run.test_db_dir, and then
// says that only test signatures are loaded. Prints what was loaded; on failure prints why and
// returns false.
bool LoadSignatures(ScanRun& run);

// Why the signature database at `path` (a directory or one file) would give a scan nothing to
// check with ("" when it would not): it cannot be read, holds no signatures, or the engine
// refuses it. ClamAV's signed containers are judged by their headers, anything else loaded
// whole.
std::string DatabaseProblem(const ScanRun& run, const std::string& path);

// "/ready": whether the engine a scan would pick can check anything, checking nothing: the
// daemon answers and passes its probes, or the signature database in-process holds signatures
// the engine takes. Prints one line, "scan: ready: ..." or "scan: not ready: SETTING why; what
// to do", and returns kExitClean or kExitCouldNotScan. A daemon gets at most
// kReadyDaemonTimeoutMs for each answer.
inline constexpr int kReadyDaemonTimeoutMs = 15000;
int CheckReady(ScanRun& run);

// True for an error message of the engine that says it could not make, write or remove a
// temporary file or directory (a full or missing temporary area): the check then read less
// than the file holds, whatever it answers.
bool IsTemporaryFileFailure(std::string_view message);

// Sorts a detection name: the engine's alerts for encrypted content and for content beyond
// its size, nesting or time limits mean the file could not be checked; anything else is an
// infection.
Verdict ClassifyDetection(std::string_view signature);

// Checks one open regular file with the loaded engine, archives included. A part that the
// engine cut at its size limit, and an encrypted Office document, make the file one that could
// not be checked unless something in it is infected. Prints nothing and changes nothing in
// `run`.
FileResult CheckOpenFile(const ScanRun& run, int fd);

// Counts the result and prints a line under `shown_name` when the file is infected or could
// not be checked.
void ReportFile(ScanRun& run, std::string_view shown_name, const FileResult& result);

// Checks every file that the DOS pattern names. A pattern without wildcards that names a
// directory means all its files. Matching subdirectories are checked whole, so nothing below
// the directory goes unchecked; "." and ".." are not. Without `all_files` only program and
// archive files are checked (the rest are counted as skipped). Every entry is opened by
// descriptor from the directory that listed it, without following a link and without waiting
// on it; anything but a regular file (a link, device, FIFO, socket) counts as could not scan.
// A path that cannot be searched counts as could not scan; a wildcard pattern matching nothing
// is no error, a single name that is missing is. The files are checked in run.workers
// processes at once; the lines come in listing order.
void ScanPattern(ScanRun& run, const ScanOptions& options, std::string_view pattern);

// Prints the summary lines.
void PrintSummary(ScanRun& run);

// The whole program: arguments (without the program name) in, exit code out.
int RunScan(ScanRun& run, const std::vector<std::string>& args);

// The usage text, one line per element.
std::vector<std::string> UsageLines();

}  // namespace scanfront
