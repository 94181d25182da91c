// Private to the platform layer: the state behind a System that callers never see (open
// directory searches, what listings taught about host directories) and the helpers the layer's
// source files share.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/unique_fd.h"

namespace dos {

// An open directory, shared with the layer's cache of the directories it opened lately, and
// its status from when it was opened (its device and inode say which directory it is).
struct DirRef {
  std::shared_ptr<UniqueFd> fd;
  struct stat st = {};
  int get() const { return fd ? fd->get() : -1; }
  // A descriptor of its own for the same directory, to keep beyond the call.
  UniqueFd Dup() const;
};

// One host entry of a directory listing, in the host's order.
struct ListedEntry {
  std::uint32_t name = 0;  // offset of its zero-ended name in Listing::names
  unsigned char type = DT_UNKNOWN;
  std::uint64_t ino = 0;
};

struct Listing {
  std::vector<char> names;
  std::vector<ListedEntry> entries;
  // Every entry is shown as stored: a valid 8.3 name, no device name, no other entry
  // spelling it in another case. Such a directory needs no aliases at all.
  bool plain = true;
  const char* name(const ListedEntry& e) const { return names.data() + e.name; }
};

// Reads the whole listing of the open directory `fd` from its start, "." and ".." left out.
// False (errno set) when it cannot be read.
bool ReadListing(int fd, Listing* listing);

// The alias table of a host directory, built from a listing and the alias ledger: the DOS
// name of every entry and the entry each DOS name reaches. An entry keeps its DOS name while it
// exists (the ledger holds it, and entries that arrive later lose every contest), so what is
// known stays true and only an entry not known yet sends a lookup back to the directory.
// Lets a table keyed by host name be searched by any view of one, with no copy made.
struct HostNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct AliasTable {
  struct Known {
    std::string dos;        // the DOS name as shown: the stored name, or an alias in upper case
    std::uint64_t ino = 0;  // as listed, until a lookup pins it from the entry's status
    bool pinned = false;
  };
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_map<std::string, std::string> host_by_dos;  // DOS name, upper case -> host
  std::unordered_map<std::string, Known, HostNameHash, std::equal_to<>> by_host;
  std::uint64_t last_used = 0;
};

inline constexpr int kSearchSlots = 64;  // searches left open at one time (tree walks aside)
inline constexpr int kAliasCacheDirs = 32;

struct SearchSlot {
  bool active = false;
  std::uint32_t generation = 0;
  std::uint64_t last_used = 0;
  // The searched directory, open, and its entries as listed when the search began, handed
  // out in the host's order. Every later step works relative to this descriptor.
  UniqueFd fd;
  Listing listing;
  std::size_t next = 0;
  std::shared_ptr<AliasTable> aliases;  // null for a plain directory
  // The DOS name of each listed entry, by its place in `listing`, as the search's aliases
  // gave them when it began (empty for a plain directory).
  std::vector<std::string> shown;
  bool has_dir_st = false;  // the directory's status when the search began
  struct stat dir_st = {};
  std::array<char, 11> fcb{};
  std::uint8_t mask = 0;
  bool names_only = false;  // no status read per entry
  bool root = false;        // a drive's root: no "." and ".."
  int phase = 0;            // 0: "." next, 1: ".." next, 2: host entries
  // The host entry handed out last.
  bool has_last = false;
  std::string last_name;
  unsigned char last_type = DT_UNKNOWN;
  std::uint64_t last_ino = 0;
};

struct SystemInternals {
  SystemInternals();
  ~SystemInternals();
  SystemInternals(const SystemInternals&) = delete;
  SystemInternals& operator=(const SystemInternals&) = delete;

