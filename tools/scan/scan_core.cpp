#include "tools/scan/scan_core.h"

#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/workers.h"
#include "tools/scan/clamd.h"
#include "tools/scan/office.h"
#include "tools/scan/zipcheck.h"

namespace scanfront {

namespace {

// libclamav reports through one process-wide callback without a context for loading, so the
// last error it gave is kept here, to say why a database would not load. Checks running at
// once may report too, hence the lock.
struct EngineErrors {
  std::mutex lock;
  std::string last;
};

EngineErrors& LastEngineError() {
  static EngineErrors errors;
  return errors;
}

void SetLastEngineError(std::string text) {
  EngineErrors& errors = LastEngineError();
  std::lock_guard<std::mutex> hold(errors.lock);
  errors.last = std::move(text);
}

std::string GetLastEngineError() {
  EngineErrors& errors = LastEngineError();
  std::lock_guard<std::mutex> hold(errors.lock);
  return errors.last;
}

void OnEngineMessage(enum cl_msg severity, const char* /*fullmsg*/, const char* msg,
                     void* /*context*/) {
  // Warnings (an old database, a skipped signature) and chatter stay out of the report; the
  // program says in its own words what went wrong.
  if (severity != CL_MSG_ERROR || msg == nullptr) return;
  std::string text = msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  SetLastEngineError(std::move(text));
}

// cl_init once per process, whatever number of runs a test makes.
cl_error_t InitEngineLibrary() {
  static const cl_error_t result = [] {
    cl_set_clcb_msg(OnEngineMessage);
    return cl_init(CL_INIT_DEFAULT);
  }();
  return result;
}

using dos::ToUpper;

// The extension of a DOS name, upper case, without the dot ("" when there is none).
std::string Extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToUpper(name.substr(dot + 1));
}

bool OneOf(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// What the old DOS scanners check without "/a": programs, overlays, drivers, batch files and
// the archives they travel in.
bool IsProgramOrArchive(std::string_view name) {
  std::string ext = Extension(name);
  return OneOf(ext, {"COM", "EXE", "SYS", "BIN", "OVL", "OVR", "OV1", "DLL", "DRV", "VXD",
                     "386", "CPL", "SCR", "PIF", "BAT", "CMD", "APP", "PRG", "PGM", "ZIP",
                     "ARJ", "LZH", "LHA", "ARC", "ZOO", "PAK", "RAR", "CAB", "7Z",  "GZ",
                     "TGZ", "TAR", "Z",   "BZ2", "XZ",  "JAR", "MSI", "DOC", "XLS", "PPT"});
}

bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// Length of the directory part of a DOS pattern: everything up to the last separator, or the
// drive "X:" when there is none.
std::size_t DirPartLength(std::string_view pattern) {
  std::size_t sep = pattern.find_last_of("\\/");
  if (sep != std::string_view::npos) return sep + 1;
  if (pattern.size() >= 2 && pattern[1] == ':') return 2;
  return 0;
}

std::string DtaName(const dos::DTA& dta) {
  return std::string(dta.d_fname, strnlen(dta.d_fname, sizeof dta.d_fname));
}

void CouldNotScan(ScanRun& run, std::string_view shown_name, std::string_view why) {
  ++run.files_not_scanned;
  PrintLine(run, std::string(shown_name) + ": could not scan: " + std::string(why));
}

// What the engine reported while checking one file. The scan's own result name can be missing
// (a file over the size limit), so every report goes through the callback as well.
struct Detections {
  std::uint64_t max_file_size = 0;
  std::vector<std::string> names;
  bool cut = false;            // a part reached the size limit: the engine read only its start
  bool encrypted_doc = false;  // an Office document with password-encrypted content
};

void OnVirusFound(int /*fd*/, const char* virname, void* context) {
  if (context == nullptr || virname == nullptr) return;
  static_cast<Detections*>(context)->names.emplace_back(virname);
}

// Called for every file the engine is about to look at, the file itself and each part it
// unpacks. Some unpackers (zip among them) cut a member at the size limit without any alert,
// and then the member is exactly that large.
cl_error_t OnLayer(int /*fd*/, const char* type, const char** /*ancestors*/, size_t /*parent_size*/,
                   const char* /*name*/, size_t size, const char* buffer, uint32_t level,
                   uint32_t /*attributes*/, void* context) {
  if (context == nullptr) return CL_CLEAN;
  auto* found = static_cast<Detections*>(context);
  if (level > 0 && size >= found->max_file_size) found->cut = true;
  if (type != nullptr && std::strcmp(type, "CL_TYPE_MSOLE2") == 0 &&
      IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(buffer), size)) {
    found->encrypted_doc = true;
  }
  return CL_CLEAN;
}

// Loads one database path (a directory or a file) into a fresh engine. Returns "" or why not.
std::string LoadFrom(ScanRun& run, const std::string& path) {
  run.engine.reset();
  run.signatures = 0;
  SetLastEngineError("");
  Engine engine(cl_engine_new());
  if (!engine) return "the scan engine could not be set up";
  unsigned int signatures = 0;
  cl_error_t rc = cl_load(path.c_str(), engine.get(), &signatures, CL_DB_STDOPT);
  if (rc != CL_SUCCESS) {
    std::string why = cl_strerror(rc);
    std::string detail = GetLastEngineError();
    if (!detail.empty()) why += " (" + detail + ")";
    return why;
  }
  if (signatures == 0) return "no signatures in it";
  cl_engine_set_clcb_virus_found(engine.get(), OnVirusFound);
  cl_engine_set_clcb_file_inspection(engine.get(), OnLayer);
  cl_engine_set_num(engine.get(), CL_ENGINE_MAX_FILESIZE,
                    static_cast<long long>(run.max_file_size));
  cl_engine_set_num(engine.get(), CL_ENGINE_MAX_SCANSIZE,
                    static_cast<long long>(run.max_scan_size));
  rc = cl_engine_compile(engine.get());
  if (rc != CL_SUCCESS)
    return std::string("the signatures could not be compiled: ") + cl_strerror(rc);
  run.engine = std::move(engine);
  run.signatures = signatures;
  return "";
}

void PrintLoaded(ScanRun& run, const std::string& path) {
  unsigned version = cl_engine_get_num(run.engine.get(), CL_ENGINE_DB_VERSION, nullptr);
  PrintLine(run, std::string("scan: engine: in-process libclamav ") + cl_retver() + ", " +
                     std::to_string(run.signatures) + " signature" +
                     (run.signatures == 1 ? "" : "s") + " loaded from " + path +
                     (version != 0 ? " (version " + std::to_string(version) + ")" : ""));
}

Daemon DaemonOf(const ScanRun& run, const std::string& address) {
  Daemon daemon;
  daemon.address = address;
  daemon.timeout_ms = run.clamd_timeout_s * 1000;
  return daemon;
}

}  // namespace

