#include "tools/scan/scan_core.h"

#include <clamav.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dos.h"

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

// Signature files as libclamav loads them, by extension as an 8.3 listing shows it (the
// platform cuts a longer extension to three characters: ".pwdb" is listed as ".PWD").
bool IsDatabaseExtension(const std::string& ext) {
  return OneOf(ext, {"CVD", "CLD", "CUD", "NDB", "NDU", "HDB", "HDU", "HSB", "HSU",
                     "MDB", "MDU", "MSB", "MSU", "LDB", "LDU", "IDB", "CDB", "PDB",
                     "GDB", "WDB", "FTM", "YAR", "CBC", "IMP", "PWD"});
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

// The names the engine reported for one file. cl_scanfile's own result name can be missing
// (a file over the size limit), so every report goes through the callback as well.
struct Detections {
  std::vector<std::string> names;
};

void OnVirusFound(int /*fd*/, const char* virname, void* context) {
  if (context == nullptr || virname == nullptr) return;
  static_cast<Detections*>(context)->names.emplace_back(virname);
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
  rc = cl_engine_compile(engine.get());
  if (rc != CL_SUCCESS)
    return std::string("the signatures could not be compiled: ") + cl_strerror(rc);
  run.engine = std::move(engine);
  run.signatures = signatures;
  return "";
}

void PrintLoaded(ScanRun& run, const std::string& path) {
  PrintLine(run, "scan: " + std::to_string(run.signatures) + " signature" +
                     (run.signatures == 1 ? "" : "s") + " loaded from " + path);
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
  return {
      "Usage: scan PATH... [/a] [/nomem] [/nopause]",
      "Checks the files that each DOS path names (wildcards allowed in the last part;",
      "a directory means all its files, subdirectories included), archives too.",
      "  /a         check every file (otherwise only program and archive files)",
      "  /nomem     accepted; there is no memory to check on this host",
      "  /nopause   accepted; the output never pauses",
      "Prints one line for each file that is infected or could not be checked, then a",
      "summary. An encrypted archive, or a file beyond the engine's size or nesting",
      "limits, could not be checked.",
      "Signatures: the directory (or file) named by UPSIEVE_SCAN_DB; else the system's",
      "ClamAV database directory when it holds one; else the test signatures shipped",
      "with the program, which detect only the EICAR test file.",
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

bool HasDatabaseFiles(ScanRun& run, const std::string& host_dir) {
  std::string dos_dir;
  if (host_dir.empty() || dos::HostToDosPath(*run.sys, host_dir, &dos_dir) != dos::kOk) {
    return false;
  }
  if (dos_dir.back() != '\\') dos_dir += '\\';
  dos::DTA dta{};
  int rc = dos::FindFirst(*run.sys, dos_dir + "*.*", dos::kAttrHidden | dos::kAttrSystem, &dta);
  bool found = false;
  while (rc == dos::kOk) {
    // Only regular entries; a device or FIFO with a database name is no database.
    if ((dta.d_attr & (dos::kAttrSystem | dos::kAttrDirectory)) == 0 &&
        IsDatabaseExtension(Extension(DtaName(dta)))) {
      found = true;
    }
    rc = dos::FindNext(*run.sys, &dta);
  }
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
  if (HasDatabaseFiles(run, run.system_db_dir)) {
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

Verdict ClassifyDetection(std::string_view signature) {
  if (signature.starts_with("Heuristics.Encrypted.") ||
      signature.starts_with("Heuristics.Limits.Exceeded.") ||
      signature.starts_with("Heuristics.Email.ExceedsMax.")) {
    return Verdict::kCouldNotScan;
  }
  return Verdict::kInfected;
}

FileResult CheckFile(const ScanRun& run, const std::string& host_path) {
  cl_scan_options options{};
  options.parse = ~0u;  // every file format libclamav knows, archives included
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  // Content the engine cannot look into is reported rather than passed as clean.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  Detections found;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t rc = cl_scanfile_callback(host_path.c_str(), &virname, &scanned, run.engine.get(),
                                       &options, &found);
  if (rc == CL_CLEAN) return {Verdict::kClean, ""};
  if (rc != CL_VIRUS) return {Verdict::kCouldNotScan, cl_strerror(rc)};
  if (virname != nullptr) found.names.emplace_back(virname);
  // A real signature outranks an alert that part of the file could not be looked into.
  for (const std::string& name : found.names) {
    if (ClassifyDetection(name) == Verdict::kInfected) return {Verdict::kInfected, name};
  }
  if (found.names.empty()) {
    return {Verdict::kCouldNotScan, "the engine raised an alert without a name"};
  }
  const std::string& signature = found.names.front();
  std::string why = signature.starts_with("Heuristics.Encrypted.")
                        ? "encrypted, its content cannot be checked"
                        : "beyond the scanner's size or nesting limits";
  return {Verdict::kCouldNotScan, why + " (" + signature + ")"};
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

Verdict ScanFile(ScanRun& run, std::string_view shown_name, const std::string& host_path) {
  FileResult result = CheckFile(run, host_path);
  ReportFile(run, shown_name, result);
  return result.verdict;
}

namespace {

// One line of work found by the listing, kept in listing order so that the output does not
// depend on which check finishes first.
struct Entry {
  enum Kind { kCheck, kSkipped, kNote } kind = kCheck;
  std::string shown;      // the DOS name as printed
  std::string host_path;  // kCheck: the file to check
  std::string note;       // kNote: a line to print as it stands
  FileResult result;      // kCheck: filled by the check; or a verdict known from the listing
  bool decided = false;   // true when the listing already knows the result
};

Entry Decided(const std::string& shown, const std::string& why) {
  Entry e;
  e.shown = shown;
  e.result = {Verdict::kCouldNotScan, why};
  e.decided = true;
  return e;
}

// Lists the entries matching `pattern`; names in the output start with the pattern's
// directory part as the caller wrote it.
void ListMatches(ScanRun& run, const ScanOptions& options, const std::string& pattern,
                 bool single_name, std::vector<Entry>* entries) {
  std::string dir_prefix = pattern.substr(0, DirPartLength(pattern));
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  dos::DTA dta{};
  int rc = dos::FindFirst(*run.sys, pattern, mask, &dta);
  if (rc == dos::kErrFileNotFound || rc == dos::kErrNoMoreFiles) {
    if (single_name) {
      entries->push_back(Decided(pattern, "file not found"));
    } else {
      Entry e;
      e.kind = Entry::kNote;
      e.note = "scan: no files match " + pattern;
      entries->push_back(e);
    }
    return;
  }
  if (rc != dos::kOk) {
    entries->push_back(Decided(pattern, dos::ErrorText(rc)));
    return;
  }
  for (; rc == dos::kOk; rc = dos::FindNext(*run.sys, &dta)) {
    std::string name = DtaName(dta);
    if (name == "." || name == "..") continue;
    std::string shown = dir_prefix + name;
    if (dta.d_attr & dos::kAttrDirectory) {
      ListMatches(run, options, shown + "\\*.*", false, entries);
      continue;
    }
    if (dta.d_attr & dos::kAttrSystem) {
      // Opening a FIFO or a device could block or never end.
      entries->push_back(Decided(shown, "not a regular file"));
      continue;
    }
    if (!options.all_files && !IsProgramOrArchive(name)) {
      Entry e;
      e.kind = Entry::kSkipped;
      entries->push_back(e);
      continue;
    }
    std::string host_path;
    int resolved = dos::ResolvePath(*run.sys, shown, &host_path);
    if (resolved != dos::kOk) {
      entries->push_back(Decided(shown, dos::ErrorText(resolved)));
      continue;
    }
    Entry e;
    e.shown = shown;
    e.host_path = host_path;
    entries->push_back(e);
  }
  if (rc != dos::kErrNoMoreFiles && rc != dos::kErrFileNotFound) {
    entries->push_back(
        Decided(pattern, std::string("the listing broke off: ") + dos::ErrorText(rc)));
  }
}

// Checks the listed files, several at a time: the compiled engine is shared between threads,
// and checking is nearly all of the run's time.
void CheckEntries(const ScanRun& run, std::vector<Entry>* entries) {
  std::vector<Entry*> work;
  for (Entry& e : *entries) {
    if (e.kind == Entry::kCheck && !e.decided) work.push_back(&e);
  }
  unsigned threads = run.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(work.size()));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) {
      work[i]->result = CheckFile(run, work[i]->host_path);
    }
  };
  if (threads <= 1) {
    worker();
    return;
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
}

}  // namespace

void ScanPattern(ScanRun& run, const ScanOptions& options, std::string_view pattern_in) {
  std::string pattern(pattern_in);
  std::vector<Entry> entries;
  std::size_t dir_len = DirPartLength(pattern);
  dos::DTA dta{};
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  if (dir_len == pattern.size()) {
    // "C:\", "WORK\" or "D:": the directory itself.
    ListMatches(run, options, pattern + "*.*", false, &entries);
  } else if (HasWildcard(pattern.substr(dir_len))) {
    ListMatches(run, options, pattern, false, &entries);
  } else if (dos::FindFirst(*run.sys, pattern, mask, &dta) == dos::kOk &&
             (dta.d_attr & dos::kAttrDirectory)) {
    // A plain name: a directory means its files, anything else is one file.
    ListMatches(run, options, pattern + "\\*.*", false, &entries);
  } else {
    ListMatches(run, options, pattern, true, &entries);
  }
  CheckEntries(run, &entries);
  for (const Entry& e : entries) {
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
  if (!LoadSignatures(run)) return kExitCouldNotScan;
  for (const std::string& pattern : options.patterns) ScanPattern(run, options, pattern);
  PrintSummary(run);
  if (run.files_infected > 0) return kExitInfected;
  if (run.files_not_scanned > 0) return kExitCouldNotScan;
  return kExitClean;
}

}  // namespace scanfront
