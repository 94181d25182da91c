#include "platform/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/dos.h"
#include "platform/keys.h"
#include "platform/unique_fd.h"

namespace dos {
namespace {

// What the signal handlers and the exit hook need. Only one host terminal exists at a time,
// and a signal handler can reach nothing else, so this is the one place for it.
struct HostTerminalState {
  termios saved{};
  std::atomic<bool> raw_active{false};   // standard input is in raw mode: restore it
  std::atomic<bool> output_used{false};  // something was written: reset colours and autowrap
  std::atomic<bool> break_pending{false};
  std::atomic<bool> write_stalled{false};  // the bound on a write to a held line ran out
  std::atomic<bool> line_gone{false};      // the held line has gone: nothing more is shown
  int gone_event = -1;  // an eventfd made readable when the held line goes, for the host clock
  pid_t owner = 0;      // a forked child must never restore its parent's terminal
  bool exit_hook_registered = false;
  bool open = false;
};

HostTerminalState g_host;
static_assert(std::atomic<bool>::is_always_lock_free);

// Attributes reset and autowrap on again, as a shell expects to find the terminal.
constexpr char kOutputReset[] = "\x1b[0m\x1b[?7h";

// Async-signal-safe: only tcsetattr, write and getpid.
void RestoreHostTerminal() {
  if (getpid() != g_host.owner) return;
  if (g_host.raw_active.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_host.saved);
  if (g_host.output_used.exchange(false)) {
    ssize_t ignored = write(STDOUT_FILENO, kOutputReset, sizeof kOutputReset - 1);
    (void)ignored;
  }
}

void OnInterrupt(int) {
  g_host.break_pending = true;
}

void OnWriteStall(int) {
  g_host.write_stalled = true;
}

// Async-signal-safe: an atomic store and a write.
void MarkLineGone() {
  if (g_host.line_gone.exchange(true)) return;
  if (g_host.gone_event >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = write(g_host.gone_event, &one, sizeof one);
    (void)ignored;
  }
}

void OnLineGone(int) {
  MarkLineGone();
}

// The signals by which a launcher says the caller's line has gone: the kernel's hang-up, and
// the termination that a launcher such as socat sends its child when the connection closes.
constexpr int kLineGoneSignals[] = {SIGHUP, SIGTERM};

// Standard input that is the caller's line: a terminal, a socket or a pipe, where what the
// caller types during a check piles up until the launcher stops relaying the screen. A file
// is never read away (it may be the rest of a script).
struct LineInput {
  bool drained = false;      // read and dropped while the line is held
  bool end_is_gone = false;  // its end is the caller hanging up (a terminal or a socket)
};

LineInput ClassifyLineInput() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return {};
  if (isatty(STDIN_FILENO) == 1) {
    // A program in the terminal's background would be stopped by reading it.
    return {tcgetpgrp(STDIN_FILENO) == getpgrp(), true};
  }
  if (S_ISSOCK(st.st_mode)) return {true, true};
  if (S_ISFIFO(st.st_mode)) return {true, false};
  return {};
}

// The held line's watcher, a thread of its own: it reads and drops what the caller types, and
// takes the hang-up and termination signals from a signalfd. Those signals stay ignored for
// the process (so the children started during the check inherit them ignored and are not
// stopped by them either) and blocked in every thread, and Linux keeps a blocked signal
// pending even when it is ignored, so the signalfd still receives them.
class LineWatcher {
 public:
  LineWatcher() = default;
  LineWatcher(const LineWatcher&) = delete;
  LineWatcher& operator=(const LineWatcher&) = delete;
  ~LineWatcher() { Stop(); }

