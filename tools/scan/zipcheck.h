// What a ClamAV daemon passes inside a zip without a word: a member larger than its
// MaxFileSize, which it reads only up to that size, and a password-protected Office document,
// which it does not recognise. Found here from the archive's directory and the members' first
// bytes, nested zips included.
#pragma once

#include <cstdint>
#include <string>

namespace scanfront {

// How far into nested zips, and how many bytes of nested zips and Office documents in all,
// are read to look into them; anything past that cannot be vouched for.
inline constexpr int kMaxZipDepth = 8;
inline constexpr std::uint64_t kMaxBytesLookedInto = std::uint64_t{64} << 20;

// Why the daemon's verdict on the zip in `bytes` cannot be taken as clean: a member larger than
// `member_limit`, an encrypted Office document, a zip whose parts disagree or that is nested
// too deep or too large to look into. "" when none of that holds, and for anything that is not
// a zip.
std::string ZipDoubt(const unsigned char* bytes, std::uint64_t size, std::uint64_t member_limit);

}  // namespace scanfront
