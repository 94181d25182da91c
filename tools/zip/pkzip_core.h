// pkzip: replaces an archive's comment, deletes members, adds files. Every change writes the
// new archive into one fixed temporary beside it, copying the members' stored data as they
// stand, and puts it in the archive's place, so a failure or a kill leaves the old one whole. A
// read-only archive is refused and never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/zip/zipfront.h"

namespace zipfront {

// Runs one pkzip command line (`args` without the program name): "-z ARCHIVE" (comment from
// standard input), "-d ARCHIVE NAME|@LIST...", "-a ARCHIVE FILE..." or "--help". Returns
// the exit code (ExitCode).
int RunPkzip(ZipRun& run, const std::vector<std::string>& args);

// Replaces the zip comment of the archive (a DOS path) with `comment`, byte for byte; the
// members are copied unchanged. A comment over kMaxZipComment bytes is refused and the archive
// left as it was. Returns kExitOk or kExitFailed, with a message.
int SetComment(ZipRun& run, std::string_view archive, std::string_view comment);

// Splits the text of a list file into member names: one a line, CR LF or LF, blanks around a
// name and blank lines ignored, a Ctrl-Z ends the text.
void ParseNameList(std::string_view text, std::vector<std::string>* names);
// Reads a list file (a DOS path) with ParseNameList. False (with a message) when the file
// cannot be read.
bool ReadNameList(ZipRun& run, std::string_view list_path, std::vector<std::string>* names);

// Deletes every member that one of `patterns` matches (MemberMatches, on the name in code page
// 437) and lists each member deleted once the new archive is in place. Deleting every member
// leaves an archive with no members that keeps the comment, never no file. No match leaves the
// archive untouched and is not an error. Returns kExitOk or kExitFailed.
int DeleteMembers(ZipRun& run, std::string_view archive, const std::vector<std::string>& patterns);

// Adds each file (DOS paths) under its base name. A member of exactly that name is replaced
// where it stands; members spelling the name in another case are dropped, so the archive ends
// with one member of that name. Creates the archive when it does not exist. Returns kExitOk or
// kExitFailed.
int AddFiles(ZipRun& run, std::string_view archive, const std::vector<std::string>& files);

}  // namespace zipfront
