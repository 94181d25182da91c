// The walk over a file's parts: each container's members and each stream's decoded bytes
// become parts of their own, handed to the engine unless it inspected them, and walked in
// turn. Decoded bytes past a small size go to an unnamed temporary file, never to memory.
#include "tools/scan/parts.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/dos.h"
#include "platform/hostfiles.h"
#include "platform/workers.h"
#include "tools/scan/parts_internal.h"

namespace scanfront {

namespace {

using namespace parts;  // NOLINT(google-build-using-namespace): the walk's own helpers
using Digest = std::array<unsigned char, 32>;

Digest Sha256(const void* data, std::size_t size) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// How much of a member is read to tell whether it holds parts of its own (an ISO 9660 image
// shows its mark at 32 KiB).
constexpr std::size_t kHeadBytes = 40 * 1024;
// A decoded part up to this size is kept in memory; a larger one goes to a temporary file.
// Memory held is then at most this much for each level of nesting.
constexpr std::size_t kInMemory = 256 * 1024;
// Containers up to this size are known by their digest, so copies are walked once.
constexpr std::size_t kDigestedUpTo = std::size_t{16} << 20;
// Parts up to this size are searched for containers within (see WalkContainersWithin).
constexpr std::size_t kSearchedUpTo = std::size_t{512} << 20;
constexpr std::uint64_t kNoSize = ~std::uint64_t{0};
// A part that decodes to more than this many times the bytes it comes from, past this size, is
// a decompression bomb: no reader gives anything worth the time beyond (the engine would take
// seconds for every 400 MB of zeros), so it could not be checked. Ordinary data compresses by
// far less; gzip cannot reach a thousand.
constexpr std::uint64_t kBombRatio = 200;
constexpr std::uint64_t kBombFloor = std::uint64_t{32} << 20;

const char kNoRoom[] = "no room in the temporary directory to unpack it";

// The bytes of one decoded part as they are decoded: in memory while small, else in an unnamed
// temporary file that is mapped for reading once the part is whole. The first kHeadBytes stay
// in memory either way.
class PartBytes {
 public:
  explicit PartBytes(std::uint64_t* held) : held_(held) {}
  ~PartBytes() { *held_ -= memory_.size(); }
  PartBytes(const PartBytes&) = delete;
  PartBytes& operator=(const PartBytes&) = delete;

  // "" or why not.
  std::string Append(const char* p, std::size_t n) {
    if (!file_ && memory_.size() + n <= kInMemory) {
      Keep(p, n);
      size_ += n;
      return "";
    }
    if (!file_) {
      if (dos::UnnamedTemporaryFile(&file_) != dos::kOk ||
          dos::WriteAll(file_.get(), memory_.data(), memory_.size()) != dos::kOk) {
        return kNoRoom;
      }
      *held_ -= memory_.size() - std::min(memory_.size(), kHeadBytes);
      memory_.resize(std::min(memory_.size(), kHeadBytes));
      memory_.shrink_to_fit();
    }
    if (dos::WriteAll(file_.get(), p, n) != dos::kOk) return kNoRoom;
    if (memory_.size() < kHeadBytes) Keep(p, std::min(n, kHeadBytes - memory_.size()));
    size_ += n;
    return "";
  }
  // Makes the bytes readable at data(). "" or why not.
  std::string Seal() {
    if (!file_ || size_ == 0) return "";
    if (view_.Map(file_.get(), size_) != dos::kOk) return "its temporary file cannot be read";
    return "";
  }
  const unsigned char* data() const {
    return file_ ? view_.data() : reinterpret_cast<const unsigned char*>(memory_.data());
  }
  std::size_t size() const { return static_cast<std::size_t>(size_); }
  int fd() const { return file_ ? file_.get() : -1; }
  std::string_view head() const {
    return std::string_view(memory_).substr(0, std::min<std::size_t>(size(), kHeadBytes));
  }
  bool complete_head() const { return !file_; }  // head() is all of it

