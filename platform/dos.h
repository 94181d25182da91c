// The DOS services the programs rely on, provided on a POSIX host.
//
// Every service reports the DOS way: an int result that is 0 on success or a DOS error code.
// A `System` holds everything a DOS machine would keep for one program: the drive map, the
// current drive and directories, the open directory searches, the I/O status, the statuses of
// the last child, the interrupt vectors and the seams (clock, process starter) that tests
// replace. Programs build one in main() and pass it down; tests build their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace dos {

class Clock;
class ProcessStarter;
struct VectorTable;

// DOS error codes used by the layer.
enum DosError : int {
  kOk = 0,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrBadFormat = 11,
  kErrInvalidDrive = 15,
  kErrCurrentDirectory = 16,
  kErrNotSameDevice = 17,
  kErrNoMoreFiles = 18,
  kErrWriteFault = 29,
  kErrReadFault = 30,
  kErrSharingViolation = 32,  // a file changed by another while it was used
  kErrFileExists = 80,
  // Not a DOS 3 code: the Windows code for a name or path beyond a fixed limit. The layer
  // returns it instead of cutting a name short.
  kErrNameTooLong = 206,
};

// A short English text for a DOS error code, for messages ("Path not found").
const char* ErrorText(int code);

// The one table from a failed host call's errno to a DOS error: `not_found` for ENOENT
// (kErrFileNotFound for a file, kErrPathNotFound where a directory was looked for),
// kErrAccessDenied for anything without a closer match.
int DosErrorFromErrno(int err, int not_found);

// Fixed limits of the platform that the programs rely on.
inline constexpr int kMaxPath = 64;         // a full DOS name "D:\..." at most this long
inline constexpr int kMaxPattern = 79;      // a search pattern handed to find first
inline constexpr int kMaxTail = 126;        // a command tail
inline constexpr int kMaxProgramPath = 79;  // the program path of a child start

// kErrNameTooLong for a full DOS name of `length` characters, more than kMaxPath; else 0. The
// one check of that limit.
constexpr int CheckPathLength(std::size_t length) {
  return length > static_cast<std::size_t>(kMaxPath) ? kErrNameTooLong : kOk;
}

// Attribute bits of a directory entry.
enum Attr : std::uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

// The directory-search record, laid out as the DOS disk transfer area (43 bytes). The search
// state lives in d_reserved, so a search continues only in the record that holds it.
#pragma pack(push, 1)
struct DTA {
  std::uint8_t d_reserved[21];
  std::uint8_t d_attr;
  std::uint16_t d_mtime;
  std::uint16_t d_mdate;
  std::int32_t d_fsize;
  char d_fname[13];  // 8.3 DOS name, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(DTA) == 43);

struct SystemInternals;  // open searches and lookup caches, private to the layer

struct System {
  // Host directory of each drive, A = 0; empty when the drive does not exist. Stored without
  // a trailing slash except for "/".
  std::array<std::string, 26> drive_root;
  // Current directory of each drive as DOS service 47h gives it: no drive, no leading
  // backslash, components separated by backslashes ("SRV\BBS"; "" for the root).
  std::array<std::string, 26> drive_cwd;
  // True for a drive whose current directory is not known: the host's current directory was
  // deleted or lies outside every drive. Relative names on it are then "path not found",
  // never taken from the root.
  std::array<bool, 26> drive_cwd_lost = {};
  int current_drive = 2;  // 0 = A

  // The I/O status of the program's own last failed file operation; see IoResult().
  int io_status = 0;
  // Statuses of the last child start (see exec.h): DOS error of the start, the exit status
  // (low byte exit code, high byte how it ended), and whether its bound ended it.
  int dos_error = 0;
  std::uint16_t exit_status = 0;
  bool timed_out = false;

  Clock* clock = nullptr;             // never null in a System from MakeSystem()
  ProcessStarter* starter = nullptr;  // never null in a System from MakeSystem()
  std::unique_ptr<VectorTable> vectors;
  std::unique_ptr<SystemInternals> internals;
  // The program's exit step; run once by RunExitProc() at every stop. Chained by the bridge.
  std::function<void()> exit_proc;

