// DOS find first / find next over host directories. A search streams the directory with
// readdir, so each entry costs the same however large the directory is; its state sits in a
// fixed table of slots, and the DTA holds only the slot number and a generation.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// What the directory entry's type alone tells: enough to apply the mask before any stat.
bool TypeAdmits(std::string_view name, unsigned char type, std::uint8_t mask) {
  if (type == DT_UNKNOWN) return true;
  std::uint8_t attr = 0;
  if (!name.empty() && name.front() == '.') attr |= kAttrHidden;
  if (type == DT_DIR) {
    attr |= kAttrDirectory;
  } else if (type != DT_REG && type != DT_LNK) {
    attr |= kAttrSystem;
  }
  return MaskAdmits(attr, mask);
}

void PackTime(std::time_t t, std::uint16_t* dos_time, std::uint16_t* dos_date) {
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
    if (stat(host.c_str(), &st) != 0) continue;
    FillEntry(dta, name, kAttrDirectory, st);
    return kOk;
  }
  while (dirent* e = readdir(slot.dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!TypeAdmits(name, e->d_type, slot.mask)) continue;
    std::string host_name(name);
    std::string shown = DisplayName(slot.info.get(), host_name);
    if (shown.empty() || !FcbMatches(ToFcb(shown), slot.fcb)) continue;
    if (fstatat(dirfd(slot.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint8_t attr = AttrOf(name, st);
    if (!MaskAdmits(attr, slot.mask)) continue;
    FillEntry(dta, shown, attr, st);
    slot.has_last = true;
    slot.last_shown_upper = ToUpper(shown);
    slot.last_name = std::move(host_name);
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
  if (slot.dir) closedir(slot.dir);
  slot.dir = nullptr;
  slot.active = false;
  slot.info.reset();
  slot.host_dir.clear();
  slot.dos_dir.clear();
  slot.host_parent.clear();
  slot.phase = 0;
}

int RecentSearchFd(System& sys, const std::string& host_dir) {
  SystemInternals& in = Internals(sys);
  if (in.recent_search < 0) return -1;
  const SearchSlot& slot = in.searches[in.recent_search];
  if (!slot.active || !slot.dir || slot.host_dir != host_dir) return -1;
  return dirfd(slot.dir);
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

int FindFirst(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta) {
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
    FillEntry(dta, via_alias ? ToUpper(last) : name, attr, st);
    WriteRef(dta, SearchRef{in.id, kNoSlot, 0});
    return kOk;
  }

  std::shared_ptr<DirInfo> info = GetDirInfo(sys, host_dir);
  DIR* dir = opendir(host_dir.c_str());
  if (!dir) return DosErrorFromErrno(errno, kErrPathNotFound);
  int index;
  SearchSlot& slot = AllocateSlot(in, &index);
  slot.dir = dir;
  slot.host_dir = host_dir;
  slot.dos_dir = DosDirKey(drive, components, components.size());
  slot.host_parent = components.empty() ? std::string() : HostParent(host_dir);
  slot.fcb = fcb;
  slot.mask = attr_mask;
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
