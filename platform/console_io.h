// Byte-level standard input for programs that read keys the DOS way (service 07h): one byte at a
// time, no echo, no line editing, taken from a redirected file when standard input is one.
#pragma once

namespace dos {

// True when standard input is a terminal (keys typed by a person), false for a file or a pipe.
bool StdinIsTerminal();

// Reads the next byte of standard input: 0..255, or -1 at the end of input or on a read error.
// On a terminal the byte is taken as soon as the key is pressed, without echo and without
// Ctrl-C handling (Ctrl-C arrives as byte 3); the terminal's mode is restored after the read
// and on termination signals that arrive during it.
int ReadStdinByte();

// Discards keys typed on the terminal and not yet read (the type-ahead). Does nothing when
// standard input is not a terminal, so a redirected file is never consumed by it.
void DrainTerminalInput();

}  // namespace dos
