// Private to the platform layer: the state behind a System that callers never see (open
// directory searches, what scans learned about host directories) and the helpers the layer's
// source files share.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dos.h"

namespace dos {

// What one scan of a host directory learned: the DOS names that cannot be found by trying the
// spelling asked for and its all-upper and all-lower forms, and the aliases. Entries whose host
// name is a valid 8.3 name in one case, with no other entry of the same name in another case,
// are the common case and are not stored, so a plain directory costs almost nothing here.
struct DirInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  // Upper-case DOS name -> host name, for aliases, mixed-case names and the owners of names
  // that several host entries spell in different cases.
  std::unordered_map<std::string, std::string> host_by_upper;
  // Host name -> its alias (upper case), for every entry that is not shown as stored.
  std::unordered_map<std::string, std::string> alias_by_host;
  // Upper-case names that more than one host entry spells (their owner is in host_by_upper).
  std::unordered_set<std::string> shared_uppers;
  std::uint64_t last_used = 0;
  std::uint64_t checked_at = 0;  // SystemInternals::tick when last found current
};

inline constexpr int kSearchSlots = 64;
inline constexpr int kCachedDirs = 32;

// One host entry of a searched directory, as its directory listing gives it.
struct SearchEntry {
  std::uint32_t name = 0;  // offset of its zero-ended name in SearchSlot::names
  unsigned char type = DT_UNKNOWN;
  std::uint64_t ino = 0;  // the order of a large directory's listing
};

struct SearchSlot {
  bool active = false;
  std::uint32_t generation = 0;
  std::uint64_t last_used = 0;
  // The searched directory, open, and its entries as listed when the search began ("." and
  // ".." left out), handed out in that order (a large directory's in inode order). Reading the
  // listing whole at the start tells at once whether any entry needs an alias, so a plain directory
  // is read once and never scanned.
  int fd = -1;
  std::vector<char> names;
  std::vector<SearchEntry> entries;
  std::size_t next = 0;
  bool plain = false;  // every entry listed is a valid 8.3 name no other entry spells
  std::string host_dir;
  std::string dos_dir;      // the DOS directory searched, upper case ("D:\WORK"; "D:" a root)
  std::string host_parent;  // host directory of the ".." entry; empty in a drive's root
  std::array<char, 11> fcb{};
  std::uint8_t mask = 0;
  bool names_only = false;  // FindFirstNames: no status read per entry
  int phase = 0;            // 0: "." next, 1: ".." next, 2: host entries
  std::shared_ptr<DirInfo> info;
  // The host entry handed out last, with its lstat data, the tick and the time it was read.
  bool has_last = false;
  std::string last_name;
  std::string last_shown_upper;  // its DOS name, upper case
  struct stat last_st = {};
  std::uint64_t last_tick = 0;
  std::int64_t last_ms = 0;
};

struct SystemInternals {
  SystemInternals();
  ~SystemInternals();
  SystemInternals(const SystemInternals&) = delete;
  SystemInternals& operator=(const SystemInternals&) = delete;

  std::uint32_t id;  // tells searches of different Systems apart
  std::uint32_t next_generation = 1;
  std::uint64_t tick = 0;
  std::array<SearchSlot, kSearchSlots> searches;
  int recent_search = -1;  // the slot of the last find first / find next
  std::unordered_map<std::string, std::shared_ptr<DirInfo>> dirs;  // keyed by host directory
};

SystemInternals& Internals(System& sys);

// --- Names (names.cpp) ------------------------------------------------------------------

bool IsDosNameChar(unsigned char c);
std::string ToLower(std::string_view s);
// The 11-character FCB form of a valid 8.3 name (or "." / ".."), upper case, blank padded.
std::array<char, 11> ToFcb(std::string_view name);
// Parses the last component of a search pattern into FCB form with '?' for wildcards. False
// when it is not an 8.3 pattern (such a pattern matches nothing).
bool ParsePatternFcb(std::string_view pattern, std::array<char, 11>* fcb);
bool FcbMatches(const std::array<char, 11>& name, const std::array<char, 11>& pattern);

// Like FullPath, without the length limit; splits the result into drive and components.
int SplitFullPath(const System& sys, std::string_view path, int* drive,
                  std::vector<std::string>* components, bool* trailing_separator);
