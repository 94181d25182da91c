#include "tools/scan/parts.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "tools/zip/zipformat.h"

namespace scanfront {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest Sha256(const void* data, std::size_t size) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// The compressed streams read, around an archive or as a file of their own.
void SupportStreamFilters(archive* r) {
  archive_read_support_filter_gzip(r);
  archive_read_support_filter_bzip2(r);
  archive_read_support_filter_xz(r);
  archive_read_support_filter_lzma(r);
  archive_read_support_filter_lzip(r);
  archive_read_support_filter_zstd(r);
  archive_read_support_filter_compress(r);
}

// The containers read as archives of members.
Archive NewArchiveReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive* r = a.get();
  archive_read_support_format_zip(r);
  archive_read_support_format_7zip(r);
  archive_read_support_format_rar(r);
  archive_read_support_format_rar5(r);
  archive_read_support_format_cab(r);
  archive_read_support_format_lha(r);
  archive_read_support_format_iso9660(r);
  archive_read_support_format_tar(r);
  archive_read_support_format_cpio(r);
  archive_read_support_format_ar(r);
  archive_read_support_format_xar(r);
  archive_read_support_format_warc(r);
  SupportStreamFilters(r);
  return a;
}

// A compressed stream of one file, the stream itself the one member.
Archive NewStreamReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive* r = a.get();
  archive_read_support_format_raw(r);
  SupportStreamFilters(r);
  return a;
}

// The name a reason gives the container: its format, or its compression for a stream.
std::string ContainerName(archive* a) {
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      return "zip";
    case ARCHIVE_FORMAT_7ZIP:
      return "7z";
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5:
      return "RAR";
    case ARCHIVE_FORMAT_CAB:
      return "CAB";
    case ARCHIVE_FORMAT_LHA:
      return "LHA";
    case ARCHIVE_FORMAT_ISO9660:
      return "ISO 9660";
    case ARCHIVE_FORMAT_TAR:
      return "tar";
    case ARCHIVE_FORMAT_CPIO:
      return "cpio";
    case ARCHIVE_FORMAT_AR:
      return "ar";
    case ARCHIVE_FORMAT_XAR:
      return "xar";
    case ARCHIVE_FORMAT_WARC:
      return "WARC";
    default:
      break;
  }
  for (int i = 0; i < archive_filter_count(a); ++i) {
    int code = archive_filter_code(a, i);
    if (code != ARCHIVE_FILTER_NONE) {
      const char* name = archive_filter_name(a, i);
      return std::string(name != nullptr ? name : "compressed") + " stream";
    }
  }
  return "archive";
}

// The compression a stream that failed to open begins with, by its mark.
std::string StreamName(const unsigned char* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size < 6 ? size : 6);
  if (head.starts_with("\x1F\x8B")) return "gzip stream";
  if (head.starts_with("\x1F\x9D")) return "compress stream";
  if (head.starts_with("BZh")) return "bzip2 stream";
  if (head.starts_with("\xFD"
                       "7zXZ"))
    return "xz stream";
  if (head.starts_with("LZIP")) return "lzip stream";
  if (head.starts_with("\x28\xB5\x2F\xFD")) return "zstd stream";
  return "lzma stream";
}

bool HasFilter(archive* a) {
  for (int i = 0; i < archive_filter_count(a); ++i) {
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) return true;
  }
  return false;
}

// Formats whose mark is too weak to say more than "perhaps": two bytes for binary cpio, a
// few letters anywhere near the start for LHA. When not even the first member reads, the
// bytes were not that format (the engine has judged them as they are).
bool WeakMark(archive* a) {
  int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
  return base == ARCHIVE_FORMAT_CPIO || base == ARCHIVE_FORMAT_LHA;
}

