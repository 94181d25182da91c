// What pkunzip and pkzip share: the run's state, DOS text output, member-name rules, DOS
// wildcards, opening an archive with a clear message, and replacing a file by a temporary
// beside it and a rename.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hostfiles.h"

namespace dos {
struct System;
class File;
}  // namespace dos

namespace zipfront {

// Exit codes of both programs.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // the archive or a member is damaged, or the change could not be made
  kExitUsage = 2,   // the command line or a setting is wrong
  kExitLimit = 3,   // extraction would write more than the size bound
};

// Default bound on what one extraction writes, when UPSIEVE_EXTRACT_LIMIT is not set.
inline constexpr std::uint64_t kDefaultExtractLimit = 512ull * 1024 * 1024;
// The zip format's end record holds the comment length in 16 bits.
inline constexpr std::size_t kMaxZipComment = 65535;

// One run of pkunzip or pkzip: the DOS services and the program's streams. main() fills it
// from the host; tests fill it with their own system and capture the output.
struct ZipRun {
  dos::System* sys = nullptr;
  // Receives everything the program prints (whole lines, CR LF included).
  std::function<void(std::string_view)> write_out;
  // Reads all of standard input into the string; false when it cannot be read.
  std::function<bool(std::string*)> read_input;
  std::uint64_t extract_limit = kDefaultExtractLimit;
  // When the run began: temporaries older than this were left by an earlier, killed run.
  dos::HostTime start = dos::HostNow();
};

// Prints `text` and a CR LF.
void PrintLine(ZipRun& run, std::string_view text);

// Resolves a DOS path given on the command line to a host path. On failure prints a message
// naming the path and returns false.
bool ResolveArg(ZipRun& run, std::string_view dos_path, std::string* host_path);

// Parses a byte count (decimal digits only). False when empty, not a number or too large.
bool ParseByteCount(std::string_view text, std::uint64_t* value);

// --- Archives ----------------------------------------------------------------------------

struct ArchiveDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

// Opens the archive at `host_path` with libzip's consistency checks on, plus `flags`
// (ZIP_RDONLY, ZIP_CREATE). On failure prints "NAME: reason" (NAME as the caller gave it)
// and returns null. An empty file is not an archive.
Archive OpenArchive(ZipRun& run, const std::string& host_path, std::string_view shown_name,
                    int flags);

// A short text for a libzip error code ("not a zip archive", "CRC error").
std::string ZipErrorText(int ze, int sys_err = 0);

// The bytes of a zip archive with no members and the given comment: the 22-byte end record
// followed by the comment. `comment` must not be longer than kMaxZipComment.
std::string EmptyArchive(std::string_view comment);

// --- Member names ------------------------------------------------------------------------

// The part of a member name after its last "/" or "\" (zips made on DOS use "\").
std::string_view MemberBaseName(std::string_view name);
// True when the name holds a byte below 32 or DEL.
bool HasControlChars(std::string_view name);
// The name for a listing line: control characters shown as "?".
std::string Printable(std::string_view name);

// DOS wildcard match without regard to case: "*" any run of characters, "?" one character,
// and as on DOS "X.*" also matches a name "X" without an extension ("*.*" matches all).
bool DosWildcardMatch(std::string_view pattern, std::string_view name);
// True when `pattern` matches the member's whole name or its base name; "\" and "/" are the
// same separator on both sides.
bool MemberMatches(std::string_view pattern, std::string_view member);

// --- Replacing a file --------------------------------------------------------------------

// Replaces `host_path` with what `write` puts into a fresh temporary beside it, through the
// layer's atomic replace (dos::ReplaceHostFileWith: owner and mode kept, a link's target
// written). `write` returns "" or an error text. A failure at any point removes the temporary
// and leaves the old file untouched. Returns "" or the error text.
std::string ReplaceFile(ZipRun& run, const std::string& host_path,
                        const std::function<std::string(dos::File&)>& write);

}  // namespace zipfront
