// pkunzip: tests the members of a zip archive, or extracts them flat into a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/zip/zipfront.h"

namespace zipfront {

// Runs one pkunzip command line (`args` without the program name): "-t ARCHIVE [DIR]",
// "-o ARCHIVE DIR" or "--help". Returns the exit code (ExitCode).
int RunPkunzip(ZipRun& run, const std::vector<std::string>& args);

// Opens the archive (a DOS path) with its consistency checks on and reads every member to its
// end, which checks its CRC and size; prints a line per member (name, size, "OK" or what is
// wrong) and a summary. kExitOk only when the archive opens and every member is good; an
// encrypted member or one in a method libzip cannot read fails.
int TestMembers(ZipRun& run, std::string_view archive);

// Extracts every member into the directory `dir` (a DOS path) under its base name, replacing
// files already there; directory entries and names that are empty, "." or ".." are skipped,
// names with control characters refused. Two members with the same base name both land, the
// later one as NAME~2.EXT and so on, so no member is hidden from a scan of the directory.
// Refuses with kExitLimit, before writing anything, when the members' sizes add up to more
// than run.extract_limit, and stops with kExitLimit if the data read goes beyond it (the file
// being written is removed). A member that fails its check is not left behind. kExitFailed
// when any member could not be extracted.
int ExtractMembers(ZipRun& run, std::string_view archive, std::string_view dir);

}  // namespace zipfront
