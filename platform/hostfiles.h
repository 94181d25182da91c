// Host-path file services for the programs whose settings or work name host files (a Maildir,
// a users file): directories made as needed, a new file written whole and synced, removal and
// rename by host path, an exclusive lock, and the names a unique delivery needs (the atomic
// replace is in replace.h). All results are 0 or a DOS error, as elsewhere in the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/identity.h"
#include "platform/unique_fd.h"

namespace dos {

// Makes `path` and every missing parent with `mode`; an existing directory is fine.
// kErrAccessDenied when a component is not a directory or cannot be made.
int MakeHostDirectories(const std::string& path, unsigned mode);

// Creates `path`, which must not exist yet (kErrFileExists), writes `data` and syncs it to
// disk before closing. A failed write removes the file again.
int CreateHostFile(const std::string& path, std::string_view data, unsigned mode);

// Reads the whole host file, a regular file (anything else is kErrAccessDenied, and the open
// never blocks). kErrFileNotFound when it is missing.
int ReadHostFile(const std::string& path, std::string* out);

// Reads a host file as ReadHostFile does, a line at a time, in memory that does not grow with
// the file: `line` gets each line without its line end (a CR before the LF goes too), at most
// `max_line` bytes of it (the rest of a longer line is passed over), and stops the read by
// returning false.
int ReadHostFileLines(const std::string& path, std::size_t max_line,
                      const std::function<bool(std::string_view)>& line);

// Removes the file `path` (a link itself, never its target); a missing file is 0.
int RemoveHostFile(const std::string& path);

// Whether ReplaceHostFile may write `path` (links followed): 0 for a regular file with
// its owner's write permission, kErrAccessDenied for a read-only file or anything but a
// regular file, kErrFileNotFound (or kErrPathNotFound) when it is missing.
int CheckHostFileWritable(const std::string& path);

// A file the sysop names by host path (a settings file, the users file, the Maildir) may be a
// symbolic link the sysop put there, to a file kept elsewhere: `*real` gets the path of the
// file it leads to (links resolved once, now), or `path` itself when it is no link or is
// missing. Then the real file is read and replaced in its own directory and the link stays.
// kErrFileNotFound (or kErrPathNotFound) for a link that leads nowhere.
int ResolveSysopPath(const std::string& path, std::string* real);

// Whether this process may read the regular file `path` (links followed; the open never
// blocks): 0, kErrAccessDenied for anything but a regular file it may read, or not found.
int CheckHostFileReadable(const std::string& path);

// True when `path` is a directory (links followed).
bool IsHostDirectory(const std::string& path);

// Whether this process may make, rename and remove entries in the directory `path` (its
// effective ids, a read-only mount and an immutable directory counted): 0 or a DOS error.
int CheckHostDirectoryWritable(const std::string& path);

// The soft limits of this process on open descriptors and on processes (threads counted) of
// its user; a limit that is not set is UINT64_MAX.
struct ProcessLimits {
  std::uint64_t descriptors = UINT64_MAX;
  std::uint64_t processes = UINT64_MAX;
};
ProcessLimits CurrentProcessLimits();

// An exclusive advisory lock (flock) on a lock file, created if missing; held until the
// object dies. Lock() waits for another holder to let go.
class HostLock {
 public:
  HostLock() = default;
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  int Lock(const std::string& path);
  // The same lock on a directory itself, so nothing is added to it. When another holds it,
  // `waiting` (if given) is called once before the wait.
  int LockDirectory(const std::string& path, const std::function<void()>& waiting = {});
  // The same lock on the existing file `path` itself (no lock file is made beside it), for a
  // file that is only ever replaced whole under this lock: once held, `path` is still the
  // file locked, taken again when a replace put another in its place meanwhile. A link at the
  // name is refused (kErrAccessDenied).
  int LockFile(const std::string& path);
  // Every child started from now on holds the lock as well while it lives (ShareWithChildren
  // in exec.h), so it is not let go while one runs, even when this program is killed.
  void ShareWithChildren();
  // Lets go of the lock now; nothing when none is held.
  void Unlock();

 private:
  UniqueFd fd_;
  bool shared_ = false;
};

// Moves the file `from` to `to` only if nothing is at `to` (kErrFileExists otherwise, and
// `from` stays): renameat2 without replacing, or a hard link and an unlink where the file
// system has no such rename. For a delivery that must never take a file's place.
int MoveHostFileNoReplace(const std::string& from, const std::string& to);

// A file of no name in the temporary directory (TMPDIR, else /tmp), open for reading and
// writing: gone with its last descriptor, so a kill leaves nothing behind. For decoded bytes too
// large to hold in memory. 0 or a DOS error (kErrAccessDenied when no file can be made there).
int UnnamedTemporaryFile(UniqueFd* fd);
// Appends all of `data` to `fd` (a short write or a full disk is an error). 0 or a DOS error.
int WriteAll(int fd, const void* data, std::size_t size);

// The whole identity (identity.h) of the regular file at `path`, the last component never
// followed.
int IdentifyHostFile(const std::string& path, FileIdentity* identity);

// Writes `text` to standard error at once (the sysop's side: a door's or the BBS's log).
void WriteStandardError(std::string_view text);

// Appends `line` to the file `path` in one write (made with 0644 less the umask when missing;
// a link at the name refused), so lines of several writers never mix.
int AppendHostLine(const std::string& path, std::string_view line);

// The host's name ("localhost" when it has none) and this process's id.
std::string HostName();
// A file of this user's own that no one else can have written: `name` in the directory `dir`,
// where `dir` and each directory above it belong to this user or to root and no one else may
// write to them (unless the sticky bit keeps others from renaming what is not theirs), `dir`
// is no link, and the file is a regular one of this user's that no one else may write to. Reads
// at most `limit` bytes; 0, or a DOS error (kErrAccessDenied for a place or file that is not
// private, kErrFileNotFound when there is none).
int ReadPrivateFile(const std::string& dir, const std::string& name, std::size_t limit,
                    std::string* out);
// Writes such a file whole, in place of the one before (a new file renamed over it), making
// `dir` (mode 0700) and its parent when they are missing. 0 or a DOS error.
int WritePrivateFile(const std::string& dir, const std::string& name, std::string_view data);

// How many more descriptors this process may open under its limit (RLIMIT_NOFILE's soft
// limit less those open now).
std::size_t FreeDescriptors();
long ProcessId();

}  // namespace dos
