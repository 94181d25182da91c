// The tree removal: empties a directory depth first and removes it, one line per directory and
// per failure on standard output, the totals at the end.
#pragma once

#include <string>

#include "treeax/lib/run.h"

namespace treeax {

// Deletes every file and removes every directory below the directory `dir` holds open, whose
// full name is `dirname` (with or without a trailing backslash; used for the lines only),
// depth first in the platform's directory order, searching with mask 10h (hidden and system
// entries are left alone). Every step works relative to the directories the walk holds open,
// so nothing renamed, linked or swapped in meanwhile can lead it outside the tree. Adds what
// went to the run's totals. A level that cannot be listed gets "\a\n<path> -- File not
// found\n" on standard error. Never stops on a failed deletion.
void clean_dir(TreeaxRun& run, const dos::DirHandle& dir, const std::string& dirname);

// Writes "  <name> ... ", removes the emptied directory `dir` holds (by the name it was
// entered under, only while that name still leads to it), then "deleted.\n" (after a bell
// and "NOT " on failure). Increases `counter` on success. 0 = removed, -1 = not.
int del_empty_dir(TreeaxRun& run, const dos::DirHandle& dir, const std::string& name,
                  long& counter);

// Deletes the file the current record's search found last, named `name` in the lines; on
// failure writes a bell and "File      <name> - NOT deleted\n". Increases `counter` on
// success. 0 = deleted, -1 = not.
int del_file(TreeaxRun& run, const std::string& name, long& counter);

// Writes an empty line and "<files> files and <dirs> directories deleted\n".
void report(TreeaxRun& run, long files, long dirs);

}  // namespace treeax
