/*
 * Clears pending keys by passing the request to the run's KeySource, which decides what counts as
 * typed ahead.
 */
#include "treeax/lib/mbios2.h"

namespace treeax {

void kbclear(TreeaxRun& run) {
  run.keys.ClearTypeAhead();
}

}  // namespace treeax
