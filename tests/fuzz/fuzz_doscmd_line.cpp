// doscmd's line parsing (escapes and redirections) and the splitting of a command tail into
// arguments, with what must hold for lines that use none of the special characters.
#include <string>
#include <vector>

#include "doscmd/doscmd.h"
#include "platform/command_tail.h"
#include "platform/exec.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  doscmd::ParsedLine parsed = doscmd::ParseLine(line);
  if (parsed.command.size() > line.size()) fuzzing::Fail("command longer than its line", line);
  for (const doscmd::Redirection& r : parsed.redirections) {
    if (r.target.empty() && parsed.error.empty())
      fuzzing::Fail("redirection without a name accepted", line);
  }
  if (line.find_first_of("^<>|") == std::string_view::npos) {
    if (parsed.command != line || !parsed.redirections.empty() || !parsed.error.empty())
      fuzzing::Fail("plain line changed by parsing", line);
  }

  std::vector<bool> quoted;
  std::vector<std::string> words = dos::SplitCommandTail(line, &quoted);
  if (quoted.size() != words.size()) fuzzing::Fail("quote flags out of step", line);
  if (line.find_first_of("\"") == std::string_view::npos) {
    // Without quotes, splitting is cutting at blanks and tabs.
    std::vector<std::string> expected;
    std::string word;
    bool in_word = false;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        if (in_word) expected.push_back(word);
        word.clear();
        in_word = false;
      } else {
        word += c;
        in_word = true;
      }
    }
    if (in_word) expected.push_back(word);
    if (words != expected) fuzzing::Fail("unquoted tail split wrongly", line);
  }
  return 0;
}