void EngineFree::operator()(cl_engine* engine) const {
  if (engine != nullptr) cl_engine_free(engine);
}

void PrintLine(ScanRun& run, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  run.write_out(line);
}

std::vector<std::string> UsageLines() {
  const std::string file_mb = std::to_string(kDefaultMaxFileSize >> 20);
  const std::string total_mb = std::to_string(kDefaultMaxScanSize >> 20);
  return {
      "Usage: scan PATH... [/a] [/nomem] [/nopause]",
      "Checks the files that each DOS path names (wildcards allowed in the last part;",
      "a directory means all its files, subdirectories included), archives too.",
      "  /a         check every file (otherwise only program and archive files)",
      "  /nomem     accepted; there is no memory to check on this host",
      "  /nopause   accepted; the output never pauses",
      "Prints one line for each file that is infected or could not be checked, then a",
      "summary. Could not be checked: an encrypted archive or document (PDF, Office),",
      "a file larger than " + file_mb + " MB, an archive member the engine reads only in",
      "part (over " + file_mb + " MB unpacked), more than " + total_mb +
          " MB unpacked from one file, archives",
      "nested too deep, and anything that is not a regular file (links, devices,",
      "FIFOs), which is never opened.",
      "Engine: the ClamAV daemon (clamd) that UPSIEVE_CLAMD names, a Unix socket path",
      "or host:port (files go as open descriptors to a local socket, as streams to a",
      "remote one); unset, the Debian daemon's socket " + std::string(kDebianClamdSocket),
      "when it answers; UPSIEVE_CLAMD=none checks in-process. The daemon's clamd.conf",
      "needs AlertEncryptedArchive, AlertEncryptedDoc and AlertExceedsMax set to yes:",
      "scan probes for them at start and refuses a named daemon without them (exit 2,",
      "the missing settings named; an unnamed one is passed over for the in-process",
      "engine). Through a daemon, a zip member larger than its MaxFileSize (given",
      "as in clamd.conf by UPSIEVE_CLAMD_MAXFILESIZE, default " +
          std::to_string(kDefaultClamdMaxFileSize >> 20) + "M) and an encrypted",
      "Office document in a zip could not be checked either. A named daemon that is",
      "down, refuses, does not answer within UPSIEVE_CLAMD_TIMEOUT seconds (default",
      std::to_string(kDefaultClamdTimeout) + ") or fails during a check leaves",
      "the files unchecked (exit 2, with the reason); nothing falls back silently.",
      "In-process signatures: the directory (or file) named by UPSIEVE_SCAN_DB; else",
      "the system's ClamAV database directory when it holds one; else the test",
      "signatures shipped with the program, which detect only the EICAR test file.",
      "Exit code: 0 clean, 1 infected, 2 could not scan (or no database, or a wrong",
      "command line).",
  };
}

