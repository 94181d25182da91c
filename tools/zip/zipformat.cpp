#include "tools/zip/zipformat.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/cp437.h"
#include "platform/dos.h"

namespace zipfront {
namespace {

// Sizes in bytes of the fixed part of each record, before any name, extra field or comment.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
// A 32-bit field with this value is only a mark: the real value stands in the zip64 extra block.
constexpr std::uint32_t kFull32 = 0xffffffffu;
constexpr std::uint16_t kZip64Extra = 0x0001;

// Little-endian whatever the host. The casts to unsigned char keep bytes from 0x80 up from
// sign-extending: bytes 34 12 give 0x1234. The caller makes sure the bytes are there.
std::uint16_t U16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t U32(const char* p) {
  return U16(p) | (static_cast<std::uint32_t>(U16(p + 2)) << 16);
}
std::uint64_t U64(const char* p) {
  return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

// Appends the low 16 bits, low byte first, and drops the rest without notice, so a value that may
// be larger has to be clamped by the caller.
void Put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, std::uint64_t v) {
  Put16(s, v & 0xffff);
  Put16(s, (v >> 16) & 0xffff);
}
void Put64(std::string& s, std::uint64_t v) {
  Put32(s, v & kFull32);
  Put32(s, v >> 32);
}
// Overwrites in place; the string must already reach at + 4.
void Set32(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

bool Has(std::string_view bytes, std::string_view what) {
  return bytes.find(what) != std::string_view::npos;
}

const std::string_view kEndSig("PK\x05\x06", 4);
const std::string_view kCentralSig("PK\x01\x02", 4);
const std::string_view kLocalSig("PK\x03\x04", 4);
const std::string_view kZip64EndSig("PK\x06\x06", 4);
const std::string_view kZip64LocatorSig("PK\x06\x07", 4);
const std::string_view kDescriptorSig("PK\x07\x08", 4);

constexpr std::uint16_t kUnicodePath = 0x7075;

// Everything of an extra field: its blocks must fill it exactly (a block that runs past it is
// read by some readers as the start of the next field), hold no record signature, and a zip64
// block must come at most once. Puts the zip64 block's data into `zip64` (or leaves it null),
// and the other blocks into `kept`.
std::string CheckExtra(std::string_view extra, std::string_view name, bool utf8,
                       std::optional<std::string_view>* zip64, std::string* kept) {
  if (CommentHoldsRecords(extra)) return "holds a record signature in an extra field";
  std::size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return "has a damaged extra field";
    std::uint16_t id = U16(extra.data() + at);
    std::size_t len = U16(extra.data() + at + 2);
    if (len > extra.size() - at - 4) return "has an extra block that runs past its field";
    std::string_view data = extra.substr(at + 4, len);
    if (id == kZip64Extra) {
      if (zip64->has_value()) return "has two zip64 blocks";
      *zip64 = data;
    } else {
      if (id == kUnicodePath) {
        // Readers that take this name over the header's would extract another file.
        if (data.size() < 5) return "has a damaged Unicode Path field";
        std::string_view unicode = data.substr(5);
        if (unicode != name && (utf8 || unicode != dos::Cp437TextToUtf8(name)))
          return "has a Unicode Path field that names another file";
      }
      kept->append(extra.substr(at, 4 + len));
    }
    at += 4 + len;
  }
  return "";
}

// What the attributes say a member is must be what its name says: a directory entry ends in
// "/", anything else is a file. Readers that go by the attributes would otherwise make a link,
// a device or a directory where others write a file, or skip it: unzip passes over a volume
// label, and 7z takes the data of a reparse point for a link, and a link's mode in the upper
// half for one whatever system made the archive. (The DOS device bit every reader ignores.)
bool PlainFileOrDirectory(const Entry& e) {
  constexpr std::uint32_t kDosVolumeLabel = 0x08, kDosDirectory = 0x10, kDosReparsePoint = 0x400;
  bool directory = !e.name.empty() && e.name.back() == '/';
  if (e.external_attr & (kDosVolumeLabel | kDosReparsePoint)) return false;
  if (!directory && (e.external_attr & kDosDirectory)) return false;
  if (((e.external_attr >> 16) & 0170000) == 0120000) return false;
  unsigned host = e.version_made >> 8;
  if (host != 3 && host != 19) return true;  // Unix and OS X keep a mode
  unsigned type = (e.external_attr >> 16) & 0170000;
  if (directory) return type == 0 || type == 0040000;
  // A FIFO is what zip records for data it read from a pipe; readers write it as a file.
  return type == 0 || type == 0100000 || type == 0010000;
}

// Why readers would spell the stored name of `e` differently, or "": some end it at a NUL
// byte; a final backslash makes a directory for some and a file for others; a name marked UTF-8
// that is not (overlong forms and surrogates included) one refuses and another guesses at.
// A bad-file pattern or the insert's name would match one spelling while readers extract
// another.
std::string NameSpellings(const Entry& e) {
  if (e.name.find('\0') != std::string::npos) return "has a NUL byte in its name";
  if (!e.name.empty() && e.name.back() == '\\')
    return "ends in a backslash: readers differ on whether it is a directory";
  if (e.utf8()) {
    for (std::size_t i = 0; i < e.name.size();) {
      unsigned char lead = static_cast<unsigned char>(e.name[i]);
      std::size_t len = lead < 0x80 ? 1 : dos::Utf8Length(lead);
      if (lead >= 0x80 &&
          (len < 2 || i + len > e.name.size() ||
           dos::DecodeUtf8(std::string_view(e.name).substr(i, len)) == dos::kNotUtf8))
        return "is marked UTF-8, yet its name is not UTF-8";
      i += len;
    }
  }
  return "";
}

// The paths a set of members is extracted under, as a tree of their parts built once: each part
// of each path is looked up once, so the check costs time in proportion to the bytes of the
// names, however deep they nest.
class PathTree {
 public:
  explicit PathTree(std::size_t members) {
    nodes_.reserve(members + 1);
    edges_.reserve(members);
  }
  // Adds the path `key` (parts separated by "/", none empty) of member `member`. False when
  // another member has that path already.
  bool Add(std::string_view key, std::size_t member) {
    std::uint32_t node = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = std::min(key.find('/', start), key.size());
      std::uint32_t& child = edges_[{node, key.substr(start, end - start)}];
      if (child == 0) {
        child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({});
      }
      node = child;
      if (end == key.size()) break;
      if (nodes_[node].through == kNone) nodes_[node].through = member;
      start = end + 1;
    }
    if (nodes_[node].member != kNone) return false;
    nodes_[node].member = member;
    return true;
  }
  void MarkFile(std::string_view key) { nodes_[Find(key)].file = true; }
  // A member whose path passes through a file's path: the index of one, or kNone.
  std::size_t ThroughAFile() const {
    for (const Node& n : nodes_)
      if (n.file && n.through != kNone) return n.through;
    return kNone;
  }
  static constexpr std::size_t kNone = SIZE_MAX;

