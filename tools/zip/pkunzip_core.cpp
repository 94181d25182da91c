/*
 * Tests or extracts an archive through one shared loop, RunPlan. The entry points open the archive
 * and, where one is given, the target directory, then hand both over; a null directory pointer
 * makes the run a test. RunPlan settles the whole plan against the limits before it reads any
 * member, then takes the members in directory order and prints a line for each.
 */
#include "tools/zip/pkunzip_core.h"

#include <cstdio>

#include "platform/dos.h"
#include "tools/zip/memberplan.h"

namespace zipfront {
namespace {

std::string ListingLine(std::string_view shown, std::uint64_t size, std::string_view result) {
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%11llu", static_cast<unsigned long long>(size));
  std::string line = "  " + std::string(shown);
  // Pads the name to column 32; a longer one is not cut but pushes the size to the right.
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + " " + size_text + "  " + std::string(result);
}

// What a member's line says when all went well: its new name when it lands under another one.
std::string Success(const Entry& e, const PlannedMember& m, std::string_view word) {
  if (m.target == MemberBaseName(e.name)) return std::string(word);
  return std::string(word) + " as " + Printable(m.target);
}

std::string WriteError(int rc) {
  std::string text = std::string("cannot write: ") + dos::ErrorText(rc);
  return rc == dos::kErrWriteFault ? text + " (the disk may be full)" : text;
}

// Runs the plan of a checked archive: with `dir` null only reads every member (the test),
// else writes each into `dir` (the extraction). Prints the listing and the summary.
int RunPlan(ZipRun& run, ByteSource& src, const Layout& layout, dos::HostDirectory* dir,
            const dos::DirectoryRoom* room) {
  MemberPlan plan = PlanMembers(layout);
  ArchiveError refused = CheckPlan(run, plan, room);
  if (refused) {
    refused.text += dir ? "; nothing extracted" : "; an extraction would fail";
    return Report(run, refused);
  }
  MemberReader reader;
  std::string error = reader.Open(src, layout);
  if (!error.empty()) return Report(run, {kExitFailed, error});

  std::uint64_t failed = 0, done = 0, written = 0;
  for (const PlannedMember& m : plan.members) {
    const Entry& e = layout.entries[m.index];
    if (m.target.empty()) {
      PrintLine(run, ListingLine(m.shown, 0, "directory, skipped"));
      continue;
    }
    // A fault known from the plan fills the result at once, which skips the create, read and
    // commit steps below, yet the loop goes on to the next member.
    std::string result = m.fault;
    bool stop = false;
    int stop_code = kExitFailed;
    dos::HostWriter out;
    if (result.empty() && dir) {
      // Failures to create, write or commit set `stop`, since they concern the target and not just
      // this member. A member that merely fails to read leaves it false.
      if (int rc = dir->Create(kExtractTemp, &out); rc != dos::kOk)
        result = WriteError(rc), stop = true;
    }
    if (result.empty()) {
      result = reader.Read(m.index, m.declared, [&](const char* data, std::size_t n) {
        if (!dir) return std::string();
        // Counts the bytes really unpacked, over all members so far, because the sizes CheckPlan
        // added up are only what the directory declares. Checking before the write keeps the total
        // on disk within the limit; reaching it exactly is allowed.
        if (written + n > run.extract_limit) {
          stop = true;
          stop_code = kExitLimit;
          return "stopped: more than the extraction limit of " + std::to_string(run.extract_limit) +
                 " bytes";
        }
        written += n;
        int rc = out.Write(std::string_view(data, n));
        if (rc != dos::kOk) stop = true;
        return rc == dos::kOk ? std::string() : WriteError(rc);
      });
    }
    // Renamed into place only after the whole member was read without error, so a damaged member
    // does not replace a file already there.
    if (result.empty() && dir) {
      if (int rc = dir->Commit(&out, m.target); rc != dos::kOk)
        result = WriteError(rc), stop = true;
    }
    // Printed before `stop` is acted on, so the member that ended the run still shows its reason.
    PrintLine(run, ListingLine(m.shown, m.declared,
                               result.empty() ? Success(e, m, dir ? "extracted" : "OK") : result));
    if (result.empty()) {
      ++done;
    } else {
      ++failed;
    }
    if (stop) {
      PrintLine(run, "Extraction stopped after " + std::to_string(done) + " file(s)");
      return stop_code;
    }
  }
  // Counts skipped directories too, unlike `done`: three files and one directory give "4 member(s)
  // tested" but "3 file(s) extracted".
  std::string count = std::to_string(plan.members.size());
  if (failed == 0) {
    PrintLine(run, dir ? std::to_string(done) + " file(s) extracted"
                       : count + " member(s) tested, all OK");
    return kExitOk;
  }
  PrintLine(run, dir ? std::to_string(failed) + " member(s) could not be extracted"
                     : count + " member(s) tested, " + std::to_string(failed) +
                           " failed: the archive is damaged");
  return kExitFailed;
}

ArchiveError OpenTarget(ZipRun& run, std::string_view dir, dos::HostDirectory* target,
                        dos::DirectoryRoom* room) {
  std::string host;
  ArchiveError e = ResolveArg(run, dir, &host);
  if (e) return e;
  int rc = target->Open(host);
  if (rc == dos::kOk) rc = target->Room(room);
  // Names the directory as the user typed it, not the resolved host path.
  if (rc != dos::kOk) return {kExitFailed, std::string(dir) + ": " + dos::ErrorText(rc)};
  return {};
}

}  // namespace

int RunPkunzip(ZipRun& run, const std::vector<std::string>& args) {
  return RunCommandLine(run, "pkunzip", args);
}

int TestMembers(ZipRun& run, std::string_view archive, std::string_view dir) {
  PrintLine(run, "Testing " + std::string(archive));
  OpenedArchive za;
  ArchiveError e = OpenArchive(run, archive, &za);
  if (e) return Report(run, e);
  dos::HostDirectory target;
  dos::DirectoryRoom room;
  if (!dir.empty()) {
    e = OpenTarget(run, dir, &target, &room);
    if (e) return Report(run, e);
  }
  // The directory was opened only to measure its room, so RunPlan still gets no directory to write
  // to. Without one, `room` was never filled in and must not be passed.
  return RunPlan(run, za.source, za.layout, nullptr, dir.empty() ? nullptr : &room);
}

int TestArchiveBytes(ZipRun& run, std::string_view bytes) {
  MemorySource src(bytes);
  Layout layout;
  std::string error = ReadLayout(src, &layout);
  if (!error.empty()) return Report(run, {kExitFailed, error});
  return RunPlan(run, src, layout, nullptr, nullptr);
}

int ExtractMembers(ZipRun& run, std::string_view archive, std::string_view dir) {
  OpenedArchive za;
  ArchiveError e = OpenArchive(run, archive, &za);
  if (e) return Report(run, e);
  dos::HostDirectory target;
  dos::DirectoryRoom room;
  // Comes before any member is handled, so an unusable target ends the run with nothing extracted.
  e = OpenTarget(run, dir, &target, &room);
  if (e) return Report(run, e);
  return RunPlan(run, za.source, za.layout, &target, &room);
}

}  // namespace zipfront
