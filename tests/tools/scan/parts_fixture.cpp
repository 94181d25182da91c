#include "tests/tools/scan/parts_fixture.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "tests/support/testutil.h"
#include "tests/tools/zip/zipbuild.h"

namespace partsfixture {

namespace {

using testutil::ReadFile;
using testutil::Run;
using testutil::TempDir;
using testutil::WriteFile;

std::string Hex(const std::string& text) {
  const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Put together at run time, so no source file holds a marker in one piece.
std::string Marker() {
  return std::string("UPSIEVE-") + "PARTS-" + "MARKER-4711";
}

std::uint32_t Crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Runs a tool in a fresh scratch directory holding `inputs`; gives the file `output` it made.
std::string Made(const std::vector<std::pair<std::string, std::string>>& inputs,
                 const std::vector<std::string>& argv, const std::string& output,
                 const std::string& stdin_data = "") {
  TempDir dir;
  for (const auto& [name, data] : inputs) WriteFile(dir / name, data);
  testutil::RunResult r = Run(argv, dir.path(), stdin_data);
  if (r.exit_code != 0 || !testutil::Exists(dir / output)) {
    std::string what;
    for (const std::string& a : argv) what += a + " ";
    std::fprintf(stderr, "fixture tool failed: %s(%d) %s\n", what.c_str(), r.exit_code,
                 r.err.c_str());
    std::abort();
  }
  return ReadFile(dir / output);
}

}  // namespace

std::string MarkerText() {
  return "first line of the member\r\n" + std::string(300, '.') + "\r\nthen " + Marker() +
         " in the middle\r\nand the last line\r\n";
}

std::string PcreText() {
  return "first line of the member\r\n" + std::string(300, '-') + "\r\nthen pcre!-" +
         std::string("2026") + "-hit in the middle\r\nand the last line\r\n";
}

std::string MarkerDatabase() {
  return "Upsieve.Test.Marker:0:*:" + Hex(Marker()) + "\n";
}

std::string PcreDatabase() {
  return "Upsieve.Test.Pcre;Engine:81-255,Target:0;0&1;" + Hex("pcre!") +
         ";0/pcre!-[0-9]{4}-hit/\n";
}

void WriteDatabase(const std::string& dir) {
  WriteFile(dir + "/marker.ndb", MarkerDatabase());
  WriteFile(dir + "/pcre.ldb", PcreDatabase());
}

std::string HiddenMarkerText() {
  std::string near = Marker();
  near.back() = 'X';
  return "first line of the member\r\n" + std::string(300, '.') + "\r\nfirst " + near + " then " +
         Marker() + " in the middle\r\nand the last line\r\n";
}

std::string HiddenPcreText() {
  return "first line of the member\r\n" + std::string(300, '-') + "\r\nfirst pcre!-" +
         std::string("2026") + "-hiX then pcre!-" + std::string("2026") +
         "-hit in the middle\r\nand the last line\r\n";
}

bool HaveJudges(std::string* missing) {
  for (const char* tool :
       {"/usr/bin/lz4", "/usr/bin/lzop", "/usr/bin/nomarch", "/usr/bin/arj", "/usr/bin/mformat",
        "/usr/bin/mcopy", "/usr/bin/mtype", "/usr/bin/bsdtar", "/usr/bin/zstd",
        "/usr/bin/uncompress", "/usr/bin/unlzma"}) {
    if (access(tool, X_OK) != 0) {
      *missing = tool;
      return false;
    }
  }
  return true;
}

bool HaveTools(std::string* missing) {
  for (const char* tool :
       {"/usr/bin/zip", "/usr/bin/7z", "/usr/bin/arc", "/usr/bin/compress", "/usr/bin/lzip",
        "/usr/bin/xz", "/usr/bin/gzip", "/usr/bin/gcab", "/usr/bin/tar"}) {
    if (access(tool, X_OK) != 0) {
      *missing = tool;
      return false;
    }
  }
  return true;
}

std::string StoredRar(const std::string& name, const std::string& data, int method,
                      bool encrypted) {
  auto block = [](const std::string& body) {
    // HEAD_CRC is the low half of the CRC-32 of the header after it.
    return Le(Crc32(body) & 0xFFFF, 2) + body;
  };
  std::string archive_header = block(Le(0x73, 1) + Le(0, 2) + Le(13, 2) + Le(0, 2) + Le(0, 4));
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  std::string file_body = Le(0x74, 1) + Le(encrypted ? 0x8004 : 0x8000, 2) +
                          Le(static_cast<std::uint32_t>(32 + name.size()), 2) + Le(size, 4) +
                          Le(size, 4) + Le(0, 1) + Le(Crc32(data), 4) + Le(0x5A210000, 4) +
                          Le(20, 1) + Le(static_cast<std::uint32_t>(method), 1) +
                          Le(static_cast<std::uint32_t>(name.size()), 2) + Le(0x20, 4) + name;
  std::string end = block(Le(0x7B, 1) + Le(0x4000, 2) + Le(7, 2));
  return std::string("Rar!\x1A\x07\x00", 7) + archive_header + block(file_body) + data + end;
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& members,
                const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-X"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("out.zip");
  for (const auto& member : members) argv.push_back(member.first);
  return Made(members, argv, "out.zip");
}

std::string PipeZip(const std::string& data) {
  return Made({}, {"/usr/bin/zip", "-q", "-X", "out.zip", "-"}, "out.zip", data);
}

std::string ForcedZip64(const std::string& data) {
  return Made({{"part.txt", data}}, {"/usr/bin/zip", "-q", "-X", "-fz", "out.zip", "part.txt"},
              "out.zip");
}

std::string SevenZipZip(const std::string& data, const std::string& method) {
  return Made({{"part.txt", data}},
              {"/usr/bin/7z", "a", "-bd", "-bso0", "-tzip", "-mm=" + method, "out.zip", "part.txt"},
              "out.zip");
}

std::string SevenZip(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/7z", "a", "-bd", "-bso0", "out.7z", name}, "out.7z");
}

std::string Arc(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/arc", "a", "out.arc", name}, "out.arc");
}

std::string Compress(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/compress", "-f", "part"}, "part.Z");
}

std::string Lzip(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/lzip", "part"}, "part.lz");
}

std::string Lzma(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/xz", "--format=lzma", "part"}, "part.lzma");
}

std::string Xz(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/xz", "part"}, "part.xz");
}

std::string Szdd(const std::string& data) {
  std::string out = std::string("SZDD\x88\xF0\x27\x33", 8) + "A_" +
                    Le(static_cast<std::uint32_t>(data.size()), 4);
  for (std::size_t i = 0; i < data.size(); i += 8) out += "\xFF" + data.substr(i, 8);
  return out;
}

// Disk and file-system images that 7z unpacks and nothing here decodes: a header as the
// format lays it out, then `data` deflated, as the images keep their files.
std::string Image(const std::string& format, const std::string& data) {
  std::string head;
  auto at = [&head](std::size_t offset, const std::string& bytes) {
    if (head.size() < offset + bytes.size()) head.resize(offset + bytes.size(), '\0');
    head.replace(offset, bytes.size(), bytes);
  };
  if (format == "squashfs") {
    at(0, "hsqs");
    at(12, Le(131072, 4));  // block size
    at(20, Le(1, 2));       // gzip
    at(22, Le(17, 2));      // log2 of the block size
    at(28, Le(4, 2));       // version 4.0
    at(95, std::string(1, '\0'));
  } else if (format == "cramfs") {
    at(0, "\x45\x3D\xCD\x28");
    at(16, "Compressed ROMFS");
    at(63, std::string(1, '\0'));
  } else if (format == "wim") {
    at(0, std::string("MSWIM\0\0\0", 8));
    at(8, Le(208, 4));
    at(12, Le(0x10D00, 4));
    at(16, Le(0x20002, 4));  // compressed, LZX
    at(207, std::string(1, '\0'));
  } else if (format == "qcow") {
    at(0, std::string("QFI\xFB\0\0\0\x03", 8));
    at(103, std::string(1, '\0'));
  } else if (format == "vmdk") {
    at(0, "KDMV");
    at(4, Le(3, 4));
    at(8, Le(0x30001, 4));  // compressed grains, with markers
    at(77, Le(1, 2));       // deflate
    at(511, std::string(1, '\0'));
  }
  return head + zipbuild::RawDeflate(data);
}

std::string Ar(const std::vector<std::pair<std::string, std::string>>& members) {
  auto field = [](const std::string& text, std::size_t width) {
    return text + std::string(width - text.size(), ' ');
  };
  std::string out = "!<arch>\n";
  for (const auto& [name, data] : members) {
    out += field(name, 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("100644", 8) +
           field(std::to_string(data.size()), 10) + "`\n" + data;
    if (data.size() % 2 != 0) out += '\n';
  }
  return out;
}

std::string Gzip(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/gzip", "-n", "part"}, "part.gz");
}

std::string Tar(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/tar", "cf", "out.tar", name}, "out.tar");
}

std::string Tgz(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/tar", "czf", "out.tgz", name}, "out.tgz");
}

std::string Cab(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/gcab", "-c", "-z", "out.cab", name}, "out.cab");
}

std::string Zstd(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/zstd", "-q", "part"}, "part.zst");
}

std::string Lz4(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/lz4", "-q", "part", "part.lz4"}, "part.lz4");
}

std::string Lzop(const std::string& data) {
  return Made({{"part", data}}, {"/usr/bin/lzop", "part"}, "part.lzo");
}

namespace {

std::uint16_t Crc16(const std::string& data) {
  std::uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

}  // namespace

std::string Lha(int level, int attribute, const std::string& name, const std::string& data) {
  const std::string sizes = Le(static_cast<std::uint32_t>(data.size()), 4) +
                            Le(static_cast<std::uint32_t>(data.size()), 4);
  const std::string attr(1, static_cast<char>(attribute));
  if (level == 1) {
    std::string body = "-lh0-" + sizes + Le(0x5A210000, 4) + attr + Le(1, 1) +
                       Le(static_cast<std::uint32_t>(name.size()), 1) + name + Le(Crc16(data), 2) +
                       "U" + Le(0, 2);
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    return Le(static_cast<std::uint32_t>(body.size()), 1) + Le(sum & 0xFF, 1) + body + data +
           std::string(1, '\0');
  }
  // Level 2: the whole header's size first, then extended headers (each led by its size):
  // the header's CRC (type 0), the name (type 1).
  const std::string extended = Le(5, 2) + std::string(1, '\0') + Le(0, 2) +
                               Le(static_cast<std::uint32_t>(3 + name.size()), 2) +
                               std::string(1, '\x01') + name + Le(0, 2);
  std::string header = Le(static_cast<std::uint32_t>(24 + extended.size()), 2) + "-lh0-" + sizes +
                       Le(0x5FF00000, 4) + attr + Le(2, 1) + Le(Crc16(data), 2) + "U" + extended;
  header.replace(27, 2, Le(Crc16(header), 2));
  return header + data + std::string(1, '\0');
}

std::string EncryptedArj(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/arj", "a", "-gsecret", "-y", "out.arj", name}, "out.arj");
}

std::string StoredArj(const std::string& name, const std::string& data) {
  return Made({{name, data}}, {"/usr/bin/arj", "a", "-m0", "-y", "out.arj", name}, "out.arj");
}

std::string FragmentedFat(const std::string& data) {
  TempDir dir;
  const std::string image = dir / "fat.img";
  WriteFile(dir / "first.txt", std::string(100, 'a'));
  WriteFile(dir / "second.txt", std::string(100, 'b'));
  WriteFile(dir / "part.txt", data);
  auto run = [&](const std::vector<std::string>& argv) {
    if (Run(argv, dir.path()).exit_code != 0) {
      std::fprintf(stderr, "fixture tool failed: %s\n", argv[0].c_str());
      std::abort();
    }
  };
  run({"/usr/bin/mformat", "-C", "-i", image, "-f", "1440", "-c", "1", "::"});
  run({"/usr/bin/mcopy", "-i", image, dir / "first.txt", "::FIRST.TXT"});
  run({"/usr/bin/mcopy", "-i", image, dir / "second.txt", "::SECOND.TXT"});
  run({"/usr/bin/mdel", "-i", image, "::FIRST.TXT"});
  run({"/usr/bin/mcopy", "-i", image, dir / "part.txt", "::PART.TXT"});
  return ReadFile(image);
}

std::string ZipWithLyingLocalHeader(const std::string& data, unsigned local_size) {
  std::string zip = Zip({{"part.txt", data}});
  // The local header's compressed and uncompressed sizes, at 18 and 22.
  std::string sizes = Le(local_size, 4) + Le(local_size, 4);
  zip.replace(18, 8, sizes);
  return zip;
}

namespace {

// An lzma stream whose header states another dictionary size: 7z, xz and Python's lzma read
// any, libarchive only those it lists.
std::string WithDictionary(std::string lzma, std::uint32_t dictionary) {
  lzma.replace(1, 4, Le(dictionary, 4));
  return lzma;
}

// A compress stream with the reserved flag bits of its third byte set, which gzip and
// uncompress ignore.
std::string WithReservedFlags(std::string z) {
  z[2] = static_cast<char>(z[2] | 0x60);
  return z;
}

}  // namespace

namespace {

// `text` with every byte changed, as encryption or compression would leave it.
std::string Scrambled(std::string text) {
  for (char& c : text) c = static_cast<char>(c ^ 0x5A);
  return text;
}

}  // namespace

std::vector<PartCase> EngineSkipsCases() {
  return {
      // Formats the engine here has no reader for.
      {"RAR holding a gzip member", "UP.RAR",
       [](const std::string& t) { return StoredRar("part.gz", Gzip(t)); }, true, ""},
      {"ARC", "UP.ARC", [](const std::string& t) { return Arc("PART.TXT", t + t + t); }, true,
       "ARC archive: no decoder"},
      {"compress", "UP.Z", [](const std::string& t) { return Compress(t + t + t); }, true, ""},
      {"lzip", "UP.LZ", [](const std::string& t) { return Lzip(t); }, true, ""},
      {"lzma alone", "UP.LMA", [](const std::string& t) { return Lzma(t); }, true, ""},
      {"lzma alone, a 4 GiB dictionary", "UP.LMA",
       [](const std::string& t) { return WithDictionary(Lzma(t), 0xFFFFFFFF); }, true, ""},
      {"lzma alone, a 1-byte dictionary", "UP.LMA",
       [](const std::string& t) { return WithDictionary(Lzma(t), 1); }, true, ""},
      {"compress, reserved flags set", "UP.Z",
       [](const std::string& t) { return WithReservedFlags(Compress(t + t + t)); }, true, ""},
      // A zip that unzip and Python's zipfile find by its end, behind another format.
      {"a zip behind a tar", "UP.TAR",
       [](const std::string& t) {
         return Tar("clean.txt", "clean\r\n") + Zip({{"part.txt", t}});
       },
       true, ""},
      {"a zip behind a tar, the two compressed", "UP.TGZ",
       [](const std::string& t) {
         return Gzip(Tar("clean.txt", "clean\r\n") + Zip({{"part.txt", t}}));
       },
       true, ""},
      {"a zip behind a gzip stream", "UP.GZ",
       [](const std::string& t) {
         return Gzip("clean\r\n") + Zip({{"part.txt", t}});
       },
       true, ""},
      {"an ar archive holding an xz stream (a .deb)", "UP.DEB",
       [](const std::string& t) {
         return Ar({{"debian-binary", "2.0\n"}, {"data.xz", Xz(t)}});
       },
       true, ""},
      {"MS compress (SZDD)", "FOO.EX_", [](const std::string& t) { return Szdd(t); }, true,
       "MS compress (SZDD) file: no decoder"},
      {"squashfs image", "UP.SQF", [](const std::string& t) { return Image("squashfs", t); }, true,
       "squashfs image: no decoder"},
      {"cramfs image", "UP.IMG", [](const std::string& t) { return Image("cramfs", t); }, true,
       "cramfs image: no decoder"},
      {"compressed WIM", "UP.WIM", [](const std::string& t) { return Image("wim", t); }, true,
       "compressed Windows image (WIM): no decoder"},
      {"qcow disk", "UP.QCO", [](const std::string& t) { return Image("qcow", t); }, true,
       "QEMU disk image (qcow): no decoder"},
      {"stream-optimized VMDK", "UP.VMD", [](const std::string& t) { return Image("vmdk", t); },
       true, "compressed VMware disk (VMDK): no decoder"},
      // Streams that 7z finds by their marks behind junk, which the engine does not look for.
      {"a gzip stream behind junk", "UP.BIN",
       [](const std::string& t) { return std::string(100, 'J') + Gzip(t); }, true, ""},
      {"an xz stream behind junk", "UP.BIN",
       [](const std::string& t) { return std::string(100, 'J') + Xz(t); }, true, ""},
      {"RAR member of a method nothing decodes", "UP.RAR",
       [](const std::string& t) { return StoredRar("part.Z", Compress(t + t + t), 0x3A); }, true,
       "RAR member: no decoder"},
      // Formats nothing here decodes that only the classifier names, by its words "archive",
      // "compressed" and "disk image" (the text scrambled, so no signature is in the clear).
      {"Zoo archive", "UP.ZOO",
       [](const std::string& t) {
         return std::string(
                    "ZOO 2.10 Archive.\x1a\0\0\xdc\xa7\xc4\xfd\x22\0\0\0\xde\xff\xff\xff"
                    "\x02\0\x01",
                    34) +
                Scrambled(t);
       },
       true, "Zoo archive data: no decoder"},
      {"rzip stream", "UP.RZ",
       [](const std::string& t) {
         return std::string("RZIP\x02\0\0\0\x13\x88", 10) + Scrambled(t);
       },
       true, "rzip compressed data - version 2.0 (5000 bytes): no decoder"},
      {"Bochs disk image", "UP.IMG",
       [](const std::string& t) {
         std::string header(512, '\0');
         header.replace(0, 22, "Bochs Virtual HD Image");
         header.replace(32, 7, "Redolog");
         header.replace(48, 7, "Growing");
         header.replace(64, 8, std::string("\0\0\2\0\0\2\0\0", 8));  // version 2.0, 512
         return header + Scrambled(t);
       },
       true, "Bochs disk image: no decoder"},
      // The engine raises no alert of its own for an encrypted RAR member (its data here the
      // text scrambled, as a password would leave it).
      {"encrypted RAR member", "UP.RAR",
       [](const std::string& t) {
         std::string scrambled = t;
         for (char& c : scrambled) c = static_cast<char>(c ^ 0x5A);
         return StoredRar("part.txt", scrambled, 0x30, true);
       },
       true, "RAR member: encrypted"},
      // Zip members the engine skips, in a zip upload (the upload itself is unpacked first).
      {"zip written from a pipe", "IN.ZIP", [](const std::string& t) { return PipeZip(t); }, false,
       ""},
      {"zip with zip64 headers (zip -fz)", "IN.ZIP",
       [](const std::string& t) { return ForcedZip64(t); }, false, ""},
      {"LZMA member", "IN.ZIP", [](const std::string& t) { return SevenZipZip(t, "LZMA"); }, false,
       ""},
      {"PPMd member", "IN.ZIP", [](const std::string& t) { return SevenZipZip(t, "PPMd"); }, false,
       ""},
      {"local header disagreeing with the directory", "IN.ZIP",
       [](const std::string& t) { return ZipWithLyingLocalHeader(t, 4); }, false,
       "zip member: damaged"},
  };
}

}  // namespace partsfixture
