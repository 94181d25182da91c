#include "treeax/lib/mutil.h"

#include <cstring>

#include "platform/dos.h"

namespace treeax {

void beep(TreeaxRun& run) {
  put_out(run, "\a");
}

char* getpname(const char* full, char* name, std::size_t size) {
  const char* start = full;
  for (const char* p = full + std::strlen(full); p != full; --p) {
    char c = p[-1];
    if (c == '\\' || c == ':' || c == '/') {
      start = p;
      break;
    }
  }
  std::size_t length = 0;
  while (start[length] != '\0' && start[length] != '.') ++length;
  if (length + 1 > size) return nullptr;
  for (std::size_t i = 0; i < length; ++i) {
    name[i] = dos::AsciiLower(start[i]);
  }
  name[length] = '\0';
  return name + length;
}

int last_ch(const char* text) {
  return static_cast<signed char>(text[std::strlen(text) - 1]);
}

}  // namespace treeax