 private:
  struct Node {
    std::size_t member = kNone;   // the member of exactly this path
    std::size_t through = kNone;  // the first member whose path goes through it
    bool file = false;
  };
  struct Edge {
    std::uint32_t parent;
    std::string_view part;
    bool operator==(const Edge&) const = default;
  };
  struct EdgeHash {
    std::size_t operator()(const Edge& e) const {
      return std::hash<std::string_view>()(e.part) ^ (e.parent * 0x9e3779b97f4a7c15ull);
    }
  };
  std::uint32_t Find(std::string_view key) {
    std::uint32_t node = 0;
    for (std::size_t start = 0;;) {
      std::size_t end = std::min(key.find('/', start), key.size());
      node = edges_[{node, key.substr(start, end - start)}];
      if (end == key.size()) return node;
      start = end + 1;
    }
  }
  std::vector<Node> nodes_{Node{}};  // the root
  std::unordered_map<Edge, std::uint32_t, EdgeHash> edges_;
};

// Why readers cannot write the member whose path is `key`, or "": a file whose name names
// nothing (readers skip it, or write it where they please), a path longer than the host's
// paths or a part longer than its file names (readers fail on them, or cut them short).
std::string Writable(std::string_view key, const Entry& e) {
  if (key.empty()) return e.is_directory() ? "" : "holds data under a name that names no file";
  constexpr std::size_t kHostPath = 4095, kHostName = 255;
  if (key.size() > kHostPath) return "has a name longer than a host path";
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = std::min(key.find('/', start), key.size());
    if (end - start > kHostName) return "has a name longer than a host file name";
    start = end + 1;
  }
  return "";
}

// `name` less a final "/" when that is the path ExtractedPath gives for it (no "\\", no drive
// prefix, no empty, "." or ".." part), else "".
std::string_view OwnPath(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      (name.size() >= 2 && name[1] == ':'))
    return {};
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return {};
    start = end + 1;
  }
  return name;
}

bool HasParentPart(std::string_view name) {
  for (std::size_t at = name.find(".."); at != std::string_view::npos; at = name.find("..", at + 1))
    if ((at == 0 || name[at - 1] == '/' || name[at - 1] == '\\') &&
        (at + 2 == name.size() || name[at + 2] == '/' || name[at + 2] == '\\'))
      return true;
  return false;
}

