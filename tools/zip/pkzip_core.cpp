#include "tools/zip/pkzip_core.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_map>

#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/file.h"

namespace zipfront {
namespace {

// One member of the archive being written: its entry (headers are written anew from it) and
// the file its data comes from: the old archive, whose stored data is copied as it stands, or
// an insert file, deflated as it is read.
struct OutMember {
  Entry entry;
  const dos::HostReader* file = nullptr;
  bool insert = false;
};

constexpr std::size_t kInsertBuffer = 1 << 20;

// Deflates the whole of `in` to `out`, filling the entry's CRC and compressed size. The size
// is the file's when it was opened; a file that shrinks meanwhile is an error.
std::string DeflateInsert(const dos::HostReader& in, dos::HostWriter& out, Entry* e) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return "cannot compress " + Printable(e->name);
  std::vector<char> plain(kInsertBuffer), packed(kInsertBuffer);
  std::uint32_t crc = 0;
  std::uint64_t done = 0, comp = 0;
  std::string error;
  int flush = Z_NO_FLUSH;
  while (error.empty()) {
    if (flush == Z_NO_FLUSH) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(plain.size(), e->size - done));
      if (n > 0 && !in.ReadAt(done, plain.data(), n)) {
        error = "cannot read " + Printable(e->name);
        break;
      }
      done += n;
      crc = static_cast<std::uint32_t>(
          crc32_z(crc, reinterpret_cast<const Bytef*>(plain.data()), static_cast<z_size_t>(n)));
      z.next_in = reinterpret_cast<Bytef*>(plain.data());
      z.avail_in = static_cast<uInt>(n);
      if (done == e->size) flush = Z_FINISH;
    }
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&z, flush);
      std::size_t made = packed.size() - z.avail_out;
      comp += made;
      if (made > 0) {
        int wrc = out.Write(std::string_view(packed.data(), made));
        if (wrc != dos::kOk) {
          error = std::string("write failed: ") + dos::ErrorText(wrc);
          break;
        }
      }
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  e->crc = crc;
  e->comp_size = comp;
  return error;
}

// The archive as written so far, read back through the descriptor it is written on.
class WrittenSource : public ByteSource {
 public:
  explicit WrittenSource(const dos::HostWriter& out) : out_(out) {}
  std::uint64_t size() const override { return out_.written(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    return out_.ReadAt(offset, buffer, n);
  }

 private:
  const dos::HostWriter& out_;
};

// The changed archive tested as pkunzip -t tests an upload, before it takes the upload's place:
// its whole structure read again, and the data of every insert (the members copied keep the
// bytes of the tested upload) read to its end against its CRC and size. "" or why it fails.
std::string TestWritten(const dos::HostWriter& out, const std::vector<OutMember>& members) {
  WrittenSource src(out);
  Layout again;
  std::string why = ReadLayout(src, &again, {UINT64_MAX, true});
  if (!why.empty()) return why;
  if (again.entries.size() != members.size()) return "it holds other members than were written";
  MemberReader reader;
  reader.Open(src, again);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Entry& e = again.entries[i];
    if (e.name != members[i].entry.name || e.crc != members[i].entry.crc ||
        e.size != members[i].entry.size)
      return "member " + Printable(e.name) + " is not what was written";
    if (!members[i].insert) continue;
    why = reader.Read(i, e.size, [](const char*, std::size_t) { return std::string(); });
    if (!why.empty()) return "member " + Printable(e.name) + ": " + why;
  }
  return "";
}

// The start of the one failure that comes after the archive was replaced.
constexpr std::string_view kReplacedBut = "the archive was replaced, but ";

// Puts the written replacement in the archive's place. An archive that was there (`read`) is
// replaced only while its name still holds that file, unchanged since it was read; anything
// else found there is kept, and so is the file read. The check's upload then has the new file's
// identity in its receipt.
std::string PutInPlace(ZipRun& run, dos::HostReplacement& rep, const OpenedArchive* read) {
  if (run.before_replace) run.before_replace();
  if (read == nullptr) {
    int rc = rep.Commit();
    return rc == dos::kOk ? "" : std::string("cannot replace the archive: ") + dos::ErrorText(rc);
  }
  dos::FileIdentity now;
  if (read->file.Identity(&now) != dos::kOk || !dos::SameFileUnwritten(now, read->identity))
    return "it was written to while it was read";
  dos::FileIdentity placed;
  int rc = rep.CommitOver(read->identity, &placed);
  if (rc == dos::kErrSharingViolation)
    return "another file took its name while it was rewritten; that file and the archive read "
           "are both kept";
  if (rc != dos::kOk) return std::string("cannot replace the archive: ") + dos::ErrorText(rc);
  rc = dos::WriteUploadReceipt(read->host_path, placed);
  if (rc != dos::kOk)
    return std::string(kReplacedBut) +
           "its receipt for the check cannot be written: " + dos::ErrorText(rc);
  return "";
}

