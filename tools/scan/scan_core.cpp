// One run of scan: the engine chosen, the patterns checked, each file reported and the summary.
#include "tools/scan/scan_core.h"

#include <string>

#include "platform/workers.h"

namespace scanfront {

namespace {

void CouldNotScan(ScanRun& run, std::string_view shown_name, std::string_view why) {
  ++run.files_not_scanned;
  PrintLine(run, std::string(shown_name) + ": could not scan: " + std::string(why));
}

}  // namespace

void PrintLine(ScanRun& run, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  run.write_out(line);
}

void ReportFile(ScanRun& run, std::string_view shown_name, const FileResult& result) {
  for (const std::string& reason : result.unread) ++run.unread_parts[reason];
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

void PrintSummary(ScanRun& run) {
  PrintLine(run, "");
  PrintLine(run, "Files scanned:  " + std::to_string(run.files_scanned));
  PrintLine(run, "Infected:       " + std::to_string(run.files_infected));
  PrintLine(run, "Could not scan: " + std::to_string(run.files_not_scanned));
  if (!run.unread_parts.empty()) {
    int parts = 0;
    for (const auto& [reason, count] : run.unread_parts) parts += count;
    PrintLine(run, "Parts not read: " + std::to_string(parts));
    for (const auto& [reason, count] : run.unread_parts) {
      PrintLine(run, "  " + reason + ": " + std::to_string(count));
    }
  }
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
  if (options.ready) return CheckReady(run);
  if (!ChooseEngine(run)) return kExitCouldNotScan;
  for (const std::string& pattern : options.patterns) ScanPattern(run, options, pattern);
  run.pool.reset();  // the checking processes end with the last file
  if (!ConfirmEngine(run)) return kExitCouldNotScan;
  PrintSummary(run);
  if (run.files_infected > 0) return kExitInfected;
  if (run.files_not_scanned > 0) return kExitCouldNotScan;
  return kExitClean;
}

}  // namespace scanfront
