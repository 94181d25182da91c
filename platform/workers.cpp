#include "platform/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internals.h"

namespace dos {

namespace {

// A result travels as: index (8 bytes), length (4 bytes), text.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  UniqueFd fd;           // the reading end of its pipe
  std::string pending;   // bytes read but not yet a whole record
  UniqueFd dir;          // its temporary directory, locked while the run lives
  std::string dir_name;  // in the temporary base
};

constexpr char kTempPrefix[] = "upsieve-worker.";
constexpr std::size_t kTempRandom = 6;  // mkdtemp's XXXXXX
// How deep a temporary directory is emptied; an engine's own directories are a level or two.
constexpr int kTempDepth = 32;

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// The names in the directory open as `fd`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  UniqueFd listing(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!listing) return names;
  DIR* dir = fdopendir(listing.get());
  if (dir == nullptr) return names;
  listing.release();  // closedir closes it
  while (struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// Removes everything in the directory open as `fd`, never following a link, `depth` levels
// down at most.
void EmptyDirectoryAt(int fd, int depth) {
  for (const std::string& name : NamesIn(fd)) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (depth <= 0) continue;
    {
      UniqueFd sub(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      EmptyDirectoryAt(sub.get(), depth - 1);
    }
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes the temporary directory `name` of `base_fd`, open and locked as `dir`, with what it
// holds, while that name still leads to it; closes `dir`, which lets go of the lock.
void RemoveTempDir(int base_fd, const std::string& name, UniqueFd dir) {
  if (!dir) return;
  EmptyDirectoryAt(dir.get(), kTempDepth);
  struct stat held;
  struct stat named;
  if (fstat(dir.get(), &held) == 0 &&
      fstatat(base_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A run's temporary directories are locked (flock) from their making until they are removed,
// and the lock is shared with the workers, which inherit it: a directory no one holds locked
// belongs to a run that was killed (a bound ends a program with SIGKILL, workers included),
// and goes with the next run. Only directories of this user named as this code names them.
void RemoveLeftoverTempDirs(int base_fd) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  for (const std::string& name : NamesIn(base_fd)) {
    if (name.size() != prefix + kTempRandom || name.compare(0, prefix, kTempPrefix) != 0) continue;
    struct stat st;
    if (fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    UniqueFd dir(openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Locked: a run still going.
    if (!dir || flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    RemoveTempDir(base_fd, name, std::move(dir));
  }
}

// A fresh private directory in `base_fd` (TMPDIR or /tmp), open and locked as *fd; false when
// none can be made. A leftover sweep of another run may take the name between its making and
// its locking: the lock then waits for that sweep, and a directory gone meanwhile is made anew.
bool MakeTempDir(int base_fd, const std::string& base, std::string* name, UniqueFd* fd) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string pattern = base + "/" + kTempPrefix + std::string(kTempRandom, 'X');
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) return false;
    std::string made = path.data();
    made.erase(0, made.size() - (sizeof kTempPrefix - 1) - kTempRandom);
    UniqueFd dir(openat(base_fd, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    while (flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || st.st_nlink == 0) continue;
    *name = made;
    *fd = std::move(dir);
    return true;
  }
  return false;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    return "the checking process was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "the checking process ended with code " + std::to_string(WEXITSTATUS(status)) +
         " before it reported";
}

void RunHere(std::size_t count, const std::function<std::string(std::size_t)>& job,
             const std::function<void(std::size_t, std::string)>& on_result) {
  for (std::size_t i = 0; i < count; ++i) on_result(i, job(i));
}

// Takes whole records out of `child.pending`.
void TakeRecords(Child& child, std::vector<bool>* done,
                 const std::function<void(std::size_t, std::string)>& on_result) {
  constexpr std::size_t kHead = sizeof(std::uint64_t) + sizeof(std::uint32_t);
  std::size_t at = 0;
  while (child.pending.size() - at >= kHead) {
    std::uint64_t index;
    std::uint32_t length;
    std::memcpy(&index, child.pending.data() + at, sizeof index);
    std::memcpy(&length, child.pending.data() + at + sizeof index, sizeof length);
    if (child.pending.size() - at - kHead < length) break;
    if (index < done->size() && !(*done)[index]) {
      (*done)[index] = true;
      on_result(index, child.pending.substr(at + kHead, length));
    }
    at += kHead + length;
  }
  child.pending.erase(0, at);
}

}  // namespace

namespace {

// Starts one worker process with a temporary directory of its own below the open base
// directory `base_fd` (`base` by name) into `child`: it takes the next index from `next` until
// `count`, runs `job` on it and writes the record to its pipe. False, nothing left behind, when
// the directory, the pipe or the process cannot be had.
bool StartWorker(int base_fd, const std::string& base, std::atomic<std::uint64_t>* next,
                 std::size_t count, std::vector<Child>& children,
                 const std::function<void(const std::string&)>& in_child,
                 const std::function<std::string(std::size_t)>& job, Child* child) {
  if (!MakeTempDir(base_fd, base, &child->dir_name, &child->dir)) return false;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    RemoveTempDir(base_fd, child->dir_name, std::move(child->dir));
    return false;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    RemoveTempDir(base_fd, child->dir_name, std::move(child->dir));
    return false;
  }
  if (pid == 0) {
    // The directories' descriptors stay open: their locks hold while any worker lives.
    read_end.reset();
    for (Child& c : children) c.fd.reset();
    signal(SIGPIPE, SIG_DFL);
    in_child(base + "/" + child->dir_name);
    for (std::uint64_t i = (*next)++; i < count; i = (*next)++) {
      std::string text = job(static_cast<std::size_t>(i));
      std::uint32_t length = static_cast<std::uint32_t>(text.size());
      if (!WriteAll(write_end.get(), &i, sizeof i) ||
          !WriteAll(write_end.get(), &length, sizeof length) ||
          !WriteAll(write_end.get(), text.data(), text.size())) {
        _exit(3);
      }
    }
    _exit(0);
  }
  child->pid = pid;
  child->fd = std::move(read_end);
  return true;
}

// Reads the workers' records as they come until every pipe has ended.
void CollectRecords(std::vector<Child>& children, std::vector<bool>* done,
                    const std::function<void(std::size_t, std::string)>& on_result) {
  std::size_t open_pipes = children.size();
  std::vector<char> buffer(1 << 16);
  while (open_pipes > 0) {
    std::vector<pollfd> fds;
    for (const Child& c : children) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < children.size(); ++k) {
      Child& c = children[k];
      if (!c.fd || fds[k].revents == 0) continue;
      ssize_t n = read(c.fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.fd.reset();
        --open_pipes;
        continue;
      }
      c.pending.append(buffer.data(), static_cast<std::size_t>(n));
      TakeRecords(c, done, on_result);
    }
  }
}

// Reaps the workers and removes their directories; how the first one that failed ended, or "".
std::string EndWorkers(std::vector<Child>& children, int base_fd) {
  std::string why;
  for (Child& c : children) {
    c.fd.reset();
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && why.empty()) why = DescribeEnd(status);
    RemoveTempDir(base_fd, c.dir_name, std::move(c.dir));
  }
  return why;
}

}  // namespace

void RunInWorkerProcesses(std::size_t count, unsigned processes,
                          const std::function<void(const std::string&)>& in_child,
                          const std::function<std::string(std::size_t)>& job,
                          const std::function<void(std::size_t, std::string)>& on_result,
                          const std::function<void(std::size_t, std::string)>& on_lost) {
  if (processes > count) processes = static_cast<unsigned>(count);
  if (processes <= 1) {
    RunHere(count, job, on_result);
    return;
  }
  // The next index to take, shared by the children.
  void* shared = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    RunHere(count, job, on_result);
    return;
  }
  auto* next = new (shared) std::atomic<std::uint64_t>(0);
  const std::string base = TempBase();
  UniqueFd base_dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int base_fd = base_dir.get();
  if (base_dir) RemoveLeftoverTempDirs(base_fd);
  std::fflush(nullptr);  // nothing buffered is written twice
  std::vector<Child> children;
  for (unsigned p = 0; p < processes && base_dir; ++p) {
    Child child;
    if (!StartWorker(base_fd, base, next, count, children, in_child, job, &child)) break;
    children.push_back(std::move(child));
  }
  std::vector<bool> done(count, false);
  if (children.empty()) {
    munmap(shared, sizeof(std::atomic<std::uint64_t>));
    RunHere(count, job, on_result);
    return;
  }
  CollectRecords(children, &done, on_result);
  std::string why = EndWorkers(children, base_fd);
  base_dir.reset();
  munmap(shared, sizeof(std::atomic<std::uint64_t>));
  for (std::size_t i = 0; i < count; ++i) {
    if (!done[i]) on_lost(i, why.empty() ? "the checking process stopped before it reported" : why);
  }
}

namespace {

// The views of files that may shrink under them. A page of a shared file mapping past the
// file's new end faults (SIGBUS) on its next touch; the handler maps zeros over the rest of
// that view instead and marks it cut, so a reader gets wrong bytes rather than a kill, and the
// view tells it so. Slots, not a list: the handler may only look, never lock.
struct GuardedView {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // 0: not in use
  std::atomic<std::uintptr_t> end{0};    // page-rounded
  std::atomic<bool> cut{false};
};
constexpr std::size_t kGuardedViews = 1024;
GuardedView guarded_views[kGuardedViews];
std::uintptr_t page_size = 4096;
struct sigaction bus_error_before {};

void OnBusError(int /*signal_number*/, siginfo_t* info, void* /*context*/) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedView& view : guarded_views) {
    std::uintptr_t begin = view.begin.load(std::memory_order_acquire);
    std::uintptr_t end = view.end.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    std::uintptr_t page = address & ~(page_size - 1);
    void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    view.cut.store(true, std::memory_order_release);
    return;  // the access is made again, and reads zeros
  }
  // Not a view's fault: it ends the program as it would have without this handler.
  sigaction(SIGBUS, &bus_error_before, nullptr);
}

void GuardViews() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &bus_error_before);
  });
}

}  // namespace

