// The System, the drive map, current drive and directory, and the DOS file-system services
// that change directories.
#include "platform/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/exec.h"
#include "platform/internals.h"
#include "platform/vectors.h"

namespace dos {
namespace {

std::atomic<std::uint32_t> g_next_system_id{1};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "/srv//bbs/" or "\srv\bbs" -> "/srv/bbs"; false when not absolute.
bool NormalizeHostRoot(std::string_view in, std::string* out) {
  if (in.empty() || (in.front() != '/' && in.front() != '\\')) return false;
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : in) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  std::string result;
  for (const std::string& p : parts) result += "/" + p;
  *out = result.empty() ? "/" : result;
  return true;
}

std::string HostCwd() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// The host path of a DOS path that must exist, with its lstat data.
int ResolveExisting(System& sys, std::string_view path, std::string* host, struct stat* st,
                    int missing) {
  bool exists;
  int rc = ResolvePathStat(sys, path, host, st, &exists);
  if (rc != kOk) return rc;
  return exists ? kOk : missing;
}

bool IsDriveRoot(const System& sys, const std::string& host) {
  for (const std::string& root : sys.drive_root) {
    if (!root.empty() && root == host) return true;
  }
  return false;
}

}  // namespace

SystemInternals::SystemInternals() : id(g_next_system_id++) {}

SystemInternals::~SystemInternals() {
  for (SearchSlot& slot : searches) ReleaseSearch(slot);
}

SystemInternals& Internals(System& sys) {
  if (!sys.internals) sys.internals = std::make_unique<SystemInternals>();
  return *sys.internals;
}

System::System()
    : vectors(std::make_unique<VectorTable>()), internals(std::make_unique<SystemInternals>()) {}
System::~System() = default;
System::System(System&&) noexcept = default;
System& System::operator=(System&&) noexcept = default;

int DosErrorFromErrno(int err, int not_found) {
  switch (err) {
    case ENOENT:
      return not_found;
    case ENOTDIR:
    case ELOOP:
      return kErrPathNotFound;
    case EEXIST:
      return kErrFileExists;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    case ENOMEM:
      return kErrNotEnoughMemory;
    case ENAMETOOLONG:
      return kErrNameTooLong;
    case EXDEV:
      return kErrNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
      return kErrWriteFault;
    default:  // EACCES, EPERM, EROFS, EISDIR, ENOTEMPTY, EBUSY, ETXTBSY and the rest
      return kErrAccessDenied;
  }
}

const char* ErrorText(int code) {
  switch (code) {
    case kOk:
      return "No error";
    case 1:
      return "Invalid function";
    case kErrFileNotFound:
      return "File not found";
    case kErrPathNotFound:
      return "Path not found";
    case kErrTooManyOpenFiles:
      return "Too many open files";
    case kErrAccessDenied:
      return "Access denied";
    case kErrInvalidHandle:
      return "Invalid handle";
    case kErrNotEnoughMemory:
      return "Not enough memory";
    case kErrBadFormat:
      return "Invalid format";
    case kErrInvalidDrive:
      return "Invalid drive";
    case kErrCurrentDirectory:
      return "Attempt to remove the current directory";
    case kErrNotSameDevice:
      return "Not same device";
    case kErrNoMoreFiles:
      return "No more files";
    case kErrWriteFault:
      return "Write fault";
    case kErrReadFault:
      return "Read fault";
    case kErrFileExists:
      return "File exists";
    case kErrNameTooLong:
      return "Name too long";
    default:
      return "Unknown error";
  }
}

bool ParseDriveSetting(std::string_view setting, std::array<std::string, 26>* roots) {
  std::array<std::string, 26> result = *roots;
  std::size_t pos = 0;
  while (pos <= setting.size()) {
    std::size_t end = setting.find(';', pos);
    if (end == std::string_view::npos) end = setting.size();
    std::string_view entry = Trim(setting.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || entry.size() < 3 || entry[1] != '=') return false;
    std::string root;
    if (!NormalizeHostRoot(entry.substr(2), &root)) return false;
    result[letter - 'A'] = root;
  }
  *roots = result;
  return true;
}

