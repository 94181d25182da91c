// scan: checks the files of a DOS path pattern for viruses with libclamav.
#include <clamav.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/halt.h"
#include "platform/shipped.h"
#include "tools/scan/scan_core.h"

int main(int argc, char** argv) {
  // Decoded parts come and go by the megabyte: large blocks go back to the system when they
  // are freed, rather than staying with the process for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  dos::System sys = dos::MakeSystem();
  scanfront::ScanRun run;
  run.sys = &sys;
  run.write_out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  run.db_setting = dos::GetEnv(scanfront::kDatabaseSetting);
  run.system_db_dir = cl_retdbdir();
  run.test_db_dir = dos::ShippedFile("testdb");
  run.clamd_setting = dos::GetEnv(scanfront::kClamdSetting);
  // The daemons whose probes passed are remembered in the user's own cache directory.
  std::string cache = dos::GetEnv("XDG_CACHE_HOME");
  if (cache.empty() || cache[0] != '/') {
    std::string home = dos::GetEnv("HOME");
    cache = !home.empty() && home[0] == '/' ? home + "/.cache" : "";
  }
  if (!cache.empty()) run.probe_cache_dir = cache + "/upsieve";
  std::string timeout = dos::GetEnv(scanfront::kClamdTimeoutSetting);
  if (!timeout.empty()) {
    int seconds = std::atoi(timeout.c_str());
    if (seconds > 0 && seconds <= 86400) run.clamd_timeout_s = seconds;
  }
  std::string max_file_size = dos::GetEnv(scanfront::kClamdMaxFileSizeSetting);
  if (!max_file_size.empty() &&
      !scanfront::ParseClamdSize(max_file_size, &run.clamd_max_file_size)) {
    // Smaller than any daemon's: the members that the default leaves unchecked stay unchecked.
    scanfront::PrintLine(run, std::string("scan: ") + scanfront::kClamdMaxFileSizeSetting + "=" +
                                  max_file_size + " is not a size such as 25M; " +
                                  std::to_string(scanfront::kDefaultClamdMaxFileSize >> 20) +
                                  "M is assumed");
  }
  std::string max_scan_size = dos::GetEnv(scanfront::kMaxScanSizeSetting);
  if (!max_scan_size.empty() && !scanfront::ApplyMaxScanSize(max_scan_size, &run)) {
    scanfront::PrintLine(run, std::string("scan: ") + scanfront::kMaxScanSizeSetting + "=" +
                                  max_scan_size + " is not a size from 1M to " +
                                  std::to_string(scanfront::kDefaultMaxScanSize >> 20) + "M; " +
                                  std::to_string(scanfront::kDefaultMaxScanSize >> 20) +
                                  "M is used");
  }
  int code = scanfront::kExitCouldNotScan;
  try {
    code = scanfront::RunScan(run, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const dos::ProgramHalt& halt) {
    code = halt.exit_code;
  }
  run.engine.reset();
  dos::RunExitProc(sys);
  std::fflush(stdout);
  return code;
}
