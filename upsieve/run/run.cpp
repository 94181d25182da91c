#include "upsieve/run/run.h"

#include "platform/file.h"
#include "platform/halt.h"
#include "platform/terminal.h"
#include "upsieve/bridge/bridge.h"
#include "upsieve/process/command.h"
#include "upsieve/process/commands.h"
#include "upsieve/process/record.h"
#include "upsieve/process/stages.h"
#include "upsieve/run/config.h"
#include "upsieve/run/dialogue.h"
#include "upsieve/run/discover.h"
#include "upsieve/run/setup.h"
#include "upsieve/screens/console.h"

namespace upsieve {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::vector<std::string> SplitCommandWords(std::string_view tail) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && static_cast<unsigned char>(tail[i]) <= 32) ++i;
    std::size_t start = i;
    while (i < tail.size() && static_cast<unsigned char>(tail[i]) > 32) ++i;
    if (i > start) words.emplace_back(tail.substr(start, i - start));
  }
  return words;
}

void ShowUsage(Run& run) {
  Console& con = run.con;
  for (const char* line : {"NO COMMAND PARAMIDERS GIVEN!", "",
                           "Proper syntax :", "               UPSIEVE %U       <= pass users name",
                           "               UPSIEVE /C       <= configure program"}) {
    WriteText(con, line);
    EndLine(con);
  }
  // Not 0: nothing was checked, and a BBS whose name macro gave nothing (or blanks) must not
  // take it for a completed check.
  dos::Halt(kExitNameTooLong);
}

namespace {

bool IsDoorRun() {
  std::string door = dos::GetEnv("UPSIEVE_DOOR");
  return !door.empty() && door != "0";
}

[[noreturn]] void ShowNoUploaderName(Run& run) {
  WriteText(run.con, "No uploader name given... The BBS must pass the caller's name");
  EndLine(run.con);
  dos::Halt(kExitNameTooLong);
}

// Nodes that share a board directory share its work directory, report and answer file, and
// one check's clean-up would empty another's work directory mid-scan: one check at a time, the
// next waiting until this one is done. The lock is on the directory itself, so the board
// holds nothing new. Where it cannot be taken, two checks could judge one caller by another's
// upload: the check does not run, and the sysop is told.
// A caller whose check waits for another node's is told so, rather than left at a black
// screen for the length of that check. The commands hold the lock too, so a check that is
// killed lets go only once its commands have ended.
void LockBoard(Run& run) {
  std::string here;
  if (int err = dos::ResolvePath(run.sys, ".", &here); err != dos::kOk)
    ShowSetUpFault(
        run, "the current directory",
        std::string("cannot be found on any drive (UPSIEVE_DRIVES): ") + dos::ErrorText(err));
  int rc = run.board_lock.LockDirectory(here, [&run] {
    WriteText(run.con, "Another node is checking an upload... Please wait");
    EndLine(run.con);
  });
  if (rc != dos::kOk)
    ShowSetUpFault(run, "the board lock on " + here,
                   std::string("cannot be taken: ") + dos::ErrorText(rc) +
                       "; keep the board directory on a file system with locks (flock), or "
                       "two checks could run at once");
  run.board_lock.ShareWithChildren();
}

// True when anything named "upsieve" stands in the current directory.
bool WorkDirectoryExists(dos::System& sys) {
  dos::DTA dta{};
  const std::uint8_t any = dos::kAttrDirectory | dos::kAttrHidden | dos::kAttrSystem;
  return dos::FindFirstNames(sys, "upsieve", any, &dta) == dos::kOk;
}

// One upload's files must never be scanned as another's: whatever an earlier run left in the
// work directory (a killed check, an infected upload) goes before this check makes its own.
// When it cannot be removed the check cannot be trusted, and it does not run.
void RemoveLeftoverWorkDirectory(Run& run) {
  if (!WorkDirectoryExists(run.sys)) return;
  RunShellCommand(run.sys, run.con, kLeftoverAnswerCommand);
  RunShellCommand(run.sys, run.con, kLeftoverTreeaxCommand);
  dos::DeleteFile(run.sys, "y.dat");
  dos::IoResult(run.sys);
  if (WorkDirectoryExists(run.sys)) {
    WriteText(run.con, "Old work directory upsieve could not be removed... Please tell the SYSOP");
    EndLine(run.con);
    dos::Halt(kExitWorkDirectory);
  }
}

// The uploader's name goes into the report's first line and the access drop. A command that
// does not fit is never run: the report would keep the last caller's first line (and be
// mailed as this check's) and the access drop would not happen. Such a name stops the check
// before anything is written or made.
void CheckUploaderNameFits(Run& run) {
  bool fits =
      StartReportCommand(run).size() <= kMaxCommandText &&
      (IsNone(run.config.AccessDropLevel) || ValidateCommand(run).size() <= kMaxCommandText);
  if (fits) return;
  WriteText(run.con,
            "The uploader's name is too long for UPSIEVE's commands... Please tell the SYSOP");
  EndLine(run.con);
  dos::Halt(kExitNameTooLong);
}

}  // namespace

