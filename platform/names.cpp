// DOS names on a POSIX host: 8.3 checks, full DOS names, the DOS names of host entries with
// aliases that never move, and DOS paths resolved on directory descriptors, never through a
// link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

namespace {

// Each entry that cannot be shown as stored draws its alias from a fixed sequence of its own:
// three-character tags first (46,656 for each four-character prefix), then wider tags behind
// shorter prefixes, so even a directory of very many similar names finds room.
constexpr int kAliasProbes = 32;

}  // namespace

std::string AliasProbe(std::string_view host, int k) {
  std::string base, ext;
  AliasParts(host, &base, &ext);
  int width = 3 + k / 8;
  std::uint64_t count = 1;
  for (int i = 0; i < width; ++i) count *= 36;
  std::uint64_t mixed = (Fnv1a(host) ^ (static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull)) *
                        0xBF58476D1CE4E5B9ull;
  return MakeAlias(base.substr(0, static_cast<std::size_t>(7 - width)), (mixed >> 16) % count,
                   width, ext);
}

namespace {

// A hash of the upper-case form of `name` (FNV-1a), without building that form.
std::uint64_t UpperHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    if (IsAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// When an entry came into being: its birth time where the file system keeps one, else its
// last status change; then its inode number. An entry that is gone counts as the youngest.
struct Birth {
  std::int64_t sec = INT64_MAX;
  std::int64_t nsec = INT64_MAX;
  std::uint64_t ino = UINT64_MAX;
  auto operator<=>(const Birth&) const = default;
};

Birth BirthOf(int dirfd, const char* name) {
  struct statx sx;
  Birth b;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_BTIME | STATX_CTIME | STATX_INO, &sx) != 0) {
    return b;
  }
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  b.sec = t.tv_sec;
  b.nsec = t.tv_nsec;
  b.ino = sx.stx_ino;
  return b;
}

// Gives every listed entry its DOS name. An entry claims its own name first when that is a
// valid 8.3 name and no device name, then the aliases of its sequence; where two entries
// claim one name, the one born first holds it and the other tries its next. The outcome is
// the same as handing names out in order of birth, so an entry that arrives later can never
// take a name from one that was there before it, in this process or any other. Births are
// read only for entries that meet a rival, so a directory of plain names reads none.
std::shared_ptr<DirKnowledge> BuildKnowledge(int dirfd, const Listing& l) {
  auto k = std::make_shared<DirKnowledge>();
  const std::size_t n = l.entries.size();
  std::vector<int> probe(n, 0);  // 0: the entry's own name; p >= 1: alias p - 1
  std::vector<Birth> births(n);
  std::vector<bool> have_birth(n, false);
  auto birth = [&](std::uint32_t i) -> const Birth& {
    if (!have_birth[i]) {
      births[i] = BirthOf(dirfd, l.name(l.entries[i]));
      have_birth[i] = true;
    }
    return births[i];
  };
  auto older = [&](std::uint32_t a, std::uint32_t b) {
    const Birth& x = birth(a);
    const Birth& y = birth(b);
    if (x != y) return x < y;
    return std::strcmp(l.name(l.entries[a]), l.name(l.entries[b])) < 0;
  };
  auto claim = [&](std::uint32_t i) -> std::string {
    const char* name = l.name(l.entries[i]);
    if (probe[i] == 0) return ToUpper(name);
    if (probe[i] > kAliasProbes) return "";
    return AliasProbe(name, probe[i] - 1);
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name = l.name(l.entries[i]);
    if (!IsValid83(name) || IsDeviceName(name)) probe[i] = 1;
  }
  std::unordered_map<std::string, std::uint32_t> holder;
  holder.reserve(n);
  std::vector<std::uint32_t> pending(n);
  for (std::size_t i = 0; i < n; ++i) pending[i] = static_cast<std::uint32_t>(n - 1 - i);
  while (!pending.empty()) {
    std::uint32_t i = pending.back();
    pending.pop_back();
    for (;;) {
      std::string text = claim(i);
      if (text.empty()) break;  // no name left: DOS cannot see this entry
      auto [it, inserted] = holder.try_emplace(std::move(text), i);
      if (inserted) break;
      std::uint32_t j = it->second;
      if (older(i, j)) {
        it->second = i;
        ++probe[j];
        pending.push_back(j);
        break;
      }
      ++probe[i];
    }
  }
  k->host_by_dos.reserve(holder.size());
  k->by_host.reserve(holder.size());
  for (auto& [text, i] : holder) {
    const char* name = l.name(l.entries[i]);
    k->by_host.emplace(
        name, DirKnowledge::Known{probe[i] == 0 ? std::string(name) : text, l.entries[i].ino});
    k->host_by_dos.emplace(text, name);
  }
  return k;
}

}  // namespace

bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() == 3) {
    for (std::string_view device : {"NUL", "CON", "AUX", "PRN"}) {
      if (EqualNoCase(base, device)) return true;
    }
    return false;
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
    return EqualNoCase(base.substr(0, 3), "COM") || EqualNoCase(base.substr(0, 3), "LPT");
  }
  return false;
}

bool ReadListing(int fd, Listing* l) {
  l->names.clear();
  l->entries.clear();
  l->plain = true;
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  std::vector<std::uint64_t> uppers;  // hashes of the names' upper-case forms
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      std::string_view name = d->d_name;
      if (IsDotOrDotDot(name)) continue;
      if (l->names.size() + name.size() + 1 > UINT32_MAX) {
        errno = ENOMEM;
        return false;
      }
      l->entries.push_back({static_cast<std::uint32_t>(l->names.size()), d->d_type, d->d_ino});
      l->names.insert(l->names.end(), name.begin(), name.end());
      l->names.push_back('\0');
      if (!l->plain) continue;
      if (IsValid83(name) && !IsDeviceName(name)) {
        uppers.push_back(UpperHash(name));
      } else {
        l->plain = false;
      }
    }
  }
  if (l->plain) {
    // Two spellings of one name (or a rare hash tie, which only costs the alias pass).
    std::sort(uppers.begin(), uppers.end());
    l->plain = std::adjacent_find(uppers.begin(), uppers.end()) == uppers.end();
  }
  return true;
}

