// The entry of UPSIEVE: the command line, the three modes (usage, configuration, upload check)
// and the fixed order of the steps of a check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upsieve/state/state.h"

namespace upsieve {

// The program's arguments joined by blanks into one command tail, as DOS hands it over.
std::string JoinArguments(int argc, const char* const* argv);

// The words of a command tail: runs of characters 0 to 32 separate them; there is no quoting,
// so "JOHN DOE" gives JOHN and DOE.
std::vector<std::string> SplitCommandWords(std::string_view tail);

// Writes the five lines of the usage text at the cursor and stops with kExitNameTooLong: no
// uploader's name was given, so nothing was checked.
[[noreturn]] void ShowUsage(Run& run);

// "--help": what the program does and its exit codes, at the cursor; stops with kExitNoCheck.
[[noreturn]] void ShowHelp(Run& run);

// The run after start-up: usage without a word, the dialogue for "/c" or when "upsieve.CFG"
// cannot be opened, else the upload check. Always ends in a stop (dos::ProgramHalt).
[[noreturn]] void RunUpsieve(Run& run);

// Start-up and the whole run on a console that is already up: BridgeInit, then RunUpsieve;
// catches the stop, runs the exit step and returns the exit code.
int RunProgram(Run& run);

}  // namespace upsieve
