// Zip archives built field by field for the archive tests and the differential generator, so
// that any two readings of an archive can be made to differ. No test framework here.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zipbuild {

inline std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void Le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Raw deflate (as zip stores it) and bzip2 streams of `data`.
inline std::string RawDeflate(std::string_view data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline std::string Bzip2(std::string_view data) {
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                           static_cast<unsigned>(data.size()), 9, 0, 0);
  out.resize(len);
  return out;
}

// One member of an archive built field by field, so that a test can make any two readings of
// it differ. The defaults give a good stored member of `plain`.
struct RawMember {
  std::string name;
  std::string plain;   // its data
  std::string stored;  // the bytes in the archive (defaults to `plain`)
  std::uint16_t method = 0, flags = 0, local_flags = 0xffff;  // 0xffff: as `flags`
  std::string local_name;                                     // "" : as `name`
  std::string local_extra, central_extra, comment;
  // Overrides of the 32-bit values (crc, compressed size, size) in either header.
  std::optional<std::uint64_t> local_crc, local_comp, local_size;
  std::optional<std::uint64_t> central_crc, central_comp, central_size, central_offset;
  std::string after_data;  // a data descriptor, or anything else, after the data
  std::uint32_t external = 0;
  std::uint16_t made = 20;  // version made by: MS-DOS, 2.0
};

// A good member of `data`, stored or deflated.
inline RawMember Stored(const std::string& name, const std::string& data) {
  RawMember m;
  m.name = name;
  m.plain = data;
  return m;
}

inline RawMember Deflated(const std::string& name, const std::string& data) {
  RawMember m = Stored(name, data);
  m.method = 8;
  m.stored = RawDeflate(data);
  return m;
}

inline std::string Zip64Block(std::vector<std::uint64_t> values) {
  std::string b;
  Le(b, 1, 2);
  Le(b, 8 * values.size(), 2);
  for (std::uint64_t v : values) Le(b, v, 8);
  return b;
}

// The end of an archive for tests: the 32-bit end record (values overridable), optionally a
// zip64 end record and locator before it.
struct RawEnd {
  bool zip64 = false;
  std::optional<std::uint64_t> count32, size32, offset32;  // 32-bit end record overrides
  std::optional<std::uint64_t> count64, size64, offset64;  // zip64 record overrides
  std::uint64_t locator_disks = 1;
  std::optional<std::uint64_t> locator_offset;
  std::string zip64_extensible;  // data after the 56 bytes of the zip64 record
  std::string before_zip64;      // bytes between the directory and the zip64 record
  std::string comment;
};

inline std::string BuildZip(const std::vector<RawMember>& members, const RawEnd& end = {}) {
  std::string out, central;
  for (const RawMember& m : members) {
    std::string stored = m.stored.empty() && m.method == 0 ? m.plain : m.stored;
    std::uint32_t crc = Crc32(m.plain);
    std::uint64_t at = out.size();
    std::string local_name = m.local_name.empty() ? m.name : m.local_name;
    out += std::string("PK\x03\x04", 4);
    Le(out, 20, 2);
    Le(out, m.local_flags == 0xffff ? m.flags : m.local_flags, 2);
    Le(out, m.method, 2);
    Le(out, 0x2821, 4);
    Le(out, m.local_crc.value_or(crc), 4);
    Le(out, m.local_comp.value_or(stored.size()), 4);
    Le(out, m.local_size.value_or(m.plain.size()), 4);
    Le(out, local_name.size(), 2);
    Le(out, m.local_extra.size(), 2);
    out += local_name + m.local_extra + stored + m.after_data;
    central += std::string("PK\x01\x02", 4);
    Le(central, m.made, 2);
    Le(central, 20, 2);
    Le(central, m.flags, 2);
    Le(central, m.method, 2);
    Le(central, 0x2821, 4);
    Le(central, m.central_crc.value_or(crc), 4);
    Le(central, m.central_comp.value_or(stored.size()), 4);
    Le(central, m.central_size.value_or(m.plain.size()), 4);
    Le(central, m.name.size(), 2);
    Le(central, m.central_extra.size(), 2);
    Le(central, m.comment.size(), 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, m.external, 4);
    Le(central, m.central_offset.value_or(at), 4);
    central += m.name + m.central_extra + m.comment;
  }
  std::uint64_t cd_at = out.size();
  out += central;
  if (end.zip64) {
    out += end.before_zip64;
    std::uint64_t rec_at = out.size();
    out += std::string("PK\x06\x06", 4);
    Le(out, 44 + end.zip64_extensible.size(), 8);
    Le(out, 45, 2);
    Le(out, 45, 2);
    Le(out, 0, 4);
    Le(out, 0, 4);
    Le(out, end.count64.value_or(members.size()), 8);
    Le(out, end.count64.value_or(members.size()), 8);
    Le(out, end.size64.value_or(central.size()), 8);
    Le(out, end.offset64.value_or(cd_at), 8);
    out += end.zip64_extensible;
    out += std::string("PK\x06\x07", 4);
    Le(out, 0, 4);
    Le(out, end.locator_offset.value_or(rec_at), 8);
    Le(out, end.locator_disks, 4);
  }
  out += std::string("PK\x05\x06", 4);
  Le(out, 0, 4);
  Le(out, end.count32.value_or(members.size()), 2);
  Le(out, end.count32.value_or(members.size()), 2);
  Le(out, end.size32.value_or(central.size()), 4);
  Le(out, end.offset32.value_or(cd_at), 4);
  Le(out, end.comment.size(), 2);
  return out + end.comment;
}

// A Unicode Path extra block (0x7075) naming `utf8` for a header name `name`.
inline std::string UnicodePath(std::string_view name, std::string_view utf8, int version = 1) {
  std::string b;
  Le(b, 0x7075, 2);
  Le(b, 5 + utf8.size(), 2);
  b.push_back(static_cast<char>(version));
  Le(b, Crc32(name), 4);
  b += utf8;
  return b;
}

}  // namespace zipbuild
