// The System, the drive map, current drive and directory, and the DOS file-system services
// that change directories.
#include "platform/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/exec.h"
#include "platform/internals.h"
#include "platform/vectors.h"

namespace dos {
namespace {

// Numbers start at 1 and are taken atomically, so Systems built on different threads do not share
// one.
std::atomic<std::uint32_t> g_next_system_id{1};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "/srv//bbs/" or "\srv\bbs" -> "/srv/bbs"; false when not absolute.
bool NormalizeHostRoot(std::string_view in, std::string* out) {
  if (in.empty() || (in.front() != '/' && in.front() != '\\')) return false;
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // Resolved on the text alone, before any link is followed: "/srv/bbs/../x" gives "/srv/x", and
    // ".." at the root stays there.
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
  // The last component has no separator after it, so it is still waiting in `part`.
  flush();
  std::string result;
  for (const std::string& p : parts) result += "/" + p;
  *out = result.empty() ? "/" : result;
  return true;
}

// The host's current directory, canonical as the kernel keeps it; false when it has been
// deleted or cannot be had.
bool HostCwd(std::string* out) {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a buffer that is too small is worth another try, with twice the size; any other error
    // means there is no usable directory.
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
  if (buf[0] != '/') return false;  // "(unreachable)": outside this process's root
  *out = buf.data();
  return true;
}

// A drive root as the kernel names it, links resolved; as given when it does not exist (yet).
std::string CanonicalRoot(const std::string& root) {
  // realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(root.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : root;
}

}  // namespace

SystemInternals::SystemInternals() : id(g_next_system_id++) {}

SystemInternals::~SystemInternals() {
  // Searches a program never ran to their end are released here, with the System that owns them.
  for (SearchSlot& slot : searches) ReleaseSearch(slot);
}

SystemInternals& Internals(System& sys) {
  // A moved-from System has no internals left; using it again gives it fresh ones with a new id.
  if (!sys.internals) sys.internals = std::make_unique<SystemInternals>();
  return *sys.internals;
}

System::System()
    : vectors(std::make_unique<VectorTable>()), internals(std::make_unique<SystemInternals>()) {}
// The destructor and moves are defaulted here and not in the header, because unique_ptr needs the
// complete VectorTable and SystemInternals to delete them.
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
    case EAGAIN:
    case E2BIG:
      return kErrNotEnoughMemory;
    case ENOEXEC:
      return kErrBadFormat;  // DOS's answer to a file that is no program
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
    case kErrSharingViolation:
      return "Sharing violation";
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
    char letter = AsciiUpper(entry[0]);
    if (letter < 'A' || letter > 'Z' || entry.size() < 3 || entry[1] != '=') return false;
    std::string root;
    if (!NormalizeHostRoot(entry.substr(2), &root)) return false;
    result[letter - 'A'] = root;
  }
  *roots = result;
  return true;
}

System MakeSystem(std::string_view drives_setting, std::string_view host_cwd) {
  JoinAliasLedger();
  System sys;
  sys.drive_root[2].assign(1, '/');  // C: is the host root unless the setting moves it
  ParseDriveSetting(drives_setting, &sys.drive_root);
  for (std::string& root : sys.drive_root) {
    if (!root.empty()) root = CanonicalRoot(root);
  }
  sys.clock = &HostClock();
  sys.starter = &HostProcessStarter();
  InitStartupVectors(*sys.vectors);

  std::string cwd;
  bool have_cwd = NormalizeHostRoot(host_cwd, &cwd);
  if (have_cwd) cwd = CanonicalRoot(cwd);
  int drive = have_cwd ? DriveOfHostPath(sys, cwd) : -1;
  std::string tail;
  if (drive < 0 || DosNamesBelow(sys, sys.drive_root[drive], cwd, &tail) != kOk) {
    // No drive holds the host's directory (or it is gone): the first drive is current, and
    // it has no current directory that a relative name could start from.
    for (int d = 0; d < 26; ++d) {
      if (!sys.drive_root[d].empty()) {
        sys.current_drive = d;
        break;
      }
    }
    sys.drive_cwd_lost[sys.current_drive] = true;
    return sys;
  }
  sys.current_drive = drive;
  sys.drive_cwd[drive] = tail;
  return sys;
}

System MakeSystem() {
  // Under a file-size limit (a door's ulimit -f) a write past it must fail with an error the
  // program reports and cleans up after (EFBIG, a write fault), not end it half way through,
  // leaving a cut file, as SIGXFSZ does. The programs it starts inherit the choice.
  std::signal(SIGXFSZ, SIG_IGN);
  const char* setting = std::getenv("UPSIEVE_DRIVES");
  std::string value = setting ? setting : "";
  std::array<std::string, 26> probe;
  if (!ParseDriveSetting(value, &probe)) {
    std::fprintf(stderr,
                 "UPSIEVE_DRIVES ignored: expected letter=path pairs such as "
                 "D=/srv/bbs;E=/mnt/cd\n");
    value.clear();
  }
  std::string cwd;
  return MakeSystem(value, HostCwd(&cwd) ? cwd : std::string());
}

