/*
 * Builds each message as one string and sends it through put_err, so pending standard output is
 * flushed first and every "\n" leaves as CR LF.
 */
#include "treeax/lib/mutil2.h"

#include <string>

#include "platform/halt.h"

namespace treeax {

void pgm_id(TreeaxRun& run, const char* name, const char* title, const char* version, int year,
            const char* initials) {
  put_err(run, std::string(name) + "-" + title + ", Version " + version + ", Copyright (c) " +
                   std::to_string(year) + " " + initials + "\n");
}

void usage(TreeaxRun& run, const char* name, const char* synopsis, int exit_code) {
  put_err(run, std::string("\n  Usage:  ") + name + " " + synopsis + "\n");
  dos::Halt(exit_code);
}

}  // namespace treeax
