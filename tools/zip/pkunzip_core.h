// pkunzip: tests the members of a zip archive, or extracts them flat into a directory. Both go
// through one member plan (memberplan.h), so the test passes only when the extraction would
// write every member that holds data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/zip/zipfront.h"

namespace zipfront {

// Runs one pkunzip command line (`args` without the program name): "-t ARCHIVE [DIR]",
// "-o ARCHIVE DIR" or "--help". Returns the exit code (ExitCode).
int RunPkunzip(ZipRun& run, const std::vector<std::string>& args);

// Tests the archive (a DOS path): its structure, the member plan against the run's bounds and,
// when `dir` is not empty, the free space of that directory, then every member to its end (CRC
// and size). Prints a line per member and a summary. kExitOk only when an extraction into `dir`
// would write every member that holds data; kExitLimit when a bound or the space is exceeded.
int TestMembers(ZipRun& run, std::string_view archive, std::string_view dir = {});

// The same test on archive bytes in memory, without a target directory (for fuzzing).
int TestArchiveBytes(ZipRun& run, std::string_view bytes);

// Extracts every member into the directory `dir` (a DOS path) under the name the plan gives
// it, replacing files already there. Refuses with kExitLimit, before writing anything, what the
// test refuses for the bounds or the space, and stops with kExitLimit if the data read goes
// beyond the byte bound. A member that fails its check is not left behind; a failed write (a
// full disk) stops the extraction. kExitFailed when any member could not be extracted.
int ExtractMembers(ZipRun& run, std::string_view archive, std::string_view dir);

}  // namespace zipfront
