#include "tests/tools/zip/differential.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/dos.h"
#include "tests/tools/zip/zipbuild.h"
#include "tests/tools/zip/zipjudge.h"
#include "tools/zip/pkunzip_core.h"
#include "tools/zip/pkzip_core.h"

namespace zipdiff {
namespace {

using namespace zipbuild;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kInsert = "the board's insert\r\n";

std::string Text(std::mt19937_64& rng, std::size_t n) {
  static const char* words[] = {"board ", "caller ", "upload ", "file ", "sysop ", "\r\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

std::string Descriptor(const RawMember& m, bool wide) {
  std::string d("PK\x07\x08", 4);
  Le(d, Crc32(m.plain), 4);
  Le(d, m.stored.empty() && m.method == 0 ? m.plain.size() : m.stored.size(), wide ? 8 : 4);
  Le(d, m.plain.size(), wide ? 8 : 4);
  return d;
}

RawMember WithDescriptor(RawMember m) {
  m.flags |= 8;
  m.local_crc = m.local_comp = m.local_size = 0;
  m.after_data = Descriptor(m, false);
  return m;
}

RawMember Zip64(RawMember m) {
  std::uint64_t comp = m.stored.empty() && m.method == 0 ? m.plain.size() : m.stored.size();
  m.central_comp = m.central_size = 0xffffffffu;
  m.central_extra = Zip64Block({m.plain.size(), comp});
  m.local_comp = m.local_size = 0xffffffffu;
  m.local_extra = Zip64Block({m.plain.size(), comp});
  return m;
}

std::string ExtraBlock(std::uint16_t id, std::string_view data) {
  std::string b;
  Le(b, id, 2);
  Le(b, data.size(), 2);
  return b + std::string(data);
}

struct Model {
  std::vector<RawMember> members;
  RawEnd end;
};

constexpr int kBases = 8;

Model Base(int which, std::mt19937_64& rng) {
  Model m;
  switch (which) {
    case 0:
      m.members = {Stored("readme.txt", Text(rng, 300)), Stored("virus.com", kEicar),
                   Stored("docs/", ""), Stored("docs/a.txt", Text(rng, 50))};
      break;
    case 1:
      m.members = {Deflated("a.txt", Text(rng, 4000)), Deflated("b.ad", Text(rng, 700)),
                   Deflated("c.txt", "")};
      m.end.comment = "Visit the board, 24 hours a day";
      break;
    case 2: {
      RawMember b = Stored("x.txt", Text(rng, 2000));
      b.method = 12;
      b.stored = Bzip2(b.plain);
      m.members = {b, Stored("y.txt", "y")};
      break;
    }
    case 3:
      m.members = {WithDescriptor(Deflated("d1.txt", Text(rng, 900))),
                   WithDescriptor(Deflated("d2.ad", Text(rng, 90)))};
      break;
    case 4:
      m.members = {Zip64(Deflated("z1.txt", Text(rng, 1200))), Zip64(Stored("z2.com", kEicar))};
      m.end.zip64 = true;
      m.end.count32 = 0xffff;
      m.end.size32 = m.end.offset32 = 0xffffffffu;
      break;
    case 5: {
      RawMember a = Deflated("notes.txt", Text(rng, 500));
      std::string stamp("\x01\x00\x00\x00\x00", 5);
      a.central_extra = ExtraBlock(0x5455, stamp) + UnicodePath("notes.txt", "notes.txt");
      a.local_extra = ExtraBlock(0x5455, stamp);
      a.comment = "a file comment";
      m.members = {a, Stored("bbsad.txt", "another board's ad")};
      break;
    }
    case 6:
      m.end.comment = "only a comment";
      break;
    default: {
      RawMember u = Stored("\xc3\xa9t\xc3\xa9.txt", "utf-8 name");
      u.flags = 0x0800;
      m.members = {u, Stored("\x82t\x82-2.txt", "code page 437 name")};
      break;
    }
  }
  return m;
}

const std::string kSignatures[] = {std::string("PK\x01\x02", 4), std::string("PK\x03\x04", 4),
                                   std::string("PK\x05\x06", 4), std::string("PK\x06\x06", 4),
                                   std::string("PK\x06\x07", 4)};

// One trick on the structure, from the ways an archive is made to read as two.
std::string Trick(Model& m, std::mt19937_64& rng) {
  auto pick = [&]() -> RawMember* {
    return m.members.empty() ? nullptr : &m.members[rng() % m.members.size()];
  };
  const std::string& sig = kSignatures[rng() % 5];
  RawMember* x = pick();
  switch (rng() % 23) {
    case 0:
      m.end.comment += sig;
      return "signature in the comment";
    case 1:
      if (!x) return "none";
      x->comment += "text " + sig + " more";
      return "signature in a file comment";
    case 2:
      if (!x) return "none";
      (rng() % 2 ? x->central_extra : x->local_extra) += ExtraBlock(0xcafe, sig + "x");
      return "signature in an extra field";
    case 3:
      m.end.zip64 = true;
      if (rng() % 2)
        m.end.count32 = m.members.size() + 1;
      else
        m.end.offset64 = rng() % 64;
      return "zip64 and 32-bit end records differ";
    case 4:
      m.end.zip64 = true;
      m.end.zip64_extensible = std::string(rng() % 60 + 1, 'e');
      return "zip64 extensible data";
    case 5:
      m.end.zip64 = true;
      m.end.locator_disks = rng() % 2 ? 0 : 2;
      return "locator disk count";
    case 6:
      if (!x) return "none";
      x->local_size = x->plain.size() + 1 + rng() % 3;
      return "local size differs";
    case 7:
      if (!x) return "none";
      x->local_size = x->local_comp = 0xffffffffu;
      x->local_extra = Zip64Block({x->plain.size() + rng() % 2, x->plain.size() + 1});
      return "local zip64 block differs";
    case 8:
      if (!x) return "none";
      x->flags |= 8;
      if (rng() % 2) x->after_data = Descriptor(*x, rng() % 2);
      return "descriptor flag";
    case 9:
      if (!x) return "none";
      *x = WithDescriptor(*x);
      x->after_data[4 + rng() % 12] ^= 1;
      return "descriptor differs";
    case 10:
      if (!x) return "none";
      x->local_extra += std::string("\x55\x54\x20\x00\x01", 5);
      return "extra block overruns";
    case 11:
      if (!x || x->method == 0) return "none";
      x->stored += rng() % 2 ? kEicar : std::string(1, '\0');
      return "bytes after the compressed stream";
    case 12: {
      RawMember d = Stored("EICAR.COM/", kEicar);
      if (rng() % 2) d.central_size = d.local_size = 0;
      m.members.push_back(d);
      return "directory entry with data";
    }
    case 13:
      if (!x) return "none";
      (rng() % 2 ? x->central_extra : x->local_extra) +=
          UnicodePath(x->name, "other.ad", 1 + static_cast<int>(rng() % 2));
      return "Unicode Path names another file";
    case 14:
      if (!x) return "none";
      m.members.push_back(Stored(rng() % 2 ? x->name : "./" + x->name, kEicar));
      return "two members of one name";
    case 15:
      if (!x) return "none";
      m.members.push_back(Stored(x->name + "/inside.com", kEicar));
      return "a member's name used as a directory";
    case 16:
      if (!x) return "none";
      x->flags |= 1;
      return "encrypted flag";
    case 17:
      if (!x) return "none";
      x->method = rng() % 2 ? 14 : 99;
      return "another method";
    case 18:
      if (m.members.size() < 2) return "none";
      m.members[0].central_offset = 0;
      m.members[1].central_offset = 0;
      return "two records, one local header";
    case 19:
      if (!x) return "none";
      x->central_crc = Crc32(kEicar);
      return "CRC differs";
    case 20:
      if (!x) return "none";
      x->made = rng() % 2 ? 0x0314 : 0x0014;  // Unix or MS-DOS
      x->external = std::vector<unsigned>{0120777u, 010644u, 020644u, 040755u, 0}[rng() % 5] << 16;
      // DOS attributes: read-only, directory, volume label, device, reparse point, archive.
      x->external |= std::vector<unsigned>{0x01, 0x10, 0x08, 0x40, 0x400, 0x20, 0x8000}[rng() % 7];
      return "a link, FIFO, device or directory mode, or DOS attributes";
    case 21:
      if (!x) return "none";
      // Spellings readers differ on: a NUL, a final backslash, bytes that are not the UTF-8
      // the flag says (an overlong "." and a lone surrogate).
      switch (rng() % 3) {
        case 0:
          x->name.insert(rng() % (x->name.size() + 1), 1, '\0');
          break;
        case 1:
          x->name += '\\';
          break;
        default:
          x->flags |= 0x0800;
          x->name.insert(0, rng() % 2 ? "\xc0\xae" : "\xed\xa0\x80");
      }
      return "a name readers spell differently";
    default:
      if (!x) return "none";
      *x = Zip64(*x);
      x->central_extra = Zip64Block({0x5555555555555556ull, x->plain.size()});
      return "declared size that wraps the total";
  }
}

std::vector<std::size_t> Find(const std::string& bytes, const std::string& what) {
  std::vector<std::size_t> at;
  for (std::size_t p = bytes.find(what); p != std::string::npos; p = bytes.find(what, p + 1))
    at.push_back(p);
  return at;
}

void Put(std::string& bytes, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width && at + i < bytes.size(); ++i)
    bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t Get(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width; i-- > 0;)
    v = (v << 8) | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
  return v;
}

// One change to the bytes: truncation, a flipped byte, a field set or swapped, a duplicated
// record, bytes before or after.
std::string ByteMutation(std::string& bytes, std::mt19937_64& rng) {
  if (bytes.empty()) return "none";
  std::vector<std::size_t> records;
  for (const std::string& sig : kSignatures)
    for (std::size_t at : Find(bytes, sig)) records.push_back(at);
  std::size_t rec = records.empty() ? 0 : records[rng() % records.size()];
  switch (rng() % 8) {
    case 0:
      bytes.resize(rng() % bytes.size());
      return "truncated";
    case 1:
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
      return "byte flipped";
    case 2: {
      int width = rng() % 2 ? 2 : 4;
      std::size_t at = rec + 4 + (rng() % 21) * 2;
      std::uint64_t old = Get(bytes, at, width);
      std::uint64_t values[] = {
          0,       1,     width == 2 ? 0xffffu : 0xffffffffu,           old + 1,
          old - 1, rng(), Get(bytes, rec + 4 + (rng() % 21) * 2, width)};
      Put(bytes, at, values[rng() % 7], width);
      return "field set";
    }
    case 3: {
      // Two 4-byte fields of one record swapped (CRC, sizes, offsets).
      std::size_t a = rec + 14 + (rng() % 8) * 4, b = rec + 14 + (rng() % 8) * 4;
      std::uint64_t va = Get(bytes, a, 4), vb = Get(bytes, b, 4);
      Put(bytes, a, vb, 4);
      Put(bytes, b, va, 4);
      return "fields swapped";
    }
    case 4: {
      std::vector<std::size_t> central = Find(bytes, kSignatures[0]);
      std::vector<std::size_t> ends = Find(bytes, kSignatures[2]);
      if (central.empty() || ends.empty()) return "none";
      std::size_t c = central[rng() % central.size()];
      std::size_t len = 46 + Get(bytes, c + 28, 2) + Get(bytes, c + 30, 2) + Get(bytes, c + 32, 2);
      if (c + len > bytes.size()) return "none";
      std::string record = bytes.substr(c, len);
      bytes.insert(c + len, record);
      std::size_t e = ends.back() + (ends.back() > c ? len : 0);
      if (rng() % 2) {  // the end record counts it too
        Put(bytes, e + 8, Get(bytes, e + 8, 2) + 1, 2);
        Put(bytes, e + 10, Get(bytes, e + 10, 2) + 1, 2);
        Put(bytes, e + 12, Get(bytes, e + 12, 4) + len, 4);
      }
      return "directory record duplicated";
    }
    case 5: {
      std::vector<std::size_t> local = Find(bytes, kSignatures[1]);
      if (local.empty()) return "none";
      std::size_t l = local[rng() % local.size()];
      std::size_t len = std::min<std::size_t>(bytes.size() - l, 30 + rng() % 200);
      bytes.insert(rng() % 2 ? 0 : l, bytes.substr(l, len));
      return "local record duplicated";
    }
    case 6:
      bytes +=
          rng() % 2 ? std::string(1 + rng() % 1100, '\x1a') : BuildZip({Stored("v.com", kEicar)});
      return "bytes after the end";
    default:
      bytes.insert(rng() % (bytes.size() + 1),
                   std::string(1 + rng() % 8, static_cast<char>(rng())));
      return "bytes inserted";
  }
}

}  // namespace

std::string MakeCase(std::uint64_t seed, std::string* how) {
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ull + 17);
  int base = static_cast<int>(rng() % kBases);
  Model m = Base(base, rng);
  *how = "base " + std::to_string(base);
  int tricks = static_cast<int>(rng() % 3);
  for (int i = 0; i < tricks; ++i) *how += ", " + Trick(m, rng);
  std::string bytes = BuildZip(m.members, m.end);
  if (rng() % 2) *how += ", " + ByteMutation(bytes, rng);
  return bytes;
}

namespace {

struct Board {
  std::string dir;
  dos::System sys;
  explicit Board(const std::string& d) : dir(d), sys(dos::MakeSystem("D=" + d, d)) {}

