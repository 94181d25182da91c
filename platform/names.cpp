// DOS names on a POSIX host: 8.3 checks, full DOS names, DOS path to host path with lookup
// that ignores case, and stable aliases for host names DOS cannot show.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/internals.h"

namespace dos {
namespace {

constexpr std::string_view kDosPunctuation = "!#$%&'()-@^_`{}~";

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}
bool IsAsciiUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsAsciiLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsAsciiAlnum(char c) {
  return IsAsciiUpper(c) || IsAsciiLower(c) || (c >= '0' && c <= '9');
}

// FNV-1a: aliases must come out the same in every process, so no std::hash.
std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), IsAsciiUpper);
}
bool HasLower(std::string_view s) {
  return std::any_of(s.begin(), s.end(), IsAsciiLower);
}

bool IsDotOrDotDot(std::string_view s) {
  return s == "." || s == "..";
}

// Only letters, digits, "_" and "-" go into an alias: nothing a command line could read as
// punctuation.
std::string CleanAliasPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsAsciiAlnum(c)) {
      out += IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

void AliasParts(std::string_view host, std::string* base, std::string* ext) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  std::string_view b = host;
  std::string_view e;
  std::size_t dot = host.rfind('.');
  if (dot != std::string_view::npos) {
    b = host.substr(0, dot);
    e = host.substr(dot + 1);
  }
  *base = CleanAliasPart(b);
  if (base->empty()) base->push_back('_');
  *ext = CleanAliasPart(e);
  if (ext->size() > 3) ext->resize(3);
}

// "PREFIX~TAG.EXT", the tag `width` characters of 0-9 and A-Z taken from `number`.
std::string MakeAlias(const std::string& prefix, std::uint64_t number, int width,
                      const std::string& ext) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string tag(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, number /= 36)
    tag[static_cast<std::size_t>(i)] = kDigits[number % 36];
  std::string alias = prefix + "~" + tag;
  if (!ext.empty()) alias += "." + ext;
  return alias;
}

// Hands out aliases for one directory. Each host name gets "PREFIX~TAG.EXT" with a tag drawn
// from the name's own hash: three characters (46,656 tags for each four-character prefix)
// first, wider tags with shorter prefixes when a band fills. Another entry decides a name's
// alias only when both draw the same tag, so aliases hardly ever move when entries come and
// go beside them; such ties go by byte order, so the result depends on the directory only.
class AliasAllocator {
 public:
  explicit AliasAllocator(std::vector<std::uint64_t> stored_hashes)
      : stored_(std::move(stored_hashes)) {}

