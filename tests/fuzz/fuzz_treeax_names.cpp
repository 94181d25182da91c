// TREEAX's name forming and wildcard expansion of its argument, on the fixture tree. The first
// byte picks the routine; the rest is the argument.
#include <cstring>
#include <string>
#include <vector>

#include "platform/halt.h"
#include "tests/fuzz/fuzz_support.h"
#include "treeax/lib/run.h"
#include "treeax/treeax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // An argument comes from the command line, which cannot hold a zero byte.
  std::string arg(input.substr(1));
  arg.resize(std::strlen(arg.c_str()));
  dos::System& sys = fuzzing::FreshSystem();
  treeax::StringSink out;
  treeax::StringSink err;
  treeax::StringKeys keys;
  treeax::TreeaxRun run(sys, out, err, keys);
  dos::DTA dta{};
  run.dta = &dta;
  if (data[0] & 1) {
    std::vector<std::string> expanded = treeax::expand_args(run, {arg});
    if (expanded.empty()) fuzzing::Fail("argument expanded to nothing", input);
    return 0;
  }
  std::string dirname;
  try {
    treeax::formname(run, arg, dirname);
  } catch (const dos::ProgramHalt& halt) {
    if (halt.exit_code != 1) fuzzing::Fail("refusal with an exit code other than 1", input);
    return 0;
  }
  if (dirname.size() > static_cast<std::size_t>(dos::kMaxPath))
    fuzzing::Fail("full name over 64 characters", input);
  if (dirname.size() < 2 || dirname[1] != ':') fuzzing::Fail("full name without a drive", input);
  for (char c : dirname) {
    if (c >= 'a' && c <= 'z') fuzzing::Fail("full name not upper case", input);
  }
  return 0;
}