struct FileView::Releaser {
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

int FileView::Map(int fd, std::uint64_t size, unsigned release_ms) {
  if (size == 0) return kOk;
  GuardViews();
  GuardedView* slot = nullptr;
  for (GuardedView& view : guarded_views) {
    bool free_slot = false;
    if (view.taken.compare_exchange_strong(free_slot, true)) {
      slot = &view;
      break;
    }
  }
  if (slot == nullptr) return kErrReadFault;  // unguarded, a shrinking file would kill us
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    slot->taken.store(false);
    return DosErrorFromErrno(errno, kErrReadFault);
  }
  data_ = p;
  size_ = size;
  guard_ = slot;
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  slot->cut.store(false);
  slot->end.store((begin + size + page_size - 1) & ~(page_size - 1), std::memory_order_release);
  slot->begin.store(begin, std::memory_order_release);
  // A small file is read long before a release would matter.
  if (size < (std::uint64_t{16} << 20)) return kOk;
  madvise(p, size, MADV_SEQUENTIAL);
  releaser_ = new Releaser;
  try {
    releaser_->thread = std::thread([this, release_ms] {
      std::unique_lock<std::mutex> hold(releaser_->lock);
      while (!releaser_->wake.wait_for(hold, std::chrono::milliseconds(release_ms),
                                       [this] { return releaser_->stop; })) {
        // Dropping the pages of a read-only shared file mapping loses nothing: the next touch
        // reads them from the page cache again.
        madvise(data_, size_, MADV_DONTNEED);
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the pages stay until the view goes, which costs memory, not data.
    delete releaser_;
    releaser_ = nullptr;
  }
  return kOk;
}

FileView::~FileView() {
  if (releaser_ != nullptr) {
    {
      std::lock_guard<std::mutex> hold(releaser_->lock);
      releaser_->stop = true;
    }
    releaser_->wake.notify_one();
    releaser_->thread.join();
    delete releaser_;
  }
  if (guard_ != nullptr) {
    auto* slot = static_cast<GuardedView*>(guard_);
    slot->begin.store(0, std::memory_order_release);
    slot->end.store(0, std::memory_order_release);
    slot->taken.store(false);
  }
  if (data_ != nullptr) munmap(data_, size_);
}

bool FileView::cut() const {
  return guard_ != nullptr && static_cast<GuardedView*>(guard_)->cut.load();
}

}  // namespace dos
