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
#include <memory>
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
      out += AsciiUpper(c);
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

// Each entry that cannot be shown as stored draws its alias from a fixed sequence of its own:
// first kHashedProbes tags taken from a hash of its host name (three characters, 46,656 for
// each four-character prefix, then wider behind shorter prefixes), so similar names rarely
// meet; then every tag of one to seven characters in turn ("MYLONG~0" to "~ZZZZZZZ", some
// 80 billion names), more than any file system lets one directory hold. So the search for a
// free name never gives up, whatever names an uploader chose beside the entry.
constexpr std::uint64_t kHashedProbes = 32;

// What every alias of one host name is made from: worked out once per name, since a name
// that meets rivals draws several aliases in turn.
struct AliasSeed {
  char base[6] = {};  // no alias takes more of it
  char ext[3] = {};
  std::uint8_t base_len = 0, ext_len = 0;
  bool made = false;
  std::uint64_t hash = 0;
};

AliasSeed SeedOf(std::string_view host) {
  std::string base, ext;
  AliasParts(host, &base, &ext);
  AliasSeed seed;
  seed.base_len = static_cast<std::uint8_t>(std::min<std::size_t>(base.size(), sizeof seed.base));
  std::memcpy(seed.base, base.data(), seed.base_len);
  seed.ext_len = static_cast<std::uint8_t>(ext.size());  // at most 3
  std::memcpy(seed.ext, ext.data(), seed.ext_len);
  seed.hash = Fnv1a(host);
  seed.made = true;
  return seed;
}

// "PREFIX~TAG.EXT" into `out` (room for 12), the prefix at most 7 - `width` characters of the
// base and the tag `width` characters of 0-9 and A-Z taken from `number`; returns its length.
std::size_t MakeAlias(const AliasSeed& seed, std::uint64_t number, int width, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::size_t len = std::min<std::size_t>(seed.base_len, static_cast<std::size_t>(7 - width));
  std::memcpy(out, seed.base, len);
  out[len++] = '~';
  for (int i = width - 1; i >= 0; --i, number /= 36) {
    out[len + static_cast<std::size_t>(i)] = kDigits[number % 36];
  }
  len += static_cast<std::size_t>(width);
  if (seed.ext_len > 0) {
    out[len++] = '.';
    std::memcpy(out + len, seed.ext, seed.ext_len);
    len += seed.ext_len;
  }
  return len;
}

