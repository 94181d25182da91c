// Which engine scan checks with: a ClamAV daemon, named or found, once its probes have
// answered, or the engine in-process.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/dos.h"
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

bool ApplyMaxScanSize(std::string_view text, ScanRun* run) {
  std::uint64_t bytes = 0;
  if (!ParseClamdSize(text, &bytes) || bytes < (std::uint64_t{1} << 20) ||
      bytes > kDefaultMaxScanSize) {
    return false;
  }
  run->max_scan_size = bytes;
  run->max_file_size = std::min(run->max_file_size, bytes);
  return true;
}

struct PendingProbe {
  std::string where;        // "the daemon at ... (named by ...)" for messages
  std::string engine_line;  // the first line when the daemon is used
  std::thread thread;
  bool ok = false;
  std::string missing, error;
  ~PendingProbe() {
    if (thread.joinable()) thread.join();
  }
};

namespace {

std::string EngineLine(const Daemon& daemon, const std::string& version) {
  return "scan: engine: clamd at " + daemon.address + ", " + version;
}

// Why the probes' outcome rules the daemon out ("" when it does not).
std::string ProbeVerdict(bool ok, const std::string& missing, const std::string& error) {
  if (!ok) return "cannot be used: " + error;
  if (!missing.empty()) {
    return "would pass content it does not read as clean; its clamd.conf needs: " + missing;
  }
  return "";
}

// The daemon at the Debian socket, found without being named, is used only when it answers its
// ping, its version and every probe within run.unnamed_clamd_budget_ms in all: scan runs on
// every upload, and a daemon that hangs must not cost more than that. Otherwise the engine
// in-process checks, and the report says why the daemon was passed over (nothing, when no
// daemon answers there at all).
bool TryUnnamedDaemon(ScanRun& run) {
  const int budget = run.unnamed_clamd_budget_ms;
  dos::Clock& clock =
      run.sys != nullptr && run.sys->clock != nullptr ? *run.sys->clock : dos::HostClock();
  const std::uint64_t start = clock.NowMs();
  auto left = [&] {
    std::uint64_t spent = clock.NowMs() - start;
    return spent >= static_cast<std::uint64_t>(budget) ? 1 : static_cast<int>(budget - spent);
  };
  Daemon daemon = DaemonOf(run, run.default_clamd);
  daemon.connect_timeout_ms = left();
  daemon.timeout_ms = left();
  std::string answer, error;
  if (!DaemonCommand(daemon, "zPING", &answer, &error) || answer != "PONG") {
    return LoadSignatures(run);
  }
  std::string why, version;
  daemon.connect_timeout_ms = daemon.timeout_ms = left();
  if (!DaemonCommand(daemon, "zVERSION", &version, &error)) {
    why = "cannot be used: " + error;
  } else if (!version.starts_with("ClamAV ")) {
    why = "cannot be used: it answered \"" + version + "\" instead of its version";
  } else {
    daemon.connect_timeout_ms = daemon.timeout_ms = left();
    std::string missing;
    bool ok = ProbeDaemon(daemon, &missing, &error);
    why = ProbeVerdict(ok, missing, error);
  }
  if (why.empty()) {
    run.clamd_address = daemon.address;
    PrintLine(run, EngineLine(daemon, version));
    return true;
  }
  if (left() <= 1) {
    why = "cannot be used: it did not answer within " + std::to_string(budget / 1000) + "." +
          std::to_string(budget % 1000 / 100) + " s";
  }
  if (!LoadSignatures(run)) return false;
  PrintLine(run, "scan: not using the daemon at " + daemon.address + ": it " + why);
  return true;
}

}  // namespace

bool ChooseEngine(ScanRun& run) {
  run.clamd_address.clear();
  if (run.clamd_setting == "none") return LoadSignatures(run);
  bool named = !run.clamd_setting.empty();
  if (!run.db_setting.empty()) {
    // The sysop's own signatures: a daemon checks with its own, so none stands in for them.
    if (!LoadSignatures(run)) return false;
    if (named) {
      PrintLine(run, "scan: not using the daemon at " + run.clamd_setting + " (named by " +
                         kClamdSetting + "): " + kDatabaseSetting +
                         " names the signatures to check with, and a daemon has its own");
    }
    return true;
  }
  if (!named) return TryUnnamedDaemon(run);
  Daemon daemon = DaemonOf(run, run.clamd_setting);
  std::string where = "the daemon at " + daemon.address + " (named by " + kClamdSetting + ")";
  std::string version, error;
  if (!DaemonCommand(daemon, "zVERSION", &version, &error) || !version.starts_with("ClamAV ")) {
    if (error.empty()) error = "it answered \"" + version + "\" instead of its version";
    PrintLine(run, "scan: " + where + " cannot be used: " + error + "; nothing was checked");
    return false;
  }
  // The probes run on while the first files are checked; ConfirmEngine waits for them.
  run.clamd_address = daemon.address;
  auto probe = std::make_shared<PendingProbe>();
  probe->where = where;
  probe->engine_line = EngineLine(daemon, version);
  PendingProbe* p = probe.get();
  try {
    probe->thread =
        std::thread([p, daemon] { p->ok = ProbeDaemon(daemon, &p->missing, &p->error); });
  } catch (const std::system_error&) {
    p->ok = ProbeDaemon(daemon, &p->missing, &p->error);  // no thread to be had: now, here
  }
  run.pending_probe = std::move(probe);
  return true;
}

bool ConfirmEngine(ScanRun& run) {
  if (run.refused) return false;
  if (!run.pending_probe) return true;
  std::shared_ptr<PendingProbe> probe = std::move(run.pending_probe);
  if (probe->thread.joinable()) probe->thread.join();
  std::string why = ProbeVerdict(probe->ok, probe->missing, probe->error);
  if (why.empty()) {
    PrintLine(run, probe->engine_line);
    return true;
  }
  run.clamd_address.clear();
  run.refused = true;
  PrintLine(run, "scan: " + probe->where + " " + why + "; nothing was checked");
  return false;
}

}  // namespace scanfront
