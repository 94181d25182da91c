// doscmd in-process on a temporary directory that is drive D: and the current directory, with
// both output streams captured.
#pragma once

#include <string_view>

#include "doscmd/doscmd.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"

struct Shell {
  testutil::TempDir dir;
  dos::System sys = dos::MakeSystem("D=" + dir.path(), dir.path());
  doscmd::StringOutput out;
  doscmd::StringOutput err;

  int Run(std::string_view line) {
    doscmd::Streams streams{&out, &err, nullptr};
    return doscmd::RunLine(sys, line, streams);
  }
};
