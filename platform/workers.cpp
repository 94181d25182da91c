#include "platform/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
#include "platform/sockets.h"

namespace dos {

namespace {

// A result travels as: index (8 bytes), length (4 bytes), text.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped; an empty
    // text makes no write and counts as success.
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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

// A record travels as: index (8 bytes), length (4 bytes), text. A job comes to a worker as one
// byte, with the job's descriptor attached when it has one, then a record.
constexpr std::size_t kRecordHead = sizeof(std::uint64_t) + sizeof(std::uint32_t);

bool SendRecord(int fd, std::uint64_t index, const std::string& text) {
  std::uint32_t length = static_cast<std::uint32_t>(text.size());
  char head[kRecordHead];
  std::memcpy(head, &index, sizeof index);
  std::memcpy(head + sizeof index, &length, sizeof length);
  return WriteAll(fd, head, sizeof head) && WriteAll(fd, text.data(), text.size());
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The one byte that starts a job, and the descriptor attached to it (-1 for none). False at
// the end of the stream: the pool has ended.
bool ReceiveJobStart(int socket, UniqueFd* fd) {
  for (;;) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    fd->reset();
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(h), sizeof passed);
        fd->reset(passed);
      }
    }
    return true;
  }
}

}  // namespace

struct WorkerPool::Worker {
  pid_t pid = -1;
  unsigned id = 0;
  UniqueFd socket;       // the parent's end
  std::string pending;   // bytes read but not yet a whole record
  UniqueFd dir;          // its temporary directory, locked while the run lives
  std::string dir_name;  // in the temporary base
  bool busy = false;
  std::size_t job = 0;  // the job it has, while busy
};

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
  End();
}

std::size_t WorkerPool::size() const {
  return workers_.size();
}

unsigned WorkerPool::Start(unsigned processes, std::function<void(const std::string&)> in_child,
                           Serve serve) {
  End();
  in_child_ = std::move(in_child);
  serve_ = std::move(serve);
  if (processes <= 1) return 0;
  base_ = TempBase();
  base_dir_.reset(open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_dir_) return 0;
  RemoveLeftoverTempDirs(base_dir_.get());
  starts_left_ = 4 * processes;  // replacements for workers that died, within a bound
  for (unsigned p = 0; p < processes; ++p) {
    if (!StartOne()) break;
  }
  return static_cast<unsigned>(workers_.size());
}

bool WorkerPool::StartOne() {
  if (starts_left_ == 0) return false;
  --starts_left_;
  Worker worker;
  worker.id = next_id_++;
  const int base_fd = base_dir_.get();
  if (!MakeTempDir(base_fd, base_, &worker.dir_name, &worker.dir)) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    RemoveTempDir(base_fd, worker.dir_name, std::move(worker.dir));
    return false;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) {
    RemoveTempDir(base_fd, worker.dir_name, std::move(worker.dir));
    return false;
  }
  if (pid == 0) {
    // The directories' descriptors stay open: their locks hold while any worker lives. The
    // other workers' sockets go, or a worker would not see the end of its own.
    ours.reset();
    for (Worker& w : workers_) w.socket.reset();
    signal(SIGPIPE, SIG_DFL);
    in_child_(base_ + "/" + worker.dir_name);
    ServeJobs(theirs.get());
    _exit(0);
  }
  ++forks_;
  worker.pid = pid;
  worker.socket = std::move(ours);
  workers_.push_back(std::move(worker));
  return true;
}

// A worker's life: each job as it comes, its result back, until the pool ends.
void WorkerPool::ServeJobs(int socket) {
  for (;;) {
    UniqueFd fd;
    if (!ReceiveJobStart(socket, &fd)) return;
    char head[kRecordHead];
    if (!ReadAll(socket, head, sizeof head)) _exit(3);
    std::uint64_t index;
    std::uint32_t length;
    std::memcpy(&index, head, sizeof index);
    std::memcpy(&length, head + sizeof index, sizeof length);
    std::string request(length, '\0');
    if (!ReadAll(socket, request.data(), length)) _exit(3);
    std::string text = serve_(request, fd.get());
    fd.reset();
    if (!SendRecord(socket, index, text)) _exit(3);
  }
}

bool WorkerPool::Hand(Worker& worker, std::size_t index, const Job& job) {
  long sent = job.fd >= 0 ? SendByteWithDescriptor(worker.socket.get(), 'j', job.fd, MSG_NOSIGNAL)
                          : send(worker.socket.get(), "j", 1, MSG_NOSIGNAL);
  if (sent != 1 || !SendRecord(worker.socket.get(), index, job.request)) return false;
  worker.busy = true;
  worker.job = index;
  return true;
}

