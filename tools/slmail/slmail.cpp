#include "tools/slmail/slmail.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>

#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"

namespace slmail {
namespace {

const char kHelp[] =
    "slmail - delivers a text file as a mail message into a Maildir.\r\n"
    "\r\n"
    "  slmail s mail -t MAILBOX -f SENDER -s SUBJECT -xFILE\r\n"
    "\r\n"
    "MAILBOX and SUBJECT may be several words. FILE is a DOS path; its text becomes the\r\n"
    "message. The message goes into the Maildir ROOT\\MAILBOX (tmp, new and cur are made as\r\n"
    "needed), where ROOT is the host directory named by UPSIEVE_MAILDIR, else \"mail\" in the\r\n"
    "current directory. FILE must be a regular file; one of more than UPSIEVE_MAIL_MAX_BYTES\r\n"
    "bytes (default 16777216) is mailed cut: its first and last lines, with a line saying\r\n"
    "what was left out. A message already in new/ is never replaced.\r\n"
    "Exit code 0 delivered, 1 failed, 2 wrong command line.\r\n";

void AddWord(std::string* value, std::string_view word) {
  // An option standing alone, as in "-t JOHN DOE", has an empty attached part. Skipping it keeps a
  // leading blank out of the value, which grows from "" to "JOHN" to "JOHN DOE".
  if (word.empty()) return;
  if (!value->empty()) *value += ' ';
  *value += word;
}

// Header values never carry a line end or anything a mail reader would misread.
std::string HeaderText(std::string_view value) {
  std::string text;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    text += u < 0x20 || u == 0x7f ? ' ' : u > 0x7f ? '?' : c;
  }
  return text;
}

bool IsAtext(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// "ROBIN VALE" <ROBIN_VALE@host>: the name shown as written, an address made of it.
std::string Address(std::string_view name, std::string_view domain) {
  std::string shown = "\"";
  std::string local;
  // The shown name and the address part are built in one pass over the cleaned text. Quotes and
  // backslashes are escaped in the first; in the second, whatever is not an atom character, dots
  // and blanks included, becomes "_", so "J. DOE" gives "J__DOE".
  for (char c : HeaderText(name)) {
    if (c == '"' || c == '\\') shown += '\\';
    shown += c;
    local += IsAtext(c) ? c : '_';
  }
  // Every character of the name adds one to the local part, so this happens only for an empty
  // name.
  if (local.empty()) local = "unknown";
  return shown + "\" <" + local + "@" + std::string(domain) + ">";
}

// The host name as a mail domain: letters, digits, dots and hyphens only.
std::string Domain(std::string_view host) {
  std::string domain;
  for (char c : host) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-')
      domain += c;
  }
  // A host name made up solely of dropped characters would leave nothing after the "@". Other
  // names just lose them: "my_host" gives "myhost".
  return domain.empty() ? "localhost" : domain;
}

// The host name in a Maildir file name: "/" and ":" written as octal escapes.
std::string MaildirHost(std::string_view host) {
  std::string name;
  // A "/" would split the file name into directories, and Maildir readers take ":" as the start of
  // the flags they append to a name.
  for (char c : host) {
    if (c == '/')
      name += "\\057";
    else if (c == ':')
      name += "\\072";
    else
      name += c;
  }
  return name.empty() ? "localhost" : name;
}

std::string RfcDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime returns a pointer to shared storage, hence the copy. If it returns null the zeroed
  // tm stays, which keeps the day and month indexes below inside their tables.
  if (const std::tm* p = std::localtime(&t)) local = *p;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8] = "+0000";
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, zone);
  return text;
}

// A message file over the bound is mailed cut rather than not at all: its first lines, a line
// that says what was left out, and its last lines, where a report ends with the scan's
// findings. Lines longer than a bound are cut too, so no single line eats the budget.
// Memory stays within the bound whatever the file's size.
class CutText {
 public:
  explicit CutText(std::uint64_t max_bytes)
      : head_budget_(Room(max_bytes) / 3),
        tail_budget_(Room(max_bytes) / 3 * 2),
        max_line_(std::max<std::uint64_t>(16, std::min<std::uint64_t>(1024, max_bytes / 8))) {}

