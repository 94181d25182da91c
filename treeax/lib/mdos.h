// mdos: TREEAX's DOS services. Thin: each makes one request and reports only through its result.
#pragma once

#include <cstdint>

#include "platform/walk.h"
#include "treeax/lib/run.h"

namespace treeax {

// Makes `dta` the record that later searches fill and continue from (DOS service 1Ah).
void setdta(TreeaxRun& run, dos::DTA* dta);

// Finds the first entry matching `pattern` whose hidden, system and directory bits are all in
// `attributes` into the current record (service 4Eh). 0 = found; 1 = any failure (no match,
// path not found, invalid drive, a name that names no entry, no current record).
int first_fm(TreeaxRun& run, const char* pattern, std::uint16_t attributes);

// first_fm for the tree removal: lists the deepest directory of `walk` (pattern "*.*") into
// the current record; only names and attributes are filled, and no entry's status is read
// from the host. 0 = found; 1 = any failure (the directory cannot be listed).
int first_fm_in(TreeaxRun& run, dos::TreeWalk& walk, std::uint16_t attributes);

// next_fm for the tree removal: the next entry of the deepest directory of `walk` into the
// current record. 0 = found; 1 = no more entries.
int next_fm_in(TreeaxRun& run, dos::TreeWalk& walk);

// Opens the directory entry that the current record's search found last, relative to the
// directory that search holds, never through a link. 0 = opened into `dir`; 1 = it is no
// directory any more (a link swapped in, or gone) or the record holds no search.
int open_found_dir(TreeaxRun& run, dos::DirHandle* dir);

// Enters the directory entry that `walk`'s deepest directory handed out last, which becomes
// the deepest. 0 = entered; 1 = it cannot be (gone, a link swapped in, unreadable); 2 = it
// lies on another file system or mount and is not entered.
int enter_found_dir(TreeaxRun& run, dos::TreeWalk& walk);

// The next entry of the search held in the current record (service 4Fh). 0 = found; 1 = no
// more entries or any other failure.
int next_fm(TreeaxRun& run);

// The current drive, 0 = A (service 19h).
int getdrive(TreeaxRun& run);

// `path` holds a drive letter (either case) and a colon, with room for 67 bytes. Appends a
// backslash and the current directory of that drive (service 47h), e.g. "D:" -> "D:\WORK".
// Returns `path`, or nullptr on an error, leaving letter, colon and backslash; a drive
// character that is not a letter names no drive except "`", the current drive. When
// `dos_error` is given it receives the service's result (kErrInvalidDrive for no such drive).
char* drvpath(TreeaxRun& run, char* path, int* dos_error = nullptr);

// One key from standard input, without echo (service 07h): 1..255 a character, 256 + code for
// a zero byte followed by a code (function and cursor keys), dos::kKeyEnd when input ended.
int getkey(TreeaxRun& run);

}  // namespace treeax
