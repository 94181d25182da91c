// pkzip's list file ("@LIST"): any bytes as the list; every name read is one line, trimmed.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/zip/pkzip_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::Fixture& f = fuzzing::TheFixture();
  dos::System& sys = fuzzing::FreshSystem();
  fuzzing::WriteHostFile(f.root + "/BAD.LST", input);
  zipfront::ZipRun run;
  run.sys = &sys;
  run.write_out = [](std::string_view) {};
  run.read_input = [](std::string*) { return false; };
  std::vector<std::string> names;
  if (!zipfront::ReadNameList(run, "D:\\BAD.LST", &names)) fuzzing::Fail("list not read", input);
  for (const std::string& name : names) {
    if (name.empty()) fuzzing::Fail("empty name", input);
    // A lone CR is an ordinary character of a line; LF and Ctrl-Z never are.
    if (name.find_first_of("\n\x1a") != std::string::npos)
      fuzzing::Fail("line end in a name", input);
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
      fuzzing::Fail("blank around a name", input);
  }
  return 0;
}
