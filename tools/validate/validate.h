// validate: the access-level command line. "validate USER /ALEVEL" sets USER's access level in
// the users file, a text file of one "NAME LEVEL" line per user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace validate {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // unknown user, or the users file could not be read or written
  kExitUsage = 2,   // the command line is wrong (no user, a level that is not a number)
};

inline constexpr int kMaxLevel = 255;

// What the command line asks for: the user (every word but the level, joined with single
// blanks) and the level from the last word that begins with /A or /a.
struct Request {
  std::string user;
  int level = 0;
};

// Parses argv[1..] into `request`. Returns "" or a message saying what is wrong.
std::string ParseArgs(const std::vector<std::string>& args, Request* request);

// Sets `level` on every line of `users` whose name equals `user` without regard to case (and
// to how many blanks stand between its words). Everything else, line ends and blanks
// included, stays byte for byte. Lines without a number at their end are left alone.
// Returns how many lines name the user; `changed` gets the new text.
int SetLevel(std::string_view users, std::string_view user, int level, std::string* changed);

// One run: the users file (a host path; "" means "users.lst" here) and what it printed.
struct ValidateRun {
  std::string users_file{};
  std::string out{};
  std::string err{};
};

// The whole program: `args` are argv[1..]. Reads, changes and replaces the users file
// atomically while holding an exclusive lock on the file itself; changes nothing on any failure.
// A link at the users file's name is resolved once: the real file is changed, the link kept.
int ValidateMain(ValidateRun& run, const std::vector<std::string>& args);

}  // namespace validate
