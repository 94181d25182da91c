// The DOS rules for member names: code page 437 case, wildcards, base names.
#pragma once

#include <string>
#include <string_view>

#include "tools/zip/zipformat.h"

namespace zipfront {

// The part of a member name after its last "/" or "\" (zips made on DOS use "\").
std::string_view MemberBaseName(std::string_view name);
// Code page 437 upper case, as DOS's country table gives it ("é" is "É", "â" is "A").
char DosUpper(char c);
// DOS upper case of a whole name, with "\" as "/".
std::string DosFold(std::string_view name);
// A member's stored name in code page 437 (names marked UTF-8 converted where they can be).
std::string Cp437Name(const Entry& entry);

// DOS wildcard match without regard to case (code page 437). A pattern with a dot in its last
// part matches name and extension apart, as DOS does: "*.*" all names, "*." names without an
// extension, "README.*" also "README"; "?" matches one character, or none at the end of a part
// ("FILE?.TXT" matches "FILE.TXT"). A pattern without a dot matches the whole name ("*" all).
// Member names are not 8.3 names, so this is not the layer's directory search rule (there
// "*" ends its field: "a*b*c" is "a*"); the two differ on purpose.
bool DosWildcardMatch(std::string_view pattern, std::string_view name);
// True when `pattern` matches the member's whole name or its base name; "\" and "/" are the
// same separator on both sides.
bool MemberMatches(std::string_view pattern, std::string_view member);

}  // namespace zipfront
