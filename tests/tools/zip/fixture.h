// The board fixture of the archive tests: a temporary board mapped as drive D:, archives made
// by Info-ZIP zip, python3's zipfile or byte by byte, in-process runs of both programs and the
// judges (Info-ZIP unzip, python3's zipfile).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <bzlib.h>
#include <zlib.h>

#include <functional>
#include <optional>

#include "gtest/gtest.h"
#include "platform/archive_files.h"
#include "platform/dos.h"
#include "platform/replace.h"
#include "tests/support/testutil.h"
#include "tools/zip/pkunzip_core.h"
#include "tools/zip/pkzip_core.h"

extern char** environ;

namespace ziptest {

using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

inline bool AllLinesCrLf(const std::string& out) {
  if (out.empty() || out.back() != '\n') return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) return false;
  return true;
}

// A board directory mapped as drive D:, with in-process runs of both programs.
class ZipFixture : public ::testing::Test {
 public:
  TempDir tmp;
  std::string drives = "UPSIEVE_DRIVES=D=" + tmp.path();

  std::string Host(const std::string& rel) const { return tmp / rel; }

  // Makes ARCHIVE (relative to the board) with Info-ZIP zip from `files` (name, content),
  // written first under a scratch directory; `options` go to zip before the archive name.
  void MakeZip(const std::string& archive,
               const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& options = {"-q", "-X"}) {
    std::string src = tmp / ("src-" + std::to_string(++zips_));
    testutil::MakeDirs(src);
    std::vector<std::string> argv = {"/usr/bin/zip"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Host(archive));
    for (const auto& [name, content] : files) {
      WriteFile(src + "/" + name, content);
      argv.push_back(name);
    }
    RunResult r = testutil::Run(argv, src);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Writes ARCHIVE with python3's zipfile, which keeps any member name as given.
  void MakeZipPython(const std::string& archive, const std::vector<std::string>& names) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (const std::string& n : names) {
      std::string escaped;
      for (char c : n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        escaped += hex;
      }
      std::string name = "b'" + escaped + "'.decode('utf-8', 'surrogateescape')";
      script += "z.writestr(" + name + ", 'content of ' + " + name + ")\n";
    }
    script += "z.close()\n";
    WriteFile(tmp / "make.py", script);
    RunResult r = testutil::Run({"/usr/bin/python3", tmp / "make.py", Host(archive)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  struct Result {
    int code;
    std::string out;
  };

  // Runs pkunzip or pkzip in-process on this board; `env` stands in for the environment.
  Result Pkunzip(const std::vector<std::string>& args, std::uint64_t limit = 0,
                 const std::map<std::string, std::string>& env = {}) {
    return InProcess(args, "", limit, false, env);
  }
  Result Pkzip(const std::vector<std::string>& args, const std::string& input = "") {
    return InProcess(args, input, 0, true, {});
  }

  RunResult Unzip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/unzip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, tmp.path());
  }

  std::set<std::string> Members(const std::string& archive) {
    RunResult r = Unzip({"-Z1", Host(archive)});
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(start, end - start);
      if (!line.empty() && line != "Empty zipfile.") names.insert(line);
      start = end + 1;
    }
    return names;
  }

 private:
  int zips_ = 0;

  Result InProcess(const std::vector<std::string>& args, const std::string& input,
                   std::uint64_t limit, bool zip, const std::map<std::string, std::string>& env) {
    dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
    zipfront::ZipRun run;
    run.sys = &sys;
    std::string out;
    run.write_out = [&](std::string_view text) { out.append(text); };
    run.read_input = [&](std::string* data) {
      *data = input;
      return true;
    };
    std::map<std::string, std::string> settings = env;
    if (limit) settings["UPSIEVE_EXTRACT_LIMIT"] = std::to_string(limit);
    run.get_env = [settings](std::string_view name) {
      auto it = settings.find(std::string(name));
      return it == settings.end() ? std::string() : it->second;
    };
    int code = zip ? zipfront::RunPkzip(run, args) : zipfront::RunPkunzip(run, args);
    EXPECT_TRUE(AllLinesCrLf(out)) << out;
    return {code, out};
  }
};

