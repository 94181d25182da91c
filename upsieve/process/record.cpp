#include "upsieve/process/record.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"
#include "platform/identity.h"
#include "platform/replace.h"
#include "upsieve/process/commands.h"

namespace upsieve {
namespace {

constexpr std::size_t kMaxReportRead = 32u << 20;
constexpr std::size_t kMaxLogLine = 64u << 10;  // far past any line a check writes

bool EqualNoCase(std::string_view a, std::string_view b) {
  return dos::EqualNoCase(a, b);
}

// Up to `limit` bytes of the DOS file `path`; "" when it cannot be read.
std::string ReadDosFile(dos::System& sys, const std::string& path, std::size_t limit) {
  dos::File file;
  std::string text;
  if (file.Open(sys, path, dos::FileMode::kRead) == dos::kOk) {
    char buffer[65536];
    while (text.size() < limit) {
      long got = file.Read(buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > limit) text.resize(limit);
  }
  dos::IoResult(sys);
  return text;
}

std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// Text for JSON: as it is when it is UTF-8 already, else read as code page 437.
std::string AsUtf8(std::string_view text) {
  return dos::IsUtf8(text) ? std::string(text) : dos::Cp437TextToUtf8(text);
}

// A JSON string of UTF-8 `text`.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", u);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A value for one field of a log line: no tab or line end can split the line.
std::string LogValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  return out;
}

std::string UtcNow() {
  std::time_t now = static_cast<std::time_t>(dos::HostWallTimeUs() / 1000000);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// What the scan section of the report says: the signatures found and the parts not read.
struct Findings {
  std::vector<std::string> signatures;
  std::vector<std::pair<std::string, std::string>> unread;  // part, reason
};

Findings ReadFindings(const Run& run, const std::string& report) {
  Findings f;
  bool in_scan = false;
  const std::string scan_banner(kScanBannerCommand.substr(8, kScanBannerCommand.find(">>") - 8));
  for (const std::string& line : TextLines(report)) {
    if (line.rfind(kHeldLineStart, 0) == 0) {
      f.unread.emplace_back(run.UploadName, line.substr(kHeldLineStart.size()));
      continue;
    }
    if (line.rfind(scan_banner.substr(0, 40), 0) == 0) {
      in_scan = true;
      continue;
    }
    if (!in_scan) continue;
    if (std::size_t at = line.find(": infected by "); at != std::string::npos) {
      std::string sig = line.substr(at + 14);
      bool seen = false;
      for (const std::string& s : f.signatures) seen = seen || s == sig;
      if (!seen) f.signatures.push_back(sig);
    } else if (std::size_t cut = line.find(": could not scan: "); cut != std::string::npos) {
      f.unread.emplace_back(line.substr(0, cut), line.substr(cut + 18));
    }
  }
  return f;
}

std::string ConsequenceJson(const Consequence& c) {
  if (c.done()) return "{\"done\": true}";
  return "{\"done\": false, \"reason\": " + Json(AsUtf8(c.reason)) + "}";
}

std::vector<std::pair<const char*, const Consequence*>> Named(const Consequences& c) {
  return {{"access", &c.access}, {"comment", &c.comment}, {"removed", &c.removed},
          {"insert", &c.insert}, {"mail", &c.mail},       {"cleanup", &c.cleanup}};
}

std::string LogPath(Run& run) {
  std::string named = dos::GetEnv("UPSIEVE_LOG");
  if (named.empty()) {
    std::string board;
    if (dos::ResolvePath(run.sys, run.config.BbsDirectory, &board) != dos::kOk) return "";
    named =
        board + (board.size() > 1 && board.back() == '/' ? "" : "/") + std::string(kLogFileName);
  }
  std::string real;
  return dos::ResolveSysopPath(named, &real) == dos::kOk ? real : named;
}

std::string LogLine(const Run& run, int exit_code) {
  std::string line = UtcNow() + "\tpid=" + std::to_string(dos::ProcessId());
  line += "\tcaller=" + LogValue(UploaderName(run));
  line += "\tupload=" + LogValue(run.UploadName);
  line += "\tsha256=" + LogValue(run.arrived_sha256);
  line += "\tending=" + std::string(EndingName(exit_code));
  std::string failed;
  for (const auto& [name, c] : Named(run.consequences)) {
    if (!c->failed()) continue;
    if (!failed.empty()) failed += "; ";
    failed += std::string(name) + ": " + c->reason;
  }
  line += "\tfailed=" + (failed.empty() ? std::string("none") : LogValue(failed));
  return line + "\r\n";  // DOS text, as every file of the system
}

}  // namespace

void BeginCheckRecord(Run& run) {
  run.checking = true;
  const Config& c = run.config;
  Consequences& q = run.consequences;
  q = Consequences{};
  q.access.NotCalledFor("not called for: no signature was found in the caller's bytes");
  const std::pair<const std::string*, Consequence*> steps[] = {{&c.AccessDropLevel, &q.access},
                                                               {&c.CommentFile, &q.comment},
                                                               {&c.BadFileList, &q.removed},
                                                               {&c.InsertFile, &q.insert},
                                                               {&c.SysopMailbox, &q.mail}};
  const char* settings[] = {"AccessDropLevel", "CommentFile", "BadFileList", "InsertFile",
                            "SysopMailbox"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (IsNone(*steps[i].first))
      steps[i].second->NotCalledFor(std::string("switched off: ") + settings[i] + " is NONE");
  }
}

void NoteUploadFound(Run& run) {
  run.arrived_sha256 = run.upload_identity.sha256;
  run.arrived_size = run.upload_identity.size;
  if (run.IsZip) return;
  const char* why = run.NoFile ? "nothing was uploaded" : "the upload is no zip";
  Consequences& q = run.consequences;
  for (Consequence* c : {&q.comment, &q.removed, &q.insert}) {
    if (c->reason.rfind("switched off", 0) != 0) c->NotCalledFor(why);
  }
  if (run.NoFile && !IsNone(run.config.AccessDropLevel)) q.access.NotCalledFor(why);
}

void TakeDescription(Run& run) {
  const std::string report = ReadDosFile(run.sys, "upsieve.rpt", kMaxReportRead);
  std::vector<std::string> names;
  for (const std::string& line : TextLines(report)) {
    if (line.rfind("  ", 0) != 0) continue;
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::size_t end = line.find(' ', start);
    names.push_back(line.substr(start, end == std::string::npos ? end : end - start));
  }
  for (const char* wanted : {"FILE_ID.DIZ", "DESC.SDI"}) {
    int top = 0;
    int elsewhere = 0;
    for (const std::string& name : names) {
      std::size_t slash = name.find_last_of("/\\");
      std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      if (!EqualNoCase(base, wanted)) continue;
      if (slash == std::string::npos) {
        ++top;
      } else {
        ++elsewhere;
      }
    }
    // The extraction is flat: a second member of that name may stand in the top one's place.
    if (top != 1 || elsewhere != 0) continue;
    std::string text = ReadDosFile(run.sys, run.config.BbsDirectory + "\\upsieve\\" + wanted,
                                   kMaxDescriptionBytes + 1);
    if (text.size() > kMaxDescriptionBytes) text.resize(kMaxDescriptionBytes);
    std::size_t eof = text.find('\x1a');  // DOS end-of-text mark
    if (eof != std::string::npos) text.resize(eof);
    std::string plain;
    for (char ch : text)
      if (ch != '\r') plain += ch;
    while (!plain.empty() && (plain.back() == '\n' || plain.back() == ' ')) plain.pop_back();
    run.has_description = true;
    run.description = plain;
    return;
  }
}

std::string_view EndingName(int exit_code) {
  switch (exit_code) {
    case kExitCompleted:
      return "completed";
    case kExitNoCheck:
      return "no_check";
    case kExitNoFile:
      return "no_file";
    case kExitBadFormat:
      return "bad_format";
    case kExitCorrupted:
      return "corrupted";
    case kExitVirus:
      return "virus";
    case kExitNotConfigured:
      return "not_set_up";
    case kExitWorkDirectory:
      return "work_directory";
    case kExitNameTooLong:
      return "no_usable_name";
    case kExitWhichUpload:
      return "which_upload";
    case kExitHeld:
      return "held";
    case kExitBreak:
      return "broken_off";
    default:
      return "unknown";
  }
}

bool IsEarlierCheck(std::string_view line, std::string_view sha256, LogEntry* found) {
  if (sha256.empty()) return false;
  LogEntry entry;
  std::size_t at = 0;
  bool first = true;
  while (at <= line.size()) {
    std::size_t end = line.find('\t', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view field = line.substr(at, end - at);
    at = end + 1;
    if (first) {
      entry.when = field;
      first = false;
      continue;
    }
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "caller") entry.caller = value;
    if (key == "upload") entry.upload = value;
    if (key == "sha256") entry.sha256 = value;
  }
  if (entry.sha256 != sha256) return false;
  *found = entry;
  return true;
}

bool FindEarlierCheck(std::string_view log, std::string_view sha256, LogEntry* found) {
  for (const std::string& line : TextLines(log)) {
    if (IsEarlierCheck(line, sha256, found)) return true;
  }
  return false;
}

std::string CheckRecordJson(const Run& run, int exit_code, const std::string& published_sha256,
                            const std::string& report, const LogEntry* duplicate) {
  std::string j = "{\n";
  j += "  \"exit_code\": " + std::to_string(exit_code) + ",\n";
  j += "  \"ending\": " + Json(EndingName(exit_code)) + ",\n";
  j += "  \"caller\": " +
       (run.words.empty() ? std::string("null") : Json(dos::Cp437TextToUtf8(UploaderName(run)))) +
       ",\n";
  if (run.UploadName.empty()) {
    j += "  \"upload\": null,\n";
  } else {
    j += "  \"upload\": {\"name\": " + Json(AsUtf8(run.UploadName)) +
         ", \"path\": " + Json(AsUtf8(run.upload_host_path)) +
         ", \"size\": " + std::to_string(run.arrived_size) + ", \"sha256\": " +
         (run.arrived_sha256.empty() ? std::string("null") : Json(run.arrived_sha256)) +
         ", \"sha256_published\": " +
         (published_sha256.empty() ? std::string("null") : Json(published_sha256)) + "},\n";
  }
  Findings f = ReadFindings(run, report);
  j += "  \"signatures\": [";
  for (std::size_t i = 0; i < f.signatures.size(); ++i)
    j += (i ? ", " : "") + Json(AsUtf8(f.signatures[i]));
  j += "],\n  \"unread\": [";
  for (std::size_t i = 0; i < f.unread.size(); ++i)
    j += std::string(i ? ", " : "") + "{\"part\": " + Json(AsUtf8(f.unread[i].first)) +
         ", \"reason\": " + Json(AsUtf8(f.unread[i].second)) + "}";
  j += "],\n";
  j += "  \"description\": " +
       (run.has_description ? Json(dos::Cp437TextToUtf8(run.description)) : std::string("null")) +
       ",\n";
  if (duplicate == nullptr) {
    j += "  \"duplicate_of\": null,\n";
  } else {
    j += "  \"duplicate_of\": {\"when\": " + Json(AsUtf8(duplicate->when)) +
         ", \"caller\": " + Json(AsUtf8(duplicate->caller)) +
         ", \"name\": " + Json(AsUtf8(duplicate->upload)) + "},\n";
  }
  j += "  \"consequences\": {";
  bool first = true;
  for (const auto& [name, c] : Named(run.consequences)) {
    j += std::string(first ? "\n" : ",\n") + "    " + Json(name) + ": " + ConsequenceJson(*c);
    first = false;
  }
  j += "\n  }\n}\n";
  return j;
}

void FinishRun(Run& run, int exit_code) {
  try {
    const std::string result_path = dos::GetEnv("UPSIEVE_RESULT");
    const bool log = run.checking;
    if (result_path.empty() && !log) return;

    // What a completed check passed: the bytes its record names (the last edit's file, read once
    // more just before the exit), never whatever the name holds by now, so a BBS that compares
    // the file it moves with this sees any change made after the check.
    const std::string published = exit_code == kExitCompleted ? run.upload_identity.sha256 : "";
    const std::string log_path = log ? LogPath(run) : std::string();
    LogEntry earlier;
    bool duplicate = false;
    if (!log_path.empty() && !run.arrived_sha256.empty()) {
      // A line at a time: the log grows with every check the board makes, the memory may not.
      dos::ReadHostFileLines(log_path, kMaxLogLine, [&](std::string_view line) {
        duplicate = IsEarlierCheck(line, run.arrived_sha256, &earlier);
        return !duplicate;
      });
    }
    if (!result_path.empty()) {
      const std::string report =
          run.checking ? ReadDosFile(run.sys, "upsieve.rpt", kMaxReportRead) : std::string();
      std::string json =
          CheckRecordJson(run, exit_code, published, report, duplicate ? &earlier : nullptr);
      std::string real;
      int rc = dos::ResolveSysopPath(result_path, &real);
      if (rc == dos::kOk) rc = dos::ReplaceHostFile(real, json);
      if (rc != dos::kOk)
        dos::WriteStandardError("UPSIEVE: the record " + result_path +
                                " was not written: " + dos::ErrorText(rc) + "\n");
    }
    if (log) {
      int rc = log_path.empty() ? dos::kErrPathNotFound
                                : dos::AppendHostLine(log_path, LogLine(run, exit_code));
      if (rc != dos::kOk)
        dos::WriteStandardError("UPSIEVE: the log " + log_path +
                                " was not written: " + dos::ErrorText(rc) + "\n");
    }
  } catch (const std::exception& e) {
    dos::WriteStandardError(std::string("UPSIEVE: the record was not written: ") + e.what() + "\n");
  }
}

}  // namespace upsieve