// Two members that readers extract to one file, or a file that another member's name uses
// as a directory: readers cannot extract both, and which one they give differs. A name not
// marked UTF-8 is taken both as its bytes (most readers on this host) and as code page 437
// (Python), and ".." both resolved and left out; each reading that can differ from the first is
// checked on its own.
std::string CheckNames(const std::vector<Entry>& entries) {
  bool any_cp437 = false, any_parent = false;
  for (const Entry& e : entries) {
    any_cp437 = any_cp437 || (!e.utf8() && std::any_of(e.name.begin(), e.name.end(), [](char c) {
                  return static_cast<unsigned char>(c) >= 0x80;
                }));
    any_parent = any_parent || HasParentPart(e.name);
  }
  for (bool decode : {false, true}) {
    if (decode && !any_cp437) continue;
    for (ParentParts parents : {ParentParts::kResolved, ParentParts::kDropped}) {
      if (parents == ParentParts::kDropped && !any_parent) continue;
      // A name that is its own path (most are) is used as it stands, not copied.
      std::vector<std::string> made;
      made.reserve(entries.size());  // never moved: the keys look into it
      std::vector<std::string_view> keys;
      keys.reserve(entries.size());
      for (const Entry& e : entries) {
        const bool as_decoded = !decode || e.utf8();
        std::string_view plain = as_decoded ? OwnPath(e.name) : std::string_view();
        if (!plain.empty() || (as_decoded && e.name.empty())) {
          keys.push_back(plain);
        } else {
          made.push_back(
              ExtractedPath(as_decoded ? e.name : dos::Cp437TextToUtf8(e.name), parents));
          keys.push_back(made.back());
        }
      }
      PathTree tree(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::string why = Writable(keys[i], entries[i]); !why.empty())
          return "member " + Printable(entries[i].name) + " " + why;
        if (keys[i].empty()) continue;
        if (!tree.Add(keys[i], i)) return "two members are named " + Printable(entries[i].name);
      }
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (!keys[i].empty() && !entries[i].is_directory()) tree.MarkFile(keys[i]);
      std::size_t through = tree.ThroughAFile();
      if (through != PathTree::kNone)
        return "member " + Printable(entries[through].name) + " uses a file's name as a directory";
    }
  }
  return "";
}

// The zip64 values of a central record: each field whose 32-bit value is full is taken from the
// zip64 block, in the format's order, and the block holds exactly those.
// A zip64 value should be one that needs it: unar and busybox's unzip refuse a member whose
// offset or sizes are in a zip64 block though they would fit in 32 bits (*needless then).
bool ReadCentralZip64(std::optional<std::string_view> block, Entry* e, bool size_full,
                      bool comp_full, bool offset_full, bool* needless) {
  std::size_t need = 8 * (size_full + comp_full + offset_full);
  if (!block) return need == 0;
  if (block->size() != need) return false;
  std::size_t pos = 0;
  if (size_full) e->size = U64(block->data() + pos), pos += 8;
  if (comp_full) e->comp_size = U64(block->data() + pos), pos += 8;
  if (offset_full) e->local_offset = U64(block->data() + pos);
  *needless = (size_full && e->size < kFull32) || (comp_full && e->comp_size < kFull32) ||
              (offset_full && e->local_offset < kFull32);
  return true;
}

// Notes the first reason some reader refuses an archive that reads one way to all the others.
void Note(std::string* refused, const std::string& why) {
  if (refused->empty()) *refused = why;
}

// Parses the central directory held in `cd` into `entries`.
// Parses the `cd_size` bytes of the central directory at `cd_offset`, a record at a time.
std::string ReadCentralDirectory(ReadAheadSource& src, std::uint64_t cd_offset,
                                 std::uint64_t cd_size, std::uint64_t count,
                                 std::vector<Entry>* entries, std::string* refused) {
  entries->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / 46)));
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* h =
        at + kCentralHeader <= cd_size ? src.View(cd_offset + at, kCentralHeader) : nullptr;
    if (!h || std::string_view(h, 4) != kCentralSig)
      return "the directory holds fewer members than its end record says";
    std::size_t name_len = U16(h + 28), extra_len = U16(h + 30), comment_len = U16(h + 32);
    std::size_t record = kCentralHeader + name_len + extra_len + comment_len;
    if (at + record > cd_size) return "a directory record runs past the directory";
    h = src.View(cd_offset + at, record);
    if (!h) return "cannot read the archive's directory";
    Entry e;
    e.version_made = U16(h + 4);
    e.version_needed = U16(h + 6);
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.mod_time = U16(h + 12);
    e.mod_date = U16(h + 14);
    e.crc = U32(h + 16);
    e.comp_size = U32(h + 20);
    e.size = U32(h + 24);
    e.internal_attr = U16(h + 36);
    e.external_attr = U32(h + 38);
    e.local_offset = U32(h + 42);
    e.name.assign(h + kCentralHeader, name_len);
    std::string member = "member " + Printable(e.name);
    if (U16(h + 34) != 0) return member + " is on another disk";
    if (CommentHoldsRecords(e.name)) return member + " holds a record signature in its name";
    Entry::Extras extras;
    extras.comment.assign(h + kCentralHeader + name_len + extra_len, comment_len);
    if (CommentHoldsRecords(extras.comment))
      return member + " holds a record signature in its comment";
    if (!PlainFileOrDirectory(e))
      return member + " is a link, a device, a volume label or a directory, not a file";
    if (std::string why = NameSpellings(e); !why.empty()) return member + " " + why;
    std::string_view extra(h + kCentralHeader + name_len, extra_len);
    std::optional<std::string_view> zip64;
    std::string why = CheckExtra(extra, e.name, e.utf8(), &zip64, &extras.central_extra);
    if (!extras.comment.empty() || !extras.central_extra.empty())
      e.extras = std::make_shared<const Entry::Extras>(std::move(extras));
    if (!why.empty()) return member + " " + why;
    bool needless = false;
    if (!ReadCentralZip64(zip64, &e, e.size == kFull32, e.comp_size == kFull32,
                          e.local_offset == kFull32, &needless))
      return member + " has a damaged zip64 field";
    if (needless) Note(refused, member + " has a zip64 field that holds values that need none");
    // Patch data and strong encryption: Python refuses the member, others read it as plain.
    if ((e.flags & (kFlagPatched | kFlagStrong)) && !(e.flags & kFlagEncrypted))
      Note(refused,
           member + " has the flag of patch data or of strong encryption, which readers differ on");
    entries->push_back(std::move(e));
    at += record;
  }
  if (at != cd_size) return "the directory holds more than its end record says";
  return "";
}

