#include "doscmd/doscmd.h"

#include <memory>

#include "platform/command_tail.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/identity.h"

namespace doscmd {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

using dos::EqualNoCase;

void WriteLine(Output* out, std::string_view text) {
  std::string line(text);
  line += kCrLf;
  out->Write(line);
}

// What one built-in is given: the machine, its streams and the text after its name (starting
// with the separator, so echo sees its trailing blanks).
struct Invocation {
  dos::System& sys;
  const Streams& streams;
  std::string_view rest;
  std::vector<bool> rest_literal;  // per character of `rest`: made literal by an escape
};

using Builtin = int (*)(Invocation&);

int BuiltinEcho(Invocation& call) {
  std::string_view rest = call.rest;
  std::size_t first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    WriteLine(call.streams.out, "ECHO is on");
    return 0;
  }
  std::string_view text = rest.substr(1);  // exactly one separator belongs to the command
  std::string_view word = rest.substr(first);
  while (!word.empty() && IsBlank(word.back())) word.remove_suffix(1);
  if (EqualNoCase(word, "on") || EqualNoCase(word, "off")) return 0;
  std::string line(text);
  line += kCrLf;
  if (call.streams.out->Write(line) != 0) {
    WriteLine(call.streams.err, "Write fault");
    return 1;
  }
  return 0;
}

int BuiltinMd(Invocation& call) {
  std::vector<std::string> names = dos::SplitCommandTail(call.rest, nullptr, &call.rest_literal);
  if (names.empty()) {
    WriteLine(call.streams.out, "Required parameter missing");
    return 1;
  }
  int result = 0;
  for (const std::string& name : names) {
    // DOS says only this, whatever the cause; it goes to standard output, so >nul hides it.
    if (dos::MakeDirectory(call.sys, name) != dos::kOk) {
      WriteLine(call.streams.out, "Unable to create directory");
      result = 1;
    }
  }
  return result;
}

bool IsSwitch(std::string_view word) {
  return EqualNoCase(word, "/a") || EqualNoCase(word, "/b") || EqualNoCase(word, "/v") ||
         EqualNoCase(word, "/y") || EqualNoCase(word, "/-y");
}

bool EndsWithSeparator(std::string_view path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':');
}

// True when the DOS path names an existing directory (a root included).
bool IsDirectory(dos::System& sys, std::string_view path) {
  std::string full;
  if (dos::FullPath(sys, path, &full) != dos::kOk) return false;
  if (full.size() == 3) {  // "C:\": the root of a drive that exists
    std::string host;
    return dos::ResolvePath(sys, full, &host) == dos::kOk;
  }
  if (full.back() == '\\') full.pop_back();
  dos::DTA dta{};
  const std::uint8_t mask = dos::kAttrDirectory | dos::kAttrHidden | dos::kAttrSystem;
  return dos::FindFirst(sys, full, mask, &dta) == dos::kOk && (dta.d_attr & dos::kAttrDirectory);
}

