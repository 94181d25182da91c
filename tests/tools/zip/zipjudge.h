// The judges of an archive: what Info-ZIP unzip, python3's zipfile, bsdtar (on the file and
// reading a pipe), 7z, unar and busybox's unzip extract from it, as "CRC32:size" of every file, so
// that what pkunzip wrote can be held against each. No test framework here: the differential
// generator uses these as the tests do.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zipjudge {

// "CRC32:size" of `data`.
std::string Content(std::string_view data);
// Of each regular file directly in `dir`, and of every one under it.
std::multiset<std::string> DirContents(const std::string& dir);
std::multiset<std::string> TreeContents(const std::string& dir);

// What python3's zipfile reads: every member that is not a directory, or {"error: ..."}.
std::multiset<std::string> PythonContents(const std::string& archive);

// "unzip", "python", "bsdtar", "bsdtar-pipe", "7z", "unar", "busybox".
const std::vector<std::string>& Readers();
// What `reader` extracts from `archive` into the directory `scratch` (made); {"refused"} when
// it fails.
std::multiset<std::string> ReaderContents(const std::string& reader, const std::string& archive,
                                          const std::string& scratch);
// "" when every reader extracts exactly `expected`; else who got what.
std::string Disagreeing(const std::string& archive, const std::string& scratch,
                        const std::multiset<std::string>& expected);

// Runs `argv` in `cwd` with standard input empty (or the file `input` fed through a pipe) and
// standard error discarded; returns the exit code (-1 when it could not run or was killed) and
// puts standard output into *out when given.
int RunQuietly(const std::vector<std::string>& argv, const std::string& cwd,
               std::string* out = nullptr, const std::string& input = "");

// Removes a directory tree (no links followed).
void RemoveTree(const std::string& path);

}  // namespace zipjudge
