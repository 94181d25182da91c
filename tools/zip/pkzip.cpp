// pkzip: the comment, delete and add commands that UPSIEVE's command texts call for.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/halt.h"
#include "tools/zip/pkzip_core.h"

namespace {

// Runs pkzip as a process, giving the core a writer to standard output and a reader that appends
// standard input up to its end. A ProgramHalt only supplies the exit code; RunExitProc and the
// flush still follow.
bool ReadStandardInput(std::string* data) {
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) data->append(buffer, n);
  // A read error ends the loop just as end of input does; only this check tells them apart.
  return !std::ferror(stdin);
}

}  // namespace

int main(int argc, char** argv) {
  dos::System sys = dos::MakeSystem();
  zipfront::ZipRun run;
  run.sys = &sys;
  run.write_out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  run.read_input = ReadStandardInput;
  int code = zipfront::kExitOk;
  try {
    code = zipfront::RunPkzip(run, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const dos::ProgramHalt& halt) {
    code = halt.exit_code;
  }
  dos::RunExitProc(sys);
  std::fflush(stdout);
  return code;
}
