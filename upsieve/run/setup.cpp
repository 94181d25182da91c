#include "upsieve/run/setup.h"

#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/halt.h"
#include "platform/hostfiles.h"
#include "upsieve/process/command.h"
#include "upsieve/process/commands.h"
#include "upsieve/run/config.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

bool UsesPkzip(const Config& c) {
  return !IsNone(c.CommentFile) || !IsNone(c.BadFileList) || !IsNone(c.InsertFile);
}

// The outside programs these settings run, with the step each serves.
std::vector<std::pair<std::string_view, std::string_view>> ProgramsUsed(const Config& c) {
  std::vector<std::pair<std::string_view, std::string_view>> used = {
      {"pkunzip", "the archive test"}, {"scan", "the virus scan"}, {"treeax", "the clean-up"}};
  if (UsesPkzip(c)) used.emplace_back("pkzip", "the comment, ad removal and insert steps");
  if (!IsNone(c.SysopMailbox)) used.emplace_back("slmail", "the mail to the sysop");
  if (!IsNone(c.AccessDropLevel)) used.emplace_back("validate", "the access drop");
  return used;
}

// A setting that names a drive UPSIEVE_DRIVES does not map, or maps to no directory: the
// drive map is at fault, not the file or directory the setting names.
SetUpFault DriveFault(const dos::System& sys, std::string_view setting, std::string_view path) {
  int drive = sys.current_drive;
  if (path.size() >= 2 && path[1] == ':') drive = dos::AsciiUpper(path[0]) - 'A';
  if (drive < 0 || drive >= 26) return {};
  const std::string letter(1, static_cast<char>('A' + drive));
  const std::string& root = sys.drive_root[static_cast<std::size_t>(drive)];
  if (root.empty())
    return {"UPSIEVE_DRIVES", "maps no drive " + letter + ":, which " + std::string(setting) +
                                  " names; add " + letter + "=/host/directory to it"};
  if (!dos::IsHostDirectory(root))
    return {"UPSIEVE_DRIVES", "maps " + letter + ": to " + root + ", which is no directory (" +
                                  std::string(setting) + " names that drive); mend the map"};
  return {};
}

// Opens a sysop's file as the interpreter's redirection or the archiver would; reads at most
// `limit` + 1 bytes to tell one that is too big. The reason names the real cause: a drive the
// map lacks, a directory where a file belongs, a name that is simply not there.
SetUpFault FileFault(dos::System& sys, std::string_view setting, const std::string& path,
                     std::size_t limit) {
  const std::string named = std::string(setting) + " " + path;
  if (SetUpFault fault = DriveFault(sys, setting, path); !fault.setting.empty()) return fault;
  dos::File file;
  int err = file.Open(sys, path, dos::FileMode::kRead);
  dos::IoResult(sys);
  if (err != dos::kOk) {
    std::string host;
    if (dos::ResolvePath(sys, path, &host) == dos::kOk && dos::IsHostDirectory(host))
      return {named, "is a directory: it must name a file"};
    std::string full;
    // A name that is no 8.3 name and matches nothing on the disk is simply not there; only a
    // full name over 64 characters is too long for DOS.
    if (err == dos::kErrNameTooLong && dos::FullPath(sys, path, &full) == dos::kOk &&
        dos::CheckPathLength(full.size()) == dos::kOk)
      err = dos::kErrFileNotFound;
    return {named, std::string("cannot be read: ") + dos::ErrorText(err)};
  }
  if (limit == 0) return {};
  std::size_t total = 0;
  char buffer[16384];
  for (;;) {
    long got = file.Read(buffer, sizeof buffer);
    if (got < 0) {
      int read_err = dos::IoResult(sys);
      return {named, std::string("cannot be read: ") + dos::ErrorText(read_err)};
    }
    if (got == 0) return {};
    total += static_cast<std::size_t>(got);
    if (total > limit) return {named, "holds more than 65,535 bytes, the most a zip comment holds"};
  }
}

// The file's lines must end in CR LF: a line feed alone is part of a line, so a file written
// by a Unix editor reads as one long first setting and five empty ones.
SetUpFault LineEndFault(const Config& c) {
  for (const std::string* field : {&c.BbsDirectory, &c.CommentFile, &c.BadFileList, &c.InsertFile,
                                   &c.AccessDropLevel, &c.SysopMailbox}) {
    if (field->find('\n') != std::string::npos)
      return {"upsieve.CFG",
              "has lines that end in a line feed alone, as a Unix editor writes them: each must "
              "end in CR LF; convert it (unix2dos upsieve.CFG) or run upsieve /c"};
  }
  return {};
}

// An 8.3 name as long as any upload's can be in a command: twelve characters that all take an
// escape but the dot.
constexpr std::string_view kLongestUploadName = "^^^^^^^^.^^^";

bool UsesEdits(const Config& c) {
  return UsesPkzip(c);
}

