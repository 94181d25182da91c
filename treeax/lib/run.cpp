/*
 * Converts program text to DOS text for both output sinks through one shared routine.
 */
#include "treeax/lib/run.h"

namespace treeax {
namespace {

// "a\nb" is written as "a", CR LF, "b"; empty pieces are skipped. A CR already before "\n" is
// kept, giving CR CR LF.
void put_dos_text(Sink& sink, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) sink.Write(text.substr(start));
      return;
    }
    if (nl > start) sink.Write(text.substr(start, nl - start));
    sink.Write("\r\n");
    start = nl + 1;
  }
}

}  // namespace

void put_out(TreeaxRun& run, std::string_view text) {
  put_dos_text(run.out, text);
}

void put_err(TreeaxRun& run, std::string_view text) {
  run.out.Flush();
  put_dos_text(run.err, text);
}

}  // namespace treeax
