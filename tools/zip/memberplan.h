// The member plan: what an extraction of an archive will do, decided once from its directory and
// used alike by the test (-t) and the extraction (-o), so that the test fails exactly when the
// extraction would not write every member that holds data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive_files.h"
#include "tools/zip/zipformat.h"
#include "tools/zip/zipfront.h"

namespace zipfront {

// The name an extraction writes its current member under before renaming it into place.
inline constexpr const char* kExtractTemp = "PKUNZIP.$$$";
// Longest file name the host takes (bytes).
inline constexpr std::size_t kMaxTargetName = 255;

// (Its printable name and why it cannot be read, if so, come from its entry when they are
// needed: a plan of many members holds no more than it must.)
struct PlannedMember {
  std::size_t index = 0;       // in Layout::entries
  std::string target;          // the file it becomes in the target directory; "" when skipped
  std::uint64_t declared = 0;  // its size as the directory gives it
};

struct MemberPlan {
  std::vector<PlannedMember> members;  // directory order
  std::uint64_t declared_total = 0;    // of the members that are written
  std::uint64_t files = 0;             // members that are written
};

// Plans every member of `layout`: a directory entry (name ending in "/", no data) is skipped;
// every other member gets a file name of its own, without regard to case: the last part of its
// name that is not empty, "." or "..", else "_"; control characters become "_", as do leading
// dots (a hidden file escapes the scan); a name too long for the host is shortened and a name
// already taken gets a "~N" tail before its extension. Linear in the number of members.
MemberPlan PlanMembers(const Layout& layout);

// The refusal of an archive of `files` files, more than the run's bound.
ArchiveError FileBoundRefusal(const ZipRun& run, std::uint64_t files);

// Refuses a plan that writes more than the run's bounds (files, bytes) or more than `room`
// holds. `room` may be null (no target directory to measure).
ArchiveError CheckPlan(const ZipRun& run, const MemberPlan& plan, const dos::DirectoryRoom* room);

}  // namespace zipfront