// A value the local header gives for what the directory says is `expected`: the same, or
// (under a data descriptor, which holds the real one) zero.
bool LocalAgrees(std::uint64_t value, std::uint64_t expected, bool descriptor) {
  return value == expected || (descriptor && value == 0);
}

// True when the `n` bytes at `offset` hold the signature of a data descriptor.
bool StoredDataHoldsDescriptor(ByteSource& src, std::uint64_t offset, std::uint64_t n) {
  constexpr std::size_t kChunk = 1 << 16;
  std::string buffer(kChunk + 3, '\0');
  std::size_t kept = 0;  // the last three bytes of the chunk before
  for (std::uint64_t done = 0; done < n;) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - done));
    if (!src.ReadAt(offset + done, buffer.data() + kept, len)) return true;
    std::string_view chunk(buffer.data(), kept + len);
    if (chunk.find(kDescriptorSig) != std::string_view::npos) return true;
    kept = std::min<std::size_t>(3, chunk.size());
    std::memmove(buffer.data(), chunk.data() + chunk.size() - kept, kept);
    done += len;
  }
  return false;
}

// Checks member `e` against its local header and data descriptor and finds where its data
// starts and ends.
std::string ReadLocalHeader(ByteSource& src, std::uint64_t cd_offset, Entry* e,
                            std::string* refused) {
  std::string member = "member " + Printable(e->name);
  const std::string disagree = member + ": its local header and the directory disagree";
  char h[kLocalHeader];
  if (e->local_offset > cd_offset || cd_offset - e->local_offset < kLocalHeader ||
      !src.ReadAt(e->local_offset, h, sizeof h) || std::string_view(h, 4) != kLocalSig)
    return member + " has no local header where the directory says";
  std::uint16_t flags = U16(h + 6);
  std::size_t name_len = U16(h + 26), extra_len = U16(h + 28);
  std::uint64_t data = e->local_offset + kLocalHeader + name_len + extra_len;
  if (data > cd_offset) return member + " has a local header that runs too far";
  std::string local_header(kLocalHeader + name_len + extra_len, '\0');
  std::memcpy(local_header.data(), h, kLocalHeader);
  if (!src.ReadAt(e->local_offset + kLocalHeader, local_header.data() + kLocalHeader,
                  name_len + extra_len))
    return member + " cannot be read";
  std::string_view tail = std::string_view(local_header).substr(kLocalHeader);
  // The flags say how a reader finds the data and decodes the name and the data: readers that
  // take them from the local header and readers that take them from the directory must agree.
  if (tail.substr(0, name_len) != e->name || U16(h + 8) != e->method || flags != e->flags ||
      U16(h + 4) != e->version_needed)
    return disagree;
  std::optional<std::string_view> zip64;
  std::string local_extra;
  std::string why = CheckExtra(tail.substr(name_len), e->name, e->utf8(), &zip64, &local_extra);
  if (!local_extra.empty()) {
    auto extras =
        e->extras ? std::make_shared<Entry::Extras>(*e->extras) : std::make_shared<Entry::Extras>();
    extras->local_extra = std::move(local_extra);
    e->extras = std::move(extras);
  }
  if (!why.empty()) return member + " " + why + " of its local header";
  const bool descriptor = (flags & kFlagDescriptor) != 0;
  std::uint64_t comp = U32(h + 18), size = U32(h + 22);
  // A local zip64 block holds both sizes; readers that stream the archive take them from it,
  // others the 32-bit values unless these are full: both must agree with the directory.
  if (zip64 && zip64->size() != 16)
    return member + " has a damaged zip64 field in its local header";
  if ((size == kFull32 || comp == kFull32) && !zip64)
    return member + " has a damaged zip64 field in its local header";
  bool agree = LocalAgrees(U32(h + 14), e->crc, descriptor) &&
               (size == kFull32 || LocalAgrees(size, e->size, descriptor)) &&
               (comp == kFull32 || LocalAgrees(comp, e->comp_size, descriptor));
  if (zip64)
    agree = agree && LocalAgrees(U64(zip64->data()), e->size, descriptor) &&
            LocalAgrees(U64(zip64->data() + 8), e->comp_size, descriptor);
  if (!agree) return disagree;
  // busybox's unzip takes a stored member's size from the 32-bit field, zip64 or not.
  if (zip64 && e->method == kMethodStored && e->size < kFull32)
    Note(refused, member + " is stored with its sizes in a zip64 field, yet they need none");
  std::uint64_t end = data + e->comp_size;
  if (end < data || end > cd_offset) return member + " runs into the directory";
  if (descriptor) {
    // The data descriptor: an optional signature, the CRC and both sizes (8 bytes each in
    // zip64 form, which a local zip64 block announces). It must say what the directory says.
    bool wide = zip64.has_value();
    std::size_t length = wide ? 20 : 12;
    char d[24] = {};
    std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(24, cd_offset - end));
    if (have < length || !src.ReadAt(end, d, have)) return member + " runs into the directory";
    // Readers that stream the archive take a descriptor that begins with the signature for a
    // signed one: one without it whose CRC is the signature, with no room for a signed one
    // before the directory, they read from the wrong place.
    const bool signed_form = std::string_view(d, 4) == kDescriptorSig;
    if (signed_form && have < length + 4)
      return member + ": its data descriptor reads two ways (its CRC is the descriptor signature)";
    const std::size_t at = signed_form ? 4 : 0;
    // A reader of a stream finds the end of stored data only by the descriptor's signature:
    // it must be there, and nowhere in the data before it.
    if (e->method == kMethodStored && !e->encrypted()) {
      if (at == 0) return member + " is stored with a data descriptor that has no signature";
      if (StoredDataHoldsDescriptor(src, data, e->comp_size))
        return member +
               " is stored with a data descriptor, and its data holds a descriptor's "
               "signature where a reader of a stream would end it";
    }
    std::uint64_t d_comp = wide ? U64(d + at + 4) : U32(d + at + 4);
    std::uint64_t d_size = wide ? U64(d + at + 12) : U32(d + at + 8);
    if (U32(d + at) != e->crc || d_comp != e->comp_size || d_size != e->size)
      return member + ": its data descriptor and the directory disagree";
    end += at + length;
  }
  e->data_offset = data;
  e->end_offset = end;
  const std::uint16_t flags_read = e->flags;
  e->flags = WrittenFlags(*e);
  e->local_as_written = LocalHeader(*e) == local_header;
  e->flags = flags_read;
  if (e->is_directory() && (e->size != 0 || e->comp_size != 0))
    return "directory entry " + Printable(e->name) + " holds data";
  if (e->method == kMethodStored && !e->encrypted() && e->comp_size != e->size)
    return member + " is stored, yet its sizes differ";
  return "";
}