// Writes the members and the comment into the begun replacement and puts it in place of the
// archive (PutInPlace: `read` is the archive read, null for a new one). Each member's local header
// is the one its entry gives; where that is the header it had already, header and data are copied
// together, and members that lie one after the other in the old archive in one piece.
std::string WriteArchive(ZipRun& run, dos::HostReplacement& rep, std::vector<OutMember>& members,
                         std::string_view comment, const OpenedArchive* read) {
  std::string error;
  dos::HostWriter& out = rep.out();
  std::string central;
  const dos::HostReader* run_file = nullptr;
  std::uint64_t run_start = 0, run_end = 0;
  auto flush = [&]() -> std::string {
    if (!run_file || run_end == run_start) return "";
    int rc = out.CopyFrom(*run_file, run_start, run_end - run_start);
    run_start = run_end;
    return rc == dos::kOk ? "" : dos::ErrorText(rc);
  };
  auto write = [&](const std::string& bytes) -> std::string {
    std::string why = flush();
    if (why.empty() && !bytes.empty()) {
      int rc = out.Write(bytes);
      if (rc != dos::kOk) why = dos::ErrorText(rc);
    }
    return why;
  };
  for (OutMember& m : members) {
    Entry& e = m.entry;
    if (!m.insert) e.flags = WrittenFlags(e);
    std::uint64_t at = out.written() + (run_end - run_start);
    const bool same_version = WrittenVersion(e, at) == e.version_needed;
    e.version_needed = WrittenVersion(e, at);
    std::string header = LocalHeader(e);
    if (m.insert) {
      // The output is seekable: the header is written again with the CRC and compressed size
      // once the data is, so no reader meets a descriptor (Info-ZIP's zip does the same).
      error = write(header);
      if (error.empty() && e.size > 0) error = DeflateInsert(*m.file, out, &e);
      if (error.empty()) {
        std::string final_header = LocalHeader(e);
        if (final_header.size() != header.size())
          return "cannot add " + Printable(e.name) + ": its compressed size needs a zip64 field";
        int rc = out.WriteAt(at, final_header);
        if (rc != dos::kOk) error = dos::ErrorText(rc);
      }
    } else {
      std::string descriptor = DataDescriptor(e);
      bool as_it_was = e.local_as_written && same_version && descriptor.empty() &&
                       e.end_offset == e.data_offset + e.comp_size;
      std::uint64_t from = as_it_was ? e.local_offset : e.data_offset;
      if (!as_it_was) error = write(header);
      if (error.empty() && (m.file != run_file || from != run_end)) {
        error = flush();
        run_file = m.file;
        run_start = from;
      }
      run_end = e.data_offset + e.comp_size;
      if (error.empty() && !descriptor.empty()) error = write(descriptor);
    }
    if (!error.empty()) return "write failed: " + error;
    central += CentralRecord(e, at);
  }
  error = flush();
  if (!error.empty()) return "write failed: " + error;
  std::uint64_t cd_offset = out.written();
  int rc = out.Write(central);
  if (rc == dos::kOk)
    rc = out.Write(EndRecords(members.size(), cd_offset, central.size(), comment));
  if (rc != dos::kOk) return std::string("write failed: ") + dos::ErrorText(rc);
  std::string why = TestWritten(out, members);
  if (!why.empty()) return "the changed archive fails its test: " + why;
  return PutInPlace(run, rep, read);
}

// An archive is replaced through a temporary in a fresh directory of its own beside it (so a
// kill leaves no file beside the upload, and no name an uploader chose is ever taken for ours),
// not flushed before it takes the archive's place (flushing a whole archive costs more than
// writing it; a kill still leaves the old archive or the new one whole, a power failure just
// after may not) and by exchange, which spares ext4 the flush a rename over the archive forces.
// A linked archive is refused, as its reading is.
constexpr dos::ReplaceOptions kArchiveReplace{dos::ReplaceOptions::Durability::kUnsynced,
                                              dos::ReplaceOptions::Placing::kExchange,
                                              dos::ReplaceOptions::Links::kRefuse};

std::string BeginReplacement(dos::HostReplacement& rep, const std::string& host_path) {
  int rc = rep.Begin(host_path, kArchiveReplace);
  if (rc == dos::kOk) return "";
  return "cannot create a temporary " +
         dos::HostReplacement::TempPrefix(host_path.substr(host_path.rfind('/') + 1)) +
         "XXXXXX: " + dos::ErrorText(rc);
}

