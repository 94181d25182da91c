// The board's set-up, checked before a check changes anything: what only the sysop can mend
// (a program missing, a sysop's file unreadable or too big, a command too long with these
// settings) must never be shown to a caller, reported or punished as the caller's upload.
#pragma once

#include <string>
#include <string_view>

#include "upsieve/state/state.h"

namespace upsieve {

// The most bytes a zip comment holds: its length is a 16-bit field.
inline constexpr std::size_t kMaxCommentBytes = 65535;

// What is wrong with the set-up: the setting and why; an empty setting when nothing is.
struct SetUpFault {
  std::string setting;
  std::string reason;
};

// Checks, in this order: COMSPEC names a program; every outside program the settings use
// (pkunzip, scan and treeax always; pkzip for the comment, ad removal or insert; slmail for the
// mail; validate for the access drop) is found as the interpreter finds it; the comment file
// opens and holds at most kMaxCommentBytes; the bad-file list and the insert file open; every
// command text stays within 255 characters with any upload's name. Changes nothing.
SetUpFault FindSetUpFault(Run& run);

// FindSetUpFault; on a fault, ShowSetUpFault.
void CheckSetUp(Run& run);

// One line naming the setting and the reason, then a stop with kExitNotConfigured. Control
// characters in `setting` (a value from outside) are shown as "?".
[[noreturn]] void ShowSetUpFault(Run& run, std::string_view setting, std::string_view reason);

}  // namespace upsieve