// The directory part of a path: everything up to and including its last \, / or colon.
std::string DirectoryPart(std::string_view path) {
  std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

// Copies the file that a search has just found (`from` is its DOS name). The same file under two
// names (a linked directory, a second drive on the same root, a hard link) is refused before
// anything is cut; after any other failure only a target that this copy made is removed, never one
// that was there before. Returns "" or a message.
std::string CopyOneFile(dos::System& sys, const dos::DTA& found, const std::string& from,
                        const std::string& to) {
  dos::File in;
  if (int err = dos::OpenFoundEntry(sys, found, &in); err != dos::kOk)
    return "Cannot open " + from + ": " + dos::ErrorText(err);
  // A check's upload is copied only while it is the file the check recorded.
  std::string host;
  dos::FileIdentity opened;
  if (!dos::GetEnv(dos::kUploadFileSetting).empty() &&
      dos::ResolvePath(sys, from, &host) == dos::kOk &&
      dos::StatIdentity(in.native_handle(), &opened) == dos::kOk) {
    std::string change = dos::UploadChange(host, opened);
    if (!change.empty())
      return "Cannot copy " + from + ": the upload changed since it was checked: " + change;
  }
  dos::File out;
  if (int err = out.Open(sys, to, dos::FileMode::kOpenOrCreate); err != dos::kOk)
    return "Cannot create " + to + ": " + dos::ErrorText(err);
  if (out.SameFileAs(in)) return "File cannot be copied onto itself";
  std::string failure;
  if (int err = out.Truncate(); err != dos::kOk)
    failure = "Write error on " + to + ": " + dos::ErrorText(err);
  std::unique_ptr<char[]> buffer(new char[65536]);
  while (failure.empty()) {
    long n = in.Read(buffer.get(), 65536);
    if (n < 0) {
      failure = "Read error on " + from + ": " + dos::ErrorText(dos::IoResult(sys));
      break;
    }
    if (n == 0) break;
    if (int err = out.Write(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        err != dos::kOk) {
      failure = "Write error on " + to + ": " + dos::ErrorText(err);
      break;
    }
  }
  if (failure.empty()) {
    if (int err = out.Close(); err != dos::kOk)
      failure = "Write error on " + to + ": " + dos::ErrorText(err);
  }
  if (!failure.empty() && out.created()) out.RemoveCreated();
  return failure;
}

// copy SOURCE [TARGET]: a file (or the files a wildcard matches) into a file or a directory;
// no target means the current directory. Messages go to standard output, as DOS puts them.
int BuiltinCopy(Invocation& call) {
  std::vector<std::string> words;
  for (std::string& word : dos::SplitCommandTail(call.rest, nullptr, &call.rest_literal)) {
    if (!IsSwitch(word)) words.push_back(std::move(word));
  }
  Output* out = call.streams.out;
  if (words.empty()) {
    WriteLine(out, "Required parameter missing");
    return 1;
  }
  if (words.size() > 2) {
    WriteLine(out, "Too many parameters");
    return 1;
  }
  const std::string& source = words[0];
  std::string target = words.size() == 2 ? words[1] : ".";
  bool into_directory = EndsWithSeparator(target) || IsDirectory(call.sys, target);

  // One search counts the files; a second copies each as it is found, opened through the
  // search itself, so what is copied is the entry the search saw, never one put in its
  // place under the same name.
  int found = 0;
  dos::DTA dta{};
  for (int err = dos::FindFirstNames(call.sys, source, 0, &dta); err == dos::kOk;
       err = dos::FindNext(call.sys, &dta)) {
    ++found;
  }
  if (found == 0) {
    WriteLine(out, "File not found - " + source);
    WriteLine(out, "        0 file(s) copied");
    return 1;
  }
  if (found > 1 && !into_directory) {
    WriteLine(out, "Cannot copy several files into one file - " + target);
    WriteLine(out, "        0 file(s) copied");
    return 1;
  }

  std::string source_dir = DirectoryPart(source);
  std::string target_dir;
  if (into_directory) {
    if (dos::FullPath(call.sys, target, &target_dir) != dos::kOk) target_dir = target;
    if (target_dir.back() != '\\') target_dir += '\\';
  }
  int copied = 0;
  int tried = 0;
  for (int err = dos::FindFirst(call.sys, source, 0, &dta); err == dos::kOk;
       err = dos::FindNext(call.sys, &dta)) {
    ++tried;
    std::string name = dta.d_fname;
    std::string to = into_directory ? target_dir + name : target;
    std::string failure = CopyOneFile(call.sys, dta, source_dir + name, to);
    if (!failure.empty()) {
      WriteLine(out, failure);
      continue;
    }
    ++copied;
  }
  WriteLine(out, "        " + std::to_string(copied) + " file(s) copied");
  return tried > 0 && copied == tried ? 0 : 1;
}

struct BuiltinEntry {
  std::string_view name;
  Builtin run;
};

constexpr BuiltinEntry kBuiltins[] = {
    {"copy", BuiltinCopy},
    {"echo", BuiltinEcho},
    {"md", BuiltinMd},
    {"mkdir", BuiltinMd},
};

// The host path of the outside program that the first word names: a bare name is looked for
// in the current directory and on PATH; a word with a drive or a directory is a DOS path, "/"
// and "\\" alike, as everywhere else in a line. Returns 0 or a DOS error.
int LocateProgram(dos::System& sys, std::string_view word, std::string* host) {
  if (word.find_first_of("\\/:") == std::string_view::npos) {
    *host = dos::FindProgram(sys, word);
    return host->empty() ? dos::kErrFileNotFound : dos::kOk;
  }
  if (word.size() > static_cast<std::size_t>(dos::kMaxProgramPath)) return dos::kErrNameTooLong;
  return dos::ResolvePath(sys, word, host);
}

// Starts an outside program with the rest of the line as its arguments.
int RunProgram(dos::System& sys, std::string_view word, std::string_view rest,
               const std::vector<bool>& rest_literal, const Streams& streams) {
  std::string program;
  int err = LocateProgram(sys, word, &program);
  dos::ExecOptions options;
  options.stdin_file = streams.in;
  options.stdout_file = streams.out->file();
  options.stderr_file = streams.err->file();
  bool out_captured = options.stdout_file == nullptr && !streams.out->inherited();
  bool err_captured = options.stderr_file == nullptr && !streams.err->inherited();
  if (out_captured || err_captured) {
    Output* sink = out_captured ? streams.out : streams.err;
    options.output = [sink](std::string_view bytes) { sink->Write(bytes); };
  }
  const int timeout = CommandTimeoutSeconds(dos::GetEnv("UPSIEVE_COMMAND_TIMEOUT"));
  if (timeout > 0) {
    options.group = dos::ExecOptions::Group::kOwn;
    options.bound_seconds = timeout;
  }
  bool timed_out = false;
  std::vector<bool> quoted;
  std::vector<std::string> args = dos::SplitCommandTail(rest, &quoted, &rest_literal);
  // The program learns which words were quoted, as a DOS program reading its own command tail
  // does: a quoted wildcard stays literal (TREEAX expands only unquoted ones).
  std::string flags;
  for (bool q : quoted) flags += q ? '1' : '0';
  dos::SetEnv(dos::kQuotedArgsVariable, flags.empty() ? std::string_view() : flags);
  if (err == dos::kOk) {
    // Started by its host path, which DOS's limit on the length of a program name does not
    // concern once the DOS name was within it.
    dos::ExecResult result;
    dos::ProcessStarter& starter =
        sys.starter != nullptr ? *sys.starter : dos::HostProcessStarter();
    err = starter.Start(program, args, options, &result);
    sys.dos_error = err;
    sys.exit_status = err == dos::kOk ? result.exit_status : 0;
    timed_out = err == dos::kOk && result.timed_out;
    sys.timed_out = timed_out;
  }
  if (err != dos::kOk) {
    if (err == dos::kErrFileNotFound || err == dos::kErrPathNotFound) {
      WriteLine(streams.err, "Bad command or file name");
      return kExitNotFound;
    }
    if (err == dos::kErrNotEnoughMemory)
      WriteLine(streams.err, "Insufficient memory");
    else
      WriteLine(streams.err,
                std::string("Cannot run ") + std::string(word) + ": " + dos::ErrorText(err));
    return kExitCannotRun;
  }
  if (timed_out) {
    // Said on the screen, and also where the program's output was going (a report), so the
    // record of the step says why it stopped.
    std::string message =
        std::string(word) + " ended: it ran longer than " + std::to_string(timeout) + " seconds";
    WriteLine(streams.err, message);
    if (streams.out->file() != nullptr) WriteLine(streams.out, message);
    return kExitTimedOut;
  }
  int code = sys.exit_status & 0xff;
  int kind = sys.exit_status >> 8;
  return kind == dos::kExitNormal ? code : 128 + code;  // a killed child, as shells report it
}

const char kHelp[] =
    "doscmd - runs one command line, as the DOS command interpreter does with /C.\r\n"
    "\r\n"
    "  doscmd /c LINE\r\n"
    "\r\n"
    "LINE is one command:\r\n"
    "  md DIR               makes a directory\r\n"
    "  copy SOURCE [TARGET] copies a file (or the files a wildcard matches) into a file\r\n"
    "                       or a directory\r\n"
    "  echo TEXT            writes TEXT as it stands, then a line end\r\n"
    "  PROGRAM ARGS         an outside program, looked for in the current directory and\r\n"
    "                       then on PATH without regard to case; a name with a drive or\r\n"
    "                       a directory is a DOS path (\\ and / alike)\r\n"
    "Redirections: >FILE creates, >>FILE appends, <FILE reads; NUL is the null device.\r\n"
    "Only regular files and NUL are opened: a FIFO or a device is refused.\r\n"
    "^ makes the next character literal. The exit code is the command's; an outside\r\n"
    "program's exit code is passed on. A line that cannot be run (a redirection that\r\n"
    "cannot be opened, a program that cannot start) ends with 126, an unknown command\r\n"
    "with 127.\r\n"
    "An outside program still running after UPSIEVE_COMMAND_TIMEOUT seconds (default\r\n"
    "600, 0 for no bound) is ended with every process it started; the exit code is 124.\r\n"
    "Whatever a program leaves running when it ends is ended with it, and when the\r\n"
    "program that started doscmd ends, doscmd ends what it runs and itself.\r\n";

}  // namespace

int CommandTimeoutSeconds(std::string_view setting) {
  if (setting.empty() || setting.size() > 9 ||
      setting.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultCommandTimeout;
  int seconds = 0;
  for (char c : setting) seconds = seconds * 10 + (c - '0');
  return seconds;
}

int FileOutput::Write(std::string_view bytes) {
  return file_.Write(bytes);
}

ParsedLine ParseLine(std::string_view line) {
  ParsedLine parsed;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '^') {
      if (i + 1 < n) {
        parsed.command += line[i + 1];
        parsed.literal.push_back(true);
      }
      i += 2;
      continue;
    }
    if (c == '|') {
      parsed.error = "Pipes are not supported";
      return parsed;
    }
    if (c != '>' && c != '<') {
      parsed.command += c;
      parsed.literal.push_back(false);
      ++i;
      continue;
    }
    Redirection redirection{Redirection::kInput, ""};
    ++i;
    if (c == '>') {
      redirection.kind = Redirection::kOutput;
      if (i < n && line[i] == '>') {
        redirection.kind = Redirection::kAppend;
        ++i;
      }
    }
    while (i < n && IsBlank(line[i])) ++i;
    while (i < n) {
      char d = line[i];
      if (IsBlank(d) || d == '<' || d == '>' || d == '|') break;
      if (d == '^') {
        if (i + 1 < n) redirection.target += line[i + 1];
        i += 2;
        continue;
      }
      redirection.target += d;
      ++i;
    }
    if (redirection.target.empty()) {
      parsed.error = "The syntax of the command is incorrect";
      return parsed;
    }
    parsed.redirections.push_back(std::move(redirection));
  }
  return parsed;
}

