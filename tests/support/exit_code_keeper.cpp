// exit_code_keeper FILE PROGRAM ARG...: runs PROGRAM as its child, passes on every hang-up,
// termination and interrupt signal it gets, and when the child has ended writes its exit code
// (or "signal N") into FILE. A launcher such as socat ends with 0 whatever its child's exit
// code, and may end before its child; the door tests learn the check's code from the file.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string file = argv[1];
  sigset_t passed;
  sigemptyset(&passed);
  for (int signo : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&passed, signo);
  sigprocmask(SIG_BLOCK, &passed, nullptr);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &passed, nullptr);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  for (;;) {
    timespec tick{0, 20 * 1000 * 1000};
    int signo = sigtimedwait(&passed, nullptr, &tick);
    if (signo > 0) kill(child, signo);
    if (waitpid(child, &status, WNOHANG) == child) break;
  }
  const std::string text = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                             : "signal " + std::to_string(WTERMSIG(status));
  const std::string part = file + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
    std::rename(part.c_str(), file.c_str());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
