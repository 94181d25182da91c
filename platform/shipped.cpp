/*
 * Takes the running executable's path from /proc/self/exe on each call and cuts it as plain text,
 * without checking that any directory exists.
 */
#include "platform/shipped.h"

#include <unistd.h>

#include <climits>

namespace dos {

std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string ShippedFile(std::string_view name) {
  std::string dir = ProgramDirectory();
  if (dir.empty()) return "";
  std::size_t slash = dir.rfind('/');
  // "/opt/x/bin" gives the prefix "/opt/x"; "/bin" gives an empty one, so the result starts at
  // "/share".
  std::string prefix = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
  return prefix + "/share/upsieve/" + std::string(name);
}

}  // namespace dos