// Opens an archive to change it: checked like any archive, and refused when read-only.
ArchiveError OpenForChange(ZipRun& run, std::string_view archive, OpenedArchive* za) {
  ArchiveError e = OpenArchive(run, archive, za);
  if (!e && za->file.read_only())
    e = {kExitFailed, std::string(archive) + ": the archive is read-only"};
  if (e) e.text += "; the archive is unchanged";
  return e;
}

ArchiveError Unchanged(std::string_view archive, const std::string& error) {
  if (error.rfind(kReplacedBut, 0) == 0) return {kExitFailed, std::string(archive) + ": " + error};
  return {kExitFailed, std::string(archive) + ": " + error + "; the archive is unchanged"};
}

std::vector<OutMember> AllMembers(const OpenedArchive& za) {
  std::vector<OutMember> members;
  members.reserve(za.layout.entries.size());
  for (const Entry& e : za.layout.entries) members.push_back({e, &za.file});
  return members;
}

// The DOS time and date of a host time, in local time.
void SetDosTime(std::int64_t when, Entry* e) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    e->mod_date = (1 << 5) | 1;  // 1980-01-01
    e->mod_time = 0;
    return;
  }
  e->mod_date =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  e->mod_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// The entry of an insert file named `name`: deflated (its CRC and compressed size are known once
// it is written, and then put in its local header), or stored when it is empty. A name that is
// UTF-8 with letters beyond ASCII is marked so, as the host names files.
Entry InsertEntry(const dos::HostReader& file, const std::string& name) {
  Entry e;
  e.name = name;
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && dos::IsUtf8(name)) e.flags |= kFlagUtf8;
  e.size = file.size();
  if (e.size > 0) {
    e.method = kMethodDeflated;
    e.comp_size = e.size;  // until it is written: the header's zip64 field follows the size
  }
  e.external_attr = 0x20;  // DOS: archive
  SetDosTime(file.mtime(), &e);
  return e;
}

// The names a member stands for, as the insert and -d's patterns are matched against them:
// code page 437, its path as readers extract it, ".." resolved and ".." left out (readers do
// either), and for the insert in DOS case.
std::array<std::string, 2> ExtractedPaths(const Entry& e) {
  std::string name = Cp437Name(e);
  return {ExtractedPath(name, ParentParts::kResolved), ExtractedPath(name, ParentParts::kDropped)};
}

// True when the first part of `key` (of several) is the name of an insert: inserts are base
// names, so nothing else of the key need be looked up.
bool UnderAnInsert(const std::string& key,
                   const std::unordered_map<std::string, std::size_t>& inserts) {
  std::size_t cut = key.find('/');
  return cut != std::string::npos && inserts.count(key.substr(0, cut));
}

}  // namespace

int RunPkzip(ZipRun& run, const std::vector<std::string>& args) {
  return RunCommandLine(run, "pkzip", args);
}

int SetComment(ZipRun& run, std::string_view archive, std::string_view comment) {
  if (comment.size() > kMaxZipComment)
    return Report(run,
                  {kExitFailed, "Comment refused: " + std::to_string(comment.size()) +
                                    " bytes, a zip comment holds at most " +
                                    std::to_string(kMaxZipComment) + "; the archive is unchanged"});
  if (CommentHoldsRecords(comment))
    return Report(run, {kExitFailed,
                        "Comment refused: it holds the bytes of an archive "
                        "directory record; the archive is unchanged"});
  OpenedArchive za;
  ArchiveError e = OpenForChange(run, archive, &za);
  if (e) return Report(run, e);
  // The comment is stored as given, byte for byte (code page 437 text as a rule).
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  std::vector<OutMember> members = AllMembers(za);
  if (error.empty()) error = WriteArchive(run, rep, members, comment, &za);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  PrintLine(run, "Comment of " + std::string(archive) + " replaced (" +
                     std::to_string(comment.size()) + " bytes)");
  return kExitOk;
}

void ParseNameList(std::string_view text, std::vector<std::string>* names) {
  std::size_t eof = text.find('\x1a');  // DOS end-of-text mark
  if (eof != std::string_view::npos) text = text.substr(0, eof);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    std::size_t last = line.find_last_not_of(" \t\r");
    names->emplace_back(line.substr(first, last - first + 1));
  }
}

bool ReadNameList(ZipRun& run, std::string_view list_path, std::vector<std::string>* names) {
  std::string text;
  int rc = dos::ReadWholeFile(*run.sys, list_path, &text);
  dos::IoResult(*run.sys);
  if (rc != dos::kOk) {
    PrintLine(run, std::string(list_path) + ": " + dos::ErrorText(rc));
    return false;
  }
  ParseNameList(text, names);
  return true;
}

