// slmail's entry: settings from the environment, the wall clock, output to the standard streams.
#include <cstdio>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/hostfiles.h"
#include "tools/slmail/slmail.h"

int main(int argc, char** argv) {
  dos::System sys = dos::MakeSystem();
  slmail::SlmailRun run{sys};
  run.maildir_root = dos::GetEnv("UPSIEVE_MAILDIR");
  run.max_bytes = dos::GetEnv("UPSIEVE_MAIL_MAX_BYTES");
  run.now_us = dos::HostWallTimeUs();
  run.host = dos::HostName();
  run.pid = dos::ProcessId();
  int code = slmail::SlmailMain(run, std::vector<std::string>(argv + 1, argv + argc));
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  return code;
}
