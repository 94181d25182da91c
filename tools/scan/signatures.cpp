// scan's signatures: the database the engine loads, and the engine set up with them.
#include <clamav.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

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

// The engine's failures to make or write its temporary files, counted for the whole process:
// one check runs at a time in a process that checks with the engine (workers are processes),
// so a check that sees the count change had one. The engine then goes on and may answer clean.
std::atomic<std::uint64_t> temporary_failures{0};
std::mutex temporary_failure_lock;
std::string last_temporary_failure;

void OnEngineMessage(enum cl_msg severity, const char* /*fullmsg*/, const char* msg,
                     void* /*context*/) {
  // Warnings (an old database, a skipped signature) and chatter stay out of the report; the
  // program says in its own words what went wrong.
  if (severity != CL_MSG_ERROR || msg == nullptr) return;
  std::string text = msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (IsTemporaryFileFailure(text)) {
    {
      std::lock_guard<std::mutex> hold(temporary_failure_lock);
      last_temporary_failure = text;
    }
    ++temporary_failures;
  }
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
  // Signature patterns (PCRE) are skipped without a word on anything larger than their own
  // size limit: it is the file size limit, so that every file checked is checked whole.
  cl_engine_set_num(engine.get(), CL_ENGINE_PCRE_MAX_FILESIZE,
                    static_cast<long long>(run.max_file_size));
  // The engine's own memory of clean content goes by MD5, whose collisions can be made: what
  // the run found clean is kept by SHA-256 instead (see JudgedClean), and the engine spends
  // nothing on hashing for a memory it does not keep.
  cl_engine_set_num(engine.get(), CL_ENGINE_DISABLE_CACHE, 1);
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

// True for ClamAV's signed containers (main.cvd, daily.cld and the like), which are large and
// say in their header how many signatures they hold.
bool IsContainer(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cvd" || ext == ".cld" || ext == ".cud";
}

bool HoldsContainers(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return IsContainer(path);
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (IsContainer(entry.path())) return true;
  }
  return false;
}

}  // namespace

std::string DatabaseProblem(const ScanRun& run, const std::string& path) {
  cl_error_t init = InitEngineLibrary();
  if (init != CL_SUCCESS)
    return std::string("the scan engine could not start: ") + cl_strerror(init);
  if (HoldsContainers(path)) {
    // Loading the real databases takes seconds: their headers are read, the scan loads them.
    unsigned int signatures = 0;
    SetLastEngineError("");
    cl_error_t rc = cl_countsigs(path.c_str(), CL_COUNTSIGS_ALL, &signatures);
    if (rc != CL_SUCCESS) {
      std::string why = cl_strerror(rc);
      std::string detail = GetLastEngineError();
      return detail.empty() ? why : why + " (" + detail + ")";
    }
    return signatures == 0 ? "no signatures in it" : "";
  }
  // The sysop's own or the shipped signatures are small: loaded and compiled whole, as the scan
  // will, so a line the engine refuses is found now.
  ScanRun probe;
  probe.max_file_size = run.max_file_size;
  probe.max_scan_size = run.max_scan_size;
  return LoadFrom(probe, path);
}

bool IsTemporaryFileFailure(std::string_view message) {
  std::string lower;
  for (char c : message) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // libclamav's own words for a temporary file or directory it could not make, write, remove
  // or name, and for a write that failed ("cli_writen: write error: No space left on device").
  for (const char* word : {"temp", "tmp", "write", "no space", "unlink", "quota"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t TemporaryFileFailures() {
  return temporary_failures.load();
}

std::string LastTemporaryFileFailure() {
  std::lock_guard<std::mutex> hold(temporary_failure_lock);
  return last_temporary_failure;
}

void EngineFree::operator()(cl_engine* engine) const {
  if (engine != nullptr) cl_engine_free(engine);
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

}  // namespace scanfront