  std::uint32_t id;  // tells searches of different Systems apart
  std::uint32_t next_generation = 1;
  // The use counter: the least recently used search, alias table or opened directory is the
  // one given up for a new one.
  std::uint64_t tick = 0;
  std::array<SearchSlot, kSearchSlots> searches;
  // The alias tables of the directories looked at lately (alias_cache.cpp).
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<AliasTable>> alias_cache;
  // The drive roots, opened once, and the directories opened lately by the name they have
  // in their parent; a cached one is used only while that name still leads to it.
  std::array<DirRef, 26> roots;
  std::array<std::string, 26> root_paths;
  struct OpenedDir {
    dev_t parent_dev = 0;
    ino_t parent_ino = 0;
    std::string name;
    DirRef dir;
    std::uint64_t last_used = 0;
  };
  std::vector<OpenedDir> opened;
};

SystemInternals& Internals(System& sys);

// --- DOS name text (dos_names.cpp) ------------------------------------------------------

inline bool IsAsciiUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
inline bool IsAsciiLower(char c) {
  return c >= 'a' && c <= 'z';
}
inline bool IsAsciiAlnum(char c) {
  return IsAsciiUpper(c) || IsAsciiLower(c) || (c >= '0' && c <= '9');
}
inline bool IsDotOrDotDot(std::string_view s) {
  return s == "." || s == "..";
}
bool IsDosNameChar(unsigned char c);
// True for a DOS device name (NUL, CON, AUX, PRN, COM1-COM9, LPT1-LPT9), any case, with or
// without an extension.
bool IsDeviceName(std::string_view name);
// The 11-character FCB form of a valid 8.3 name (or "." / ".."), upper case, blank padded.
std::array<char, 11> ToFcb(std::string_view name);
// Parses the last component of a search pattern into FCB form with '?' for wildcards. False
// when it is not an 8.3 pattern (such a pattern matches nothing).
// The directory search's wildcard rule, DOS's own: "*" fills the rest of its field, so "A*B"
// is "A*". Zip member names follow the archiver's rule instead (zipfront::DosWildcardMatch:
// any length, "*" anywhere, code page 437 case); the two differ on purpose.
bool ParsePatternFcb(std::string_view pattern, std::array<char, 11>* fcb);
bool FcbMatches(const std::array<char, 11>& name, const std::array<char, 11>& pattern);
// Checks one DOS path component: 0, kErrNameTooLong or kErrPathNotFound.
int CheckComponent(std::string_view component);

// --- DOS path text (paths.cpp) ----------------------------------------------------------

// Like FullPath, without the length limit; splits the result into drive and components.
// kErrPathNotFound for a relative name on a drive whose current directory is lost.
int SplitFullPath(const System& sys, std::string_view path, int* drive,
                  std::vector<std::string>* components, bool* trailing_separator);
// SplitFullPath with the 64-character limit on the whole name.
int SplitCheckedPath(const System& sys, std::string_view path, int* drive,
                     std::vector<std::string>* components, bool* trailing_separator);
// The length of the full DOS name "D:\" and `components` (and a trailing separator).
std::size_t FullNameLength(const std::vector<std::string>& components, bool trailing);
// The drive whose root is the longest prefix of `host_path` (the current drive on a tie), or
// -1.
int DriveOfHostPath(const System& sys, std::string_view host_path);
// The full DOS name of `drive`'s current directory ("D:\\WORK").
std::string DriveCwdPath(const System& sys, int drive);
std::string JoinHost(const std::string& dir, std::string_view name);
// A host path split at its last "/": the directory that holds it ("." for a bare name, "/"
// for one in the root) and the name in it.
std::string HostParent(const std::string& path);
std::string HostBaseName(const std::string& path);
// The components of host path `path`, "." and ".." taken as the host does.
std::vector<std::string> SplitHost(std::string_view path);

// --- The alias ledger (alias_ledger.cpp) ------------------------------------------------

// Which directory a ledger record is about: its device, inode and birth (0 where the file
// system keeps none).
struct LedgerKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t birth_sec = 0;
  std::int64_t birth_nsec = 0;
  auto operator<=>(const LedgerKey&) const = default;
};
LedgerKey LedgerKeyOf(int dirfd, const struct stat& dir_st);
// Opens the check's ledger, or makes it (and names it to every child) in the check's first
// process, so what this process and its children show is kept from the start.
void JoinAliasLedger();

