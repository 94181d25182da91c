#include "platform/command_tail.h"

#include "platform/dos.h"

namespace dos {

std::vector<std::string> SplitCommandTail(std::string_view tail, std::vector<bool>* quoted,
                                          const std::vector<bool>* literal) {
  std::vector<std::string> words;
  if (quoted != nullptr) quoted->clear();
  std::size_t i = 0;
  const std::size_t n = tail.size();
  auto is_literal = [literal](std::size_t at) {
    return literal != nullptr && at < literal->size() && (*literal)[at];
  };
  for (;;) {
    while (i < n && IsBlank(tail[i]) && !is_literal(i)) ++i;
    if (i >= n) break;
    std::string word;
    bool had_quote = false;
    bool in_quotes = false;
    while (i < n) {
      char c = tail[i];
      if (is_literal(i)) {
        word += c;
        ++i;
        continue;
      }
      if (!in_quotes && IsBlank(c)) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i + run < n && tail[i + run] == '\\' && !is_literal(i + run)) ++run;
        if (i + run < n && tail[i + run] == '"' && !is_literal(i + run)) {
          word.append(run / 2, '\\');
          i += run;
          if (run % 2 == 1) {  // an escaped quote is a character of the word
            word += '"';
            had_quote = true;
            ++i;
          }
          // with an even run the quote itself is handled by the next round
        } else {
          word.append(run, '\\');
          i += run;
        }
        continue;
      }
      if (c == '"') {
        in_quotes = !in_quotes;
        had_quote = true;
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
    if (quoted != nullptr) quoted->push_back(had_quote);
  }
  return words;
}

}  // namespace dos
