/*
 * Turns an archive's bytes into a checked Layout, and writes the directory and end records for a
 * changed archive. ReadLayout finds the end record in the tail, follows it, or the zip64 record
 * before it, to the directory, splits that into entries and checks each against its local header.
 * It then requires the members to fill the space from offset 0 to the directory exactly. It and
 * its two parsing helpers return a message on failure and an empty string on success.
 * CentralRecord and EndRecords go the other way; CentralRecord needs an entry whose raw record has
 * already been parsed, since it indexes those bytes without checking lengths.
 */
#include "tools/zip/zipformat.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_set>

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

// Reads the zip64 values of a central record's extra field: each field whose 32-bit value is
// full is taken from the zip64 block, in the format's order. False when the block is missing
// or too short for what the record says is in it.
bool ReadZip64Extra(std::string_view extra, Entry* e, bool size_full, bool comp_full,
                    bool offset_full) {
  // No value was deferred, so a record without any zip64 block is complete.
  if (!size_full && !comp_full && !offset_full) return true;
  std::size_t at = 0;
  // Each block is a 16-bit id, a 16-bit length and that many bytes; fewer than four bytes left
  // cannot start another.
  while (at + 4 <= extra.size()) {
    std::uint16_t id = U16(extra.data() + at);
    std::uint16_t len = U16(extra.data() + at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == kZip64Extra) {
      std::string_view block = extra.substr(at + 4, len);
      // Only the deferred values are stored, packed without gaps. With size and offset full but
      // not the compressed size, `need` is 16 and the offset is read at byte 8.
      std::size_t need = 8 * (size_full + comp_full + offset_full);
      if (block.size() < need) return false;
      std::size_t pos = 0;
      if (size_full) e->size = U64(block.data() + pos), pos += 8;
      if (comp_full) e->comp_size = U64(block.data() + pos), pos += 8;
      if (offset_full) e->local_offset = U64(block.data() + pos);
      return true;
    }
    at += 4 + len;
  }
  return false;
}

// ReadLocalHeader needs only the block's presence, which decides how wide the sizes in a data
// descriptor are.
bool HasZip64Block(std::string_view extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t len = U16(extra.data() + at + 2);
    if (U16(extra.data() + at) == kZip64Extra) return true;
    at += 4 + len;
  }
  return false;
}

// Parses the central directory held in `cd` into `entries`.
std::string ReadCentralDirectory(std::string_view cd, std::uint64_t count,
                                 std::vector<Entry>* entries) {
  // `count` is the archive's own claim, so the reservation is capped by what the directory could
  // hold: a billion members claimed in 460 bytes reserves 10.
  entries->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd.size() / 46)));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kCentralHeader > cd.size() || cd.substr(at, 4) != kCentralSig)
      return "the directory holds fewer members than its end record says";
    const char* h = cd.data() + at;
    std::size_t name_len = U16(h + 28), extra_len = U16(h + 30), comment_len = U16(h + 32);
    std::size_t record = kCentralHeader + name_len + extra_len + comment_len;
    if (at + record > cd.size()) return "a directory record runs past the directory";
    Entry e;
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.crc = U32(h + 16);
    e.comp_size = U32(h + 20);
    e.size = U32(h + 24);
    e.local_offset = U32(h + 42);
    e.name.assign(h + kCentralHeader, name_len);
    // 0xffff is the zip64 mark for a disk number kept elsewhere, so it passes; any other value but
    // 0 names a further disk.
    if (U16(h + 34) != 0 && U16(h + 34) != 0xffff)
      return "member " + Printable(e.name) + " is on another disk";
    std::string_view extra(h + kCentralHeader + name_len, extra_len);
    if (!ReadZip64Extra(extra, &e, e.size == kFull32, e.comp_size == kFull32,
                        e.local_offset == kFull32))
      return "member " + Printable(e.name) + " has a damaged zip64 field";
    // Kept raw so that CentralRecord can carry over the fields that are not parsed here.
    e.central.assign(h, record);
    entries->push_back(std::move(e));
    at += record;
  }
  // Together with the test at the top of the loop this makes the count and the directory's size
  // agree exactly.
  if (at != cd.size()) return "the directory holds more than its end record says";
  return "";
}

