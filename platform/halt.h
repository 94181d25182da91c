// Stopping the program from anywhere, as a DOS program's Halt does. The stop travels as a
// ProgramHalt up to main(), which runs the exit step and returns the code; in-process tests
// catch it to see the exit code. It is the one exception the system uses, and only for this.
#pragma once

namespace dos {

struct ProgramHalt {
  int exit_code;
};

[[noreturn]] inline void Halt(int exit_code) {
  throw ProgramHalt{exit_code};
}

}  // namespace dos
