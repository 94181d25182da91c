// mutil: small utilities of TREEAX.
#pragma once

#include <cstddef>

#include "treeax/lib/run.h"

namespace treeax {

// Writes the bell character (7) to standard output, in order with everything else there.
void beep(TreeaxRun& run);

// Copies the base name of the program file `full` (behind the last "\", ":" or "/", up to a "."
// or the end) into `name` in lower case and returns the position of its zero byte, e.g.
// "C:\UTIL\TREEAX.EXE" -> "treeax". `size` is the room in `name` (at least 9); a base name
// that would not fit is not cut: the result is nullptr and `name` is left unchanged.
char* getpname(const char* full, char* name, std::size_t size = kPgmBuffer);

// The last character of a non-empty text, widened as a signed byte (above 127 is negative).
int last_ch(const char* text);

}  // namespace treeax
