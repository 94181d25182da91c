// DOS find first / find next over host directories. A search opens its directory once (on
// descriptors, never through a link), reads the listing whole when it starts and hands the
// entries out in the host's order, reading each entry's status relative to that directory as
// it goes. Its state sits in a fixed table of slots; the DTA holds only the slot number and a
// generation. What a search found can be opened, entered or deleted through the search's own
// directory, with no name looked up again.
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
constexpr std::size_t kInodeOrderFrom = 10000;  // entries of a directory a walk takes by inode
constexpr std::uint16_t kNoSlot = 0xFFFF;       // a search that has already given its one entry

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

// The attributes that the name and the type bits of `mode` tell: all but read-only.
std::uint8_t TypeAttr(std::string_view name, mode_t mode) {
  std::uint8_t attr = 0;
  if (!name.empty() && name.front() == '.') attr |= kAttrHidden;
  if (S_ISDIR(mode)) {
    attr |= kAttrDirectory;
  } else if (S_ISREG(mode) || S_ISLNK(mode)) {
    // A symbolic link is a file to DOS, whatever it points at: deleting it removes the link.
    attr |= kAttrArchive;
  } else {
    attr |= kAttrSystem;  // devices, FIFOs, sockets
  }
  return attr;
}

// The attributes of an entry whose status is `st`.
std::uint8_t AttrOf(std::string_view name, const struct stat& st) {
  std::uint8_t attr = TypeAttr(name, st.st_mode);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attr |= kAttrReadOnly;
  return attr;
}

// The attributes that a directory entry's type tells, as AttrOf gives them but for the
// read-only bit; the type must be known (not DT_UNKNOWN).
std::uint8_t EntryTypeAttr(std::string_view name, unsigned char type) {
  return TypeAttr(name, DTTOIF(type));
}

