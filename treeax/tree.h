// The tree removal: empties a directory depth first and removes it, one line per directory and
// per failure on standard output, the totals at the end.
#pragma once

#include <string>

#include "treeax/lib/run.h"

namespace treeax {

// Deletes every file and removes every directory below `dirname` (a full name, with or without
// a trailing backslash), depth first in the platform's directory order, searching with mask
// 10h (hidden and system entries are left alone). Adds what went to the run's totals. A level
// that cannot be listed gets "\a\n<path> -- File not found\n" on standard error. Never stops
// on a failed deletion.
void clean_dir(TreeaxRun& run, const char* dirname);

// Writes "  <name> ... ", removes the directory, then "deleted.\n" (after a bell and "NOT " on
// failure). Increases `counter` on success. 0 = removed, -1 = not.
int del_empty_dir(TreeaxRun& run, const char* name, long& counter);

// Deletes the file; on failure writes a bell and "File      <name> - NOT deleted\n". Increases
// `counter` on success. 0 = deleted, -1 = not.
int del_file(TreeaxRun& run, const char* name, long& counter);

// Writes an empty line and "<files> files and <dirs> directories deleted\n".
void report(TreeaxRun& run, long files, long dirs);

// Walks the tree below `dirname` as clean_dir would, deleting nothing, and returns the first
// name the walk would have to build that does not fit 64 characters (a search pattern
// "<dir>\*.*" or a "<dir>\<entry>"), or "" when every name fits.
std::string find_long_name(TreeaxRun& run, const char* dirname);

}  // namespace treeax
