// For a test program of its own: every pread and openat of the program comes through here (the
// platform library is linked in statically, so its calls bind to these definitions), and a test
// can make a change to a file in the middle of a read, or just before it is opened, at once and
// every time, where another writer would make it at some moment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testutil {

// Runs `change` once, just before the first pread of a descriptor of the file at `path`.
void ChangeDuringRead(const std::string& path, std::function<void()> change);
// Makes the first pread of a descriptor of the file at `path` fail with `error`.
void FailRead(const std::string& path, int error);
// Runs `change` once, just before the first openat of a name ending in `name`.
void ChangeBeforeOpen(const std::string& name, std::function<void()> change);

}  // namespace testutil
