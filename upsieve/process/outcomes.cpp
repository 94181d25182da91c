#include "upsieve/process/outcomes.h"

#include "platform/halt.h"
#include "upsieve/bridge/bridge.h"
#include "upsieve/process/command.h"
#include "upsieve/process/commands.h"
#include "upsieve/process/stages.h"
#include "upsieve/screens/console.h"
#include "upsieve/screens/status.h"

namespace upsieve {
namespace {

void WriteLines(Console& con, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    WriteText(con, line);
    EndLine(con);
  }
}

}  // namespace

void ReportVirus(Run& run) {
  Console& con = run.con;
  // The access drop comes first, so the caller is told only what was done.
  Consequence& access = run.consequences.access;
  if (IsNone(run.config.AccessDropLevel)) {
    access.NotCalledFor("switched off: AccessDropLevel is NONE");
  } else {
    RunShellCommand(run.sys, con, ValidateCommand(run));
    if (run.sys.dos_error > 0 || run.sys.exit_status != 0) {
      access.Failed(WhyStepFailed(run.sys, "validate"));
    } else {
      access.Done();
    }
  }
  ClearScreen(con);
  if (access.done()) {
    WriteLines(con, {"       VIRUS DETECTED!!!",
                     " You have uploaded a virus infected or defective file. Your access",
                     " has been lowered temperarly and SYSOP notified."});
  } else {
    WriteLines(con, {"       VIRUS DETECTED!!!",
                     " You have uploaded a virus infected or defective file. The SYSOP",
                     " has been notified."});
  }
  // A drop that could not be made is a line of its own in the report the sysop is mailed.
  if (access.failed()) RunShellCommand(run.sys, con, AccessLineCommand(access.reason));
  // The screen has told the caller that the sysop knows, and nothing infected may stay in
  // the work directory for the next check to find.
  MailReport(run);
  DeleteTempFiles(run);
  dos::Halt(kExitVirus);
}

void ReportHeld(Run& run, const std::vector<std::string>& reasons) {
  Console& con = run.con;
  ClearScreen(con);
  WriteLines(con, {"       UPLOAD HELD FOR THE SYSOP",
                   " Your upload could not be checked here, so it waits for the SYSOP,",
                   " who has been notified. Your access has not been changed."});
  for (const std::string& reason : reasons) RunShellCommand(run.sys, con, HeldLineCommand(reason));
  // Whatever was taken out of the upload goes: the next check must not find it.
  MailReport(run);
  DeleteTempFiles(run);
  dos::Halt(kExitHeld);
}

void ReportNoFile(Run& run) {
  Console& con = run.con;
  SetBackground(con, kBlack);
  SetForeground(con, kWhite);
  ClearScreen(con);
  WriteLines(con, {" *** NO FILE DETECTED IN UPLOAD DIRECTORY ***", "   Processing Aborted!   "});
  RunShellCommand(run.sys, con, kNoFileLineCommand);
  MailReport(run);
  // The work directory made for the check goes too: nothing of a check stays behind.
  DeleteTempFiles(run);
  dos::Halt(kExitNoFile);
}

void ReportBadFormat(Run& run) {
  Console& con = run.con;
  SwapBbsVectors(run.sys, run.bridge);
  RunShellCommand(run.sys, con, kBadFormatLineCommand);
  RunShellCommand(run.sys, con, kRuleLineCommand);
  SwapBbsVectors(run.sys, run.bridge);
  WriteLines(con, {"The file you uploaded was not a normal zip archive file.",
                   "ALL PC-compatible files must be zipped with PKZIP as standard format.",
                   "If your file was for a non-ibm computer, please leave message to ",
                   "Sysop explaining what computer it was for or why it was not zipped."});
  MailReport(run);
  Pause(con, 2500);
  // What was copied or extracted goes once the caller has read the lines.
  DeleteTempFiles(run);
  dos::Halt(kExitBadFormat);
}

void ReportCorrupted(Run& run) {
  Console& con = run.con;
  MoveCursor(con, 20, 10);
  WriteText(con, " ZIPFILE IS CORRUPTED PROCESSING ABORTED!!");
  RunShellCommand(run.sys, con, kCorruptedLineCommand);
  MailReport(run);
  // Has to stay ahead of dos::Halt, after which nothing here runs.
  DeleteTempFiles(run);
  ReturnToBbs(run);
  dos::Halt(kExitCorrupted);
}

}  // namespace upsieve
