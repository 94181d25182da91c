#include "tools/zip/pkunzip_core.h"

#include <cstdio>
#include <set>

#include "platform/dos.h"
#include "platform/file.h"

namespace zipfront {
namespace {

// Large reads keep libzip's inflate and CRC running over big spans.
constexpr std::size_t kReadBuffer = 1 << 20;

constexpr const char* kHelp[] = {
    "pkunzip: tests or extracts a zip archive",
    "",
    "  pkunzip -t ARCHIVE [DIR]   test every member (CRC and size); DIR is ignored",
    "  pkunzip -o ARCHIVE DIR     extract every member into DIR, replacing files there;",
    "                             directory parts of member names are dropped",
    "  pkunzip --help             this text",
    "",
    "ARCHIVE and DIR are DOS paths (drives from UPSIEVE_DRIVES, default C: = /).",
    "UPSIEVE_EXTRACT_LIMIT bounds the bytes one extraction writes (default 536870912).",
    "Exit codes: 0 all good, 1 damaged archive or member or failed write, 2 usage,",
    "3 size bound reached.",
};

std::string ListingLine(std::string_view name, std::int64_t size, std::string_view result) {
  char size_text[32];
  if (size >= 0)
    std::snprintf(size_text, sizeof size_text, "%11lld", static_cast<long long>(size));
  else
    std::snprintf(size_text, sizeof size_text, "%11s", "?");
  std::string line = "  " + Printable(name);
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + " " + size_text + "  " + std::string(result);
}

std::string ArchiveError(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  return ZipErrorText(zip_error_code_zip(e), zip_error_code_system(e));
}

std::string FileError(zip_file_t* f) {
  zip_error_t* e = zip_file_get_error(f);
  return ZipErrorText(zip_error_code_zip(e), zip_error_code_system(e));
}

struct FileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using MemberFile = std::unique_ptr<zip_file_t, FileClose>;

// Why member `st` cannot be read at all, or "" when it can be tried.
std::string Unreadable(const zip_stat_t& st) {
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return "encrypted, cannot be checked";
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
    return "compression method " + std::to_string(st.comp_method) + " not supported";
  return "";
}

// Reads member `index` to its end, handing each piece to `sink` (which returns "" or an
// error that stops the read). Returns "" or what went wrong.
template <typename Sink>
std::string ReadMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st,
                       std::vector<char>& buffer, Sink sink) {
  std::string why = Unreadable(st);
  if (!why.empty()) return why;
  MemberFile f(zip_fopen_index(za, index, 0));
  if (!f) return ArchiveError(za);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buffer.data(), buffer.size());
    if (n < 0) return FileError(f.get());
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    why = sink(buffer.data(), static_cast<std::size_t>(n));
    if (!why.empty()) return why;
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size) return "size does not match the directory";
  return "";
}

// A name not yet used in this extraction: NAME.EXT, else NAME~2.EXT, NAME~3.EXT, ...
std::string UniqueName(std::set<std::string>* taken, const std::string& base) {
  std::string name = base;
  std::size_t dot = base.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = base.size();
  for (int n = 2; taken->count(name); ++n)
    name = base.substr(0, dot) + "~" + std::to_string(n) + base.substr(dot);
  taken->insert(name);
  return name;
}

}  // namespace

int TestMembers(ZipRun& run, std::string_view archive) {
  std::string host;
  if (!ResolveArg(run, archive, &host)) return kExitFailed;
  PrintLine(run, "Testing " + std::string(archive));
  Archive za = OpenArchive(run, host, archive, ZIP_RDONLY);
  if (!za) return kExitFailed;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<char> buffer(kReadBuffer);
  zip_int64_t failed = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    std::string result;
    std::string name = "(member " + std::to_string(i + 1) + ")";
    std::int64_t size = -1;
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      result = ArchiveError(za.get());
    } else {
      if (st.valid & ZIP_STAT_NAME) name = st.name;
      if (st.valid & ZIP_STAT_SIZE) size = static_cast<std::int64_t>(st.size);
      result = ReadMember(za.get(), index, st, buffer,
                          [](const char*, std::size_t) { return std::string(); });
    }
    if (!result.empty()) ++failed;
    PrintLine(run, ListingLine(name, size, result.empty() ? "OK" : result));
  }
  if (failed == 0) {
    PrintLine(run, std::to_string(count) + " member(s) tested, all OK");
    return kExitOk;
  }
  PrintLine(run, std::to_string(count) + " member(s) tested, " + std::to_string(failed) +
                     " failed: the archive is damaged");
  return kExitFailed;
}