bool ParseScanArgs(const std::vector<std::string>& args, ScanOptions* options, std::string* error) {
  *options = ScanOptions{};
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "/?") {
      options->help = true;
      continue;
    }
    bool is_switch =
        arg.size() > 1 && arg[0] == '/' && arg.find_first_of("\\/", 1) == std::string::npos;
    if (!is_switch) {
      options->patterns.push_back(arg);
      continue;
    }
    std::string name = ToUpper(arg);
    if (name == "/A") {
      options->all_files = true;
    } else if (name == "/NOMEM") {
      options->no_mem = true;
    } else if (name == "/NOPAUSE") {
      options->no_pause = true;
    } else {
      *error = "unknown switch " + arg + " (a path must hold a \\ or a second /)";
      return false;
    }
  }
  if (!options->help && options->patterns.empty()) {
    *error = "no path to scan given";
    return false;
  }
  return true;
}

bool ParseClamdSize(std::string_view text, std::uint64_t* bytes) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX >> 24) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0 || value == 0) return false;
  std::string_view unit = text.substr(i);
  if (unit == "K" || unit == "k") {
    value <<= 10;
  } else if (unit == "M" || unit == "m") {
    value <<= 20;
  } else if (!unit.empty()) {
    return false;
  }
  *bytes = value;
  return true;
}

bool HasDatabaseFiles(const std::string& host_dir) {
  // The system's databases live at a host path, whatever the drive map says, and libclamav's
  // own rule says which files in it are databases.
  if (host_dir.empty()) return false;
  struct cl_stat stat {};
  if (cl_statinidir(host_dir.c_str(), &stat) != CL_SUCCESS) return false;
  bool found = stat.entries > 0;
  cl_statfree(&stat);
  return found;
}