// Counts the records of the directory of `count` records in `size` bytes at `offset` that are
// not directory entries, reading a piece at a time. False when the records do not fit.
bool CountFiles(ByteSource& src, std::uint64_t offset, std::uint64_t size, std::uint64_t count,
                std::uint64_t* files) {
  constexpr std::size_t kChunk = 1 << 20;
  std::string buffer;
  std::uint64_t base = 0;  // of buffer, from `offset`
  std::uint64_t at = 0;
  auto have = [&](std::uint64_t from, std::size_t n) -> const char* {
    if (from + n > size) return nullptr;
    if (from < base || from + n > base + buffer.size()) {
      std::size_t len = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - from, std::max<std::size_t>(kChunk, n)));
      buffer.resize(len);
      if (!src.ReadAt(offset + from, buffer.data(), len)) return nullptr;
      base = from;
    }
    return buffer.data() + (from - base);
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* h = have(at, kCentralHeader);
    if (!h || std::string_view(h, 4) != kCentralSig) return false;
    std::size_t name_len = U16(h + 28);
    std::uint64_t record = kCentralHeader + name_len + U16(h + 30) + U16(h + 32);
    const char* name = name_len ? have(at + kCentralHeader, name_len) : h;
    if (!name) return false;
    if (name_len == 0 || name[name_len - 1] != '/') ++*files;
    at += record;
  }
  return true;
}

// Info-ZIP's unzip refuses an archive where a member has a data descriptor and any member a
// Unicode Path field ("overlapped components"). Every change writes no descriptor.
std::string CheckInfoZipReadsIt(const std::vector<Entry>& entries) {
  const Entry* descriptor = nullptr;
  const Entry* unicode = nullptr;
  auto has_unicode = [](std::string_view extra) {
    for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + U16(extra.data() + at + 2))
      if (U16(extra.data() + at) == kUnicodePath) return true;
    return false;
  };
  for (const Entry& e : entries) {
    if (!descriptor && (e.flags & kFlagDescriptor)) descriptor = &e;
    if (!unicode && (has_unicode(e.central_extra()) || has_unicode(e.local_extra()))) unicode = &e;
  }
  if (descriptor && unicode)
    return "member " + Printable(descriptor->name) + " has a data descriptor and member " +
           Printable(unicode->name) +
           " a Unicode Path field: Info-ZIP's unzip refuses the two together";
  return "";
}

}  // namespace