System MakeSystem(std::string_view drives_setting, std::string_view host_cwd) {
  System sys;
  sys.drive_root[2].assign(1, '/');  // C: is the host root unless the setting moves it
  ParseDriveSetting(drives_setting, &sys.drive_root);
  sys.clock = &HostClock();
  sys.starter = &HostProcessStarter();
  InitStartupVectors(*sys.vectors);

  std::string cwd;
  if (!NormalizeHostRoot(host_cwd, &cwd)) cwd = HostCwd();
  int drive = DriveOfHostPath(sys, cwd);
  if (drive < 0) {
    // No drive holds the host's directory: start in the root of the first drive.
    for (int d = 0; d < 26; ++d) {
      if (!sys.drive_root[d].empty()) {
        sys.current_drive = d;
        break;
      }
    }
    return sys;
  }
  sys.current_drive = drive;
  std::string tail;
  if (DosNamesBelow(sys, sys.drive_root[drive], cwd, &tail) == kOk) sys.drive_cwd[drive] = tail;
  return sys;
}

System MakeSystem() {
  const char* setting = std::getenv("UPSIEVE_DRIVES");
  std::string value = setting ? setting : "";
  std::array<std::string, 26> probe;
  if (!ParseDriveSetting(value, &probe)) {
    std::fprintf(stderr,
                 "UPSIEVE_DRIVES ignored: expected letter=path pairs such as "
                 "D=/srv/bbs;E=/mnt/cd\n");
    value.clear();
  }
  return MakeSystem(value, HostCwd());
}

int GetCurrentDrive(const System& sys) {
  return sys.current_drive;
}

int SetCurrentDrive(System& sys, int drive) {
  if (drive < 0 || drive >= 26 || sys.drive_root[drive].empty()) return kErrInvalidDrive;
  sys.current_drive = drive;
  std::string host;
  std::string dos = std::string(1, static_cast<char>('A' + drive)) + ":\\" + sys.drive_cwd[drive];
  if (ResolvePath(sys, dos, &host) == kOk && chdir(host.c_str()) != 0) {
    // The drive stays selected; relative host names in children just start elsewhere.
  }
  return kOk;
}

int GetCurrentDirectory(const System& sys, int drive, std::string* dir) {
  int d = drive == 0 ? sys.current_drive : drive - 1;
  if (d < 0 || d >= 26 || sys.drive_root[d].empty()) return kErrInvalidDrive;
  *dir = sys.drive_cwd[d];
  return kOk;
}

int ChangeDirectory(System& sys, std::string_view path) {
  std::string full;
  int rc = FullPath(sys, path, &full);
  if (rc != kOk) return rc;
  std::string host;
  struct stat st;
  rc = ResolveExisting(sys, full, &host, &st, kErrPathNotFound);
  if (rc != kOk) return rc == kErrFileNotFound ? kErrPathNotFound : rc;
  // A symbolic link is a file to DOS, even one that points at a directory.
  if (!S_ISDIR(st.st_mode)) return kErrPathNotFound;
  int drive = full[0] - 'A';
  std::string tail;
  rc = DosNamesBelow(sys, sys.drive_root[drive], host, &tail);
  if (rc != kOk) return rc;
  if (drive == sys.current_drive && chdir(host.c_str()) != 0) {
    return DosErrorFromErrno(errno, kErrPathNotFound);
  }
  sys.drive_cwd[drive] = tail;
  return kOk;
}

int MakeDirectory(System& sys, std::string_view path) {
  std::string host;
  int rc = ResolvePath(sys, path, &host);
  if (rc != kOk) return rc;
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) return kErrAccessDenied;  // DOS: the name is taken
  std::string parent = HostParent(host);
  DirChange change = BeginDirChange(sys, parent);
  int result = mkdir(host.c_str(), 0777) == 0 ? kOk : DosErrorFromErrno(errno, kErrPathNotFound);
  if (result == kErrFileExists) result = kErrAccessDenied;
  EndDirChange(sys, parent, change, "", result == kOk ? HostBaseName(host) : "");
  ++Internals(sys).tick;
  return result;
}

namespace {

// DOS refuses to delete directories and read-only files; POSIX would delete a read-only file,
// so the mode is checked first. A link is removed itself (unlink never follows it).
int CheckDeletable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kErrAccessDenied;
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return kErrAccessDenied;
  return kOk;
}

// Unlinks `name` in `parent` (relative to `fd` when it is an open search of `parent`).
int UnlinkIn(System& sys, const std::string& parent, const std::string& name, int fd, int flags) {
  DirChange change = BeginDirChange(sys, parent);
  int unlinked = fd >= 0 ? unlinkat(fd, name.c_str(), flags)
                         : unlinkat(AT_FDCWD, JoinHost(parent, name).c_str(), flags);
  int result = unlinked == 0 ? kOk : DosErrorFromErrno(errno, kErrFileNotFound);
  EndDirChange(sys, parent, change, result == kOk ? std::string_view(name) : "", "");
  ++Internals(sys).tick;
  return result;
}

}  // namespace