// What the ledger holds for one directory. A record counts while it is the latest for its DOS
// name (host_by_dos[dos_by_host[host]] == host); a DOS name once recorded is never handed to
// an entry that arrives later.
struct LedgerDir {
  std::unordered_map<std::string, std::string> dos_by_host;
  std::unordered_map<std::string, std::string> host_by_dos;
  // The DOS name recorded for host `host` while it still holds it, else null.
  const std::string* NameOf(const std::string& host) const {
    auto it = dos_by_host.find(host);
    if (it == dos_by_host.end()) return nullptr;
    auto back = host_by_dos.find(it->second);
    return back != host_by_dos.end() && back->second == host ? &it->second : nullptr;
  }
};

struct Ledger;
// The ledger of this check, read up to date and locked against every other process of the
// check while the hold lives; what is recorded goes out when it ends. Where no ledger can be
// had, records are kept in this process alone.
class LedgerHold {
 public:
  LedgerHold();
  ~LedgerHold();
  LedgerHold(const LedgerHold&) = delete;
  LedgerHold& operator=(const LedgerHold&) = delete;
  const LedgerDir* Find(const LedgerKey& key) const;
  void Record(const LedgerKey& key, const std::string& host, const std::string& dos);
  // Room for `count` more records of the directory `key`, made at once.
  void Reserve(const LedgerKey& key, std::size_t count);
  // Drops what this process holds of the directory `key`, which is gone: none of its
  // entries can be shown again, and a directory made anew gets a key of its own.
  void Forget(const LedgerKey& key);

 private:
  Ledger* ledger_;
  bool locked_ = false;
};

// --- The alias table and its cache (alias_cache.cpp) -------------------------------------

// The `k`-th alias (from 0) in the fixed sequence that host name `host` draws its DOS name
// from when it cannot be shown as stored; the tests use it to build names that collide. The
// sequence holds more distinct names than any directory can hold entries; "" past its end.
std::string AliasProbe(std::string_view host, std::uint64_t k);
// The aliases of a search's listing: null where every entry is shown as stored. Either way
// every entry's name is in the ledger afterwards. Where there are aliases, `shown` gets the
// DOS name of each listed entry by its place in the listing ("" for one that has none).
std::shared_ptr<AliasTable> SearchAliases(System& sys, int dirfd, const Listing& listing,
                                          const struct stat& dir_st,
                                          std::vector<std::string>* shown);
// The layer made host entry `host` in the directory `dirfd` under that very DOS name (an 8.3
// name that reached nothing): it holds that name from now on.
void ClaimCreatedName(System& sys, int dirfd, const std::string& host);
// The alias table of the open directory `dirfd` from the cache (listed now when the cache has
// none, or when `relist` is set); null when it cannot be read.
// `dir_st` is the directory's status when the caller has it (else it is read from `dirfd`).
std::shared_ptr<AliasTable> CachedAliasTable(System& sys, int dirfd, const struct stat* dir_st,
                                             bool relist);
// The alias table built from a listing just read of `dirfd`, kept in the cache.
std::shared_ptr<AliasTable> CacheAliasTable(System& sys, int dirfd, const Listing& listing,
                                            const struct stat& dir_st);
// The layer deleted or renamed away host entry `name` of the directory: its cached alias goes.
// `dir_st` is the directory's status when the caller has it (else it is read from `dirfd`).
void ForgetEntry(System& sys, int dirfd, const struct stat* dir_st, const std::string& name);

// Finds the host entry that DOS path component `component` names in the open directory
// `dirfd`: the entry shown under that name, else an entry whose host name is spelled exactly
// so (a sysop's long directory name). Device names name no entry. Returns true with the host
// name and the entry's lstat data.
bool LookupEntry(System& sys, int dirfd, const struct stat* dir_st, std::string_view component,
                 std::string* host_name, struct stat* st);
// The DOS name of host entry `name` of the open directory `dirfd`, "" when it has none.
std::string ShownNameOf(System& sys, int dirfd, const std::string& name);

// --- Resolution on descriptors (resolve.cpp) ---------------------------------------------

// Opens the host root of `drive` (its canonical path, taken once at start).
int OpenDriveRoot(System& sys, int drive, DirRef* dir);
// Opens the directory the first `count` components name on `drive`, component by component
// relative to the last, never through a link. `host_dir` gets its host path.
int OpenDosDirectory(System& sys, int drive, const std::vector<std::string>& components,
                     std::size_t count, DirRef* dir, std::string* host_dir);

