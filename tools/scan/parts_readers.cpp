// The libarchive readers of the parts walk, set up for each job, and the names and reasons
// taken from them.
#include <archive_entry.h>

#include <string>
#include <string_view>

#include "tools/scan/parts_internal.h"

namespace scanfront::parts {

namespace {

// Every archive format both readers take; they differ only in how they read a zip.
void SupportFormatsBesideZip(archive* r) {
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
}

}  // namespace

Archive NewArchiveReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_zip(a.get());
  SupportFormatsBesideZip(a.get());
  return a;
}

Archive NewEmbeddedArchiveReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_zip_streamable(a.get());
  SupportFormatsBesideZip(a.get());
  return a;
}

Archive NewStreamReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_raw(a.get());
  // Every filter built in (gzip, bzip2, xz, lzma, lzip, zstd, lz4, compress, uu, rpm) and
  // those libarchive runs a Debian tool for (lzop, lrzip, grzip): a stream whose tool is
  // missing fails to decode and is counted as not read.
  archive_read_support_filter_all(a.get());
  return a;
}

Archive NewMarkedStreamReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive* r = a.get();
  archive_read_support_format_raw(r);
  for (int code :
       {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2, ARCHIVE_FILTER_XZ, ARCHIVE_FILTER_LZIP,
        ARCHIVE_FILTER_ZSTD, ARCHIVE_FILTER_LZ4, ARCHIVE_FILTER_LZOP}) {
    archive_read_support_filter_by_code(r, code);
  }
  return a;
}

Archive NewLayerReader(int code) {
  Archive a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_raw(a.get());
  archive_read_support_filter_by_code(a.get(), code);
  return a;
}

Archive NewStreamingZipReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_zip_streamable(a.get());
  return a;
}

int OutermostFilter(archive* a) {
  // Filter 0 is the one nearest the format, the last the bytes as given.
  for (int i = archive_filter_count(a) - 1; i >= 0; --i) {
    int code = archive_filter_code(a, i);
    if (code != ARCHIVE_FILTER_NONE) return code;
  }
  return ARCHIVE_FILTER_NONE;
}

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
  int code = OutermostFilter(a);
  if (code != ARCHIVE_FILTER_NONE) {
    for (int i = archive_filter_count(a) - 1; i >= 0; --i) {
      if (archive_filter_code(a, i) != code) continue;
      const char* name = archive_filter_name(a, i);
      return std::string(name != nullptr ? name : "compressed") + " stream";
    }
  }
  return "archive";
}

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
  if (head.starts_with("\x04\x22\x4D\x18")) return "lz4 stream";
  if (head.starts_with("\x89LZO")) return "lzop stream";
  if (head.starts_with("begin")) return "uu stream";
  return "lzma stream";
}

bool WeakMark(archive* a) {
  int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
  return base == ARCHIVE_FORMAT_CPIO || base == ARCHIVE_FORMAT_LHA;
}

std::string Printable(const char* name) {
  std::string out;
  if (name == nullptr || *name == '\0') return "(no name)";
  for (const char* p = name; *p != '\0' && out.size() < 80; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

std::string DataFailure(archive* a) {
  const char* text = archive_error_string(a);
  std::string why = text != nullptr ? text : "";
  for (const char* word : {"nsupported", "not supported", "Unknown", "unknown"}) {
    if (why.find(word) != std::string::npos) return "no decoder";
  }
  if (why.find("ncrypt") != std::string::npos || why.find("assphrase") != std::string::npos) {
    return "encrypted";
  }
  // A filter libarchive runs a tool for, and the tool is not there.
  if (why.find("Can't initialize filter") != std::string::npos ||
      why.find("external") != std::string::npos) {
    return "no decoder";
  }
  return "damaged";
}

std::string Megabytes(std::uint64_t bytes) {
  if (bytes % (1 << 20) != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes >> 20) + " MB";
}

std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Le64(const unsigned char* p) {
  return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

}  // namespace scanfront::parts
