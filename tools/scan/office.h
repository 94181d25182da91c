// Password-protected Microsoft Office documents. The scan engine looks into an Office file's
// streams, but not into content that a password encrypts, and raises no alert for it; these
// checks find such documents so that they count as files that could not be checked.
#pragma once

#include <cstddef>

namespace scanfront {

// True when `data` is an OLE2 compound file that holds password-encrypted content: an
// encrypted Office 2007+ document (an "EncryptedPackage" stream), a Word document whose FIB is
// marked encrypted, an Excel workbook with a FILEPASS record, or a PowerPoint file whose
// current-user record carries the encrypted-document token; true as well for a file that names
// so many streams of those kinds that reading them all would take more than a few times its
// size (no document does). False for anything else, a damaged compound file included (the
// engine judges those). Memory and time stay within a small multiple of `size`.
bool IsEncryptedOfficeFile(const unsigned char* data, std::size_t size);

}  // namespace scanfront
