// DOS paths resolved on directory descriptors: from a drive's root, component by component
// relative to the directory opened last, never through a link; and host paths back to DOS
// names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internals.h"

namespace dos {

UniqueFd DirRef::Dup() const {
  return UniqueFd(fd ? fcntl(fd->get(), F_DUPFD_CLOEXEC, 0) : -1);
}

int OpenDriveRoot(System& sys, int drive, DirRef* dir) {
  if (drive < 0 || drive >= 26 || sys.drive_root[drive].empty()) return kErrInvalidDrive;
  SystemInternals& in = Internals(sys);
  DirRef& root = in.roots[drive];
  if (!root.fd || in.root_paths[drive] != sys.drive_root[drive]) {
    UniqueFd opened(open(sys.drive_root[drive].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!opened || fstat(opened.get(), &st) != 0) return DosErrorFromErrno(errno, kErrPathNotFound);
    root.fd = std::make_shared<UniqueFd>(std::move(opened));
    root.st = st;
    in.root_paths[drive] = sys.drive_root[drive];
  }
  *dir = root;
  return kOk;
}

namespace {

constexpr std::size_t kOpenedDirs = 16;

// The directory `name` of `parent`, whose lstat data a lookup just read as `st`: the one the
// layer has open when it is that very directory, else opened now, never through a link.
int OpenChild(System& sys, const DirRef& parent, const std::string& name, const struct stat& st,
              DirRef* child) {
  SystemInternals& in = Internals(sys);
  for (auto& o : in.opened) {
    if (o.parent_dev == parent.st.st_dev && o.parent_ino == parent.st.st_ino && o.name == name &&
        o.dir.st.st_dev == st.st_dev && o.dir.st.st_ino == st.st_ino) {
      o.last_used = ++in.tick;
      *child = o.dir;
      return kOk;
    }
  }
  UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == EMFILE || errno == ENFILE ? kErrTooManyOpenFiles : kErrPathNotFound;
  DirRef opened;
  if (fstat(fd.get(), &opened.st) != 0) return kErrPathNotFound;
  opened.fd = std::make_shared<UniqueFd>(std::move(fd));
  auto slot = in.opened.end();
  if (in.opened.size() >= kOpenedDirs) {
    slot = std::min_element(in.opened.begin(), in.opened.end(),
                            [](const auto& a, const auto& b) { return a.last_used < b.last_used; });
  } else {
    slot = in.opened.emplace(in.opened.end());
  }
  *slot = {parent.st.st_dev, parent.st.st_ino, name, opened, ++in.tick};
  *child = std::move(opened);
  return kOk;
}

}  // namespace

int OpenDosDirectory(System& sys, int drive, const std::vector<std::string>& components,
                     std::size_t count, DirRef* out, std::string* host_dir) {
  DirRef dir;
  int rc = OpenDriveRoot(sys, drive, &dir);
  if (rc != kOk) return rc;
  std::string host = sys.drive_root[drive];
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    struct stat st;
    // A directory that is not there is "path not found", whatever its name, as in DOS (which
    // would cut a long name to 8.3 and find nothing).
    if (!LookupEntry(sys, dir.get(), &dir.st, components[i], &name, &st)) return kErrPathNotFound;
    // A symbolic link is a file: a path through one is not found, whatever it points at.
    if (!S_ISDIR(st.st_mode)) return kErrPathNotFound;
    DirRef next;
    rc = OpenChild(sys, dir, name, st, &next);
    if (rc != kOk) return rc;
    dir = std::move(next);
    host = JoinHost(host, name);
  }
  *out = std::move(dir);
  *host_dir = std::move(host);
  return kOk;
}

std::string ResolvedPath::host() const {
  return name.empty() ? parent_host : JoinHost(parent_host, name);
}

int ResolveDosPath(System& sys, std::string_view path, ResolvedPath* out) {
  int drive;
  std::vector<std::string> components;
  bool trailing;
  int rc = SplitCheckedPath(sys, path, &drive, &components, &trailing);
  if (rc != kOk) return rc;
  out->drive = drive;
  out->name.clear();
  out->exists = false;
  if (components.empty()) {
    rc = OpenDriveRoot(sys, drive, &out->parent);
    if (rc != kOk) return rc;
    out->parent_host = sys.drive_root[drive];
    out->exists = fstat(out->parent.get(), &out->st) == 0;
    return kOk;
  }
  rc = OpenDosDirectory(sys, drive, components, components.size() - 1, &out->parent,
                        &out->parent_host);
  if (rc != kOk) return rc;
  const std::string& last = components.back();
  if (IsDeviceName(last)) return kErrAccessDenied;
  if (LookupEntry(sys, out->parent.get(), &out->parent.st, last, &out->name, &out->st)) {
    out->exists = true;
    return kOk;
  }
  rc = CheckComponent(last);
  if (rc != kOk) return rc;
  out->name = last;  // not there: named as given, so it can be made
  return kOk;
}

int ResolvePath(System& sys, std::string_view path, std::string* host_path) {
  ResolvedPath resolved;
  int rc = ResolveDosPath(sys, path, &resolved);
  if (rc == kErrAccessDenied) {
    // NUL means the null device in every directory.
    std::size_t cut = path.find_last_of("\\/:");
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (EqualNoCase(last.substr(0, last.find('.')), "NUL")) {
      *host_path = "/dev/null";
      return kOk;
    }
  }
  if (rc != kOk) return rc;
  *host_path = resolved.host();
  return kOk;
}

int DosNamesBelow(System& sys, const std::string& root, std::string_view host_path,
                  std::string* dos_tail) {
  std::vector<std::string> root_parts = SplitHost(root);
  std::vector<std::string> parts = SplitHost(host_path);
  if (parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return kErrPathNotFound;
  }
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return kErrPathNotFound;
  std::string out;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    std::string shown = ShownNameOf(sys, dir.get(), parts[i]);
    if (shown.empty()) return kErrPathNotFound;
    if (!out.empty()) out += '\\';
    out += shown;
    if (i + 1 < parts.size()) {
      dir.reset(
          openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) return kErrPathNotFound;
    }
  }
  *dos_tail = std::move(out);
  return kOk;
}

int HostToDosPath(System& sys, std::string_view host_path, std::string* dos_path) {
  if (host_path.empty() || host_path.front() != '/') return kErrPathNotFound;
  int drive = DriveOfHostPath(sys, host_path);
  if (drive < 0) return kErrPathNotFound;
  std::string tail;
  int rc = DosNamesBelow(sys, sys.drive_root[drive], host_path, &tail);
  if (rc != kOk) return rc;
  std::string out;
  out += static_cast<char>('A' + drive);
  out += ":\\";
  out += tail;
  *dos_path = std::move(out);
  return kOk;
}
}  // namespace dos