// Takes whole records out of `worker.pending`; true when the one it was waiting for came.
bool WorkerPool::TakeRecords(Worker& worker, const OnResult& on_result) {
  std::size_t at = 0;
  bool done = false;
  while (worker.pending.size() - at >= kRecordHead) {
    std::uint64_t index;
    std::uint32_t length;
    std::memcpy(&index, worker.pending.data() + at, sizeof index);
    std::memcpy(&length, worker.pending.data() + at + sizeof index, sizeof length);
    if (worker.pending.size() - at - kRecordHead < length) break;
    if (worker.busy && index == worker.job) {
      worker.busy = false;
      done = true;
      on_result(index, worker.pending.substr(at + kRecordHead, length));
    }
    at += kRecordHead + length;
  }
  worker.pending.erase(0, at);
  return done;
}

// Reaps a worker that ended (or is ended now) and removes its directory; how it ended.
std::string WorkerPool::Reap(Worker& worker, bool kill_it) {
  worker.socket.reset();
  if (kill_it) kill(worker.pid, SIGKILL);
  int status = 0;
  while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  RemoveTempDir(base_dir_.get(), worker.dir_name, std::move(worker.dir));
  return DescribeEnd(status);
}

void WorkerPool::Run(std::size_t count, const std::function<Job(std::size_t, unsigned)>& job,
                     const OnResult& on_result, const OnResult& on_lost) {
  if (workers_.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      Job j = job(i, 0);
      on_result(i, serve_(j.request, j.fd));
    }
    return;
  }
  std::size_t next = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Every idle worker gets the next job.
    for (std::size_t k = 0; k < workers_.size() && next < count; ++k) {
      Worker& w = workers_[k];
      if (w.busy) continue;
      std::size_t index = next++;
      if (!Hand(w, index, job(index, w.id))) {
        // Its socket is gone: it ended. The job goes to the next worker, or back here.
        --next;
        std::string why = Reap(w, true);
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(k));
        --k;
        if (workers_.empty() && !StartOne()) {
          for (std::size_t i = next; i < count; ++i) on_lost(i, why);
          return;
        }
      }
    }
    bool any_busy = false;
    std::vector<pollfd> fds;
    for (const Worker& w : workers_) {
      fds.push_back(pollfd{w.socket.get(), POLLIN, 0});
      any_busy = any_busy || w.busy;
    }
    if (!any_busy) return;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      for (Worker& w : workers_) {
        if (w.busy) on_lost(w.job, "the checking processes could not be waited for");
        w.busy = false;
      }
      for (std::size_t i = next; i < count; ++i) {
        on_lost(i, "the checking processes could not be waited for");
      }
      return;
    }
    // A worker started meanwhile (after fds was made) is looked at the next time round.
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Worker& w = workers_[k];
      if (fds[k].revents == 0) continue;
      ssize_t n = read(w.socket.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.pending.append(buffer.data(), static_cast<std::size_t>(n));
        TakeRecords(w, on_result);
        continue;
      }
      // It ended (killed, crashed) before it reported: its job is lost, a new one stands in.
      std::string why = Reap(w, true);
      if (w.busy) on_lost(w.job, why);
      workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(k));
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(k));
      --k;
      if (next < count && !StartOne() && workers_.empty()) {
        for (std::size_t i = next; i < count; ++i) on_lost(i, why);
        return;
      }
    }
  }
}

void WorkerPool::End() {
  // Each idle worker ends at the end of its socket; one still busy (Run left by an exception)
  // is killed.
  for (Worker& w : workers_) {
    if (!w.busy) w.socket.reset();
  }
  for (Worker& w : workers_) Reap(w, w.busy);
  workers_.clear();
  base_dir_.reset();
}

void RunInWorkerProcesses(std::size_t count, unsigned processes,
                          const std::function<void(const std::string&)>& in_child,
                          const std::function<std::string(std::size_t)>& job,
                          const std::function<void(std::size_t, std::string)>& on_result,
                          const std::function<void(std::size_t, std::string)>& on_lost) {
  if (processes > count) processes = static_cast<unsigned>(count);
  WorkerPool pool;
  // The job's index is its request.
  pool.Start(processes, in_child, [&](const std::string& request, int) {
    return job(static_cast<std::size_t>(std::stoull(request)));
  });
  pool.Run(
      count,
      [](std::size_t i, unsigned) {
        return WorkerPool::Job{std::to_string(i), -1};
      },
      [&](std::size_t i, std::string text) { on_result(i, std::move(text)); },
      [&](std::size_t i, std::string why) {
        on_lost(i, why.empty() ? "the checking process stopped before it reported" : why);
      });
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
