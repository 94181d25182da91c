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
    std::string why =
        DaemonProblem(run, run.clamd_setting,
                      std::min(run.clamd_timeout_s * 1000, kReadyDaemonTimeoutMs), &version);
    if (!why.empty()) {
      return NotReady(run, std::string(kClamdSetting) + "=" + run.clamd_setting,
                      "cannot be used: " + why + "; start clamd there, or set " + kClamdSetting +
                          "=none to check in-process");
    }
    return Ready(run, "clamd at " + run.clamd_setting + ", " + version);
  }
  // The Debian daemon found without being named is used only when it answers in time, else the
  // engine in-process checks: then that must be ready.
  if (DaemonProblem(run, run.default_clamd, run.unnamed_clamd_budget_ms, &version).empty())
    return Ready(run, "clamd at " + run.default_clamd + ", " + version);
  return InProcessReady(run);
}

}  // namespace scanfront
