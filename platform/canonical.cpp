/*
 * Turns a DOS path into a host path with ResolvePath and lets realpath follow the links in it; the
 * output string is written only on success.
 */
#include "platform/canonical.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/dos.h"

namespace dos {

int CanonicalHostPath(System& sys, std::string_view dos_path, std::string* canonical) {
  std::string host;
  int rc = ResolvePath(sys, dos_path, &host);
  if (rc != kOk) return rc;
  std::unique_ptr<char, decltype(&std::free)> real(realpath(host.c_str(), nullptr), &std::free);
  if (!real) return errno == ENOENT || errno == ENOTDIR ? kErrPathNotFound : kErrAccessDenied;
  *canonical = real.get();
  return kOk;
}

}  // namespace dos
