#include "tools/zip/memberplan.h"

#include <unordered_map>
#include <unordered_set>

namespace zipfront {
namespace {

// The last part of a stored name that names something: trailing separators, "." and ".." are
// passed over, so "evil.com\" is evil.com and "sub/.." is sub.
std::string_view LastPart(std::string_view name) {
  // Works from the end: "sub/.." first gives "..", is cut to "sub", and that is returned. The
  // result is a view into `name`, empty when no part qualifies.
  while (!name.empty()) {
    std::size_t cut = name.find_last_of("/\\");
    std::string_view part = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (!part.empty() && part != "." && part != "..") return part;
    if (cut == std::string_view::npos) break;
    name = name.substr(0, cut);
  }
  return {};
}

std::string CleanName(std::string_view part) {
  std::string name = part.empty() ? std::string("_") : std::string(part);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '_';
  }
  // Stops at the first other character, so "..a.b" becomes "__a.b" and inner dots stay.
  for (char& c : name) {
    if (c != '.') break;
    c = '_';
  }
  return name;
}

// NAME.EXT with "~N" before the extension, cut to fit the host.
std::string WithTail(const std::string& base, unsigned n) {
  constexpr std::size_t kMaxExtension = 32;
  // The extension, dot included, is at most 32 bytes, so the subtraction below cannot wrap. A
  // 300-byte name ending in ".txt" with tail "~1" keeps 249 bytes of stem: 249 + 2 + 4 = 255.
  std::size_t dot = base.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = base.size();
  std::string ext = base.substr(dot, kMaxExtension);
  std::string tail = "~" + std::to_string(n);
  std::string stem = base.substr(0, std::min(dot, kMaxTargetName - tail.size() - ext.size()));
  return stem + tail + ext;
}

// Hands out file names that differ from each other without regard to case. Each base name
// remembers the next tail to try, so many members of one name cost no search. The names taken
// are kept as hashes of their folded form: two names of one hash are taken for one name, which
// at worst gives a member a tail it did not need, never two members one file.
class NameAllocator {
 public:
  explicit NameAllocator(std::size_t members) { taken_.reserve(members + 1); }
  void Reserve(const std::string& name) { taken_.insert(Key(name)); }

  std::string Take(const std::string& base) {
    bool fits = base.size() <= kMaxTargetName;
    std::string folded = DosFold(base);
    if (fits && taken_.insert(std::hash<std::string>()(folded)).second) return base;
    unsigned& n = next_[folded];
    if (n == 0) n = fits ? 2 : 1;
    for (;; ++n) {
      std::string candidate = WithTail(base, n);
      if (taken_.insert(Key(candidate)).second) {
        ++n;
        return candidate;
      }
    }
  }

 private:
  static std::size_t Key(const std::string& name) {
    return std::hash<std::string>()(DosFold(name));
  }
  std::unordered_set<std::size_t> taken_;
  std::unordered_map<std::string, unsigned> next_;
};

}  // namespace

MemberPlan PlanMembers(const Layout& layout) {
  MemberPlan plan;
  plan.members.reserve(layout.entries.size());
  NameAllocator names(layout.entries.size());
  names.Reserve(kExtractTemp);
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const Entry& e = layout.entries[i];
    PlannedMember m;
    m.index = i;
    m.declared = e.size;
    if (!e.is_directory()) {
      m.target = names.Take(CleanName(LastPart(e.name)));
      // Sizes come from the archive: a sum that would wrap is as large as can be.
      plan.declared_total =
          e.size > UINT64_MAX - plan.declared_total ? UINT64_MAX : plan.declared_total + e.size;
      ++plan.files;
    }
    plan.members.push_back(std::move(m));
  }
  return plan;
}

ArchiveError FileBoundRefusal(const ZipRun& run, std::uint64_t files) {
  return {kExitLimit, "Refused: the archive holds " + std::to_string(files) +
                          " files, more than the limit of " + std::to_string(run.file_limit) +
                          " files one extraction writes"};
}

ArchiveError CheckPlan(const ZipRun& run, const MemberPlan& plan, const dos::DirectoryRoom* room) {
  if (plan.files > run.file_limit) return FileBoundRefusal(run, plan.files);
  if (plan.declared_total > run.extract_limit)
    return {kExitLimit, "Refused: the members hold " + std::to_string(plan.declared_total) +
                            " bytes, more than the extraction limit of " +
                            std::to_string(run.extract_limit) + " bytes"};
  if (room) {
    std::uint64_t need = 0;
    for (const PlannedMember& m : plan.members)
      if (!m.target.empty()) {
        std::uint64_t blocks = m.declared / room->block + (m.declared % room->block != 0);
        std::uint64_t bytes = blocks > UINT64_MAX / room->block ? UINT64_MAX : blocks * room->block;
        need = bytes > UINT64_MAX - need ? UINT64_MAX : need + bytes;
      }
    if (need > room->bytes || plan.files + 1 > room->files)
      return {kExitLimit, "Refused: the members need " + std::to_string(need) + " bytes in " +
                              std::to_string(plan.files) + " files, and the target directory has " +
                              std::to_string(room->bytes) + " bytes free"};
  }
  return {};
}

}  // namespace zipfront