bool LoadSignatures(ScanRun& run) {
  cl_error_t init = InitEngineLibrary();
  if (init != CL_SUCCESS) {
    PrintLine(run, std::string("scan: the scan engine could not start: ") + cl_strerror(init));
    return false;
  }
  run.test_signatures_only = false;
  if (!run.db_setting.empty()) {
    // The sysop chose this database: nothing else stands in for it.
    std::string why = LoadFrom(run, run.db_setting);
    if (!why.empty()) {
      PrintLine(run, "scan: no signature database could be loaded from " + run.db_setting +
                         " (named by " + kDatabaseSetting + "): " + why);
      return false;
    }
    PrintLoaded(run, run.db_setting);
    return true;
  }
  if (HasDatabaseFiles(run.system_db_dir)) {
    // A database is installed; if it will not load, the test signatures are no substitute.
    std::string why = LoadFrom(run, run.system_db_dir);
    if (!why.empty()) {
      PrintLine(run, "scan: the signature database in " + run.system_db_dir +
                         " could not be loaded: " + why);
      return false;
    }
    PrintLoaded(run, run.system_db_dir);
    return true;
  }
  std::string why = LoadFrom(run, run.test_db_dir);
  if (!why.empty()) {
    PrintLine(run, "scan: no signature database: none in " + run.system_db_dir +
                       ", none named by " + kDatabaseSetting + ", and the test signatures in " +
                       run.test_db_dir + " could not be loaded: " + why);
    return false;
  }
  run.test_signatures_only = true;
  PrintLoaded(run, run.test_db_dir);
  PrintLine(run,
            "scan: WARNING: only test signatures are loaded; they detect the EICAR test file, "
            "not real viruses.");
  return true;
}

struct PendingProbe {
  bool named = false;
  std::string where;        // "the daemon at ..." for messages
  std::string engine_line;  // the first line when the daemon is used
  std::thread thread;
  bool ok = false;
  std::string missing, error;
  ~PendingProbe() {
    if (thread.joinable()) thread.join();
  }
};

bool ChooseEngine(ScanRun& run) {
  run.clamd_address.clear();
  if (run.clamd_setting == "none") return LoadSignatures(run);
  bool named = !run.clamd_setting.empty();
  Daemon daemon = DaemonOf(run, named ? run.clamd_setting : run.default_clamd);
  if (!named) daemon.connect_timeout_ms = 1000;
  std::string where = "the daemon at " + daemon.address +
                      (named ? std::string(" (named by ") + kClamdSetting + ")" : "");
  std::string answer, error;
  if (!named) {
    // Only a daemon that answers at once is taken for the Debian one; else the engine
    // in-process.
    Daemon quick = daemon;
    quick.timeout_ms = 2000;
    if (!DaemonCommand(quick, "zPING", &answer, &error) || answer != "PONG") {
      return LoadSignatures(run);
    }
  }
  std::string version;
  if (!DaemonCommand(daemon, "zVERSION", &version, &error) || !version.starts_with("ClamAV ")) {
    if (error.empty()) error = "it answered \"" + version + "\" instead of its version";
    if (!named) return LoadSignatures(run);
    PrintLine(run, "scan: " + where + " cannot be used: " + error + "; nothing was checked");
    return false;
  }
  run.clamd_address = daemon.address;
  auto probe = std::make_shared<PendingProbe>();
  probe->named = named;
  probe->where = where;
  probe->engine_line = "scan: engine: clamd at " + daemon.address + ", " + version;
  PendingProbe* p = probe.get();
  probe->thread = std::thread([p, daemon] { p->ok = ProbeDaemon(daemon, &p->missing, &p->error); });
  run.pending_probe = std::move(probe);
  return true;
}

