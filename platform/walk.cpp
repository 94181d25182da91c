// Working on what a search found through the directories the layer holds open: entering a
// found directory, deleting a found file, removing a directory by the name it was entered
// under, telling whether the program's current directory lies inside a directory, and the
// tree walk that deletes a tree level by level.
#include "platform/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internals.h"

namespace dos {

struct DirHandleAccess {
  static void Fill(DirHandle* dir, UniqueFd fd, UniqueFd parent, std::string name,
                   const struct stat& st) {
    DirHandle fresh;
    fresh.fd_ = std::move(fd);
    fresh.parent_fd_ = std::move(parent);
    fresh.name_ = std::move(name);
    fresh.dev_ = st.st_dev;
    fresh.ino_ = st.st_ino;
    *dir = std::move(fresh);
  }
  static int Fd(const DirHandle& dir) { return dir.fd_.get(); }
  static int ParentFd(const DirHandle& dir) { return dir.parent_fd_.get(); }
  static const std::string& Name(const DirHandle& dir) { return dir.name_; }
  static bool Is(const DirHandle& dir, const struct stat& st) {
    return dir.dev_ == static_cast<std::uint64_t>(st.st_dev) &&
           dir.ino_ == static_cast<std::uint64_t>(st.st_ino);
  }
  static std::pair<std::uint64_t, std::uint64_t> Id(const DirHandle& dir) {
    return {dir.dev_, dir.ino_};
  }
};

DirHandle::~DirHandle() = default;
DirHandle::DirHandle(DirHandle&& other) noexcept = default;
DirHandle& DirHandle::operator=(DirHandle&& other) noexcept = default;

bool DirHandle::SameAs(const DirHandle& other) const {
  return is_open() && other.is_open() && dev_ == other.dev_ && ino_ == other.ino_;
}

int OpenDirHandle(UniqueFd parent, const std::string& name, DirHandle* dir) {
  UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return errno == EMFILE || errno == ENFILE ? kErrTooManyOpenFiles : kErrPathNotFound;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return kErrPathNotFound;
  DirHandleAccess::Fill(dir, std::move(fd), std::move(parent), name, st);
  return kOk;
}

int OpenFoundDirectory(System& sys, const DTA& dta, DirHandle* dir) {
  SearchSlot* slot = SearchOf(sys, dta);
  if (!slot || !slot->has_last) return kErrFileNotFound;
  UniqueFd parent(fcntl(slot->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!parent) return kErrTooManyOpenFiles;
  return OpenDirHandle(std::move(parent), slot->last_name, dir);
}

namespace {

// Deletes the host entry `slot` handed out last, by the search's own descriptor.
int DeleteLastFound(System& sys, SearchSlot& slot) {
  if (!slot.active || !slot.has_last) return kErrFileNotFound;
  int rc = UnlinkListedFile(slot.fd.get(), slot.last_name.c_str());
  if (rc == kOk) {
    ForgetEntry(sys, slot.fd.get(), slot.has_dir_st ? &slot.dir_st : nullptr, slot.last_name);
  }
  return rc;
}

}  // namespace

int DeleteFoundFile(System& sys, const DTA& dta) {
  SearchSlot* slot = SearchOf(sys, dta);
  if (!slot) return kErrFileNotFound;
  return DeleteLastFound(sys, *slot);
}

namespace {

using DirId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

DirId IdOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The current directories of every drive of `sys` and the program's own on the host: DOS
// refuses to remove one.
std::vector<DirId> CurrentDirectories(System& sys) {
  std::vector<DirId> dirs;
  for (int d = 0; d < 26; ++d) {
    if (sys.drive_root[d].empty() || sys.drive_cwd_lost[d]) continue;
    ResolvedPath cwd;
    if (ResolveDosPath(sys, DriveCwdPath(sys, d), &cwd) == kOk && cwd.exists) {
      dirs.push_back(IdOf(cwd.st));
    }
  }
  struct stat st;
  if (stat(".", &st) == 0) dirs.push_back(IdOf(st));
  return dirs;
}

bool Holds(const std::vector<DirId>& dirs, DirId id) {
  return std::find(dirs.begin(), dirs.end(), id) != dirs.end();
}

// Removes the empty directory `name` of the open directory `parent` while that name still
// leads to the directory `id` (whatever took its place stays).
int RemoveDirectoryAt(System& sys, int parent, const std::string& name, DirId id,
                      const std::vector<DirId>& current) {
  if (Holds(current, id)) return kErrCurrentDirectory;
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      IdOf(st) != id) {
    return kErrPathNotFound;
  }
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    int rc = DosErrorFromErrno(errno, kErrPathNotFound);
    return rc == kErrFileExists ? kErrAccessDenied : rc;  // not empty
  }
  ForgetEntry(sys, parent, nullptr, name);
  return kOk;
}

}  // namespace

