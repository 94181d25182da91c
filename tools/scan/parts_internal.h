// What the files of the parts walk share: the libarchive readers as the walk sets them up
// (parts_readers.cpp), the headers it patches for libarchive (parts_headers.cpp) and the
// formats it tells by their bytes (parts_sniff.cpp). The walk itself is parts.cpp.
#pragma once

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanfront::parts {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// parts_readers.cpp
// Every container format libarchive reads as members (all but its raw, empty and mtree
// readers: mtree names host files to read), without any filter: a compressed archive is a
// stream first, decoded as a part of its own.
Archive NewArchiveReader();
// The raw reader over every compression and encoding filter libarchive has, to tell whether
// bytes are a stream and which (see OutermostFilter).
Archive NewStreamReader();
// The raw reader over the filters whose streams begin with a mark of four bytes or more (or a
// header that confirms a shorter one): those looked for within other bytes. lzma's header is
// no mark (its first byte is a number), and a chance match would allocate the dictionary it
// names.
Archive NewMarkedStreamReader();
// The raw reader over the one filter `code`: it decodes a stream's outer layer, so an inner
// stream is a part of its own.
Archive NewLayerReader(int code);
// Every container format of NewArchiveReader, a zip read from its first byte on (as one found
// within other bytes is: the seekable reader would read the zip whose directory ends them).
Archive NewEmbeddedArchiveReader();
// The zip reader that goes from the first byte on, member after member, as 7z and bsdtar from
// a pipe do (the seekable one goes by the directory at the end).
Archive NewStreamingZipReader();
// The filter of the outermost layer of an open stream reader; ARCHIVE_FILTER_NONE for none.
int OutermostFilter(archive* a);
// The name a reason gives the container: its format, or its compression for a stream.
std::string ContainerName(archive* a);
// The compression a stream that failed to open begins with, by its mark.
std::string StreamName(const unsigned char* data, std::size_t size);
// Formats whose mark is too weak to say more than "perhaps" (binary cpio, LHA).
bool WeakMark(archive* a);
// Why libarchive could not give a member's data: "no decoder", "encrypted" or "damaged".
std::string DataFailure(archive* a);
// A member's name as a reason shows it.
std::string Printable(const char* name);
std::string Megabytes(std::uint64_t bytes);

std::uint16_t Le16(const unsigned char* p);
std::uint32_t Le32(const unsigned char* p);
std::uint64_t Le64(const unsigned char* p);

// parts_headers.cpp
// A header that libarchive reads in place of one it refuses, where other readers take the
// refused one and the two decode to the same bytes.
struct Relaxed {
  std::string header;  // "" when there is none
  // The bytes decoded below which a failure proves nothing; 0: the mark is certain and a
  // failure is damage.
  std::uint64_t weak_below = 0;
};
Relaxed RelaxedHeader(const unsigned char* data, std::size_t size);
// Bytes to change before libarchive reads: each an offset and the byte put there.
using Patches = std::vector<std::pair<std::size_t, unsigned char>>;
// The header as Patches over the bytes it replaces (a relaxed header is as long as the one it
// stands for).
Patches AsPatches(const std::string& header);
// An LHA archive whose level-1 or level-2 headers libarchive refuses for an attribute byte
// other than 0x20 (7z and lhasa take any): each such header's attribute made 0x20 and its
// checksum or CRC mended, which lists and decodes the same members. None when the bytes are
// no such archive.
Patches MendedLha(const unsigned char* data, std::size_t size);

// libarchive's source for bytes read with patches applied, block by block (nothing is copied
// whole).
struct PatchedSource {
  const unsigned char* data;
  std::size_t size;
  Patches patches;  // in order of their offsets
  std::size_t offset = 0;
  std::string block;
  static la_ssize_t Read(archive*, void* self, const void** buffer);
};

// parts_sniff.cpp
// Members named with their stored name and their size.
using ReadMembers = std::set<std::pair<std::string, std::uint64_t>>;
// The members that the engine reads in a zip that begins at the first byte (see
// PartLimits::zip_members).
ReadMembers MembersTheEngineReads(const unsigned char* data, std::size_t size, std::uint64_t limit);
// Where a zip ends `data` as unzip and Python's zipfile look for one: the zip's first and last
// byte + 1 (the first 0 when unknown), or {0, 0}.
std::pair<std::size_t, std::size_t> ZipAtTheEnd(const unsigned char* data, std::size_t size);
// The sum of the uncompressed sizes a zip's directory states for its members, when `data` is a
// zip whose directory reads; else 0.
std::uint64_t ZipStatedTotal(const unsigned char* data, std::size_t size);
// The size a stream's header states for its decoded bytes (lzma alone, zstd's frame header,
// gzip's trailer), or ~0 when it states none.
std::uint64_t StatedStreamSize(const unsigned char* data, std::size_t size);
// Whether a gzip, bzip2 or xz stream's header stands at `at` (its mark and the header fields
// after it as the format allows them), as 7z looks for one anywhere in a file.
bool StreamHeaderAt(const unsigned char* data, std::size_t size, std::size_t at);
// Where containers may begin within `data` past its first byte, as 7z, arj and cabextract
// look for them anywhere in a file: the offsets (in order, at most `most`) where an archive's
// or a stream's mark stands as its header places it (ustar 257 bytes in, ISO 9660's 32769),
// each checked as far as its mark allows (a stream's header fields, ARJ's header chain).
// `first`: the least offset looked at; `skip`: stretches [first, end), in order, passed over
// (members' data that an archive's own reading walked already).
using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;
std::vector<std::size_t> EmbeddedStarts(const unsigned char* data, std::size_t size,
                                        std::size_t most, std::size_t first = 1,
                                        const Stretches& skip = {});
// The stretches of a zip that its own reading walks: each member's local header mark and its
// data, [first, end), by its directory and local headers (the extra fields between stay
// outside); none when the bytes are no zip whose directory reads.
Stretches ZipDataRanges(const unsigned char* data, std::size_t size);
// A stream whose header names a dictionary larger than kLargestDictionary (lzip's goes to
// 512 MB): "lzip stream: a dictionary of N MB", else "". Its decoder would allocate all of it
// at once, past the memory a check may take.
inline constexpr std::uint64_t kLargestDictionary = std::uint64_t{64} << 20;
std::string OversizedDictionary(const unsigned char* data, std::size_t size);
// Whether bytes begin with a FAT file system's boot sector (its type name and 0x55AA).
bool IsFatImage(const unsigned char* data, std::size_t size);
// Whether bytes begin with the mark of any container or stream (a quick look, no reader).
bool BeginsLikeAContainer(const unsigned char* data, std::size_t size);
// Whether `all` holds a stream's mark past its first byte.
bool HoldsStreamMark(std::string_view all);
// The marks StreamHeaderAt confirms.
extern const std::string_view kStreamMarks[3];
// What the content classifier (libmagic) calls bytes that are an archive, a compressed or
// encoded stream or a file-system or disk image; "" for anything else.
std::string ClassifiedContainer(const unsigned char* data, std::size_t size);

// A member of an ARJ archive as its header gives it.
struct ArjMember {
  std::string name;
  std::uint64_t size = 0;  // decoded
  bool encrypted = false;  // "garbled"
  bool has_data = false;   // a file (binary or text), not a directory or label
};
// The members of an ARJ archive that begins at the first byte, by its headers (the engine
// reads ARJ; libarchive does not). False when the bytes are no ARJ archive or its headers do
// not read to their end.
bool ArjMembers(const unsigned char* data, std::size_t size, std::vector<ArjMember>* members);

}  // namespace scanfront::parts
