// Host-path file services for the programs whose settings or work name host files (a Maildir,
// a users file, an archive being rewritten): directories made as needed, a new file written
// whole and synced, the one atomic replace, removal and rename by host path, an exclusive
// lock, and the names a unique delivery needs. All results are 0 or a DOS
// error, as elsewhere in the layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dos {

class File;

// Makes `path` and every missing parent with `mode`; an existing directory is fine.
// kErrAccessDenied when a component is not a directory or cannot be made.
int MakeHostDirectories(const std::string& path, unsigned mode);

// Creates `path`, which must not exist yet (kErrFileExists), writes `data` and syncs it to
// disk before closing. A failed write removes the file again.
int CreateHostFile(const std::string& path, std::string_view data, unsigned mode);

// Reads the whole host file, a regular file (anything else is kErrAccessDenied, and the open
// never blocks). kErrFileNotFound when it is missing.
int ReadHostFile(const std::string& path, std::string* out);

// The one atomic replace. Replaces (or creates) the file `path` with what `write` puts into a
// fresh temporary beside it (a hidden name of its own, made with O_EXCL, so nothing is written
// through a link left in its place), synced, then renamed over the file; a failure or a kill
// at any point leaves the old file whole. When `path` is a symbolic link, the file it leads to
// is replaced and the link stays. The file keeps its owner and permission bits; a new file
// gets 0666 less the umask. kErrAccessDenied for a directory or a read-only file (DOS never
// writes one). `write` returns 0 or a DOS error; its error is returned as it is.
int ReplaceHostFileWith(const std::string& path, const std::function<int(File& out)>& write);
// ReplaceHostFileWith writing `data`.
int ReplaceHostFile(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing a file or link (never its target) at `to`.
int RenameHostFile(const std::string& from, const std::string& to);

// Removes the file `path` (a link itself, never its target); a missing file is 0.
int RemoveHostFile(const std::string& path);

// True when `path` is a directory (a symbolic link to one counts, as for a path a sysop gives).
bool IsHostDirectory(const std::string& path);
// Whether the atomic replace may write `path` (links followed): 0 for a regular file with
// its owner's write permission, kErrAccessDenied for a read-only file or anything but a
// regular file, kErrFileNotFound (or kErrPathNotFound) when it is missing.
int CheckHostFileWritable(const std::string& path);
// True when `path` names a regular file (links followed).
bool IsHostRegularFile(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, created if missing; held until the
// object dies. Lock() waits for another holder to let go.
class HostLock {
 public:
  HostLock() = default;
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  int Lock(const std::string& path);
  // The same lock on a directory itself, so nothing is added to it.
  int LockDirectory(const std::string& path);
  // Lets go of the lock now; nothing when none is held.
  void Unlock();

 private:
  int fd_ = -1;
};

// Moves the file `from` to `to` only if nothing is at `to` (kErrFileExists otherwise, and
// `from` stays): renameat2 without replacing, or a hard link and an unlink where the file
// system has no such rename. For a delivery that must never take a file's place.
int MoveHostFileNoReplace(const std::string& from, const std::string& to);

// The host's name ("localhost" when it has none) and this process's id.
std::string HostName();
long ProcessId();

}  // namespace dos
