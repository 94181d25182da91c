// Running one command text through the command interpreter named by COMSPEC.
#pragma once

#include <string_view>

namespace dos {
struct System;
}

namespace upsieve {

struct Console;

// Starts the program that COMSPEC names with `command` ("/c ...") as its command tail, waits
// for it, and leaves sys.dos_error (0 when the interpreter ran, else the DOS error of the
// start) and sys.exit_status. What the child prints is drawn through the console at its
// cursor. A missing COMSPEC fails with file not found; a command text over the command-tail
// limit fails with kErrNameTooLong and nothing runs. Exchanges no vectors, tests nothing.
void RunShellCommand(dos::System& sys, Console& con, std::string_view command);

}  // namespace upsieve