const char* ReadAheadSource::View(std::uint64_t offset, std::size_t n) {
  if (offset >= start_ && offset - start_ <= held_ && n <= held_ - (offset - start_))
    return buffer_.get() + (offset - start_);
  if (n > window_ / 2 || offset > src_.size() || n > src_.size() - offset) return nullptr;
  if (!buffer_) buffer_.reset(new char[window_]);
  std::size_t len =
      static_cast<std::size_t>(std::min<std::uint64_t>(window_, src_.size() - offset));
  held_ = 0;
  if (!src_.ReadAt(offset, buffer_.get(), len)) return nullptr;
  start_ = offset;
  held_ = len;
  return buffer_.get();
}

bool ReadAheadSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  if (n > window_ / 2) return src_.ReadAt(offset, buffer, n);
  const char* at = View(offset, n);
  if (!at) return false;
  std::memcpy(buffer, at, n);
  return true;
}

bool MemorySource::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  // Compared by subtraction because offset + n could wrap; the first test keeps the subtraction
  // from going below zero.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  std::memcpy(buffer, bytes_.data() + offset, n);
  return true;
}

bool Entry::is_directory() const {
  return !name.empty() && name.back() == '/';
}

// Masks only control characters and DEL, one for one, so the length stays the same and bytes from
// 0x80 up pass through. For messages only; comparisons use the raw name.
std::string Printable(std::string_view name) {
  std::string shown(name);
  for (char& c : shown) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return shown;
}

std::string ExtractedPath(std::string_view decoded, ParentParts parents) {
  if (decoded.size() >= 2 && decoded[1] == ':' && dos::AsciiUpper(decoded[0]) >= 'A' &&
      dos::AsciiUpper(decoded[0]) <= 'Z')
    decoded.remove_prefix(2);
  std::string key;
  key.reserve(decoded.size());
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = std::min(decoded.find_first_of("/\\", start), decoded.size());
    std::string_view part = decoded.substr(start, end - start);
    if (part == "..") {
      if (parents == ParentParts::kResolved) {
        std::size_t cut = key.rfind('/');
        key.resize(cut == std::string::npos ? 0 : cut);
      }
    } else if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key;
}

bool CommentHoldsRecords(std::string_view bytes) {
  for (std::string_view sig : {kEndSig, kZip64EndSig, kZip64LocatorSig, kCentralSig, kLocalSig})
    if (Has(bytes, sig)) return true;
  return false;
}

