// The state of one UPSIEVE run, in one record that main() and the tests build and every
// routine of the run takes. It stands below the run control and the processing stages, which
// both take it; the screens draw from plain values and never see it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/hostfiles.h"
#include "platform/identity.h"
#include "platform/unique_fd.h"
#include "upsieve/bridge/bridge.h"

namespace upsieve {

struct Console;

// Exit codes: what the BBS learns of the check. Only a completed check is 0. The usage text,
// the help and the dialogue are not: a BBS whose name macro gives nothing, or that runs UPSIEVE
// without UPSIEVE_DOOR and passes a caller named --help or /c on as it is, checked nothing.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitNoCheck = 1;        // the help text or the dialogue: nothing checked
inline constexpr int kExitNoFile = 2;         // nothing in the upload directory
inline constexpr int kExitBadFormat = 3;      // an archive or copy step failed
inline constexpr int kExitCorrupted = 4;      // the archive failed its test
inline constexpr int kExitVirus = 5;          // a signature found in the caller's own bytes
inline constexpr int kExitNotConfigured = 6;  // upsieve.CFG missing or defective, or a set-up
                                              // fault only the sysop can mend
inline constexpr int kExitWorkDirectory = 7;  // a left-over work directory could not be removed
inline constexpr int kExitNameTooLong = 8;    // no uploader's name (the usage text, or none
                                              // under UPSIEVE_DOOR), or one that does not fit
                                              // the commands
inline constexpr int kExitWhichUpload = 9;    // several files in the upload directory and none
                                              // named by UPSIEVE_UPLOAD
inline constexpr int kExitHeld = 10;          // the upload could not be checked: it waits for
                                              // the sysop, nobody lowered
inline constexpr int kExitBreak = 255;        // Ctrl-Break, or an interrupt signal (SIGINT)

// The six settings of "upsieve.CFG", in the order of its lines. Each is a string of at most
// 255 characters. "NONE" (exactly) switches off the step a field feeds; "" is not "NONE".
struct Config {
  std::string BbsDirectory;     // line 1: drive and path, no trailing backslash
  std::string CommentFile;      // line 2
  std::string BadFileList;      // line 3
  std::string InsertFile;       // line 4
  std::string AccessDropLevel;  // line 5
  std::string SysopMailbox;     // line 6
};

// One consequence of a check (the access drop, the comment, the removal of listed members, the
// insert, the mail, the clean-up): done, failed with a reason, or not called for in this check
// (switched off, not reached, nothing to do), with a reason too. A failed one is always told:
// in the report where it can still be, in the record and the log, and never shown as done.
struct Consequence {
  enum class State { kNotCalledFor, kDone, kFailed };
  State state = State::kNotCalledFor;
  std::string reason = "not reached: the check ended before it";

  void Done() {
    state = State::kDone;
    reason.clear();
  }
  void Failed(std::string why) {
    state = State::kFailed;
    reason = std::move(why);
  }
  void NotCalledFor(std::string why) {
    state = State::kNotCalledFor;
    reason = std::move(why);
  }
  bool done() const { return state == State::kDone; }
  bool failed() const { return state == State::kFailed; }
};

struct Consequences {
  Consequence access;
  Consequence comment;
  Consequence removed;
  Consequence insert;
  Consequence mail;
  Consequence cleanup;
};

struct Run {
  Run(dos::System& system, Console& console, std::vector<std::string> command_words)
      : sys(system), con(console), words(std::move(command_words)) {}

  dos::System& sys;
  Console& con;
  // The words of the command line (see SplitCommandWords): the first picks the mode, all of
  // them together are the uploader's name.
  std::vector<std::string> words;
  Config config;
  // The host file "upsieve.CFG" is, a link the sysop put there resolved once ("" until then),
  // and whether it was one.
  std::string config_file;
  bool config_file_linked = false;

  // Upload discovery: the search record of the last search that found something, the 8.3
  // name it holds ("" until one does), and the two flags that pick the stages.
  dos::DTA UploadSearch{};
  std::string UploadName;
  bool NoFile = false;
  bool IsZip = false;
  // What the upload is: taken at discovery from the descriptor opened on it then (its device,
  // inode, size, times and the SHA-256 of its bytes as they came), handed to every step that
  // reads or changes it, and renewed by each edit that replaces it. The bytes published are
  // the bytes this names. `upload_host_path` is the host file the upload's name reaches,
  // `upload_file` the descriptor the identity was taken from.
  dos::FileIdentity upload_identity;
  std::string upload_host_path;
  dos::UniqueFd upload_file;
  // Where an edit of the upload leaves the identity of the file it put in its place.
  dos::ReceiptFile upload_receipt;
  // Why the upload is no longer the file recorded ("" while it is): set by the first step that
  // finds it changed, and the check then ends as held.
  std::string upload_change;

  // What became of each consequence; and whether this check's report was begun (a report that
  // could not be written is never mailed: it may be an earlier caller's).
  Consequences consequences;
  bool report_started = false;
  // The check's record and log: set once the settings are read (the log lies in the board
  // directory unless UPSIEVE_LOG names it), and the SHA-256 of the upload as it came.
  bool checking = false;
  std::string arrived_sha256;
  std::uint64_t arrived_size = 0;
  // The upload's description (FILE_ID.DIZ or DESC.SDI at its top level), as stored.
  bool has_description = false;
  std::string description;

  Bridge bridge;
  // Held from the start of a check until its files are done with (see LockBoard).
  dos::HostLock board_lock;
};

// The uploader's name: every command-line word, joined by one blank ("" when there is none),
// so JOHN DOE is never taken for JOHN.
inline std::string UploaderName(const Run& run) {
  std::string name;
  for (const std::string& word : run.words) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

}  // namespace upsieve
