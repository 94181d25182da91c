// mutil2: the program's identification and usage messages.
#pragma once

#include "treeax/lib/run.h"

namespace treeax {

// Writes one line to standard error: "<name>-<title>, Version <version>, " and a release
// notice carrying `year` and `initials`.
void pgm_id(TreeaxRun& run, const char* name, const char* title, const char* version, int year,
            const char* initials);

// Writes "\n  Usage:  <name> <synopsis>\n" to standard error and stops the program with
// `exit_code` (dos::Halt). Does not return.
[[noreturn]] void usage(TreeaxRun& run, const char* name, const char* synopsis, int exit_code);

}  // namespace treeax