// Checks member `e` against its local header and finds where its data ends.
std::string ReadLocalHeader(ByteSource& src, std::uint64_t cd_offset, Entry* e) {
  std::string shown = Printable(e->name);
  char h[kLocalHeader];
  // The order matters: the header must lie wholly before the directory, and `h` holds something to
  // compare only after the read succeeds.
  if (e->local_offset + kLocalHeader > cd_offset || !src.ReadAt(e->local_offset, h, sizeof h) ||
      std::string_view(h, 4) != kLocalSig)
    return "member " + shown + " has no local header where the directory says";
  std::uint16_t flags = U16(h + 6);
  std::size_t name_len = U16(h + 26), extra_len = U16(h + 28);
  std::uint64_t data = e->local_offset + kLocalHeader + name_len + extra_len;
  if (data > cd_offset) return "member " + shown + " has a local header that runs too far";
  std::string tail(name_len + extra_len, '\0');
  if (!src.ReadAt(e->local_offset + kLocalHeader, tail.data(), tail.size()))
    return "member " + shown + " cannot be read";
  // Names are compared as raw bytes. Of the flags only bit 0, encryption, has to agree.
  if (std::string_view(tail).substr(0, name_len) != e->name || U16(h + 8) != e->method ||
      (flags & 0x0001) != (e->flags & 0x0001))
    return "member " + shown + ": its local header and the directory disagree";
  bool local64 = HasZip64Block(std::string_view(tail).substr(name_len));
  // Bit 3 says the CRC and sizes follow the data in a descriptor, so the local header's own values
  // are not compared.
  if (!(flags & 0x0008)) {
    // Sizes are in the local header too; a full 32-bit value defers to its zip64 block.
    std::uint32_t comp = U32(h + 18), size = U32(h + 22);
    if (U32(h + 14) != e->crc || (comp != kFull32 && comp != e->comp_size) ||
        (size != kFull32 && size != e->size))
      return "member " + shown + ": its local header and the directory disagree";
  }
  std::uint64_t end = data + e->comp_size;
  // `end < data` catches a sum that wrapped, which a 64-bit compressed size can cause.
  if (end < data || end > cd_offset) return "member " + shown + " runs into the directory";
  if (flags & 0x0008) {
    // The data descriptor: an optional signature, the CRC and both sizes (8 bytes each in
    // zip64 form).
    std::uint64_t length = (local64 || e->comp_size >= kFull32 || e->size >= kFull32) ? 20 : 12;
    // The CRC and sizes take 4 + 8 + 8 = 20 bytes or 4 + 4 + 4 = 12; a signature makes that 24 or
    // 16. Without room for one, or when other bytes stand there, the form without a signature is
    // assumed.
    char sig[4];
    if (end + 4 <= cd_offset && src.ReadAt(end, sig, 4) &&
        std::string_view(sig, 4) == kDescriptorSig)
      length += 4;
    if (end + length > cd_offset) return "member " + shown + " runs into the directory";
    end += length;
  }
  // The descriptor is included because ReadLayout expects the next member, or the directory, to
  // start exactly here.
  e->end_offset = end;
  return "";
}

}  // namespace

bool MemorySource::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  // Compared by subtraction because offset + n could wrap; the first test keeps the subtraction
  // from going below zero.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  std::memcpy(buffer, bytes_.data() + offset, n);
  return true;
}