// Checks one DOS path component: 0, kErrNameTooLong or kErrPathNotFound.
int CheckComponent(std::string_view component);

// The cached knowledge of a host directory, checked against the directory's modification
// time and rebuilt by a scan when it is stale. Null when the directory cannot be read.
std::shared_ptr<DirInfo> GetDirInfo(System& sys, const std::string& host_dir);
// The DOS name of host entry `name` (valid 8.3 names as stored, others by alias).
std::string DisplayName(const DirInfo* info, const std::string& name);

// Finds the host entry that DOS name `component` (a valid 8.3 name) names in `host_dir`.
// Returns false when there is none. `st` gets its lstat data; `via_alias` tells whether the
// name matched an alias rather than the host name itself.
bool LookupComponent(System& sys, const std::string& host_dir, std::string_view component,
                     std::string* host_name, struct stat* st, bool* via_alias);

// ResolvePath that also tells whether the entry exists and gives its lstat data.
int ResolvePathStat(System& sys, std::string_view path, std::string* host_path, struct stat* st,
                    bool* exists);

// Resolves the directory part of a path: all components must exist and be directories.
int ResolveDirectory(System& sys, int drive, const std::vector<std::string>& components,
                     std::size_t count, std::string* host_dir);

// The DOS components (as shown, joined by "\") of `host_path` below the drive root `root`.
int DosNamesBelow(System& sys, const std::string& root, std::string_view host_path,
                  std::string* dos_tail);
// The drive whose root is the longest prefix of `host_path` (the current drive on a tie), or
// -1.
int DriveOfHostPath(const System& sys, std::string_view host_path);

std::string JoinHost(const std::string& dir, std::string_view name);
std::string HostParent(const std::string& path);
std::string HostBaseName(const std::string& path);

// Keeps the directory cache right across the layer's own changes to a host directory: call
// BeginDirChange before the change and EndDirChange after it. The cache entry survives the
// change only when it was found current by the lookup just before (as a lookup by alias
// does); otherwise it is dropped and the next lookup that needs it scans again.
struct DirChange {
  std::shared_ptr<DirInfo> info;
  bool was_current = false;
};
DirChange BeginDirChange(System& sys, const std::string& host_dir);
void EndDirChange(System& sys, const std::string& host_dir, const DirChange& change,
                  std::string_view removed, std::string_view added);

// --- Vectors (vectors.cpp) --------------------------------------------------------------

// Gives the vectors that DOS and the BIOS set up before a program starts their stand-in
// values and records the table as the start-up table.
void InitStartupVectors(VectorTable& table);

// --- Searches (find.cpp) ----------------------------------------------------------------

void ReleaseSearch(SearchSlot& slot);

// Opens the regular file that the search in `dta` handed out last, relative to the search's
// open directory, without following a link and without blocking; see OpenFoundEntry.
int OpenLastFound(System& sys, const DTA& dta, int* fd);

// The open directory of a live search that reads `host_dir` (the one used last first), else
// -1. A program that deletes what it finds works in that directory; calls relative to the open
// directory spare the kernel a walk of the whole path for every entry.
int SearchFd(System& sys, const std::string& host_dir);
// The search whose last call, a moment ago and with no other call of the layer since, handed
// out the entry that full DOS name `path` spells plainly ("D:\WORK\NAME.TXT": the directory
// as it was searched, then the name as shown, either case); else null. Its host_dir, last_name
// and last_st then stand for the path, with no lookup at all.
const SearchSlot* RecentFoundEntry(System& sys, std::string_view path);
// When DOS name `dos_name` in DOS directory `dos_dir` (upper case, as SearchSlot::dos_dir) is
// the entry that the last search call handed out a moment ago, with no other call of the layer
// since: its host path and lstat data. A program that deletes each entry it finds would
// otherwise have every entry looked up twice.
bool RecentEntry(System& sys, std::string_view dos_dir, std::string_view dos_name,
                 std::string* host_path, struct stat* st);
// The DOS directory of the first `count` components on `drive`, upper case: "D:\WORK".
std::string DosDirKey(int drive, const std::vector<std::string>& components, std::size_t count);

}  // namespace dos
