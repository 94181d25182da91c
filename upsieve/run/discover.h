// Upload discovery: which file in the BBS's upload directory "uploads.bbs" this check is for.
#pragma once

#include <string>
#include <string_view>

#include "upsieve/state/state.h"

namespace upsieve {

// The setting by which the BBS names the upload of this check: a host path ("/srv/bbs/
// uploads.bbs/FOO.ZIP"), a DOS path ("D:\BBS\uploads.bbs\FOO.ZIP") or a bare name ("FOO.ZIP"),
// always of a file in the upload directory.
inline constexpr std::string_view kUploadSetting = "UPSIEVE_UPLOAD";

// Lists BbsDirectory + "\uploads.bbs\*.*" for ordinary files, hidden ones included (a leading
// dot is the caller's choice on this host), and picks this check's upload:
// - UPSIEVE_UPLOAD set: the entry of that name, whatever else lies beside it; a setting that
//   names nothing in the upload directory is a set-up fault (kExitNotConfigured);
// - not set: the one entry there; with more than one, no caller's file is taken for another's:
//   the names go out in one line and the run stops with kExitWhichUpload, nothing changed.
// NoFile: no such entry. IsZip: the upload's extension is ZIP. UploadSearch and UploadName: the
// upload's search record and 8.3 name ("" when there is none). A pattern over the platform's
// limit finds nothing.
void DiscoverUpload(Run& run);

}  // namespace upsieve