// The stages reach the board through BbsDirectory while the check runs, makes its work
// directory and writes its report in the current directory: the two must be one directory.
SetUpFault BoardDirectoryFault(dos::System& sys, const Config& c) {
  std::string here_host, here_dos;
  if (dos::ResolvePath(sys, ".", &here_host) != dos::kOk ||
      dos::FullPath(sys, ".", &here_dos) != dos::kOk)
    return {"the current directory", "cannot be found on any drive (UPSIEVE_DRIVES)"};
  const std::string mend = "; set it to " + here_dos + " with upsieve /c, or start UPSIEVE in it";
  std::string board_host;
  // An empty setting names the root of the current drive, as the commands it makes do.
  int err = dos::ResolvePath(sys, c.BbsDirectory.empty() ? "\\" : c.BbsDirectory, &board_host);
  if (err != dos::kOk)
    return {"BbsDirectory " + c.BbsDirectory,
            std::string("cannot be found: ") + dos::ErrorText(err) + mend};
  if (err = dos::CheckHostDirectoryWritable(board_host);
      err == dos::kErrPathNotFound || err == dos::kErrFileNotFound)
    return {"BbsDirectory " + c.BbsDirectory, "names no directory" + mend};
  if (board_host != here_host)
    return {
        "BbsDirectory " + c.BbsDirectory,
        "is " + board_host + ", not the directory the check runs in (" + here_host + ")" + mend};
  return {};
}

// The report is written by the interpreter's redirections: one it cannot write would leave the
// last caller's report to be mailed as this one's.
SetUpFault ReportFault(dos::System& sys) {
  dos::File report;
  int err = report.Open(sys, "upsieve.rpt", dos::FileMode::kAppend);
  dos::IoResult(sys);
  if (err != dos::kOk)
    return {"upsieve.rpt", std::string("in the board directory cannot be written: ") +
                               dos::ErrorText(err) +
                               "; let the BBS's user write it (chmod u+w, chattr -i), or remove "
                               "what stands there"};
  if (report.created()) report.RemoveCreated();
  dos::IoResult(sys);
  return {};
}

// The comment, the ad removal and the insert replace the upload in its directory.
SetUpFault UploadDirectoryFault(dos::System& sys, const Config& c) {
  std::string dir = c.BbsDirectory + "\\uploads.bbs";
  std::string host;
  if (dos::ResolvePath(sys, dir, &host) != dos::kOk) return {};
  int err = dos::CheckHostDirectoryWritable(host);
  // A missing upload directory holds no upload: the check tells so itself.
  if (err == dos::kErrPathNotFound || err == dos::kErrFileNotFound) return {};
  if (err != dos::kOk)
    return {"the upload directory " + dir,
            std::string("cannot be written: ") + dos::ErrorText(err) +
                "; the comment, ad removal and insert steps replace the upload there (let the "
                "BBS's user write it, or set those steps to NONE)"};
  return {};
}

// The access drop (validate) changes UPSIEVE's own users file, one NAME LEVEL line a caller:
// not the BBS's user base.
SetUpFault UsersFileFault(dos::System& sys) {
  std::string setting = dos::GetEnv("UPSIEVE_USERS");
  std::string path = setting.empty() ? "users.lst" : setting;
  // validate runs in the board directory, where a relative name is found.
  std::string here;
  if (!path.starts_with('/') && dos::ResolvePath(sys, ".", &here) == dos::kOk)
    path = here + "/" + path;
  if (int err = dos::CheckHostFileReadable(path); err != dos::kOk)
    return {setting.empty() ? "users.lst" : "UPSIEVE_USERS " + setting,
            std::string("cannot be read: ") + dos::ErrorText(err) +
                "; the access drop needs UPSIEVE's users file, one NAME LEVEL line a caller "
                "(or set AccessDropLevel to NONE)"};
  return {};
}

// The scanner is asked whether it could check anything (its daemon answers and passes its
// probes, or its signatures load and are more than none), checking nothing; its answer names
// the setting and the mend.
SetUpFault ScannerFault(dos::System& sys) {
  std::string said;
  RunShellCommandForOutput(sys, kScanReadyCommand, &said);
  if (sys.dos_error == dos::kOk && sys.exit_status == 0) return {};
  std::string line = said.substr(0, said.find_first_of("\r\n"));
  constexpr std::string_view kNotReady = "scan: not ready: ";
  if (line.starts_with(kNotReady)) {
    line.erase(0, kNotReady.size());
    std::size_t blank = line.find(' ');
    if (blank != std::string::npos) return {line.substr(0, blank), line.substr(blank + 1)};
  }
  return {"scan", "did not say it could check anything (exit code " +
                      std::to_string(sys.exit_status & 0xff) + ")" +
                      (line.empty() ? "" : ": " + line) + "; run scan /ready to see why"};
}

}  // namespace

// What a check needs of the host: descriptors for UPSIEVE, the interpreter and the program it
// runs with their pipes, the board lock and the scanner's open files; processes (threads
// counted) for those three, the scanner's workers and threads, and TREEAX's.
SetUpFault FindLimitsFault() {
  dos::ProcessLimits limits = dos::CurrentProcessLimits();
  if (limits.descriptors < kMinDescriptors)
    return {"the open file limit (ulimit -n) " + std::to_string(limits.descriptors),
            "is too low for a check: it needs at least " + std::to_string(kMinDescriptors) +
                "; raise it where the BBS starts its doors"};
  if (limits.processes < kMinProcesses)
    return {"the process limit (ulimit -u) " + std::to_string(limits.processes),
            "is too low for a check: it needs at least " + std::to_string(kMinProcesses) +
                " processes and threads; raise it where the BBS starts its doors"};
  return {};
}