bool ConfirmEngine(ScanRun& run, bool* recheck) {
  *recheck = false;
  if (run.refused) return false;
  if (!run.pending_probe) return true;
  std::shared_ptr<PendingProbe> probe = std::move(run.pending_probe);
  probe->thread.join();
  if (probe->ok && probe->missing.empty()) {
    PrintLine(run, probe->engine_line);
    return true;
  }
  std::string why = !probe->ok ? "cannot be used: " + probe->error
                               : "would pass encrypted or over-limit content as clean; its "
                                 "clamd.conf needs: " +
                                     probe->missing;
  run.clamd_address.clear();
  if (probe->named) {
    run.refused = true;
    PrintLine(run, "scan: " + probe->where + " " + why + "; nothing was checked");
    return false;
  }
  // Found without being named: the engine in-process checks instead.
  *recheck = true;
  if (!LoadSignatures(run)) {
    run.refused = true;
    return false;
  }
  if (probe->ok) PrintLine(run, "scan: not using " + probe->where + ": it " + why);
  return true;
}

Verdict ClassifyDetection(std::string_view signature) {
  if (signature.starts_with("Heuristics.Encrypted.") ||
      signature.starts_with("Heuristics.Limits.Exceeded.") ||
      signature.starts_with("Heuristics.Email.ExceedsMax.")) {
    return Verdict::kCouldNotScan;
  }
  return Verdict::kInfected;
}

namespace {

const FileResult kEncryptedOffice = {
    Verdict::kCouldNotScan,
    "encrypted, its content cannot be checked (a password-protected Office document)"};

// The daemon raises no alert for an encrypted Office document, and reads a zip member only up
// to its MaxFileSize without one: such a document that is the file itself, and what a zip holds,
// are looked at here. A signature the daemon finds still outranks what was not read.
FileResult CheckThroughDaemon(const ScanRun& run, int fd, std::uint64_t size) {
  unsigned char head[8] = {};
  if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    bool office = std::memcmp(head, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0;
    bool zip = std::memcmp(head, "PK\x03\x04", 4) == 0 || std::memcmp(head, "PK\x05\x06", 4) == 0;
    dos::FileView view;
    if ((office || zip) && view.Map(fd, size) != dos::kOk) {
      return {Verdict::kCouldNotScan, "it cannot be read"};
    }
    if (office && IsEncryptedOfficeFile(view.data(), static_cast<std::size_t>(size))) {
      return kEncryptedOffice;
    }
    if (zip) {
      // Looked into while the daemon checks it.
      std::string doubt;
      std::thread look([&] { doubt = ZipDoubt(view.data(), size, run.clamd_max_file_size); });
      FileResult result = DaemonCheck(DaemonOf(run, run.clamd_address), fd);
      look.join();
      if (doubt.empty() || result.verdict == Verdict::kInfected) return result;
      return {Verdict::kCouldNotScan, "the daemon cannot check all of it: " + doubt};
    }
  }
  return DaemonCheck(DaemonOf(run, run.clamd_address), fd);
}

}  // namespace

