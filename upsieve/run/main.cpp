// upsieve: the upload checker the BBS runs after every upload.
#include <memory>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/terminal.h"
#include "upsieve/run/run.h"
#include "upsieve/screens/console.h"

int main(int argc, char** argv) {
  // The caller's line first: raw, with no signal keys, before anything else can take time.
  std::unique_ptr<dos::Terminal> terminal = dos::OpenHostTerminal();
  dos::System sys = dos::MakeSystem();
  upsieve::Console con;
  upsieve::InitConsole(con, *terminal, *sys.clock);
  upsieve::Run run(sys, con, upsieve::SplitCommandWords(upsieve::JoinArguments(argc, argv)));
  int exit_code = upsieve::RunProgram(run);
  terminal->Flush();
  return exit_code;
}