  int Run(bool zip, const std::vector<std::string>& args, const std::string& input = "") {
    zipfront::ZipRun run;
    run.sys = &sys;
    run.write_out = [](std::string_view) {};
    run.read_input = [&](std::string* data) {
      *data = input;
      return true;
    };
    run.get_env = [](std::string_view) { return std::string(); };
    return zip ? zipfront::RunPkzip(run, args) : zipfront::RunPkunzip(run, args);
  }
};

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The test passed the archive as it now is: the extraction must write what every reader gets.
std::string JudgeStage(Board& b, const std::string& stage, Figures* f) {
  std::string out = b.dir + "/out", judges = b.dir + "/judges";
  zipjudge::RemoveTree(out);
  zipjudge::RemoveTree(judges);
  std::filesystem::create_directories(out);
  if (b.Run(false, {"-o", "D:\\X.ZIP", "D:\\out"}) != 0)
    return stage + ": the test passed, the extraction failed";
  ++f->judged;
  std::string d = zipjudge::Disagreeing(b.dir + "/X.ZIP", judges, zipjudge::DirContents(out));
  return d.empty() ? "" : stage + ": " + d;
}

// A name -d can give for the first member with data (its base name, when it has no wildcard).
std::string DeletePattern(const std::string& bytes) {
  zipfront::MemorySource src(bytes);
  zipfront::Layout layout;
  if (!zipfront::ReadLayout(src, &layout).empty()) return "*.AD";
  for (const zipfront::Entry& e : layout.entries) {
    if (e.is_directory()) continue;
    std::string base(zipfront::MemberBaseName(zipfront::Cp437Name(e)));
    if (!base.empty() && base.find_first_of("*?") == std::string::npos &&
        std::all_of(base.begin(), base.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 32; }))
      return base;
  }
  return "*.AD";
}

}  // namespace

