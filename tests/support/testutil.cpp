#include "tests/support/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testutil {
namespace {

// Returns 0 even when a removal fails, because nftw stops at the first non-zero result and would
// leave the rest of the tree unvisited.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    chmod(path, 0700);
    return rmdir(path) == 0 ? 0 : 0;
  }
  return unlink(path) == 0 ? 0 : 0;
}

void MakeTreeWritable(const std::string& root) {
  // Directories made read-only by a test would stop the removal of their entries.
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        // Keeps the other permission bits and adds read, write and search for the owner, so 0555
        // becomes 0755. FTW_PHYS keeps the walk from following a link and changing modes outside
        // the tree.
        if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
        return 0;
      },
      32, FTW_PHYS);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/upsieve-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a mutable, NUL-terminated
  // copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  MakeTreeWritable(path_);
  // FTW_DEPTH reports a directory after its contents, when rmdir can succeed. The 32 caps the
  // directories held open at once, not the depth of the tree.
  nftw(path_.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void MakeDirs(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "";
  // Rebuilds the path from the root one component at a time: "/a//b" makes "/a", then "/a/b", the
  // empty piece being skipped. mkdir's result is ignored since the leading directories usually
  // exist already.
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    mkdir(partial.c_str(), 0755);
  }
}

void WriteFile(const std::string& path, std::string_view data) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives no order of its own; sorting lets tests compare the result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &st) == 0;
}

bool ProcessEnded(const std::string& pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    // The state letter follows the command name, which stands in parentheses and may contain some
    // itself. The last ')' ends it even in "42 (a) b) Z 1", where the three characters from there
    // are ") Z", a zombie.
    std::size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0))
      return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string Bin(std::string_view name) {
  return std::string(UPSIEVE_BIN_DIR) + "/" + std::string(name);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, so "::" between two entries is searched as
    // ".".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              std::string_view stdin_data, const std::vector<std::string>& env) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program that ends without reading all its input (a refusal before the question) closes
  // the pipe under the write: that is EPIPE here, never a SIGPIPE that ends the test. Set after
  // the fork, so the program starts with the signal as the test had it.
  struct sigaction ignore_pipe = {}, old_pipe = {};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  // Feed stdin and drain both outputs together so neither side blocks on a full pipe.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds_open = 2;
  char buf[65536];
  while (fds_open > 0 || in_fd >= 0) {
    struct pollfd p[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_pipe[0] >= 0) {
      p[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_pipe[0] >= 0) {
      p[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else {
        close(fd);
        fd = -1;
        --fds_open;
      }
    };
    drain(out_i, out_pipe[0], result.out);
    drain(err_i, err_pipe[0], result.err);
    if (in_i >= 0 && (p[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put <= 0 || written == stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testutil

namespace testutil {

void NextBirthTick(const std::string& dir) {
  // Waits for the file system's own clock, not for a timer: probes until a new file's birth
  // time lies past that of everything made before the call.
  auto birth = [&](struct statx* sx) {
    std::string probe = dir + "/.birth-probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    close(fd);
    if (statx(AT_FDCWD, probe.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, sx) != 0) {
      std::abort();
    }
    unlink(probe.c_str());
  };
  auto stamp = [](const struct statx& sx) {
    const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    // Nanoseconds since 1970 need about 61 bits, more than the 53 of a double.
    return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec;
  };
  // The first probe is born no earlier than anything made before the call, so a later birth than
  // the probe's is later than theirs too. Equal stamps mean the clock has not ticked yet.
  struct statx first, next;
  birth(&first);
  do {
    birth(&next);
  } while (stamp(next) <= stamp(first));
}

int InstallSyscallFilter(const std::vector<sock_filter>& rules, unsigned flags) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr unsigned kArch = 0;
#endif
  if (kArch == 0) return -1;
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  code.insert(code.end(), rules.begin(), rules.end());
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

bool FailThreadStarts() {
  // clone3 keeps its flags where a filter cannot look, so it is refused as unknown and the C
  // library falls back to clone, whose flags tell a thread from a fork.
  return InstallSyscallFilter(
             {
                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                 BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
             },
             0) == 0;
}

int InChildWithoutThreads(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (!FailThreadStarts()) _exit(99);
    bool ok = false;
    try {
      ok = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uncaught: %s\n", e.what());  // the child must not go on as the test
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WEXITSTATUS(status) == 99) return -1;
  return WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace testutil
