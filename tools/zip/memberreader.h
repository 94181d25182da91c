// Reads member data from exactly where the layout reader found it: the compressed bytes from
// the data offset, decoded by libdeflate (a member that fits the buffers), zlib's raw inflate
// (streams) or libbz2 (or stored), checked against the
// directory's size and CRC, and refused when bytes follow the end of the compressed stream.
// Nothing here looks at the archive's structure again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/zip/zipformat.h"

struct libdeflate_decompressor;

namespace zipfront {

class Inflater;  // memberreader.cpp

class MemberReader {
 public:
  MemberReader();
  ~MemberReader();
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // Reads members of the checked archive in `src` as `layout` describes them (both must stay
  // alive). Returns "" (kept for callers that check).
  std::string Open(ByteSource& src, const Layout& layout);
  // Reads member `index` to its end, handing each piece to `sink` (which returns "" or an error
  // that stops the read); more data than `declared` is an error. Returns "" or what is wrong.
  std::string Read(std::size_t index, std::uint64_t declared,
                   const std::function<std::string(const char*, std::size_t)>& sink);
  // The first `n` bytes of member `index` (fewer when it is shorter), decoding no more than
  // they need. Returns "" or what is wrong.
  std::string ReadHead(std::size_t index, std::size_t n, std::string* head);

 private:
  // Decodes member `index`, handing pieces to `sink` until it returns false or the data ends
  // (`whole`: the stream must then end exactly with the compressed size). Returns "" or what is
  // wrong; *produced is the number of bytes decoded.
  std::string Decode(std::size_t index, bool whole,
                     const std::function<bool(const char*, std::size_t)>& sink,
                     std::uint64_t* produced);

  void Buffers();
  // Decodes member `e` whole into out_ when it fits; false when it must be streamed instead.
  bool DecodeWhole(const Entry& e);

  std::unique_ptr<ReadAheadSource> ahead_;
  ByteSource* src_ = nullptr;
  const Layout* layout_ = nullptr;
  std::unique_ptr<char[]> in_, out_;
  std::unique_ptr<Inflater> inflater_;            // kept from member to member
  ::libdeflate_decompressor* whole_ = nullptr;    // for members decoded whole
  std::unique_ptr<char[]> whole_in_, whole_out_;  // for those larger than in_ and out_
  std::size_t whole_in_size_ = 0, whole_out_size_ = 0;
  char* whole_data_ = nullptr;  // what the last whole decoding made
};

// Why the member cannot be read at all ("encrypted", "compression method 14 is not
// supported"), or "".
std::string UnreadableReason(const Entry& entry);

}  // namespace zipfront
