// DOS find first / find next over host directories. A search reads the directory's listing
// once when it starts and then reads each entry's status as it hands the entry out, so each
// entry costs the same however large the directory is; its state sits in a fixed table of
// slots, and the DTA holds only the slot number and a generation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/internals.h"

namespace dos {
namespace {

constexpr std::uint8_t kSearchMarker = 0xD5;
constexpr std::uint16_t kNoSlot = 0xFFFF;  // a search that has already given its one entry

struct SearchRef {
  std::uint32_t system_id = 0;
  std::uint16_t slot = kNoSlot;
  std::uint32_t generation = 0;
};

void WriteRef(DTA* dta, const SearchRef& ref) {
  std::memset(dta->d_reserved, 0, sizeof dta->d_reserved);
  dta->d_reserved[0] = kSearchMarker;
  std::memcpy(dta->d_reserved + 1, &ref.system_id, sizeof ref.system_id);
  std::memcpy(dta->d_reserved + 5, &ref.slot, sizeof ref.slot);
  std::memcpy(dta->d_reserved + 7, &ref.generation, sizeof ref.generation);
}

bool ReadRef(const DTA& dta, SearchRef* ref) {
  if (dta.d_reserved[0] != kSearchMarker) return false;
  std::memcpy(&ref->system_id, dta.d_reserved + 1, sizeof ref->system_id);
  std::memcpy(&ref->slot, dta.d_reserved + 5, sizeof ref->slot);
  std::memcpy(&ref->generation, dta.d_reserved + 7, sizeof ref->generation);
  return true;
}

SearchSlot* LiveSlot(SystemInternals& in, const SearchRef& ref) {
  if (ref.system_id != in.id || ref.slot >= kSearchSlots) return nullptr;
  SearchSlot& slot = in.searches[ref.slot];
  if (!slot.active || slot.generation != ref.generation) return nullptr;
  return &slot;
}

constexpr std::uint8_t kSelectBits = kAttrHidden | kAttrSystem | kAttrDirectory;

// The DOS search rule: an entry is returned only if its hidden, system and directory bits are
// all in the mask; read-only and archive never count.
bool MaskAdmits(std::uint8_t attr, std::uint8_t mask) {
  return (attr & kSelectBits & ~mask) == 0;
}

std::uint8_t AttrOf(std::string_view name, const struct stat& st) {
  std::uint8_t attr = 0;
  if (!name.empty() && name.front() == '.') attr |= kAttrHidden;
  if (S_ISDIR(st.st_mode)) {
    attr |= kAttrDirectory;
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    // A symbolic link is a file to DOS, whatever it points at: deleting it removes the link.
    attr |= kAttrArchive;
  } else {
    attr |= kAttrSystem;  // devices, FIFOs, sockets
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attr |= kAttrReadOnly;
  return attr;
}

// The attributes that the directory entry's type alone tells (all but read-only), as AttrOf
// gives them; the type must be known (not DT_UNKNOWN).
std::uint8_t TypeAttr(std::string_view name, unsigned char type) {
  std::uint8_t attr = 0;
  if (!name.empty() && name.front() == '.') attr |= kAttrHidden;
  if (type == DT_DIR) {
    attr |= kAttrDirectory;
  } else if (type == DT_REG || type == DT_LNK) {
    attr |= kAttrArchive;
  } else {
    attr |= kAttrSystem;
  }
  return attr;
}

// Enough to apply the mask before any stat.
bool TypeAdmits(std::string_view name, unsigned char type, std::uint8_t mask) {
  return type == DT_UNKNOWN || MaskAdmits(TypeAttr(name, type), mask);
}

void ConvertTime(std::time_t t, std::uint16_t* dos_time, std::uint16_t* dos_date) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
    return;
  }
  int year = tm.tm_year + 1900;
  // DOS dates run from 1980 to 2107.
  if (year < 1980) {
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
    return;
  }
  if (year > 2107) {
    *dos_time = (23 << 11) | (59 << 5) | 29;
    *dos_date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    return;
  }
  *dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *dos_date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Entries found one after another mostly carry the same second, and the conversion to local
// time is the dearest part of filling a record: the last one is kept (per thread, as
// searches may run in several).
void PackTime(std::time_t t, std::uint16_t* dos_time, std::uint16_t* dos_date) {
  thread_local bool valid = false;
  thread_local std::time_t last_t;
  thread_local std::uint16_t last_time, last_date;
  if (!valid || t != last_t) {
    ConvertTime(t, &last_time, &last_date);
    last_t = t;
    valid = true;
  }
  *dos_time = last_time;
  *dos_date = last_date;
}

void FillEntry(DTA* dta, std::string_view name, std::uint8_t attr, const struct stat& st) {
  dta->d_attr = attr;
  PackTime(st.st_mtime, &dta->d_mtime, &dta->d_mdate);
  if (attr & kAttrDirectory) {
    dta->d_fsize = 0;
  } else {
    // Sizes past 2 GiB do not fit the record; it says the most it can.
    dta->d_fsize = static_cast<std::int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
  }
  std::memset(dta->d_fname, 0, sizeof dta->d_fname);
  std::memcpy(dta->d_fname, name.data(), std::min(name.size(), sizeof dta->d_fname - 1));
}

SearchSlot& AllocateSlot(SystemInternals& in, int* index) {
  int chosen = -1;
  for (int i = 0; i < kSearchSlots; ++i) {
    if (!in.searches[i].active) {
      chosen = i;
      break;
    }
  }
  if (chosen < 0) {
    // Every slot busy: the search used longest ago is abandoned (it would have been left
    // behind by a program that never finished it).
    chosen = 0;
    for (int i = 1; i < kSearchSlots; ++i) {
      if (in.searches[i].last_used < in.searches[chosen].last_used) chosen = i;
    }
  }
  SearchSlot& slot = in.searches[chosen];
  ReleaseSearch(slot);
  slot.active = true;
  if (in.next_generation == 0) in.next_generation = 1;
  slot.generation = in.next_generation++;
  slot.last_used = ++in.tick;
  *index = chosen;
  return slot;
}

// The record of an entry found by a names-only search: no time, no size.
void FillName(DTA* dta, std::string_view name, std::uint8_t attr) {
  struct stat none = {};
  FillEntry(dta, name, attr, none);
  dta->d_mtime = 0;
  dta->d_mdate = 0;
}

bool MatchesAll(const std::array<char, 11>& fcb) {
  return std::all_of(fcb.begin(), fcb.end(), [](char c) { return c == '?'; });
}

// The DOS name of host entry `name` in the search's directory.
std::string ShownName(const SearchSlot& slot, std::string_view name) {
  // The common case needs no lookup: every name of the directory is shown as stored.
  if (slot.plain) return std::string(name);
  if ((!slot.info || slot.info->alias_by_host.empty()) && IsValid83(name)) {
    return std::string(name);
  }
  return DisplayName(slot.info.get(), std::string(name));
}

// The next entry of the search into `dta`, or kErrNoMoreFiles (the slot is then freed).
int NextEntry(SearchSlot& slot, DTA* dta) {
  struct stat st;
  slot.has_last = false;
  while (slot.phase < 2) {
    // Non-root directories begin with "." and "..", plain directories to the search.
    const char* name = slot.phase == 0 ? "." : "..";
    const std::string& host = slot.phase == 0 ? slot.host_dir : slot.host_parent;
    ++slot.phase;
    if (!MaskAdmits(kAttrDirectory, slot.mask) || !FcbMatches(ToFcb(name), slot.fcb)) continue;
    if (slot.names_only) {
      FillName(dta, name, kAttrDirectory);
      return kOk;
    }
    if ((slot.phase == 1 ? fstat(slot.fd, &st) : stat(host.c_str(), &st)) != 0) continue;
    FillEntry(dta, name, kAttrDirectory, st);
    return kOk;
  }
  bool match_all = MatchesAll(slot.fcb);
  while (slot.next < slot.entries.size()) {
    const SearchEntry& e = slot.entries[slot.next++];
    const char* host_name = slot.names.data() + e.name;
    std::string_view name = host_name;
    if (!TypeAdmits(name, e.type, slot.mask)) continue;
    std::string shown = ShownName(slot, name);
    if (shown.empty() || (!match_all && !FcbMatches(ToFcb(shown), slot.fcb))) continue;
    if (slot.names_only && e.type != DT_UNKNOWN) {
      // The type tells all but the read-only bit, which a names-only search leaves out.
      FillName(dta, shown, TypeAttr(name, e.type));
      return kOk;
    }
    // The entry's status now, not when the listing was read: it may have changed or gone.
    if (fstatat(slot.fd, host_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint8_t attr = AttrOf(name, st);
    if (!MaskAdmits(attr, slot.mask)) continue;
    if (slot.names_only) {
      FillName(dta, shown, attr & ~kAttrReadOnly);
      return kOk;
    }
    FillEntry(dta, shown, attr, st);
    slot.has_last = true;
    slot.last_shown_upper = ToUpper(shown);
    slot.last_name = name;
    slot.last_st = st;
    return kOk;
  }
  ReleaseSearch(slot);
  return kErrNoMoreFiles;
}

// A coarse clock is enough to tell "a moment ago" and costs no system call.
std::int64_t CoarseMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr std::int64_t kRecentMs = 20;

void MarkRecent(SystemInternals& in, int index) {
  SearchSlot& slot = in.searches[index];
  in.recent_search = index;
  slot.last_tick = in.tick;
  slot.last_ms = CoarseMs();
}

bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

void ReleaseSearch(SearchSlot& slot) {
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  // Given back, not kept: a large directory's listing should not outlive its search.
  std::vector<char>().swap(slot.names);
  std::vector<SearchEntry>().swap(slot.entries);
  slot.next = 0;
  slot.active = false;
  slot.info.reset();
  slot.host_dir.clear();
  slot.dos_dir.clear();
  slot.host_parent.clear();
  slot.phase = 0;
  slot.plain = false;
  slot.names_only = false;
  slot.has_last = false;
}

int OpenLastFound(System& sys, const DTA& dta, int* fd) {
  SearchRef ref;
  if (!ReadRef(dta, &ref)) return kErrFileNotFound;
  SearchSlot* slot = LiveSlot(Internals(sys), ref);
  if (!slot || !slot->has_last || slot->fd < 0) return kErrFileNotFound;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the program up; O_NOFOLLOW: a
  // link is never opened through.
  int opened = openat(slot->fd, slot->last_name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    return errno == ELOOP ? kErrAccessDenied : DosErrorFromErrno(errno, kErrFileNotFound);
  }
  struct stat st;
  int rc = kOk;
  if (fstat(opened, &st) != 0) {
    rc = DosErrorFromErrno(errno, kErrFileNotFound);
  } else if (!S_ISREG(st.st_mode)) {
    rc = kErrAccessDenied;
  } else if (st.st_dev != slot->last_st.st_dev || st.st_ino != slot->last_st.st_ino) {
    rc = kErrFileNotFound;  // another file now has the name
  } else if (fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0) {
    rc = DosErrorFromErrno(errno, kErrFileNotFound);
  }
  if (rc != kOk) {
    close(opened);
    return rc;
  }
  *fd = opened;
  return kOk;
}

int SearchFd(System& sys, const std::string& host_dir) {
  SystemInternals& in = Internals(sys);
  auto reads = [&](const SearchSlot& slot) {
    return slot.active && slot.fd >= 0 && slot.host_dir == host_dir;
  };
  if (in.recent_search >= 0 && reads(in.searches[in.recent_search])) {
    return in.searches[in.recent_search].fd;
  }
  for (const SearchSlot& slot : in.searches) {
    if (reads(slot)) return slot.fd;
  }
  return -1;
}

namespace {

char UpperSeparated(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c == '/' ? '\\' : c;
}

}  // namespace

const SearchSlot* RecentFoundEntry(System& sys, std::string_view path) {
  SystemInternals& in = Internals(sys);
  if (in.recent_search < 0 || path.size() > static_cast<std::size_t>(kMaxPath)) return nullptr;
  const SearchSlot& slot = in.searches[in.recent_search];
  if (!slot.active || !slot.has_last || slot.last_tick != in.tick) return nullptr;
  // The path must read exactly "<searched directory>\<name shown>", either case, either
  // separator: then it names what the search names, with every component already checked.
  const std::string& dir = slot.dos_dir;
  const std::string& name = slot.last_shown_upper;
  if (path.size() != dir.size() + 1 + name.size()) return nullptr;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (UpperSeparated(path[i]) != dir[i]) return nullptr;
  }
  if (UpperSeparated(path[dir.size()]) != '\\') return nullptr;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (UpperSeparated(path[dir.size() + 1 + i]) != name[i]) return nullptr;
  }
  if (CoarseMs() - slot.last_ms > kRecentMs) return nullptr;
  return &slot;
}

std::string DosDirKey(int drive, const std::vector<std::string>& components, std::size_t count) {
  std::string key(1, static_cast<char>('A' + drive));
  key += ':';
  for (std::size_t i = 0; i < count; ++i) {
    key += '\\';
    key += ToUpper(components[i]);
  }
  return key;
}

bool RecentEntry(System& sys, std::string_view dos_dir, std::string_view dos_name,
                 std::string* host_path, struct stat* st) {
  SystemInternals& in = Internals(sys);
  if (in.recent_search < 0) return false;
  const SearchSlot& slot = in.searches[in.recent_search];
  if (!slot.active || !slot.has_last || slot.last_tick != in.tick || slot.dos_dir != dos_dir ||
      (slot.last_name != dos_name && slot.last_shown_upper != ToUpper(dos_name)) ||
      CoarseMs() - slot.last_ms > kRecentMs) {
    return false;
  }
  *host_path = JoinHost(slot.host_dir, slot.last_name);
  *st = slot.last_st;
  return true;
}

namespace {

// Directories with more entries than this are listed in inode order rather than the host's.
constexpr std::size_t kInodeOrderFrom = 10000;

// A hash of the upper-case form of `name` (FNV-1a), without building that form.
std::uint64_t UpperHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Reads the whole listing of the open directory `fd`, "." and ".." left out. `plain` tells
// whether every entry is shown as stored: a valid 8.3 name that no other entry spells in
// another case.
bool ReadListing(int fd, std::vector<char>* names, std::vector<SearchEntry>* entries, bool* plain) {
  *plain = true;
  std::vector<std::uint64_t> uppers;  // hashes of the names' upper-case forms
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (names->size() + name.size() + 1 > UINT32_MAX) {
        errno = ENOMEM;
        return false;
      }
      entries->push_back({static_cast<std::uint32_t>(names->size()), d->d_type, d->d_ino});
      names->insert(names->end(), name.begin(), name.end());
      names->push_back('\0');
      if (!*plain) continue;
      if (IsValid83(name)) {
        uppers.push_back(UpperHash(name));
      } else {
        *plain = false;
      }
    }
  }
  if (entries->size() > kInodeOrderFrom) {
    // A large directory is handed out in inode order, as rm does: deleting its entries then
    // walks the inode table in order, which on ext4 makes each deletion markedly cheaper.
    std::sort(entries->begin(), entries->end(),
              [](const SearchEntry& a, const SearchEntry& b) { return a.ino < b.ino; });
  }
  if (*plain) {
    // Two spellings of one name (or a rare hash tie, which only costs the scan) need aliases.
    std::sort(uppers.begin(), uppers.end());
    *plain = std::adjacent_find(uppers.begin(), uppers.end()) == uppers.end();
  }
  return true;
}

int StartSearch(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta,
                bool names_only) {
  if (pattern.size() > static_cast<std::size_t>(kMaxPattern)) return kErrNameTooLong;
  int drive;
  std::vector<std::string> components;
  bool trailing;
  int rc = SplitFullPath(sys, pattern, &drive, &components, &trailing);
  if (rc != kOk) return rc;
  // "C:\" and "C:\WORK\" name no entry to look for.
  if (trailing || components.empty()) return kErrNoMoreFiles;
  std::string last = components.back();
  components.pop_back();
  std::size_t dir_length = 3;
  for (std::size_t i = 0; i < components.size(); ++i) {
    dir_length += components[i].size() + (i ? 1 : 0);
    rc = CheckComponent(components[i]);
    if (rc != kOk) return rc;
  }
  if (dir_length > static_cast<std::size_t>(kMaxPath)) return kErrNameTooLong;
  std::string host_dir;
  rc = ResolveDirectory(sys, drive, components, components.size(), &host_dir);
  if (rc != kOk) return rc;
  std::array<char, 11> fcb;
  if (!ParsePatternFcb(last, &fcb)) return kErrNoMoreFiles;

  SystemInternals& in = Internals(sys);
  SearchRef old;
  bool had_old = ReadRef(*dta, &old);

  if (!HasWildcard(last)) {
    // One name: looked up directly, without reading the directory.
    if (!last.empty() && last.back() == '.') last.pop_back();  // "READ." is READ
    std::string name;
    struct stat st;
    bool via_alias;
    if (!IsValid83(last) || !LookupComponent(sys, host_dir, last, &name, &st, &via_alias)) {
      return kErrFileNotFound;
    }
    std::uint8_t attr = AttrOf(name, st);
    if (!MaskAdmits(attr, attr_mask)) return kErrFileNotFound;
    if (had_old) {
      if (SearchSlot* s = LiveSlot(in, old)) ReleaseSearch(*s);
    }
    if (names_only) {
      FillName(dta, via_alias ? ToUpper(last) : name, attr & ~kAttrReadOnly);
      WriteRef(dta, SearchRef{in.id, kNoSlot, 0});
      return kOk;
    }
    FillEntry(dta, via_alias ? ToUpper(last) : name, attr, st);
    // The directory stays open with the entry found, so the entry can be opened by it.
    int dir_fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      WriteRef(dta, SearchRef{in.id, kNoSlot, 0});
      return kOk;
    }
    int index;
    SearchSlot& slot = AllocateSlot(in, &index);
    slot.fd = dir_fd;
    slot.host_dir = host_dir;
    slot.dos_dir = DosDirKey(drive, components, components.size());
    slot.phase = 2;
    slot.has_last = true;
    slot.last_name = name;
    slot.last_shown_upper = ToUpper(dta->d_fname);
    slot.last_st = st;
    WriteRef(dta, SearchRef{in.id, static_cast<std::uint16_t>(index), slot.generation});
    return kOk;
  }

