#include "tools/zip/membernames.h"

#include "platform/cp437.h"
#include "platform/dos.h"

namespace zipfront {

std::string_view MemberBaseName(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

char DosUpper(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x80 || u > 0xa4) return dos::AsciiUpper(c);
  // Code page 437 from 0x80 to 0xA4; letters without a capital of their own lose the accent.
  static constexpr unsigned char kUpper[] = {
      0x80, 0x9a, 0x90, 0x41, 0x8e, 0x41, 0x8f, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49,
      0x49, 0x8e, 0x8f, 0x90, 0x92, 0x92, 0x4f, 0x99, 0x4f, 0x55, 0x55, 0x59, 0x99,
      0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0x41, 0x49, 0x4f, 0x55, 0xa5};
  return static_cast<char>(kUpper[u - 0x80]);
}

std::string DosFold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = c == '\\' ? '/' : DosUpper(c);
  return folded;
}

std::string Cp437Name(const Entry& entry) {
  if (!entry.utf8()) return entry.name;
  std::string out;
  std::string_view s = entry.name;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t len = dos::Utf8Length(lead);
    if (len < 2 || i + len > s.size()) return entry.name;  // not UTF-8 after all
    const char32_t cp = dos::DecodeUtf8(s.substr(i, len));
    const unsigned char code = cp == dos::kNotUtf8 ? 0 : dos::Cp437FromUnicode(cp);
    out.push_back(code == 0 ? '?' : static_cast<char>(code));
    i += len;
  }
  return out;
}

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// "*" any run of characters, "?" one character or none at the end of the part; neither
// crosses a directory separator.
bool GlobMatch(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() &&
               ((p[pi] == '?' && !IsSeparator(n[ni])) ||
                (IsSeparator(p[pi]) && IsSeparator(n[ni])) || DosUpper(p[pi]) == DosUpper(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos && !IsSeparator(n[star_n])) {
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && (p[pi] == '*' || p[pi] == '?')) ++pi;
  return pi == p.size();
}

// The position of the dot that starts the extension of the last part of `name`, or npos.
std::size_t ExtensionDot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep))
    return std::string_view::npos;
  return dot;
}

}  // namespace

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t pdot = ExtensionDot(pattern);
  if (pdot == std::string_view::npos) return GlobMatch(pattern, name);
  std::size_t ndot = ExtensionDot(name);
  std::string_view stem = ndot == std::string_view::npos ? name : name.substr(0, ndot);
  std::string_view ext =
      ndot == std::string_view::npos ? std::string_view() : name.substr(ndot + 1);
  return GlobMatch(pattern.substr(0, pdot), stem) && GlobMatch(pattern.substr(pdot + 1), ext);
}

bool MemberMatches(std::string_view pattern, std::string_view member) {
  if (DosWildcardMatch(pattern, member)) return true;
  // A directory entry's base name is empty; no pattern names it ("?" and "." would).
  std::string_view base = MemberBaseName(member);
  return !base.empty() && base.size() != member.size() && DosWildcardMatch(pattern, base);
}

}  // namespace zipfront