  // False when the watcher cannot run (the signals are then the caller's to handle).
  bool Start(LineInput input, const sigset_t& signals) {
    input_ = input;
    signal_fd_.reset(signalfd(-1, &signals, SFD_CLOEXEC));
    int stop[2];
    if (!signal_fd_ || pipe2(stop, O_CLOEXEC) != 0) {
      Close();
      return false;
    }
    stop_read_.reset(stop[0]);
    stop_write_.reset(stop[1]);
    // The thread takes no signal at all: SIGINT and the write bound's SIGALRM are the main
    // thread's, to end what it is doing.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { Watch(); });
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!thread_.joinable()) {
      Close();
      return false;
    }
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      char stop = 's';
      ssize_t ignored = write(stop_write_.get(), &stop, 1);
      (void)ignored;
      thread_.join();
    }
    Close();
  }

 private:
  void Watch() {
    bool reading = input_.drained;
    char dropped[4096];
    for (;;) {
      pollfd fds[3] = {
          {stop_read_.get(), POLLIN, 0}, {signal_fd_.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(fds, reading ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        signalfd_siginfo info;
        if (read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          MarkLineGone();
      }
      if (reading && fds[2].revents != 0) {
        ssize_t n = read(STDIN_FILENO, dropped, sizeof dropped);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        // The end of the input: a terminal or socket ends when the caller hangs up. An error
        // (a terminal that is no longer this program's foreground) only ends the reading.
        reading = false;
        if (n == 0 && input_.end_is_gone) MarkLineGone();
      }
    }
  }

  void Close() {
    signal_fd_.reset();
    stop_read_.reset();
    stop_write_.reset();
  }

  LineInput input_;
  UniqueFd signal_fd_;
  UniqueFd stop_read_;  // a byte in this pipe ends the watcher
  UniqueFd stop_write_;
  std::thread thread_;
};

// How long a held line may take no output at all before it counts as gone:
// UPSIEVE_OUTPUT_TIMEOUT seconds, 60 when unset or not a number, 0 for no bound.
unsigned OutputTimeoutSeconds() {
  const char* setting = std::getenv("UPSIEVE_OUTPUT_TIMEOUT");
  if (setting == nullptr || *setting == '\0' || std::strlen(setting) > 6 ||
      std::strspn(setting, "0123456789") != std::strlen(setting))
    return 60;
  return static_cast<unsigned>(std::atoi(setting));
}

// A fatal signal: the terminal is put back first, then the signal does what it would have
// done (the handler was reset to the default on entry).
void OnFatalSignal(int signo) {
  RestoreHostTerminal();
  raise(signo);
}

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV,
                                 SIGBUS,  SIGFPE, SIGILL,  SIGABRT};
constexpr std::size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Results of ReadByte besides a byte.
constexpr int kByteEnd = -1;
constexpr int kByteTimeout = -2;
constexpr int kByteInterrupted = -3;

// Waiting for the rest of an escape sequence: a lone Esc has nothing following it.
constexpr int kEscapeWaitMs = 50;

bool LocaleIsUtf8() {
  // Asked of a locale object of our own, so the process's locale (number formats, character
  // classes) stays the C locale that the rest of the system relies on.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  freelocale(loc);
  return utf8;
}

class HostTerminal : public Terminal {
 public:
  HostTerminal() {
    g_host.owner = getpid();
    g_host.open = true;
    g_host.break_pending = false;
    const char* charset = std::getenv("UPSIEVE_CHARSET");
    utf8_ = CharsetIsUtf8(charset != nullptr ? charset : "", LocaleIsUtf8());
    InstallSignalHandlers();
    if (!g_host.exit_hook_registered) {
      std::atexit(RestoreHostTerminal);
      g_host.exit_hook_registered = true;
    }
    stdin_tty_ = isatty(STDIN_FILENO) == 1;
    if (stdin_tty_ && tcgetattr(STDIN_FILENO, &g_host.saved) == 0) {
      termios raw = g_host.saved;
      // Keys one at a time, unechoed, with Ctrl-S, Ctrl-Q, Ctrl-V, CR and Ctrl-C reaching the
      // program as typed, from the program's start: on a caller's line the bytes are the
      // caller's (a telnet client's opening negotiation holds a 3), and a signal made of one
      // would stop the door. A Ctrl-C read as a key is the break (see ReadKey).
      raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN | ISIG);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      raw.c_cc[VQUIT] = _POSIX_VDISABLE;
      raw.c_cc[VSUSP] = _POSIX_VDISABLE;
      if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_host.raw_active = true;
    }
  }

  ~HostTerminal() override {
    Flush();
    watcher_.Stop();
    RestoreHostTerminal();
    RestoreSignalHandlers();
    if (g_host.gone_event >= 0) close(g_host.gone_event);
    g_host.gone_event = -1;
    g_host.line_gone = false;
    g_host.open = false;
  }

  HostTerminal(const HostTerminal&) = delete;
  HostTerminal& operator=(const HostTerminal&) = delete;

  void Write(std::string_view bytes) override {
    if (output_gone_ || g_host.line_gone) return;
    out_.append(bytes);
    if (out_.size() >= 65536) Flush();
  }

  void Flush() override {
    std::size_t done = 0;
    if (!out_.empty()) g_host.output_used = true;
    while (done < out_.size()) {
      if (g_host.line_gone) {
        LoseOutput();
        break;
      }
      // On a held line a caller who takes no output (a stalled connection) is as gone as
      // one who hung up: each write is bounded, and the check goes on without the screen.
      if (stall_seconds_ > 0) alarm(stall_seconds_);
      ssize_t n = write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (stall_seconds_ > 0) alarm(0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        g_host.write_stalled = false;  // the line took some: it is slow, not gone
      } else if (n < 0 && errno == EINTR) {
        if (g_host.write_stalled.exchange(false)) {
          LoseOutput();
          break;
        }
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int wait_ms = stall_seconds_ > 0 ? static_cast<int>(stall_seconds_) * 1000 : -1;
        if (poll(&p, 1, wait_ms) == 0) {
          LoseOutput();
          break;
        }
      } else {
        LoseOutput();  // hung up: nothing more can be shown, and nothing is tried
        break;
      }
    }
    g_host.write_stalled = false;
    out_.clear();
  }

  int ReadKey() override {
    for (;;) {
      if (g_host.break_pending) return 3;
      if (pending_.empty()) {
        int b = ReadByte(-1);
        if (b == kByteInterrupted) return 3;
        if (b < 0) return kKeyEnd;
        pending_ += static_cast<char>(b);
      }
      KeyContext context{.utf8 = utf8_, .after_cr = after_cr_, .complete = false};
      DecodedKey d = DecodeKey(pending_, context);
      while (d.kind == DecodedKey::Kind::kMore) {
        // The rest of a sequence comes at once or not at all: a lone Esc is the Esc key.
        int b = ReadByte(kEscapeWaitMs);
        if (b >= 0) {
          pending_ += static_cast<char>(b);
        } else {
          context.complete = true;
        }
        d = DecodeKey(pending_, context);
      }
      after_cr_ = d.kind == DecodedKey::Kind::kKey && pending_.front() == '\r';
      pending_.erase(0, d.used);
      if (d.kind == DecodedKey::Kind::kNone) continue;  // a key the PC does not have
      // Ctrl-C typed: the break, as DOS sees it in the keys.
      if (d.key == 3) g_host.break_pending = true;
      return d.key;
    }
  }

  bool KeyWaiting() override {
    if (!stdin_tty_) return false;
    if (!pending_.empty()) return true;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }

  bool TakeBreak() override { return g_host.break_pending.exchange(false); }

  bool utf8() const override { return utf8_; }

  bool LineGone() override { return output_gone_ || g_host.line_gone; }

  void HoldLine() override {
    if (held_) return;
    held_ = true;
    // A write to a line that is gone fails and drops the output instead of killing us.
    struct sigaction ignore {};
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    // A hang-up or termination signal is the line gone. One the launcher set to be ignored
    // stays ignored. The others are taken by the watcher: first a handler, so one that comes
    // meanwhile is not lost, then blocked, then ignored for the children's sake.
    sigset_t gone;
    sigemptyset(&gone);
    struct sigaction on_gone {};
    sigemptyset(&on_gone.sa_mask);
    on_gone.sa_handler = OnLineGone;
    for (std::size_t i = 0; i < kFatalCount; ++i) {
      for (int signo : kLineGoneSignals) {
        if (kFatalSignals[i] != signo || old_fatal_[i].sa_handler == SIG_IGN) continue;
        sigaddset(&gone, signo);
        sigaction(signo, &on_gone, nullptr);
      }
    }
    g_host.gone_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_sigmask(SIG_BLOCK, &gone, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int signo : kLineGoneSignals)
      if (sigismember(&gone, signo) && sigismember(&pending, signo)) MarkLineGone();
    for (int signo : kLineGoneSignals)
      if (sigismember(&gone, signo)) sigaction(signo, &ignore, nullptr);
    if (!watcher_.Start(ClassifyLineInput(), gone)) {
      // No watcher: the handlers take the signals (the children then get them as they come).
      for (int signo : kLineGoneSignals)
        if (sigismember(&gone, signo)) sigaction(signo, &on_gone, nullptr);
      pthread_sigmask(SIG_UNBLOCK, &gone, nullptr);
    }
    // No SA_RESTART: the alarm ends a write that a stalled line holds.
    stall_seconds_ = OutputTimeoutSeconds();
    struct sigaction stall {};
    sigemptyset(&stall.sa_mask);
    stall.sa_handler = OnWriteStall;
    sigaction(SIGALRM, &stall, nullptr);
  }

 private:
  // The next byte of standard input; timeout_ms < 0 waits for ever.
  int ReadByte(int timeout_ms) {
    if (at_end_) return kByteEnd;
    for (;;) {
      if (timeout_ms >= 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r == 0) return kByteTimeout;
        if (r < 0) return errno == EINTR ? kByteInterrupted : kByteTimeout;
      }
      unsigned char byte;
      ssize_t n = read(STDIN_FILENO, &byte, 1);
      if (n == 1) return byte;
      if (n < 0 && errno == EINTR) {
        if (g_host.break_pending) return kByteInterrupted;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        poll(&p, 1, timeout_ms);
        if (timeout_ms >= 0) timeout_ms = 0;
        continue;
      }
      at_end_ = true;  // end of input, or an error that ends it (a hang-up)
      return kByteEnd;
    }
  }

  void InstallSignalHandlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a Ctrl-C ends a blocked key read, so the break is seen at once.
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = 0;
    sigaction(SIGINT, nullptr, &old_int_);
    if (old_int_.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kFatalCount; ++i) {
      sigaction(kFatalSignals[i], nullptr, &old_fatal_[i]);
      // A signal the caller of this program chose to ignore (nohup) stays ignored.
      if (old_fatal_[i].sa_handler != SIG_IGN) sigaction(kFatalSignals[i], &sa, nullptr);
    }
  }

  void RestoreSignalHandlers() {
    sigaction(SIGINT, &old_int_, nullptr);
    for (std::size_t i = 0; i < kFatalCount; ++i) {
      // A held line stays held to the program's end: a hang-up after the check must not turn
      // its exit code into a death by signal. Ignored, the blocked ones can be let through.
      bool line_signal = false;
      for (int signo : kLineGoneSignals) line_signal |= kFatalSignals[i] == signo;
      if (held_ && line_signal) {
        struct sigaction ignore {};
        sigemptyset(&ignore.sa_mask);
        ignore.sa_handler = SIG_IGN;
        sigaction(kFatalSignals[i], &ignore, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, kFatalSignals[i]);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        continue;
      }
      sigaction(kFatalSignals[i], &old_fatal_[i], nullptr);
    }
  }

  bool utf8_ = false;
  bool stdin_tty_ = false;
  bool at_end_ = false;
  bool after_cr_ = false;
  bool output_gone_ = false;
  bool held_ = false;
  LineWatcher watcher_;
  unsigned stall_seconds_ = 0;  // the bound on one write to a held line; 0 for none

  // Nothing more is shown, and at the end nothing is written either: the reset of colours
  // would wait on the same line.
  void LoseOutput() {
    output_gone_ = true;
    g_host.output_used = false;
    if (held_) MarkLineGone();
  }
  std::string pending_;  // bytes read and not yet decoded into a key
  std::string out_;
  struct sigaction old_int_ {};
  struct sigaction old_fatal_[kFatalCount] {};
};

}  // namespace

int HeldLineGoneDescriptor() {
  return g_host.gone_event;
}

std::unique_ptr<Terminal> OpenHostTerminal() {
  if (g_host.open) return nullptr;  // the process has one terminal
  return std::make_unique<HostTerminal>();
}

bool CharsetIsUtf8(std::string_view setting, bool locale_utf8) {
  const std::string lower = ToLower(setting);
  if (lower == "cp437") return false;
  if (lower == "utf8" || lower == "utf-8") return true;
  return locale_utf8;
}

}  // namespace dos
