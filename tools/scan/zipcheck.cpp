/*
 * Looks through a zip held in memory for content that makes a clean verdict on it doubtful, and
 * returns the first reason found as text, or "" when there is none. ZipDoubt screens the leading
 * bytes and sets up a byte budget; LookInto then reads the directory, tests the member sizes and
 * unpacks only members that begin as an Office document or a zip. It calls itself for nested zips,
 * with all levels drawing on the same budget.
 */
#include "tools/scan/zipcheck.h"

#include <cstring>
#include <string_view>

#include "tools/scan/office.h"
#include "tools/zip/zipfront.h"

namespace scanfront {

namespace {

constexpr char kOle2Magic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kLocalSig("PK\x03\x04", 4);
constexpr std::string_view kEndSig("PK\x05\x06", 4);

// Whole multiples of 1 << 20 print as MB and the rest as exact bytes, so no limit is shown
// rounded: 26214400 gives "25 MB", 1000 gives "1000 bytes".
std::string Megabytes(std::uint64_t bytes) {
  if (bytes % (1 << 20) != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes >> 20) + " MB";
}

std::string LookInto(std::string_view bytes, std::uint64_t member_limit, int depth,
                     std::uint64_t* budget) {
  zipfront::MemorySource src(bytes);
  zipfront::Layout layout;
  std::string why = zipfront::ReadLayout(src, &layout);
  if (!why.empty()) return "a zip whose structure cannot be checked (" + why + ")";
  // Sizes are tested for all entries before any member is read, so the limit also covers those
  // that the loop below skips. A member of exactly member_limit passes.
  for (const zipfront::Entry& e : layout.entries) {
    if (e.size > member_limit) {
      return "its member " + zipfront::Printable(e.name) + " is larger than the " +
             Megabytes(member_limit) + " the daemon reads of it";
    }
  }
  zipfront::MemberReader reader;
  bool opened = false;
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const zipfront::Entry& e = layout.entries[i];
    // An encrypted member the daemon reports itself; one of a method that nothing here reads
    // the engine cannot read either.
    if (e.size < 8 || e.is_directory() || !zipfront::UnreadableReason(e).empty()) continue;
    std::string member = zipfront::Printable(e.name);
    // Opened at the first member that needs reading, so a zip with none is not doubted over a
    // failed Open.
    if (!opened) {
      why = reader.Open(src, layout);
      if (!why.empty()) return "a zip whose members cannot be read (" + why + ")";
      opened = true;
    }
    std::string head;
    why = reader.ReadHead(i, 8, &head);
    if (!why.empty()) return "its member " + member + " cannot be read (" + why + ")";
    bool office = head == std::string_view(kOle2Magic, 8);
    bool zip = head.starts_with(kLocalSig) || head.starts_with(kEndSig);
    if (!office && !zip) continue;
    // The outermost zip has depth 0, so with a limit of 8 a zip found at depth 7 is refused.
    if (zip && depth + 1 >= kMaxZipDepth) {
      return "zips nested more than " + std::to_string(kMaxZipDepth) + " deep";
    }
    // Testing before subtracting keeps the unsigned budget from wrapping. Nothing is given back:
    // after a 40 MB member, a 30 MB one no longer fits in 64 MB.
    if (e.size > *budget) {
      return "its member " + member + " is too large to look into (over " +
             Megabytes(kMaxBytesLookedInto) + " of nested zips and Office documents)";
    }
    *budget -= e.size;
    std::string whole;
    whole.reserve(static_cast<std::size_t>(e.size));
    why = reader.Read(i, e.size, [&](const char* data, std::size_t n) {
      whole.append(data, n);
      return std::string();
    });
    if (!why.empty()) return "its member " + member + " cannot be read (" + why + ")";
    if (office) {
      if (IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(whole.data()),
                                whole.size())) {
        return "its member " + member + " is a password-protected Office document";
      }
      continue;
    }
    why = LookInto(whole, member_limit, depth + 1, budget);
    // Each level puts its member's name in front, so the reason reads as a path from the outer zip
    // inwards.
    if (!why.empty()) return "in its member " + member + ": " + why;
  }
  return "";
}

}  // namespace

std::string ZipDoubt(const unsigned char* bytes, std::uint64_t size, std::uint64_t member_limit) {
  std::string_view all(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  // Only what begins as a zip is looked into: the directory of a zip behind a stub does not
  // read, as every reader of the board's archives refuses those.
  if (!all.starts_with(kLocalSig) && !all.starts_with(kEndSig)) return "";
  std::uint64_t budget = kMaxBytesLookedInto;
  return LookInto(all, member_limit, 0, &budget);
}

}  // namespace scanfront