// --- Archives byte by byte ------------------------------------------------------------------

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

// A stored archive put together record by record, so a test can make its parts disagree.
struct ZipBytes {
  std::string bytes;
  std::string central;
  std::uint64_t count = 0;

  // Appends a local header and the stored data; returns the header's offset.
  std::uint64_t Local(std::string_view name, std::string_view data, std::uint16_t flags = 0) {
    std::uint64_t at = bytes.size();
    bytes += std::string("PK\x03\x04", 4);
    Le(bytes, 20, 2);
    Le(bytes, flags, 2);
    Le(bytes, 0, 2);       // stored
    Le(bytes, 0x2821, 4);  // a DOS time and date
    Le(bytes, Crc32(data), 4);
    Le(bytes, data.size(), 4);
    Le(bytes, data.size(), 4);
    Le(bytes, name.size(), 2);
    Le(bytes, 0, 2);
    bytes += name;
    bytes += data;
    return at;
  }
  // Adds the directory record of a member whose local header is at `offset`.
  void Central(std::string_view name, std::string_view data, std::uint64_t offset,
               std::uint16_t flags = 0) {
    central += std::string("PK\x01\x02", 4);
    Le(central, 20, 2);
    Le(central, 20, 2);
    Le(central, flags, 2);
    Le(central, 0, 2);
    Le(central, 0x2821, 4);
    Le(central, Crc32(data), 4);
    Le(central, data.size(), 4);
    Le(central, data.size(), 4);
    Le(central, name.size(), 2);
    Le(central, 0, 2);  // extra
    Le(central, 0, 2);  // comment
    Le(central, 0, 2);  // disk
    Le(central, 0, 2);
    Le(central, 0, 4);
    Le(central, offset, 4);
    central += name;
    ++count;
  }
  void Member(std::string_view name, std::string_view data, std::uint16_t flags = 0) {
    Central(name, data, Local(name, data, flags), flags);
  }
  // The end record for the directory so far, written at `cd_offset`, and the comment.
  std::string End(std::uint64_t cd_offset, std::string_view comment) const {
    std::string end("PK\x05\x06", 4);
    Le(end, 0, 4);
    Le(end, count, 2);
    Le(end, count, 2);
    Le(end, central.size(), 4);
    Le(end, cd_offset, 4);
    Le(end, comment.size(), 2);
    return end + std::string(comment);
  }
  // The whole archive: what was appended, the directory, the end record and the comment.
  std::string Finish(std::string_view comment = "") const {
    return bytes + central + End(bytes.size(), comment);
  }
};

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members,
                             std::string_view comment = "") {
  ZipBytes z;
  for (const auto& [name, data] : members) z.Member(name, data);
  return z.Finish(comment);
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
  std::string local_name;                                   // "" : as `name`
  std::string local_extra, central_extra, comment;
  // Overrides of the 32-bit values (crc, compressed size, size) in either header.
  std::optional<std::uint64_t> local_crc, local_comp, local_size;
  std::optional<std::uint64_t> central_crc, central_comp, central_size, central_offset;
  std::string after_data;  // a data descriptor, or anything else, after the data
  std::uint32_t external = 0;
};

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
  std::optional<std::uint64_t> count32, size32, offset32;   // 32-bit end record overrides
  std::optional<std::uint64_t> count64, size64, offset64;   // zip64 record overrides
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
    Le(central, 20, 2);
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

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// --- Judges ------------------------------------------------------------------------------

// "CRC32:size" of each file in `dir`, as a sorted list.
inline std::multiset<std::string> DirContents(const std::string& dir) {
  std::multiset<std::string> out;
  for (const std::string& n : ListDir(dir)) {
    std::string data = ReadFile(dir + "/" + n);
    out.insert(std::to_string(Crc32(data)) + ":" + std::to_string(data.size()));
  }
  return out;
}

