#include "upsieve/run/run.h"

#include "platform/file.h"
#include "platform/halt.h"
#include "upsieve/bridge/bridge.h"
#include "upsieve/process/command.h"
#include "upsieve/run/config.h"
#include "upsieve/run/dialogue.h"
#include "upsieve/run/discover.h"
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
  dos::Halt(0);
}

void RunUpsieve(Run& run) {
  dos::System& sys = run.sys;

  // 1. On the PC, direct video writes are switched off here so the BBS sees every character.
  //    The console of this host has no other way out than its terminal, so nothing is to do.

  // 2. No word: the usage text.
  if (run.words.empty()) ShowUsage(run);

  // 3. "/c" exactly, lower case; "/C" is an uploader's name.
  if (run.words.front() == "/c") RunConfiguration(run);

  // 4. No configuration file: the dialogue takes the place of the check. The file is only
  //    opened here; LoadConfig reads it (and reports one that cannot be read).
  {
    dos::File probe;
    if (OpenConfigFile(sys, probe) == ConfigOpen::kMissing) RunConfiguration(run);
  }

  // 5. The work directory; whether it was made, or already there, is not looked at.
  RunShellCommand(sys, run.con, "/c md upsieve >nul");

  // 6. The settings.
  LoadConfig(run);

  // 7. The upload.
  DiscoverUpload(run);

  // 8. ShowStatusScreen: draws the status screen and starts the report; ends the run through
  //    ReportNoFile when NoFile is set.
  // 9. if IsZip: TestArchive.
  // 10. if not IsZip: CopyUpload.
  // 11. ScanUpload.
  // 12. if IsZip: AddZipComment.
  // 13. if IsZip: RemoveBadFiles.
  // 14. if IsZip: AddInsertFile.
  // 15. MailReport.
  // 16. DeleteTempFiles.
  // 17. ReturnToBbs.
  // 18. ShowClosingBanner, which stops the program with exit code 0.
  //
  // Steps 8 to 18 join with the processing stages; until then the check ends here.
  dos::Halt(0);
}

int RunProgram(Run& run) {
  int exit_code = 0;
  try {
    BridgeInit(run.sys, run.bridge);
    RunUpsieve(run);
  } catch (const dos::ProgramHalt& halt) {
    exit_code = halt.exit_code;
  }
  dos::RunExitProc(run.sys);
  return exit_code;
}

}  // namespace upsieve
