// The one command table of pkunzip and pkzip: options, operands, help and settings.
#include <algorithm>
#include <cstdint>

#include "platform/dos.h"
#include "tools/zip/pkunzip_core.h"
#include "tools/zip/pkzip_core.h"
#include "tools/zip/zipfront.h"

namespace zipfront {

namespace {

struct Command {
  const char* program;
  const char* option;  // matched without regard to case
  std::size_t min_operands, max_operands;
  const char* synopsis;
  std::vector<const char*> help;
  int (*run)(ZipRun&, const std::vector<std::string>&);
};

int RunTest(ZipRun& run, const std::vector<std::string>& operands) {
  return TestMembers(run, operands[0], operands.size() > 1 ? operands[1] : std::string_view());
}

int RunExtract(ZipRun& run, const std::vector<std::string>& operands) {
  return ExtractMembers(run, operands[0], operands[1]);
}

int RunComment(ZipRun& run, const std::vector<std::string>& operands) {
  std::string comment;
  if (!run.read_input || !run.read_input(&comment)) {
    PrintLine(run, "pkzip: cannot read the comment from standard input");
    return kExitFailed;
  }
  return SetComment(run, operands[0], comment);
}

int RunDelete(ZipRun& run, const std::vector<std::string>& operands) {
  std::vector<std::string> patterns;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    const std::string& a = operands[i];
    if (a.size() > 1 && a[0] == '@') {
      if (!ReadNameList(run, std::string_view(a).substr(1), &patterns)) return kExitFailed;
    } else {
      patterns.push_back(a);
    }
  }
  return DeleteMembers(run, operands[0], patterns);
}

int RunAdd(ZipRun& run, const std::vector<std::string>& operands) {
  return AddFiles(run, operands[0], std::vector<std::string>(operands.begin() + 1, operands.end()));
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"pkunzip",
       "-t",
       1,
       2,
       "-t ARCHIVE [DIR]",
       {"test every member (CRC and size) and that extracting into DIR",
        "would write every member: bounds, free space"},
       RunTest},
      {"pkunzip",
       "-o",
       2,
       2,
       "-o ARCHIVE DIR",
       {"extract every member into DIR, replacing files there;",
        "directory parts of member names are dropped"},
       RunExtract},
      {"pkzip",
       "-z",
       1,
       1,
       "-z ARCHIVE",
       {"replace the archive comment with standard input"},
       RunComment},
      {"pkzip",
       "-d",
       2,
       SIZE_MAX,
       "-d ARCHIVE @LIST|NAME...",
       {"delete the members named (list file: one name a line; DOS",
        "wildcards; without regard to case; a name matches with or",
        "without the member's directory part)"},
       RunDelete},
      {"pkzip",
       "-a",
       2,
       SIZE_MAX,
       "-a ARCHIVE FILE...",
       {"add FILE under its own name, replacing a member of that name",
        "and dropping its other spellings"},
       RunAdd},
  };
  return commands;
}

constexpr const char* kPkunzipNotes[] = {
    "ARCHIVE and DIR are DOS paths (drives from UPSIEVE_DRIVES, default C: = /).",
    "UPSIEVE_EXTRACT_LIMIT bounds the bytes one extraction writes (default 536870912),",
    "UPSIEVE_EXTRACT_FILES the files (default 10000).",
    "Exit codes: 0 all good, 1 damaged archive or member or failed write, 2 usage,",
    "3 a bound or the free space would be exceeded, 4 members that cannot be read here",
    "(encrypted, or a method with no decoder) and nothing damaged.",
};
constexpr const char* kPkzipNotes[] = {
    "Paths are DOS paths (drives from UPSIEVE_DRIVES, default C: = /). The archive is",
    "replaced only when the change is complete; a read-only archive is never changed.",
    "Exit codes: 0 done, 1 failed, 2 usage, 12 -d found no member to delete.",
};

bool SameOption(std::string_view a, std::string_view b) {
  return a.size() == b.size() && DosFold(a) == DosFold(b);
}

ArchiveError ReadLimit(ZipRun& run, const char* name, std::uint64_t* value) {
  std::string text = run.get_env ? run.get_env(name) : dos::GetEnv(name);
  if (text.empty() || ParseByteCount(text, value)) return {};
  return {kExitUsage, std::string("pkunzip: ") + name + " must be a number, not " + text};
}

}  // namespace

int RunCommandLine(ZipRun& run, std::string_view program, const std::vector<std::string>& args) {
  std::string prefix = std::string(program) + " ";
  auto usage = [&](std::string_view why) {
    PrintLine(run, std::string(program) + ": " + std::string(why));
    std::string line = "Usage:";
    for (const Command& c : Commands())
      if (program == c.program) line += (line.size() > 6 ? " | " : " ") + prefix + c.synopsis;
    PrintLine(run, line + " | " + prefix + "--help");
    return kExitUsage;
  };
  if (args.empty()) return usage("no command given");
  const std::string& option = args[0];
  if (option == "--help" || option == "-h" || option == "-?" || option == "/?") {
    PrintLine(run, program == "pkunzip" ? "pkunzip: tests or extracts a zip archive"
                                        : "pkzip: changes a zip archive");
    PrintLine(run, "");
    for (const Command& c : Commands()) {
      if (program != c.program) continue;
      std::string head = "  " + prefix + c.synopsis;
      for (const char* line : c.help) {
        head.resize(std::max<std::size_t>(head.size(), 34), ' ');
        PrintLine(run, head + line);
        head.clear();
      }
    }
    PrintLine(run, prefix + "--help" + std::string(34 - 2 - prefix.size() - 6, ' ') + "this text");
    PrintLine(run, "");
    if (program == "pkunzip")
      for (const char* line : kPkunzipNotes) PrintLine(run, line);
    else
      for (const char* line : kPkzipNotes) PrintLine(run, line);
    return kExitOk;
  }
  for (const Command& c : Commands()) {
    if (program != c.program || !SameOption(option, c.option)) continue;
    std::vector<std::string> operands(args.begin() + 1, args.end());
    if (operands.size() < c.min_operands || operands.size() > c.max_operands)
      return usage(std::string(c.option) + " takes " + (c.synopsis + 3));
    if (program == "pkunzip") {
      ArchiveError e = ReadLimit(run, "UPSIEVE_EXTRACT_LIMIT", &run.extract_limit);
      if (!e) e = ReadLimit(run, "UPSIEVE_EXTRACT_FILES", &run.file_limit);
      if (e) return Report(run, e);
    }
    return c.run(run, operands);
  }
  return usage("unknown option " + option);
}

}  // namespace zipfront
