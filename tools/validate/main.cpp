// validate's entry: the users file from the environment, output to the standard streams.
#include <cstdio>

#include "platform/dos.h"
#include "tools/validate/validate.h"

int main(int argc, char** argv) {
  validate::ValidateRun run;
  run.users_file = dos::GetEnv("UPSIEVE_USERS");
  int code = validate::ValidateMain(run, std::vector<std::string>(argv + 1, argv + argc));
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  return code;
}
