// The ways a check ends early. Each tells the caller on the screen, adds its line to the
// report, runs what the situation calls for and stops the program with its own exit code, so
// the BBS can refuse the upload. None returns.
#pragma once

#include <string>
#include <vector>

#include "upsieve/state/state.h"

namespace upsieve {

// The scan found a signature in the caller's own bytes: the uploader's access lowered (unless
// AccessDropLevel is "NONE"), then the three virus lines on a cleared screen (saying the access
// was lowered only when it was; a drop that failed is a report line of its own), the report
// mailed and the work directory removed. Exit code kExitVirus. Nothing else ends here: what could
// not be checked is ReportHeld.
[[noreturn]] void ReportVirus(Run& run);
// The upload could not be checked (content the scanner or the archive test could not read, a
// scanner or tool that failed or ran past its bound, a file that changed under the check): it
// is not the caller's fault, so nobody is lowered. Three lines on a cleared screen telling the
// caller the upload waits for the sysop, one report line for each of `reasons`, the report
// mailed, the work directory removed. Exit code kExitHeld; the BBS must not publish the upload.
[[noreturn]] void ReportHeld(Run& run, const std::vector<std::string>& reasons);
// Nothing was uploaded: two lines on a black screen, the no-file line, the report mailed, the
// work directory removed. Exit code kExitNoFile.
[[noreturn]] void ReportNoFile(Run& run);
// An archive or copy step failed: the bad-format and rule lines, four lines at the cursor in
// the colours in force, the report mailed, a 2.5-second pause, the work directory removed.
// Exit code kExitBadFormat.
[[noreturn]] void ReportBadFormat(Run& run);
// The archive failed its test: one line on the activity row, the corrupted line, the report
// mailed, the work directory removed and the screen cleared. Exit code kExitCorrupted.
[[noreturn]] void ReportCorrupted(Run& run);

}  // namespace upsieve
