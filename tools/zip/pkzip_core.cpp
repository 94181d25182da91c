#include "tools/zip/pkzip_core.h"

#include <cstring>

#include "platform/dos.h"
#include "platform/file.h"

namespace zipfront {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kEndRecord = 22;  // end of central directory record without comment

constexpr const char* kHelp[] = {
    "pkzip: changes a zip archive",
    "",
    "  pkzip -z ARCHIVE              replace the archive comment with standard input",
    "  pkzip -d ARCHIVE @LIST|NAME   delete the members named (list file: one name a line;",
    "                                DOS wildcards; without regard to case; a name matches",
    "                                with or without the member's directory part)",
    "  pkzip -a ARCHIVE FILE         add FILE under its own name, replacing a member of",
    "                                that name",
    "  pkzip --help                  this text",
    "",
    "Paths are DOS paths (drives from UPSIEVE_DRIVES, default C: = /). The archive is",
    "replaced only when the change is complete. Exit codes: 0 done, 1 failed, 2 usage.",
};

std::string ArchiveError(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  return ZipErrorText(zip_error_code_zip(e), zip_error_code_system(e));
}

unsigned ReadU16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

// Closes an archive with changes: libzip writes a temporary beside it and renames it over
// the archive only when all of it is written.
bool CommitArchive(ZipRun& run, Archive& za, std::string_view archive) {
  if (zip_close(za.get()) != 0) {
    PrintLine(run,
              std::string(archive) + ": " + ArchiveError(za.get()) + "; the archive is unchanged");
    return false;
  }
  za.release();
  return true;
}

}  // namespace

int SetComment(ZipRun& run, std::string_view archive, std::string_view comment) {
  if (comment.size() > kMaxZipComment) {
    PrintLine(run, "Comment refused: " + std::to_string(comment.size()) +
                       " bytes, a zip comment holds at most " + std::to_string(kMaxZipComment) +
                       "; the archive is unchanged");
    return kExitFailed;
  }
  std::string host;
  if (!ResolveArg(run, archive, &host)) return kExitFailed;
  dos::CleanStaleTemps(host, run.start);
  Archive za = OpenArchive(run, host, archive, ZIP_RDONLY);
  if (!za) return kExitFailed;
  int old_length = 0;
  const char* old = zip_get_archive_comment(za.get(), &old_length, ZIP_FL_ENC_RAW);
  std::string old_comment(old ? old : "", old ? static_cast<std::size_t>(old_length) : 0);
  za.reset();

  // libzip refuses comments that are not ASCII or UTF-8 (a code page 437 comment is the
  // common case here), so the end record is rewritten directly: everything before it is
  // copied as it stands and only the comment length and the comment change.
  std::string error = ReplaceFile(run, host, [&](dos::File& out) -> std::string {
    dos::File in;
    int rc = in.OpenHost(*run.sys, host, dos::FileMode::kRead);
    dos::IoResult(*run.sys);
    if (rc != dos::kOk) return std::string("cannot read the archive: ") + dos::ErrorText(rc);
    const std::size_t keep = kEndRecord + kMaxZipComment;  // the end record lies in here
    std::vector<char> buffer(kCopyBuffer);
    std::string window;
    for (;;) {
      long n = in.Read(buffer.data(), buffer.size());
      if (n < 0) {
        dos::IoResult(*run.sys);
        return "cannot read the archive";
      }
      if (n == 0) break;
      window.append(buffer.data(), static_cast<std::size_t>(n));
      if (window.size() > keep + kCopyBuffer) {
        std::size_t flush = window.size() - keep;
        rc = out.Write(std::string_view(window.data(), flush));
        if (rc != dos::kOk) return std::string("write failed: ") + dos::ErrorText(rc);
        window.erase(0, flush);
      }
    }
    // The end record whose comment runs exactly to the end and is the one libzip read.
    std::size_t at = std::string::npos;
    for (std::size_t q = window.size() >= kEndRecord ? window.size() - kEndRecord + 1 : 0;
         q-- > 0;) {
      if (std::memcmp(window.data() + q, "PK\x05\x06", 4) != 0) continue;
      if (q + kEndRecord + ReadU16(window, q + 20) != window.size()) continue;
      if (window.compare(q + kEndRecord, std::string::npos, old_comment) != 0) continue;
      at = q;
      break;
    }
    if (at == std::string::npos) return "cannot find the end record of the archive";
    window.resize(at + 20);
    window.push_back(static_cast<char>(comment.size() & 0xff));
    window.push_back(static_cast<char>(comment.size() >> 8));
    window.append(comment);
    rc = out.Write(window);
    return rc == dos::kOk ? std::string() : std::string("write failed: ") + dos::ErrorText(rc);
  });
  if (!error.empty()) {
    PrintLine(run, std::string(archive) + ": " + error + "; the archive is unchanged");
    return kExitFailed;
  }
  PrintLine(run, "Comment of " + std::string(archive) + " replaced (" +
                     std::to_string(comment.size()) + " bytes)");
  return kExitOk;
}