  System();
  ~System();
  System(System&&) noexcept;
  System& operator=(System&&) noexcept;
};

// Builds a System from the host: C: is "/" unless UPSIEVE_DRIVES says otherwise
// ("D=/srv/bbs;E=/mnt/cd", letters either case, "\" or "/" in the host path); every root is
// canonicalised once here (links in it resolved). The current drive is the drive whose root
// is the longest prefix of the host's current directory, and that drive's current directory
// is the rest of it; when the host's directory is gone or on no drive, the first drive is
// current and its current directory is lost. Uses the real clock and process starter.
// `drives_setting` stands in for the environment variable when given (tests).
System MakeSystem();
System MakeSystem(std::string_view drives_setting, std::string_view host_cwd);

// Parses an UPSIEVE_DRIVES value into `roots` on top of what it holds. Returns false (and
// leaves `roots` unchanged) when the value is malformed.
bool ParseDriveSetting(std::string_view setting, std::array<std::string, 26>* roots);

// --- Names and paths ---------------------------------------------------------------------

// ASCII case, the one case rule of the system for DOS names, switches, settings and answers:
// a-z and A-Z change case, every other byte stays as it is. Zip members' names fold by code
// page 437 instead (zipfront::DosUpper, where accented letters rise too); that rule is the
// archive's, kept apart on purpose.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Compares two names the way DOS does: letters A-Z without regard to case, every other byte
// as it is. The one case-insensitive comparison of the system.
bool EqualNoCase(std::string_view a, std::string_view b);
// `s` with a-z raised to A-Z (ToUpper) or A-Z lowered to a-z (ToLower), every other byte as
// it is.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// A blank between the words of a command line, a command tail or a setting: space or tab.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// True when `name` holds a DOS wildcard, "*" or "?".
constexpr bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// True when `name` is a valid 8.3 DOS name (1-8 name characters, optional dot and 1-3
// extension characters, none of them forbidden by DOS; "." and ".." are not names).
bool IsValid83(std::string_view name);

// The full DOS name of `path` (absolute, drive-relative or relative; "\" or "/"): drive,
// colon, backslash and the components with "." and ".." resolved, case as given. Fails with
// kErrInvalidDrive or kErrNameTooLong (result over kMaxPath). A trailing separator is kept.
int FullPath(const System& sys, std::string_view path, std::string* full);

// Maps a DOS path to a host path, component by component on directory descriptors from the
// drive root, without regard to case: each component is the entry shown under that DOS name
// (its stored name or its alias), or an entry whose host name is spelled exactly so (a long
// directory name a sysop typed). A symbolic link is a file in every component: a path through
// one is kErrPathNotFound. All components but the last must exist (else kErrPathNotFound); a
// missing last component is appended as given, so the result can be created. NUL as the last
// component gives "/dev/null"; the other device names kErrAccessDenied. Fails with
// kErrInvalidDrive, kErrNameTooLong, kErrPathNotFound. The host path is a name: a program that
// must not be redirected works on what the layer opened instead (OpenFoundEntry, DirHandle).
int ResolvePath(System& sys, std::string_view path, std::string* host_path);

// For a DOS path a sysop's setting gives: when the host reaches it through symbolic links the
// sysop put there (anywhere on the way, each component spelled as its host name), `*real` gets
// the DOS name of the file they lead to. kErrFileNotFound when no link is on the way, and the
// errors of FullPath, realpath and HostToDosPath otherwise.
int ResolveSysopDosPath(System& sys, std::string_view path, std::string* real);

// The DOS name of a host path (each component shown as stored or as its alias), for example
// "/srv/bbs/x" -> "C:\srv\bbs\x". Fails with kErrPathNotFound when no drive holds it.
int HostToDosPath(System& sys, std::string_view host_path, std::string* dos_path);

// --- Directory search --------------------------------------------------------------------

// DOS service 4Eh: finds the first entry matching `pattern` (drive and path, then a last
// component with "*" and "?" in the DOS 8.3 sense, matched without regard to case) whose
// hidden, system and directory bits are all in `attr_mask`. Non-root directories list "." and
// "..". Fills `dta` and returns 0, else kErrFileNotFound / kErrNoMoreFiles (nothing matched),
// kErrPathNotFound, kErrInvalidDrive, kErrNameTooLong (pattern over kMaxPattern; never cut).
// A pattern with an empty last component ("C:\", "C:\WORK\") finds nothing.
int FindFirst(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta);

// FindFirst for callers that look at names and the directory bit only: the same entries in
// the same order, but the record carries no read-only bit, time or size (all 0), so no entry's
// status has to be read from the host. FindNext continues it the same way.
int FindFirstNames(System& sys, std::string_view pattern, std::uint8_t attr_mask, DTA* dta);

// DOS service 4Fh: the next entry of the search held in `dta`; kErrNoMoreFiles at the end.
int FindNext(System& sys, DTA* dta);

// --- Working on what was found, by descriptor ------------------------------------------------
//
// A program that deletes or walks what its searches find works through the directories the
// layer holds open: no name is looked up a second time, so no rename, link or swap made in
// between can lead it anywhere else.

// A directory held open, with the open directory that holds it and its host name there
// (none for a drive's root), so it can be searched, compared and removed by descriptor.
class DirHandle {
 public:
  DirHandle() = default;
  ~DirHandle();
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  bool is_open() const { return static_cast<bool>(fd_); }
  // True when both hold the same host directory (device and inode).
  bool SameAs(const DirHandle& other) const;

