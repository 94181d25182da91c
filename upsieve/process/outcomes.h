// The four ways a check ends early. Each tells the caller on the screen, adds its line to the
// report, runs what the situation calls for and stops the program with its own exit code, so
// the BBS can refuse the upload. None returns.
#pragma once

#include "upsieve/state/state.h"

namespace upsieve {

// The scan could not start, found a virus or could not read everything: the three virus lines
// on a cleared screen, the uploader's access lowered (unless AccessDropLevel is "NONE"), the
// report mailed and the work directory removed. Exit code kExitVirus.
[[noreturn]] void ReportVirus(Run& run);
// Nothing was uploaded: two lines on a black screen, the no-file line, the report mailed.
// Exit code kExitNoFile.
[[noreturn]] void ReportNoFile(Run& run);
// An archive or copy step failed: the bad-format and rule lines, four lines at the cursor in
// the colours in force, the report mailed, a 2.5-second pause. Exit code kExitBadFormat.
[[noreturn]] void ReportBadFormat(Run& run);
// The archive failed its test: one line on the activity row, the corrupted line, the report
// mailed, the work directory removed and the screen cleared. Exit code kExitCorrupted.
[[noreturn]] void ReportCorrupted(Run& run);

}  // namespace upsieve
