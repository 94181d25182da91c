#include "tools/zip/memberreader.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace zipfront {
namespace {

constexpr std::size_t kBuffer = 1 << 20;  // long reads keep the decoder and the CRC busy
constexpr std::size_t kWhole = 8 << 20;   // the largest member decoded whole

constexpr unsigned kMaxVersionNeeded = 46;

const char* const kDamaged = "compressed data is damaged";
const char* const kTrailing = "data follows the end of its compressed stream";

}  // namespace

// One decoder over the member's compressed bytes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out`; sets the counts used and whether the stream ended. False
  // when the data is damaged.
  virtual bool Step(const char* in, std::size_t in_len, char* out, std::size_t out_len,
                    std::size_t* used, std::size_t* made, bool* ended) = 0;
};

class Inflater : public Decoder {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflater() override {
    if (ok_) inflateEnd(&z_);
  }
  // Ready for the next member's stream, its state and window kept.
  void Reset() { ok_ = ok_ && inflateReset(&z_) == Z_OK; }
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

namespace {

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

MemberReader::MemberReader() = default;
MemberReader::~MemberReader() {
  if (whole_) libdeflate_free_decompressor(whole_);
}

std::string MemberReader::Open(ByteSource& src, const Layout& layout) {
  ahead_ = std::make_unique<ReadAheadSource>(src);
  src_ = ahead_.get();
  layout_ = &layout;
  return "";
}

void MemberReader::Buffers() {
  // Not filled: only what a member uses is ever touched.
  if (!in_) in_.reset(new char[kBuffer]), out_.reset(new char[kBuffer]);
}

bool MemberReader::DecodeWhole(const Entry& e) {
  // libdeflate decodes a whole stream held in memory 2 to 3 times as fast as zlib: members the
  // directory sizes at most kWhole are decoded so, in buffers grown to the largest of them;
  // anything else (a damaged stream included, whose reason zlib gives) goes the streaming way.
  if (e.method != kMethodDeflated || e.comp_size > kWhole || e.size > kWhole) return false;
  if (!whole_ && !(whole_ = libdeflate_alloc_decompressor())) return false;
  Buffers();
  std::size_t n = static_cast<std::size_t>(e.comp_size), size = static_cast<std::size_t>(e.size);
  if (n > whole_in_size_) whole_in_.reset(new char[n]), whole_in_size_ = n;
  if (size > whole_out_size_) whole_out_.reset(new char[size]), whole_out_size_ = size;
  char* in = n <= kBuffer ? in_.get() : whole_in_.get();
  whole_data_ = size <= kBuffer ? out_.get() : whole_out_.get();
  if (!src_->ReadAt(e.data_offset, in, n)) return false;
  std::size_t used = 0, made = 0;
  return libdeflate_deflate_decompress_ex(whole_, in, n, whole_data_, size, &used, &made) ==
             LIBDEFLATE_SUCCESS &&
         used == n && made == size;
}

std::string MemberReader::Decode(std::size_t index, bool whole,
                                 const std::function<bool(const char*, std::size_t)>& sink,
                                 std::uint64_t* produced) {
  *produced = 0;
  const Entry& e = layout_->entries.at(index);
  std::string why = UnreadableReason(e);
  if (!why.empty()) return why;
  std::unique_ptr<Decoder> made_here;
  Decoder* decoder = nullptr;
  if (e.method == kMethodDeflated) {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    inflater_->Reset();
    decoder = inflater_.get();
  } else {
    made_here = MakeDecoder(e.method);
    decoder = made_here.get();
  }
  Buffers();
  std::uint64_t next = e.data_offset, left = e.comp_size;
  std::size_t have = 0, at = 0;  // undecoded input in in_[at, at + have)
  bool ended = false;
  for (;;) {
    if (have == 0 && left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuffer));
      if (!src_->ReadAt(next, in_.get(), n)) return "cannot be read";
      next += n;
      left -= n;
      have = n;
      at = 0;
    }
    std::size_t used = 0, made = 0;
    if (!decoder->Step(in_.get() + at, have, out_.get(), kBuffer, &used, &made, &ended))
      return kDamaged;
    at += used;
    have -= used;
    *produced += made;
    if (made > 0 && !sink(out_.get(), made)) return "";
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
  if (declared == e.size && UnreadableReason(e).empty() && DecodeWhole(e)) {
    std::size_t n = static_cast<std::size_t>(e.size);
    if (libdeflate_crc32(0, whole_data_, n) != e.crc) return "CRC error";
    return sink(whole_data_, n);
  }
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
        crc = libdeflate_crc32(crc, data, n);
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