// The `k`-th alias of the seed's sequence into `out` (room for 12): its length, 0 past the end.
std::size_t ProbeOf(const AliasSeed& seed, std::uint64_t k, char* out) {
  if (k < kHashedProbes) {
    int width = 3 + static_cast<int>(k / 8);
    std::uint64_t count = 1;
    for (int i = 0; i < width; ++i) count *= 36;
    std::uint64_t mixed = (seed.hash ^ (k * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return MakeAlias(seed, (mixed >> 16) % count, width, out);
  }
  std::uint64_t n = k - kHashedProbes;
  std::uint64_t count = 1;
  for (int width = 1; width <= 7; ++width) {
    count *= 36;
    if (n < count) return MakeAlias(seed, n, width, out);
    n -= count;
  }
  return 0;
}

}  // namespace

std::string AliasProbe(std::string_view host, std::uint64_t k) {
  char text[12];
  return std::string(text, ProbeOf(SeedOf(host), k, text));
}

namespace {

// A hash of the upper-case form of `name` (FNV-1a), without building that form.
std::uint64_t UpperHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(AsciiUpper(c));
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

// A DOS name (at most 8 + 1 + 3 characters) packed into two words, zero padded; longer text
// never reaches the table.
struct PackedName {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const PackedName&) const = default;
};

bool Pack(std::string_view text, PackedName* out) {
  if (text.empty() || text.size() > 16) return false;
  char bytes[16] = {};
  std::memcpy(bytes, text.data(), text.size());
  std::memcpy(&out->lo, bytes, 8);
  std::memcpy(&out->hi, bytes + 8, 8);
  return true;
}

std::string Unpack(const PackedName& name) {
  char bytes[16];
  std::memcpy(bytes, &name.lo, 8);
  std::memcpy(bytes + 8, &name.hi, 8);
  return std::string(bytes, strnlen(bytes, sizeof bytes));
}

// Which entry holds each DOS name while the names are handed out: an open-addressing table
// sized once for every name it can hold, since a large directory's contests probe it many
// times per entry.
class NameHolders {
 public:
  explicit NameHolders(std::size_t most) {
    std::size_t size = 16;
    shift_ = 60;
    while (size < most * 2) {
      size *= 2;
      --shift_;
    }
    slots_.resize(size);
    mask_ = size - 1;
  }
  // The holder of `name`, made `who` when it had none (then `*made` is set).
  std::uint32_t& Claim(const PackedName& name, std::uint32_t who, bool* made) {
    // The top bits of the product, which every byte of the name reaches.
    std::uint64_t h = (name.lo ^ (name.hi * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    for (std::size_t at = static_cast<std::size_t>(h >> shift_);; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot = {name, who, true};
        *made = true;
        return slot.holder;
      }
      if (slot.name == name) {
        *made = false;
        return slot.holder;
      }
    }
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.name, slot.holder);
    }
  }

 private:
  struct Slot {
    PackedName name;
    std::uint32_t holder = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 60;
};

// A name the ledger holds for an entry that is gone: no newcomer takes it.
constexpr std::uint32_t kHeldForGone = UINT32_MAX;

// How host entry `host` shows the DOS name `dos` it holds: as stored when that is its own
// name, else the alias.
std::string ShownAs(const char* host, const std::string& dos) {
  return IsValid83(host) && !IsDeviceName(host) && EqualNoCase(host, dos) ? std::string(host) : dos;
}

// Gives every listed entry its DOS name. An entry the ledger has a name for keeps it, and
// every name the ledger holds for an entry that is gone stays out of reach; so a name never
// moves, whatever was created, deleted, renamed or rewritten since it was handed out. Every
// other entry (one this check has not seen yet) claims its own name first when that is a
// valid 8.3 name and no device name, then the aliases of its sequence; where two such
// entries claim one name, the one born first holds it and the other tries its next (the
// same outcome as handing names out in order of birth, whatever the listing's order, so
// processes that list at once agree). Births are read only for entries that meet a rival.
// The names handed out here go into the ledger.
std::shared_ptr<AliasTable> BuildAliasTable(int dirfd, const Listing& l, LedgerHold& ledger,
                                            const LedgerKey& key, std::vector<std::string>* shown) {
  auto k = std::make_shared<AliasTable>();
  const LedgerDir* recorded = ledger.Find(key);
  const std::size_t n = l.entries.size();
  std::vector<std::uint64_t> probe(n, 0);  // 0: the entry's own name; p >= 1: alias p - 1
  std::vector<bool> fixed(n, false);       // its name comes from the ledger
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
  if (shown) shown->assign(n, std::string());
  std::vector<AliasSeed> seeds(n);
  // The name entry `i` claims now into `name`; false past the end of its sequence.
  auto claim = [&](std::uint32_t i, PackedName* name) {
    const char* host = l.name(l.entries[i]);
    if (probe[i] == 0) return Pack(ToUpper(host), name);  // a valid 8.3 name: 12 at most
    if (!seeds[i].made) seeds[i] = SeedOf(host);
    char text[12];
    std::size_t len = ProbeOf(seeds[i], probe[i] - 1, text);
    return len > 0 && Pack(std::string_view(text, len), name);
  };
  NameHolders holder(n + (recorded ? recorded->host_by_dos.size() : 0));
  std::vector<std::uint32_t> pending;
  pending.reserve(n);
  std::string host;
  PackedName packed;
  bool made;
  std::vector<std::pair<std::string, std::uint32_t>> unpacked;
  for (std::size_t i = n; i-- > 0;) {
    const char* name = l.name(l.entries[i]);
    if (recorded) {
      host.assign(name);
      if (const std::string* dos = recorded->NameOf(host)) {
        if (Pack(*dos, &packed)) {
          holder.Claim(packed, static_cast<std::uint32_t>(i), &made);
        } else {
          unpacked.emplace_back(*dos, static_cast<std::uint32_t>(i));  // none can contest it
        }
        fixed[i] = true;
        continue;
      }
    }
    std::string_view view = name;
    if (!IsValid83(view) || IsDeviceName(view)) probe[i] = 1;
    pending.push_back(static_cast<std::uint32_t>(i));
  }
  if (recorded) {
    // A recorded name too long to be claimed by any entry needs no holding.
    for (const auto& [dos, gone] : recorded->host_by_dos) {
      if (Pack(dos, &packed)) holder.Claim(packed, kHeldForGone, &made);
    }
  }
  while (!pending.empty()) {
    std::uint32_t i = pending.back();
    pending.pop_back();
    for (;;) {
      if (!claim(i, &packed)) break;  // past the end of its sequence: DOS cannot see it
      std::uint32_t& j = holder.Claim(packed, i, &made);
      if (made) break;
      if (j != kHeldForGone && !fixed[j] && older(i, j)) {
        std::uint32_t loser = j;
        j = i;
        ++probe[loser];
        pending.push_back(loser);
        break;
      }
      ++probe[i];
    }
  }
  k->host_by_dos.reserve(n);
  k->by_host.reserve(n);
  std::size_t fresh = static_cast<std::size_t>(std::count(fixed.begin(), fixed.end(), false));
  if (fresh > 0) ledger.Reserve(key, fresh);
  auto give = [&](std::string text, std::uint32_t i) {
    const char* name = l.name(l.entries[i]);
    if (!fixed[i]) ledger.Record(key, name, text);
    std::string as = ShownAs(name, text);
    if (shown) (*shown)[i] = as;
    k->by_host.emplace(name, AliasTable::Known{std::move(as), l.entries[i].ino});
    k->host_by_dos.emplace(std::move(text), name);
  };
  holder.ForEach([&](const PackedName& text, std::uint32_t i) {
    if (i != kHeldForGone) give(Unpack(text), i);
  });
  for (auto& [text, i] : unpacked) give(std::move(text), i);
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

namespace {

std::shared_ptr<AliasTable> CacheBuiltTable(System& sys, int dirfd, const Listing& listing,
                                            const struct stat& dir_st, LedgerHold& ledger,
                                            const LedgerKey& ledger_key,
                                            std::vector<std::string>* shown = nullptr) {
  SystemInternals& in = Internals(sys);
  std::shared_ptr<AliasTable> k = BuildAliasTable(dirfd, listing, ledger, ledger_key, shown);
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

}  // namespace

std::shared_ptr<AliasTable> CacheAliasTable(System& sys, int dirfd, const Listing& listing,
                                            const struct stat& dir_st) {
  LedgerHold ledger;
  return CacheBuiltTable(sys, dirfd, listing, dir_st, ledger, LedgerKeyOf(dirfd, dir_st));
}

std::shared_ptr<AliasTable> SearchAliases(System& sys, int dirfd, const Listing& listing,
                                          const struct stat& dir_st,
                                          std::vector<std::string>* shown) {
  LedgerHold ledger;
  LedgerKey key = LedgerKeyOf(dirfd, dir_st);
  if (listing.plain) {
    // Every entry an 8.3 name of its own, no two alike: each keeps that name unless the
    // ledger says otherwise (a name held for an entry that went, an alias recorded before).
    const LedgerDir* recorded = ledger.Find(key);
    bool as_stored = true;
    std::vector<std::pair<std::string, std::string>> fresh;
    std::string host;
    for (const ListedEntry& e : listing.entries) {
      host.assign(listing.name(e));
      std::string upper = ToUpper(host);
      if (recorded) {
        if (const std::string* dos = recorded->NameOf(host)) {
          if (*dos == upper) continue;
          as_stored = false;
          break;
        }
        if (recorded->host_by_dos.count(upper)) {
          as_stored = false;
          break;
        }
      }
      fresh.emplace_back(std::move(host), std::move(upper));
    }
    if (as_stored) {
      for (const auto& [name, dos] : fresh) ledger.Record(key, name, dos);
      return nullptr;
    }
  }
  return CacheBuiltTable(sys, dirfd, listing, dir_st, ledger, key, shown);
}

void ClaimCreatedName(System& sys, int dirfd, const std::string& host) {
  if (!IsValid83(host) || IsDeviceName(host)) return;
  struct stat dir_st;
  if (fstat(dirfd, &dir_st) != 0) return;
  {
    LedgerHold ledger;
    ledger.Record(LedgerKeyOf(dirfd, dir_st), host, ToUpper(host));
  }
  // What this process knew of the directory no longer holds: the next lookup lists it anew.
  Internals(sys).alias_cache.erase(std::make_pair(dir_st.st_dev, dir_st.st_ino));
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
