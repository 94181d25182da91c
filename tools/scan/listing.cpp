// The DOS listing of what a path pattern names: each entry opened as it was listed, or the
// reason it cannot be checked.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"
#include "platform/identity.h"
#include "tools/scan/internal.h"
#include "tools/scan/scan_core.h"

namespace scanfront {

namespace {

using dos::HasWildcard;
using dos::ToUpper;

// The extension of a DOS name, upper case, without the dot ("" when there is none).
std::string Extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToUpper(name.substr(dot + 1));
}

bool OneOf(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// What the old DOS scanners check without "/a": programs, overlays, drivers, batch files and
// the archives they travel in.
bool IsProgramOrArchive(std::string_view name) {
  std::string ext = Extension(name);
  return OneOf(ext, {"COM", "EXE", "SYS", "BIN", "OVL", "OVR", "OV1", "DLL", "DRV", "VXD",
                     "386", "CPL", "SCR", "PIF", "BAT", "CMD", "APP", "PRG", "PGM", "ZIP",
                     "ARJ", "LZH", "LHA", "ARC", "ZOO", "PAK", "RAR", "CAB", "7Z",  "GZ",
                     "TGZ", "TAR", "Z",   "BZ2", "XZ",  "JAR", "MSI", "DOC", "XLS", "PPT"});
}

// Length of the directory part of a DOS pattern: everything up to the last separator, or the
// drive "X:" when there is none.
std::size_t DirPartLength(std::string_view pattern) {
  std::size_t sep = pattern.find_last_of("\\/");
  if (sep != std::string_view::npos) return sep + 1;
  if (pattern.size() >= 2 && pattern[1] == ':') return 2;
  return 0;
}

std::string DtaName(const dos::DTA& dta) {
  return std::string(dta.d_fname, strnlen(dta.d_fname, sizeof dta.d_fname));
}

Entry Decided(const std::string& shown, const std::string& why) {
  Entry e;
  e.shown = shown;
  e.result = {Verdict::kCouldNotScan, why};
  e.decided = true;
  return e;
}
void AddEntry(ScanRun& run, Batch* batch, Entry entry) {
  if (entry.fd) ++batch->open_files;
  batch->entries.push_back(std::move(entry));
  if (batch->open_files >= OpenFilesPerBatch(run)) FlushBatch(run, batch);
}

// Why an entry that the listing found could not be opened for its check.
std::string OpenFailure(int rc) {
  if (rc == dos::kErrAccessDenied) return "not a regular file";
  if (rc == dos::kErrFileNotFound) return "it was removed or replaced while it was listed";
  return dos::ErrorText(rc);
}

// A file named on the command line that is a check's upload must still be the file the check
// recorded: what changed, or "".
std::string UploadChangeOf(ScanRun& run, const std::string& shown, int fd) {
  std::string host;
  dos::FileIdentity found;
  if (dos::ResolvePath(*run.sys, shown, &host) != dos::kOk ||
      dos::StatIdentity(fd, &found) != dos::kOk)
    return "";
  std::string change = dos::UploadChange(host, found);
  return change.empty() ? "" : "the upload changed since it was checked: " + change;
}

// Lists the entries matching `pattern`; names in the output start with the pattern's
// directory part as the caller wrote it. With `only_name` (upper case), the pattern is the
// directory's "*.*" and only that one entry counts; missing, it is "file not found".
void ListMatches(ScanRun& run, const ScanOptions& options, const std::string& pattern,
                 const std::string& only_name, Batch* batch) {
  std::string dir_prefix = pattern.substr(0, DirPartLength(pattern));
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  dos::DTA dta{};
  int rc = dos::FindFirst(*run.sys, pattern, mask, &dta);
  bool seen = false;
  if (rc != dos::kOk && rc != dos::kErrFileNotFound && rc != dos::kErrNoMoreFiles) {
    AddEntry(run, batch,
             Decided(only_name.empty() ? pattern : dir_prefix + only_name, dos::ErrorText(rc)));
    return;
  }
  for (; rc == dos::kOk; rc = dos::FindNext(*run.sys, &dta)) {
    std::string name = DtaName(dta);
    if (name == "." || name == "..") continue;
    if (!only_name.empty() && ToUpper(name) != only_name) continue;
    seen = true;
    std::string shown = dir_prefix + name;
    if (dta.d_attr & dos::kAttrDirectory) {
      ListMatches(run, options, shown + "\\*.*", "", batch);
      continue;
    }
    if (!options.all_files && !IsProgramOrArchive(name)) {
      Entry e;
      e.kind = Entry::kSkipped;
      AddEntry(run, batch, std::move(e));
      continue;
    }
    // Opened now, relative to the directory just listed: what is checked is what was listed.
    dos::File file;
    int opened = dos::OpenFoundEntry(*run.sys, dta, &file);
    if (opened != dos::kOk) {
      dos::IoResult(*run.sys);  // reported in the line below, not left for later
      AddEntry(run, batch, Decided(shown, OpenFailure(opened)));
      continue;
    }
    if (!only_name.empty()) {
      std::string why = UploadChangeOf(run, shown, file.native_handle());
      if (!why.empty()) {
        AddEntry(run, batch, Decided(shown, why));
        continue;
      }
    }
    Entry e;
    e.shown = shown;
    e.fd = file.ReleaseHandle();
    AddEntry(run, batch, std::move(e));
  }
  if (rc != dos::kErrNoMoreFiles && rc != dos::kErrFileNotFound) {
    AddEntry(run, batch,
             Decided(pattern, std::string("the listing broke off: ") + dos::ErrorText(rc)));
  }
  if (!seen) {
    if (!only_name.empty()) {
      AddEntry(run, batch, Decided(dir_prefix + only_name, "file not found"));
    } else {
      Entry e;
      e.kind = Entry::kNote;
      e.note = "scan: no files match " + pattern;
      AddEntry(run, batch, std::move(e));
    }
  }
}

}  // namespace

std::size_t OpenFilesPerBatch(ScanRun& run) {
  if (run.open_files_per_batch == 0) {
    // What the limit leaves beside the descriptors open now and those the checks need (the
    // engine's temporary files, the workers' sockets and directories, the output).
    std::size_t free = dos::FreeDescriptors();
    run.open_files_per_batch = free > kDescriptorsKeptFree
                                   ? std::min(free - kDescriptorsKeptFree, kMostOpenFilesPerBatch)
                                   : 1;
  }
  return run.open_files_per_batch;
}

void ScanPattern(ScanRun& run, const ScanOptions& options, std::string_view pattern_in) {
  std::string pattern(pattern_in);
  Batch batch;
  std::size_t dir_len = DirPartLength(pattern);
  std::string last = pattern.substr(dir_len);
  dos::DTA dta{};
  const std::uint8_t mask = dos::kAttrHidden | dos::kAttrSystem | dos::kAttrDirectory;
  if (last.empty()) {
    // "C:\", "WORK\" or "D:": the directory itself.
    ListMatches(run, options, pattern + "*.*", "", &batch);
  } else if (HasWildcard(last)) {
    ListMatches(run, options, pattern, "", &batch);
  } else if (dos::FindFirst(*run.sys, pattern, mask, &dta) == dos::kOk &&
             (dta.d_attr & dos::kAttrDirectory)) {
    // A plain name: a directory means its files, anything else is one file.
    ListMatches(run, options, pattern + "\\*.*", "", &batch);
  } else {
    // One file, found by listing its directory, so that it is opened as listed.
    std::string name = ToUpper(last);
    if (!name.empty() && name.back() == '.') name.pop_back();  // "READ." is READ
    ListMatches(run, options, pattern.substr(0, dir_len) + "*.*", name, &batch);
  }
  FlushBatch(run, &batch);
}

}  // namespace scanfront
