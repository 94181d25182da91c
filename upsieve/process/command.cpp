#include "upsieve/process/command.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/halt.h"
#include "platform/vectors.h"
#include "upsieve/process/commands.h"
#include "upsieve/screens/console.h"

namespace upsieve {

void RunShellCommand(dos::System& sys, Console& con, std::string_view command) {
  // A command cut short could lose its redirection and write where nobody meant it to, so a
  // text beyond the limit counts as a start that failed.
  if (command.size() > kMaxCommandText) {
    sys.exit_status = 0;
    sys.dos_error = dos::kErrNameTooLong;
    return;
  }
  // A missing COMSPEC gives an empty path, which the start refuses as not found.
  std::string comspec = dos::GetEnv("comspec");
  // A Ctrl-Break seen while drawing the child's output must not leave the child's pipe
  // undrained: the stop is held, the rest of the output dropped, until the child has ended.
  std::optional<dos::ProgramHalt> halted;
  dos::ExecOptions options;
  ProgramText text;
  options.output = [&con, &halted, &text](std::string_view bytes) {
    if (halted) return;
    try {
      WriteProgramOutput(con, text, bytes);
    } catch (const dos::ProgramHalt& halt) {
      halted = halt;
    }
  };
  // Our interpreter reads its whole tail, so the text goes over whole as its one argument.
  dos::Exec(sys, comspec, {std::string(command)}, options);
  if (!halted) {
    try {
      EndProgramOutput(con, text);
    } catch (const dos::ProgramHalt& halt) {
      halted = halt;
    }
  }
  if (halted) dos::Halt(halted->exit_code);
}

void RunShellCommandForOutput(dos::System& sys, std::string_view command, std::string* output,
                              std::size_t limit) {
  output->clear();
  if (command.size() > kMaxCommandText) {
    sys.exit_status = 0;
    sys.dos_error = dos::kErrNameTooLong;
    return;
  }
  dos::ExecOptions options;
  options.output = [output, limit](std::string_view bytes) {
    if (output->size() < limit) output->append(bytes.substr(0, limit - output->size()));
  };
  dos::Exec(sys, dos::GetEnv("comspec"), {std::string(command)}, options);
}

void SwapStartupVectors(dos::System& sys) {
  for (std::uint8_t number : kStartupVectors) {
    std::swap(sys.vectors->vectors[number], sys.vectors->startup[number]);
  }
}

}  // namespace upsieve
