// Which engine scan checks with: a ClamAV daemon, named or found, once its probes have
// answered, or the engine in-process.
#include <memory>
#include <string>
#include <thread>

#include "tools/scan/clamd.h"
#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

Daemon DaemonOf(const ScanRun& run, const std::string& address) {
  Daemon daemon;
  daemon.address = address;
  daemon.timeout_ms = run.clamd_timeout_s * 1000;
  return daemon;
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

}  // namespace scanfront