int ExtractMembers(ZipRun& run, std::string_view archive, std::string_view dir) {
  std::string host, host_dir;
  if (!ResolveArg(run, archive, &host) || !ResolveArg(run, dir, &host_dir)) return kExitFailed;
  if (!dos::IsHostDirectory(host_dir)) {
    PrintLine(run, std::string(dir) + ": no such directory");
    return kExitFailed;
  }
  Archive za = OpenArchive(run, host, archive, ZIP_RDONLY);
  if (!za) return kExitFailed;

  // First decide what lands where, and check the size bound before anything is written.
  struct Planned {
    zip_uint64_t index;
    zip_stat_t st;
    std::string shown;  // the member's name as stored
    std::string target;
  };
  std::vector<Planned> plan;
  std::set<std::string> taken;
  // Visible to the directory search, so a temporary left by a killed run is removed with
  // the work directory.
  std::string temp_name = "PKUNZIP.$$$";
  taken.insert(temp_name);
  int failed = 0;
  zip_uint64_t declared = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Planned p;
    p.index = static_cast<zip_uint64_t>(i);
    zip_stat_init(&p.st);
    if (zip_stat_index(za.get(), p.index, ZIP_FL_ENC_RAW, &p.st) != 0 ||
        !(p.st.valid & ZIP_STAT_NAME)) {
      PrintLine(run,
                ListingLine("(member " + std::to_string(i + 1) + ")", -1, ArchiveError(za.get())));
      ++failed;
      continue;
    }
    p.shown = p.st.name;
    std::string base(MemberBaseName(p.shown));
    if (base.empty() || base == "." || base == "..") continue;  // directory entries too
    if (HasControlChars(base)) {
      PrintLine(run, ListingLine(p.shown, -1, "refused: control characters in the name"));
      ++failed;
      continue;
    }
    // A leading dot would make the member a hidden file, which the virus scan and the
    // work-directory removal never see.
    for (char& c : base) {
      if (c != '.') break;
      c = '_';
    }
    if (p.st.valid & ZIP_STAT_SIZE) declared += p.st.size;
    p.target = host_dir + "/" + UniqueName(&taken, base);
    plan.push_back(std::move(p));
  }
  if (declared > run.extract_limit) {
    PrintLine(run, "Refused: the members hold " + std::to_string(declared) +
                       " bytes, more than the extraction limit of " +
                       std::to_string(run.extract_limit) + " bytes; nothing extracted");
    return kExitLimit;
  }

  std::vector<char> buffer(kReadBuffer);
  std::string temp = host_dir + "/" + temp_name;
  zip_uint64_t written = 0;
  for (const Planned& p : plan) {
    dos::RemoveHostFile(temp);
    dos::File out;
    int rc = out.OpenHost(*run.sys, temp, dos::FileMode::kCreate);
    dos::IoResult(*run.sys);
    if (rc != dos::kOk) {
      PrintLine(run, ListingLine(p.shown, -1, std::string("cannot write: ") + dos::ErrorText(rc)));
      ++failed;
      continue;
    }
    bool over_limit = false;
    std::string result =
        ReadMember(za.get(), p.index, p.st, buffer, [&](const char* data, std::size_t n) {
          if (written + n > run.extract_limit) {
            over_limit = true;
            return std::string("stopped: extraction limit reached");
          }
          written += n;
          int wrc = out.Write(std::string_view(data, n));
          return wrc == dos::kOk ? std::string()
                                 : std::string("cannot write: ") + dos::ErrorText(wrc);
        });
    rc = out.Close();
    dos::IoResult(*run.sys);
    if (result.empty() && rc != dos::kOk)
      result = std::string("cannot write: ") + dos::ErrorText(rc);
    if (result.empty()) {
      if (int err = dos::RenameHostFile(temp, p.target); err != dos::kOk)
        result = "cannot replace " + p.target + ": " + dos::ErrorText(err);
    }
    std::int64_t size = (p.st.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(p.st.size) : -1;
    PrintLine(run, ListingLine(p.shown, size, result.empty() ? "extracted" : result));
    if (!result.empty()) {
      dos::RemoveHostFile(temp);
      ++failed;
    }
    if (over_limit) {
      PrintLine(run, "Stopped: more than the extraction limit of " +
                         std::to_string(run.extract_limit) + " bytes");
      return kExitLimit;
    }
  }
  if (failed == 0) {
    PrintLine(run, std::to_string(plan.size()) + " file(s) extracted");
    return kExitOk;
  }
  PrintLine(run, std::to_string(failed) + " member(s) could not be extracted");
  return kExitFailed;
}

int RunPkunzip(ZipRun& run, const std::vector<std::string>& args) {
  auto usage = [&](std::string_view why) {
    PrintLine(run, std::string("pkunzip: ") + std::string(why));
    PrintLine(run, "Usage: pkunzip -t ARCHIVE [DIR] | pkunzip -o ARCHIVE DIR | pkunzip --help");
    return kExitUsage;
  };
  if (args.empty()) return usage("no command given");
  const std::string& option = args[0];
  if (option == "--help" || option == "-h" || option == "-?" || option == "/?") {
    for (const char* line : kHelp) PrintLine(run, line);
    return kExitOk;
  }
  if (option == "-t" || option == "-T") {
    if (args.size() < 2 || args.size() > 3) return usage("-t takes ARCHIVE and an optional DIR");
    return TestMembers(run, args[1]);
  }
  if (option == "-o" || option == "-O") {
    if (args.size() != 3) return usage("-o takes ARCHIVE and DIR");
    return ExtractMembers(run, args[1], args[2]);
  }
  return usage("unknown option " + option);
}

}  // namespace zipfront