 private:
  friend struct DirHandleAccess;
  UniqueFd fd_;
  UniqueFd parent_fd_;
  std::string name_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// Opens the directory entry that the search in `dta` handed out last, relative to the
// search's directory and never through a link. kErrPathNotFound when it is no directory (a
// link put in its place included) or has gone, kErrFileNotFound when the record holds no
// search.
int OpenFoundDirectory(System& sys, const DTA& dta, DirHandle* dir);

// Deletes the file that the search in `dta` handed out last, relative to the search's
// directory. The DOS rules hold: directories and read-only files are refused
// (kErrAccessDenied); a link is removed itself.
int DeleteFoundFile(System& sys, const DTA& dta);

// Removes the empty directory `dir` holds, by its name in the directory that holds it, when
// that name still leads to it (else kErrPathNotFound). kErrAccessDenied for a drive's root or
// a directory that is not empty, kErrCurrentDirectory for the current directory of any drive
// or of the program.
int RemoveOpenedDirectory(System& sys, const DirHandle& dir);

// True when the current directory of the current drive, or the program's own on the host, is
// `dir` or lies anywhere below it, by device and inode up the chain of its parents, so no
// other name, link, drive letter or mount of it can hide it.
bool HoldsCurrentDirectory(System& sys, const DirHandle& dir);

// --- Current drive and directory ---------------------------------------------------------

int GetCurrentDrive(const System& sys);  // 0 = A
// DOS service 0Eh: makes `drive` (0 = A) current (and the host's directory that drive's
// current directory). kErrInvalidDrive for a drive that does not exist.
int SetCurrentDrive(System& sys, int drive);
// DOS service 47h: `drive` 0 = current, 1 = A. `dir` gets the path without drive and leading
// backslash ("" for the root). kErrInvalidDrive for a drive that does not exist,
// kErrPathNotFound when the drive's current directory is lost.
int GetCurrentDirectory(const System& sys, int drive, std::string* dir);
// Changes the current directory of the path's drive (and the host's, for the current drive).
int ChangeDirectory(System& sys, std::string_view path);

// --- Directories and files ---------------------------------------------------------------

int MakeDirectory(System& sys, std::string_view path);    // kErrAccessDenied if it exists
int RemoveDirectory(System& sys, std::string_view path);  // must be empty, not current
// Refuses directories and read-only files with kErrAccessDenied, as DOS does. A symbolic link
// is removed itself, never its target.
int DeleteFile(System& sys, std::string_view path);
int RenameFile(System& sys, std::string_view from, std::string_view to);

// Reads and clears the I/O status, as Turbo Pascal's IOResult does.
int IoResult(System& sys);

// Environment lookup; the name is converted to upper case first. Missing gives "".
std::string GetEnv(std::string_view name);
// Sets (or, for "", removes) the variable `name` for this program and what it starts.
void SetEnv(std::string_view name, std::string_view value);

// The variable in which the command interpreter tells a program it starts which of its
// arguments held a double quote: one digit per argument, "1" quoted, "0" not. A program that
// expands wildcards itself, as the DOS C run-time does, leaves a quoted argument as written.
inline constexpr std::string_view kQuotedArgsVariable = "UPSIEVE_QUOTED_ARGS";
// The flags of that variable for `argc` - 1 arguments; all false when it is not set or does
// not fit them (a program not started by the interpreter).
std::vector<bool> QuotedArguments(int argc);

// Runs the program's exit step, if any, once.
void RunExitProc(System& sys);

}  // namespace dos
