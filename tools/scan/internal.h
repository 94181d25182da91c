// What the files of scan share among themselves: the engine's callbacks, the daemon's
// settings from a run, and the listing's work as the workers take it.
#pragma once

#include <clamav.h>

#include <cstddef>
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
// check, so a batch is checked and reported when it holds this many open files.
constexpr std::size_t kOpenFilesPerBatch = 256;

struct Batch {
  std::vector<Entry> entries;
  std::size_t open_files = 0;
};

// Checks the batch's open files, prints every line in listing order (unless the daemon was
// refused after all) and empties the batch.
void FlushBatch(ScanRun& run, Batch* batch);

}  // namespace scanfront