FileResult CheckOpenFile(const ScanRun& run, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {Verdict::kCouldNotScan, "its status cannot be read"};
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!run.clamd_address.empty()) return CheckThroughDaemon(run, fd, size);
  if (size > run.max_file_size) {
    return {Verdict::kCouldNotScan, "beyond the scanner's size or nesting limits (larger than " +
                                        std::to_string(run.max_file_size >> 20) + " MB)"};
  }
  if (size == 0) return {Verdict::kClean, ""};
  // The engine reads the file through a shared read-only view: nothing is copied, and pages
  // already read are given back as it goes.
  dos::FileView view;
  if (view.Map(fd, size) != dos::kOk) return {Verdict::kCouldNotScan, "it cannot be read"};
  cl_fmap_t* map = cl_fmap_open_memory(view.data(), static_cast<size_t>(size));
  if (map == nullptr) return {Verdict::kCouldNotScan, "the scan engine could not read it"};
  cl_scan_options options{};
  options.parse = ~0u;  // every file format libclamav knows, archives included
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  // Content the engine cannot look into is reported rather than passed as clean.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC |
                      CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  Detections found;
  found.max_file_size = run.max_file_size;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t rc =
      cl_scanmap_callback(map, nullptr, &virname, &scanned, run.engine.get(), &options, &found);
  cl_fmap_close(map);
  if (rc != CL_CLEAN && rc != CL_VIRUS) return {Verdict::kCouldNotScan, cl_strerror(rc)};
  if (rc == CL_VIRUS && virname != nullptr) found.names.emplace_back(virname);
  // A real signature outranks an alert that part of the file could not be looked into.
  for (const std::string& name : found.names) {
    if (ClassifyDetection(name) == Verdict::kInfected) return {Verdict::kInfected, name};
  }
  if (!found.names.empty()) {
    const std::string& signature = found.names.front();
    std::string why = signature.starts_with("Heuristics.Encrypted.")
                          ? "encrypted, its content cannot be checked"
                          : "beyond the scanner's size or nesting limits";
    return {Verdict::kCouldNotScan, why + " (" + signature + ")"};
  }
  if (rc == CL_VIRUS) {
    return {Verdict::kCouldNotScan, "the engine raised an alert without a name"};
  }
  if (found.cut) {
    return {Verdict::kCouldNotScan,
            "beyond the scanner's size or nesting limits (a part larger "
            "than " +
                std::to_string(run.max_file_size >> 20) + " MB was read only in part)"};
  }
  if (found.encrypted_doc) {
    return {Verdict::kCouldNotScan,
            "encrypted, its content cannot be checked (a password-"
            "protected Office document)"};
  }
  return {Verdict::kClean, ""};
}

void ReportFile(ScanRun& run, std::string_view shown_name, const FileResult& result) {
  switch (result.verdict) {
    case Verdict::kClean:
      ++run.files_scanned;
      break;
    case Verdict::kInfected:
      ++run.files_scanned;
      ++run.files_infected;
      PrintLine(run, std::string(shown_name) + ": infected by " + result.detail);
      break;
    case Verdict::kCouldNotScan:
      CouldNotScan(run, shown_name, result.detail);
      break;
  }
}

namespace {

// One line of work found by the listing, kept in listing order so that the output does not
// depend on which check finishes first.
struct Entry {
  enum Kind { kCheck, kSkipped, kNote } kind = kCheck;
  std::string shown;     // the DOS name as printed
  int fd = -1;           // kCheck: the file to check, opened when it was listed
  std::string note;      // kNote: a line to print as it stands
  FileResult result;     // kCheck: filled by the check; or a verdict known from the listing
  bool decided = false;  // true when the listing already knows the result
};

Entry Decided(const std::string& shown, const std::string& why) {
  Entry e;
  e.shown = shown;
  e.result = {Verdict::kCouldNotScan, why};
  e.decided = true;
  return e;
}

// A result as it travels back from a checking process: the verdict's digit, then the detail.
std::string EncodeResult(const FileResult& result) {
  return std::to_string(static_cast<int>(result.verdict)) + result.detail;
}

FileResult DecodeResult(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '2') {
    return {Verdict::kCouldNotScan, "the checking process gave no verdict"};
  }
  return {static_cast<Verdict>(text[0] - '0'), text.substr(1)};
}

// The entries listed so far and not yet reported. Files stay open from the listing to their
// check, so a batch is checked and reported when it holds this many open files.
constexpr std::size_t kOpenFilesPerBatch = 256;

struct Batch {
  std::vector<Entry> entries;
  std::size_t open_files = 0;
};

