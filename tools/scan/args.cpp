// scan's command line and its usage text.
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

using dos::ToUpper;

std::vector<std::string> UsageLines() {
  const std::string file_mb = std::to_string(kDefaultMaxFileSize >> 20);
  const std::string total_mb = std::to_string(kDefaultMaxScanSize >> 20);
  return {
      "Usage: scan PATH... [/a] [/nomem] [/nopause]    or    scan /ready",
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
      "FIFOs), which is never opened. UPSIEVE_SCAN_MAXSCANSIZE (as clamd.conf writes",
      "MaxScanSize, 1M to " + total_mb + "M) lowers the " + total_mb +
          " MB, and the file size limit with it; TMPDIR",
      "needs that much room free for a check in-process.",
      "Engine: the ClamAV daemon (clamd) that UPSIEVE_CLAMD names, a Unix socket path",
      "or host:port (files go as open descriptors to a local socket, as streams to a",
      "remote one); unset, the Debian daemon's socket " + std::string(kDebianClamdSocket),
      "when it answers and passes its probes within 2 s; UPSIEVE_CLAMD=none checks",
      "in-process, and so does UPSIEVE_SCAN_DB (a daemon has its own signatures). The",
      "daemon's clamd.conf needs AlertEncryptedArchive, AlertEncryptedDoc,",
      "AlertExceedsMax, ScanMail and ScanHTML set to yes: scan probes for them at",
      "start and refuses a named daemon without them (exit 2, the missing settings",
      "named; an unnamed one is passed over for the in-process engine, and the report",
      "says so). Through a daemon, a zip member larger than its MaxFileSize (given",
      "as in clamd.conf by UPSIEVE_CLAMD_MAXFILESIZE, default " +
          std::to_string(kDefaultClamdMaxFileSize >> 20) + "M) and an encrypted",
      "Office document in a zip could not be checked either. A named daemon that is",
      "down, refuses, does not finish an answer within UPSIEVE_CLAMD_TIMEOUT seconds",
      "(default " + std::to_string(kDefaultClamdTimeout) + ") or fails during a check leaves",
      "the files unchecked (exit 2, with the reason); nothing falls back silently.",
      "In-process signatures: the directory (or file) named by UPSIEVE_SCAN_DB; else",
      "the system's ClamAV database directory when it holds one; else the test",
      "signatures shipped with the program, which detect only the EICAR test file.",
      "scan /ready checks nothing: it says in one line whether the engine a scan would",
      "use can check anything (the daemon answers and passes its probes, the signatures",
      "load and are more than none), and ends with 0 when it can, 2 when not.",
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
    } else if (name == "/READY") {
      options->ready = true;
    } else {
      *error = "unknown switch " + arg + " (a path must hold a \\ or a second /)";
      return false;
    }
  }
  if (!options->help && !options->ready && options->patterns.empty()) {
    *error = "no path to scan given";
    return false;
  }
  return true;
}

}  // namespace scanfront
