#include "platform/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// --- Descendants --------------------------------------------------------------------------
//
// This process is a child subreaper: whatever a child starts and leaves behind, in any group
// or session, becomes this process's child when its own parent ends, so it can be found here
// and ended with the child.

void BecomeSubreaper() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The children of this process, living or not yet reaped: from each thread's list of children,
// or where the kernel keeps none, from every process's parent in /proc.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> pids;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (struct dirent* task = ::readdir(tasks)) {
      if (!AllDigits(task->d_name)) continue;
      std::string text;
      if (!ReadSmallFile(std::string("/proc/self/task/") + task->d_name + "/children", &text)) {
        continue;
      }
      listed = true;
      char* end = text.data();
      for (;;) {
        long pid = std::strtol(end, &end, 10);
        if (pid <= 0) break;
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(tasks);
  }
  if (listed) return pids;
  const pid_t self = ::getpid();
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* entry = ::readdir(proc)) {
      if (!AllDigits(entry->d_name)) continue;
      std::string stat;
      if (!ReadSmallFile(std::string("/proc/") + entry->d_name + "/stat", &stat)) continue;
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
      std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
      if (std::strtol(stat.c_str() + paren + 4, nullptr, 10) == self) {
        pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
      }
    }
    ::closedir(proc);
  }
  return pids;
}

// Kills and reaps every child of this process that `before` does not hold, round after round,
// since each one killed hands its own children to this process.
void EndDescendants(const std::vector<pid_t>& before) {
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t pid : ChildrenOfThisProcess()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) left.push_back(pid);
    }
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) WaitFor(pid);
  }
}

// --- The parent's end -----------------------------------------------------------------------

// Whether a start is under way (from before the fork until what the child left has ended),
// and the child while it runs (0 once its end has been seen), for the parent-death handler.
std::atomic<bool> g_in_start{false};
std::atomic<pid_t> g_running_child{0};
std::atomic<bool> g_parent_gone{false};

int ParentGoneSignal() {
  return SIGRTMIN;
}

// This program's parent has ended. Outside a start this program ends here; during one, the
// child is killed at once, and the start ends what it left and then this program.
void OnParentGone(int) {
  g_parent_gone = true;
  if (!g_in_start) ::_exit(128 + SIGKILL);
  pid_t child = g_running_child.load();
  if (child <= 0) return;
  ::kill(-child, SIGKILL);  // its group, when it has one of its own
  ::kill(child, SIGKILL);
}

// Marks a start under way for as long as it lives; at its end a parent gone meanwhile ends
// this program.
class StartUnderWay {
 public:
  StartUnderWay() { g_in_start = true; }
  ~StartUnderWay() {
    g_in_start = false;
    if (g_parent_gone) ::_exit(128 + SIGKILL);
  }
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
};

// --- The signal relay ---------------------------------------------------------------------

// The process group of a child in a group of its own, for the signal relay below; 0 while none
// runs. A signal that comes before the child's group exists waits in g_relay_pending.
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

// While a child runs in a group of its own, the signals that would end this program reach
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

// --- The terminal -------------------------------------------------------------------------

// The terminal this program talks to its user on: standard input and output both, with this
// program's group in front. -1 when there is none, and also when the terminal is only this
// program's input while its output goes elsewhere: then the terminal belongs to whoever started
// this program and draws on it (a check on its caller's line), and must stay theirs.
int UsersTerminal() {
  struct stat in;
  struct stat out;
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1 ||
      ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() || ::fstat(STDIN_FILENO, &in) != 0 ||
      ::fstat(STDOUT_FILENO, &out) != 0 || in.st_rdev != out.st_rdev) {
    return -1;
  }
  return STDIN_FILENO;
}

// Takes the terminal's foreground back after a child group had it; SIGTTOU, which a
// background group gets for this, is held off meanwhile.
void ReclaimTerminal(int fd) {
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(fd, ::getpgrp());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// --- Starting ---------------------------------------------------------------------------

// Everything the child does between fork and exec, prepared before the fork: the child only
// makes system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  int source[3] = {-1, -1, -1};  // what each standard stream becomes; -1 keeps it
  bool own_group = false;
  int terminal = -1;                   // the terminal whose foreground the child takes, or -1
  bool refuse_terminal_reads = false;  // SIGTTIN ignored: a read from the background fails
  int shared = -1;  // the descriptor every child keeps as its descriptor 3, or -1
  pid_t parent = 0;
  int* error = nullptr;  // shared with the parent: the errno of a start that failed
};

[[noreturn]] void StartFailed(const ChildPlan& plan, int err) {
  *plan.error = err != 0 ? err : EINVAL;
  ::_exit(127);
}

void CloseFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit limit;
  int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                ? static_cast<int>(limit.rlim_cur)
                : 65536;
  for (int fd = first; fd < end; ++fd) ::close(fd);
}