std::string ReadLayout(ByteSource& src, Layout* layout, const LayoutChecks& checks) {
  *layout = Layout();
  const std::uint64_t max_files = checks.max_files;
  std::string refused;  // what some reader refuses
  const std::uint64_t size = src.size();
  if (size < kEndRecord) return "not a zip archive";
  const std::uint64_t window =
      std::min<std::uint64_t>(size, kEndRecord + kMaxZipComment + kMaxPadding);
  const std::uint64_t base = size - window;
  std::string tail(static_cast<std::size_t>(window), '\0');
  if (!src.ReadAt(base, tail.data(), tail.size())) return "cannot read the archive";

  // The end record is the last one whose comment reaches the end of the file, less padding.
  auto fits = [&](std::size_t p) {
    std::uint64_t end = p + kEndRecord + U16(tail.data() + p + 20);
    if (end > tail.size() || tail.size() - end > kMaxPadding) return false;
    return std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(end), tail.end(),
                       [](char c) { return c == '\x1a'; });
  };
  std::size_t found = std::string::npos;
  bool any_record = false, any_whole = false, earlier_whole = false;
  for (std::size_t p = tail.size() - kEndRecord + 1; p-- > 0;) {
    if (std::memcmp(tail.data() + p, kEndSig.data(), 4) != 0) continue;
    any_record = true;
    if (p + kEndRecord + U16(tail.data() + p + 20) <= tail.size()) {
      any_whole = true;
      if (found != std::string::npos) earlier_whole = true;
    }
    if (!fits(p)) continue;
    if (found != std::string::npos)
      return "the archive has a second end record: its comment holds another archive directory";
    found = p;
  }
  if (found == std::string::npos) {
    if (any_whole) return "bytes after the end of the archive";
    return any_record ? "the archive is cut short" : "not a zip archive";
  }
  const char* end = tail.data() + found;
  std::size_t comment_len = U16(end + 20);
  layout->comment.assign(end + kEndRecord, comment_len);
  layout->padding = tail.size() - (found + kEndRecord + comment_len);
  if (CommentHoldsRecords(layout->comment))
    return "the archive's comment holds another archive directory";

  const std::uint64_t end_at = base + found;
  std::uint64_t count = U16(end + 10), cd_size = U32(end + 12), cd_offset = U32(end + 16);
  std::uint64_t cd_end = end_at;
  char locator[kZip64Locator];
  if (end_at >= kZip64Locator && src.ReadAt(end_at - kZip64Locator, locator, sizeof locator) &&
      std::string_view(locator, 4) == kZip64LocatorSig) {
    // The zip64 end record lies just before its locator, with no extensible data: readers that
    // take it from the locator's offset and readers that take it from the locator's place must
    // read the same record.
    const std::uint64_t locator_at = end_at - kZip64Locator;
    std::uint64_t at64 = U64(locator + 8);
    char rec[kZip64EndRecord];
    if (at64 > locator_at || locator_at - at64 < kZip64EndRecord ||
        !src.ReadAt(at64, rec, sizeof rec) || std::string_view(rec, 4) != kZip64EndSig)
      return "the archive's zip64 end record is missing or damaged";
    if (at64 + kZip64EndRecord != locator_at || U64(rec + 4) != kZip64EndRecord - 12)
      return "the archive's zip64 end record does not end at its locator";
    if (U32(locator + 4) != 0 || U32(locator + 16) != 1 || U32(rec + 16) != 0 ||
        U32(rec + 20) != 0 || U64(rec + 24) != U64(rec + 32))
      return "the archive spans more than one disk";
    // Readers that take the 32-bit end record and readers that take the zip64 one must find
    // the same directory: each 32-bit value is the zip64 one or says "see zip64".
    auto same16 = [](std::uint64_t v32, std::uint64_t v64) { return v32 == v64 || v32 == 0xffff; };
    auto same32 = [](std::uint64_t v32, std::uint64_t v64) { return v32 == v64 || v32 == kFull32; };
    // A value that says "see zip64" should need it: busybox's unzip refuses one that does not.
    auto needless = [](std::uint64_t v32, std::uint64_t v64, std::uint64_t full) {
      return v32 == full && v64 < full;
    };
    if (needless(U16(end + 10), U64(rec + 32), 0xffff) ||
        needless(U32(end + 12), U64(rec + 40), kFull32) ||
        needless(U32(end + 16), U64(rec + 48), kFull32))
      Note(&refused, "the archive's 32-bit end record defers to zip64 values that need none");
    if (!same16(U16(end + 4), 0) || !same16(U16(end + 6), 0) ||
        !same16(U16(end + 8), U64(rec + 24)) || !same16(U16(end + 10), U64(rec + 32)) ||
        !same32(U32(end + 12), U64(rec + 40)) || !same32(U32(end + 16), U64(rec + 48)))
      return "the archive's zip64 and 32-bit end records disagree";
    count = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
    cd_end = at64;
  } else if (U16(end + 4) != 0 || U16(end + 6) != 0 || U16(end + 8) != U16(end + 10)) {
    return "the archive spans more than one disk";
  }
  // Readers that find the directory by its offset and readers that find it by its size
  // counted back from the end record must arrive at the same place.
  if (cd_offset > cd_end || cd_end - cd_offset != cd_size) {
    // An archive with another one appended: the last end record belongs to the appended one.
    if (earlier_whole) return "bytes after the end of the archive";
    return "the archive's directory is not where its end record says";
  }
  if (count > max_files) {
    std::uint64_t files = 0;
    if (!CountFiles(src, cd_offset, cd_size, count, &files))
      return "the directory holds fewer members than its end record says";
    if (files > max_files) {
      layout->files_over_bound = files;
      return "the archive holds " + std::to_string(files) + " files";
    }
  }
  ReadAheadSource ahead(src);
  std::string error =
      ReadCentralDirectory(ahead, cd_offset, cd_size, count, &layout->entries, &refused);
  if (!error.empty()) return error;
  layout->cd_offset = cd_offset;

  std::unordered_set<std::string_view> names;
  names.reserve(layout->entries.size());
  for (Entry& e : layout->entries) {
    error = ReadLocalHeader(ahead, cd_offset, &e, &refused);
    if (!error.empty()) return error;
    if (!names.insert(e.name).second) return "two members are named " + Printable(e.name);
  }
  error = CheckNames(layout->entries);
  if (!error.empty()) return error;
  Note(&refused, CheckInfoZipReadsIt(layout->entries));
  std::vector<std::size_t> order(layout->entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return layout->entries[a].local_offset < layout->entries[b].local_offset;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const Entry& prev = layout->entries[order[i - 1]];
    const Entry& next = layout->entries[order[i]];
    if (prev.end_offset > next.local_offset)
      return "members " + Printable(prev.name) + " and " + Printable(next.name) +
             " overlap in the archive";
    if (prev.end_offset < next.local_offset)
      return "bytes between members " + Printable(prev.name) + " and " + Printable(next.name) +
             " belong to no member";
  }
  // Bytes that no member holds (a stub, a local entry the directory does not name) are never
  // tested, extracted or scanned, yet they stay in the archive, and a reader that walks the
  // local headers takes them for members.
  if (!order.empty() && layout->entries[order.front()].local_offset != 0)
    return "bytes before the first member belong to no member";
  std::uint64_t members_end = order.empty() ? 0 : layout->entries[order.back()].end_offset;
  if (members_end != cd_offset) return "bytes before the archive's directory belong to no member";
  if (checks.every_reader && !refused.empty()) return refused;
  return "";
}

std::uint16_t WrittenVersion(const Entry& entry, std::uint64_t local_offset) {
  bool zip64 = entry.size >= kFull32 || entry.comp_size >= kFull32 || local_offset >= kFull32;
  return zip64 ? std::max<std::uint16_t>(entry.version_needed, 45) : entry.version_needed;
}