  void Add(std::string_view bytes) {
    total_ += bytes.size();
    while (!bytes.empty()) {
      std::size_t end = bytes.find('\n');
      std::string_view piece =
          bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
      AddToLine(piece);
      if (end != std::string_view::npos) EndLine();
      bytes.remove_prefix(piece.size());
    }
  }

  // The text to mail: what was kept, with the line that says what was left out.
  std::string Finish(std::uint64_t max_bytes) {
    if (!line_.empty() || line_extra_ > 0) EndLine();
    std::string text = head_;
    text += "[slmail: the message file held " + std::to_string(total_) + " bytes, over the " +
            std::to_string(max_bytes) + "-byte bound: " + std::to_string(dropped_lines_) +
            " lines (" + std::to_string(dropped_bytes_) + " bytes) were left out here";
    if (cut_lines_ > 0)
      text += ", and " + std::to_string(cut_lines_) + " lines longer than " +
              std::to_string(max_line_) + " bytes were cut";
    text += "]\r\n";
    for (const std::string& line : tail_) text += line;
    // Only a bound too small for the line itself is passed by it; the message stays within.
    if (text.size() > max_bytes) text.resize(static_cast<std::size_t>(max_bytes));
    return text;
  }

 private:
  // What the kept lines may take: the bound less room for the line about the cut.
  static std::uint64_t Room(std::uint64_t max_bytes) {
    return max_bytes > 1024 ? max_bytes - 512 : max_bytes / 2;
  }

  void AddToLine(std::string_view piece) {
    std::size_t room = line_.size() < max_line_ ? max_line_ - line_.size() : 0;
    std::size_t keep = std::min(room, piece.size());
    line_.append(piece.substr(0, keep));
    line_extra_ += piece.size() - keep;
  }

  void EndLine() {
    std::string line = std::move(line_);
    line_.clear();
    if (line_extra_ > 0) {
      // The line end may have been cut off with the rest; the kept part gets one back.
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      line += " [... " + std::to_string(line_extra_) + " bytes of this line left out]\r\n";
      ++cut_lines_;
      line_extra_ = 0;
    }
    if (!head_full_ && head_.size() + line.size() <= head_budget_) {
      head_ += line;
      return;
    }
    head_full_ = true;
    tail_bytes_ += line.size();
    tail_.push_back(std::move(line));
    while (tail_bytes_ > tail_budget_ && !tail_.empty()) {
      tail_bytes_ -= tail_.front().size();
      dropped_bytes_ += tail_.front().size();
      ++dropped_lines_;
      tail_.pop_front();
    }
  }

  const std::uint64_t head_budget_;
  const std::uint64_t tail_budget_;
  const std::uint64_t max_line_;
  std::uint64_t total_ = 0;
  std::string head_;
  bool head_full_ = false;
  std::deque<std::string> tail_;
  std::uint64_t tail_bytes_ = 0;
  std::string line_;
  std::uint64_t line_extra_ = 0;
  std::uint64_t dropped_lines_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  std::uint64_t cut_lines_ = 0;
};

// Reads the message file, a regular file (the layer opens nothing else). Up to `max_bytes` it
// is `text` as it stands; a larger one becomes its cut form and `cut` is set.
int ReadMessageFile(dos::System& sys, const std::string& path, std::uint64_t max_bytes,
                    std::string* text, bool* cut) {
  *cut = false;
  dos::File file;
  if (int err = file.Open(sys, path, dos::FileMode::kRead); err != dos::kOk) return err;
  CutText cutter(max_bytes);
  char buffer[65536];
  for (;;) {
    long n = file.Read(buffer, sizeof buffer);
    if (n < 0) return dos::IoResult(sys);
    if (n == 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    cutter.Add(piece);
    if (*cut) continue;
    text->append(piece);
    if (text->size() > max_bytes) {
      *cut = true;
      text->clear();
      text->shrink_to_fit();
    }
  }
  if (int err = file.Close(); err != dos::kOk) return err;
  if (*cut) *text = cutter.Finish(max_bytes);
  return dos::kOk;
}

}  // namespace