int DeleteMembers(ZipRun& run, std::string_view archive, const std::vector<std::string>& patterns) {
  OpenedArchive za;
  ArchiveError e = OpenForChange(run, archive, &za);
  if (e) return Report(run, e);
  // Begun even when nothing matches, so what a killed run left goes in any case.
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  std::vector<OutMember> kept;
  std::vector<std::string> deleted;
  for (const Entry& entry : za.layout.entries) {
    std::string name = Cp437Name(entry);
    // A file is also named by the paths readers write it under; a directory entry by its name.
    std::array<std::string, 2> paths;
    if (!entry.is_directory()) paths = ExtractedPaths(entry);
    bool named = false;
    for (const std::string& p : patterns)
      named = named || MemberMatches(p, name) ||
              (!paths[0].empty() && MemberMatches(p, paths[0])) ||
              (!paths[1].empty() && MemberMatches(p, paths[1]));
    if (named)
      deleted.push_back(Printable(entry.name));
    else
      kept.push_back({entry, &za.file});
  }
  if (deleted.empty()) {
    PrintLine(run, "No member of " + std::string(archive) + " matches; the archive is unchanged");
    return kExitNothingMatched;
  }
  error = WriteArchive(run, rep, kept, za.layout.comment, &za);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  for (const std::string& name : deleted) PrintLine(run, "  deleting: " + name);
  PrintLine(run, std::to_string(deleted.size()) + " member(s) deleted, " +
                     std::to_string(kept.size()) + " left");
  return kExitOk;
}

int AddFiles(ZipRun& run, std::string_view archive, const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<dos::HostReader>> opened;
  std::vector<OutMember> inserts;
  for (const std::string& file : files) {
    std::string host;
    ArchiveError e = ResolveArg(run, file, &host);
    if (e) return Report(run, {kExitFailed, e.text + "; the archive is unchanged"});
    opened.push_back(std::make_unique<dos::HostReader>());
    if (int rc = opened.back()->Open(host); rc != dos::kOk)
      return Report(run, Unchanged(file, dos::ErrorText(rc)));
    std::string name(MemberBaseName(host));
    bool bad = name.empty();
    for (char c : name) bad = bad || static_cast<unsigned char>(c) < 32 || c == 127;
    if (bad) return Report(run, Unchanged(file, "unusable file name"));
    Entry entry = InsertEntry(*opened.back(), name);
    for (const OutMember& other : inserts)
      if (DosFold(Cp437Name(other.entry)) == DosFold(Cp437Name(entry)))
        return Report(run, Unchanged(file, "a file of that name is added already"));
    inserts.push_back({std::move(entry), opened.back().get(), true});
  }

  OpenedArchive za;
  ArchiveError e = ResolveArg(run, archive, &za.host_path);
  if (e) return Report(run, {kExitFailed, e.text + "; the archive is unchanged"});
  const bool exists = za.file.Open(za.host_path) != dos::kErrFileNotFound;
  if (exists) {
    e = OpenForChange(run, archive, &za);
    if (e) return Report(run, e);
  }

  // The temporary is made first, so it is there from the start of the work a kill may cut.
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  if (!error.empty()) return Report(run, Unchanged(archive, error));

  // Each added name takes the place of the first member spelling it; other spellings go, and
  // so do members that use it as a directory ("NAME/x", "NAME/"), which no reader could
  // extract beside a file of that name.
  // A member is the insert's when either reading of its path is the insert's name.
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < inserts.size(); ++i)
    by_name[DosFold(Cp437Name(inserts[i].entry))] = i;
  std::vector<bool> placed(inserts.size(), false);
  std::vector<OutMember> members;
  std::vector<std::string> lines;
  for (const Entry& entry : za.layout.entries) {
    std::array<std::string, 2> keys = ExtractedPaths(entry);
    for (std::string& key : keys) key = DosFold(key);
    auto it = by_name.find(keys[0]);
    if (it == by_name.end()) it = by_name.find(keys[1]);
    if (it == by_name.end() &&
        (UnderAnInsert(keys[0], by_name) || UnderAnInsert(keys[1], by_name))) {
      lines.push_back("   dropping: " + Printable(entry.name));
      continue;
    }
    if (it == by_name.end()) {
      members.push_back({entry, &za.file});
      continue;
    }
    if (!placed[it->second]) {
      placed[it->second] = true;
      members.push_back(inserts[it->second]);
      lines.push_back("  replacing: " + Printable(entry.name));
    } else {
      lines.push_back("   dropping: " + Printable(entry.name));
    }
  }
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    if (placed[i]) continue;
    members.push_back(inserts[i]);
    lines.push_back("     adding: " + Printable(inserts[i].entry.name));
  }
  error = WriteArchive(run, rep, members, za.layout.comment, exists ? &za : nullptr);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  for (const std::string& line : lines) PrintLine(run, line);
  PrintLine(run, std::to_string(inserts.size()) + " file(s) added to " + std::string(archive));
  return kExitOk;
}

}  // namespace zipfront
