/*
 * Wraps file system calls so that their errors come back as text or false, or are dropped, and
 * clears away temporaries left by interrupted archive rewrites. HostNow reads the clock used for
 * modification times, so its values can be compared with them in CleanStaleTemps.
 */
#include "tools/zip/hostfs.h"

#include <cctype>
#include <system_error>

namespace zipfront {
namespace fs = std::filesystem;

HostTime HostNow() {
  return HostTime::clock::now();
}

bool IsHostDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsHostRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string RenameOver(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec ? ec.message() : "";
}

std::string RemoveHostFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);  // removes a link itself
  return ec ? ec.message() : "";
}

void CopyPermissions(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::perms p = fs::status(from, ec).permissions();
  if (!ec) fs::permissions(to, p, fs::perm_options::replace, ec);
}

std::string OwnTempName(const std::string& host_path) {
  return host_path + ".pkztmp";
}

namespace {

// libzip names its output temporary "NAME." plus six characters from mkstemp's alphabet.
bool IsLibzipTempOf(const std::string& entry, const std::string& base) {
  // The seven extra characters are the dot and the six after it: "A.ZIP" matches "A.ZIP.x1Y2z3".
  // Testing the length first keeps the later indexing in range.
  if (entry.size() != base.size() + 7 || entry.compare(0, base.size(), base) != 0 ||
      entry[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < entry.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

}  // namespace

int CleanStaleTemps(const std::string& host_path, HostTime run_start) {
  fs::path archive(host_path);
  std::string base = archive.filename().string();
  std::string own = fs::path(OwnTempName(host_path)).filename().string();
  fs::path dir = archive.parent_path();
  // A bare file name has no parent path, and an empty path cannot be listed.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (name != own && !IsLibzipTempOf(name, base)) continue;
    std::error_code e2;
    // The regular-file test follows links, so links need a test of their own to be left alone.
    if (!entry.is_regular_file(e2) || entry.is_symlink(e2)) continue;
    HostTime changed = entry.last_write_time(e2);
    // A file whose time cannot be read, or equals the start time, is kept.
    if (e2 || changed >= run_start) continue;  // may belong to a run still going
    if (fs::remove(entry.path(), e2)) ++removed;
  }
  return removed;
}

}  // namespace zipfront