bool ReadNameList(ZipRun& run, std::string_view list_path, std::vector<std::string>* names) {
  std::string host;
  if (!ResolveArg(run, list_path, &host)) return false;
  dos::File in;
  int rc = in.OpenHost(*run.sys, host, dos::FileMode::kRead);
  dos::IoResult(*run.sys);
  if (rc != dos::kOk) {
    PrintLine(run, std::string(list_path) + ": " + dos::ErrorText(rc));
    return false;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    long n = in.Read(buffer, sizeof buffer);
    if (n < 0) {
      dos::IoResult(*run.sys);
      PrintLine(run, std::string(list_path) + ": read error");
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t eof = text.find('\x1a');  // DOS end-of-text mark
  if (eof != std::string::npos) text.resize(eof);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    std::size_t last = line.find_last_not_of(" \t\r");
    names->emplace_back(line.substr(first, last - first + 1));
  }
  return true;
}

int DeleteMembers(ZipRun& run, std::string_view archive, const std::vector<std::string>& patterns) {
  std::string host;
  if (!ResolveArg(run, archive, &host)) return kExitFailed;
  dos::CleanStaleTemps(host, run.start);
  Archive za = OpenArchive(run, host, archive, 0);
  if (!za) return kExitFailed;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  zip_int64_t deleted = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!name) continue;
    bool named = false;
    for (const std::string& p : patterns) named = named || MemberMatches(p, name);
    if (!named) continue;
    if (zip_delete(za.get(), index) != 0) {
      PrintLine(run, std::string(archive) + ": cannot delete " + Printable(name) + ": " +
                         ArchiveError(za.get()) + "; the archive is unchanged");
      return kExitFailed;
    }
    PrintLine(run, "  deleting: " + Printable(name));
    ++deleted;
  }
  if (deleted == 0) {
    PrintLine(run, "No member of " + std::string(archive) + " matches; the archive is unchanged");
    return kExitOk;
  }
  if (deleted == count) {
    // libzip would remove an archive left without members; the upload stays, empty.
    int length = 0;
    const char* comment = zip_get_archive_comment(za.get(), &length, ZIP_FL_ENC_RAW);
    std::string bytes =
        EmptyArchive(std::string_view(comment ? comment : "", comment ? length : 0));
    za.reset();
    std::string error = ReplaceFile(run, host, [&](dos::File& out) {
      int rc = out.Write(bytes);
      return rc == dos::kOk ? std::string() : std::string("write failed: ") + dos::ErrorText(rc);
    });
    if (!error.empty()) {
      PrintLine(run, std::string(archive) + ": " + error + "; the archive is unchanged");
      return kExitFailed;
    }
  } else if (!CommitArchive(run, za, archive)) {
    return kExitFailed;
  }
  PrintLine(run, std::to_string(deleted) + " member(s) deleted, " +
                     std::to_string(count - deleted) + " left");
  return kExitOk;
}

