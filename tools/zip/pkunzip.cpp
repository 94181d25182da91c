// pkunzip: the archive test and extraction that UPSIEVE's command texts call for.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/halt.h"
#include "tools/zip/pkunzip_core.h"

// Runs pkunzip as a process, with its text going to standard output. A ProgramHalt thrown during
// the run only supplies the exit code, so RunExitProc and the flush follow either way.
int main(int argc, char** argv) {
  dos::System sys = dos::MakeSystem();
  zipfront::ZipRun run;
  run.sys = &sys;
  run.write_out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  int code = zipfront::kExitOk;
  try {
    code = zipfront::RunPkunzip(run, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const dos::ProgramHalt& halt) {
    code = halt.exit_code;
  }
  dos::RunExitProc(sys);
  std::fflush(stdout);
  return code;
}
