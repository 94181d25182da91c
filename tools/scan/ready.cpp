// scan /ready: whether the engine a scan would pick can check anything, asked before a check
// changes anything, so that a scanner the sysop must mend is told as the board's fault and
// never taken for the caller's upload.
#include <algorithm>
#include <string>

#include "platform/dos.h"
#include "tools/scan/clamd.h"
#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

namespace scanfront {
namespace {

int Ready(ScanRun& run, const std::string& what) {
  PrintLine(run, "scan: ready: " + what);
  return kExitClean;
}

int NotReady(ScanRun& run, const std::string& setting, const std::string& why) {
  PrintLine(run, "scan: not ready: " + setting + " " + why);
  return kExitCouldNotScan;
}

// Why the daemon cannot be used ("" when it can), with its version in `version`.
std::string DaemonProblem(const ScanRun& run, const std::string& address, int budget_ms,
                          std::string* version) {
  Daemon daemon = DaemonOf(run, address);
  daemon.connect_timeout_ms = std::min(daemon.connect_timeout_ms, budget_ms);
  daemon.timeout_ms = std::min(daemon.timeout_ms, budget_ms);
  std::string error;
  if (!DaemonCommand(daemon, "zVERSION", version, &error)) return error;
  if (!version->starts_with("ClamAV "))
    return "it answered \"" + *version + "\" instead of its version";
  std::string missing;
  if (!ProbeDaemon(daemon, &missing, &error)) return error;
  if (!missing.empty())
    return "it would pass content it does not read as clean; its clamd.conf needs: " + missing +
           " (then restart clamd)";
  return "";
}

// A named daemon is asked as a scan asks it (ChooseEngine and ConfirmEngine: its version, and
// its probes unless it passed them before and is remembered), each answer within
// kReadyDaemonTimeoutMs; passed probes are remembered for the scan that follows. Why it cannot
// be used ("" when it can), from the line the choice printed.
std::string NamedDaemonProblem(ScanRun& run, std::string* engine_line) {
  std::string said;
  auto write_out = run.write_out;
  const int timeout_s = run.clamd_timeout_s;
  run.write_out = [&said](std::string_view text) { said += text; };
  run.clamd_timeout_s = std::min(run.clamd_timeout_s, kReadyDaemonTimeoutMs / 1000);
  const bool ok = ChooseEngine(run) && ConfirmEngine(run);
  run.write_out = write_out;
  run.clamd_timeout_s = timeout_s;
  std::string line = said.substr(0, said.find("\r\n"));
  if (ok) {
    *engine_line = line.starts_with("scan: engine: ") ? line.substr(14) : line;
    return "";
  }
  const std::string where = "scan: the daemon at " + run.clamd_setting + " (named by " +
                            std::string(kClamdSetting) + ") ";
  if (line.starts_with(where)) line.erase(0, where.size());
  if (std::size_t end = line.rfind("; nothing was checked"); end != std::string::npos)
    line.erase(end);
  if (line.starts_with("cannot be used: ")) return line.substr(16);
  return line.empty() ? "it did not answer as a scan needs" : "it " + line;
}

// The database a scan in-process loads, as LoadSignatures picks it.
int InProcessReady(ScanRun& run) {
  std::string path, setting, mend;
  if (!run.db_setting.empty()) {
    path = run.db_setting;
    setting = std::string(kDatabaseSetting) + "=" + path;
    mend = "point " + std::string(kDatabaseSetting) + " at a ClamAV database directory or file";
  } else if (HasDatabaseFiles(run.system_db_dir)) {
    path = run.system_db_dir;
    setting = "the signature database " + path;
    mend = "run freshclam to fetch it anew";
  } else {
    path = run.test_db_dir;
    setting = "the shipped test signatures " + path;
    mend = "install ClamAV's databases (clamav-freshclam) or reinstall UPSIEVE";
  }
  std::string why = DatabaseProblem(run, path);
  if (!why.empty()) return NotReady(run, setting, "cannot be used: " + why + "; " + mend);
  return Ready(run, "in-process libclamav, signatures from " + path);
}

}  // namespace

int CheckReady(ScanRun& run) {
  if (run.clamd_setting == "none" || !run.db_setting.empty()) return InProcessReady(run);
  std::string version;
  if (!run.clamd_setting.empty()) {
    // A named daemon is the only engine a scan uses: it must work now.
    std::string engine;
    std::string why = NamedDaemonProblem(run, &engine);
    if (!why.empty()) {
      return NotReady(run, std::string(kClamdSetting) + "=" + run.clamd_setting,
                      "cannot be used: " + why + "; start clamd there, or set " + kClamdSetting +
                          "=none to check in-process");
    }
    return Ready(run, engine);
  }
  // The Debian daemon found without being named is used only when it answers in time, else the
  // engine in-process checks: then that must be ready.
  if (DaemonProblem(run, run.default_clamd, run.unnamed_clamd_budget_ms, &version).empty())
    return Ready(run, "clamd at " + run.default_clamd + ", " + version);
  return InProcessReady(run);
}

}  // namespace scanfront