// Runs in the child, with every signal blocked since before the fork.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  if (plan.own_group) ::setpgid(0, 0);
  if (plan.terminal >= 0) ::tcsetpgrp(plan.terminal, ::getpid());  // SIGTTOU is blocked
  // The child dies with this program: the signal is armed before anything of the child runs,
  // and a parent that ended before it was armed is seen here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    int from = plan.source[target];
    if (from < 0) continue;
    int rc = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
    if (rc < 0) StartFailed(plan, errno);
  }
  int first_closed = 3;
  if (plan.shared >= 0) {
    int rc = plan.shared == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(plan.shared, 3);
    if (rc < 0) StartFailed(plan, errno);
    first_closed = 4;
  }
  // The child gets the standard streams (and the shared lock) and nothing else the parent
  // holds open.
  CloseFrom(first_closed);
  // It starts with no signals blocked, SIGPIPE at its default, and none of this program's
  // handlers (which must never run in it before the exec).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &defaults, nullptr);
  }
  if (plan.refuse_terminal_reads) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTIN, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, environ);
  StartFailed(plan, errno);
}

// The word the child reports a failed exec in, shared across the fork.
class SharedWord {
 public:
  SharedWord() {
    void* p =
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    word_ = p == MAP_FAILED ? nullptr : static_cast<int*>(p);
    if (word_ != nullptr) *word_ = 0;
  }
  ~SharedWord() {
    if (word_ != nullptr) ::munmap(word_, sizeof(int));
  }
  SharedWord(const SharedWord&) = delete;
  SharedWord& operator=(const SharedWord&) = delete;
  int* get() { return word_; }

 private:
  int* word_;
};

std::atomic<int> g_shared_fd{-1};

// Until the child has been reaped: kills it and its group, and ends what it left behind, if
// the parent leaves Start() early (a throwing output callback), so nothing runs on unseen.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, std::vector<pid_t> before) : pid_(pid), before_(std::move(before)) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      g_running_child = 0;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      WaitFor(pid_);
      EndDescendants(before_);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void Reaped() { pid_ = -1; }

 private:
  pid_t pid_;
  std::vector<pid_t> before_;
};

