// The alias ledger: every DOS name the processes of one check have handed out, directory by
// directory, so a name once shown goes on reaching the entry it was shown for, whatever is
// created, deleted, renamed or rewritten beside it, in this process and every later one.
//
// The first process of a check that needs the ledger makes it: an anonymous memory file that
// exists only while that process does, named to its children by UPSIEVE_ALIAS_LEDGER as its
// /proc descriptor path; every child opens it there (its own open file, so the lock below
// keeps processes apart). No file of it is ever left on disk, and nothing an uploader names
// can reach it. A record is a directory (device, inode and birth, so a directory made anew in
// the place of a removed one starts empty), a host name and the DOS name it holds; records
// are only ever added, under an exclusive lock, so every process reads the same story.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/internals.h"

namespace dos {
namespace {

constexpr const char* kLedgerVariable = "UPSIEVE_ALIAS_LEDGER";

}  // namespace

struct Ledger {
  std::mutex mutex;  // threads of one process share its open file, so its lock too
  UniqueFd fd;
  pid_t pid = 0;  // the process that opened `fd` (a forked child opens its own)
  std::uint64_t read_to = 0;
  bool unavailable = false;  // none can be had: names are kept in this process only
  std::map<LedgerKey, LedgerDir> dirs;
  std::string pending;  // records added under the current lock, written when it is let go
};

namespace {

Ledger& TheLedger() {
  static Ledger* ledger = [] {
    auto* made = new Ledger;  // never destroyed: children may still reach it
    // A fork while another thread holds the lock would leave the child locked out for good.
    ::pthread_atfork([] { TheLedger().mutex.lock(); }, [] { TheLedger().mutex.unlock(); },
                     [] { TheLedger().mutex.unlock(); });
    return made;
  }();
  return *ledger;
}

constexpr std::string_view kMemoryFileName = "upsieve-aliases";

// True when `fd` is a ledger this layer made: an anonymous memory file of that name, never
// a file that a stray setting names.
bool IsLedgerFile(int fd) {
  char target[64] = {};
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
  std::string_view seen(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  return seen.substr(0, 7) == "/memfd:" &&
         seen.substr(7, kMemoryFileName.size()) == kMemoryFileName;
}

void PutU64(std::string* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Opens the ledger the environment names, or makes one and names it for the children.
bool OpenLedger(Ledger& l) {
  pid_t self = ::getpid();
  if (l.fd && l.pid == self) return true;
  l.fd.reset();  // inherited over a fork: the parent's open file, and so its lock
  if (l.unavailable) return false;
  if (const char* named = std::getenv(kLedgerVariable); named && *named) {
    // Opened through /proc's link for the maker's descriptor; anything else is not used.
    if (std::string_view(named).substr(0, 6) == "/proc/")
      l.fd.reset(::open(named, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (l.fd &&
        (::fstat(l.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !IsLedgerFile(l.fd.get())))
      l.fd.reset();
  }
  if (!l.fd) {
    // None to join (none named, or its maker has ended): this process starts one.
    l.fd.reset(::memfd_create(std::string(kMemoryFileName).c_str(), MFD_CLOEXEC));
    if (!l.fd) {
      l.unavailable = true;
      return false;
    }
    std::string path = "/proc/" + std::to_string(self) + "/fd/" + std::to_string(l.fd.get());
    ::setenv(kLedgerVariable, path.c_str(), 1);
    l.dirs.clear();
    l.read_to = 0;
  }
  l.pid = self;
  return true;
}

// Reads the records other processes added since this one last looked.
bool Catch(Ledger& l) {
  struct stat st;
  if (::fstat(l.fd.get(), &st) != 0) return false;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < l.read_to) {  // another ledger behind the same name: start over
    l.dirs.clear();
    l.read_to = 0;
  }
  if (size == l.read_to) return true;
  std::string bytes(size - l.read_to, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(l.fd.get(), bytes.data() + got, bytes.size() - got,
                        static_cast<off_t>(l.read_to + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // [length: 8][device][inode][birth s][birth ns][host]\0[dos]\0
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    std::uint64_t length = GetU64(bytes.data() + at);
    if (length < 8 + 32 + 2 || length > bytes.size() - at) break;
    const char* r = bytes.data() + at + 8;
    LedgerKey key{GetU64(r), GetU64(r + 8), static_cast<std::int64_t>(GetU64(r + 16)),
                  static_cast<std::int64_t>(GetU64(r + 24))};
    const char* host = r + 32;
    const char* end = bytes.data() + at + length;
    const char* host_end = static_cast<const char*>(std::memchr(host, '\0', end - host));
    if (!host_end || host_end + 1 >= end) break;
    std::string dos(host_end + 1, static_cast<std::size_t>(end - host_end - 2));
    LedgerDir& dir = l.dirs[key];
    std::string host_name(host, host_end);
    dir.host_by_dos[dos] = host_name;
    dir.dos_by_host[std::move(host_name)] = std::move(dos);
    at += length;
  }
  l.read_to += at;
  // Records are written under the lock, so what follows the last whole one is what a writer
  // left when it was killed or stopped by a full file: cut away, or every record written
  // after it would be read from the wrong place and lost to every process.
  if (l.read_to < size && ::ftruncate(l.fd.get(), static_cast<off_t>(l.read_to)) != 0) return false;
  return true;
}

bool Flush(Ledger& l) {
  if (l.pending.empty()) return true;
  struct stat st;
  bool ok = ::fstat(l.fd.get(), &st) == 0;
  // A file size limit (a door's ulimit -f) would cut the records short and send SIGXFSZ,
  // which ends the program: records that do not fit are not written at all.
  struct rlimit limit;
  if (ok && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(st.st_size) + l.pending.size() > limit.rlim_cur) {
    ok = false;
  }
  bool caught_up = ok && l.read_to == static_cast<std::uint64_t>(st.st_size);
  std::size_t put = 0;
  while (ok && put < l.pending.size()) {
    ssize_t n = ::pwrite(l.fd.get(), l.pending.data() + put, l.pending.size() - put,
                         static_cast<off_t>(st.st_size) + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) put += static_cast<std::size_t>(n);
  }
  if (ok && caught_up) l.read_to += l.pending.size();
  // Whatever part of them went out comes off again, so the next record starts where a reader
  // looks for it.
  if (!ok && put > 0) (void)::ftruncate(l.fd.get(), st.st_size);
  l.pending.clear();
  return ok;
}

}  // namespace

void JoinAliasLedger() {
  Ledger& l = TheLedger();
  std::lock_guard<std::mutex> hold(l.mutex);
  OpenLedger(l);
}

LedgerKey LedgerKeyOf(int dirfd, const struct stat& dir_st) {
  LedgerKey key{static_cast<std::uint64_t>(dir_st.st_dev),
                static_cast<std::uint64_t>(dir_st.st_ino), 0, 0};
  struct statx sx;
  if (statx(dirfd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    key.birth_sec = sx.stx_btime.tv_sec;
    key.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return key;
}

LedgerHold::LedgerHold() : ledger_(&TheLedger()) {
  Ledger& l = *ledger_;
  l.mutex.lock();
  if (!OpenLedger(l)) return;
  while (::flock(l.fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  locked_ = true;
  if (!Catch(l)) {
    // Unreadable: this process goes on with what it has read so far.
    ::flock(l.fd.get(), LOCK_UN);
    locked_ = false;
  }
}

LedgerHold::~LedgerHold() {
  Ledger& l = *ledger_;
  if (locked_) {
    Flush(l);
    ::flock(l.fd.get(), LOCK_UN);
  }
  l.pending.clear();
  l.mutex.unlock();
}

const LedgerDir* LedgerHold::Find(const LedgerKey& key) const {
  auto it = ledger_->dirs.find(key);
  return it == ledger_->dirs.end() ? nullptr : &it->second;
}

void LedgerHold::Reserve(const LedgerKey& key, std::size_t count) {
  LedgerDir& dir = ledger_->dirs[key];
  dir.host_by_dos.reserve(dir.host_by_dos.size() + count);
  dir.dos_by_host.reserve(dir.dos_by_host.size() + count);
}

void LedgerHold::Forget(const LedgerKey& key) {
  ledger_->dirs.erase(key);
}

void LedgerHold::Record(const LedgerKey& key, const std::string& host, const std::string& dos) {
  Ledger& l = *ledger_;
  LedgerDir& dir = l.dirs[key];
  dir.host_by_dos[dos] = host;
  dir.dos_by_host[host] = dos;
  if (!locked_) return;  // kept in this process only
  std::string& out = l.pending;
  PutU64(&out, 8 + 32 + host.size() + 1 + dos.size() + 1);
  PutU64(&out, key.dev);
  PutU64(&out, key.ino);
  PutU64(&out, static_cast<std::uint64_t>(key.birth_sec));
  PutU64(&out, static_cast<std::uint64_t>(key.birth_nsec));
  out += host;
  out += '\0';
  out += dos;
  out += '\0';
}

}  // namespace dos