// Checks the listed files: through the daemon in run.workers threads (each waits on the
// daemon, which does the work); in-process in run.workers processes, which share the loaded
// engine without sharing an address space.
void CheckWork(ScanRun& run, const std::vector<Entry*>& work) {
  unsigned workers = run.workers == 0 ? kDefaultWorkers : run.workers;
  const ScanRun& shared = run;
  if (!run.clamd_address.empty()) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < work.size(); i = next++) {
        work[i]->result = CheckOpenFile(shared, work[i]->fd);
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers && t < work.size(); ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    return;
  }
  dos::RunInWorkerProcesses(
      work.size(), workers,
      [&](const std::string& temp_dir) {
        // The child's own copy of the engine unpacks into the child's own directory.
        if (run.engine) cl_engine_set_str(run.engine.get(), CL_ENGINE_TMPDIR, temp_dir.c_str());
      },
      [&](std::size_t i) { return EncodeResult(CheckOpenFile(shared, work[i]->fd)); },
      [&](std::size_t i, std::string text) { work[i]->result = DecodeResult(text); },
      [&](std::size_t i, std::string why) {
        work[i]->result = {Verdict::kCouldNotScan, why};
      });
}

// Checks the batch's open files, prints every line in listing order (unless the daemon was
// refused after all) and empties the batch.
void FlushBatch(ScanRun& run, Batch* batch) {
  if (run.refused) {
    for (Entry& e : batch->entries) {
      if (e.fd >= 0) close(e.fd);
    }
    batch->entries.clear();
    batch->open_files = 0;
    return;
  }
  std::vector<Entry*> work;
  for (Entry& e : batch->entries) {
    if (e.kind == Entry::kCheck && !e.decided) work.push_back(&e);
  }
  CheckWork(run, work);
  bool recheck = false;
  bool confirmed = ConfirmEngine(run, &recheck);
  if (confirmed && recheck) CheckWork(run, work);
  for (Entry& e : batch->entries) {
    if (e.fd >= 0) close(e.fd);
    if (!confirmed) continue;
    switch (e.kind) {
      case Entry::kCheck:
        ReportFile(run, e.shown, e.result);
        break;
      case Entry::kSkipped:
        ++run.files_skipped;
        break;
      case Entry::kNote:
        PrintLine(run, e.note);
        break;
    }
  }
  batch->entries.clear();
  batch->open_files = 0;
}

void AddEntry(ScanRun& run, Batch* batch, Entry entry) {
  if (entry.fd >= 0) ++batch->open_files;
  batch->entries.push_back(std::move(entry));
  if (batch->open_files >= kOpenFilesPerBatch) FlushBatch(run, batch);
}

// Why an entry that the listing found could not be opened for its check.
std::string OpenFailure(int rc) {
  if (rc == dos::kErrAccessDenied) return "not a regular file";
  if (rc == dos::kErrFileNotFound) return "it was removed or replaced while it was listed";
  return dos::ErrorText(rc);
}

// Lists the entries matching `pattern`; names in the output start with the pattern's
// directory part as the caller wrote it. With `only_name` (upper case), the pattern is the
// directory's "*.*" and only that one entry counts; missing, it is "file not found".
void ListMatches(ScanRun& run, const ScanOptions& options, const std::string& pattern,
                 const std::string& only_name, Batch* batch) {
  std::string dir_prefix = pattern.substr(0, DirPartLength(pattern));
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  dos::DTA dta{};
  int rc = dos::FindFirst(*run.sys, pattern, mask, &dta);
  bool seen = false;
  if (rc != dos::kOk && rc != dos::kErrFileNotFound && rc != dos::kErrNoMoreFiles) {
    AddEntry(run, batch,
             Decided(only_name.empty() ? pattern : dir_prefix + only_name, dos::ErrorText(rc)));
    return;
  }
  for (; rc == dos::kOk; rc = dos::FindNext(*run.sys, &dta)) {
    std::string name = DtaName(dta);
    if (name == "." || name == "..") continue;
    if (!only_name.empty() && ToUpper(name) != only_name) continue;
    seen = true;
    std::string shown = dir_prefix + name;
    if (dta.d_attr & dos::kAttrDirectory) {
      ListMatches(run, options, shown + "\\*.*", "", batch);
      continue;
    }
    if (!options.all_files && !IsProgramOrArchive(name)) {
      Entry e;
      e.kind = Entry::kSkipped;
      AddEntry(run, batch, std::move(e));
      continue;
    }
    // Opened now, relative to the directory just listed: what is checked is what was listed.
    dos::File file;
    int opened = dos::OpenFoundEntry(*run.sys, dta, &file);
    if (opened != dos::kOk) {
      dos::IoResult(*run.sys);  // reported in the line below, not left for later
      AddEntry(run, batch, Decided(shown, OpenFailure(opened)));
      continue;
    }
    Entry e;
    e.shown = shown;
    e.fd = file.ReleaseHandle();
    AddEntry(run, batch, std::move(e));
  }
  if (rc != dos::kErrNoMoreFiles && rc != dos::kErrFileNotFound) {
    AddEntry(run, batch,
             Decided(pattern, std::string("the listing broke off: ") + dos::ErrorText(rc)));
  }
  if (!seen) {
    if (!only_name.empty()) {
      AddEntry(run, batch, Decided(dir_prefix + only_name, "file not found"));
    } else {
      Entry e;
      e.kind = Entry::kNote;
      e.note = "scan: no files match " + pattern;
      AddEntry(run, batch, std::move(e));
    }
  }
}

}  // namespace