std::string ParseArgs(const std::vector<std::string>& args, Request* request) {
  *request = Request{};
  std::vector<std::string> command;
  char option = 0;
  for (const std::string& word : args) {
    if (word.size() >= 2 && word[0] == '-' &&
        std::string_view("tfsx").find(dos::AsciiLower(word[1])) != std::string_view::npos) {
      option = dos::AsciiLower(word[1]);
      std::string_view attached = std::string_view(word).substr(2);
      if (option == 't') AddWord(&request->mailbox, attached);
      if (option == 'f') AddWord(&request->sender, attached);
      if (option == 's') AddWord(&request->subject, attached);
      if (option == 'x') AddWord(&request->file, attached);
      continue;
    }
    switch (option) {
      case 't':
        AddWord(&request->mailbox, word);
        break;
      case 'f':
        AddWord(&request->sender, word);
        break;
      case 's':
        AddWord(&request->subject, word);
        break;
      case 'x':
        AddWord(&request->file, word);
        break;
      default:
        command.push_back(word);
    }
  }
  if (command.empty() || command[0].size() != 1 || dos::AsciiLower(command[0][0]) != 's')
    return "Only sending is supported: slmail s mail -t MAILBOX -f SENDER -s SUBJECT -xFILE";
  if (request->mailbox.empty()) return "No mailbox given (-t MAILBOX)";
  if (request->file.empty()) return "No message file given (-xFILE)";
  if (request->sender.empty()) request->sender = "SLMAIL";
  return "";
}

bool IsUsableMailboxName(std::string_view mailbox) {
  // The empty test has to come first, since the later checks read the first and last characters.
  // Refusing a leading dot rules out "." and "..".
  if (mailbox.empty() || mailbox.size() > 255 || mailbox[0] == '.') return false;
  if (mailbox.front() == ' ' || mailbox.back() == ' ') return false;
  for (char c : mailbox) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool ParseByteCount(std::string_view setting, std::uint64_t* bytes) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
  // Leading zeros count toward the eighteen.
  if (setting.empty() || setting.size() > 18) return false;
  std::uint64_t value = 0;
  for (char c : setting) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The output is written only on success, so a caller's preset default survives a refused
  // setting.
  if (value == 0) return false;
  *bytes = value;
  return true;
}

std::string_view BodyCharset(std::string_view body) {
  const bool ascii = std::all_of(body.begin(), body.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return "us-ascii";
  return dos::IsUtf8(body) ? "utf-8" : "IBM437";
}

std::string BodyFromText(std::string_view text) {
  // One Ctrl-Z at the very end is dropped; others stay in the text.
  if (!text.empty() && text.back() == '\x1a') text.remove_suffix(1);
  std::string body;
  // Leaves room for one added CR per 32 bytes. This is only a guess at the size, as the string
  // still grows when lines are shorter.
  body.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR LF pair is taken as one line end by skipping its LF, while a CR or LF alone also
    // becomes CR LF: "a\rb\nc" ends up as "a\r\nb\r\nc\r\n".
    if (c == '\r') {
      body += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      body += "\r\n";
    } else {
      body += c;
    }
  }
  // An empty text stays empty instead of turning into one blank line.
  if (!body.empty() && body.back() != '\n') body += "\r\n";
  return body;
}

std::string BuildMessage(const Request& request, std::string_view body, std::int64_t unix_seconds,
                         std::string_view host, std::string_view message_id) {
  std::string domain = Domain(host);
  // Expects the body already converted by BodyFromText, since it is appended below without change.
  std::string_view charset = BodyCharset(body);
  std::string message;
  message += "From: " + Address(request.sender, domain) + "\r\n";
  message += "To: " + Address(request.mailbox, domain) + "\r\n";
  message += "Subject: " + HeaderText(request.subject) + "\r\n";
  message += "Date: " + RfcDate(unix_seconds) + "\r\n";
  message += "Message-ID: <" + HeaderText(message_id) + "@" + domain + ">\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=" + std::string(charset) + "\r\n";
  // The body is not encoded, so any byte above 127 has to be announced as 8bit; both IBM437 and
  // utf-8 take that branch.
  message += std::string("Content-Transfer-Encoding: ") +
             (charset == "us-ascii" ? "7bit" : "8bit") + "\r\n";
  message += "\r\n";
  message += body;
  return message;
}

