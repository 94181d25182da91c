#include "upsieve/process/command.h"

#include <optional>
#include <string>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/halt.h"
#include "upsieve/screens/console.h"

namespace upsieve {

void RunShellCommand(dos::System& sys, Console& con, std::string_view command) {
  // A missing COMSPEC gives an empty path, which the start refuses as not found.
  std::string comspec = dos::GetEnv("comspec");
  // A Ctrl-Break seen while drawing the child's output must not leave the child's pipe
  // undrained: the stop is held, the rest of the output dropped, until the child has ended.
  std::optional<dos::ProgramHalt> halted;
  dos::ExecOptions options;
  options.output = [&con, &halted](std::string_view bytes) {
    if (halted) return;
    try {
      for (unsigned char c : bytes) WriteChar(con, c);
    } catch (const dos::ProgramHalt& halt) {
      halted = halt;
    }
  };
  dos::ExecWithTail(sys, comspec, command, options);
  if (halted) dos::Halt(halted->exit_code);
}

}  // namespace upsieve
