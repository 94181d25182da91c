// What pkunzip and pkzip share: the run's state and settings, DOS text output, one error value,
// the command line (its table is in commands.cpp) and opening and checking an archive. The
// member reader and the member names have headers of their own, included here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive_files.h"
#include "platform/identity.h"
#include "platform/replace.h"
#include "tools/zip/membernames.h"
#include "tools/zip/memberreader.h"
#include "tools/zip/zipformat.h"

namespace dos {
struct System;
}  // namespace dos

namespace zipfront {

// Exit codes of both programs.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,      // the archive or a member is damaged, or the change could not be made
  kExitUsage = 2,       // the command line or a setting is wrong
  kExitLimit = 3,       // extraction would write more than a bound or than the disk holds
  kExitUnreadable = 4,  // members that cannot be read here at all (encrypted, a method with
                        // no decoder) and nothing damaged: no verdict on the archive
  // pkzip -d: no member matched a name given, so nothing was to delete (Info-ZIP's zip ends 12
  // then too); a caller tells it from a deletion that failed, which is kExitFailed.
  kExitNothingMatched = 12,
};

// Bounds on one extraction, unless UPSIEVE_EXTRACT_LIMIT (bytes) and UPSIEVE_EXTRACT_FILES
// (files) say otherwise.
inline constexpr std::uint64_t kDefaultExtractLimit = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultFileLimit = 10000;

// The one error value of both programs: an exit code and the message that goes with it.
struct ArchiveError {
  int code = kExitOk;
  std::string text;
  explicit operator bool() const { return code != kExitOk; }
};

// One run of pkunzip or pkzip: the DOS services, the program's streams and its settings.
// main() fills it from the host; tests fill it with their own system and capture the output.
struct ZipRun {
  dos::System* sys = nullptr;
  // Receives everything the program prints (whole lines, CR LF included).
  std::function<void(std::string_view)> write_out;
  // Reads all of standard input into the string; false when it cannot be read.
  std::function<bool(std::string*)> read_input;
  // Environment lookup for the settings; dos::GetEnv unless a test puts its own.
  std::function<std::string(std::string_view)> get_env;
  // Filled from the settings when the command line runs.
  std::uint64_t extract_limit = kDefaultExtractLimit;
  std::uint64_t file_limit = kDefaultFileLimit;
  // Called just before an edited archive takes the place of the one read (tests move or write
  // files there, as another writer might).
  std::function<void()> before_replace;
};

// Prints `text` and a CR LF.
void PrintLine(ZipRun& run, std::string_view text);
// Prints the error's text, if any, and returns its code.
int Report(ZipRun& run, const ArchiveError& error);

// Resolves a DOS path given on the command line to a host path.
ArchiveError ResolveArg(ZipRun& run, std::string_view dos_path, std::string* host_path);

// Parses a count (decimal digits only). False when empty, not a number or too large.
bool ParseByteCount(std::string_view text, std::uint64_t* value);

// --- Command lines -----------------------------------------------------------------------

// Runs one command line of `program` ("pkunzip" or "pkzip"; `args` without the program name)
// from the one option table of both programs, after reading the settings. Returns the exit
// code.
int RunCommandLine(ZipRun& run, std::string_view program, const std::vector<std::string>& args);

// --- Archives ----------------------------------------------------------------------------

// The bytes of an archive file opened once.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const dos::HostReader& file) : file_(file) {}
  std::uint64_t size() const override { return file_.size(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    return file_.ReadAt(offset, buffer, n);
  }

 private:
  const dos::HostReader& file_;
};

// An archive opened once and checked: its file and its layout.
struct OpenedArchive {
  std::string host_path;
  dos::HostReader file;
  FileSource source{file};
  Layout layout;
  dos::FileIdentity identity;  // the file's status when it was opened (identity.h)
};

// Opens the archive at the DOS path and reads its layout. On failure the error's text is
// "NAME: reason" (NAME as given). An archive of more files than `max_files` is refused from its
// end record (archive->layout.files_over_bound says how many it holds). The upload of a check is
// refused when it is no longer the file the check recorded (dos::UploadChange).
ArchiveError OpenArchive(ZipRun& run, std::string_view dos_path, OpenedArchive* archive,
                         std::uint64_t max_files = UINT64_MAX);

}  // namespace zipfront