  int fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DosErrorFromErrno(errno, kErrPathNotFound);
  std::vector<char> names;
  std::vector<SearchEntry> entries;
  bool plain;
  if (!ReadListing(fd, &names, &entries, &plain)) {
    int err = errno;
    close(fd);
    return DosErrorFromErrno(err, kErrPathNotFound);
  }
  // Aliases come from the layer's knowledge of the directory (kept, or a scan); a directory
  // whose every entry DOS can show as stored needs none.
  std::shared_ptr<DirInfo> info = plain ? nullptr : GetDirInfo(sys, host_dir);
  int index;
  SearchSlot& slot = AllocateSlot(in, &index);
  slot.fd = fd;
  slot.plain = plain;
  slot.names = std::move(names);
  slot.entries = std::move(entries);
  slot.host_dir = host_dir;
  slot.dos_dir = DosDirKey(drive, components, components.size());
  slot.host_parent = components.empty() ? std::string() : HostParent(host_dir);
  slot.fcb = fcb;
  slot.mask = attr_mask;
  slot.names_only = names_only;
  slot.phase = components.empty() ? 2 : 0;
  slot.info = std::move(info);
  DTA found = *dta;
  rc = NextEntry(slot, &found);
  if (rc != kOk) return kErrNoMoreFiles;  // NextEntry freed the slot; the DTA is untouched
  if (had_old && !(old.system_id == in.id && old.slot == index)) {
    if (SearchSlot* s = LiveSlot(in, old)) ReleaseSearch(*s);
  }
  MarkRecent(in, index);
  *dta = found;
  WriteRef(dta, SearchRef{in.id, static_cast<std::uint16_t>(index), slot.generation});
  return kOk;
}

}  // namespace

int FindFirst(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta) {
  return StartSearch(sys, pattern, attr_mask, dta, false);
}

int FindFirstNames(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta) {
  return StartSearch(sys, pattern, attr_mask, dta, true);
}

int FindNext(System& sys, DTA* dta) {
  SearchRef ref;
  if (!ReadRef(*dta, &ref)) return kErrNoMoreFiles;
  SystemInternals& in = Internals(sys);
  SearchSlot* slot = LiveSlot(in, ref);
  if (!slot) return kErrNoMoreFiles;
  slot->last_used = ++in.tick;
  int rc = NextEntry(*slot, dta);
  if (rc == kOk) MarkRecent(in, ref.slot);
  return rc;
}

}  // namespace dos