// What python3's zipfile reads from the archive: "CRC32:size" of the data of every member that
// is not a directory, or {"error: ..."} when it refuses the archive.
inline std::multiset<std::string> PythonContents(const std::string& archive) {
  RunResult r = testutil::Run({"/usr/bin/python3", "-c",
                               "import sys, zipfile, zlib\n"
                               "try:\n"
                               "  z = zipfile.ZipFile(sys.argv[1])\n"
                               "  for i in z.infolist():\n"
                               "    if not i.is_dir():\n"
                               "      d = z.read(i)\n"
                               "      print('%d:%d' % (zlib.crc32(d), len(d)))\n"
                               "except Exception as e:\n"
                               "  print('error: %s' % e)\n",
                               archive});
  std::multiset<std::string> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (line.rfind("error: ", 0) == 0) return {line};
    if (!line.empty()) out.insert(line);
    start = end + 1;
  }
  return out;
}

// Info-ZIP's unzip -t: true when it calls the archive good.
inline bool UnzipAccepts(const std::string& archive) {
  return testutil::Run({"/usr/bin/unzip", "-tqq", archive}).exit_code == 0;
}

}  // namespace ziptest

namespace ziptest {

// "CRC32:size" of every regular file under `dir`, at any depth.
inline std::multiset<std::string> TreeContents(const std::string& dir) {
  std::multiset<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::multiset<std::string> sub = TreeContents(path);
      out.insert(sub.begin(), sub.end());
    } else if (S_ISREG(st.st_mode)) {
      std::string data = ReadFile(path);
      out.insert(std::to_string(Crc32(data)) + ":" + std::to_string(data.size()));
    }
  }
  closedir(d);
  return out;
}

// The four readers that judge an archive: Info-ZIP unzip, python3's zipfile, bsdtar and 7z.
inline const std::vector<std::string>& Readers() {
  static const std::vector<std::string> readers = {"unzip", "python", "bsdtar", "7z"};
  return readers;
}

// What `reader` extracts from `archive` ("CRC32:size" of each file), extracting into the empty
// directory `scratch`; {"refused"} when it fails.
inline std::multiset<std::string> ReaderContents(const std::string& reader,
                                                 const std::string& archive,
                                                 const std::string& scratch) {
  if (reader == "python") return PythonContents(archive);
  testutil::MakeDirs(scratch);
  std::vector<std::string> argv;
  int worst = 0;
  if (reader == "unzip") {
    argv = {"/usr/bin/unzip", "-qq", "-o", archive, "-d", scratch};
    worst = 1;  // warnings: names it changed
  } else if (reader == "bsdtar") {
    argv = {"/usr/bin/bsdtar", "-xf", archive, "-C", scratch};
  } else {
    argv = {"/usr/bin/7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + scratch, archive};
  }
  RunResult r = testutil::Run(argv, scratch);
  if (r.exit_code < 0 || r.exit_code > worst) return {"refused"};
  return TreeContents(scratch);
}

// The readers that do not extract exactly `expected` from `archive`, each with what it got.
inline std::string Disagreeing(const std::string& archive, const std::string& scratch,
                               const std::multiset<std::string>& expected) {
  std::string out;
  for (const std::string& reader : Readers()) {
    std::multiset<std::string> got = ReaderContents(reader, archive, scratch + "/" + reader);
    if (got == expected) continue;
    out += reader + " got {";
    for (const std::string& g : got) out += " " + g;
    out += " } ";
  }
  if (!out.empty()) {
    out += "expected {";
    for (const std::string& g : expected) out += " " + g;
    out += " }";
  }
  return out;
}

inline std::string Content(std::string_view data) {
  return std::to_string(Crc32(data)) + ":" + std::to_string(data.size());
}

}  // namespace ziptest
