// Signature patterns (PCRE) that the engine gave up on. The engine runs each pattern with a
// bound on its backtracking and, when a pattern reaches it, takes that as no match without a
// word: the content was not judged by that signature. These counts let a check tell.
#pragma once

#include <cstdint>

namespace scanfront {

// How many pattern runs in this thread so far ended without an answer (a match or none): the
// match or depth limit reached, or no memory. A check compares the count before and after.
std::uint64_t PatternsGivenUp();

}  // namespace scanfront