int RunLine(dos::System& sys, std::string_view line, const Streams& streams) {
  ParsedLine parsed = ParseLine(line);
  if (!parsed.error.empty()) {
    WriteLine(streams.err, parsed.error);
    return kExitCannotRun;
  }

  // Inputs are opened first, so a missing input file leaves every output file untouched.
  std::vector<std::unique_ptr<dos::File>> files;
  Streams run = streams;
  for (const Redirection& r : parsed.redirections) {
    if (r.kind != Redirection::kInput) continue;
    auto file = std::make_unique<dos::File>();
    if (int err = file->Open(sys, r.target, dos::FileMode::kRead); err != dos::kOk) {
      WriteLine(streams.err, err == dos::kErrFileNotFound
                                 ? "File not found - " + r.target
                                 : "Cannot open " + r.target + ": " + dos::ErrorText(err));
      return kExitCannotRun;
    }
    run.in = file.get();
    files.push_back(std::move(file));
  }
  std::unique_ptr<FileOutput> redirected_out;
  for (const Redirection& r : parsed.redirections) {
    if (r.kind == Redirection::kInput) continue;
    auto file = std::make_unique<dos::File>();
    dos::FileMode mode =
        r.kind == Redirection::kAppend ? dos::FileMode::kAppend : dos::FileMode::kCreate;
    if (int err = file->Open(sys, r.target, mode); err != dos::kOk) {
      WriteLine(streams.err, "Cannot open " + r.target + " for output: " + dos::ErrorText(err));
      return kExitCannotRun;
    }
    redirected_out = std::make_unique<FileOutput>(*file);
    run.out = redirected_out.get();
    files.push_back(std::move(file));
  }

  std::string_view command = parsed.command;
  std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;  // nothing but redirections
  command.remove_prefix(start);
  std::size_t end = command.find_first_of(" \t");
  std::string_view word = command.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : command.substr(end);
  std::size_t rest_at = parsed.command.size() - rest.size();
  std::vector<bool> rest_literal(parsed.literal.begin() + static_cast<std::ptrdiff_t>(rest_at),
                                 parsed.literal.end());

  int code = -1;
  for (const BuiltinEntry& builtin : kBuiltins) {
    if (EqualNoCase(word, builtin.name)) {
      Invocation call{sys, run, rest, rest_literal};
      code = builtin.run(call);
      break;
    }
  }
  if (code < 0) code = RunProgram(sys, word, rest, rest_literal, run);

  for (auto& file : files) {
    // Output that did not reach its file whole: whatever the program said is not all there.
    if (file->Close() != dos::kOk && code == 0) {
      WriteLine(streams.err, "Write fault");
      code = kExitCannotRun;
    }
  }
  return code;
}

int DoscmdMain(dos::System& sys, const std::vector<std::string>& args, const Streams& streams) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "/?")) {
    streams.out->Write(kHelp);
    return 0;
  }
  std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  std::size_t lead = first.find_first_not_of(" \t");
  if (lead != std::string_view::npos) first.remove_prefix(lead);
  if (first.size() < 2 || first[0] != '/' || Lower(first[1]) != 'c') {
    WriteLine(streams.err, "Usage: doscmd /c LINE   (doscmd --help tells more)");
    return 1;
  }
  // The tail as DOS would hand it: what follows /c in the first argument, then every further
  // argument, one blank between. A line that comes whole keeps its blanks, trailing ones too.
  std::string line(first.substr(2));
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += args[i];
  }
  // A DOS command tail ends at its carriage return: nothing after one is part of the line.
  line.resize(std::min(line.size(), line.find('\r')));
  return RunLine(sys, line, streams);
}

}  // namespace doscmd
