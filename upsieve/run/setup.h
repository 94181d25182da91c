// The board's set-up, checked before a check changes anything: what only the sysop can mend
// (a program missing, a sysop's file unreadable or too big, a command too long with these
// settings) must never be shown to a caller, reported or punished as the caller's upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upsieve/state/state.h"

namespace upsieve {

// The most bytes a zip comment holds: its length is a 16-bit field.
inline constexpr std::size_t kMaxCommentBytes = 65535;

// What a check needs at least of the host's limits on open files and on processes.
inline constexpr std::uint64_t kMinDescriptors = 64;
inline constexpr std::uint64_t kMinProcesses = 32;

// What is wrong with the set-up: the setting and why; an empty setting when nothing is.
struct SetUpFault {
  std::string setting;
  std::string reason;
};

// Checks, in this order: the open file and process limits leave what a check needs; COMSPEC
// names a program; every outside program the settings use (pkunzip, scan and treeax always;
// pkzip for the comment, ad removal or insert; slmail for the mail; validate for the access
// drop) is found as the interpreter finds it; the comment file opens and holds at most
// kMaxCommentBytes; the bad-file list and the insert file open; every command text stays within
// 255 characters with any upload's name; AccessDropLevel is a level from 0 to 255 (or NONE);
// BbsDirectory is the directory the check runs in; the users file reads (for the access drop);
// the upload directory can be written (for the comment, ad removal or insert); the report can
// be written; and, last, the scanner says it could check anything ("scan /ready", the one
// command the check starts, which changes nothing). Changes nothing.
SetUpFault FindSetUpFault(Run& run);

// Whether the open file and process limits leave what a check needs; asked first of all, before
// the board is locked, since too few descriptors fail everything after in other words.
SetUpFault FindLimitsFault();

// FindSetUpFault; on a fault, ShowSetUpFault.
void CheckSetUp(Run& run);

// One line naming the setting and the reason, then a stop with kExitNotConfigured. Control
// characters in `setting` (a value from outside) are shown as "?".
[[noreturn]] void ShowSetUpFault(Run& run, std::string_view setting, std::string_view reason);

}  // namespace upsieve
