#include "tools/zip/memberreader.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace zipfront {
namespace {

constexpr std::size_t kBuffer = 1 << 20;  // long reads keep the decoder and the CRC busy

constexpr unsigned kMaxVersionNeeded = 46;

const char* const kDamaged = "compressed data is damaged";
const char* const kTrailing = "data follows the end of its compressed stream";

// One decoder over the member's compressed bytes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out`; sets the counts used and whether the stream ended. False
  // when the data is damaged.
  virtual bool Step(const char* in, std::size_t in_len, char* out, std::size_t out_len,
                    std::size_t* used, std::size_t* made, bool* ended) = 0;
};

class Stored : public Decoder {
 public:
  bool Step(const char* in, std::size_t in_len, char* out, std::size_t out_len, std::size_t* used,
            std::size_t* made, bool* ended) override {
    std::size_t n = std::min(in_len, out_len);
    std::copy(in, in + n, out);
    *used = *made = n;
    *ended = false;  // a stored member ends with its bytes
    return true;
  }
};

class Inflater : public Decoder {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflater() override {
    if (ok_) inflateEnd(&z_);
  }
  bool Step(const char* in, std::size_t in_len, char* out, std::size_t out_len, std::size_t* used,
            std::size_t* made, bool* ended) override {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(out_len);
    int rc = inflate(&z_, Z_NO_FLUSH);
    *used = in_len - z_.avail_in;
    *made = out_len - z_.avail_out;
    *ended = rc == Z_STREAM_END;
    return rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && (*used || *made));
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bunzipper : public Decoder {
 public:
  Bunzipper() { ok_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK; }
  ~Bunzipper() override {
    if (ok_) BZ2_bzDecompressEnd(&b_);
  }
  bool Step(const char* in, std::size_t in_len, char* out, std::size_t out_len, std::size_t* used,
            std::size_t* made, bool* ended) override {
    if (!ok_) return false;
    b_.next_in = const_cast<char*>(in);
    b_.avail_in = static_cast<unsigned>(in_len);
    b_.next_out = out;
    b_.avail_out = static_cast<unsigned>(out_len);
    int rc = BZ2_bzDecompress(&b_);
    *used = in_len - b_.avail_in;
    *made = out_len - b_.avail_out;
    *ended = rc == BZ_STREAM_END;
    return rc == BZ_OK || rc == BZ_STREAM_END;
  }

 private:
  bz_stream b_{};
  bool ok_ = false;
};

std::unique_ptr<Decoder> MakeDecoder(std::uint16_t method) {
  switch (method) {
    case kMethodStored:
      return std::make_unique<Stored>();
    case kMethodDeflated:
      return std::make_unique<Inflater>();
    case kMethodBzip2:
      return std::make_unique<Bunzipper>();
    default:
      return nullptr;
  }
}

}  // namespace

std::string UnreadableReason(const Entry& entry) {
  if (entry.encrypted()) return "encrypted";
  if (entry.method != kMethodStored && entry.method != kMethodDeflated &&
      entry.method != kMethodBzip2)
    return "compression method " + std::to_string(entry.method) + " is not supported";
  // Info-ZIP's unzip reads up to 4.6 (bzip2, zip64) and refuses members that need more.
  unsigned version = entry.version_needed & 0xff;
  if (version > kMaxVersionNeeded)
    return "needs version " + std::to_string(version / 10) + "." + std::to_string(version % 10) +
           " of zip to extract";
  return "";
}

std::string MemberReader::Open(ByteSource& src, const Layout& layout) {
  src_ = &src;
  layout_ = &layout;
  return "";
}

std::string MemberReader::Decode(std::size_t index, bool whole,
                                 const std::function<bool(const char*, std::size_t)>& sink,
                                 std::uint64_t* produced) {
  *produced = 0;
  const Entry& e = layout_->entries.at(index);
  std::string why = UnreadableReason(e);
  if (!why.empty()) return why;
  std::unique_ptr<Decoder> decoder = MakeDecoder(e.method);
  if (in_.empty()) in_.resize(kBuffer), out_.resize(kBuffer);
  std::uint64_t next = e.data_offset, left = e.comp_size;
  std::size_t have = 0, at = 0;  // undecoded input in in_[at, at + have)
  bool ended = false;
  for (;;) {
    if (have == 0 && left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size()));
      if (!src_->ReadAt(next, in_.data(), n)) return "cannot be read";
      next += n;
      left -= n;
      have = n;
      at = 0;
    }
    std::size_t used = 0, made = 0;
    if (!decoder->Step(in_.data() + at, have, out_.data(), out_.size(), &used, &made, &ended))
      return kDamaged;
    at += used;
    have -= used;
    *produced += made;
    if (made > 0 && !sink(out_.data(), made)) return "";
    if (ended) break;
    if (have == 0 && left == 0) {
      if (e.method == kMethodStored) break;
      // The compressed bytes are all used; the decoder may still hold output.
      if (made == 0) return kDamaged;
    } else if (used == 0 && made == 0) {
      return kDamaged;
    }
  }
  if (whole && (have > 0 || left > 0)) return kTrailing;
  return "";
}

std::string MemberReader::Read(std::size_t index, std::uint64_t declared,
                               const std::function<std::string(const char*, std::size_t)>& sink) {
  const Entry& e = layout_->entries.at(index);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  std::string result;
  std::uint64_t produced = 0;
  std::string why = Decode(
      index, true,
      [&](const char* data, std::size_t n) {
        total += n;
        if (total > declared) {
          result = "holds more data than its directory says";
          return false;
        }
        crc = static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
        result = sink(data, n);
        return result.empty();
      },
      &produced);
  if (!result.empty()) return result;
  if (!why.empty()) return why;
  if (total != declared || total != e.size) return "size does not match the directory";
  if (crc != e.crc) return "CRC error";
  return "";
}

std::string MemberReader::ReadHead(std::size_t index, std::size_t n, std::string* head) {
  head->clear();
  std::uint64_t produced = 0;
  return Decode(
      index, false,
      [&](const char* data, std::size_t len) {
        head->append(data, std::min(len, n - head->size()));
        return head->size() < n;
      },
      &produced);
}

}  // namespace zipfront
