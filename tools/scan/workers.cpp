// The checks of a batch of listed files, run side by side, and their lines in listing order.
#include "platform/workers.h"

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

namespace {

constexpr std::size_t kKeyBytes = sizeof(std::uint64_t) + 32;

void AppendKeys(const std::vector<PartKey>& keys, std::size_t from, std::string* out) {
  for (std::size_t i = from; i < keys.size(); ++i) {
    out->append(reinterpret_cast<const char*>(&keys[i].first), sizeof keys[i].first);
    out->append(reinterpret_cast<const char*>(keys[i].second.data()), keys[i].second.size());
  }
}

// Reads `count` keys from `text` at `*at`; false when it is too short for them.
bool ReadKeys(const std::string& text, std::size_t* at, std::size_t count,
              std::vector<PartKey>* keys) {
  if (text.size() - *at < count * kKeyBytes) return false;
  for (std::size_t i = 0; i < count; ++i, *at += kKeyBytes) {
    PartKey key;
    std::memcpy(&key.first, text.data() + *at, sizeof key.first);
    std::memcpy(key.second.data(), text.data() + *at + sizeof key.first, key.second.size());
    keys->push_back(key);
  }
  return true;
}

// A result as it travels back from a checking process: the number of clean parts (4 bytes)
// and their keys, the verdict's digit, then the detail and each reason a part was not read,
// every one after a NUL (none of them holds one).
std::string EncodeResult(const FileResult& result) {
  std::uint32_t count = static_cast<std::uint32_t>(result.clean_parts.size());
  std::string text(reinterpret_cast<const char*>(&count), sizeof count);
  AppendKeys(result.clean_parts, 0, &text);
  text += std::to_string(static_cast<int>(result.verdict)) + result.detail;
  for (const std::string& reason : result.unread) {
    text += '\0';
    text += reason;
  }
  return text;
}

FileResult DecodeResult(const std::string& record) {
  const FileResult kNoVerdict{Verdict::kCouldNotScan, "the checking process gave no verdict"};
  std::uint32_t count = 0;
  if (record.size() < sizeof count) return kNoVerdict;
  std::memcpy(&count, record.data(), sizeof count);
  std::size_t at = sizeof count;
  std::vector<PartKey> keys;
  if (!ReadKeys(record, &at, count, &keys)) return kNoVerdict;
  const std::string text = record.substr(at);
  if (text.empty() || text[0] < '0' || text[0] > '2') return kNoVerdict;
  FileResult result{static_cast<Verdict>(text[0] - '0'), ""};
  std::size_t end = text.find('\0');
  result.detail = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  while (end != std::string::npos) {
    std::size_t next = text.find('\0', end + 1);
    result.unread.push_back(
        text.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1));
    end = next;
  }
  if (result.verdict == Verdict::kClean) result.clean_parts = std::move(keys);
  return result;
}

// The checks of the listed files through the daemon, in run.workers threads: each waits on
// the daemon, which does the work.
void CheckThroughDaemon(ScanRun& run, const std::vector<Entry*>& work) {
  unsigned workers = run.workers == 0 ? kDefaultDaemonWorkers : run.workers;
  const ScanRun& shared = run;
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
}

// The checking processes of a run, started once: each is sent, with a file, the keys of what
// was found clean since its last file, and sends back the keys of what it found clean.
void StartPool(ScanRun& run, unsigned processes) {
  run.pool = std::make_shared<dos::WorkerPool>();
  run.pool->Start(
      processes,
      [&run](const std::string& temp_dir) {
        // The child's own copy of the engine unpacks into the child's own directory.
        if (run.engine) cl_engine_set_str(run.engine.get(), CL_ENGINE_TMPDIR, temp_dir.c_str());
      },
      [&run](const std::string& request, int fd) {
        std::vector<PartKey> keys;
        std::size_t at = 0;
        if (ReadKeys(request, &at, request.size() / kKeyBytes, &keys)) run.judged->Add(keys);
        FileResult result = CheckOpenFile(run, fd);
        run.judged->Add(result.clean_parts);
        return EncodeResult(result);
      });
}

// Checks the listed files: through the daemon, or in-process in run.workers processes, which
// share the loaded engine without sharing an address space, and what each found clean.
void CheckWork(ScanRun& run, const std::vector<Entry*>& all) {
  if (!run.clamd_address.empty()) return CheckThroughDaemon(run, all);
  if (!run.judged) run.judged = std::make_shared<JudgedClean>();
  JudgedClean& judged = *run.judged;
  // What holds bytes already found clean is told here, without a checking process.
  std::vector<Entry*> work;
  for (Entry* e : all) {
    if (!CheckIfKnown(run, e->fd.get(), &e->result)) work.push_back(e);
  }
  unsigned workers = run.workers == 0 ? kDefaultWorkers : run.workers;
  if (!run.pool && workers > 1 && work.size() > 1) StartPool(run, workers);
  if (!run.pool) {
    for (Entry* e : work) {
      e->result = CheckOpenFile(run, e->fd.get());
      judged.Add(e->result.clean_parts);
    }
    return;
  }
  run.pool->Run(
      work.size(),
      [&](std::size_t i, unsigned worker) {
        std::size_t& sent = judged.sent[worker];
        dos::WorkerPool::Job job;
        AppendKeys(judged.order, sent, &job.request);
        sent = judged.order.size();
        job.fd = work[i]->fd.get();
        return job;
      },
      [&](std::size_t i, std::string text) {
        work[i]->result = DecodeResult(text);
        judged.Add(work[i]->result.clean_parts);
      },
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