// Kills the child, and with it its group when it has one of its own. No test can tell the
// group's kill from the child's alone: this process is a subreaper, so what the child leaves
// running becomes this process's child, and EndDescendants ends it as soon as the child is
// reaped. The group's kill stays for the time in between, when the rest of the group would go
// on writing into the captured output, and for a host where becoming a subreaper failed
// (BecomeSubreaper goes on without it), where nothing else would end them.
void KillChild(pid_t pid, bool own_group) {
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

constexpr int kLookMs = 20;  // how often the child's end is looked for without a pidfd

// Hands the child's output to `output` until the child has ended, or until `bound_seconds`
// (when above 0) have passed, when it is killed with its group; *timed_out then becomes true.
// The child's end is told by a pidfd, or without one (too few descriptors, an old kernel) by
// looking every few milliseconds, so the bound holds either way. Returns the wait status.
int WaitAndDrain(pid_t pid, bool own_group, int pipe_fd,
                 const std::function<void(std::string_view)>& output, int bound_seconds,
                 std::uint64_t deadline, bool* timed_out) {
  Clock& clock = HostClock();
  // pidfd_open by its number: glibc 2.36's header declares it without C linkage.
  UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool killed = false;
  char buffer[4096];
  for (;;) {
    // Its end is seen before it is reaped, so a pid given back is never signalled.
    siginfo_t info{};
    int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid) {
      g_running_child = 0;
      return WaitFor(pid);
    }
    if (seen < 0 && errno != EINTR) return -1;
    if (!killed && g_parent_gone) {
      KillChild(pid, own_group);
      killed = true;
    }
    int wait_ms = -1;
    if (bound_seconds > 0 && !killed) {
      std::uint64_t now = clock.NowMs();
      if (now >= deadline) {
        KillChild(pid, own_group);
        killed = true;
        *timed_out = true;
        continue;
      }
      wait_ms = static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
    }
    if (!child_fd) wait_ms = wait_ms < 0 ? kLookMs : std::min(wait_ms, kLookMs);
    pollfd fds[2];
    nfds_t count = 0;
    if (pipe_fd >= 0) fds[count++] = {pipe_fd, POLLIN, 0};
    if (child_fd) fds[count++] = {child_fd.get(), POLLIN, 0};
    int ready = ::poll(fds, count, wait_ms);
    if (ready <= 0 || pipe_fd < 0 || fds[0].revents == 0) continue;
    ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pipe_fd = -1;  // every writer has closed it
      continue;
    }
    output(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// What is left in the pipe once the child and everything it started have ended, up to the
// end of the bound (when there is one).
void DrainRest(int pipe_fd, const std::function<void(std::string_view)>& output, int bound_seconds,
               std::uint64_t deadline) {
  Clock& clock = HostClock();
  char buffer[4096];
  while (pipe_fd >= 0) {
    int wait_ms = -1;
    if (bound_seconds > 0) {
      std::uint64_t now = clock.NowMs();
      if (now >= deadline) return;
      wait_ms = static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
    }
    pollfd fd = {pipe_fd, POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) <= 0) continue;
    ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    output(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

class HostStarter : public ProcessStarter {
 public:
  int Start(const std::string& program, const std::vector<std::string>& args,
            const ExecOptions& options, ExecResult* result) override {
    // Most failures are told apart here, before the start, so the DOS error is the one a DOS
    // program expects: a directory or a file without execute permission is access denied.
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return StartError(errno);
    if (S_ISDIR(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return kErrAccessDenied;

    ChildPlan plan;
    const File* redirect[3] = {options.stdin_file, options.stdout_file, options.stderr_file};
    for (int target = 0; target < 3; ++target) {
      if (redirect[target] == nullptr) continue;
      if (!redirect[target]->is_open()) return kErrInvalidHandle;
      plan.source[target] = redirect[target]->native_handle();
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
        if (redirect[target] == nullptr) plan.source[target] = pipe_write.get();
      }
    }
    const bool own_group = options.group == ExecOptions::Group::kOwn;
    plan.own_group = own_group;
    if (own_group) {
      // A child in a group of its own that reads the terminal is stopped unless its group is
      // in front: it gets the front when it takes over the user's terminal on any stream, its
      // output redirected or not. Where the terminal is not this program's to give, reading it
      // fails at once rather than stopping the child until the bound.
      bool inherits_terminal = false;
      for (int fd = 0; fd < 3; ++fd) inherits_terminal |= plan.source[fd] < 0 && ::isatty(fd) == 1;
      int terminal = UsersTerminal();
      if (inherits_terminal && terminal >= 0) plan.terminal = terminal;
      plan.refuse_terminal_reads = plan.terminal < 0 && plan.source[0] < 0 && ::isatty(0) == 1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.shared = g_shared_fd.load();
    plan.parent = ::getpid();
    SharedWord error;
    if (error.get() == nullptr) return kErrNotEnoughMemory;
    plan.error = error.get();

    BecomeSubreaper();
    StartUnderWay under_way;
    std::vector<pid_t> before = ChildrenOfThisProcess();
    std::unique_ptr<SignalRelay> relay;
    if (own_group) relay = std::make_unique<SignalRelay>();

    // Every signal is held off over the fork, so none of this program's handlers runs in the
    // child, and none here before the child is known.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) RunChild(plan);
    int fork_error = errno;
    if (pid > 0) {
      // From this side too, so the group exists before this program may signal it.
      if (own_group) ::setpgid(pid, pid);
      g_running_child = pid;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      return fork_error == EAGAIN || fork_error == ENOMEM ? kErrNotEnoughMemory
                                                          : StartError(fork_error);
    }
    ChildGuard child(pid, before);
    if (relay) relay->Start(pid);

    pipe_write.reset();  // so the reading ends when the child's copies close
    const std::uint64_t deadline =
        HostClock().NowMs() + static_cast<std::uint64_t>(std::max(options.bound_seconds, 0)) * 1000;
    bool timed_out = false;
    int status = WaitAndDrain(pid, own_group, capture ? pipe_read.get() : -1, options.output,
                              options.bound_seconds, deadline, &timed_out);
    g_running_child = 0;
    if (status < 0) status = WaitFor(pid);
    child.Reaped();
    // No process outlives the program that started it: whatever it left running goes now.
    EndDescendants(before);
    if (g_parent_gone) ::_exit(128 + SIGKILL);  // nothing more of this program is wanted
    if (capture) DrainRest(pipe_read.get(), options.output, options.bound_seconds, deadline);
    pipe_read.reset();
    relay.reset();
    if (plan.terminal >= 0) ReclaimTerminal(plan.terminal);
    if (*error.get() != 0) return StartError(*error.get());
    if (status < 0) return kErrNotEnoughMemory;
    result->exit_status = ExitStatusOf(status);
    result->timed_out = timed_out;
    return kOk;
  }
};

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

void ShareWithChildren(int fd) {
  g_shared_fd = fd;
}

void EndWithParent() {
  const pid_t parent = ::getppid();
  struct sigaction gone {};
  gone.sa_handler = OnParentGone;
  sigemptyset(&gone.sa_mask);
  ::sigaction(ParentGoneSignal(), &gone, nullptr);
  // Replaces the parent-death signal a starter of this platform armed (SIGKILL) by one this
  // program handles, with no moment between in which the parent's end would go unseen.
  ::prctl(PR_SET_PDEATHSIG, ParentGoneSignal());
  if (::getppid() != parent) OnParentGone(0);
}

int Exec(System& sys, std::string_view program, const std::vector<std::string>& args,
         const ExecOptions& options) {
  sys.exit_status = 0;
  sys.timed_out = false;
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
    ExecResult result;
    ProcessStarter& starter = sys.starter != nullptr ? *sys.starter : HostProcessStarter();
    err = starter.Start(host, args, options, &result);
    if (err == kOk) {
      sys.exit_status = result.exit_status;
      sys.timed_out = result.timed_out;
    }
  }
  sys.dos_error = err;
  return err;
}

int ExecWithTail(System& sys, std::string_view program, std::string_view tail,
                 const ExecOptions& options) {
  if (tail.size() > static_cast<std::size_t>(kMaxTail)) {
    sys.exit_status = 0;
    sys.timed_out = false;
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

}  // namespace dos
