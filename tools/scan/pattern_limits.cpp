#include "tools/scan/pattern_limits.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace scanfront {

namespace {

thread_local std::uint64_t patterns_given_up = 0;

}  // namespace

std::uint64_t PatternsGivenUp() {
  return patterns_given_up;
}

}  // namespace scanfront

// The engine calls the PCRE2 library's match routine through the dynamic linker, which finds
// this one first (a program's own symbols come before its libraries'); it calls the library's
// and counts the runs that ended in an error. The library's types are opaque here.
extern "C" int pcre2_match_8(const void* code, const unsigned char* subject, std::size_t length,
                             std::size_t start, std::uint32_t options, void* match_data,
                             void* context) {
  using Match = int (*)(const void*, const unsigned char*, std::size_t, std::size_t, std::uint32_t,
                        void*, void*);
  static const Match library_match = reinterpret_cast<Match>(dlsym(RTLD_NEXT, "pcre2_match_8"));
  constexpr int kNoMatch = -1, kPartial = -2;  // PCRE2_ERROR_NOMATCH, PCRE2_ERROR_PARTIAL
  if (library_match == nullptr) {
    ++scanfront::patterns_given_up;
    return kNoMatch;
  }
  int rc = library_match(code, subject, length, start, options, match_data, context);
  if (rc < 0 && rc != kNoMatch && rc != kPartial) ++scanfront::patterns_given_up;
  return rc;
}
