// pkunzip -t on any archive bytes: the test reads every member to its end and must give an
// answer (good or bad) for anything, never crash or run away.
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/zip/pkunzip_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::Fixture& f = fuzzing::TheFixture();
  dos::System& sys = fuzzing::FreshSystem();
  fuzzing::WriteHostFile(f.root + "/TEST.ZIP", input);
  zipfront::ZipRun run;
  run.sys = &sys;
  std::string out;
  run.write_out = [&out](std::string_view text) { out.append(text); };
  run.read_input = [](std::string*) { return false; };
  int code = zipfront::TestMembers(run, "D:\\TEST.ZIP");
  if (code != zipfront::kExitOk && code != zipfront::kExitFailed && code != zipfront::kExitLimit)
    fuzzing::Fail("unexpected exit code", input);
  if (code == zipfront::kExitOk && size < 22)
    fuzzing::Fail("too short to be an archive, yet good", input);
  return 0;
}
