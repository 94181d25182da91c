#include "upsieve/run/setup.h"

#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/halt.h"
#include "upsieve/process/commands.h"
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

// Opens a sysop's file as the interpreter's redirection or the archiver would; reads at most
// `limit` + 1 bytes to tell one that is too big.
std::string FileProblem(dos::System& sys, const std::string& path, std::size_t limit) {
  dos::File file;
  int err = file.Open(sys, path, dos::FileMode::kRead);
  dos::IoResult(sys);
  if (err != dos::kOk) return std::string("cannot be read: ") + dos::ErrorText(err);
  if (limit == 0) return "";
  std::size_t total = 0;
  char buffer[16384];
  for (;;) {
    long got = file.Read(buffer, sizeof buffer);
    if (got < 0) {
      int read_err = dos::IoResult(sys);
      return std::string("cannot be read: ") + dos::ErrorText(read_err);
    }
    if (got == 0) return "";
    total += static_cast<std::size_t>(got);
    if (total > limit) return "holds more than 65,535 bytes, the most a zip comment holds";
  }
}

// An 8.3 name as long as any upload's can be in a command: twelve characters that all take an
// escape but the dot.
constexpr std::string_view kLongestUploadName = "^^^^^^^^.^^^";

}  // namespace

SetUpFault FindSetUpFault(Run& run) {
  dos::System& sys = run.sys;
  const Config& c = run.config;

  std::string comspec = dos::GetEnv("COMSPEC");
  if (comspec.empty()) return {"COMSPEC", "is not set: it must name the command interpreter"};
  if (int err = dos::CheckProgram(sys, comspec); err != dos::kOk)
    return {"COMSPEC " + comspec, std::string("is not a program: ") + dos::ErrorText(err)};

  for (const auto& [program, step] : ProgramsUsed(c)) {
    if (dos::FindProgram(sys, program).empty())
      return {"PATH", "holds no program " + std::string(program) + " for " + std::string(step)};
  }

  if (!IsNone(c.CommentFile)) {
    std::string problem = FileProblem(sys, c.CommentFile, kMaxCommentBytes);
    if (!problem.empty()) return {"CommentFile " + c.CommentFile, problem};
  }
  if (!IsNone(c.BadFileList)) {
    std::string problem = FileProblem(sys, c.BadFileList, 0);
    if (!problem.empty()) return {"BadFileList " + c.BadFileList, problem};
  }
  if (!IsNone(c.InsertFile)) {
    std::string problem = FileProblem(sys, c.InsertFile, 0);
    if (!problem.empty()) return {"InsertFile " + c.InsertFile, problem};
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
  return {};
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
