// Small OLE2 compound files as Office writes them, with or without the marks of a
// password-encrypted document, for the scan tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace officefixture {

// A compound file (512-byte sectors) holding `streams` (name, content): those under 4096 bytes
// in the mini stream, the rest in sectors of their own.
std::string CompoundFile(const std::vector<std::pair<std::string, std::string>>& streams);

// A Word FIB start: the magic, then the flags word with or without fEncrypted.
std::string WordStream(bool encrypted);
// BIFF8 workbook globals: BOF, FILEPASS when encrypted, a padding record, EOF.
std::string WorkbookStream(bool encrypted);
// The PowerPoint current-user record with the token of an encrypted or a plain document.
std::string CurrentUserStream(bool encrypted);

}  // namespace officefixture
