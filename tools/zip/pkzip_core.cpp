#include "tools/zip/pkzip_core.h"

#include <unordered_map>

#include "platform/dos.h"
#include "platform/file.h"

namespace zipfront {
namespace {

// One member of the archive being written: an entry and where its local header and data are
// read from (the old archive's file, or bytes in memory).
struct OutMember {
  const Entry* entry;
  const dos::HostReader* file = nullptr;
  std::string_view bytes;  // the whole small archive holding `entry` when `file` is null
};

// Writes the members and the comment into the begun replacement and puts it in place of the
// archive.
std::string WriteArchive(dos::HostReplacement& rep, const std::vector<OutMember>& members,
                         std::string_view comment) {
  std::string error;
  dos::HostWriter& out = rep.out();
  std::string central;
  // Members that lie one after the other in the old archive are copied in one piece.
  const dos::HostReader* run_file = nullptr;
  std::uint64_t run_start = 0, run_end = 0;
  auto flush = [&]() -> std::string {
    if (!run_file || run_end == run_start) return "";
    int rc = out.CopyFrom(*run_file, run_start, run_end - run_start);
    run_start = run_end;
    return rc == dos::kOk ? "" : dos::ErrorText(rc);
  };
  for (const OutMember& m : members) {
    const Entry& e = *m.entry;
    std::uint64_t at = out.written() + (run_end - run_start);
    std::uint64_t length = e.end_offset - e.local_offset;
    if (m.file && m.file == run_file && e.local_offset == run_end) {
      run_end = e.end_offset;
    } else {
      error = flush();
      if (error.empty() && m.file) {
        run_file = m.file;
        run_start = e.local_offset;
        run_end = e.end_offset;
      } else if (error.empty()) {
        run_file = nullptr;
        int rc = out.Write(m.bytes.substr(static_cast<std::size_t>(e.local_offset),
                                          static_cast<std::size_t>(length)));
        if (rc != dos::kOk) error = dos::ErrorText(rc);
      }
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
  rc = rep.Commit();
  return rc == dos::kOk ? "" : std::string("cannot replace the archive: ") + dos::ErrorText(rc);
}

// An archive is replaced through one fixed temporary that the next run clears (so a killed
// run leaves nothing else beside the upload), not flushed before it takes the archive's place
// (flushing a whole archive costs more than writing it; a kill still leaves the old archive or
// the new one whole, a power failure just after may not) and by exchange, which spares ext4
// the flush a rename over the archive forces. A linked archive is refused, as its reading is.
constexpr dos::ReplaceOptions kArchiveReplace{
    dos::ReplaceOptions::Temporary::kFixed, dos::ReplaceOptions::Durability::kUnsynced,
    dos::ReplaceOptions::Placing::kExchange, dos::ReplaceOptions::Links::kRefuse};

std::string BeginReplacement(dos::HostReplacement& rep, const std::string& host_path) {
  int rc = rep.Begin(host_path, kArchiveReplace);
  if (rc == dos::kOk) return "";
  return "cannot create the temporary " +
         dos::HostReplacement::TempName(host_path.substr(host_path.rfind('/') + 1)) + ": " +
         dos::ErrorText(rc);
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
  return {kExitFailed, std::string(archive) + ": " + error + "; the archive is unchanged"};
}

std::vector<OutMember> AllMembers(const OpenedArchive& za) {
  std::vector<OutMember> members;
  members.reserve(za.layout.entries.size());
  for (const Entry& e : za.layout.entries) members.push_back({&e, &za.file, {}});
  return members;
}

// Builds, through libzip, a small archive in memory holding `files` (host file, member name).
std::string CompressFiles(const std::vector<std::pair<const dos::HostReader*, std::string>>& files,
                          std::string* bytes) {
  zip_error_t error;
  zip_error_init(&error);
  auto fail = [&](zip_error_t* e) {
    std::string text = zip_error_strerror(e);
    zip_error_fini(&error);
    return text;
  };
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return fail(&error);
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(buffer);
    return fail(&error);
  }
  std::vector<std::string> contents(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const dos::HostReader& f = *files[i].first;
    contents[i].resize(static_cast<std::size_t>(f.size()));
    std::string text;
    if (!f.ReadAt(0, contents[i].data(), contents[i].size()))
      text = "cannot read " + Printable(files[i].second);
    zip_source_t* src =
        text.empty() ? zip_source_buffer(za, contents[i].data(), contents[i].size(), 0) : nullptr;
    zip_int64_t index = src ? zip_file_add(za, files[i].second.c_str(), src, ZIP_FL_ENC_GUESS) : -1;
    if (src && index < 0) zip_source_free(src);
    if (index < 0 || zip_file_set_mtime(za, static_cast<zip_uint64_t>(index),
                                        static_cast<time_t>(f.mtime()), 0) != 0) {
      if (text.empty()) text = zip_error_strerror(zip_get_error(za));
      zip_discard(za);
      zip_source_free(buffer);
      zip_error_fini(&error);
      return text;
    }
  }
  if (zip_close(za) != 0) {
    std::string text = zip_error_strerror(zip_get_error(za));
    zip_discard(za);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return text;
  }
  zip_stat_t st;
  std::string text;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) {
    text = "cannot compress the files";
  } else {
    bytes->resize(static_cast<std::size_t>(st.size));
    if (zip_source_read(buffer, bytes->data(), bytes->size()) !=
        static_cast<zip_int64_t>(bytes->size()))
      text = "cannot compress the files";
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return text;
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
  // The comment is stored as given (code page 437 text as a rule), which libzip would refuse.
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  if (error.empty()) error = WriteArchive(rep, AllMembers(za), comment);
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
  // Begun even when nothing matches, so a temporary left by a killed run goes in any case.
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  std::vector<OutMember> kept;
  std::vector<std::string> deleted;
  for (const Entry& entry : za.layout.entries) {
    std::string name = Cp437Name(entry);
    bool named = false;
    for (const std::string& p : patterns) named = named || MemberMatches(p, name);
    if (named)
      deleted.push_back(Printable(entry.name));
    else
      kept.push_back({&entry, &za.file, {}});
  }
  if (deleted.empty()) {
    PrintLine(run, "No member of " + std::string(archive) + " matches; the archive is unchanged");
    return kExitOk;
  }
  error = WriteArchive(rep, kept, za.layout.comment);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  for (const std::string& name : deleted) PrintLine(run, "  deleting: " + name);
  PrintLine(run, std::to_string(deleted.size()) + " member(s) deleted, " +
                     std::to_string(kept.size()) + " left");
  return kExitOk;
}

int AddFiles(ZipRun& run, std::string_view archive, const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<dos::HostReader>> opened;
  std::vector<std::pair<const dos::HostReader*, std::string>> adds;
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
    for (auto& a : adds)
      if (DosFold(a.second) == DosFold(name))
        return Report(run, Unchanged(file, "a file of that name is added already"));
    adds.push_back({opened.back().get(), name});
  }

  OpenedArchive za;
  ArchiveError e = ResolveArg(run, archive, &za.host_path);
  if (e) return Report(run, {kExitFailed, e.text + "; the archive is unchanged"});
  if (za.file.Open(za.host_path) != dos::kErrFileNotFound) {
    e = OpenForChange(run, archive, &za);
    if (e) return Report(run, e);
  }

  // The temporary is made first, so it is there from the start of the work a kill may cut.
  dos::HostReplacement rep;
  std::string error = BeginReplacement(rep, za.host_path);
  std::string small;
  if (error.empty()) error = CompressFiles(adds, &small);
  MemorySource small_src(small);
  Layout added;
  if (error.empty()) error = ReadLayout(small_src, &added);
  if (error.empty() && added.entries.size() != adds.size()) error = "cannot compress the files";
  if (!error.empty()) return Report(run, Unchanged(archive, error));

  // Each added name takes the place of the first member spelling it; other spellings go.
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < added.entries.size(); ++i)
    by_name[DosFold(added.entries[i].name)] = i;
  std::vector<bool> placed(added.entries.size(), false);
  std::vector<OutMember> members;
  std::vector<std::string> lines;
  for (const Entry& entry : za.layout.entries) {
    auto it = by_name.find(DosFold(entry.name));
    if (it == by_name.end()) {
      members.push_back({&entry, &za.file, {}});
      continue;
    }
    if (!placed[it->second]) {
      placed[it->second] = true;
      members.push_back({&added.entries[it->second], nullptr, small});
      lines.push_back("  replacing: " + Printable(entry.name));
    } else {
      lines.push_back("   dropping: " + Printable(entry.name));
    }
  }
  for (std::size_t i = 0; i < added.entries.size(); ++i) {
    if (placed[i]) continue;
    members.push_back({&added.entries[i], nullptr, small});
    lines.push_back("     adding: " + Printable(added.entries[i].name));
  }
  error = WriteArchive(rep, members, za.layout.comment);
  if (!error.empty()) return Report(run, Unchanged(archive, error));
  for (const std::string& line : lines) PrintLine(run, line);
  PrintLine(run, std::to_string(adds.size()) + " file(s) added to " + std::string(archive));
  return kExitOk;
}

}  // namespace zipfront