std::string JudgeCase(const std::string& board, const std::string& bytes, Figures* f) {
  ++f->tried;
  zipjudge::RemoveTree(board);
  std::filesystem::create_directories(board);
  Board b(board);
  Write(board + "/X.ZIP", bytes);
  if (b.Run(false, {"-t", "D:\\X.ZIP"}) != 0) return "";
  ++f->passed;
  std::string why = JudgeStage(b, "as uploaded", f);
  if (!why.empty()) return why;
  Write(board + "/BBSAD.TXT", kInsert);
  struct Edit {
    const char* stage;
    std::vector<std::string> args;
    const char* input;
  } edits[] = {
      {"after -z", {"-z", "D:\\X.ZIP"}, "the sysop's comment\r\n"},
      {"after -d", {"-d", "D:\\X.ZIP", DeletePattern(bytes)}, ""},
      {"after -a", {"-a", "D:\\X.ZIP", "D:\\BBSAD.TXT"}, ""},
  };
  for (const Edit& e : edits) {
    // A deletion whose name matches no member is no failure: pkzip -d tells it by its own code.
    int rc = b.Run(true, e.args, e.input);
    bool nothing_to_delete = e.args[0] == "-d" && rc == zipfront::kExitNothingMatched;
    if (rc != 0 && !nothing_to_delete) return std::string(e.stage) + ": the change failed";
    if (b.Run(false, {"-t", "D:\\X.ZIP"}) != 0)
      return std::string(e.stage) + ": the test fails what pkzip wrote";
    why = JudgeStage(b, e.stage, f);
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace zipdiff
