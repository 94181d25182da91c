#include "upsieve/process/commands.h"

namespace upsieve {
namespace {

// The upload as every command names it: the board's upload directory and the 8.3 name.
std::string UploadPath(const Run& run) {
  return EscapeForCommand(run.config.BbsDirectory) + "\\uploads.bbs\\" +
         EscapeForCommand(run.UploadName);
}

std::string WorkDirectory(const Run& run) {
  return EscapeForCommand(run.config.BbsDirectory) + "\\upsieve";
}

}  // namespace

std::string EscapeForCommand(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    // The caret is in the list too, so a value cannot cancel its own escaping: "a^>b" becomes
    // "a^^^>b".
    if (c == '<' || c == '>' || c == '|' || c == '"' || c == '^') escaped += '^';
    escaped += c;
  }
  return escaped;
}

std::string StartReportCommand(const Run& run) {
  // A single ">" starts the report afresh, so this command has to run before those that append
  // with ">>".
  return "/c echo " + EscapeForCommand(UploaderName(run)) + " uploaded " +
         EscapeForCommand(run.UploadName) + " >upsieve.rpt";
}

std::string PkunzipTestCommand(const Run& run) {
  return "/c pkunzip -t " + UploadPath(run) + " " + WorkDirectory(run) + " >>upsieve.rpt";
}

std::string PkunzipExtractCommand(const Run& run) {
  return "/c pkunzip -o " + UploadPath(run) + " " + WorkDirectory(run) + " >nul";
}

std::string CopyCommand(const Run& run) {
  return "/c copy " + UploadPath(run) + " " + WorkDirectory(run) + " >nul";
}

// The upload itself is checked beside what was taken out of it: a member's comment or extra
// field, or bytes between the members, stay in the published archive. It goes first: what was
// taken out of it then holds bytes the scan has read already, and they are not read again.
std::string ScanCommand(const Run& run) {
  return "/c scan " + UploadPath(run) + " " + WorkDirectory(run) +
         "\\*.* /a /nomem /nopause >> upsieve.rpt";
}

std::string PkzipCommentCommand(const Run& run) {
  return "/c pkzip -z " + UploadPath(run) + " <" + EscapeForCommand(run.config.CommentFile) +
         " >nul";
}

std::string PkzipDeleteCommand(const Run& run) {
  return "/c pkzip -d " + UploadPath(run) + " @" + EscapeForCommand(run.config.BadFileList);
}

std::string PkzipAddCommand(const Run& run) {
  return "/c pkzip -a " + UploadPath(run) + " " + EscapeForCommand(run.config.InsertFile) + " >nul";
}

std::string SlmailCommand(const Run& run) {
  // Names the report by its full path, while the other commands write it by bare name: both mean
  // the same file only when the current directory is the BBS directory.
  return "/c slmail s mail -t " + EscapeForCommand(run.config.SysopMailbox) +
         " -f UPSIEVE -s UPLOAD REPORT -x" + EscapeForCommand(run.config.BbsDirectory) +
         "\\upsieve.rpt >nul";
}

std::string AnswerFileCommand(const Run& run) {
  return "/c echo Y >" + EscapeForCommand(run.config.BbsDirectory) + "\\y.dat";
}

std::string TreeaxCommand(const Run& run) {
  // Needs the file that AnswerFileCommand writes, since treeax takes its Y/N answer from standard
  // input.
  return "/c treeax upsieve <" + EscapeForCommand(run.config.BbsDirectory) + "\\y.dat";
}

std::string ValidateCommand(const Run& run) {
  return "/c validate " + EscapeForCommand(UploaderName(run)) + " /A" +
         EscapeForCommand(run.config.AccessDropLevel) + " >nul";
}

namespace {

// "/c echo START REASON >>upsieve.rpt", the reason cut (never the redirection) to fit.
std::string ReasonLineCommand(std::string_view start, std::string_view reason) {
  const std::string head = "/c echo " + std::string(start);
  const std::string_view tail = " >>upsieve.rpt";
  std::string text = EscapeForCommand(reason);
  while (head.size() + text.size() + tail.size() > kMaxCommandText) {
    reason.remove_suffix(1);
    text = EscapeForCommand(reason);
  }
  return head + text + std::string(tail);
}

}  // namespace

std::string HeldLineCommand(std::string_view reason) {
  return ReasonLineCommand(kHeldLineStart, reason);
}

std::string AccessLineCommand(std::string_view reason) {
  return ReasonLineCommand(kAccessLineStart, reason);
}

}  // namespace upsieve