int RemoveDirectory(System& sys, std::string_view path) {
  std::string host;
  struct stat st;
  int rc = ResolveExisting(sys, path, &host, &st, kErrPathNotFound);
  if (rc != kOk) return rc == kErrFileNotFound ? kErrPathNotFound : rc;
  if (!S_ISDIR(st.st_mode)) return kErrPathNotFound;
  if (IsDriveRoot(sys, host)) return kErrAccessDenied;
  // DOS refuses to remove the current directory of any drive.
  for (int d = 0; d < 26; ++d) {
    if (sys.drive_root[d].empty()) continue;
    std::string cwd_host;
    struct stat cst;
    bool resolved = sys.drive_cwd[d].empty();  // a drive's root needs no lookup
    if (resolved) {
      cwd_host = sys.drive_root[d];
    } else {
      std::string dos = std::string(1, static_cast<char>('A' + d)) + ":\\" + sys.drive_cwd[d];
      resolved = ResolvePath(sys, dos, &cwd_host) == kOk;
    }
    if (resolved && stat(cwd_host.c_str(), &cst) == 0 && cst.st_dev == st.st_dev &&
        cst.st_ino == st.st_ino) {
      return kErrCurrentDirectory;
    }
  }
  std::string parent = HostParent(host);
  int result = UnlinkIn(sys, parent, HostBaseName(host), SearchFd(sys, parent), AT_REMOVEDIR);
  if (result == kErrFileNotFound) result = kErrPathNotFound;
  if (result == kErrFileExists) result = kErrAccessDenied;  // not empty
  if (result == kOk) Internals(sys).dirs.erase(host);
  return result;
}

int DeleteFile(System& sys, std::string_view path) {
  // A program that deletes each entry it has just found: the search already holds the entry,
  // its status and its open directory.
  if (const SearchSlot* found = RecentFoundEntry(sys, path)) {
    int rc = CheckDeletable(found->last_st);
    if (rc != kOk) return rc;
    // Nothing below touches the search table, so the slot's strings can be used as they are.
    return UnlinkIn(sys, found->host_dir, found->last_name, found->fd, 0);
  }
  std::string host;
  struct stat st;
  int rc = ResolveExisting(sys, path, &host, &st, kErrFileNotFound);
  if (rc != kOk) return rc;
  rc = CheckDeletable(st);
  if (rc != kOk) return rc;
  std::string parent = HostParent(host);
  return UnlinkIn(sys, parent, HostBaseName(host), SearchFd(sys, parent), 0);
}

int RenameFile(System& sys, std::string_view from, std::string_view to) {
  std::string host_from, host_to;
  struct stat st;
  int rc = ResolveExisting(sys, from, &host_from, &st, kErrFileNotFound);
  if (rc != kOk) return rc;
  rc = ResolvePath(sys, to, &host_to);
  if (rc != kOk) return rc;
  if (host_from == host_to) return kOk;
  // DOS never renames onto an existing name.
  if (lstat(host_to.c_str(), &st) == 0) return kErrAccessDenied;
  std::string parent_from = HostParent(host_from);
  std::string parent_to = HostParent(host_to);
  DirChange change_from = BeginDirChange(sys, parent_from);
  DirChange change_to = parent_to == parent_from ? DirChange{} : BeginDirChange(sys, parent_to);
  int result = kOk;
  if (renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot rename without replacing; the check above has to do.
      if (rename(host_from.c_str(), host_to.c_str()) != 0) {
        result = DosErrorFromErrno(errno, kErrFileNotFound);
      }
    } else {
      result = DosErrorFromErrno(errno, kErrFileNotFound);
    }
  }
  if (result == kErrFileExists) result = kErrAccessDenied;
  std::string old_name = result == kOk ? HostBaseName(host_from) : "";
  std::string new_name = result == kOk ? HostBaseName(host_to) : "";
  if (parent_to == parent_from) {
    EndDirChange(sys, parent_from, change_from, old_name, new_name);
  } else {
    EndDirChange(sys, parent_from, change_from, old_name, "");
    EndDirChange(sys, parent_to, change_to, "", new_name);
  }
  if (result == kOk) Internals(sys).dirs.erase(host_from);
  ++Internals(sys).tick;
  return result;
}

int IoResult(System& sys) {
  int status = sys.io_status;
  sys.io_status = kOk;
  return status;
}

std::string GetEnv(std::string_view name) {
  std::string upper = ToUpper(name);
  const char* value = std::getenv(upper.c_str());
  return value ? value : "";
}

void RunExitProc(System& sys) {
  if (!sys.exit_proc) return;
  std::function<void()> proc = std::move(sys.exit_proc);
  sys.exit_proc = nullptr;
  proc();
}

}  // namespace dos
