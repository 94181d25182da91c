// Preloaded into a program to stand for a board directory on a file system without locks (a
// network share): every flock fails with ENOLCK.
#include <cerrno>

extern "C" int flock(int /*fd*/, int /*operation*/) {
  errno = ENOLCK;
  return -1;
}