// A DOS path resolved on descriptors: the open directory that holds its last component, the
// host name of that component (as given when it does not exist) and its lstat data.
struct ResolvedPath {
  int drive = 0;
  DirRef parent;
  std::string parent_host;
  std::string name;  // "" for a drive's root (then `parent` is the root itself)
  bool exists = false;
  struct stat st = {};
  std::string host() const;
};
// kErrInvalidDrive, kErrNameTooLong, kErrPathNotFound; device names as the last component
// give kErrAccessDenied (NUL is the caller's to handle).
int ResolveDosPath(System& sys, std::string_view path, ResolvedPath* out);

// The DOS components (as shown, joined by "\") of `host_path` below the drive root `root`.
int DosNamesBelow(System& sys, const std::string& root, std::string_view host_path,
                  std::string* dos_tail);

// --- Files and walks (dos.cpp, walk.cpp) ------------------------------------------------

// Unlinks the file `name` of the open directory `dirfd` under the DOS rules (no directory, no
// read-only file), its status read just before, never through a link. It touches no System, so
// a walk's helper thread may call it; the caller then forgets the entry (ForgetEntry).
int UnlinkListedFile(int dirfd, const char* name);
// Unlinks the file `name` (lstat data `st`) of the open directory `dirfd` under the DOS rules
// (no directory, no read-only file).
int UnlinkChecked(System& sys, int dirfd, const struct stat* dir_st, const std::string& name,
                  const struct stat& st);
// Fills `dir` with the directory `name` of the open directory `parent`, opened never through a
// link.
int OpenDirHandle(UniqueFd parent, const std::string& name, DirHandle* dir);

// --- Vectors (vectors.cpp) --------------------------------------------------------------

// Gives the vectors that DOS and the BIOS set up before a program starts their stand-in
// values and records the table as the start-up table.
void InitStartupVectors(VectorTable& table);

// --- Searches (find.cpp) ----------------------------------------------------------------

void ReleaseSearch(SearchSlot& slot);
// How a search reads its directory.
struct SearchOptions {
  // kDriveRoot: the directory is a drive's root, which has no "." and "..".
  enum class Directory { kSubdirectory, kDriveRoot };
  // kNamesOnly: no status read for an entry whose type the listing tells, so the read-only
  // bit, size, time and date are left out (FindFirstNames).
  enum class Entries { kFull, kNamesOnly };
  // kDeletion: a large directory in inode order, the order that deletes fastest (a tree
  // walk's own searches); kHost: the order the host lists it in.
  enum class Order { kHost, kDeletion };

  Directory directory = Directory::kSubdirectory;
  Entries entries = Entries::kFull;
  Order order = Order::kHost;
};

// Starts a search of the open directory `dir` for the pattern component `last`, as
// FindFirst / FindFirstNames do.
int SearchOpenDirectory(System& sys, UniqueFd dir, std::string last, std::uint8_t attr_mask,
                        const SearchOptions& options, DTA* dta);
// Lists the open directory `dir` into `slot`, a search its caller keeps outside the table,
// and hands out the first entry matching `fcb` into `dta`: kOk, kErrNoMoreFiles, or the DOS
// error of a directory that cannot be listed. NextFound continues such a search.
int FillSearch(System& sys, UniqueFd dir, const std::array<char, 11>& fcb, std::uint8_t attr_mask,
               const SearchOptions& options, SearchSlot* slot, DTA* dta);
int NextFound(SearchSlot& slot, DTA* dta);
// True when the search, reaching its listed entry at `place`, will hand it out as a file on what
// its listing tells, without a status read: the entries a tree walk may delete ahead of it.
bool HandsOutAsFile(const SearchSlot& slot, std::size_t place);
// The live search held in `dta`, or null.
SearchSlot* SearchOf(System& sys, const DTA& dta);

// Opens the regular file that the search in `dta` handed out last, relative to the search's
// open directory, without following a link and without blocking; see OpenFoundEntry.
int OpenLastFound(System& sys, const DTA& dta, UniqueFd* fd);

}  // namespace dos
