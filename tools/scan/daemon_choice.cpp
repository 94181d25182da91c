// Which engine scan checks with: a ClamAV daemon, named or found, once its probes have
// answered, or the engine in-process.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/hostfiles.h"
#include "platform/sockets.h"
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
  std::string cache_key;    // how its passed probes are remembered; "" not at all
  bool remembered = false;  // they passed before: none were made
  std::thread thread;
  bool ok = false;
  std::string missing, error;
  ~PendingProbe() {
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The daemons whose probes passed, one line each after the heading: the key (in hex, the
// daemon's address and its socket's identity, or for a remote daemon its version answer) and when
// they passed (seconds since 1970). A daemon started again (its socket made anew: it reads
// clamd.conf only when it starts) has another key and is probed again; a remote one, which cannot
// be told from another started at its address, is probed again when its version answer changes, and
// after kRemoteProbeSeconds.
constexpr char kProbeCacheFile[] = "clamd-probes";
constexpr char kProbeCacheHeading[] = "upsieve clamd probes 2";
constexpr long long kRemoteProbeSeconds = 600;
constexpr std::size_t kProbeCacheEntries = 16;

struct ProbeEntry {
  std::string key;
  long long passed = 0;
};

long long SecondsNow() {
  return dos::HostWallTimeUs() / 1000000;
}

// The key is what it stands for, in hex: no digest to work out, and nothing two keys could
// share by chance.
std::string ProbeKey(const std::string& address, const std::string& instance,
                     const std::string& version) {
  std::string material = address + "\n" + instance + "\n" + version;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : material) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// How a daemon whose version answer was `version` is remembered: a local one by its socket
// (made anew when the daemon starts again; "" when the socket changed while it answered), a
// remote one by its address and version answer.
std::string CacheKey(const Daemon& daemon, const std::string& instance,
                     const std::string& version) {
  if (daemon.address.find('/') == std::string::npos) return ProbeKey(daemon.address, "", version);
  if (instance.empty()) return "";
  return ProbeKey(daemon.address, instance.substr(0, instance.find(' ')), "");
}

// The entries remembered, or none when there is no cache, or it is damaged in any way, or it
// is not private (anyone but this user could have written it).
std::vector<ProbeEntry> ReadProbeCache(const ScanRun& run) {
  std::string text;
  if (run.probe_cache_dir.empty() ||
      dos::ReadPrivateFile(run.probe_cache_dir, kProbeCacheFile, 64 * 1024, &text) != dos::kOk) {
    return {};
  }
  std::vector<ProbeEntry> entries;
  std::size_t at = 0;
  bool heading = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return {};  // cut short
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (heading) {
      if (line != kProbeCacheHeading) return {};
      heading = false;
      continue;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank % 2 != 0 ||
        line.find_first_not_of("0123456789abcdef") != blank || blank + 1 == line.size() ||
        line.size() - blank > 20 ||
        line.find_first_not_of("0123456789", blank + 1) != std::string::npos) {
      return {};
    }
    entries.push_back({line.substr(0, blank), std::stoll(line.substr(blank + 1))});
  }
  if (heading) return {};
  return entries;
}

bool ProbesPassedBefore(const ScanRun& run, const std::string& key, bool remote) {
  if (key.empty()) return false;
  const long long now = SecondsNow();
  for (const ProbeEntry& e : ReadProbeCache(run)) {
    if (e.key != key || e.passed > now) continue;
    if (!remote || now - e.passed <= kRemoteProbeSeconds) return true;
  }
  return false;
}

// Adds the key to the cache (a cache that cannot be written is no fault: the next start
// probes again).
void RememberProbesPassed(const ScanRun& run, const std::string& key) {
  if (run.probe_cache_dir.empty() || key.empty()) return;
  std::vector<ProbeEntry> entries = ReadProbeCache(run);
  std::erase_if(entries, [&](const ProbeEntry& e) { return e.key == key; });
  entries.push_back({key, SecondsNow()});
  if (entries.size() > kProbeCacheEntries) {
    entries.erase(entries.begin(), entries.end() - kProbeCacheEntries);
  }
  std::string text = std::string(kProbeCacheHeading) + "\n";
  for (const ProbeEntry& e : entries) text += e.key + " " + std::to_string(e.passed) + "\n";
  dos::WritePrivateFile(run.probe_cache_dir, kProbeCacheFile, text);
}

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
  std::string why, version, instance;
  daemon.connect_timeout_ms = daemon.timeout_ms = left();
  if (!DaemonVersion(daemon, &version, &instance, &error)) {
    why = "cannot be used: " + error;
  } else if (!version.starts_with("ClamAV ")) {
    why = "cannot be used: it answered \"" + version + "\" instead of its version";
  } else if (std::string key = CacheKey(daemon, instance, version);
             !ProbesPassedBefore(run, key, key.empty() || instance.empty())) {
    daemon.connect_timeout_ms = daemon.timeout_ms = left();
    std::string missing;
    bool ok = ProbeDaemon(daemon, &missing, &error);
    why = ProbeVerdict(ok, missing, error);
    if (why.empty()) RememberProbesPassed(run, key);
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
  auto probe = std::make_shared<PendingProbe>();
  probe->where = where;
  PendingProbe* p = probe.get();
  const std::string socket_id = dos::LocalSocketIdentity(daemon.address);
  if (!socket_id.empty() &&
      ProbesPassedBefore(run, ProbeKey(daemon.address, socket_id, ""), false)) {
    // This very daemon (its socket as it was) passed its probes before: none are made, and its
    // version, for the first line, is asked while the first files are checked.
    run.clamd_address = daemon.address;
    probe->remembered = true;
    auto ask = [p, daemon, socket_id] {
      std::string version, instance;
      p->ok = DaemonVersion(daemon, &version, &instance, &p->error);
      if (p->ok && !version.starts_with("ClamAV ")) {
        p->ok = false;
        p->error = "it answered \"" + version + "\" instead of its version";
      } else if (p->ok && !instance.starts_with(socket_id + " ")) {
        p->ok = false;
        p->error = "it was started again during the check";
      }
      p->engine_line = EngineLine(daemon, version);
    };
    try {
      probe->thread = std::thread(ask);
    } catch (const std::system_error&) {
      ask();  // no thread to be had: now, here
    }
    run.pending_probe = std::move(probe);
    return true;
  }
  std::string version, instance, error;
  if (!DaemonVersion(daemon, &version, &instance, &error) || !version.starts_with("ClamAV ")) {
    if (error.empty()) error = "it answered \"" + version + "\" instead of its version";
    PrintLine(run, "scan: " + where + " cannot be used: " + error + "; nothing was checked");
    return false;
  }
  // The probes run on while the first files are checked; ConfirmEngine waits for them.
  run.clamd_address = daemon.address;
  probe->engine_line = EngineLine(daemon, version);
  probe->cache_key = CacheKey(daemon, instance, version);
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
    if (!probe->remembered) RememberProbesPassed(run, probe->cache_key);
    PrintLine(run, probe->engine_line);
    return true;
  }
  run.clamd_address.clear();
  run.refused = true;
  PrintLine(run, "scan: " + probe->where + " " + why + "; nothing was checked");
  return false;
}

}  // namespace scanfront