SetUpFault FindSetUpFault(Run& run) {
  dos::System& sys = run.sys;
  const Config& c = run.config;

  if (SetUpFault fault = FindLimitsFault(); !fault.setting.empty()) return fault;
  if (SetUpFault fault = LineEndFault(c); !fault.setting.empty()) return fault;

  std::string comspec = dos::GetEnv("COMSPEC");
  if (comspec.empty()) return {"COMSPEC", "is not set: it must name the command interpreter"};
  if (int err = dos::CheckProgram(sys, comspec); err != dos::kOk)
    return {"COMSPEC " + comspec, std::string("is not a program: ") + dos::ErrorText(err)};

  for (const auto& [program, step] : ProgramsUsed(c)) {
    if (dos::FindProgram(sys, program).empty())
      return {"PATH", "holds no program " + std::string(program) + " for " + std::string(step)};
  }

  if (SetUpFault fault = DriveFault(sys, "BbsDirectory", c.BbsDirectory); !fault.setting.empty())
    return fault;
  if (!IsNone(c.CommentFile)) {
    SetUpFault fault = FileFault(sys, "CommentFile", c.CommentFile, kMaxCommentBytes);
    if (!fault.setting.empty()) return fault;
  }
  if (!IsNone(c.BadFileList)) {
    SetUpFault fault = FileFault(sys, "BadFileList", c.BadFileList, 0);
    if (!fault.setting.empty()) return fault;
  }
  if (!IsNone(c.InsertFile)) {
    SetUpFault fault = FileFault(sys, "InsertFile", c.InsertFile, 0);
    if (!fault.setting.empty()) return fault;
  }

  // Each command with the setting that makes it long (besides BbsDirectory, in all of them).
  // The uploader's name is the caller's, and is checked on its own (empty here).
  Run longest(run.sys, run.con, {});
  longest.config = c;
  longest.UploadName = kLongestUploadName;
  const std::pair<std::string, const char*> commands[] = {
      {PkunzipTestCommand(longest), "BbsDirectory"},
      {PkunzipExtractCommand(longest), "BbsDirectory"},
      {CopyCommand(longest), "BbsDirectory"},
      {ScanCommand(longest), "BbsDirectory"},
      {AnswerFileCommand(longest), "BbsDirectory"},
      {TreeaxCommand(longest), "BbsDirectory"},
      {IsNone(c.CommentFile) ? "" : PkzipCommentCommand(longest), "CommentFile"},
      {IsNone(c.BadFileList) ? "" : PkzipDeleteCommand(longest), "BadFileList"},
      {IsNone(c.InsertFile) ? "" : PkzipAddCommand(longest), "InsertFile"},
      {IsNone(c.SysopMailbox) ? "" : SlmailCommand(longest), "SysopMailbox"},
      {IsNone(c.AccessDropLevel) ? "" : ValidateCommand(longest), "AccessDropLevel"},
  };
  for (const auto& [text, setting] : commands) {
    if (text.size() > kMaxCommandText)
      return {setting, "makes a command " + std::to_string(text.size()) +
                           " characters long (with BbsDirectory), over the 255 a command holds"};
  }

  if (!IsNone(c.AccessDropLevel) && !IsAccessLevel(c.AccessDropLevel))
    return {"AccessDropLevel " + c.AccessDropLevel,
            "is not an access level: it must be a number from 0 to 255, or NONE (upsieve /c)"};
  if (SetUpFault fault = BoardDirectoryFault(sys, c); !fault.setting.empty()) return fault;
  if (!IsNone(c.AccessDropLevel)) {
    if (SetUpFault fault = UsersFileFault(sys); !fault.setting.empty()) return fault;
  }
  if (UsesEdits(c)) {
    if (SetUpFault fault = UploadDirectoryFault(sys, c); !fault.setting.empty()) return fault;
  }
  if (SetUpFault fault = ReportFault(sys); !fault.setting.empty()) return fault;
  // Last: the only question that starts a program.
  return ScannerFault(sys);
}

void CheckSetUp(Run& run) {
  SetUpFault fault = FindSetUpFault(run);
  if (!fault.setting.empty()) ShowSetUpFault(run, fault.setting, fault.reason);
}

void ShowSetUpFault(Run& run, std::string_view setting, std::string_view reason) {
  std::string line = "Not set up: ";
  for (char c : setting) {
    unsigned char u = static_cast<unsigned char>(c);
    line += u < 32 || u == 127 ? '?' : c;
  }
  line += ' ';
  line += reason;
  line += "... Please tell the SYSOP";
  WriteText(run.con, line);
  EndLine(run.con);
  dos::Halt(kExitNotConfigured);
}

}  // namespace upsieve