  std::string Assign(const std::string& host) {
    std::string base, ext;
    AliasParts(host, &base, &ext);
    std::uint64_t h = Fnv1a(host);
    for (int width = 3; width <= 6; ++width) {
      std::uint64_t count = 1;
      for (int i = 0; i < width; ++i) count *= 36;
      std::string prefix = base.substr(0, static_cast<std::size_t>(7 - width));
      std::uint64_t& used = used_[prefix + "." + ext + static_cast<char>('0' + width)];
      // A band nearly full costs many probes; a few tries, then the next, wider band.
      if (used * 8 >= count * 7) continue;
      for (std::uint64_t k = 0; k < kProbes; ++k) {
        std::uint64_t mixed = (h ^ (k * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
        std::string alias = MakeAlias(prefix, (mixed >> 16) % count, width, ext);
        std::uint64_t hash = Fnv1a(alias);
        if (Taken(hash)) continue;
        assigned_.insert(hash);
        ++used;
        return alias;
      }
    }
    return "";
  }

  // Keeps an alias handed out before, unless a stored name or a kept alias now holds it.
  bool Keep(const std::string& alias) {
    std::uint64_t hash = Fnv1a(alias);
    if (Taken(hash)) return false;
    assigned_.insert(hash);
    return true;
  }

 private:
  // By hash: a collision only moves an alias on to its next draw, the same in every process.
  bool Taken(std::uint64_t hash) const {
    return assigned_.count(hash) > 0 || std::binary_search(stored_.begin(), stored_.end(), hash);
  }

  static constexpr std::uint64_t kProbes = 16;
  std::vector<std::uint64_t> stored_;  // sorted hashes of the upper-case stored names
  std::unordered_set<std::uint64_t> assigned_;
  std::unordered_map<std::string, std::uint64_t> used_;
};

bool SameDirectory(const DirInfo& info, const struct stat& st) {
  return info.dev == st.st_dev && info.ino == st.st_ino && info.mtime.tv_sec == st.st_mtim.tv_sec &&
         info.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void Stamp(DirInfo* info, const struct stat& st) {
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->mtime = st.st_mtim;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Reads the directory once (twice when names share a spelling) and keeps only what the fast
// lookups cannot find by themselves. Entries that had an alias in `previous` keep it where they
// can, so a name this process has shown stays good while its entry exists; a fresh process
// gives the same directory the same aliases, since it hands them out in byte order.
std::shared_ptr<DirInfo> ScanDirectory(const std::string& host_dir, const struct stat& st,
                                       const DirInfo* previous) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(host_dir.c_str()));
  if (!dir) return nullptr;
  auto info = std::make_shared<DirInfo>();
  Stamp(info.get(), st);
  std::vector<std::uint64_t> hashes;
  std::vector<std::string> need_alias;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (IsDotOrDotDot(name)) continue;
    if (!IsValid83(name)) {
      need_alias.emplace_back(name);
      continue;
    }
    std::string upper = ToUpper(name);
    hashes.push_back(Fnv1a(upper));
    if (HasUpper(name) && HasLower(name)) info->host_by_upper[upper] = std::string(name);
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::uint64_t> shared;
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] && (shared.empty() || shared.back() != hashes[i])) {
      shared.push_back(hashes[i]);
    }
  }
  if (!shared.empty()) {
    // Several entries spell one DOS name: the first in byte order keeps it, the rest get
    // aliases.
    std::unordered_map<std::string, std::vector<std::string>> groups;
    rewinddir(dir.get());
    while (dirent* e = readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (IsDotOrDotDot(name) || !IsValid83(name)) continue;
      std::string upper = ToUpper(name);
      if (std::binary_search(shared.begin(), shared.end(), Fnv1a(upper))) {
        groups[upper].emplace_back(name);
      }
    }
    for (auto& [upper, names] : groups) {
      if (names.size() < 2) continue;
      std::sort(names.begin(), names.end());
      info->host_by_upper[upper] = names[0];
      info->shared_uppers.insert(upper);
      need_alias.insert(need_alias.end(), names.begin() + 1, names.end());
    }
  }
  std::sort(need_alias.begin(), need_alias.end());
  info->host_by_upper.reserve(info->host_by_upper.size() + need_alias.size());
  info->alias_by_host.reserve(need_alias.size());
  AliasAllocator allocator(std::move(hashes));
  std::vector<const std::string*> fresh;
  for (const std::string& name : need_alias) {
    if (previous) {
      auto it = previous->alias_by_host.find(name);
      if (it != previous->alias_by_host.end() && allocator.Keep(it->second)) {
        info->host_by_upper[it->second] = name;
        info->alias_by_host[name] = it->second;
        continue;
      }
    }
    fresh.push_back(&name);
  }
  for (const std::string* name : fresh) {
    std::string alias = allocator.Assign(*name);
    if (alias.empty()) continue;  // no alias left: DOS cannot see this entry
    info->host_by_upper[alias] = *name;
    info->alias_by_host[*name] = alias;
  }
  return info;
}

int CheckedLength(int drive, const std::vector<std::string>& components, std::size_t count,
                  bool trailing) {
  std::size_t length = 3;
  for (std::size_t i = 0; i < count; ++i) length += components[i].size() + (i ? 1 : 0);
  if (trailing && count > 0) ++length;
  (void)drive;
  return length > static_cast<std::size_t>(kMaxPath) ? kErrNameTooLong : kOk;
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

}  // namespace

