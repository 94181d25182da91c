// The few host file operations the archive front-ends need beyond what the platform layer
// offers: the layer opens, reads and writes files, but has no rename over an existing file by
// host path, no removal by host path and no listing with modification times. libzip does its
// own file I/O anyway; these stay small and are used only by tools/zip.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zipfront {

using HostTime = std::filesystem::file_time_type;

// Now, on the clock that file modification times use.
HostTime HostNow();

// True when `path` is a directory (a symbolic link to one counts, as it does for a path given
// by the caller).
bool IsHostDirectory(const std::string& path);

// True when `path` names a regular file (links followed).
bool IsHostRegularFile(const std::string& path);

// Renames `from` over `to`, replacing a file (or a link, never its target) at `to`. Returns ""
// or a short host error text.
std::string RenameOver(const std::string& from, const std::string& to);

// Removes the file or link `path` if it is there; never follows a link. Returns "" or an error.
std::string RemoveHostFile(const std::string& path);

// Gives `to` the permission bits of `from`; quietly does nothing when that fails.
void CopyPermissions(const std::string& from, const std::string& to);

// The temporary name used for a rewrite of `host_path` done by the front-ends themselves: the
// same name every run, so an interrupted run leaves at most one behind and the next run reuses it.
std::string OwnTempName(const std::string& host_path);

// Removes temporaries of `host_path` left by a run that was killed: libzip's "NAME.xxxxxx"
// (six letters or digits) and OwnTempName(), regular files last changed before `run_start`.
// Returns how many were removed.
int CleanStaleTemps(const std::string& host_path, HostTime run_start);

}  // namespace zipfront
