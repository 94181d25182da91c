// Upload discovery: what the caller left in the BBS's upload directory "uploads.bbs".
#pragma once

#include "upsieve/run/state.h"

namespace upsieve {

// Four find-first searches of BbsDirectory + "\uploads.bbs\" for "*.*", "*.zip", "*.exe" and
// "*.com", each with attribute mask 32 (ordinary files only). NoFile: the first found nothing.
// IsZip: the second found something. UploadSearch and UploadName: the first entry of the last
// search that found anything. A pattern over the platform's limit finds nothing.
void DiscoverUpload(Run& run);

}  // namespace upsieve