// Enough to apply the mask before any stat.
bool TypeAdmits(std::string_view name, unsigned char type, std::uint8_t mask) {
  return type == DT_UNKNOWN || MaskAdmits(EntryTypeAttr(name, type), mask);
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

// A slot for a new search. Searches a program leaves unfinished would pile up, so with every
// slot busy the one used longest ago is taken as abandoned. (A tree walk keeps its levels'
// searches itself, outside this table, so no depth of a tree can wear it out.)
SearchSlot& AllocateSlot(SystemInternals& in, int* index) {
  int chosen = -1;
  int oldest = -1;
  for (int i = 0; i < kSearchSlots; ++i) {
    const SearchSlot& s = in.searches[i];
    if (!s.active) {
      chosen = i;
      break;
    }
    if (oldest < 0 || s.last_used < in.searches[oldest].last_used) oldest = i;
  }
  if (chosen < 0) chosen = oldest;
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

// The DOS name of the listed entry at `place` (host name `name`) in the search's directory
// ("" when it has none). An entry the layer deleted since keeps the name here: the search
// finds it gone.
std::string ShownName(const SearchSlot& slot, std::size_t place, const char* name) {
  if (!slot.aliases) return name;  // a plain directory: every name as stored
  return slot.shown[place];
}

// How the search treats the listed entry at `place` before any status read: passed over, handed
// out on what the listing tells, handed out on its status read then, or without a DOS name.
// `shown` gets its DOS name.
enum class Admission { kPassedOver, kByType, kByStatus, kNoName };

Admission AdmitListed(const SearchSlot& slot, std::size_t place, std::string* shown) {
  const ListedEntry& e = slot.listing.entries[place];
  const char* host_name = slot.listing.name(e);
  if (!TypeAdmits(host_name, e.type, slot.mask)) return Admission::kPassedOver;
  *shown = ShownName(slot, place, host_name);
  if (shown->empty()) return Admission::kNoName;
  if (!MatchesAll(slot.fcb) && !FcbMatches(ToFcb(*shown), slot.fcb)) {
    return Admission::kPassedOver;
  }
  return slot.names_only && e.type != DT_UNKNOWN ? Admission::kByType : Admission::kByStatus;
}

// The next entry of the search into `dta`, or kErrNoMoreFiles (the slot is then freed).
int NextEntry(SearchSlot& slot, DTA* dta) {
  struct stat st;
  slot.has_last = false;
  while (slot.phase < 2) {
    // Non-root directories begin with "." and "..", plain directories to the search.
    const char* name = slot.phase == 0 ? "." : "..";
    ++slot.phase;
    if (slot.root || !MaskAdmits(kAttrDirectory, slot.mask) || !FcbMatches(ToFcb(name), slot.fcb)) {
      continue;
    }
    if (slot.names_only) {
      FillName(dta, name, kAttrDirectory);
      return kOk;
    }
    if (fstatat(slot.fd.get(), name, &st, 0) != 0) continue;
    FillEntry(dta, name, kAttrDirectory, st);
    return kOk;
  }
  while (slot.next < slot.listing.entries.size()) {
    const std::size_t place = slot.next++;
    const ListedEntry& e = slot.listing.entries[place];
    const char* host_name = slot.listing.name(e);
    std::string_view name = host_name;
    std::string shown;
    std::uint8_t attr = 0;
    switch (AdmitListed(slot, place, &shown)) {
      case Admission::kPassedOver:
        continue;
      case Admission::kNoName:
        // Every entry that is there has a DOS name; one that truly has none is never passed
        // over in silence. One gone since the listing is passed over.
        if (fstatat(slot.fd.get(), host_name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
          continue;
        }
        return kErrAccessDenied;
      case Admission::kByType:
        // The type tells all but the read-only bit, which a names-only search leaves out.
        attr = EntryTypeAttr(name, e.type);
        FillName(dta, shown, attr);
        slot.last_ino = e.ino;
        break;
      case Admission::kByStatus:
        // The entry's status now, not when the listing was read: it may have changed or gone.
        if (fstatat(slot.fd.get(), host_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        attr = AttrOf(name, st);
        if (!MaskAdmits(attr, slot.mask)) continue;
        if (slot.names_only) {
          FillName(dta, shown, attr & ~kAttrReadOnly);
        } else {
          FillEntry(dta, shown, attr, st);
        }
        slot.last_ino = st.st_ino;
        break;
    }
    slot.has_last = true;
    slot.last_name = host_name;
    slot.last_type = (attr & kAttrDirectory) ? DT_DIR : DT_UNKNOWN;
    return kOk;
  }
  ReleaseSearch(slot);
  return kErrNoMoreFiles;
}

}  // namespace

void ReleaseSearch(SearchSlot& slot) {
  slot.fd.reset();
  // Given back, not kept: a large directory's listing should not outlive its search.
  Listing().names.swap(slot.listing.names);
  std::vector<ListedEntry>().swap(slot.listing.entries);
  slot.next = 0;
  slot.active = false;
  slot.aliases.reset();
  std::vector<std::string>().swap(slot.shown);
  slot.phase = 0;
  slot.root = false;
  slot.names_only = false;
  slot.has_last = false;
  slot.has_dir_st = false;
  slot.last_name.clear();
}

SearchSlot* SearchOf(System& sys, const DTA& dta) {
  SearchRef ref;
  if (!ReadRef(dta, &ref)) return nullptr;
  return LiveSlot(Internals(sys), ref);
}

int OpenLastFound(System& sys, const DTA& dta, UniqueFd* fd) {
  SearchSlot* slot = SearchOf(sys, dta);
  if (!slot || !slot->has_last) return kErrFileNotFound;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the program up; O_NOFOLLOW: a
  // link is never opened through.
  UniqueFd opened(openat(slot->fd.get(), slot->last_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) {
    return errno == ELOOP ? kErrAccessDenied : DosErrorFromErrno(errno, kErrFileNotFound);
  }
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return DosErrorFromErrno(errno, kErrFileNotFound);
  if (!S_ISREG(st.st_mode)) return kErrAccessDenied;
  if (static_cast<std::uint64_t>(st.st_ino) != slot->last_ino) {
    return kErrFileNotFound;  // another file has the name now
  }
  if (fcntl(opened.get(), F_SETFL, fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return DosErrorFromErrno(errno, kErrFileNotFound);
  }
  *fd = std::move(opened);
  return kOk;
}

int SearchOpenDirectory(System& sys, UniqueFd dir, std::string last, std::uint8_t attr_mask,
                        const SearchOptions& options, DTA* dta) {
  std::array<char, 11> fcb;
  if (!ParsePatternFcb(last, &fcb)) return kErrNoMoreFiles;
  SystemInternals& in = Internals(sys);
  SearchRef old;
  bool had_old = ReadRef(*dta, &old);
  DTA found = *dta;
  int index;

  if (!HasWildcard(last)) {
    // One name: looked up directly, without a search through the directory.
    if (!last.empty() && last.back() == '.') last.pop_back();  // "READ." is READ
    std::string name;
    struct stat st;
    if (!IsValid83(last) || !LookupEntry(sys, dir.get(), nullptr, last, &name, &st)) {
      return kErrFileNotFound;
    }
    std::uint8_t attr = AttrOf(name, st);
    if (!MaskAdmits(attr, attr_mask)) return kErrFileNotFound;
    std::string shown = ShownNameOf(sys, dir.get(), name);
    if (shown.empty()) return kErrFileNotFound;
    if (had_old) {
      if (SearchSlot* s = LiveSlot(in, old)) ReleaseSearch(*s);
    }
    if (options.entries == SearchOptions::Entries::kNamesOnly) {
      FillName(dta, shown, attr & ~kAttrReadOnly);
    } else {
      FillEntry(dta, shown, attr, st);
    }
    // The directory stays open with the entry found, so the entry can be used by it.
    SearchSlot& slot = AllocateSlot(in, &index);
    slot.fd = std::move(dir);
    slot.phase = 2;
    slot.root = options.directory == SearchOptions::Directory::kDriveRoot;
    slot.has_last = true;
    slot.last_name = name;
    slot.last_ino = st.st_ino;
    slot.last_type = S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    WriteRef(dta, SearchRef{in.id, static_cast<std::uint16_t>(index), slot.generation});
    return kOk;
  }

  SearchSlot& slot = AllocateSlot(in, &index);
  int rc = FillSearch(sys, std::move(dir), fcb, attr_mask, options, &slot, &found);
  if (rc != kOk) {
    ReleaseSearch(slot);
    return rc;  // the DTA is untouched
  }
  if (had_old && !(old.system_id == in.id && old.slot == index)) {
    if (SearchSlot* s = LiveSlot(in, old)) ReleaseSearch(*s);
  }
  *dta = found;
  WriteRef(dta, SearchRef{in.id, static_cast<std::uint16_t>(index), slot.generation});
  return kOk;
}

int FillSearch(System& sys, UniqueFd dir, const std::array<char, 11>& fcb, std::uint8_t attr_mask,
               const SearchOptions& options, SearchSlot* slot, DTA* dta) {
  struct stat dir_st;
  Listing listing;
  if (fstat(dir.get(), &dir_st) != 0 || !ReadListing(dir.get(), &listing)) {
    return DosErrorFromErrno(errno, kErrPathNotFound);
  }
  if (dir_st.st_nlink == 0) return kErrPathNotFound;  // removed while it was held open
  // Aliases are handed out from this very listing; a directory whose every entry DOS can
  // show as stored needs none.
  std::vector<std::string> shown;
  std::shared_ptr<AliasTable> aliases = SearchAliases(sys, dir.get(), listing, dir_st, &shown);
  if (options.order == SearchOptions::Order::kDeletion &&
      listing.entries.size() > kInodeOrderFrom) {
    // A walk that deletes a large directory takes it in inode order, as rm does: each
    // deletion then touches the inode table in order, which on ext4 is markedly cheaper. Only
    // a walk's own searches; every other search keeps the host's order. The shown names move
    // with their entries.
    std::vector<std::uint32_t> order(listing.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return listing.entries[a].ino < listing.entries[b].ino;
    });
    std::vector<ListedEntry> entries(order.size());
    std::vector<std::string> names(aliases ? order.size() : 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
      entries[i] = listing.entries[order[i]];
      if (aliases) names[i] = std::move(shown[order[i]]);
    }
    listing.entries = std::move(entries);
    shown = std::move(names);
  }
  slot->active = true;
  slot->fd = std::move(dir);
  slot->listing = std::move(listing);
  slot->aliases = std::move(aliases);
  slot->shown = std::move(shown);
  slot->has_dir_st = true;
  slot->dir_st = dir_st;
  slot->fcb = fcb;
  slot->mask = attr_mask;
  slot->names_only = options.entries == SearchOptions::Entries::kNamesOnly;
  slot->root = options.directory == SearchOptions::Directory::kDriveRoot;
  slot->phase = slot->root ? 2 : 0;
  return NextEntry(*slot, dta) == kOk ? kOk : kErrNoMoreFiles;
}

int NextFound(SearchSlot& slot, DTA* dta) {
  if (!slot.active) return kErrNoMoreFiles;
  return NextEntry(slot, dta);
}

bool HandsOutAsFile(const SearchSlot& slot, std::size_t place) {
  if (!slot.active || place >= slot.listing.entries.size()) return false;
  std::string shown;
  if (AdmitListed(slot, place, &shown) != Admission::kByType) return false;
  const ListedEntry& e = slot.listing.entries[place];
  return (EntryTypeAttr(slot.listing.name(e), e.type) & kAttrDirectory) == 0;
}

namespace {

int StartSearch(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta,
                SearchOptions::Entries entries) {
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
  rc = CheckPathLength(FullNameLength(components, false));
  if (rc != kOk) return rc;
  DirRef dir;
  std::string host_dir;
  rc = OpenDosDirectory(sys, drive, components, components.size(), &dir, &host_dir);
  if (rc != kOk) return rc;
  UniqueFd own = dir.Dup();  // the search keeps it open for as long as it lasts
  if (!own) return kErrTooManyOpenFiles;
  SearchOptions options;
  options.directory = components.empty() ? SearchOptions::Directory::kDriveRoot
                                         : SearchOptions::Directory::kSubdirectory;
  options.entries = entries;
  return SearchOpenDirectory(sys, std::move(own), std::move(last), attr_mask, options, dta);
}

}  // namespace

int FindFirst(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta) {
  return StartSearch(sys, pattern, attr_mask, dta, SearchOptions::Entries::kFull);
}

int FindFirstNames(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta) {
  return StartSearch(sys, pattern, attr_mask, dta, SearchOptions::Entries::kNamesOnly);
}

int FindNext(System& sys, DTA* dta) {
  SearchRef ref;
  if (!ReadRef(*dta, &ref)) return kErrNoMoreFiles;
  SystemInternals& in = Internals(sys);
  SearchSlot* slot = LiveSlot(in, ref);
  if (!slot) return kErrNoMoreFiles;
  slot->last_used = ++in.tick;
  return NextEntry(*slot, dta);
}

}  // namespace dos
