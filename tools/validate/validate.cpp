#include "tools/validate/validate.h"

#include "platform/dos.h"
#include "platform/hostfiles.h"
#include "platform/replace.h"

namespace validate {
namespace {

const char kHelp[] =
    "validate - sets a user's access level in the users file.\r\n"
    "\r\n"
    "  validate USER /ALEVEL\r\n"
    "\r\n"
    "USER may be several words and is matched without regard to case. LEVEL is a number\r\n"
    "from 0 to 255. The users file holds one \"NAME LEVEL\" line per user; it is the host\r\n"
    "file named by UPSIEVE_USERS, else users.lst in the current directory. The file is\r\n"
    "replaced as a whole, under a lock, and left as it was on any failure, with its owner\r\n"
    "and mode kept. A symbolic link at its name is followed once: the file it leads to is\r\n"
    "changed in its own directory and the link kept. A read-only users file is refused.\r\n"
    "Exit code 0 done, 1 unknown user or file trouble, 2 wrong command line.\r\n";

using dos::IsBlank;

// Splits at runs of blanks and tabs and never yields an empty word: "  ROBIN   VALE " gives
// "ROBIN" and "VALE", and a blank text gives an empty list.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

bool SameName(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t w = 0; w < a.size(); ++w) {
    if (!dos::EqualNoCase(a[w], b[w])) return false;
  }
  return true;
}

// Accepts digits only, so signs are refused, and sets no limit on length. Code that converts the
// text must bound it first.
bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ParseArgs(const std::vector<std::string>& args, Request* request) {
  *request = Request{};
  std::size_t level_at = args.size();
  for (std::size_t i = args.size(); i-- > 0;) {
    if (args[i].size() >= 2 && args[i][0] == '/' && dos::AsciiLower(args[i][1]) == 'a') {
      level_at = i;
      break;
    }
  }
  if (level_at == args.size()) return "No access level given (/ALEVEL)";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == level_at) continue;
    for (const std::string& word : Words(args[i])) {
      if (!request->user.empty()) request->user += ' ';
      request->user += word;
    }
  }
  if (request->user.empty()) return "No user given";
  std::string_view level = std::string_view(args[level_at]).substr(2);
  if (!IsNumber(level) || level.size() > 3 || std::stoi(std::string(level)) > kMaxLevel)
    return "Access level is not a number from 0 to " + std::to_string(kMaxLevel) + ": " +
           std::string(level);
  request->level = std::stoi(std::string(level));
  return "";
}

int SetLevel(std::string_view users, std::string_view user, int level, std::string* changed) {
  changed->clear();
  std::vector<std::string> wanted = Words(user);
  int found = 0;
  std::size_t pos = 0;
  // A byte order mark that a sysop's editor put at the start belongs to no name; it is kept.
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (users.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
    changed->append(kUtf8Mark);
    pos = kUtf8Mark.size();
  }
  while (pos < users.size()) {
    std::size_t eol = users.find('\n', pos);
    std::size_t next = eol == std::string_view::npos ? users.size() : eol + 1;
    std::size_t content_end = eol == std::string_view::npos ? users.size() : eol;
    if (content_end > pos && users[content_end - 1] == '\r') --content_end;
    std::string_view content = users.substr(pos, content_end - pos);

    std::size_t end = content.size();
    while (end > 0 && IsBlank(content[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !IsBlank(content[start - 1])) --start;
    std::string_view number = content.substr(start, end - start);
    if (start > 0 && IsNumber(number) && SameName(Words(content.substr(0, start)), wanted)) {
      ++found;
      changed->append(content.substr(0, start));
      changed->append(std::to_string(level));
      changed->append(users.substr(pos + end, next - (pos + end)));
    } else {
      changed->append(users.substr(pos, next - pos));
    }
    pos = next;
  }
  return found;
}

int ValidateMain(ValidateRun& run, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "/?")) {
    run.out += kHelp;
    return kExitOk;
  }
  Request request;
  if (std::string problem = ParseArgs(args, &request); !problem.empty()) {
    run.err += problem + "\r\n";
    run.err += "Usage: validate USER /ALEVEL\r\n";
    return kExitUsage;
  }
  std::string named = run.users_file.empty() ? "users.lst" : run.users_file;
  // A link the sysop put at the users file's name (to the BBS's own file) leads to the file
  // that is changed, in its own directory; the link stays as it is.
  std::string path;
  if (int err = dos::ResolveSysopPath(named, &path); err != dos::kOk) {
    run.err += "Cannot read the users file " + named + ": " + dos::ErrorText(err) + "\r\n";
    return kExitFailed;
  }

  // A missing users file is not made, and a read-only one is the sysop's word that it is not
  // to be changed: both are refused before anything is done.
  if (int err = dos::CheckHostFileWritable(path); err != dos::kOk) {
    run.err += (err == dos::kErrAccessDenied ? "The users file cannot be written: "
                                             : "Cannot read the users file ") +
               path + ": " + dos::ErrorText(err) + "\r\n";
    return kExitFailed;
  }
  // Every change to the users file happens under a lock on the file itself (no lock file is
  // left beside it), so two runs never interleave.
  dos::HostLock lock;
  if (int err = lock.LockFile(path); err != dos::kOk) {
    run.err += "Cannot lock the users file " + path + ": " + dos::ErrorText(err) + "\r\n";
    return kExitFailed;
  }
  std::string users;
  if (int err = dos::ReadHostFile(path, &users); err != dos::kOk) {
    run.err += "Cannot read the users file " + path + ": " + dos::ErrorText(err) + "\r\n";
    return kExitFailed;
  }
  std::string changed;
  if (SetLevel(users, request.user, request.level, &changed) == 0) {
    run.err += "Unknown user: " + request.user + "\r\n";
    return kExitFailed;
  }
  if (changed != users) {
    if (int err = dos::ReplaceHostFile(path, changed); err != dos::kOk) {
      run.err += "Cannot write the users file " + path + ": " + dos::ErrorText(err) + "\r\n";
      return kExitFailed;
    }
  }
  run.out += request.user + ": access level set to " + std::to_string(request.level) + "\r\n";
  return kExitOk;
}

}  // namespace validate