std::shared_ptr<DirKnowledge> LearnListing(System& sys, int dirfd, const Listing& listing,
                                           const struct stat& dir_st) {
  SystemInternals& in = Internals(sys);
  std::shared_ptr<DirKnowledge> k = BuildKnowledge(dirfd, listing);
  k->dev = dir_st.st_dev;
  k->ino = dir_st.st_ino;
  k->last_used = ++in.tick;
  auto key = std::make_pair(dir_st.st_dev, dir_st.st_ino);
  auto it = in.known.find(key);
  if (it != in.known.end()) {
    // An alias this process has shown goes on reaching its entry even where an entry that
    // went has let the entry's sequence fall back to an earlier name.
    for (const auto& [host, old] : it->second->by_host) {
      auto now = k->by_host.find(host);
      if (now == k->by_host.end() || now->second.ino != old.ino) continue;
      if (now->second.dos != old.dos) k->host_by_dos.try_emplace(ToUpper(old.dos), host);
    }
    it->second = k;
    return k;
  }
  if (in.known.size() >= static_cast<std::size_t>(kKnownDirs)) {
    auto oldest = std::min_element(
        in.known.begin(), in.known.end(),
        [](const auto& a, const auto& b) { return a.second->last_used < b.second->last_used; });
    in.known.erase(oldest);
  }
  in.known.emplace(key, k);
  return k;
}

std::shared_ptr<DirKnowledge> KnowDirectory(System& sys, int dirfd, const struct stat* dir_st,
                                            bool relist) {
  SystemInternals& in = Internals(sys);
  struct stat st;
  if (!relist && dir_st) {
    auto it = in.known.find(std::make_pair(dir_st->st_dev, dir_st->st_ino));
    if (it != in.known.end()) {
      it->second->last_used = ++in.tick;
      return it->second;
    }
  }
  // A listing needs the directory's status as it is now, not as it was opened.
  if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (!relist) {
    auto it = in.known.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != in.known.end()) {
      it->second->last_used = ++in.tick;
      return it->second;
    }
  }
  Listing listing;
  if (!ReadListing(dirfd, &listing)) return nullptr;
  return LearnListing(sys, dirfd, listing, st);
}

void ForgetEntry(System& sys, int dirfd, const struct stat* dir_st, const std::string& name) {
  SystemInternals& in = Internals(sys);
  if (in.known.empty()) return;
  struct stat own;
  if (!dir_st) {
    if (fstat(dirfd, &own) != 0) return;
    dir_st = &own;
  }
  auto it = in.known.find(std::make_pair(dir_st->st_dev, dir_st->st_ino));
  if (it == in.known.end()) return;
  DirKnowledge& k = *it->second;
  auto entry = k.by_host.find(name);
  if (entry == k.by_host.end()) return;
  auto dos = k.host_by_dos.find(ToUpper(entry->second.dos));
  if (dos != k.host_by_dos.end() && dos->second == name) k.host_by_dos.erase(dos);
  k.by_host.erase(entry);  // a name kept from before no longer counts without it
}

bool LookupEntry(System& sys, int dirfd, const struct stat* dir_st, std::string_view component,
                 std::string* host_name, struct stat* st) {
  if (IsDeviceName(component)) return false;  // a device, in every directory
  std::string name(component);
  if (!IsValid83(component)) {
    // No entry is shown under such a name: only the host name spelled exactly means it.
    if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *host_name = std::move(name);
    return true;
  }
  std::string upper = ToUpper(component);
  for (int pass = 0; pass < 2; ++pass) {
    std::shared_ptr<DirKnowledge> k = KnowDirectory(sys, dirfd, dir_st, pass == 1);
    if (!k) return false;
    auto it = k->host_by_dos.find(upper);
    if (it != k->host_by_dos.end()) {
      const std::string& host = it->second;
      auto known = k->by_host.find(host);
      if (fstatat(dirfd, host.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && known != k->by_host.end()) {
        // The first lookup pins the entry's inode as its status gives it (a listing's differs
        // at a mount point); a later one that finds another inode under the name has found a
        // newcomer, whose claim a fresh listing decides.
        std::uint64_t ino = static_cast<std::uint64_t>(st->st_ino);
        if (!known->second.pinned) {
          known->second.ino = ino;
          known->second.pinned = true;
        }
        if (known->second.ino == ino) {
          *host_name = host;
          return true;
        }
      }
      continue;  // the entry went: a fresh listing tells who holds the name now
    }
  }
  return false;
}

std::string ShownNameOf(System& sys, int dirfd, const std::string& name) {
  for (int pass = 0; pass < 2; ++pass) {
    std::shared_ptr<DirKnowledge> k = KnowDirectory(sys, dirfd, nullptr, pass == 1);
    if (!k) return "";
    auto it = k->by_host.find(name);
    if (it != k->by_host.end()) return it->second.dos;
  }
  return "";
}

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

namespace {

// The error for a component that names nothing: a name DOS could not have, or path not found.
int MissingComponent(std::string_view component) {
  int rc = CheckComponent(component);
  return rc != kOk ? rc : kErrPathNotFound;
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
    if (!LookupEntry(sys, dir.get(), &dir.st, components[i], &name, &st)) {
      return MissingComponent(components[i]);
    }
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