int AddFiles(ZipRun& run, std::string_view archive, const std::vector<std::string>& files) {
  std::string host;
  if (!ResolveArg(run, archive, &host)) return kExitFailed;
  struct ToAdd {
    std::string host, name;
  };
  std::vector<ToAdd> adds;
  for (const std::string& file : files) {
    ToAdd a;
    if (!ResolveArg(run, file, &a.host)) return kExitFailed;
    if (!dos::IsHostRegularFile(a.host)) {
      PrintLine(run, file + ": no such file; the archive is unchanged");
      return kExitFailed;
    }
    a.name = std::string(MemberBaseName(a.host));
    if (a.name.empty() || HasControlChars(a.name)) {
      PrintLine(run, file + ": unusable file name; the archive is unchanged");
      return kExitFailed;
    }
    adds.push_back(std::move(a));
  }
  dos::CleanStaleTemps(host, run.start);
  Archive za = OpenArchive(run, host, archive, ZIP_CREATE);
  if (!za) return kExitFailed;
  for (const ToAdd& a : adds) {
    zip_source_t* src = zip_source_file(za.get(), a.host.c_str(), 0, -1);
    if (!src) {
      PrintLine(run, a.host + ": " + ArchiveError(za.get()) + "; the archive is unchanged");
      return kExitFailed;
    }
    zip_int64_t index = zip_name_locate(za.get(), a.name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    bool ok = index >= 0 ? zip_file_replace(za.get(), static_cast<zip_uint64_t>(index), src, 0) == 0
                         : zip_file_add(za.get(), a.name.c_str(), src, ZIP_FL_ENC_GUESS) >= 0;
    if (!ok) zip_source_free(src);  // libzip owns it only when the call succeeded
    // A replaced member takes the file's own name, case included.
    if (ok && index >= 0)
      ok = zip_file_rename(za.get(), static_cast<zip_uint64_t>(index), a.name.c_str(),
                           ZIP_FL_ENC_GUESS) == 0;
    if (!ok) {
      PrintLine(run, std::string(archive) + ": cannot add " + Printable(a.name) + ": " +
                         ArchiveError(za.get()) + "; the archive is unchanged");
      return kExitFailed;
    }
    PrintLine(run, std::string(index >= 0 ? "  replacing: " : "     adding: ") + Printable(a.name));
  }
  if (!CommitArchive(run, za, archive)) return kExitFailed;
  PrintLine(run, std::to_string(adds.size()) + " file(s) added to " + std::string(archive));
  return kExitOk;
}

int RunPkzip(ZipRun& run, const std::vector<std::string>& args) {
  auto usage = [&](std::string_view why) {
    PrintLine(run, std::string("pkzip: ") + std::string(why));
    PrintLine(run,
              "Usage: pkzip -z ARCHIVE | pkzip -d ARCHIVE @LIST | pkzip -a ARCHIVE FILE | "
              "pkzip --help");
    return kExitUsage;
  };
  if (args.empty()) return usage("no command given");
  const std::string& option = args[0];
  if (option == "--help" || option == "-h" || option == "-?" || option == "/?") {
    for (const char* line : kHelp) PrintLine(run, line);
    return kExitOk;
  }
  if (option == "-z" || option == "-Z") {
    if (args.size() != 2) return usage("-z takes ARCHIVE (the comment comes on standard input)");
    std::string comment;
    if (!run.read_input || !run.read_input(&comment)) {
      PrintLine(run, "pkzip: cannot read the comment from standard input");
      return kExitFailed;
    }
    return SetComment(run, args[1], comment);
  }
  if (option == "-d" || option == "-D") {
    if (args.size() < 3) return usage("-d takes ARCHIVE and @LIST or names");
    std::vector<std::string> patterns;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == '@') {
        if (!ReadNameList(run, std::string_view(args[i]).substr(1), &patterns)) return kExitFailed;
      } else {
        patterns.push_back(args[i]);
      }
    }
    return DeleteMembers(run, args[1], patterns);
  }
  if (option == "-a" || option == "-A") {
    if (args.size() < 3) return usage("-a takes ARCHIVE and FILE");
    return AddFiles(run, args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return usage("unknown option " + option);
}

}  // namespace zipfront
