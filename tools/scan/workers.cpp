// The checks of a batch of listed files, run side by side, and their lines in listing order.
#include "platform/workers.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

namespace {

// A result as it travels back from a checking process: the verdict's digit, then the detail
// and each reason a part was not read, every one after a NUL (none of them holds one).
std::string EncodeResult(const FileResult& result) {
  std::string text = std::to_string(static_cast<int>(result.verdict)) + result.detail;
  for (const std::string& reason : result.unread) {
    text += '\0';
    text += reason;
  }
  return text;
}

FileResult DecodeResult(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '2') {
    return {Verdict::kCouldNotScan, "the checking process gave no verdict"};
  }
  FileResult result{static_cast<Verdict>(text[0] - '0'), ""};
  std::size_t end = text.find('\0');
  result.detail = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  while (end != std::string::npos) {
    std::size_t next = text.find('\0', end + 1);
    result.unread.push_back(
        text.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1));
    end = next;
  }
  return result;
}

// Checks the listed files: through the daemon in run.workers threads (each waits on the
// daemon, which does the work); in-process in run.workers processes, which share the loaded
// engine without sharing an address space.
void CheckWork(ScanRun& run, const std::vector<Entry*>& work) {
  unsigned workers = run.workers == 0 ? kDefaultWorkers : run.workers;
  const ScanRun& shared = run;
  if (!run.clamd_address.empty()) {
    if (run.workers == 0) workers = kDefaultDaemonWorkers;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < work.size(); i = next++) {
        work[i]->result = CheckOpenFile(shared, work[i]->fd.get());
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers && t < work.size(); ++t) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those started and this one share the files
      }
    }
    worker();
    for (std::thread& t : pool) t.join();
    return;
  }
  dos::RunInWorkerProcesses(
      work.size(), workers,
      [&](const std::string& temp_dir) {
        // The child's own copy of the engine unpacks into the child's own directory.
        if (run.engine) cl_engine_set_str(run.engine.get(), CL_ENGINE_TMPDIR, temp_dir.c_str());
      },
      [&](std::size_t i) { return EncodeResult(CheckOpenFile(shared, work[i]->fd.get())); },
      [&](std::size_t i, std::string text) { work[i]->result = DecodeResult(text); },
      [&](std::size_t i, std::string why) {
        work[i]->result = {Verdict::kCouldNotScan, why};
      });
}

}  // namespace

// Checks the batch's open files, prints every line in listing order (unless the daemon was
// refused after all) and empties the batch.
void FlushBatch(ScanRun& run, Batch* batch) {
  if (run.refused) {
    batch->entries.clear();
    batch->open_files = 0;
    return;
  }
  std::vector<Entry*> work;
  for (Entry& e : batch->entries) {
    if (e.kind == Entry::kCheck && !e.decided) work.push_back(&e);
  }
  CheckWork(run, work);
  bool confirmed = ConfirmEngine(run);
  for (Entry& e : batch->entries) {
    e.fd.reset();
    if (!confirmed) continue;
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
  batch->entries.clear();
  batch->open_files = 0;
}

}  // namespace scanfront