int SlmailMain(SlmailRun& run, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "/?")) {
    run.out += kHelp;
    return kExitOk;
  }
  Request request;
  if (std::string problem = ParseArgs(args, &request); !problem.empty()) {
    run.err += problem + "\r\n";
    return kExitUsage;
  }
  if (!IsUsableMailboxName(request.mailbox)) {
    run.err +=
        "Mailbox name cannot be used as a directory name: " + HeaderText(request.mailbox) + "\r\n";
    return kExitUsage;
  }

  std::uint64_t max_bytes = kDefaultMaxMessageBytes;
  if (!run.max_bytes.empty() && !ParseByteCount(run.max_bytes, &max_bytes)) {
    run.err +=
        "UPSIEVE_MAIL_MAX_BYTES is not a number of bytes: " + HeaderText(run.max_bytes) + "\r\n";
    return kExitUsage;
  }
  std::string text;
  bool cut = false;
  if (int err = ReadMessageFile(run.sys, request.file, max_bytes, &text, &cut); err != dos::kOk) {
    run.err += "Cannot read " + request.file + ": " + dos::ErrorText(err) + "\r\n";
    return kExitFailed;
  }
  if (cut) {
    run.err += "Message file " + request.file + " is larger than " + std::to_string(max_bytes) +
               " bytes; its first and last lines are mailed\r\n";
  }

  std::string root = run.maildir_root.empty() ? "mail" : run.maildir_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string maildir = root + "/" + request.mailbox;
  for (const char* sub : {"/tmp", "/new", "/cur"}) {
    if (int err = dos::MakeHostDirectories(maildir + sub, 0700); err != dos::kOk) {
      run.err += "Cannot make the Maildir " + maildir + ": " + dos::ErrorText(err) + "\r\n";
      return kExitFailed;
    }
  }

  std::int64_t seconds = run.now_us / 1000000;
  std::string unique = std::to_string(seconds) + ".M" + std::to_string(run.now_us % 1000000) + "P" +
                       std::to_string(run.pid);
  std::string body = BodyFromText(text);
  std::string host = MaildirHost(run.host);
  // The name is unique for this host; should a file of that name be in tmp/ or new/ all the
  // same (two deliveries in one microsecond by one process id), the next name is taken rather
  // than anything overwritten.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string id = attempt == 0 ? unique : unique + "Q" + std::to_string(attempt);
    std::string name = id + "." + host;
    std::string message = BuildMessage(request, body, seconds, run.host, id);
    std::string temp = maildir + "/tmp/" + name;
    int err = dos::CreateHostFile(temp, message, 0600);
    if (err == dos::kErrFileExists) continue;
    if (err != dos::kOk) {
      run.err += "Cannot write the message into " + maildir + ": " + dos::ErrorText(err) + "\r\n";
      return kExitFailed;
    }
    std::string final_path = maildir + "/new/" + name;
    err = dos::MoveHostFileNoReplace(temp, final_path);
    if (err == dos::kErrFileExists) {  // a message of that name is there: never replace it
      dos::RemoveHostFile(temp);
      continue;
    }
    if (err != dos::kOk) {
      dos::RemoveHostFile(temp);
      run.err += "Cannot deliver the message into " + maildir + ": " + dos::ErrorText(err) + "\r\n";
      return kExitFailed;
    }
    run.delivered = final_path;
    run.out += "Message delivered to " + HeaderText(request.mailbox) + "\r\n";
    return kExitOk;
  }
  run.err += "Cannot find a free message name in " + maildir + "\r\n";
  return kExitFailed;
}

}  // namespace slmail