std::uint16_t WrittenFlags(const Entry& entry) {
  if (entry.encrypted()) return entry.flags;
  return static_cast<std::uint16_t>(entry.flags & ~kFlagDescriptor);
}

namespace {

bool NeedsZip64(const Entry& e) {
  return e.size >= kFull32 || e.comp_size >= kFull32;
}

// The fields the local header and the central record share, from "version needed" to the
// name and extra lengths.
void PutCommonFields(std::string& out, const Entry& e, bool zip64, bool sizes_here,
                     std::size_t extra_len) {
  Put16(out, e.version_needed);
  Put16(out, e.flags);
  Put16(out, e.method);
  Put16(out, e.mod_time);
  Put16(out, e.mod_date);
  Put32(out, sizes_here ? e.crc : 0);
  Put32(out, !sizes_here ? 0 : zip64 ? kFull32 : e.comp_size);
  Put32(out, !sizes_here ? 0 : zip64 ? kFull32 : e.size);
  Put16(out, e.name.size());
  Put16(out, extra_len);
}

}  // namespace

std::string LocalHeader(const Entry& e) {
  bool zip64 = NeedsZip64(e);
  bool sizes_here = !(e.flags & kFlagDescriptor);
  std::string extra(e.local_extra());
  if (zip64) {
    Put16(extra, kZip64Extra);
    Put16(extra, 16);
    Put64(extra, sizes_here ? e.size : 0);
    Put64(extra, sizes_here ? e.comp_size : 0);
  }
  std::string out(kLocalSig);
  PutCommonFields(out, e, zip64, sizes_here, extra.size());
  out += e.name;
  out += extra;
  return out;
}

std::string DataDescriptor(const Entry& e) {
  if (!(e.flags & kFlagDescriptor)) return "";
  std::string out(kDescriptorSig);
  Put32(out, e.crc);
  if (NeedsZip64(e)) {
    Put64(out, e.comp_size);
    Put64(out, e.size);
  } else {
    Put32(out, e.comp_size);
    Put32(out, e.size);
  }
  return out;
}

std::string CentralRecord(const Entry& e, std::uint64_t local_offset) {
  bool size64 = e.size >= kFull32, comp64 = e.comp_size >= kFull32;
  bool offset64 = local_offset >= kFull32;
  std::string extra(e.central_extra());
  if (size64 || comp64 || offset64) {
    Put16(extra, kZip64Extra);
    Put16(extra, 8 * (size64 + comp64 + offset64));
    if (size64) Put64(extra, e.size);
    if (comp64) Put64(extra, e.comp_size);
    if (offset64) Put64(extra, local_offset);
  }
  std::string out(kCentralSig);
  Put16(out, e.version_made);
  // The central record gives the sizes whatever the descriptor; full ones defer to zip64.
  std::size_t at = out.size();
  PutCommonFields(out, e, size64 || comp64 || offset64, true, extra.size());
  Set32(out, at + 14, comp64 ? kFull32 : e.comp_size);
  Set32(out, at + 18, size64 ? kFull32 : e.size);
  Put16(out, e.comment().size());
  Put16(out, 0);  // disk
  Put16(out, e.internal_attr);
  Put32(out, e.external_attr);
  Put32(out, offset64 ? kFull32 : local_offset);
  out += e.name;
  out += extra;
  out += e.comment();
  return out;
}

std::string EndRecords(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                       std::string_view comment) {
  std::string out;
  // 0xffff is itself the mark for the count, so 65534 members do without zip64 and 65535 do not.
  bool zip64 = count >= 0xffff || cd_offset >= kFull32 || cd_size >= kFull32;
  if (zip64) {
    // The zip64 end record is taken to start where the directory ends, so the result must be
    // written straight after the directory.
    std::uint64_t at64 = cd_offset + cd_size;
    out.append(kZip64EndSig);
    // This size leaves out the signature and the size field itself, 12 bytes: 56 - 12 = 44.
    Put64(out, kZip64EndRecord - 12);
    Put16(out, 45);  // made by, needed: zip64
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    // Written twice, as the members on this disk and in all; ReadLayout takes a difference for a
    // split archive.
    Put64(out, count);
    Put64(out, count);
    Put64(out, cd_size);
    Put64(out, cd_offset);
    out.append(kZip64LocatorSig);
    Put32(out, 0);
    Put64(out, at64);
    Put32(out, 1);
  }
  out.append(kEndSig);
  Put32(out, 0);  // disk numbers
  // Clamping produces the mark: 70000 members are written as 0xffff and the true count is in the
  // zip64 record.
  Put16(out, std::min<std::uint64_t>(count, 0xffff));
  Put16(out, std::min<std::uint64_t>(count, 0xffff));
  Put32(out, std::min<std::uint64_t>(cd_size, kFull32));
  Put32(out, std::min<std::uint64_t>(cd_offset, kFull32));
  // Only 16 bits are kept, so the comment must not be longer than kMaxZipComment.
  Put16(out, comment.size());
  out.append(comment);
  return out;
}

}  // namespace zipfront
