#include "tools/zip/zipfront.h"

#include "platform/dos.h"

namespace zipfront {

// The text and its line end are joined first so that they go out in one write.
void PrintLine(ZipRun& run, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  run.write_out(line);
}

// Returns the code even when there is no text, so a command can end with it directly.
int Report(ZipRun& run, const ArchiveError& error) {
  if (!error.text.empty()) PrintLine(run, error.text);
  return error.code;
}

// The message names the path as the user typed it, not the host path.
ArchiveError ResolveArg(ZipRun& run, std::string_view dos_path, std::string* host_path) {
  int rc = dos::ResolvePath(*run.sys, dos_path, host_path);
  if (rc == dos::kOk) return {};
  return {kExitFailed, std::string(dos_path) + ": " + dos::ErrorText(rc)};
}

bool ParseByteCount(std::string_view text, std::uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot overflow. `value` is set only on success and otherwise keeps what it held.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// --- Archives ----------------------------------------------------------------------------

ArchiveError OpenArchive(ZipRun& run, std::string_view dos_path, OpenedArchive* archive,
                         std::uint64_t max_files) {
  ArchiveError e = ResolveArg(run, dos_path, &archive->host_path);
  if (e) return e;
  int rc = archive->file.Open(archive->host_path);
  if (rc == dos::kOk) rc = archive->file.Identity(&archive->identity);
  std::string error = rc == dos::kOk ? dos::UploadChange(archive->host_path, archive->identity)
                                     : std::string(dos::ErrorText(rc));
  if (!error.empty() && rc == dos::kOk) error = "the upload changed since it was checked: " + error;
  if (error.empty()) error = ReadLayout(archive->source, &archive->layout, {max_files, true});
  if (error.empty()) return {};
  return {kExitFailed, std::string(dos_path) + ": " + error};
}

}  // namespace zipfront