int RemoveOpenedDirectory(System& sys, const DirHandle& dir) {
  if (!dir.is_open()) return kErrPathNotFound;
  int parent = DirHandleAccess::ParentFd(dir);
  if (parent < 0) return kErrAccessDenied;  // a drive's root
  return RemoveDirectoryAt(sys, parent, DirHandleAccess::Name(dir), DirHandleAccess::Id(dir),
                           CurrentDirectories(sys));
}

namespace {

// True when the directory open as `start`, or one of its parents up to the root, is `dir`.
// A mount point's parent is the directory it is mounted on, so a bind mount of `dir` that
// holds `start` is caught as well.
bool ChainHolds(UniqueFd start, const DirHandle& dir) {
  UniqueFd at = std::move(start);
  for (int depth = 0; at && depth < 4096; ++depth) {
    struct stat st;
    if (fstat(at.get(), &st) != 0) return false;
    if (DirHandleAccess::Is(dir, st)) return true;
    UniqueFd up(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (!up || fstat(up.get(), &ust) != 0) return false;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // the root
    at = std::move(up);
  }
  return false;
}

}  // namespace

bool HoldsCurrentDirectory(System& sys, const DirHandle& dir) {
  if (!dir.is_open()) return false;
  int d = sys.current_drive;
  if (d >= 0 && d < 26 && !sys.drive_root[d].empty() && !sys.drive_cwd_lost[d]) {
    ResolvedPath cwd;
    if (ResolveDosPath(sys, DriveCwdPath(sys, d), &cwd) == kOk && cwd.exists) {
      UniqueFd fd(cwd.name.empty() ? cwd.parent.Dup().release()
                                   : openat(cwd.parent.get(), cwd.name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (ChainHolds(std::move(fd), dir)) return true;
    }
  }
  return ChainHolds(UniqueFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir);
}

// --- The tree walk ------------------------------------------------------------------------

namespace {

// Which file system and which mount a directory lies on, and which directory it is.
struct Place {
  DirId id;
  std::uint64_t mount = 0;  // 0 when the host does not tell
  bool ok = false;
};

Place PlaceOf(int fd) {
  Place place;
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &stx) == 0) {
    place.id = {static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                stx.stx_ino};
    if (stx.stx_mask & STATX_MNT_ID) place.mount = stx.stx_mnt_id;
    place.ok = true;
    return place;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return place;
  place.id = IdOf(st);
  place.ok = true;
  return place;
}

bool IsDirectory(int fd, DirId id) {
  struct stat st;
  return fstat(fd, &st) == 0 && IdOf(st) == id;
}

UniqueFd OpenDirectoryAt(int parent, const char* name) {
  return UniqueFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// A listed file's turn to be deleted: nobody's yet, taken by the walk or by its helper, or
// deleted by the helper with its result.
struct DeleteTurn {
  enum : std::uint8_t { kOpen, kTaken, kDone };
  std::atomic<std::uint8_t> state{kOpen};
  int rc = kOk;
};

struct TreeWalk::Level {
  UniqueFd fd;        // closed while the walk has given it up
  SearchSlot search;  // its listing; its own descriptor while the level is in use
  std::string name;   // its host name in the level above ("" for the top)
  Place place;
  bool lost = false;  // given up and not to be found where it was
  // Per listed entry, while the listing lasts; none for a level too small to share.
  std::unique_ptr<DeleteTurn[]> turns;
};

TreeWalk::TreeWalk(System& sys, DirHandle top) : sys_(sys), top_(std::move(top)) {
  current_dirs_ = CurrentDirectories(sys_);
  auto level = std::make_unique<Level>();
  if (top_.is_open()) {
    level->fd.reset(fcntl(DirHandleAccess::Fd(top_), F_DUPFD_CLOEXEC, 0));
    if (level->fd) level->place = PlaceOf(level->fd.get());
  }
  if (!level->fd || !level->place.ok) level->lost = true;
  levels_.push_back(std::move(level));
}

// --- Deleting a level's files on two threads ----------------------------------------------

// Most of a file's deletion (its release) runs outside its directory's lock, so two threads
// deleting the files of one directory finish sooner than one. The walk deletes each file as
// it hands it out; a helper thread of the walk works through the deepest level's files from
// the last one back, until it meets the walk. Whichever thread takes a file's turn first
// deletes it, the same way (its status read just before its unlink, by the level's descriptor
// and its listed name, under the DOS rules), and the walk takes the helper's result when the
// file's turn comes in the walk, so what is deleted, what is reported and in which order never
// depend on which thread did it. The helper takes only files the search will hand out on
// their listing alone, works on a descriptor and names of its own, and stops (that descriptor
// closed) before the walk opens, lists or leaves anything, so the walk's descriptor count is
// what it was.
struct TreeWalk::DeleteAhead {
  struct Job {
    UniqueFd dir;
    std::vector<char> names;
    std::vector<std::uint32_t> name_at;  // per listed entry
    std::vector<std::uint32_t> files;    // the entries it may delete, in the listing's order
    DeleteTurn* turns = nullptr;         // the level's, which outlives the job
    std::atomic<bool> dropped{false};
  };

  std::mutex lock;
  std::condition_variable wake;  // a job, or the end
  std::condition_variable idle;  // the thread left its job
  std::unique_ptr<Job> job;
  bool busy = false;
  bool stop = false;
  std::thread thread;

  DeleteAhead() : thread([this] { Run(); }) {}
  ~DeleteAhead() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
      if (job) job->dropped = true;
    }
    wake.notify_one();
    thread.join();
  }

  void Run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [this] { return stop || (job && !job->dropped); });
      if (stop) return;
      Job* j = job.get();
      busy = true;
      hold.unlock();
      // From the last file back, towards the walk: where the walk has taken a turn already,
      // the rest is the walk's.
      for (std::size_t k = j->files.size(); k-- > 0 && !j->dropped;) {
        std::uint32_t i = j->files[k];
        DeleteTurn& turn = j->turns[i];
        std::uint8_t open = DeleteTurn::kOpen;
        if (!turn.state.compare_exchange_strong(open, DeleteTurn::kTaken)) break;
        turn.rc = UnlinkListedFile(j->dir.get(), j->names.data() + j->name_at[i]);
        turn.state.store(DeleteTurn::kDone, std::memory_order_release);
      }
      hold.lock();
      busy = false;
      j->dropped = true;  // done with it: wait for the next
      idle.notify_all();
    }
  }

  // Takes over `next` as the job, once the thread has left the one before.
  void Start(std::unique_ptr<Job> next) {
    Stop();
    {
      std::lock_guard<std::mutex> hold(lock);
      job = std::move(next);
    }
    wake.notify_one();
  }

  // Ends the job: the thread has left it and its descriptor is closed when this returns.
  void Stop() {
    std::unique_lock<std::mutex> hold(lock);
    if (!job) return;
    job->dropped = true;
    idle.wait(hold, [this] { return !busy; });
    job.reset();
  }
};

