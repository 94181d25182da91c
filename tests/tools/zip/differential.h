// The differential generator: hostile archives made from a base set of good ones by the tricks
// that make two readers see two archives, by truncation, field swaps, duplicated records and
// stray bytes, each run through pkunzip -t and -o and judged by every reader (zipjudge.h), before
// and after every change pkzip makes. For every archive the test passes, every reader must extract
// exactly the bytes the extraction wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zipdiff {

// Archive number `seed`: its bytes, and in *how the base and mutations it was made from.
std::string MakeCase(std::uint64_t seed, std::string* how);

struct Figures {
  std::uint64_t tried = 0;            // archives made
  std::uint64_t passed = 0;           // of them, passed by pkunzip -t
  std::uint64_t judged = 0;           // archives every reader judged (originals and changed ones)
  std::vector<std::string> findings;  // one line each: the case and who disagreed
};

// Runs archive `bytes` through pkunzip and pkzip in the board directory `board` (emptied first)
// and judges it. Adds to *figures; returns "" or what disagreed.
std::string JudgeCase(const std::string& board, const std::string& bytes, Figures* figures);

}  // namespace zipdiff
