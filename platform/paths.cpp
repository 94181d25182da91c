// DOS path text: splitting a DOS name into drive and components against the drives' current
// directories, the 64-character limit, full DOS names, and host path text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internals.h"

namespace dos {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::size_t FullNameLength(const std::vector<std::string>& components, bool trailing) {
  std::size_t length = 3;
  for (std::size_t i = 0; i < components.size(); ++i) length += components[i].size() + (i ? 1 : 0);
  if (trailing && !components.empty()) ++length;
  return length;
}

std::vector<std::string> SplitHost(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

int SplitFullPath(const System& sys, std::string_view path, int* drive,
                  std::vector<std::string>* components, bool* trailing_separator) {
  int d = sys.current_drive;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':') {
    char c = path[0];
    if (!IsAsciiUpper(c) && !IsAsciiLower(c)) return kErrInvalidDrive;
    d = (IsAsciiLower(c) ? c - 'a' : c - 'A');
    rest = path.substr(2);
  }
  if (d < 0 || d >= 26 || sys.drive_root[d].empty()) return kErrInvalidDrive;
  components->clear();
  if (rest.empty() || !IsSeparator(rest.front())) {
    // A relative name needs the drive's current directory; never the root in its place.
    if (sys.drive_cwd_lost[d]) return kErrPathNotFound;
    std::string_view cwd = sys.drive_cwd[d];
    std::size_t pos = 0;
    while (pos < cwd.size()) {
      std::size_t end = cwd.find('\\', pos);
      if (end == std::string_view::npos) end = cwd.size();
      if (end > pos) components->emplace_back(cwd.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  *trailing_separator = !rest.empty() && IsSeparator(rest.back());
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = pos;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!components->empty()) components->pop_back();
      continue;
    }
    // DOS ignores the dot of a name without an extension: "README." is README.
    if (part.size() > 1 && part.find('.') == part.size() - 1) part.remove_suffix(1);
    components->emplace_back(part);
  }
  *drive = d;
  return kOk;
}

// SplitFullPath, then the 64-character limit on the whole name.
int SplitCheckedPath(const System& sys, std::string_view path, int* drive,
                     std::vector<std::string>* components, bool* trailing) {
  int rc = SplitFullPath(sys, path, drive, components, trailing);
  if (rc != kOk) return rc;
  return CheckPathLength(FullNameLength(*components, *trailing));
}

int FullPath(const System& sys, std::string_view path, std::string* full) {
  int drive;
  std::vector<std::string> components;
  bool trailing;
  int rc = SplitCheckedPath(sys, path, &drive, &components, &trailing);
  if (rc != kOk) return rc;
  std::string out;
  out += static_cast<char>('A' + drive);
  out += ":\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += '\\';
    out += components[i];
  }
  if (trailing && !components.empty()) out += '\\';
  *full = std::move(out);
  return kOk;
}

int ResolveSysopDosPath(System& sys, std::string_view path, std::string* real) {
  int drive;
  std::vector<std::string> components;
  bool trailing;
  int rc = SplitCheckedPath(sys, path, &drive, &components, &trailing);
  if (rc != kOk) return rc;
  if (sys.drive_root[drive].empty()) return kErrInvalidDrive;
  // The components as the sysop typed them, links followed by the host: a name the layer's own
  // lookup (which never follows a link) cannot reach.
  std::string host = sys.drive_root[drive];
  for (const std::string& c : components) host = JoinHost(host, c);
  char* resolved = ::realpath(host.c_str(), nullptr);
  if (resolved == nullptr) return DosErrorFromErrno(errno, kErrPathNotFound);
  std::string target = resolved;
  std::free(resolved);
  if (target == host) return kErrFileNotFound;  // no link on the way: nothing to resolve
  return HostToDosPath(sys, target, real);
}

std::string DriveCwdPath(const System& sys, int drive) {
  return std::string(1, static_cast<char>('A' + drive)) + ":\\" + sys.drive_cwd[drive];
}

std::string JoinHost(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string HostParent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string HostBaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int DriveOfHostPath(const System& sys, std::string_view host_path) {
  std::vector<std::string> parts = SplitHost(host_path);
  int best = -1;
  std::size_t best_len = 0;
  for (int d = 0; d < 26; ++d) {
    if (sys.drive_root[d].empty()) continue;
    std::vector<std::string> root_parts = SplitHost(sys.drive_root[d]);
    if (root_parts.size() > parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      continue;
    }
    bool better = best < 0 || root_parts.size() > best_len ||
                  (root_parts.size() == best_len && d == sys.current_drive);
    if (better) {
      best = d;
      best_len = root_parts.size();
    }
  }
  return best;
}
}  // namespace dos
