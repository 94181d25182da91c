// The alias table: the DOS name of every host entry of a directory (its own name when it is a
// valid 8.3 name, else an alias such as MYLONG~3.ZIP), built from a listing, and the cache of
// the tables of the directories looked at lately, which lookups go through.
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
namespace {

// FNV-1a: aliases must come out the same in every process, so no std::hash.
std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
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
std::shared_ptr<AliasTable> BuildAliasTable(int dirfd, const Listing& l) {
  auto k = std::make_shared<AliasTable>();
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
        name, AliasTable::Known{probe[i] == 0 ? std::string(name) : text, l.entries[i].ino});
    k->host_by_dos.emplace(text, name);
  }
  return k;
}

}  // namespace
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

std::shared_ptr<AliasTable> CacheAliasTable(System& sys, int dirfd, const Listing& listing,
                                            const struct stat& dir_st) {
  SystemInternals& in = Internals(sys);
  std::shared_ptr<AliasTable> k = BuildAliasTable(dirfd, listing);
  k->dev = dir_st.st_dev;
  k->ino = dir_st.st_ino;
  k->last_used = ++in.tick;
  auto key = std::make_pair(dir_st.st_dev, dir_st.st_ino);
  auto it = in.alias_cache.find(key);
  if (it != in.alias_cache.end()) {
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
  if (in.alias_cache.size() >= static_cast<std::size_t>(kAliasCacheDirs)) {
    auto oldest = std::min_element(
        in.alias_cache.begin(), in.alias_cache.end(),
        [](const auto& a, const auto& b) { return a.second->last_used < b.second->last_used; });
    in.alias_cache.erase(oldest);
  }
  in.alias_cache.emplace(key, k);
  return k;
}

std::shared_ptr<AliasTable> CachedAliasTable(System& sys, int dirfd, const struct stat* dir_st,
                                             bool relist) {
  SystemInternals& in = Internals(sys);
  struct stat st;
  if (!relist && dir_st) {
    auto it = in.alias_cache.find(std::make_pair(dir_st->st_dev, dir_st->st_ino));
    if (it != in.alias_cache.end()) {
      it->second->last_used = ++in.tick;
      return it->second;
    }
  }
  // A listing needs the directory's status as it is now, not as it was opened.
  if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (!relist) {
    auto it = in.alias_cache.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != in.alias_cache.end()) {
      it->second->last_used = ++in.tick;
      return it->second;
    }
  }
  Listing listing;
  if (!ReadListing(dirfd, &listing)) return nullptr;
  return CacheAliasTable(sys, dirfd, listing, st);
}

void ForgetEntry(System& sys, int dirfd, const struct stat* dir_st, const std::string& name) {
  SystemInternals& in = Internals(sys);
  if (in.alias_cache.empty()) return;
  struct stat own;
  if (!dir_st) {
    if (fstat(dirfd, &own) != 0) return;
    dir_st = &own;
  }
  auto it = in.alias_cache.find(std::make_pair(dir_st->st_dev, dir_st->st_ino));
  if (it == in.alias_cache.end()) return;
  AliasTable& k = *it->second;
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
    std::shared_ptr<AliasTable> k = CachedAliasTable(sys, dirfd, dir_st, pass == 1);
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
    std::shared_ptr<AliasTable> k = CachedAliasTable(sys, dirfd, nullptr, pass == 1);
    if (!k) return "";
    auto it = k->by_host.find(name);
    if (it != k->by_host.end()) return it->second.dos;
  }
  return "";
}
}  // namespace dos