// A member's name as a reason shows it: control characters and blanks outside the printable
// range become "?", and a long name is cut.
std::string Printable(const char* name) {
  std::string out;
  if (name == nullptr || *name == '\0') return "(no name)";
  for (const char* p = name; *p != '\0' && out.size() < 80; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

// Why libarchive could not give a member's data: a method it lacks, or damage.
std::string DataFailure(archive* a) {
  const char* text = archive_error_string(a);
  std::string why = text != nullptr ? text : "";
  for (const char* word : {"nsupported", "not supported", "Unknown", "unknown"}) {
    if (why.find(word) != std::string::npos) return "no decoder";
  }
  if (why.find("ncrypt") != std::string::npos || why.find("assphrase") != std::string::npos) {
    return "encrypted";
  }
  return "damaged";
}

std::string Megabytes(std::uint64_t bytes) {
  if (bytes % (1 << 20) != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes >> 20) + " MB";
}

// Members named with their stored name and their size.
using ReadMembers = std::set<std::pair<std::string, std::uint64_t>>;

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The members that the engine reads in a zip that begins at the first byte: stored or
// deflated, sizes in the local header as in the directory (no zip64 field, no data descriptor
// of a zip written from a pipe), not encrypted, within `limit`. The zip's parts must agree
// (one reading of the archive), or none counts.
ReadMembers MembersTheEngineReads(const unsigned char* data, std::size_t size,
                                  std::uint64_t limit) {
  ReadMembers read;
  if (size < 30 || std::memcmp(data, "PK\x03\x04", 4) != 0) return read;
  zipfront::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  zipfront::Layout layout;
  if (!zipfront::ReadLayout(src, &layout).empty()) return read;
  for (const zipfront::Entry& e : layout.entries) {
    if (e.encrypted() || (e.flags & 0x0008) != 0 || (e.method != 0 && e.method != 8)) continue;
    if (e.size > limit || e.local_offset > size - 30) continue;
    const unsigned char* local = data + e.local_offset;
    if (Le32(local + 18) != e.comp_size || Le32(local + 22) != e.size) continue;
    read.emplace(e.name, e.size);
  }
  return read;
}

std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Where the zip ends `data` as unzip and Python's zipfile look for one: an end record within
// the last 64 KiB and 22 bytes, its comment within the file, and right before it the central
// directory it states (or a zip64 locator). Gives the zip's first and last byte + 1 (the
// first as the directory's offset places it; 0 when that is unknown), or {0, 0}.
std::pair<std::size_t, std::size_t> ZipAtTheEnd(const unsigned char* data, std::size_t size) {
  if (size < 22) return {0, 0};
  const std::size_t from = size > 0xFFFF + 22 ? size - 0xFFFF - 22 : 0;
  for (std::size_t p = size - 22 + 1; p-- > from;) {
    if (std::memcmp(data + p, "PK\x05\x06", 4) != 0) continue;
    const std::size_t end = p + 22 + Le16(data + p + 20);
    if (end > size) continue;
    if (p >= 20 && std::memcmp(data + p - 20, "PK\x06\x07", 4) == 0) return {0, end};
    std::uint32_t directory = Le32(data + p + 12), offset = Le32(data + p + 16);
    if (Le16(data + p + 10) == 0 || directory < 46 || directory > p) continue;
    if (std::memcmp(data + p - directory, "PK\x01\x02", 4) != 0) return {0, 0};
    std::size_t first = p - directory;
    return {offset <= first ? first - offset : 0, end};
  }
  return {0, 0};
}

// The marks of the streams 7z finds anywhere in a file.
constexpr std::string_view kStreamMarks[] = {std::string_view("\x1F\x8B\x08", 3),
                                             std::string_view("BZh", 3),
                                             std::string_view("\xFD"
                                                              "7zXZ\0",
                                                              6)};

// Whether `all` holds a stream's mark past its first byte (a stream at the first byte is read
// as one anyway).
bool HoldsStreamMark(std::string_view all) {
  return std::any_of(std::begin(kStreamMarks), std::end(kStreamMarks), [&](std::string_view mark) {
    return all.find(mark, 1) != std::string_view::npos;
  });
}

// A header that libarchive reads in place of one it refuses, where other readers take the
// refused one and the two decode to the same bytes.
struct Relaxed {
  std::string header;  // "" when there is none
  // The bytes decoded below which a failure proves nothing (see WalkMembers); 0: the mark is
  // certain and a failure is damage.
  std::uint64_t weak_below = 0;
};

// The largest lzma dictionary libarchive takes (it takes the powers of two from 4 KiB on).
constexpr std::uint32_t kLargestLzmaDictionary = std::uint32_t{1} << 27;

// Two streams that 7z, xz, gzip, uncompress or Python read and libarchive does not:
//  - lzma (the format before xz) with a dictionary size that libarchive does not list, as
//    4 GiB or 1 byte. The mark is weak (a properties byte of at most 224, the range coder's
//    first byte 0), so a failure may mean no stream. The dictionary is made the next power of
//    two: a distance within the stream never exceeds what was decoded before it, so a
//    dictionary as large as that decodes the same bytes, and past 128 MiB a failure is
//    counted (the smaller dictionary may be the cause).
//  - compress with reserved flag bits set (0x60 of its third byte), which its readers ignore.
Relaxed RelaxedHeader(const unsigned char* data, std::size_t size) {
  Relaxed relaxed;
  if (size >= 3 && data[0] == 0x1F && data[1] == 0x9D && (data[2] & 0x60) != 0) {
    relaxed.header = {'\x1F', '\x9D', static_cast<char>(data[2] & ~0x60)};
    return relaxed;
  }
  if (size < 14 || data[0] > 224 || data[13] != 0) return relaxed;
  std::uint32_t stated = Le32(data + 1);
  std::uint32_t dictionary = 1 << 12;
  while (dictionary < stated && dictionary < kLargestLzmaDictionary) dictionary <<= 1;
  relaxed.header.assign(reinterpret_cast<const char*>(data), 13);
  for (int i = 0; i < 4; ++i) relaxed.header[1 + i] = static_cast<char>(dictionary >> (8 * i));
  relaxed.weak_below = dictionary < stated ? dictionary : ~std::uint64_t{0};
  return relaxed;
}

// libarchive's source for a relaxed stream: the patched header, then the rest as it is.
struct PatchedSource {
  std::string header;
  const unsigned char* rest;
  std::size_t rest_size;
  int served;  // blocks given so far

  static la_ssize_t Read(archive*, void* self, const void** buffer) {
    auto* s = static_cast<PatchedSource*>(self);
    switch (s->served++) {
      case 0:
        *buffer = s->header.data();
        return static_cast<la_ssize_t>(s->header.size());
      case 1:
        *buffer = s->rest;
        return static_cast<la_ssize_t>(s->rest_size);
      default:
        return 0;
    }
  }
};

// How much of a member is read to tell whether it holds parts of its own (an ISO 9660 image
// shows its mark at 32 KiB).
constexpr std::uint64_t kHeadBytes = 40 * 1024;

class Walker {
 public:
  Walker(const PartLimits& limits, InspectedParts* seen, const PartCheck& check)
      : limits_(limits), seen_(seen), check_(check) {}

  // Walks the parts within `data` (a part itself, or the whole file at depth 0).
  // `trusted`: the engine itself reads these bytes as a zip, when they are one (see
  // PartLimits::daemon_reads_zips).
  void Walk(const unsigned char* data, std::size_t size, int depth, const std::string& where,
            bool trusted) {
    if (stopped() || size == 0) return;
    std::string foreign = UndecodableFormat(data, size);
    if (!foreign.empty()) {
      Unread(where, foreign + ": no decoder");
      return;
    }
    Archive a = NewArchiveReader();
    if (!a) return Unread(where, "no memory to unpack it");
    if (archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK) {
      ReadMembers read_there;
      if (limits_.zip_members == ZipMembers::kEngineReports ||
          (trusted && limits_.zip_members == ZipMembers::kDaemonReads)) {
        read_there = MembersTheEngineReads(data, size, limits_.max_part_size);
      }
      WalkMembers(a.get(), depth, where, false, read_there);
      if ((archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) {
        WalkZipAtTheEnd(data, size, depth, where);
        if (HasFilter(a.get())) WalkZipAtTheEndOfTheStream(data, size, depth, where);
      }
      return;
    }
    // Not an archive: perhaps one compressed file.
    a = NewStreamReader();
    if (!a) return Unread(where, "no memory to unpack it");
    if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
      // Every byte reads as a stream of its own, so only a compression that was recognised
      // and then failed (a cut or damaged stream) gets here.
      Unread(where, StreamName(data, size) + ": damaged");
      return;
    }
    if (!HasFilter(a.get())) {
      if (!WalkRelaxedStream(data, size, depth, where)) WalkStreamsWithin(data, size, depth, where);
    } else {
      WalkMembers(a.get(), depth, where, true, {});
    }
    WalkZipAtTheEnd(data, size, depth, where);
  }

  // A gzip, bzip2 or xz stream inside bytes of no format of their own (behind a program or
  // any junk): 7z looks for these marks anywhere in a file and reads the stream there. The
  // mark may be chance, so a stream that does not decode counts for nothing; the marks looked
  // at are bounded.
  void WalkStreamsWithin(const unsigned char* data, std::size_t size, int depth,
                         const std::string& where) {
    const auto& kMarks = kStreamMarks;
    constexpr int kMostMarks = 1000;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    int marks = 0;
    for (std::string_view mark : kMarks) {
      for (std::size_t at = all.find(mark, 1); at != std::string_view::npos && !stopped();
           at = all.find(mark, at + 1)) {
        if (++marks > kMostMarks) {
          return Unread(where, "more than " + std::to_string(kMostMarks) + " stream marks");
        }
        Archive a = NewStreamReader();
        if (!a || archive_read_open_memory(a.get(), data + at, size - at) != ARCHIVE_OK ||
            !HasFilter(a.get())) {
          continue;
        }
        WalkMembers(a.get(), depth, where, true, {}, ~std::uint64_t{0});
      }
    }
  }

  // A compressed archive (a .tgz) is one stream decoded, which a zip may end as well: gunzip
  // and then unzip read it. The stream's end is looked at first; only when it holds a zip's
  // end record is the whole stream decoded again, within the limits, and its zip read.
  void WalkZipAtTheEndOfTheStream(const unsigned char* data, std::size_t size, int depth,
                                  const std::string& where) {
    if (stopped()) return;
    constexpr std::size_t kTail = 0xFFFF + 22;
    std::string tail;
    bool end_record = false;
    {
      Archive a = NewStreamReader();
      archive_entry* entry = nullptr;
      if (!a || archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK ||
          archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        return;  // the archive's own walk has counted what does not read
      }
      char buffer[64 * 1024];
      std::uint64_t decoded = 0;
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n <= 0) break;  // a damaged stream: counted by the archive's own walk
        decoded += static_cast<std::uint64_t>(n);
        if (decoded > limits_.max_unpacked) {
          // Past what the archive's own walk read, perhaps: its end is not looked at.
          over_total_ = true;
          return Unread(where,
                        "more than " + Megabytes(limits_.max_unpacked) + " unpacked from one file");
        }
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.size() > 2 * kTail) tail.erase(0, tail.size() - kTail);
      }
      if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
      // Any end record whose comment fits: the directory before it may lie outside the tail.
      for (std::size_t p = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; p-- > 0;) {
        const auto* at = reinterpret_cast<const unsigned char*>(tail.data()) + p;
        if (std::memcmp(at, "PK\x05\x06", 4) == 0 && p + 22 + Le16(at + 20) <= tail.size()) {
          end_record = true;
          break;
        }
      }
    }
    if (!end_record) return;
    Archive a = NewStreamReader();
    archive_entry* entry = nullptr;
    if (!a || archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
      return Unread(where, StreamName(data, size) + ": damaged");
    }
    std::string bytes;
    bool complete = false;
    const std::string member =
        (where.empty() ? "" : where + "/") + "(" + ContainerName(a.get()) + ")";
    std::string why = ReadData(a.get(), entry, limits_.max_part_size, &bytes, &complete);
    if (!why.empty()) {
      return Unread(member, why.starts_with("over") || why.starts_with("more")
                                ? why
                                : ContainerName(a.get()) + " member: " + why);
    }
    WalkZipAtTheEnd(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), depth + 1,
                    member);
  }

  // A zip that unzip and Python's zipfile find by its end record behind bytes of another
  // format (a tar, a gzip stream, anything), which libarchive reads as that other format.
  void WalkZipAtTheEnd(const unsigned char* data, std::size_t size, int depth,
                       const std::string& where) {
    if (stopped()) return;
    auto [first, end] = ZipAtTheEnd(data, size);
    if (end == 0) return;
    // The last member of a tar may be that very zip, walked already.
    if (walked_zips_.count({end - first, Sha256(data + first, end - first)}) > 0) return;
    Archive a(archive_read_new());
    if (!a) return Unread(where, "no memory to unpack it");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
      Unread(where, "zip archive: damaged");
      return;
    }
    WalkMembers(a.get(), depth, where, false, {});
  }

  // A stream whose header libarchive refuses and other readers take (see RelaxedHeader): read
  // through the header that libarchive takes, the rest of the bytes as they are.
  // Gives false when the bytes are no such stream.
  bool WalkRelaxedStream(const unsigned char* data, std::size_t size, int depth,
                         const std::string& where) {
    Relaxed relaxed = RelaxedHeader(data, size);
    if (relaxed.header.empty()) return false;
    Archive a = NewStreamReader();
    if (!a) {
      Unread(where, "no memory to unpack it");
      return true;
    }
    PatchedSource source{relaxed.header, data + relaxed.header.size(), size - relaxed.header.size(),
                         0};
    if (archive_read_open(a.get(), &source, nullptr, PatchedSource::Read, nullptr) != ARCHIVE_OK ||
        !HasFilter(a.get())) {
      if (relaxed.weak_below == 0) Unread(where, StreamName(data, size) + ": damaged");
      return true;
    }
    WalkMembers(a.get(), depth, where, true, {}, relaxed.weak_below);
    return true;
  }

  FileResult Result() {
    FileResult result;
    if (!infected_.empty()) {
      result = {Verdict::kInfected, infected_};
    } else if (!unread_.empty()) {
      result.verdict = Verdict::kCouldNotScan;
      result.detail = std::to_string(unread_.size()) + (unread_.size() == 1 ? " part" : " parts") +
                      " could not be read (" + first_unread_ + ")";
    }
    result.unread = unread_;
    return result;
  }

 private:
  bool stopped() const { return !infected_.empty() || over_total_; }

  void Unread(const std::string& where, const std::string& reason) {
    if (unread_.empty()) first_unread_ = (where.empty() ? "" : where + ": ") + reason;
    unread_.push_back(reason);
  }

  // `weak_below`: for a stream whose mark may be chance (a relaxed lzma header), a decoding
  // that fails with fewer bytes decoded says the bytes were perhaps no stream: what decoded is
  // checked, and nothing is counted as unread (no reader gets further).
  void WalkMembers(archive* a, int depth, const std::string& where, bool stream,
                   const ReadMembers& read_there, std::uint64_t weak_below = 0) {
    std::string container;  // known once the first header is read
    const std::string inside = where.empty() ? "" : where + "/";
    archive_entry* entry = nullptr;
    bool any = false;
    for (;;) {
      if (stopped()) return;
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) return;
      container = ContainerName(a);
      if (rc == ARCHIVE_FATAL) {
        // The layout itself does not read: unless the mark was a chance match, the rest of
        // the container is unaccounted for.
        if (!any && (WeakMark(a) || weak_below > 0)) return;
        Unread(where, container + " archive: damaged");
        return;
      }
      any = true;
      // ARCHIVE_WARN and ARCHIVE_FAILED still give a header; the data says whether it reads.
      if (++parts_ > limits_.max_parts) {
        Unread(where, "more than " + std::to_string(limits_.max_parts) + " parts");
        over_total_ = true;
        return;
      }
      std::string name = stream ? "(" + container + ")" : Printable(archive_entry_pathname(entry));
      std::string member = inside + name;
      if (!stream && archive_entry_filetype(entry) != AE_IFREG) continue;  // no data of its own
      const std::string kind = container + " member";
      if (archive_entry_is_data_encrypted(entry)) {
        Unread(member, kind + ": encrypted");
        continue;
      }
      const char* raw = archive_entry_pathname(entry);
      bool engine_reads = !stream && raw != nullptr && archive_entry_size_is_set(entry) &&
                          read_there.count({raw, archive_entry_size(entry)}) > 0;
      std::string bytes;
      bool complete = false;
      std::string why;
      if (engine_reads) {
        switch (WhoReads(a, entry, &bytes, &complete, &why)) {
          case MemberRead::kByTheEngine:
            continue;
          case MemberRead::kDamaged:
            Unread(where, container + " archive: damaged");
            return;
          case MemberRead::kHere:
            break;
        }
      }
      if (why.empty() && !complete) {
        why = ReadData(a, entry, limits_.max_part_size, &bytes, &complete);
      }
      if (!why.empty() && stream && bytes.size() < weak_below && !over_total_ &&
          !why.starts_with("over")) {
        Account(bytes, depth, member, false);
        return;
      }
      if (!why.empty()) {
        Unread(member,
               why.starts_with("over") || why.starts_with("more") ? why : kind + ": " + why);
        if (over_total_) return;
        if (why == "damaged" && stream) return;
        continue;
      }
      Account(bytes, depth, member,
              engine_reads && limits_.zip_members == ZipMembers::kDaemonReads);
    }
  }

  enum class MemberRead { kByTheEngine, kHere, kDamaged };

  // For a member that the zip's layout says the engine reads: the engine read it and nothing
  // in it needs more (kByTheEngine, its data passed over), or it is read and checked here
  // (kHere, what was read of it in `bytes`, or why not in `why`). Its first bytes say whether
  // it holds parts of its own, and the engine's look (the member read to its end here, for a
  // daemon that says nothing of what it looked at) whether a stream's mark lies further in.
  MemberRead WhoReads(archive* a, archive_entry* entry, std::string* bytes, bool* complete,
                      std::string* why) {
    *why = ReadData(a, entry, kHeadBytes, bytes, complete);
    if (!why->empty() || IsContainer(*bytes, *complete)) return MemberRead::kHere;
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (limits_.zip_members == ZipMembers::kDaemonReads) {
      if (!*complete) *why = ReadData(a, entry, limits_.max_part_size, bytes, complete);
      return why->empty() && !HoldsStreamMark(*bytes) ? MemberRead::kByTheEngine
                                                      : MemberRead::kHere;
    }
    if (seen_->MarkedSize(size) || !EngineRead(archive_entry_size(entry))) {
      return MemberRead::kHere;
    }
    if (!*complete && archive_read_data_skip(a) == ARCHIVE_FATAL) return MemberRead::kDamaged;
    return MemberRead::kByTheEngine;
  }

  // Whether the engine has read a member of this size that the zip's layout says it reads:
  // through the daemon by that rule alone, in-process only when it also inspected a part of
  // that size (each inspected part vouches for one member).
  bool EngineRead(std::int64_t size) {
    if (limits_.zip_members == ZipMembers::kDaemonReads) return true;
    return seen_->TakeSize(static_cast<std::uint64_t>(size));
  }

  // Whether bytes that begin with `head` (all of them when `complete`) may hold parts: what
  // any reader here recognises from the start, and a program, which may carry an archive at
  // its end.
  static bool IsContainer(const std::string& head, bool complete) {
    const auto* data = reinterpret_cast<const unsigned char*>(head.data());
    if (head.starts_with("MZ") && !complete) return true;
    return IsContainer(data, head.size());
  }

  // Reads on in a member's data, within the limits, until `bytes` holds `stop_after` bytes or
  // all of it (`*complete`). "" or why not.
  std::string ReadData(archive* a, archive_entry* entry, std::uint64_t stop_after,
                       std::string* bytes, bool* complete) {
    if (stop_after > kHeadBytes && archive_entry_size_is_set(entry)) {
      la_int64_t stated = archive_entry_size(entry);
      if (stated > 0 && static_cast<std::uint64_t>(stated) <= limits_.max_part_size &&
          static_cast<std::uint64_t>(stated) <= limits_.max_unpacked - unpacked_) {
        bytes->reserve(static_cast<std::size_t>(stated));
      }
    }
    char buffer[64 * 1024];
    for (;;) {
      if (stop_after == kHeadBytes && bytes->size() >= stop_after) return "";
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) {
        *complete = true;
        return "";
      }
      if (n < 0) return DataFailure(a);
      std::size_t got = static_cast<std::size_t>(n);
      if (bytes->size() + got > limits_.max_part_size) {
        return !limits_.part_size_reason.empty()
                   ? limits_.part_size_reason
                   : "over the scanner's " + Megabytes(limits_.max_part_size) + " file size limit";
      }
      if (unpacked_ + got > limits_.max_unpacked) {
        over_total_ = true;
        return "more than " + Megabytes(limits_.max_unpacked) + " unpacked from one file";
      }
      unpacked_ += got;
      bytes->append(buffer, got);
    }
  }

  // One decoded part: it reached the engine, or it is handed over now; then its own parts.
  void Account(const std::string& bytes, int depth, const std::string& member, bool trusted) {
    if (bytes.empty()) return;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.starts_with("PK\x03\x04"))
      walked_zips_.emplace(bytes.size(), Sha256(data, bytes.size()));
    if (!trusted && !seen_->Has(data, bytes.size())) {
      FileResult r = check_(data, bytes.size());
      if (r.verdict == Verdict::kInfected) {
        infected_ = r.detail;
        return;
      }
      if (r.verdict == Verdict::kCouldNotScan) {
        Unread(member, r.detail);
        return;
      }
      seen_->Add(data, bytes.size());
    }
    if (depth + 1 >= limits_.max_depth) {
      // Deeper than anything is looked into; only a container there is left unread.
      if (IsContainer(data, bytes.size())) Unread(member, "nested too deep");
      return;
    }
    Walk(data, bytes.size(), depth + 1, member, trusted);
  }

  static bool IsContainer(const unsigned char* data, std::size_t size) {
    if (!UndecodableFormat(data, size).empty()) return true;
    if (!RelaxedHeader(data, size).header.empty()) return true;
    Archive a = NewArchiveReader();
    if (a && archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK) return true;
    a = NewStreamReader();
    return a && archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK && HasFilter(a.get());
  }

  const PartLimits& limits_;
  InspectedParts* seen_;
  const PartCheck& check_;
  std::uint64_t unpacked_ = 0;
  std::size_t parts_ = 0;
  bool over_total_ = false;
  std::string infected_;
  std::vector<std::string> unread_;
  std::string first_unread_;
  std::set<std::pair<std::uint64_t, Digest>> walked_zips_;  // members that are zips
};

}  // namespace

