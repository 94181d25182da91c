#include "upsieve/process/stages.h"

#include <string>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/halt.h"
#include "platform/hostfiles.h"
#include "platform/identity.h"
#include "platform/replace.h"
#include "upsieve/bridge/bridge.h"
#include "upsieve/process/command.h"
#include "upsieve/process/commands.h"
#include "upsieve/process/outcomes.h"
#include "upsieve/process/record.h"
#include "upsieve/screens/banner.h"
#include "upsieve/screens/console.h"
#include "upsieve/screens/status.h"

namespace upsieve {
namespace {

void RunCommand(Run& run, std::string_view command) {
  RunShellCommand(run.sys, run.con, command);
}

// The commands of a stage, run with the BBS's vectors installed, the command area cleared
// first; the statuses are the last command's.
void RunStageCommands(Run& run, std::initializer_list<std::string_view> commands) {
  SwapBbsVectors(run.sys, run.bridge);
  ClearCommandArea(run.con);
  for (std::string_view command : commands) RunCommand(run, command);
  SwapBbsVectors(run.sys, run.bridge);
}

// A step whose outside program must have done its work: the interpreter started (its DOS
// error status) and the program it ran ended with exit code 0, which our interpreter passes
// on. A failed step is never shown or reported as done.
bool StepFailed(const Run& run) {
  return run.sys.dos_error > 0 || run.sys.exit_status != 0;
}

// The exit code of the step's program as the interpreter passed it on, or -1 when the step did
// not end normally (the interpreter could not be started, or was itself ended by a signal).
int ProgramExitCode(const dos::System& sys) {
  if (sys.dos_error != 0 || (sys.exit_status >> 8) != dos::kExitNormal) return -1;
  return sys.exit_status & 0xff;
}

// What the interpreter's own exit codes mean: the program's bound (UPSIEVE_COMMAND_TIMEOUT),
// a line it could not run, a program that was killed.
constexpr int kInterpreterTimedOut = 124;
constexpr int kInterpreterCannotRun = 126;
constexpr int kInterpreterNotFound = 127;

// Why a step whose program did not give one of its own verdicts could not judge the upload:
// the board's or the tool's fault, never the caller's.
std::string StepFault(const dos::System& sys, std::string_view step) {
  std::string what(step);
  if (sys.dos_error != 0)
    return what + " could not be started: " + dos::ErrorText(sys.dos_error) + " (COMSPEC)";
  if ((sys.exit_status >> 8) != dos::kExitNormal) return what + " was broken off";
  int code = sys.exit_status & 0xff;
  if (code == kInterpreterTimedOut)
    return what + " ran longer than UPSIEVE_COMMAND_TIMEOUT allows and was ended";
  if (code == kInterpreterCannotRun || code == kInterpreterNotFound)
    return what + " could not be run by the command interpreter (exit code " +
           std::to_string(code) + "; PATH, or the report file)";
  if (code > 128) return what + " was ended by signal " + std::to_string(code - 128);
  return what + " failed with exit code " + std::to_string(code);
}

// The archive test's verdicts (pkunzip's exit codes): a damaged archive, one refused by the
// extraction bounds, and one whose members cannot be read here at all (encrypted, a method
// with no decoder), which says nothing about the caller's archive.
constexpr int kTestDamaged = 1;
constexpr int kTestOverBounds = 3;
constexpr int kTestUnreadable = 4;

// The scanner's verdicts, as clamscan gives them: 1 a signature found, 2 something it could
// not read. Anything else is a scanner that did not finish its work.
constexpr int kScanInfected = 1;
constexpr int kScanCouldNotScan = 2;

// What changed about the upload since it was recorded, or "".
std::string UploadChange(Run& run, bool with_digest) {
  if (!run.upload_change.empty()) return run.upload_change;
  dos::FileIdentity found;
  int rc = with_digest ? dos::IdentifyFileAt(run.upload_host_path, &found)
                       : dos::StatIdentityAt(run.upload_host_path, &found);
  if (!run.upload_file) {
    // It did not open as a file when it was found (a link), and every step that reads it
    // fails on it; a file that has taken its place since was never looked at.
    return rc == dos::kOk ? "a file took its name after it was found" : "";
  }
  if (rc == dos::kErrFileNotFound) return "it is gone from its name";
  if (rc == dos::kErrSharingViolation) return "it was being written while it was read";
  if (rc != dos::kOk) return std::string("it no longer opens as a file: ") + dos::ErrorText(rc);
  return dos::DescribeChange(run.upload_identity, found);
}

[[noreturn]] void HoldChangedUpload(Run& run, const std::string& change) {
  run.upload_change = change;
  ReportHeld(run, {"the upload changed during the check: " + change});
}

// After a step that may have put an edited archive in the upload's place: the file its receipt
// names must be the one at the name, and it becomes the record; with no receipt, nothing was
// put there and the upload must be as it was.
void TakeEditedUpload(Run& run) {
  dos::FileIdentity placed;
  if (!run.upload_file || !run.upload_receipt.Read(&placed)) {
    CheckUploadIdentity(run);
    return;
  }
  run.upload_receipt.Clear();
  dos::FileIdentity found;
  dos::UniqueFd opened;
  int rc = dos::StatIdentityAt(run.upload_host_path, &found, &opened);
  if (rc != dos::kOk) HoldChangedUpload(run, "the edited archive is gone from its name");
  if (!dos::SameFileUnchanged(placed, found))
    HoldChangedUpload(run, "after its edit, " + dos::DescribeChange(placed, found));
  run.upload_identity = placed;
  run.upload_file = std::move(opened);
  dos::ShareUploadIdentity(run.upload_host_path, run.upload_identity, run.upload_receipt.path());
}

// True when the work directory "upsieve" (anything of that name) is in the current directory.
bool WorkDirectoryLeft(dos::System& sys) {
  dos::DTA dta{};
  const std::uint8_t any = dos::kAttrDirectory | dos::kAttrHidden | dos::kAttrSystem;
  return dos::FindFirstNames(sys, "upsieve", any, &dta) == dos::kOk;
}

// A consequence the check could not carry out, told where the caller's screen is not: on
// standard error (the BBS's or door's log) as well as in the record and the log.
void TellSysop(std::string_view what, std::string_view why) {
  dos::WriteStandardError("UPSIEVE: " + std::string(what) + ": " + std::string(why) + "\n");
}

}  // namespace

std::string WhyStepFailed(const dos::System& sys, std::string_view step) {
  return StepFault(sys, step);
}

void CheckUploadIdentity(Run& run, bool with_digest) {
  if (run.upload_host_path.empty() && run.upload_change.empty()) return;  // nothing was found
  std::string change = UploadChange(run, with_digest);
  if (!change.empty()) HoldChangedUpload(run, change);
}

void ShowStatusScreen(Run& run) {
  // The report's first line before anything is drawn. A report that could not be begun is
  // never mailed: the file may still hold an earlier caller's report.
  RunCommand(run, StartReportCommand(run));
  run.report_started = !StepFailed(run);
  DrawStatusScreen(run.con, UploaderName(run), run.UploadName);
  if (run.NoFile) ReportNoFile(run);
}

void TestArchive(Run& run) {
  Console& con = run.con;
  dos::System& sys = run.sys;
  MoveCursor(con, 25, 10);
  if (!IsNone(run.config.SysopMailbox)) ShowActivity(con, 25, " Initializing Sysop Report...");
  RunCommand(run, StartReportCommand(run));
  run.report_started = !StepFailed(run);
  ShowActivity(con, 25, " Testing Zip for corruption...");
  MarkStageActive(con, StageCell::kCrcTest);

  SwapBbsVectors(sys, run.bridge);
  ClearCommandArea(con);
  SwapStartupVectors(sys);
  RunCommand(run, kCrcBannerCommand);
  SwapStartupVectors(sys);
  SwapStartupVectors(sys);
  RunCommand(run, PkunzipTestCommand(run));
  SwapStartupVectors(sys);
  // A verdict on other bytes than the upload's is no verdict.
  if (std::string change = UploadChange(run, false); !change.empty()) {
    SwapBbsVectors(sys, run.bridge);
    HoldChangedUpload(run, change);
  }
  // The three statuses in this order; the I/O status is cleared by reading it. Only the
  // test's own verdict on the archive is the caller's: a test that could not run, or could not
  // read the members at all, holds the upload for the sysop.
  if (sys.dos_error != 0) {
    SwapBbsVectors(sys, run.bridge);
    ReportHeld(run, {StepFault(sys, "the archive test")});
  }
  if (int io = dos::IoResult(sys); io != 0) {
    SwapBbsVectors(sys, run.bridge);
    ReportHeld(run, {std::string("the archive test's output could not be taken in: ") +
                     dos::ErrorText(io)});
  }
  if (sys.exit_status != 0) {
    SwapBbsVectors(sys, run.bridge);
    int code = ProgramExitCode(sys);
    if (code == kTestDamaged || code == kTestOverBounds) ReportCorrupted(run);
    if (code == kTestUnreadable)
      ReportHeld(run, {"the archive test could not read every member: encrypted, or packed "
                       "with a method nothing here decodes (the listing above)"});
    ReportHeld(run, {StepFault(sys, "the archive test")});
  }
  SetBackground(con, kLightGrey);
  SwapBbsVectors(sys, run.bridge);

  SwapBbsVectors(sys, run.bridge);
  SwapStartupVectors(sys);
  RunCommand(run, PkunzipExtractCommand(run));
  SwapStartupVectors(sys);
  SwapBbsVectors(sys, run.bridge);
  CheckUploadIdentity(run);
  if (sys.dos_error != 0 || sys.exit_status != 0) ReportBadFormat(run);
  TakeDescription(run);

  MarkStageDone(con, StageCell::kCrcTest);
  EndLine(con);
  ShowProgress(con, 15, 13, 4, "                 ] 20% Processing Complete ");
}

void CopyUpload(Run& run) {
  Console& con = run.con;
  ShowActivity(con, 20, " Copying file(s)...");
  RunStageCommands(run, {CopyCommand(run)});
  CheckUploadIdentity(run);
  if (StepFailed(run)) ReportBadFormat(run);
  ShowProgress(con, 15, 13, 2, "                   ] 10% Processing Complete");
}

void ScanUpload(Run& run) {
  Console& con = run.con;
  SetBackground(con, kLightGrey);
  ShowActivity(con, 25, " Scanning files for viruses...", kWhite);
  MarkStageActive(con, StageCell::kVirusScan);
  RunStageCommands(run, {kScanBannerCommand, ScanCommand(run)});
  CheckUploadIdentity(run);
  MarkStageDone(con, StageCell::kVirusScan);
  EndLine(con);
  SetForeground(con, kWhite);
  // Only a signature found in the caller's own bytes is a virus; content the scanner could
  // not read through, and a scanner that could not run or finish, hold the upload.
  if (StepFailed(run)) {
    int code = ProgramExitCode(run.sys);
    if (code == kScanInfected) ReportVirus(run);
    if (code == kScanCouldNotScan)
      ReportHeld(run, {"the virus scan could not read all of it (its lines above say what)"});
    ReportHeld(run, {StepFault(run.sys, "the virus scan")});
  }
  ShowProgress(con, 15, 13, 6, "               ] 30% Processing Complete ");
}

void AddZipComment(Run& run) {
  if (IsNone(run.config.CommentFile)) return;
  Console& con = run.con;
  ShowActivity(con, 25, " Zip Comment Processing...", kWhite);
  MarkStageActive(con, StageCell::kCommentProcessing);
  RunStageCommands(run, {PkzipCommentCommand(run)});
  TakeEditedUpload(run);
  if (StepFailed(run)) {
    run.consequences.comment.Failed(StepFault(run.sys, "pkzip -z"));
    ReportBadFormat(run);
  }
  run.consequences.comment.Done();
  MarkStageDone(con, StageCell::kCommentProcessing);
  EndLine(con);
  ShowProgress(con, 15, 13, 8, "             ] 40% Processing Complete ");
}

void RemoveBadFiles(Run& run) {
  if (IsNone(run.config.BadFileList)) return;
  Console& con = run.con;
  ShowActivity(con, 25, "   Removing unwanted files...", kWhite);
  MarkStageActive(con, StageCell::kAdRemoval);
  RunStageCommands(run, {PkzipDeleteCommand(run)});
  TakeEditedUpload(run);
  // An archive that holds none of the listed members is no failure (pkzip -d tells it by a
  // code of its own); a deletion that failed leaves another board's ad in the published
  // upload, and ends the check as a failed comment or insert does.
  if (run.sys.dos_error > 0 ||
      (run.sys.exit_status != 0 && run.sys.exit_status != kPkzipNothingMatched)) {
    run.consequences.removed.Failed(StepFault(run.sys, "pkzip -d"));
    ReportBadFormat(run);
  }
  if (run.sys.exit_status == kPkzipNothingMatched) {
    run.consequences.removed.NotCalledFor("no member of the upload is on the bad-file list");
  } else {
    run.consequences.removed.Done();
  }
  MarkStageDone(con, StageCell::kAdRemoval);
  EndLine(con);
  ShowProgress(con, 15, 13, 10, "           ] 50% Processing Complete ");
}

void AddInsertFile(Run& run) {
  if (IsNone(run.config.InsertFile)) return;
  Console& con = run.con;
  ShowActivity(con, 25, " Processing Include Files...", kWhite);
  MarkStageActive(con, StageCell::kFileProcessing);
  // The command area keeps what the previous stage left there.
  SwapBbsVectors(run.sys, run.bridge);
  RunCommand(run, PkzipAddCommand(run));
  SwapBbsVectors(run.sys, run.bridge);
  TakeEditedUpload(run);
  if (StepFailed(run)) {
    run.consequences.insert.Failed(StepFault(run.sys, "pkzip -a"));
    ReportBadFormat(run);
  }
  run.consequences.insert.Done();
  MarkStageDone(con, StageCell::kFileProcessing);
  ShowProgress(con, 15, 13, 14, "       ] 70% Processing Complete ");
}

void MailReport(Run& run) {
  if (IsNone(run.config.SysopMailbox)) return;
  Console& con = run.con;
  ShowActivity(con, 25, " Mailing Report to Sysop...", kWhite);
  MarkStageActive(con, StageCell::kGeneratingReport);
  Consequence& mail = run.consequences.mail;
  if (!run.report_started) {
    // Whatever the file holds is not this check's report.
    mail.Failed("the report upsieve.rpt could not be written, so it was not mailed");
  } else {
    RunStageCommands(run, {SlmailCommand(run)});
    if (StepFailed(run)) {
      mail.Failed(StepFault(run.sys, "slmail"));
    } else {
      mail.Done();
    }
  }
  if (mail.failed())
    TellSysop("the report was not mailed to " + run.config.SysopMailbox, mail.reason);
  MarkStageDone(con, StageCell::kGeneratingReport);
  EndLine(con);
  ShowProgress(con, 15, 13, 18, "   ] 90% Processing Complete ");
}

void DeleteTempFiles(Run& run) {
  Console& con = run.con;
  ShowActivity(con, 25, "  Deleting Temp Files...", kWhite);
  RunStageCommands(run, {AnswerFileCommand(run), TreeaxCommand(run)});
  std::string why = StepFailed(run) ? StepFault(run.sys, "TREEAX") : std::string();
  // The answer file is the check's own: nothing of a check stays in the board directory.
  dos::DeleteFile(run.sys, run.config.BbsDirectory + "\\y.dat");
  dos::IoResult(run.sys);
  // What an edit that was killed left beside the upload (its own locked-directory temporary,
  // the old archive in it after an exchange) goes now, not with the next board's edit.
  std::string uploads;
  if (dos::ResolvePath(run.sys, run.config.BbsDirectory + "\\uploads.bbs", &uploads) == dos::kOk)
    dos::RemoveLeftoverReplacements(uploads);
  dos::IoResult(run.sys);
  if (WorkDirectoryLeft(run.sys)) {
    run.consequences.cleanup.Failed((why.empty() ? "" : why + "; ") +
                                    "the work directory upsieve is still there");
    TellSysop("the work directory was not removed", run.consequences.cleanup.reason);
  } else if (!why.empty()) {
    run.consequences.cleanup.Failed(why);
    TellSysop("the clean-up failed", why);
  } else {
    run.consequences.cleanup.Done();
  }
  ShowProgress(con, 15, 13, 20, "] 99% Processing Complete ");
  Pause(con, 500);
}

void ReturnToBbs(Run& run) {
  Console& con = run.con;
  MoveCursor(con, 25, 10);
  SetBackground(con, kLightGrey);
  SetForeground(con, kWhite);
  WriteText(con, " Returning to BBS...", 30);
  SetForeground(con, kWhite);
  SetBackground(con, kBlack);
  Pause(con, 30);
  ClearScreen(con);
}

void ShowClosingBanner(Run& run) {
  // The check is complete, mailed and its files done with: a break during the banner cuts the
  // banner short, never the check's ending, or the BBS would refuse a good upload.
  try {
    DrawClosingBanner(run.con);
    Pause(run.con, 10000);
  } catch (const dos::ProgramHalt& halt) {
    if (halt.exit_code != kExitBreak) throw;
  }
  // The last look, with the board lock still held: the exit code speaks for these bytes.
  CheckUploadIdentity(run, true);
  dos::Halt(kExitCompleted);
}

}  // namespace upsieve
