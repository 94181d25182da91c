#include "upsieve/run/discover.h"

#include <string>
#include <string_view>

#include "platform/dos.h"

namespace upsieve {
namespace {

// One find-first into run.UploadSearch; a search that finds nothing leaves it as it was.
// Returns the DOS error status of the search.
int SearchUploads(Run& run, std::string_view wildcard) {
  std::string pattern = run.config.BbsDirectory + "\\uploads.bbs\\" + std::string(wildcard);
  // Cutting a long pattern could leave one that names another directory or file; a pattern
  // that does not fit finds nothing.
  if (pattern.size() > static_cast<std::size_t>(dos::kMaxPattern)) return dos::kErrNameTooLong;
  dos::DTA found{};
  int status = dos::FindFirst(run.sys, pattern, dos::kAttrArchive, &found);
  if (status == 0) {
    run.UploadSearch = found;
    run.UploadName = found.d_fname;
  }
  return status;
}

}  // namespace

void DiscoverUpload(Run& run) {
  run.NoFile = false;
  run.IsZip = false;
  if (SearchUploads(run, "*.*") != 0) run.NoFile = true;
  if (SearchUploads(run, "*.zip") == 0) run.IsZip = true;
  SearchUploads(run, "*.exe");
  SearchUploads(run, "*.com");
}

}  // namespace upsieve
