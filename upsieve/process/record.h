// What a check leaves for the BBS and the sysop besides the report: a record of the check (one
// JSON object in the file UPSIEVE_RESULT names, written whole at every ending) and one line per
// check in the log (UPSIEVE_LOG, by default upsieve.log in the board directory). The record
// tells the ending, the upload and its hashes, the signatures found, the parts that could not
// be read, the upload's description (FILE_ID.DIZ or DESC.SDI), an earlier check of the same
// bytes and what became of each consequence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upsieve/state/state.h"

namespace upsieve {

// The longest description taken from an upload, in bytes as stored.
inline constexpr std::size_t kMaxDescriptionBytes = 4096;
// The default log's name, in the board directory.
inline constexpr std::string_view kLogFileName = "upsieve.log";

// The check has its settings: consequences start as the settings call for them (switched off
// by "NONE", or not yet reached), and the check will be logged.
void BeginCheckRecord(Run& run);
// The upload is found: its digest as it came; an upload that is no zip gets no comment,
// removal or insert.
void NoteUploadFound(Run& run);
// After the extraction: the text of FILE_ID.DIZ (or else DESC.SDI) when the archive holds one
// at its top level and no other member of that name, code page 437 decoded, at most
// kMaxDescriptionBytes; nothing when there is none.
void TakeDescription(Run& run);

// The name a record and the log give an exit code ("completed", "held", ...).
std::string_view EndingName(int exit_code);

// A check in the log: when, by which process, who, what, its digest, the ending and each
// consequence that failed. Tab-separated "key=value" fields after the time.
struct LogEntry {
  std::string when;  // UTC, 2027-01-05T01:02:03Z
  std::string caller;
  std::string upload;
  std::string sha256;
};
// Whether the log line `line` is a check of an upload with the digest `sha256` (then in `found`).
bool IsEarlierCheck(std::string_view line, std::string_view sha256, LogEntry* found);
// The earliest check in `log` (the log's text) of an upload with the digest `sha256`.
bool FindEarlierCheck(std::string_view log, std::string_view sha256, LogEntry* found);

// The record's JSON text for this run ending with `exit_code`; `published_sha256` is the
// digest of the upload as it is now, "" when it is not published (any ending but 0).
std::string CheckRecordJson(const Run& run, int exit_code, const std::string& published_sha256,
                            const std::string& report, const LogEntry* duplicate);

// At every ending: the record written (when UPSIEVE_RESULT names a file) and, for a check,
// the log's line appended. What cannot be written is told on standard error. Never throws.
void FinishRun(Run& run, int exit_code);

}  // namespace upsieve
