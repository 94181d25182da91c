// TREEAX: deletes a directory with everything below it, after its checks and a Y/N answer read
// from standard input.
#pragma once

#include <string>
#include <vector>

#include "treeax/lib/run.h"

namespace treeax {

// The whole run: argument expansion, identification line, argument count, the full name, the
// existence and directory tests (which open the target by descriptor), the current-directory
// test (by device and inode), the confirmation, the check that the name still leads to the
// directory checked, and the removal. Returns the exit code: 0 after an n or a removal that took
// the whole tree, 1 for any refusal and for a removal that left anything behind. Catches the
// program's stop (dos::ProgramHalt), runs the exit step and flushes both streams before it returns.
// argv[0] is the program file's name.
int treeax_main(TreeaxRun& run, int argc, const char* const* argv);

// Replaces each argument holding "*" or "?" by the sorted names of the entries it matches
// (mask 10h, "." and ".." skipped), each behind the argument's directory part. An argument that
// matches nothing, or whose directory part ends in a colon that is not its second character,
// stays as written, and so does one that held a double quote (`quoted`, one flag per argument,
// as the command interpreter tells it: dos::QuotedArguments). `args` excludes the program name.
std::vector<std::string> expand_args(TreeaxRun& run, const std::vector<std::string>& args,
                                     const std::vector<bool>& quoted = {});

// Forms the full upper-case name of `arg` into `dirname`: the drive, the current directory
// where the argument is relative, "." and ".." resolved, "/" read as "\". Stops the program
// with a message (exit code 1) when the name would be longer than 64 characters or the
// drive's current directory is not available.
void formname(TreeaxRun& run, const std::string& arg, std::string& dirname);

// Writes "\a\n", `format` with `text` in place of its "%s", and "\n" to standard error, then
// stops the program with exit code 1. Does not return.
[[noreturn]] void handle_error(TreeaxRun& run, const char* format, const std::string& text);

}  // namespace treeax