void ScanPattern(ScanRun& run, const ScanOptions& options, std::string_view pattern_in) {
  std::string pattern(pattern_in);
  Batch batch;
  std::size_t dir_len = DirPartLength(pattern);
  std::string last = pattern.substr(dir_len);
  dos::DTA dta{};
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  if (last.empty()) {
    // "C:\", "WORK\" or "D:": the directory itself.
    ListMatches(run, options, pattern + "*.*", "", &batch);
  } else if (HasWildcard(last)) {
    ListMatches(run, options, pattern, "", &batch);
  } else if (dos::FindFirst(*run.sys, pattern, mask, &dta) == dos::kOk &&
             (dta.d_attr & dos::kAttrDirectory)) {
    // A plain name: a directory means its files, anything else is one file.
    ListMatches(run, options, pattern + "\\*.*", "", &batch);
  } else {
    // One file, found by listing its directory, so that it is opened as listed.
    std::string name = ToUpper(last);
    if (!name.empty() && name.back() == '.') name.pop_back();  // "READ." is READ
    ListMatches(run, options, pattern.substr(0, dir_len) + "*.*", name, &batch);
  }
  FlushBatch(run, &batch);
}

void PrintSummary(ScanRun& run) {
  PrintLine(run, "");
  PrintLine(run, "Files scanned:  " + std::to_string(run.files_scanned));
  PrintLine(run, "Infected:       " + std::to_string(run.files_infected));
  PrintLine(run, "Could not scan: " + std::to_string(run.files_not_scanned));
  if (run.files_skipped > 0) {
    PrintLine(run, "Skipped (not program or archive files; /a checks all): " +
                       std::to_string(run.files_skipped));
  }
  if (run.test_signatures_only) {
    PrintLine(run, "Only test signatures were loaded.");
  }
}

int RunScan(ScanRun& run, const std::vector<std::string>& args) {
  ScanOptions options;
  std::string error;
  if (!ParseScanArgs(args, &options, &error)) {
    PrintLine(run, "scan: " + error);
    PrintLine(run, "Type scan --help for the usage.");
    return kExitCouldNotScan;
  }
  if (options.help) {
    for (const std::string& line : UsageLines()) PrintLine(run, line);
    return kExitClean;
  }
  if (!ChooseEngine(run)) return kExitCouldNotScan;
  for (const std::string& pattern : options.patterns) ScanPattern(run, options, pattern);
  bool recheck;
  if (!ConfirmEngine(run, &recheck)) return kExitCouldNotScan;
  PrintSummary(run);
  if (run.files_infected > 0) return kExitInfected;
  if (run.files_not_scanned > 0) return kExitCouldNotScan;
  return kExitClean;
}

}  // namespace scanfront
