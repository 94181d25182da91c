// The host directory a DOS name really ends in, symbolic links along the way followed, so that
// two names can be told to reach the same place.
#pragma once

#include <string>
#include <string_view>

namespace dos {

struct System;

// Resolves the DOS path and then every symbolic link in the host path behind it. Returns 0 and
// the canonical host path, or a DOS error (kErrPathNotFound when it does not exist).
int CanonicalHostPath(System& sys, std::string_view dos_path, std::string* canonical);

}  // namespace dos
