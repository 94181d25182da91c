#include "platform/console_io.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace dos {
namespace {

// The terminal mode in force before a raw read, for the signal handler to put back.
struct termios g_saved_mode;
volatile std::sig_atomic_t g_raw_active = 0;

void RestoreAndReraise(int sig) {
  if (g_raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  // With the default action back, the raised signal ends the process as that signal normally
  // would.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// Holds the terminal in non-canonical, no-echo, no-signal mode for the life of one read.
class RawMode {
 public:
  RawMode() {
    if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
    // A signal the program was started with ignored (a door's hang-up) stays ignored.
    for (int i = 0; i < 4; ++i) {
      struct sigaction current {};
      sigaction(kTerminationSignals[i], nullptr, &current);
      old_[i] = current.sa_handler;
      if (old_[i] != SIG_IGN) std::signal(kTerminationSignals[i], RestoreAndReraise);
    }
    struct termios raw = g_saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw_active = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) g_raw_active = 0;
    active_ = true;
  }
  ~RawMode() {
    if (!active_) return;
    if (g_raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    g_raw_active = 0;
    for (int i = 0; i < 4; ++i) std::signal(kTerminationSignals[i], old_[i]);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  bool active_ = false;
  void (*old_[4])(int) = {};
};

int ReadOneByte() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    // A signal that interrupts the read is not the end of input.
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

int ReadStdinByte() {
  if (!StdinIsTerminal()) return ReadOneByte();
  RawMode raw;
  return ReadOneByte();
}

void DrainTerminalInput() {
  if (StdinIsTerminal()) tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace dos
