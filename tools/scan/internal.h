// What the files of scan share among themselves: the engine's callbacks, the daemon's
// settings from a run, and the listing's work as the workers take it.
#pragma once

#include <clamav.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tools/scan/clamd.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

// check.cpp: the callbacks every loaded engine reports through; the context is the check's
// record of what the engine said.
void OnVirusFound(int fd, const char* virname, void* context);
cl_error_t OnLayer(int fd, const char* type, const char** ancestors, size_t parent_size,
                   const char* name, size_t size, const char* buffer, uint32_t level,
                   uint32_t attributes, void* context);

// signatures.cpp: how many of the engine's messages in this process said that a temporary file
// failed (see IsTemporaryFileFailure), and the last of them.
std::uint64_t TemporaryFileFailures();
std::string LastTemporaryFileFailure();

// daemon_choice.cpp: the daemon at `address` with the run's bound on each answer.
Daemon DaemonOf(const ScanRun& run, const std::string& address);

// workers.cpp
// One line of work found by the listing, kept in listing order so that the output does not
// depend on which check finishes first.
struct Entry {
  enum Kind { kCheck, kSkipped, kNote } kind = kCheck;
  std::string shown;     // the DOS name as printed
  dos::UniqueFd fd;      // kCheck: the file to check, opened when it was listed
  std::string note;      // kNote: a line to print as it stands
  FileResult result;     // kCheck: filled by the check; or a verdict known from the listing
  bool decided = false;  // true when the listing already knows the result
};

// The entries listed so far and not yet reported. Files stay open from the listing to their
// check, so a batch is checked and reported when it holds as many open files as the
// descriptor limit leaves room for (OpenFilesPerBatch), beside what the check itself needs.
constexpr std::size_t kDescriptorsKeptFree = 32;
constexpr std::size_t kMostOpenFilesPerBatch = 1024;
std::size_t OpenFilesPerBatch(ScanRun& run);

struct Batch {
  std::vector<Entry> entries;
  std::size_t open_files = 0;
};

// What the engine read whole and found clean in this run, by the bytes: a file, or a part of
// one, met again with the same size and SHA-256 (a member of the upload that was also
// extracted beside it) is passed over by the engine instead of being scanned again, and still
// counts as read. Only parts of a file whose whole check came out clean are kept. In the order
// they were found, so each checking process is sent only what it has not had.
struct JudgedClean {
  std::set<PartKey> keys;
  std::vector<PartKey> order;
  std::map<unsigned, std::size_t> sent;  // by worker: how many of `order` it has had

  void Add(const std::vector<PartKey>& found) {
    for (const PartKey& k : found) {
      if (keys.insert(k).second) order.push_back(k);
    }
  }
  bool HasSize(std::uint64_t size) const {
    auto at = keys.lower_bound({size, {}});
    return at != keys.end() && at->first == size;
  }
};

// check.cpp: the size and SHA-256 of `size` bytes.
PartKey KeyOf(const void* data, std::size_t size);
// check.cpp: true, with the clean result in `result`, when the open file holds bytes this run
// found clean before (and did not change while it was read); false when it must be checked.
bool CheckIfKnown(const ScanRun& run, int fd, FileResult* result);

// Checks the batch's open files, prints every line in listing order (unless the daemon was
// refused after all) and empties the batch.
void FlushBatch(ScanRun& run, Batch* batch);

}  // namespace scanfront
