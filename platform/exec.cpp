#include "platform/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/file.h"
#include "platform/internals.h"

extern char** environ;

namespace dos {
namespace {

// The DOS error a failed start gives for a host errno: the layer's table, narrowed to what a
// DOS program start reports (the program is missing, not allowed, does not fit, or is none).
int StartError(int err) {
  switch (int rc = DosErrorFromErrno(err, kErrFileNotFound)) {
    case kErrFileNotFound:
    case kErrPathNotFound:
      return kErrFileNotFound;
    case kErrNotEnoughMemory:
    case kErrBadFormat:
    case kErrNameTooLong:
      return rc;
    default:
      return kErrAccessDenied;
  }
}

// DOS keeps the kind of ending in the high byte. A signal has no exit code; its number stands
// in the low byte so the status is never 0 for a child that was killed.
std::uint16_t ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint16_t>(WEXITSTATUS(wait_status) & 0xff);
  int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  int kind = sig == SIGINT ? kExitCtrlC : kExitCritical;
  return static_cast<std::uint16_t>((kind << 8) | (sig & 0xff));
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits for the child if the parent leaves Start() early (a throwing output callback), so no
// child is left behind unreaped.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) WaitFor(pid_);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  int Wait() {
    int status = WaitFor(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The process group of a bounded child, for the signal relay below; 0 while none runs. A
// signal that comes before the child's group exists waits in g_relay_pending.
std::atomic<pid_t> g_relay_group{0};
std::atomic<int> g_relay_pending{0};

void RelaySignal(int sig) {
  pid_t group = g_relay_group.load();
  if (group > 0) {
    ::kill(-group, sig);
  } else {
    g_relay_pending.store(sig);
  }
}

// While a bounded child runs in its own group, the signals that would end this program reach
// the group too, as they would have reached a child in this program's group. A signal this
// program ignores (a hang-up under a check) or handles itself is left as it is. Made before the
// start, so no signal slips past while the child is being started.
class SignalRelay {
 public:
  SignalRelay() {
    g_relay_group = 0;
    g_relay_pending = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      struct sigaction current;
      installed_[i] =
          ::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
      if (!installed_[i]) continue;
      struct sigaction relay {};
      relay.sa_handler = RelaySignal;
      sigemptyset(&relay.sa_mask);
      ::sigaction(kSignals[i], &relay, &saved_[i]);
    }
  }
  // From now on the signals go to `group`; one that came during the start goes now.
  void Start(pid_t group) {
    g_relay_group = group;
    if (int sig = g_relay_pending.exchange(0); sig != 0) ::kill(-group, sig);
  }
  // A signal that found no child (the start failed) is this program's own again.
  ~SignalRelay() {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
    g_relay_group = 0;
    if (int sig = g_relay_pending.exchange(0); sig != 0) ::raise(sig);
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount];
  bool installed_[kCount] = {};
};

// True when this program's standard input and output are the terminal whose foreground is
// this program's group, so a child sharing both is the one the user is talking to.
bool HoldsTerminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 &&
         ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

// Takes the terminal's foreground back after a child group had it; SIGTTOU, which a
// background group gets for this, is held off meanwhile.
void ReclaimTerminal() {
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Hands the child's output to `output` until the pipe closes and the child has ended, or until
// `timeout_seconds` (when above 0) have passed, in which case the child's whole group is
// killed. Returns true when the bound ran out.
bool DrainAndWait(pid_t pid, int pipe_fd, const std::function<void(std::string_view)>& output,
                  int timeout_seconds) {
  Clock& clock = HostClock();
  const std::uint64_t deadline =
      clock.NowMs() + static_cast<std::uint64_t>(timeout_seconds > 0 ? timeout_seconds : 0) * 1000;
  // pidfd_open by its number: glibc 2.36's header declares it without C linkage.
  UniqueFd child_fd(timeout_seconds > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  bool pipe_open = pipe_fd >= 0;
  bool running = child_fd.get() >= 0;  // without a bound the final waitpid does the waiting
  char buffer[4096];
  while (pipe_open || running) {
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      std::uint64_t now = clock.NowMs();
      long long left = now >= deadline ? 0 : static_cast<long long>(deadline - now);
      if (left <= 0) {
        ::kill(-pid, SIGKILL);
        return true;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pipe_open) fds[count++] = {pipe_fd, POLLIN, 0};
    if (running) fds[count++] = {child_fd.get(), POLLIN, 0};
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child_fd.get()) {
        running = false;
        continue;
      }
      ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe_open = false;
        continue;
      }
      output(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  return false;
}

class HostStarter : public ProcessStarter {
 public:
  int Start(const std::string& program, const std::vector<std::string>& args,
            const ExecOptions& options, std::uint16_t* exit_status) override {
    // posix_spawn reports most failures, but a directory or a file without execute permission
    // is told apart here so the DOS error is the one a DOS program expects.
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return StartError(errno);
    if (S_ISDIR(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return kErrAccessDenied;

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return kErrNotEnoughMemory;

    const File* redirect[3] = {options.stdin_file, options.stdout_file, options.stderr_file};
    for (int target = 0; target < 3; ++target) {
      if (redirect[target] == nullptr) continue;
      if (!redirect[target]->is_open()) return kErrInvalidHandle;
      if (posix_spawn_file_actions_adddup2(actions.get(), redirect[target]->native_handle(),
                                           target) != 0)
        return kErrNotEnoughMemory;
    }

    UniqueFd pipe_read;
    UniqueFd pipe_write;
    bool capture = options.output && (redirect[1] == nullptr || redirect[2] == nullptr);
    if (capture) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return StartError(errno);
      pipe_read.reset(fds[0]);
      pipe_write.reset(fds[1]);
      for (int target = 1; target < 3; ++target) {
        if (redirect[target] != nullptr) continue;
        if (posix_spawn_file_actions_adddup2(actions.get(), pipe_write.get(), target) != 0)
          return kErrNotEnoughMemory;
      }
    }
    // The child gets the three standard streams and nothing else the parent holds open.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    // A child starts with no signals blocked and SIGPIPE at its default, whatever the parent
    // arranged for itself.
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    const bool bounded = options.timeout_seconds > 0;
    bool hand_terminal = false;
    if (bounded) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(attr.get(), 0);
      hand_terminal = !capture && redirect[0] == nullptr && redirect[1] == nullptr &&
                      HoldsTerminal() &&
                      posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), STDIN_FILENO) == 0;
    }
    posix_spawnattr_setflags(attr.get(), flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::unique_ptr<SignalRelay> relay;
    if (bounded) relay = std::make_unique<SignalRelay>();
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (err != 0) return StartError(err);
    ChildGuard child(pid);
    if (relay) relay->Start(pid);

    pipe_write.reset();  // so the reading ends when the child's copies close
    bool timed_out =
        DrainAndWait(pid, capture ? pipe_read.get() : -1, options.output, options.timeout_seconds);
    pipe_read.reset();
    if (options.timed_out != nullptr) *options.timed_out = timed_out;

    int status = child.Wait();
    relay.reset();
    if (hand_terminal) ReclaimTerminal();
    if (status < 0) return kErrNotEnoughMemory;
    *exit_status = ExitStatusOf(status);
    return kOk;
  }
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsProgramFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `name` in the host directory `dir`: the exact name first, else the first entry (in byte
// order, so the choice is the same every time) that equals it without regard to case.
std::string FindInHostDirectory(const std::string& dir, std::string_view name) {
  std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string exact = prefix + std::string(name);
  if (IsProgramFile(exact)) return exact;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> matches;
  while (struct dirent* entry = ::readdir(d)) {
    if (EqualNoCase(entry->d_name, name)) matches.emplace_back(entry->d_name);
  }
  ::closedir(d);
  std::sort(matches.begin(), matches.end());
  for (const std::string& match : matches) {
    if (IsProgramFile(prefix + match)) return prefix + match;
  }
  return "";
}

}  // namespace

ProcessStarter& HostProcessStarter() {
  static HostStarter starter;
  return starter;
}

int Exec(System& sys, std::string_view program, const std::vector<std::string>& args,
         const ExecOptions& options) {
  sys.exit_status = 0;
  std::string host;
  int err = kOk;
  if (program.empty()) {
    err = kErrFileNotFound;
  } else if (program.front() == '/') {
    host = std::string(program);
  } else if (program.size() > static_cast<std::size_t>(kMaxProgramPath)) {
    err = kErrNameTooLong;
  } else {
    err = ResolvePath(sys, program, &host);
  }
  if (err == kOk) {
    std::uint16_t status = 0;
    ProcessStarter& starter = sys.starter != nullptr ? *sys.starter : HostProcessStarter();
    err = starter.Start(host, args, options, &status);
    if (err == kOk) sys.exit_status = status;
  }
  sys.dos_error = err;
  return err;
}

int ExecWithTail(System& sys, std::string_view program, std::string_view tail,
                 const ExecOptions& options) {
  if (tail.size() > static_cast<std::size_t>(kMaxTail)) {
    sys.exit_status = 0;
    sys.dos_error = kErrNameTooLong;
    return sys.dos_error;
  }
  std::vector<std::string> args;
  if (!tail.empty()) args.emplace_back(tail);
  return Exec(sys, program, args, options);
}

std::string FindProgram(System& sys, std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return "";
  // The current directory, through the layer's own lookup so 8.3 aliases resolve as well.
  std::string here;
  if (ResolvePath(sys, name, &here) == kOk && IsProgramFile(here)) return here;
  std::string cwd;
  if (ResolvePath(sys, ".", &cwd) == kOk) {
    std::string found = FindInHostDirectory(cwd, name);
    if (!found.empty()) return found;
  }
  // PATH is the host's: host directories separated by colons.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // an empty entry would mean the current directory again
    std::string found = FindInHostDirectory(std::string(dir), name);
    if (!found.empty()) return found;
  }
  return "";
}

int CheckProgram(System& sys, std::string_view program) {
  std::string host;
  if (program.empty()) return kErrFileNotFound;
  if (program.front() == '/') {
    host = std::string(program);
  } else if (program.size() > static_cast<std::size_t>(kMaxProgramPath)) {
    return kErrNameTooLong;
  } else if (int err = ResolvePath(sys, program, &host); err != kOk) {
    return err;
  }
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return DosErrorFromErrno(errno, kErrFileNotFound);
  return IsProgramFile(host) ? kOk : kErrAccessDenied;
}

std::vector<std::string> SplitCommandTail(std::string_view tail, std::vector<bool>* quoted,
                                          const std::vector<bool>* literal) {
  std::vector<std::string> words;
  if (quoted != nullptr) quoted->clear();
  std::size_t i = 0;
  const std::size_t n = tail.size();
  auto is_literal = [literal](std::size_t at) {
    return literal != nullptr && at < literal->size() && (*literal)[at];
  };
  for (;;) {
    while (i < n && (tail[i] == ' ' || tail[i] == '\t') && !is_literal(i)) ++i;
    if (i >= n) break;
    std::string word;
    bool had_quote = false;
    bool in_quotes = false;
    while (i < n) {
      char c = tail[i];
      if (is_literal(i)) {
        word += c;
        ++i;
        continue;
      }
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i + run < n && tail[i + run] == '\\' && !is_literal(i + run)) ++run;
        if (i + run < n && tail[i + run] == '"' && !is_literal(i + run)) {
          word.append(run / 2, '\\');
          i += run;
          if (run % 2 == 1) {  // an escaped quote is a character of the word
            word += '"';
            had_quote = true;
            ++i;
          }
          // with an even run the quote itself is handled by the next round
        } else {
          word.append(run, '\\');
          i += run;
        }
        continue;
      }
      if (c == '"') {
        in_quotes = !in_quotes;
        had_quote = true;
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
    if (quoted != nullptr) quoted->push_back(had_quote);
  }
  return words;
}

}  // namespace dos