namespace {

// The walk's turn at a listed file: false when the walk is to delete it itself (the helper
// will not touch it now), true with the helper's result when the helper deleted it, waited
// for while the helper is at it.
bool TakeTurn(DeleteTurn& turn, int* rc) {
  std::uint8_t open = DeleteTurn::kOpen;
  if (turn.state.compare_exchange_strong(open, DeleteTurn::kTaken)) return false;
  while (turn.state.load(std::memory_order_acquire) != DeleteTurn::kDone) {
    std::this_thread::yield();  // within one deletion
  }
  *rc = turn.rc;
  return true;
}

}  // namespace

TreeWalk::~TreeWalk() = default;

void TreeWalk::StartAhead() {
  Level& level = *levels_.back();
  const SearchSlot& s = level.search;
  if (!s.active || !s.fd || !level.turns) return;
  const Listing& l = s.listing;
  auto job = std::make_unique<DeleteAhead::Job>();
  // From the entry handed out last on: those before it are done.
  for (std::size_t i = s.next > 0 ? s.next - 1 : 0; i < l.entries.size(); ++i) {
    if (level.turns[i].state.load(std::memory_order_relaxed) == DeleteTurn::kOpen &&
        HandsOutAsFile(s, i)) {
      job->files.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // Too few to be worth waking the thread; and no descriptor is taken from a walk that is
  // short of them.
  if (job->files.size() < kWorthSharing) return;
  job->dir.reset(fcntl(s.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!job->dir) return;
  job->names = l.names;
  job->name_at.reserve(l.entries.size());
  for (const ListedEntry& e : l.entries) job->name_at.push_back(e.name);
  job->turns = level.turns.get();
  if (!ahead_) {
    try {
      ahead_ = std::make_unique<DeleteAhead>();
    } catch (const std::system_error&) {
      return;  // no thread to be had (the process limit reached): the walk deletes alone
    }
  }
  ahead_->Start(std::move(job));
}

void TreeWalk::StopAhead() {
  if (ahead_) ahead_->Stop();
}

void TreeWalk::ShedDescriptors(std::size_t keep) {
  std::size_t held = 0;
  for (std::size_t i = 1; i < levels_.size(); ++i) held += levels_[i]->fd ? 1 : 0;
  // The deepest two are in use: the one being emptied and the one its removal needs.
  for (std::size_t i = 1; held > keep && i + 2 < levels_.size(); ++i) {
    Level& l = *levels_[i];
    if (!l.fd) continue;
    l.fd.reset();
    l.search.fd.reset();
    --held;
  }
}

int TreeWalk::LevelFd(std::size_t i) {
  Level& l = *levels_[i];
  if (l.fd) return l.fd.get();
  if (l.lost) return -1;
  UniqueFd fd;
  // Up from the level below, when that one is open: ".." is never a link, and the walk never
  // left the file system, so it leads back unless the directory was moved meanwhile.
  if (i + 1 < levels_.size() && levels_[i + 1]->fd) {
    fd.reset(openat(levels_[i + 1]->fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && !IsDirectory(fd.get(), l.place.id)) fd.reset();
  }
  if (!fd) {
    // Down from the nearest level still open, by the names the levels were entered under,
    // each checked to be the directory that was entered.
    std::size_t j = i;
    while (j > 0 && !levels_[j - 1]->fd) --j;
    if (j == 0) {
      l.lost = true;
      return -1;
    }
    for (std::size_t m = j; m <= i; ++m) {
      Level& at = *levels_[m];
      UniqueFd next = OpenDirectoryAt(levels_[m - 1]->fd.get(), at.name.c_str());
      if (!next || !IsDirectory(next.get(), at.place.id)) {
        l.lost = true;
        return -1;
      }
      if (m == i) {
        fd = std::move(next);
      } else {
        at.fd = std::move(next);
      }
    }
  }
  l.fd = std::move(fd);
  if (l.search.active && !l.search.fd) {
    l.search.fd.reset(fcntl(l.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!l.search.fd) {
      ReleaseSearch(l.search);  // cannot go on with its listing: what is left stays
    }
  }
  return l.fd.get();
}

namespace {

void CopyFound(const DTA& found, DTA* dta) {
  *dta = found;
  std::fill(std::begin(dta->d_reserved), std::end(dta->d_reserved), std::uint8_t{0});
}

}  // namespace

int TreeWalk::List(std::uint8_t attr_mask, DTA* dta) {
  if (levels_.empty()) return kErrPathNotFound;
  StopAhead();
  Level& l = *levels_.back();
  ReleaseSearch(l.search);
  l.turns.reset();
  int fd = LevelFd(levels_.size() - 1);
  if (fd < 0) return kErrPathNotFound;
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own && (errno == EMFILE || errno == ENFILE)) {
    ShedDescriptors(0);
    own.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  if (!own) return kErrTooManyOpenFiles;
  std::array<char, 11> fcb;
  ParsePatternFcb("*.*", &fcb);
  SearchOptions options;
  options.directory = levels_.size() == 1 && DirHandleAccess::ParentFd(top_) < 0
                          ? SearchOptions::Directory::kDriveRoot
                          : SearchOptions::Directory::kSubdirectory;
  options.entries = SearchOptions::Entries::kNamesOnly;
  options.order = SearchOptions::Order::kDeletion;
  DTA found{};
  int rc = FillSearch(sys_, std::move(own), fcb, attr_mask, options, &l.search, &found);
  if (rc == kOk) {
    CopyFound(found, dta);
    // Turns for a listing large enough to share; StartAhead counts its files.
    if (l.search.listing.entries.size() >= kWorthSharing) {
      l.turns = std::make_unique<DeleteTurn[]>(l.search.listing.entries.size());
    }
    StartAhead();
  }
  return rc;
}

int TreeWalk::Next(DTA* dta) {
  if (levels_.empty()) return kErrNoMoreFiles;
  Level& l = *levels_.back();
  if (l.lost || !l.search.active) return kErrNoMoreFiles;
  DTA found{};
  int rc = NextFound(l.search, &found);
  if (rc == kOk) {
    CopyFound(found, dta);
  } else {
    StopAhead();
  }
  return rc;
}

int TreeWalk::DeleteFound() {
  if (levels_.empty()) return kErrFileNotFound;
  Level& level = *levels_.back();
  SearchSlot& s = level.search;
  // The entry handed out last is listed entry next - 1.
  int rc;
  if (level.turns && s.active && s.has_last && s.next > 0 &&
      TakeTurn(level.turns[s.next - 1], &rc)) {
    if (rc == kOk) ForgetEntry(sys_, s.fd.get(), s.has_dir_st ? &s.dir_st : nullptr, s.last_name);
    return rc;
  }
  return DeleteLastFound(sys_, s);
}

int TreeWalk::EnterFound() {
  if (levels_.empty()) return kErrFileNotFound;
  Level& parent = *levels_.back();
  SearchSlot& s = parent.search;
  if (!s.active || !s.has_last) return kErrFileNotFound;
  StopAhead();
  ShedDescriptors(kHeldLevels - 1);
  UniqueFd fd = OpenDirectoryAt(s.fd.get(), s.last_name.c_str());
  if (!fd && (errno == EMFILE || errno == ENFILE)) {
    ShedDescriptors(0);
    fd = OpenDirectoryAt(s.fd.get(), s.last_name.c_str());
  }
  if (!fd) {
    if (errno == EMFILE || errno == ENFILE) return kErrTooManyOpenFiles;
    return errno == EACCES || errno == EPERM ? kErrAccessDenied : kErrPathNotFound;
  }
  Place place = PlaceOf(fd.get());
  if (!place.ok) return kErrAccessDenied;
  // Another file system, or another mount of this one (a bind mount): not the tree's.
  if (place.id.first != parent.place.id.first ||
      (place.mount != 0 && parent.place.mount != 0 && place.mount != parent.place.mount)) {
    return kErrNotSameDevice;
  }
  auto level = std::make_unique<Level>();
  level->fd = std::move(fd);
  level->name = s.last_name;
  level->place = place;
  levels_.push_back(std::move(level));
  return kOk;
}

int TreeWalk::RemoveFound() {
  if (levels_.empty()) return kErrFileNotFound;
  SearchSlot& s = levels_.back()->search;
  if (!s.active || !s.has_last) return kErrFileNotFound;
  struct stat st;
  if (fstatat(s.fd.get(), s.last_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return kErrPathNotFound;
  }
  return RemoveDirectoryAt(sys_, s.fd.get(), s.last_name, IdOf(st), current_dirs_);
}

int TreeWalk::LeaveAndRemove() {
  if (levels_.empty()) return kErrPathNotFound;
  StopAhead();
  if (levels_.size() == 1) {
    levels_.pop_back();
    if (!top_.is_open()) return kErrPathNotFound;
    int parent = DirHandleAccess::ParentFd(top_);
    if (parent < 0) return kErrAccessDenied;  // a drive's root
    return RemoveDirectoryAt(sys_, parent, DirHandleAccess::Name(top_), DirHandleAccess::Id(top_),
                             current_dirs_);
  }
  std::size_t k = levels_.size() - 1;
  int parent = LevelFd(k - 1);
  std::string name = levels_[k]->name;
  DirId id = levels_[k]->place.id;
  struct stat st;
  int fd = LevelFd(k);
  bool keyed = fd >= 0 && fstat(fd, &st) == 0;
  LedgerKey key = keyed ? LedgerKeyOf(fd, st) : LedgerKey{};
  levels_.pop_back();
  if (parent < 0) return kErrPathNotFound;
  int rc = RemoveDirectoryAt(sys_, parent, name, id, current_dirs_);
  // What the ledger held of a directory the walk removed would otherwise grow with the tree.
  if (rc == kOk && keyed) LedgerHold().Forget(key);
  // The helper goes on with the rest of the level above.
  if (levels_.back()->search.active) StartAhead();
  return rc;
}

}  // namespace dos
