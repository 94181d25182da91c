// mbios2: TREEAX's keyboard service.
#pragma once

#include "treeax/lib/run.h"

namespace treeax {

// Empties the keyboard's type-ahead, so keys pressed before a question are not taken as its
// answer. Input that standard input takes from a redirected file is not touched.
void kbclear(TreeaxRun& run);

}  // namespace treeax
