// Reads member data from exactly where the layout reader found it: the compressed bytes from
// the data offset, decoded by zlib's raw inflate or libbz2 (or stored), checked against the
// directory's size and CRC, and refused when bytes follow the end of the compressed stream.
// Nothing here looks at the archive's structure again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/zip/zipformat.h"

namespace zipfront {

class MemberReader {
 public:
  MemberReader() = default;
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

  ByteSource* src_ = nullptr;
  const Layout* layout_ = nullptr;
  std::vector<char> in_, out_;
};

// Why the member cannot be read at all ("encrypted", "compression method 14 is not
// supported"), or "".
std::string UnreadableReason(const Entry& entry);

}  // namespace zipfront
