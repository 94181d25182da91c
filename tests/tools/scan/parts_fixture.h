// Containers and compressed streams for the scan tests, made by the Debian tools made for
// each (zip, 7z, arc, compress, lzip, xz, gzip, gcab, tar), or written here where Debian has
// no writer (RAR). Each takes the bytes of its one member and gives the container's bytes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace partsfixture {

// The signatures of the tests' own: a hex marker (.ndb) and a PCRE (.ldb); the texts they
// match; and a database directory holding both, written at `dir`.
inline constexpr char kMarkerSignature[] = "Upsieve.Test.Marker.UNOFFICIAL";
inline constexpr char kPcreSignature[] = "Upsieve.Test.Pcre.UNOFFICIAL";
std::string MarkerText();      // some lines with the marker among them
std::string PcreText();        // some lines with a text the PCRE matches
std::string MarkerDatabase();  // the .ndb file's text
std::string PcreDatabase();    // the .ldb file's text
void WriteDatabase(const std::string& dir);

// The same texts with the marker (or the PCRE's match) only once in full, right behind a near
// copy of it: every LZ compressor codes it as a copy, so no compressed form holds it whole and
// only a decoder gives it back.
std::string HiddenMarkerText();
std::string HiddenPcreText();

// False (with the tool's name in `missing`) when a tool the fixtures need is not installed.
bool HaveTools(std::string* missing);
// The same for the outside extractors the fault table is judged by (lz4, lzop, nomarch, arj,
// mtools, bsdtar, unar).
bool HaveJudges(std::string* missing);

// A RAR 4 archive that stores `data` as its member `name`; `method` 0x30 is "stored", any
// other is written as given (0x36 and above are methods no decoder knows). `encrypted` marks
// the member's data as encrypted with a password.
std::string StoredRar(const std::string& name, const std::string& data, int method = 0x30,
                      bool encrypted = false);

// Microsoft's compress.exe format (SZDD), every byte a literal, written here.
std::string Szdd(const std::string& data);
// An image of `format` ("squashfs", "cramfs", "wim" compressed, "qcow", "vmdk" with deflated
// grains): its header, then `data` deflated.
std::string Image(const std::string& format, const std::string& data);

// A Unix ar archive (a .deb is one) of the members, written here.
std::string Ar(const std::vector<std::pair<std::string, std::string>>& members);

// Made by the tools, in a scratch directory of their own.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members,
                const std::vector<std::string>& options = {});
std::string PipeZip(const std::string& data);                                 // cat f | zip x.zip -
std::string ForcedZip64(const std::string& data);                             // zip -fz
std::string SevenZipZip(const std::string& data, const std::string& method);  // 7z -tzip -mm=
std::string SevenZip(const std::string& name, const std::string& data);
std::string Arc(const std::string& name, const std::string& data);
std::string Compress(const std::string& data);  // .Z
std::string Lzip(const std::string& data);      // .lz
std::string Lzma(const std::string& data);      // xz --format=lzma
std::string Xz(const std::string& data);
std::string Gzip(const std::string& data);
std::string Tar(const std::string& name, const std::string& data);
std::string Tgz(const std::string& name, const std::string& data);
std::string Cab(const std::string& name, const std::string& data);
std::string Zstd(const std::string& data);
std::string Lz4(const std::string& data);
std::string Lzop(const std::string& data);
// An LHA archive of one stored (-lh0-) member with a header of `level` (1 or 2) and the
// attribute byte `attribute`, written here.
std::string Lha(int level, int attribute, const std::string& name, const std::string& data);
// An ARJ archive of `name` encrypted with a password (arj a -g).
std::string EncryptedArj(const std::string& name, const std::string& data);
// An ARJ archive of `name` stored as it is (arj a -m0).
std::string StoredArj(const std::string& name, const std::string& data);
// A 1.44 MB FAT image (mtools) whose PART.TXT holds `data` in clusters of 512 bytes, its
// first cluster apart from the rest, where a file deleted before it was written stood.
std::string FragmentedFat(const std::string& data);
// A zip of `data` whose local header gives `local_size` as the member's sizes while
// the directory gives the true one.
std::string ZipWithLyingLocalHeader(const std::string& data, unsigned local_size);

// One upload: its name, and its bytes made around a member's text.
struct PartCase {
  std::string label;
  std::string name;
  std::function<std::string(const std::string& text)> make;
  bool as_upload;  // also checked as the upload itself, not only as a member of a zip
  // "" when the signature must be found; else the reason the part could not be read.
  std::string unread;
};

// What the engine cannot open or skips: RAR, ARC, compress, lzip and lzma streams (also with
// headers only some readers take), a zip behind a tar or a gzip stream, and zips written from
// a pipe, with zip64 headers, LZMA or PPMd members, or a lying local header.
std::vector<PartCase> EngineSkipsCases();

}  // namespace partsfixture