bool IsDosNameChar(unsigned char c) {
  // Asked for every character of every name a search meets: a table, built once.
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; ++i) {
      char ch = static_cast<char>(i);
      t[i] = IsAsciiAlnum(ch) || kDosPunctuation.find(ch) != std::string_view::npos;
    }
    return t;
  }();
  return table[c];
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = IsAsciiLower(a[i]) ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = IsAsciiLower(b[i]) ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (IsAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (IsAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsValid83(std::string_view name) {
  if (name.empty() || IsDotOrDotDot(name)) return false;
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
  for (unsigned char c : base) {
    if (!IsDosNameChar(c)) return false;
  }
  for (unsigned char c : ext) {
    if (!IsDosNameChar(c)) return false;
  }
  return true;
}

int CheckComponent(std::string_view component) {
  if (IsValid83(component)) return kOk;
  std::size_t dot = component.find('.');
  std::string_view base = component.substr(0, dot);
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3) return kErrNameTooLong;
  return kErrPathNotFound;
}

std::array<char, 11> ToFcb(std::string_view name) {
  std::array<char, 11> fcb;
  fcb.fill(' ');
  if (IsDotOrDotDot(name)) {
    std::copy(name.begin(), name.end(), fcb.begin());
    return fcb;
  }
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, std::min<std::size_t>(dot, name.size()));
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  for (std::size_t i = 0; i < base.size() && i < 8; ++i) {
    fcb[i] = IsAsciiLower(base[i]) ? static_cast<char>(base[i] - 'a' + 'A') : base[i];
  }
  for (std::size_t i = 0; i < ext.size() && i < 3; ++i) {
    fcb[8 + i] = IsAsciiLower(ext[i]) ? static_cast<char>(ext[i] - 'a' + 'A') : ext[i];
  }
  return fcb;
}

