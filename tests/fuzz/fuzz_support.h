// What the fuzz targets share: a small board-like tree in a fresh temporary directory that
// is both drive C: and drive D: (so no input reaches the host's own files), the machine built
// on it, and the entry points libFuzzer and the replay driver call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace fuzzing {

// The fixture: made once per process, removed when the process exits. It holds
//   UPLOADS.BBS\FOO.ZIP, UPLOADS.BBS\a long name.txt, UPLOADS.BBS\nul.txt, WORK\SUB\X.DAT,
//   .hidden, a FIFO "pipe", a link "loop" to itself and a link "up" to "..".
struct Fixture {
  std::string root;  // host path, no trailing slash
  dos::System sys;
};
Fixture& TheFixture();

// The fixture's machine, current drive D: and current directory D:\ again, as before each input.
dos::System& FreshSystem();

// Writes `data` into the host file `path`; aborts when it cannot (the fixture is broken).
void WriteHostFile(const std::string& path, std::string_view data);

// Aborts with `what` on standard error: a fuzz finding that is not a memory error.
[[noreturn]] void Fail(const char* what, std::string_view input);

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
