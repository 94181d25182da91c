// The configuration reader: any bytes as "upsieve.CFG". Every field holds at most 255
// characters and no line end; a file that reads is never reported defective.
#include <string>

#include "platform/clock.h"
#include "platform/halt.h"
#include "platform/terminal.h"
#include "tests/fuzz/fuzz_support.h"
#include "upsieve/run/config.h"
#include "upsieve/screens/console.h"
#include "upsieve/state/state.h"

// Each input replaces the previous configuration file in the fixture root, and LoadConfig reads
// into a newly built Run, so no field carries over from an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::Fixture& f = fuzzing::TheFixture();
  dos::System& sys = fuzzing::FreshSystem();
  fuzzing::WriteHostFile(f.root + "/upsieve.CFG", input);
  dos::FakeClock clock;
  dos::FakeTerminal term;
  upsieve::Console con;
  upsieve::InitConsole(con, term, clock);
  upsieve::Run run(sys, con, {"GUEST"});
  try {
    // The file was just written and can be read, so a halt here counts as a finding whatever its
    // bytes are.
    upsieve::LoadConfig(run);
  } catch (const dos::ProgramHalt&) {
    fuzzing::Fail("readable file reported defective", input);
  }
  const upsieve::Config& c = run.config;
  // Pointers let one loop check the six fields without copying them.
  for (const std::string* field : {&c.BbsDirectory, &c.CommentFile, &c.BadFileList, &c.InsertFile,
                                   &c.AccessDropLevel, &c.SysopMailbox}) {
    if (field->size() > upsieve::kMaxConfigField) fuzzing::Fail("field over 255", input);
    if (field->find('\r') != std::string::npos) fuzzing::Fail("CR in a field", input);
    // Ctrl-Z is the DOS end-of-text mark, so it must not land in a value.
    if (field->find('\x1a') != std::string::npos) fuzzing::Fail("Ctrl-Z in a field", input);
  }
  return 0;
}
