// Where a program finds the files shipped with it (the scanner's test signatures, the sample
// configuration). They sit in share/upsieve beside the bin directory that holds the program,
// in an installed tree (PREFIX/bin, PREFIX/share/upsieve) and in the build tree
// (build/bin, build/share/upsieve) alike, so nothing depends on where it was built.
#pragma once

#include <string>
#include <string_view>

namespace dos {

// The host directory holding the running program's executable, "" when the host cannot say.
std::string ProgramDirectory();

// ProgramDirectory()/../share/upsieve/`name` with the ".." taken out (the directory need not
// exist); "" when the program's directory is unknown.
std::string ShippedFile(std::string_view name);

}  // namespace dos