void InspectedParts::Add(const void* data, std::size_t size) {
  seen_.emplace(size, Sha256(data, size));
  ++sizes_[size];
  if (HoldsStreamMark(std::string_view(static_cast<const char*>(data), size))) {
    marked_sizes_.insert(size);
  }
}

bool InspectedParts::TakeSize(std::uint64_t size) {
  auto at = sizes_.find(size);
  if (at == sizes_.end() || at->second == 0) return false;
  --at->second;
  return true;
}

bool InspectedParts::Has(const void* data, std::size_t size) const {
  if (seen_.empty()) return false;
  // Most parts are of a size the engine never saw: no digest needed for those.
  auto at = seen_.lower_bound({size, Digest{}});
  if (at == seen_.end() || at->first != size) return false;
  return seen_.count({size, Sha256(data, size)}) > 0;
}

std::string UndecodableFormat(const unsigned char* data, std::size_t size) {
  // ARC (and PAK, its follower): 0x1A, a method byte, a 13-byte name ending in NUL, then the
  // stored size, which must fit in the file.
  if (size >= 29 && data[0] == 0x1A && data[1] >= 1 && data[1] <= 11) {
    std::size_t n = 0;
    while (n < 13 && data[2 + n] != 0) {
      unsigned char c = data[2 + n];
      if (c < 0x21 || c > 0x7E) return "";
      ++n;
    }
    if (n == 0 || n == 13) return "";
    std::uint32_t stored = data[15] | (data[16] << 8) | (data[17] << 16) |
                           (static_cast<std::uint32_t>(data[18]) << 24);
    if (stored <= size) return "ARC archive";
  }
  // Microsoft's compress.exe (SZDD, the .EX_ and .DL_ files that EXPAND.EXE restores), which
  // 7z reads.
  if (size >= 14 && std::memcmp(data, "SZDD\x88\xF0\x27\x33", 8) == 0) {
    return "MS compress (SZDD) file";
  }
  // Images whose files 7z unpacks from compressed blocks, which the engine sees only
  // compressed. Each is told by more than its magic, so a file that merely begins with the
  // same letters is not taken for one.
  // squashfs 4: the block size is 2 to the power the superblock states, a known compressor.
  if (size >= 96 && std::memcmp(data, "hsqs", 4) == 0 && Le16(data + 28) == 4 &&
      Le16(data + 22) >= 12 && Le16(data + 22) <= 20 &&
      Le32(data + 12) == (1u << Le16(data + 22)) && Le16(data + 20) >= 1 && Le16(data + 20) <= 6) {
    return "squashfs image";
  }
  // cramfs, in either byte order: zlib-compressed pages.
  if (size >= 64 &&
      (std::memcmp(data, "\x45\x3D\xCD\x28", 4) == 0 ||
       std::memcmp(data, "\x28\xCD\x3D\x45", 4) == 0) &&
      std::memcmp(data + 16, "Compressed ROMFS", 16) == 0) {
    return "cramfs image";
  }
  // A Windows image (WIM, or the pipable and ESD forms) whose resources are compressed (LZX,
  // XPRESS or LZMS); an uncompressed one the engine reads as it is.
  if (size >= 208 &&
      (std::memcmp(data, "MSWIM\0\0\0", 8) == 0 || std::memcmp(data, "WLPWM\0\0\0", 8) == 0) &&
      Le32(data + 8) == 208 && (Le32(data + 16) & 0x2) != 0) {
    return "compressed Windows image (WIM)";
  }
  // A QEMU disk image (its clusters may be compressed).
  if (size >= 72 && std::memcmp(data, "QFI\xFB", 4) == 0 && data[4] == 0 && data[5] == 0 &&
      data[6] == 0 && data[7] >= 1 && data[7] <= 3) {
    return "QEMU disk image (qcow)";
  }
  // A VMware sparse disk whose grains are deflated (the stream-optimized form).
  if (size >= 512 && std::memcmp(data, "KDMV", 4) == 0 && (Le32(data + 8) & 0x10000) != 0 &&
      Le16(data + 77) == 1) {
    return "compressed VMware disk (VMDK)";
  }
  return "";
}

FileResult CheckParts(const unsigned char* data, std::size_t size, const PartLimits& limits,
                      InspectedParts* seen, const PartCheck& check) {
  Walker walker(limits, seen, check);
  walker.Walk(data, size, 0, "", true);
  return walker.Result();
}

}  // namespace scanfront
