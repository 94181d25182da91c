// Running one command text through the command interpreter named by COMSPEC, and the
// exchange of the start-up interrupt vectors that some commands run inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dos {
struct System;
}

namespace upsieve {

struct Console;

// Starts the program that COMSPEC names (taken whole) with `command` ("/c ...") as its one
// argument, waits for it, and leaves sys.dos_error (0 when the interpreter ran, else the DOS
// error of the start) and sys.exit_status. What the child prints is drawn through the console
// at its cursor. A missing COMSPEC fails with file not found; a command text over 255
// characters is never run, cut or whole, and fails with kErrNameTooLong. Exchanges no
// vectors, tests nothing.
void RunShellCommand(dos::System& sys, Console& con, std::string_view command);

// As RunShellCommand, but what the child prints is kept in `output` (its first `limit` bytes),
// not drawn: for a question whose answer is a line, asked before anything is shown.
void RunShellCommandForOutput(dos::System& sys, std::string_view command, std::string* output,
                              std::size_t limit = 4096);

// The 18 vectors whose start-up values are kept for the children: divide error, NMI,
// Ctrl-Break, Ctrl-C, critical error and the floating-point interrupts.
inline constexpr std::uint8_t kStartupVectors[18] = {0x00, 0x02, 0x1B, 0x23, 0x24, 0x34,
                                                     0x35, 0x36, 0x37, 0x38, 0x39, 0x3A,
                                                     0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

// Exchanges the current values of those 18 vectors with the saved start-up values. Called in
// pairs around one command, so the child runs with the handlers that were there before the
// program began; two calls leave everything as it was.
void SwapStartupVectors(dos::System& sys);

}  // namespace upsieve
