// The DOS text rules for names: which characters a DOS name may hold, 8.3 checks, case, device
// names and the FCB form that wildcard searches compare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internals.h"

namespace dos {
namespace {

constexpr std::string_view kDosPunctuation = "!#$%&'()-@^_`{}~";

}  // namespace

bool IsDosNameChar(unsigned char c) {
  // Asked for every character of every name a search meets: a table, built once.
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; ++i) {
      char ch = static_cast<char>(i);
      t[i] = IsAsciiAlnum(ch) || kDosPunctuation.find(ch) != std::string_view::npos;
    }
    return t;
  }();
  return table[c];
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool IsValid83(std::string_view name) {
  if (name.empty() || IsDotOrDotDot(name)) return false;
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
  for (unsigned char c : base) {
    if (!IsDosNameChar(c)) return false;
  }
  for (unsigned char c : ext) {
    if (!IsDosNameChar(c)) return false;
  }
  return true;
}

int CheckComponent(std::string_view component) {
  if (IsValid83(component)) return kOk;
  std::size_t dot = component.find('.');
  std::string_view base = component.substr(0, dot);
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3) return kErrNameTooLong;
  return kErrPathNotFound;
}

std::array<char, 11> ToFcb(std::string_view name) {
  std::array<char, 11> fcb;
  fcb.fill(' ');
  if (IsDotOrDotDot(name)) {
    std::copy(name.begin(), name.end(), fcb.begin());
    return fcb;
  }
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, std::min<std::size_t>(dot, name.size()));
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  for (std::size_t i = 0; i < base.size() && i < 8; ++i) {
    fcb[i] = AsciiUpper(base[i]);
  }
  for (std::size_t i = 0; i < ext.size() && i < 3; ++i) {
    fcb[8 + i] = AsciiUpper(ext[i]);
  }
  return fcb;
}

bool ParsePatternFcb(std::string_view pattern, std::array<char, 11>* fcb) {
  fcb->fill(' ');
  std::size_t dot = pattern.find('.');
  std::string_view base = pattern.substr(0, std::min<std::size_t>(dot, pattern.size()));
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return false;
  // As DOS does: "*" fills the rest of its field with "?"; what follows it in the field is
  // ignored. A field longer than 8 or 3 characters is not cut: the pattern matches nothing.
  auto fill = [fcb](std::string_view part, std::size_t width, std::size_t offset) {
    std::size_t i = 0;
    for (char c : part) {
      if (c == '*') {
        for (; i < width; ++i) (*fcb)[offset + i] = '?';
        return true;
      }
      if (i >= width) return false;
      if (c != '?' && !IsDosNameChar(static_cast<unsigned char>(c))) return false;
      (*fcb)[offset + i++] = AsciiUpper(c);
    }
    return true;
  };
  return fill(base, 8, 0) && fill(ext, 3, 8);
}

bool FcbMatches(const std::array<char, 11>& name, const std::array<char, 11>& pattern) {
  for (std::size_t i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}
bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() == 3) {
    for (std::string_view device : {"NUL", "CON", "AUX", "PRN"}) {
      if (EqualNoCase(base, device)) return true;
    }
    return false;
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
    return EqualNoCase(base.substr(0, 3), "COM") || EqualNoCase(base.substr(0, 3), "LPT");
  }
  return false;
}

}  // namespace dos