bool ParsePatternFcb(std::string_view pattern, std::array<char, 11>* fcb) {
  fcb->fill(' ');
  std::size_t dot = pattern.find('.');
  std::string_view base = pattern.substr(0, std::min<std::size_t>(dot, pattern.size()));
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return false;
  // As DOS does: "*" fills the rest of its field with "?"; what follows it in the field is
  // ignored. A field longer than 8 or 3 characters is not cut: the pattern matches nothing.
  auto fill = [fcb](std::string_view part, std::size_t width, std::size_t offset) {
    std::size_t i = 0;
    for (char c : part) {
      if (c == '*') {
        for (; i < width; ++i) (*fcb)[offset + i] = '?';
        return true;
      }
      if (i >= width) return false;
      if (c != '?' && !IsDosNameChar(static_cast<unsigned char>(c))) return false;
      (*fcb)[offset + i++] = IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
  };
  return fill(base, 8, 0) && fill(ext, 3, 8);
}

bool FcbMatches(const std::array<char, 11>& name, const std::array<char, 11>& pattern) {
  for (std::size_t i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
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
    components->emplace_back(part);
  }
  *drive = d;
  return kOk;
}

// SplitFullPath, then the 64-character limit on the whole name.
static int SplitCheckedPath(const System& sys, std::string_view path, int* drive,
                            std::vector<std::string>* components, bool* trailing) {
  int rc = SplitFullPath(sys, path, drive, components, trailing);
  if (rc != kOk) return rc;
  if (CheckedLength(*drive, *components, components->size(), *trailing) != kOk) {
    return kErrNameTooLong;
  }
  return kOk;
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

std::string JoinHost(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string HostParent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HostBaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<DirInfo> GetDirInfo(System& sys, const std::string& host_dir) {
  SystemInternals& in = Internals(sys);
  struct stat st;
  auto it = in.dirs.find(host_dir);
  if (stat(host_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (it != in.dirs.end()) in.dirs.erase(it);
    return nullptr;
  }
  if (it != in.dirs.end() && SameDirectory(*it->second, st)) {
    it->second->last_used = it->second->checked_at = ++in.tick;
    return it->second;
  }
  std::shared_ptr<DirInfo> info =
      ScanDirectory(host_dir, st, it != in.dirs.end() ? it->second.get() : nullptr);
  if (!info) {
    if (it != in.dirs.end()) in.dirs.erase(it);
    return nullptr;
  }
  info->last_used = info->checked_at = ++in.tick;
  if (it != in.dirs.end()) {
    it->second = info;
    return info;
  }
  if (in.dirs.size() >= static_cast<std::size_t>(kCachedDirs)) {
    auto oldest = std::min_element(
        in.dirs.begin(), in.dirs.end(),
        [](const auto& a, const auto& b) { return a.second->last_used < b.second->last_used; });
    in.dirs.erase(oldest);
  }
  in.dirs.emplace(host_dir, info);
  return info;
}

std::string DisplayName(const DirInfo* info, const std::string& name) {
  if (info) {
    auto it = info->alias_by_host.find(name);
    if (it != info->alias_by_host.end()) return it->second;
  }
  if (IsValid83(name)) return name;
  // An entry that appeared after the last scan: its first alias, until a scan places it.
  std::string base, ext;
  AliasParts(name, &base, &ext);
  return MakeAlias(base.substr(0, 4), (Fnv1a(name) * 0xBF58476D1CE4E5B9ull >> 16) % (36 * 36 * 36),
                   3, ext);
}

bool LookupComponent(System& sys, const std::string& host_dir, std::string_view component,
                     std::string* host_name, struct stat* st, bool* via_alias) {
  *via_alias = false;
  if (lstat(JoinHost(host_dir, component).c_str(), st) == 0) {
    *host_name = std::string(component);
    return true;
  }
  // The all-upper spelling comes first in byte order among all spellings of a name, so when
  // it exists it owns the name and no scan is needed.
  std::string upper = ToUpper(component);
  if (upper != component && lstat(JoinHost(host_dir, upper).c_str(), st) == 0) {
    *host_name = upper;
    return true;
  }
  std::shared_ptr<DirInfo> info = GetDirInfo(sys, host_dir);
  if (info) {
    auto it = info->host_by_upper.find(upper);
    if (it != info->host_by_upper.end() && lstat(JoinHost(host_dir, it->second).c_str(), st) == 0) {
      *host_name = it->second;
      *via_alias = info->alias_by_host.count(it->second) > 0;
      return true;
    }
  }
  std::string lower = ToLower(component);
  if (lower != component && lower != upper && lstat(JoinHost(host_dir, lower).c_str(), st) == 0) {
    if (!info || info->alias_by_host.count(lower) == 0) {
      *host_name = lower;
      return true;
    }
  }
  return false;
}

int ResolveDirectory(System& sys, int drive, const std::vector<std::string>& components,
                     std::size_t count, std::string* host_dir) {
  std::string dir = sys.drive_root[drive];
  struct stat st;
  // Fast path: every component spelled as the host stores it.
  std::string direct = dir;
  for (std::size_t i = 0; i < count; ++i) direct = JoinHost(direct, components[i]);
  if (stat(direct.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *host_dir = std::move(direct);
    return kOk;
  }
  if (count == 0) return kErrPathNotFound;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    bool via_alias;
    if (!LookupComponent(sys, dir, components[i], &name, &st, &via_alias)) {
      return kErrPathNotFound;
    }
    dir = JoinHost(dir, name);
    if (S_ISLNK(st.st_mode) && stat(dir.c_str(), &st) != 0) return kErrPathNotFound;
    if (!S_ISDIR(st.st_mode)) return kErrPathNotFound;
  }
  *host_dir = std::move(dir);
  return kOk;
}

int ResolvePath(System& sys, std::string_view path, std::string* host_path) {
  struct stat st;
  bool exists;
  return ResolvePathStat(sys, path, host_path, &st, &exists);
}

int ResolvePathStat(System& sys, std::string_view path, std::string* host_path, struct stat* st,
                    bool* exists) {
  *exists = false;
  int drive;
  std::vector<std::string> components;
  bool trailing;
  int rc = SplitCheckedPath(sys, path, &drive, &components, &trailing);
  if (rc != kOk) return rc;
  for (const std::string& c : components) {
    rc = CheckComponent(c);
    if (rc != kOk) return rc;
  }
  const std::string& root = sys.drive_root[drive];
  if (components.empty()) {
    *host_path = root;
    *exists = lstat(root.c_str(), st) == 0;
    return kOk;
  }
  if (RecentEntry(sys, DosDirKey(drive, components, components.size() - 1), components.back(),
                  host_path, st)) {
    *exists = true;
    return kOk;
  }
  std::string parent = root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) parent = JoinHost(parent, components[i]);
  std::string direct = JoinHost(parent, components.back());
  int fd = SearchFd(sys, parent);
  if ((fd >= 0 ? fstatat(fd, components.back().c_str(), st, AT_SYMLINK_NOFOLLOW)
               : lstat(direct.c_str(), st)) == 0) {
    *host_path = std::move(direct);
    *exists = true;
    return kOk;
  }
  std::string dir;
  rc = ResolveDirectory(sys, drive, components, components.size() - 1, &dir);
  if (rc != kOk) return rc;
  std::string name;
  bool via_alias;
  *exists = LookupComponent(sys, dir, components.back(), &name, st, &via_alias);
  if (!*exists) name = components.back();  // not there: named as given, so it can be created
  *host_path = JoinHost(dir, name);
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
  std::string dir = root;
  std::string out;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string shown;
    // A valid name without lower-case letters is its own DOS name: no spelling of it sorts
    // before it. Others need the directory's knowledge.
    if (IsValid83(part) && !HasLower(part)) {
      shown = part;
    } else {
      std::shared_ptr<DirInfo> info = GetDirInfo(sys, dir);
      shown = DisplayName(info.get(), part);
    }
    if (shown.empty()) return kErrPathNotFound;
    if (!out.empty()) out += '\\';
    out += shown;
    dir = JoinHost(dir, part);
  }
  *dos_tail = std::move(out);
  return kOk;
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

DirChange BeginDirChange(System& sys, const std::string& host_dir) {
  DirChange change;
  SystemInternals& in = Internals(sys);
  auto it = in.dirs.find(host_dir);
  if (it == in.dirs.end()) return change;
  change.info = it->second;
  change.was_current = change.info->checked_at == in.tick;
  return change;
}

void EndDirChange(System& sys, const std::string& host_dir, const DirChange& change,
                  std::string_view removed, std::string_view added) {
  if (!change.info) return;
  SystemInternals& in = Internals(sys);
  auto it = in.dirs.find(host_dir);
  bool cached = it != in.dirs.end() && it->second == change.info;
  bool keep = cached && change.was_current;
  DirInfo& info = *change.info;
  if (keep && !removed.empty()) {
    std::string name(removed);
    auto alias = info.alias_by_host.find(name);
    if (alias != info.alias_by_host.end()) {
      info.host_by_upper.erase(alias->second);
      info.alias_by_host.erase(alias);
    } else if (IsValid83(name)) {
      std::string upper = ToUpper(name);
      if (info.shared_uppers.count(upper)) {
        keep = false;  // another spelling takes the name over: needs a scan
      } else if (auto h = info.host_by_upper.find(upper);
                 h != info.host_by_upper.end() && h->second == name) {
        info.host_by_upper.erase(h);
      }
    }
  }
  if (keep && !added.empty()) {
    std::string name(added);
    struct stat st;
    std::string upper = ToUpper(name);
    std::string lower = ToLower(name);
    if (!IsValid83(name) || info.host_by_upper.count(upper) ||
        (upper != name && lstat(JoinHost(host_dir, upper).c_str(), &st) == 0) ||
        (lower != name && lstat(JoinHost(host_dir, lower).c_str(), &st) == 0)) {
      keep = false;  // needs an alias or shares its name: a scan places it
    } else if (HasUpper(name) && HasLower(name)) {
      info.host_by_upper[upper] = name;
    }
  }
  // Otherwise the entry stays as it is: its time no longer matches, so the next lookup that
  // needs it scans again, keeping the aliases it has shown.
  struct stat st;
  if (keep && stat(host_dir.c_str(), &st) == 0) Stamp(&info, st);
}

}  // namespace dos
