// The tree removal: empties a directory depth first and removes it, one line per directory and
// per failure on standard output, the totals at the end.
#pragma once

#include <string>

#include "platform/walk.h"
#include "treeax/lib/run.h"

namespace treeax {

// Deletes every file and removes every directory below the deepest directory of `walk`, whose
// full name is `dirname` (with or without a trailing backslash; used for the lines only),
// depth first in the platform's directory order, searching with mask 10h (hidden and system
// entries are left alone). The walk holds the levels, so a tree of any depth goes whole, and
// every step works relative to the directories it holds, so nothing renamed, linked or
// swapped in meanwhile can lead it outside the tree. Adds what went to the run's totals. A
// level that cannot be listed gets "\a\n<path> -- File not found\n" on standard error (a
// subdirectory that cannot be entered as well, then its own line); a subdirectory on another
// file system or mount is not entered and its line says NOT deleted. Never stops on a failed
// deletion; returns with the walk as deep as it was.
void clean_dir(TreeaxRun& run, dos::TreeWalk& walk, const std::string& dirname);

// Writes "  <name> ... ", ends the deepest level of `walk` and removes its emptied directory
// (by the name it was entered under, only while that name still leads to it), then
// "deleted.\n" (after a bell and "NOT " on failure). Increases `counter` on success. 0 =
// removed, -1 = not.
int del_empty_dir(TreeaxRun& run, dos::TreeWalk& walk, const std::string& name, long& counter);

// Deletes the file the deepest directory of `walk` handed out last, named `name` in the lines;
// on failure writes a bell and "File      <name> - NOT deleted\n". Increases `counter` on
// success. 0 = deleted, -1 = not.
int del_file(TreeaxRun& run, dos::TreeWalk& walk, const std::string& name, long& counter);

// Writes an empty line and "<files> files and <dirs> directories deleted\n".
void report(TreeaxRun& run, long files, long dirs);

}  // namespace treeax