void ShowHelp(Run& run) {
  for (const char* line :
       {"UPSIEVE checks an upload for the BBS: it tests and extracts a zip, scans it for",
        "viruses, sets its comment, removes other boards' ads, adds the sysop's file and",
        "mails the report. Run it in the board's directory.",
        "",
        "  UPSIEVE name      checks the upload of the caller name",
        "  UPSIEVE /c        sets up upsieve.CFG (the sysop only)",
        "",
        "Exit codes:",
        "  0    check completed",
        "  1    this text or the set-up (/c): nothing was checked",
        "  2    nothing found in the upload directory",
        "  3    bad file or format: an archive or copy step failed",
        "  4    the archive is corrupted",
        "  5    a virus: a signature found in the upload; the caller's access lowered",
        "  6    not set up: upsieve.CFG, a program, a sysop's file or a command",
        "  7    an old work directory upsieve could not be removed",
        "  8    no usable uploader's name: none given (the usage text), or too long",
        "  9    several files in the upload directory and none named (UPSIEVE_UPLOAD)",
        "  10   held: the upload could not be checked (unreadable content, a scanner",
        "       that failed); nothing published, nobody lowered, the sysop told",
        "  255  broken off (Ctrl-Break, or an interrupt signal from the sysop)"}) {
    WriteText(run.con, line);
    EndLine(run.con);
  }
  // Not 0: a BBS that passes a caller's name without the door setting must never take a
  // caller named --help for a checked upload.
  dos::Halt(kExitNoCheck);
}

void RunUpsieve(Run& run) {
  dos::System& sys = run.sys;

  // 1. On the PC, direct video writes are switched off here so the BBS sees every character.
  //    The console of this host has no other way out than its terminal, so nothing is to do.

  // Started by the BBS as its upload door, the words are whatever name the caller chose, so
  // they are always the uploader's name: "/c" or "--help" never reach the dialogue or the help,
  // and a missing name is no completed check.
  const bool door = IsDoorRun();

  // 2. No word: the usage text.
  if (run.words.empty()) {
    if (door) ShowNoUploaderName(run);
    ShowUsage(run);
  }

  // 3. "/c" exactly, lower case; "/C" is an uploader's name.
  if (!door && run.words.front() == "/c") RunConfiguration(run);
  if (!door && run.words.front() == "--help") ShowHelp(run);

  // 4. No configuration file: whoever is on the line may be a caller, so the check stops with
  //    a message for the sysop rather than showing the dialogue. The file is only opened
  //    here; LoadConfig reads it (and reports one that cannot be read).
  {
    dos::File probe;
    if (OpenConfigFile(run, probe) == ConfigOpen::kMissing) ShowNotConfigured(run);
  }

  // From here on the run is a check: the caller's line can neither break it off nor, by
  // hanging up, leave an upload half changed.
  // The limits first, before the line's watcher takes a thread and descriptors of its own: a
  // sanitized build's type checker needs a pipe at the first thread start, so under the lowest
  // limits only this order gets as far as naming them.
  if (SetUpFault fault = FindLimitsFault(); !fault.setting.empty())
    ShowSetUpFault(run, fault.setting, fault.reason);
  run.con.terminal->HoldLine();
  LockBoard(run);

  // 5. The settings, and what only the sysop can mend, before anything is changed: a fault of
  //    the set-up is never shown, reported or punished as the caller's.
  LoadConfig(run);
  BeginCheckRecord(run);
  CheckSetUp(run);

  // 6. The upload this check is for, and whether its uploader's name fits the commands.
  DiscoverUpload(run);
  NoteUploadFound(run);
  CheckUploaderNameFits(run);

  // 7. The work directory, made anew once the check is sure to run; whether md worked is not
  //    looked at.
  RemoveLeftoverWorkDirectory(run);
  RunShellCommand(sys, run.con, kMakeDirectoryCommand);

  // 8. The status screen and the report's first line; nothing uploaded ends the run there.
  ShowStatusScreen(run);

  // 9 to 14. The stages; a failure outcome ends the run from inside any of them. Each that
  //    reads or changes the upload makes sure first that it is still the file recorded.
  CheckUploadIdentity(run);
  if (run.IsZip) {
    TestArchive(run);
  } else {
    CopyUpload(run);
  }
  ScanUpload(run);
  if (run.IsZip) {
    AddZipComment(run);
    RemoveBadFiles(run);
    AddInsertFile(run);
  }

  // The bytes the report and the mail speak for are the bytes at the name: read once more.
  CheckUploadIdentity(run, true);

  // 15 to 18. Mail, clean-up, the return and the closing banner, which stops with 0.
  MailReport(run);
  DeleteTempFiles(run);
  ReturnToBbs(run);
  // The lock is held through the banner to the exit: the report and the upload the BBS finds
  // are this check's until it has its exit code.
  ShowClosingBanner(run);
}

int RunProgram(Run& run) {
  int exit_code = 0;
  try {
    BridgeInit(run.sys, run.bridge);
    RunUpsieve(run);
  } catch (const dos::ProgramHalt& halt) {
    exit_code = halt.exit_code;
  }
  // The record of the check and its line in the log, whatever the ending.
  FinishRun(run, exit_code);
  dos::RunExitProc(run.sys);
  return exit_code;
}

}  // namespace upsieve