int GetCurrentDrive(const System& sys) {
  return sys.current_drive;
}

int SetCurrentDrive(System& sys, int drive) {
  if (drive < 0 || drive >= 26 || sys.drive_root[drive].empty()) return kErrInvalidDrive;
  sys.current_drive = drive;
  if (sys.drive_cwd_lost[drive]) return kOk;
  ResolvedPath dir;
  if (ResolveDosPath(sys, DriveCwdPath(sys, drive), &dir) != kOk || !dir.exists) return kOk;
  UniqueFd fd(dir.name.empty() ? dir.parent.Dup().release()
                               : openat(dir.parent.get(), dir.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The drive stays selected even where the host cannot follow; children then start
  // elsewhere.
  if (fd) {
    int ignored = fchdir(fd.get());
    (void)ignored;
  }
  return kOk;
}

int GetCurrentDirectory(const System& sys, int drive, std::string* dir) {
  // Service numbering is shifted by one against drive_root: 1 (A:) becomes index 0, and 0 picks
  // the current drive.
  int d = drive == 0 ? sys.current_drive : drive - 1;
  if (d < 0 || d >= 26 || sys.drive_root[d].empty()) return kErrInvalidDrive;
  if (sys.drive_cwd_lost[d]) return kErrPathNotFound;
  *dir = sys.drive_cwd[d];
  return kOk;
}

int ChangeDirectory(System& sys, std::string_view path) {
  std::string full;
  int rc = FullPath(sys, path, &full);
  if (rc != kOk) return rc;
  ResolvedPath r;
  rc = ResolveDosPath(sys, full, &r);
  // A missing or refused component is reported as a bad path here, while errors such as
  // kErrInvalidDrive pass through unchanged.
  if (rc != kOk) return rc == kErrFileNotFound || rc == kErrAccessDenied ? kErrPathNotFound : rc;
  // A symbolic link is a file to DOS, even one that points at a directory.
  if (!r.exists || !S_ISDIR(r.st.st_mode)) return kErrPathNotFound;
  std::string host = r.host();
  // O_NOFOLLOW and O_DIRECTORY repeat the check above at the moment of opening, so a link put in
  // the directory's place since the lookup makes the open fail.
  UniqueFd dir(r.name.empty() ? r.parent.Dup().release()
                              : openat(r.parent.get(), r.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return kErrPathNotFound;
  std::string tail;
  rc = DosNamesBelow(sys, sys.drive_root[r.drive], host, &tail);
  if (rc != kOk) return rc;
  // The host moves before anything is recorded, so a failure leaves the drive's old directory in
  // force. For another drive only the record changes; the host follows when SetCurrentDrive
  // selects it.
  if (r.drive == sys.current_drive && fchdir(dir.get()) != 0) {
    return DosErrorFromErrno(errno, kErrPathNotFound);
  }
  sys.drive_cwd[r.drive] = tail;
  sys.drive_cwd_lost[r.drive] = false;
  return kOk;
}

int MakeDirectory(System& sys, std::string_view path) {
  ResolvedPath r;
  int rc = ResolveDosPath(sys, path, &r);
  if (rc != kOk) return rc;
  if (r.exists || r.name.empty()) return kErrAccessDenied;  // DOS: the name is taken
  if (mkdirat(r.parent.get(), r.name.c_str(), 0777) == 0) {
    ClaimCreatedName(sys, r.parent.get(), r.name);
    return kOk;
  }
  rc = DosErrorFromErrno(errno, kErrPathNotFound);
  return rc == kErrFileExists ? kErrAccessDenied : rc;
}

namespace {

// DOS refuses to delete directories and read-only files; POSIX would delete a read-only file,
// so the mode is checked first. A link is removed itself (unlink never follows it).
int CheckDeletable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kErrAccessDenied;
  // Only the owner's write bit counts: mode 0444 is refused, 0644 passes. A link's own mode says
  // nothing about its target, so it is not tested.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return kErrAccessDenied;
  return kOk;
}

}  // namespace

namespace {

int UnlinkIfDeletable(int dirfd, const char* name, const struct stat& st) {
  int rc = CheckDeletable(st);
  if (rc != kOk) return rc;
  if (unlinkat(dirfd, name, 0) != 0) return DosErrorFromErrno(errno, kErrFileNotFound);
  return kOk;
}

}  // namespace

int UnlinkListedFile(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return DosErrorFromErrno(errno, kErrFileNotFound);
  }
  return UnlinkIfDeletable(dirfd, name, st);
}

int UnlinkChecked(System& sys, int dirfd, const struct stat* dir_st, const std::string& name,
                  const struct stat& st) {
  int rc = UnlinkIfDeletable(dirfd, name.c_str(), st);
  if (rc == kOk) ForgetEntry(sys, dirfd, dir_st, name);
  return rc;
}

int RemoveDirectory(System& sys, std::string_view path) {
  ResolvedPath r;
  int rc = ResolveDosPath(sys, path, &r);
  if (rc != kOk) return rc == kErrFileNotFound || rc == kErrAccessDenied ? kErrPathNotFound : rc;
  if (!r.exists || !S_ISDIR(r.st.st_mode)) return kErrPathNotFound;
  if (r.name.empty()) return kErrAccessDenied;  // a drive's root
  DirHandle dir;
  // The directory is opened first and removed through its handle, which lets RemoveOpenedDirectory
  // confirm that the name still leads to the same directory.
  rc = OpenDirHandle(r.parent.Dup(), r.name, &dir);
  if (rc != kOk) return rc;
  return RemoveOpenedDirectory(sys, dir);
}

int DeleteFile(System& sys, std::string_view path) {
  ResolvedPath r;
  int rc = ResolveDosPath(sys, path, &r);
  if (rc != kOk) return rc;
  // An empty name is the drive's root, which exists but is a directory, hence access denied and
  // not file not found.
  if (!r.exists || r.name.empty()) return r.name.empty() ? kErrAccessDenied : kErrFileNotFound;
  return UnlinkChecked(sys, r.parent.get(), &r.parent.st, r.name, r.st);
}

int RenameFile(System& sys, std::string_view from, std::string_view to) {
  ResolvedPath a, b;
  int rc = ResolveDosPath(sys, from, &a);
  if (rc != kOk) return rc;
  if (!a.exists || a.name.empty()) return kErrFileNotFound;
  rc = ResolveDosPath(sys, to, &b);
  if (rc != kOk) return rc;
  if (b.name.empty()) return kErrAccessDenied;
  if (b.exists) {
    // The same entry under another spelling is no rename at all; DOS never renames onto an
    // existing name.
    bool same = b.st.st_dev == a.st.st_dev && b.st.st_ino == a.st.st_ino;
    return same ? kOk : kErrAccessDenied;
  }
  int result = kOk;
  if (renameat2(a.parent.get(), a.name.c_str(), b.parent.get(), b.name.c_str(), RENAME_NOREPLACE) !=
      0) {
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot rename without replacing; the check above has to do.
      if (renameat(a.parent.get(), a.name.c_str(), b.parent.get(), b.name.c_str()) != 0) {
        result = DosErrorFromErrno(errno, kErrFileNotFound);
      }
    } else {
      result = DosErrorFromErrno(errno, kErrFileNotFound);
    }
  }
  if (result == kErrFileExists) result = kErrAccessDenied;
  if (result == kOk) {
    ForgetEntry(sys, a.parent.get(), nullptr, a.name);
    ClaimCreatedName(sys, b.parent.get(), b.name);
  }
  return result;
}

int IoResult(System& sys) {
  int status = sys.io_status;
  // Clearing on read means a second call returns 0 until another operation fails.
  sys.io_status = kOk;
  return status;
}

std::string GetEnv(std::string_view name) {
  // Host variable names are case-sensitive, so one set in lower case is not found whatever
  // spelling the caller uses.
  std::string upper = ToUpper(name);
  const char* value = std::getenv(upper.c_str());
  return value ? value : "";
}

void SetEnv(std::string_view name, std::string_view value) {
  std::string upper = ToUpper(name);
  if (value.empty()) {
    ::unsetenv(upper.c_str());
  } else {
    ::setenv(upper.c_str(), std::string(value).c_str(), 1);
  }
}

std::vector<bool> QuotedArguments(int argc) {
  std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  std::vector<bool> quoted(count, false);
  std::string flags = GetEnv(kQuotedArgsVariable);
  if (flags.size() != count || flags.find_first_not_of("01") != std::string::npos) return quoted;
  for (std::size_t i = 0; i < count; ++i) quoted[i] = flags[i] == '1';
  return quoted;
}

void RunExitProc(System& sys) {
  if (!sys.exit_proc) return;
  // The step is taken out and the member cleared before it runs, so a step that reaches
  // RunExitProc again does not start itself a second time.
  std::function<void()> proc = std::move(sys.exit_proc);
  sys.exit_proc = nullptr;
  proc();
}

}  // namespace dos