 private:
  void Keep(const char* p, std::size_t n) {
    memory_.append(p, n);
    *held_ += n;
  }
  std::uint64_t* held_;
  std::string memory_;
  dos::UniqueFd file_;
  dos::FileView view_;
  std::uint64_t size_ = 0;
};

class Walker {
 public:
  Walker(const PartLimits& limits, InspectedParts* seen, const PartCheck& check)
      : limits_(limits), seen_(seen), check_(check) {}

  // Walks the parts within `data` (a part itself, or the whole file at depth 0).
  // `trusted`: the engine itself reads these bytes as a zip, when they are one (see
  // PartLimits::zip_members).
  void Walk(const unsigned char* data, std::size_t size, int depth, const std::string& where,
            bool trusted) {
    if (stopped() || size == 0) return;
    input_size_ = size;
    std::string foreign = UndecodableFormat(data, size);
    if (!foreign.empty()) {
      Unread(where, foreign + ": no decoder");
      return;
    }
    if (std::string big = OversizedDictionary(data, size); !big.empty()) {
      Unread(where, big);
      return;
    }
    // A compressed or encoded stream: its outer layer decoded is a part of its own, whatever
    // it holds, and walked in turn.
    {
      Archive s = NewStreamReader();
      if (!s) return Unread(where, "no memory to unpack it");
      if (archive_read_open_memory(s.get(), data, size) != ARCHIVE_OK) {
        // Every byte reads as a stream of its own, so only a compression that was
        // recognised and then failed (a cut or damaged stream) gets here.
        Unread(where, StreamName(data, size) + ": " + DataFailure(s.get()));
        return;
      }
      const int code = OutermostFilter(s.get());
      if (code != ARCHIVE_FILTER_NONE) {
        WalkLayer(data, size, code, depth, where);
        // A zip that ends the bytes behind the stream (gunzip gives the stream, unzip the zip).
        WalkZipAtTheEnd(data, size, depth, where);
        return;
      }
    }
    Archive a = NewArchiveReader();
    if (!a) return Unread(where, "no memory to unpack it");
    if (archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK) {
      if (OverStatedTotal(ZipStatedTotal(data, size), where)) return;
      ReadMembers read_there;
      if (limits_.zip_members == ZipMembers::kEngineReports ||
          (trusted && limits_.zip_members == ZipMembers::kDaemonReads)) {
        read_there = MembersTheEngineReads(data, size, limits_.max_part_size);
      }
      WalkMembers(a.get(), depth, where, false, read_there);
      // What the archive's own reading does not account for: another container glued to it,
      // one in a zip's comment or extra field.
      if ((archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
        WalkZipFromTheStart(data, size, depth, where);
        // From the first byte: bytes before the zip the directory names may be another
        // archive (an ARJ or LHA with the zip glued behind it).
        WalkContainersWithin(data, size, depth, where, 0, ZipDataRanges(data, size));
      } else {
        WalkZipAtTheEnd(data, size, depth, where);
        const la_int64_t end = archive_filter_bytes(a.get(), -1);
        if (end > 0 && static_cast<std::uint64_t>(end) < size) {
          WalkContainersWithin(data, size, depth, where, static_cast<std::size_t>(end));
        }
      }
      return;
    }
    const std::size_t parts_before = parts_;
    if (WalkMendedLha(data, size, depth, where)) return;
    if (AccountArj(data, size, where)) return WalkContainersWithin(data, size, depth, where);
    // A relaxed lzma header is a weak mark: when nothing decoded behind it, the bytes are
    // searched as any others.
    if (!WalkRelaxedStream(data, size, depth, where) || parts_ == parts_before) {
      WalkContainersWithin(data, size, depth, where);
    }
    WalkZipAtTheEnd(data, size, depth, where);
    if (parts_ != parts_before || stopped()) return;
    // Nothing here read it as a container: if the classifier calls it one, its parts were
    // not read.
    std::string kind = ClassifiedFormat(data, size);
    if (!kind.empty()) Unread(where, kind + ": no decoder");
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

  PartStats stats() const { return {unpacked_, most_held_}; }

 private:
  bool stopped() const { return !infected_.empty() || over_total_; }

  void Unread(const std::string& where, const std::string& reason) {
    if (unread_.empty()) first_unread_ = (where.empty() ? "" : where + ": ") + reason;
    unread_.push_back(reason);
  }

  std::string OverPartSize() const {
    return !limits_.part_size_reason.empty()
               ? limits_.part_size_reason
               : "over the scanner's " + Megabytes(limits_.max_part_size) + " file size limit";
  }
  std::string OverTotal() const {
    return "more than " + Megabytes(limits_.max_unpacked) + " unpacked from one file";
  }

  // The members' sizes a directory states, over what is left of the file's budget: the file
  // cannot be read within its limits, and nothing is decoded to find that out.
  bool OverStatedTotal(std::uint64_t stated, const std::string& where) {
    if (stated == 0 || stated <= limits_.max_unpacked - unpacked_) return false;
    over_total_ = true;
    Unread(where, OverTotal());
    return true;
  }

  // One layer of a stream (the outermost filter `code`) decoded, a part of its own.
  void WalkLayer(const unsigned char* data, std::size_t size, int code, int depth,
                 const std::string& where) {
    Archive a = NewLayerReader(code);
    if (!a) return Unread(where, "no memory to unpack it");
    if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
      return Unread(where, StreamName(data, size) + ": " + DataFailure(a.get()));
    }
    // A size the header states past the limits is not decoded to find that out.
    const std::uint64_t stated = StatedStreamSize(data, size);
    if (stated != kNoSize && stated > limits_.max_part_size) {
      over_total_ = true;  // a bomb: nothing after it is worth the time
      return Unread(where + (where.empty() ? "" : "/") + "(" + ContainerName(a.get()) + ")",
                    OverPartSize());
    }
    if (stated != kNoSize && OverStatedTotal(stated, where)) return;
    WalkMembers(a.get(), depth, where, true, {});
  }

  // `weak_below`: for a stream whose mark may be chance (a relaxed lzma header, a mark
  // within other bytes), a decoding that fails with fewer bytes decoded says the bytes were
  // perhaps no stream: what decoded is checked, and nothing is counted as unread (no reader
  // gets further).
  void WalkMembers(archive* a, int depth, const std::string& where, bool stream,
                   const ReadMembers& read_there, std::uint64_t weak_below = 0) {
    std::string container;  // known once the first header is read
    const std::string inside = where.empty() ? "" : where + "/";
    // What one member may decode to before it counts as a bomb, by the bytes it comes from.
    const std::uint64_t bomb_limit =
        std::max<std::uint64_t>(kBombFloor, kBombRatio * std::uint64_t{input_size_});
    archive_entry* entry = nullptr;
    bool any = false;
    for (;;) {
      if (stopped()) return;
      bomb_limit_ = bomb_limit;  // a member's own walk sets its own
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) return;
      container = ContainerName(a);
      if (rc == ARCHIVE_FATAL) {
        // The layout itself does not read: unless the mark was a chance match, the rest of
        // the container is unaccounted for.
        if (lenient_ || (!any && (WeakMark(a) || weak_below > 0))) return;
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
      PartBytes bytes(&held_);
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
      if (why.empty() && !complete) why = ReadData(a, kNoSize, &bytes, &complete);
      if (!why.empty() && stream && bytes.size() < weak_below && !over_total_ &&
          !why.starts_with("over") && why != kNoRoom) {
        Account(bytes, depth, member, false);
        return;
      }
      if (!why.empty() && lenient_ && why == "damaged") return;
      if (!why.empty()) {
        Unread(member, why.starts_with("over") || why.starts_with("more") || why == kNoRoom
                           ? why
                           : kind + ": " + why);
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
  MemberRead WhoReads(archive* a, archive_entry* entry, PartBytes* bytes, bool* complete,
                      std::string* why) {
    *why = ReadData(a, kHeadBytes, bytes, complete);
    if (!why->empty() || IsContainer(bytes->head(), *complete)) return MemberRead::kHere;
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (limits_.zip_members == ZipMembers::kDaemonReads) {
      if (!*complete) *why = ReadData(a, kNoSize, bytes, complete);
      if (!why->empty()) return MemberRead::kHere;
      if (std::string seal = bytes->Seal(); !seal.empty()) {
        *why = seal;
        return MemberRead::kHere;
      }
      return !HoldsStreamMark(
                 std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                 ? MemberRead::kByTheEngine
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
  static bool IsContainer(std::string_view head, bool complete) {
    const auto* data = reinterpret_cast<const unsigned char*>(head.data());
    if (head.starts_with("MZ") && !complete) return true;
    return IsContainer(data, head.size());
  }

  // Reads on in a member's data, within the limits, until `bytes` holds `stop_after` bytes or
  // all of it (`*complete`). "" or why not.
  std::string ReadData(archive* a, std::uint64_t stop_after, PartBytes* bytes, bool* complete) {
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
        // Past the part limit nothing is checked; a stream that goes on so far is a bomb.
        over_total_ = true;
        return OverPartSize();
      }
      if (bytes->size() + got > bomb_limit_) {
        over_total_ = true;
        return "more than " + std::to_string(kBombRatio) + " times its size decoded (past " +
               Megabytes(kBombFloor) + ": a decompression bomb)";
      }
      if (unpacked_ + got > limits_.max_unpacked) {
        over_total_ = true;
        return OverTotal();
      }
      if (unpacked_ + got > cap_) {
        over_total_ = true;
        return cap_reason_;
      }
      unpacked_ += got;
      if (std::string why = bytes->Append(buffer, got); !why.empty()) return why;
      most_held_ = std::max(most_held_, held_);
    }
  }

  // One decoded part: it reached the engine, or it is handed over now; then its own parts.
  void Account(PartBytes& bytes, int depth, const std::string& member, bool trusted) {
    if (bytes.size() == 0) return;
    if (std::string why = bytes.Seal(); !why.empty()) return Unread(member, why);
    const unsigned char* data = bytes.data();
    const std::size_t size = bytes.size();
    const std::string_view head = bytes.head();
    const bool zip = head.starts_with("PK\x03\x04");
    if (zip) walked_zips_.emplace(size, Sha256(data, size));
    if (!trusted && !seen_->Has(data, size)) {
      FileResult r = check_(data, size, bytes.fd());
      if (r.verdict == Verdict::kInfected) {
        infected_ = r.detail;
        return;
      }
      if (r.verdict == Verdict::kCouldNotScan) {
        Unread(member, r.detail);
        return;
      }
      seen_->Add(data, size);
    }
    if (depth + 1 >= limits_.max_depth) {
      // Deeper than anything is looked into; only a container there is left unread.
      if (IsContainer(data, size)) Unread(member, "nested too deep");
      return;
    }
    // The same container met again (a member stored twice, a hard link's copy): its
    // parts are accounted for already.
    if (size <= kDigestedUpTo && IsContainer(data, size) &&
        !walked_.emplace(size, Sha256(data, size)).second) {
      return;
    }
    Walk(data, size, depth + 1, member, trusted);
  }

  static bool IsContainer(const unsigned char* data, std::size_t size) {
    if (!UndecodableFormat(data, size).empty()) return true;
    if (!RelaxedHeader(data, size).header.empty()) return true;
    Archive a = NewArchiveReader();
    if (a && archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK) return true;
    a = NewStreamReader();
    if (a && archive_read_open_memory(a.get(), data, size) == ARCHIVE_OK &&
        OutermostFilter(a.get()) != ARCHIVE_FILTER_NONE) {
      return true;
    }
    std::vector<ArjMember> arj;
    if (ArjMembers(data, size, &arj) || !MendedLha(data, size).empty()) return true;
    return !ClassifiedFormat(data, size).empty();
  }

  // What the classifier calls bytes that no reader here took for a container, unless they
  // are plain text (which it would call text: the encodings of text that hold files, as
  // uuencoding, libarchive decodes).
  static std::string ClassifiedFormat(const unsigned char* data, std::size_t size) {
    if (LooksLikeText(data, size)) return "";
    return ClassifiedContainer(data, size);
  }

  static bool LooksLikeText(const unsigned char* data, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, 4096);
    std::size_t odd = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = data[i];
      if (c == 0) return false;
      if (c < 0x20 && c != '\r' && c != '\n' && c != '\t' && c != '\f' && c != 0x1A) ++odd;
    }
    return odd * 100 <= n;
  }

  // Containers and streams inside other bytes (behind a program or any junk, glued to
  // another archive, in a zip's comment or extra field): 7z, arj and cabextract look for their
  // marks anywhere in a file and read what begins there. A mark may be chance, so what does not
  // read counts for nothing; the places looked at are bounded, and what their containers
  // decode in all, nested parts included, is bounded too (a few times the bytes searched).
  // `first`: where the search begins; `skip`: stretches (in order) of members' data that the
  // archive's own reading has walked already.
  void WalkContainersWithin(const unsigned char* data, std::size_t size, int depth,
                            const std::string& where, std::size_t first = 1,
                            const Stretches& skip = {}) {
    constexpr std::size_t kMostPlaces = 256;
    constexpr std::uint64_t kLeast = std::uint64_t{16} << 20;
    if (stopped() || size > kSearchedUpTo) return;
    const std::uint64_t budget = std::max<std::uint64_t>(kLeast, std::uint64_t{4} * size);
    const std::uint64_t outer_cap = cap_;
    const std::string outer_reason = cap_reason_;
    if (unpacked_ + budget < cap_) {
      cap_ = unpacked_ + budget;
      cap_reason_ = "more than " + Megabytes(budget) + " decoded from containers behind marks";
    }
    const bool outer_lenient = lenient_;
    lenient_ = true;  // damage behind a chance mark says nothing
    for (std::size_t start : EmbeddedStarts(data, size, kMostPlaces, first, skip)) {
      if (stopped()) break;
      const unsigned char* at = data + start;
      const std::size_t n = size - start;
      if (std::string foreign = UndecodableFormat(at, n); !foreign.empty()) {
        Unread(where, foreign + ": no decoder");
        continue;
      }
      if (std::string big = OversizedDictionary(at, n); !big.empty()) {
        Unread(where, big);
        continue;
      }
      if (IsFatImage(at, n)) {
        Unread(where, "FAT file-system image: no decoder");
        continue;
      }
      if (AccountArj(at, n, where)) continue;
      Archive s = NewMarkedStreamReader();
      if (s && archive_read_open_memory(s.get(), at, n) == ARCHIVE_OK &&
          OutermostFilter(s.get()) != ARCHIVE_FILTER_NONE) {
        Archive layer = NewLayerReader(OutermostFilter(s.get()));
        if (layer && archive_read_open_memory(layer.get(), at, n) == ARCHIVE_OK) {
          WalkMembers(layer.get(), depth, where, true, {}, kNoSize);
        }
        continue;
      }
      Archive a = NewEmbeddedArchiveReader();
      if (a && archive_read_open_memory(a.get(), at, n) == ARCHIVE_OK) {
        WalkMembers(a.get(), depth, where, false, {});
      } else {
        WalkMendedLha(at, n, depth, where);
      }
    }
    lenient_ = outer_lenient;
    cap_ = outer_cap;
    cap_reason_ = outer_reason;
  }

  // A zip whose directory does not account for its first bytes (a zip glued in front of
  // another, whose directory is the one at the end): 7z and bsdtar from a pipe read it from
  // the first byte, member after member.
  void WalkZipFromTheStart(const unsigned char* data, std::size_t size, int depth,
                           const std::string& where) {
    if (stopped() || size < 4 || std::memcmp(data, "PK\x03\x04", 4) != 0) return;
    auto [first, end] = ZipAtTheEnd(data, size);
    if (end != 0 && first == 0) return;  // the directory's zip begins at the first byte
    Archive a = NewStreamingZipReader();
    if (!a) return Unread(where, "no memory to unpack it");
    if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
      return Unread(where, "zip archive: damaged");
    }
    WalkMembers(a.get(), depth, where, false, {});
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
    PatchedSource source{data, size, AsPatches(relaxed.header), 0, {}};
    if (archive_read_open(a.get(), &source, nullptr, PatchedSource::Read, nullptr) != ARCHIVE_OK ||
        OutermostFilter(a.get()) == ARCHIVE_FILTER_NONE) {
      if (relaxed.weak_below == 0) Unread(where, StreamName(data, size) + ": damaged");
      return true;
    }
    WalkMembers(a.get(), depth, where, true, {}, relaxed.weak_below);
    return true;
  }

  // An LHA archive libarchive refuses for its headers' attribute bytes, read with them
  // mended (see MendedLha). False when the bytes are no such archive.
  bool WalkMendedLha(const unsigned char* data, std::size_t size, int depth,
                     const std::string& where) {
    Patches patches = MendedLha(data, size);
    if (patches.empty()) return false;
    Archive a = NewArchiveReader();
    if (!a) {
      Unread(where, "no memory to unpack it");
      return true;
    }
    PatchedSource source{data, size, std::move(patches), 0, {}};
    if (archive_read_open(a.get(), &source, nullptr, PatchedSource::Read, nullptr) != ARCHIVE_OK) {
      Unread(where, "LHA archive: damaged");
      return true;
    }
    WalkMembers(a.get(), depth, where, false, {});
    return true;
  }

  // An ARJ archive, which the engine reads and libarchive does not: by its headers, each
  // member is encrypted (could not be read), or must have been inspected by the engine (a
  // part of its size, in-process; through the daemon, which says nothing, it is trusted with
  // them as with a zip's). False when the bytes are no ARJ archive.
  bool AccountArj(const unsigned char* data, std::size_t size, const std::string& where) {
    std::vector<ArjMember> members;
    if (!ArjMembers(data, size, &members)) return false;
    const std::string inside = where.empty() ? "" : where + "/";
    for (const ArjMember& m : members) {
      if (!m.has_data) continue;
      if (++parts_ > limits_.max_parts) {
        Unread(where, "more than " + std::to_string(limits_.max_parts) + " parts");
        over_total_ = true;
        return true;
      }
      const std::string member = inside + Printable(m.name.c_str());
      if (m.encrypted) {
        Unread(member, "ARJ member: encrypted");
      } else if (m.size > 0 && !EngineRead(static_cast<std::int64_t>(m.size))) {
        Unread(member, "ARJ member: not read by the engine");
      } else if (seen_->ContainerSize(m.size)) {
        // Nothing here decodes ARJ, so a container within such a member is not walked.
        Unread(member, "ARJ member: holds a container, not decoded here");
      }
    }
    return true;
  }

  const PartLimits& limits_;
  InspectedParts* seen_;
  const PartCheck& check_;
  std::uint64_t unpacked_ = 0;
  std::size_t input_size_ = 0;  // the bytes the current walk reads
  std::uint64_t bomb_limit_ = kNoSize;
  bool lenient_ = false;  // within a container found behind a mark
  // A bound within the file's for what a search may decode (see WalkStreamsWithin).
  std::uint64_t cap_ = kNoSize;
  std::string cap_reason_;
  std::uint64_t held_ = 0;  // decoded bytes in memory now
  std::uint64_t most_held_ = 0;
  std::size_t parts_ = 0;
  bool over_total_ = false;
  std::string infected_;
  std::vector<std::string> unread_;
  std::string first_unread_;
  std::set<std::pair<std::uint64_t, Digest>> walked_zips_;  // members that are zips
  std::set<std::pair<std::uint64_t, Digest>> walked_;       // containers walked
};

}  // namespace

void InspectedParts::Add(const void* data, std::size_t size) {
  seen_.emplace(size, Sha256(data, size));
  ++sizes_[size];
  if (BeginsLikeAContainer(static_cast<const unsigned char*>(data), size)) {
    container_sizes_.insert(size);
  }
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

FileResult CheckParts(const unsigned char* data, std::size_t size, const PartLimits& limits,
                      InspectedParts* seen, const PartCheck& check, PartStats* stats) {
  Walker walker(limits, seen, check);
  walker.Walk(data, size, 0, "", true);
  if (stats != nullptr) *stats = walker.stats();
  return walker.Result();
}

}  // namespace scanfront