bool Entry::is_directory() const {
  return !name.empty() && name.back() == '/' && size == 0;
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

// The signatures count anywhere in the comment, not just at its start, but all four bytes are
// needed: a plain "PK" in the text does no harm.
bool CommentHoldsRecords(std::string_view comment) {
  for (std::string_view sig : {kEndSig, kZip64EndSig, kCentralSig})
    if (Has(comment, sig)) return true;
  return false;
}

std::string ReadLayout(ByteSource& src, Layout* layout) {
  *layout = Layout();
  const std::uint64_t size = src.size();
  if (size < kEndRecord) return "not a zip archive";
  // The end record can start no further back than its own 22 bytes, the longest comment and the
  // longest padding: 22 + 65535 + 1023 = 66580 bytes. Only that tail is read.
  const std::uint64_t window =
      std::min<std::uint64_t>(size, kEndRecord + kMaxZipComment + kMaxPadding);
  // The file offset of tail[0]; adding it turns a position in the tail into a file offset.
  const std::uint64_t base = size - window;
  std::string tail(static_cast<std::size_t>(window), '\0');
  if (!src.ReadAt(base, tail.data(), tail.size())) return "cannot read the archive";

  // The end record is the last one whose comment reaches the end of the file, less padding.
  auto fits = [&](std::size_t p) {
    // The comment length is at byte 20 of the record. Whatever follows the comment must be at most
    // kMaxPadding bytes, all of them Ctrl-Z.
    std::uint64_t end = p + kEndRecord + U16(tail.data() + p + 20);
    if (end > tail.size() || tail.size() - end > kMaxPadding) return false;
    return std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(end), tail.end(),
                       [](char c) { return c == '\x1a'; });
  };
  std::size_t found = std::string::npos;
  // These only choose the message on failure: a signature was seen, a record with its full comment
  // was seen, and such a record was seen in front of the one found.
  bool any_record = false, any_whole = false, earlier_whole = false;
  // Scans backwards from the last position with room for a record. The test comes before the
  // decrement, so position 0 is visited and the unsigned index is not used after wrapping: a
  // 22-byte tail starts at 1 and looks at 0.
  for (std::size_t p = tail.size() - kEndRecord + 1; p-- > 0;) {
    if (std::memcmp(tail.data() + p, kEndSig.data(), 4) != 0) continue;
    any_record = true;
    if (p + kEndRecord + U16(tail.data() + p + 20) <= tail.size()) {
      any_whole = true;
      if (found != std::string::npos) earlier_whole = true;
    }
    if (!fits(p)) continue;
    // The scan goes on after a match, because a record further forward may also reach the end,
    // with the first match lying inside its comment.
    if (found != std::string::npos)
      return "the archive has a second end record: its comment holds another archive directory";
    found = p;
  }
  if (found == std::string::npos) {
    // A whole record that did not fit has foreign bytes behind it; a signature whose comment runs
    // past the tail means the end is missing.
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
  if (U16(end + 4) != 0 || U16(end + 6) != 0 || U16(end + 8) != U16(end + 10))
    return "the archive spans more than one disk";
  std::uint64_t count = U16(end + 10), cd_size = U32(end + 12), cd_offset = U32(end + 16);
  // Where the directory has to end: at the end record, or at the zip64 end record when there is
  // one.
  std::uint64_t cd_end = end_at;
  char locator[kZip64Locator];
  // The locator stands directly before the end record. Its signature alone decides, whether or not
  // the end record's values are full.
  if (end_at >= kZip64Locator && src.ReadAt(end_at - kZip64Locator, locator, sizeof locator) &&
      std::string_view(locator, 4) == kZip64LocatorSig) {
    std::uint64_t at64 = U64(locator + 8);
    char rec[kZip64EndRecord];
    if (at64 + kZip64EndRecord > end_at - kZip64Locator || !src.ReadAt(at64, rec, sizeof rec) ||
        std::string_view(rec, 4) != kZip64EndSig)
      return "the archive's zip64 end record is missing or damaged";
    if (U32(locator + 4) != 0 || U32(rec + 16) != 0 || U32(rec + 20) != 0 ||
        U64(rec + 24) != U64(rec + 32))
      return "the archive spans more than one disk";
    // These replace all three values of the end record, including any that were not full.
    count = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
    cd_end = at64;
  }
  // Readers that find the directory by its offset and readers that find it by its size
  // counted back from the end record must arrive at the same place.
  if (cd_offset > cd_end || cd_end - cd_offset != cd_size) {
    // An archive with another one appended: the last end record belongs to the appended one.
    if (earlier_whole) return "bytes after the end of the archive";
    return "the archive's directory is not where its end record says";
  }
  // The size equals the distance between the two offsets just compared, so an invented size cannot
  // cause a huge allocation.
  std::string cd(static_cast<std::size_t>(cd_size), '\0');
  if (!src.ReadAt(cd_offset, cd.data(), cd.size())) return "cannot read the archive's directory";
  std::string error = ReadCentralDirectory(cd, count, &layout->entries);
  if (!error.empty()) return error;
  layout->cd_offset = cd_offset;

  // Holds views of the entries' names, so the entries must not be moved while it is in use. Names
  // are compared byte for byte: README and readme count as two.
  std::unordered_set<std::string_view> names;
  for (Entry& e : layout->entries) {
    error = ReadLocalHeader(src, cd_offset, &e);
    if (!error.empty()) return error;
    if (!names.insert(e.name).second) return "two members are named " + Printable(e.name);
  }
  // Indexes are sorted, not entries: the layout keeps directory order, which need not be the order
  // of the data.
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
  // Without members the directory itself has to start at offset 0.
  std::uint64_t members_end = order.empty() ? 0 : layout->entries[order.back()].end_offset;
  if (members_end != cd_offset) return "bytes before the archive's directory belong to no member";
  return "";
}

// Takes the name, sizes and offset from the arguments, but flags, method, CRC and the name's
// length from the raw header, so entry.name must still have its stored length.
std::string CentralRecord(const Entry& entry, std::uint64_t local_offset) {
  const std::string& raw = entry.central;
  std::size_t name_len = U16(raw.data() + 28), extra_len = U16(raw.data() + 30);
  std::size_t comment_len = U16(raw.data() + 32);
  // Exactly 0xffffffff needs zip64 too, since in 32 bits it would read as the mark.
  bool size64 = entry.size >= kFull32, comp64 = entry.comp_size >= kFull32;
  bool offset64 = local_offset >= kFull32;
  // Other extra blocks stay as they were; the zip64 block is made anew for the new values.
  std::string extra;
  std::string_view old_extra(raw.data() + kCentralHeader + name_len, extra_len);
  for (std::size_t at = 0; at + 4 <= old_extra.size();) {
    std::size_t len = U16(old_extra.data() + at + 2);
    if (at + 4 + len > old_extra.size()) break;
    if (U16(old_extra.data() + at) != kZip64Extra) extra.append(old_extra.substr(at, 4 + len));
    at += 4 + len;
  }
  if (size64 || comp64 || offset64) {
    Put16(extra, kZip64Extra);
    // Size, compressed size, offset is the order ReadZip64Extra reads back. A record with only its
    // offset full gets a block of 8 bytes.
    Put16(extra, 8 * (size64 + comp64 + offset64));
    if (size64) Put64(extra, entry.size);
    if (comp64) Put64(extra, entry.comp_size);
    if (offset64) Put64(extra, local_offset);
  }
  std::string out = raw.substr(0, kCentralHeader);
  Set32(out, 20, comp64 ? kFull32 : entry.comp_size);
  Set32(out, 24, size64 ? kFull32 : entry.size);
  Set32(out, 42, offset64 ? kFull32 : local_offset);
  out[30] = static_cast<char>(extra.size() & 0xff);
  out[31] = static_cast<char>(extra.size() >> 8);
  out[34] = out[35] = 0;  // disk number
  out.append(entry.name);
  out.append(extra);
  // The comment is found with the old extra length, as `raw` still has the old layout.
  out.append(raw, kCentralHeader + name_len + extra_len, comment_len);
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
